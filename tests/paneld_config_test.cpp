// vantorel-paneld's description from outside: checked before it is shipped (--check-config),
// read again on a reload that reports the daemon's own result (--reload, the unit's
// ExecReload=), and refused when what stands at its path is no file, while the daemon serves
// on.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/faces/BuiltFaces.h"

#include "tests/support/PanelClient.h"
#include "tests/support/Process.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using nlohmann::json;
using testenv::PanelClient;

constexpr int kBoundMs = 10000;

const char kMapped[] =
    "[[switch]]\nindex = 27\nname = \"menu-left\"\nkey = \"KEY_LEFT\"\n"
    "[[encoder]]\nindex = 0\naxis = \"REL_DIAL\"\ncontroller = 16\n"
    "[[keyboard]]\nindex = 1\nname = \"lower\"\nchannel = 10\n";

class PaneldConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/vantorel-paneld-config-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        // Readable by the user the check runs as.
        chmod(dir, 0755);
        dir_ = dir;
        config = dir_ + "/panel.toml";
        socket_ = dir_ + "/run/panel.sock";
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "daemon's log:\n%s", daemon.stderrText().c_str());
        if (daemon.pid() > 0 && !daemon.hasEnded()) {
            daemon.signal(SIGKILL);
            daemon.wait(kBoundMs);
        }
        unlink(config.c_str());
        rmdir(config.c_str());
        unlink(socket_.c_str());
        unlink((socket_ + ".poweroff").c_str());
        rmdir((dir_ + "/run").c_str());
        rmdir(dir_.c_str());
    }

    void write(const std::string& text) {
        unlink(config.c_str());
        rmdir(config.c_str());
        std::ofstream(config) << text;
        chmod(config.c_str(), 0644);
    }
    // vantorel-paneld with these arguments, to its end.
    testenv::ProcessResult run(const std::vector<std::string>& args,
                               const std::function<void()>& beforeExec = {}) {
        std::vector<std::string> argv = {testenv::programPath("vantorel-paneld")};
        argv.insert(argv.end(), args.begin(), args.end());
        testenv::Process process;
        EXPECT_EQ(process.start(argv, beforeExec), "");
        return process.wait(kBoundMs);
    }
    // The daemon on the simulator, reading config, until it greets a client.
    void startDaemon() {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
        ASSERT_EQ(sim.start(), "");
        ASSERT_EQ(daemon.start({testenv::programPath("vantorel-paneld"), "--socket", socket_,
                                "--config", config}),
                  "");
        ASSERT_TRUE(testenv::eventually([&] { return bool(client.connect(socket_)); }, kBoundMs))
            << daemon.stderrText();
    }
    bool logged(const std::string& text) {
        return testenv::eventually(
            [&] { return daemon.stderrText().find(text) != std::string::npos; }, kBoundMs);
    }
    testenv::ProcessResult reload() { return run({"--reload", std::to_string(daemon.pid())}); }

    std::string dir_;
    std::string config;
    std::string socket_;
    testenv::SimulatedSubcpu sim;
    testenv::Process daemon;
    PanelClient client;
};

std::string inputLine(const std::string& mapped, bool powerKey = false) {
    if (!faces::kInputDeviceBuilt)
        return std::string(faces::kInputDeviceLeftOut) + "; " + mapped + " not made";
    return "input device: " + mapped + ", power key " + (powerKey ? "on" : "off");
}
std::string midiLine(const std::string& made) {
    return faces::kMidiPortBuilt ? "MIDI port: " + made : faces::kMidiPortLeftOut;
}

// What the check prints for a good file: the verdict, then a line per face and the names.
TEST_F(PaneldConfig, CheckConfigSummarisesAGoodFile) {
    write(kMapped);
    // No device, no socket, no rights: as an ordinary user.
    const testenv::ProcessResult checked = run({"--check-config", config}, [] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
    });
    EXPECT_TRUE(checked.exited);
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.out,
              config + ": good\n" + inputLine("1 key, 0 switch codes, 1 axis") + "\n" +
                  midiLine("2 keyboards (Keyboard 1 on channel 1, lower on channel 10); "
                           "controllers for 1 encoder and 0 analog channels") +
                  "\n" + "names: 1 switch, 0 encoders, 0 LEDs, 0 analog channels, 1 keyboard\n");
}

// Each refusal: nothing on standard output, the file, line and reason on standard error.
struct Refusal {
    const char* what;
    std::function<void(const std::string& path)> make;
    const char* reason;  // after "PATH"
};

class PaneldConfigRefusal : public PaneldConfig, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PaneldConfigRefusal, CheckConfigNamesTheMistake) {
    unlink(config.c_str());
    GetParam().make(config);
    const testenv::ProcessResult checked = run({"--check-config", config});
    EXPECT_TRUE(checked.exited) << "a FIFO must not hold it";
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.err, "vantorel-paneld: " + config + GetParam().reason + "\n");
}

const Refusal kRefusals[] = {
    {"mistake",
     [](const std::string& path) {
         std::ofstream(path) << "[[switch]]\nindex = 1\nkey = \"KEY_NOPE\"\n";
     },
     ":3: key 'KEY_NOPE' is not a Linux KEY_ or BTN_... code name"},
    {"missing", [](const std::string&) {}, ": No such file or directory"},
    {"directory", [](const std::string& path) { mkdir(path.c_str(), 0755); },
     ": is a directory, not a regular file"},
    {"fifo", [](const std::string& path) { mkfifo(path.c_str(), 0644); },
     ": is a FIFO, not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Files, PaneldConfigRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& param) {
                             return std::string(param.param.what);
                         });

TEST_F(PaneldConfig, CheckAndReloadAreTwoJobs) {
    write(kMapped);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--check-config", config, "--reload", "1"}, {"--reload", "one"}, {"--reload", "0"}}) {
        const testenv::ProcessResult refused = run(args);
        EXPECT_EQ(refused.exitCode, 2) << refused.err;
        EXPECT_EQ(refused.out, "");
    }
}

// The unit's reload: its status is the daemon's own verdict on the file it read.
TEST_F(PaneldConfig, ReloadReportsTheDaemonsOwnResult) {
    write(kMapped);
    startDaemon();
    testenv::ProcessResult reloaded = reload();
    EXPECT_EQ(reloaded.exitCode, 0) << reloaded.err;
    EXPECT_EQ(reloaded.err, "");
    EXPECT_TRUE(logged(config + " read again"));

    write("[[switch]]\nindex = 200\n");
    reloaded = reload();
    EXPECT_EQ(reloaded.exitCode, 1);
    EXPECT_EQ(reloaded.err,
              "vantorel-paneld: the description was refused and the last good one is kept; the "
              "daemon's log says why\n");
    EXPECT_TRUE(
        logged(config + ":2: index must be a whole number 0..127; the last good one is kept"));

    write(kMapped);
    EXPECT_EQ(reload().exitCode, 0);
    // A plain SIGHUP still reads it, and is answered to nobody.
    daemon.signal(SIGHUP);
    EXPECT_TRUE(testenv::eventually(
        [&] {
            const std::string log = daemon.stderrText();
            size_t n = 0;
            for (size_t at = 0; (at = log.find(" read again", at)) != std::string::npos; ++at) ++n;
            return n == 3;
        },
        kBoundMs));
}

// A FIFO at the description's path would have held the loop in its open for ever: it is
// refused, and the daemon serves, stores a power-off request and ends as before.
TEST_F(PaneldConfig, AFifoAtThePathIsRefusedAndTheDaemonServesOn) {
    write(kMapped);
    startDaemon();
    unlink(config.c_str());
    ASSERT_EQ(mkfifo(config.c_str(), 0644), 0);
    EXPECT_EQ(reload().exitCode, 1);
    EXPECT_TRUE(logged(config + ": is a FIFO, not a regular file; the last good one is kept"));
    PanelClient waiter;
    ASSERT_TRUE(waiter.connect(socket_));
    ASSERT_TRUE(waiter.send({{"request", "wait-poweroff"}, {"id", "w"}}));
    ASSERT_EQ(sim.command("poweroff"), "ok");
    EXPECT_EQ(waiter.next(kBoundMs), json::parse(R"({"class":"answer","id":"w","poweroff":true})"));
    daemon.signal(SIGTERM);
    const testenv::ProcessResult ended = daemon.wait(kBoundMs);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.exitCode, 0);
}

}  // namespace
