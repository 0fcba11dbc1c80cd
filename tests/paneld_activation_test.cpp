// vantorel-paneld under socket activation: systemd's own launcher (systemd-socket-activate)
// listens first and starts the daemon at the first connection, passing its sockets as the
// socket unit does (LISTEN_FDS, LISTEN_FDNAMES).

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/PanelClient.h"
#include "tests/support/Process.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using nlohmann::json;
using testenv::PanelClient;

constexpr int kBoundMs = 10000;
constexpr const char* kLauncher = "/usr/bin/systemd-socket-activate";

bool isSocket(const std::string& path) {
    struct stat entry {};
    return lstat(path.c_str(), &entry) == 0 && S_ISSOCK(entry.st_mode);
}

// Whether a socket listens at path: the launcher binds before it listens, and a connection in
// between is refused. The kernel's table of Unix sockets marks a listening one with the flag
// __SO_ACCEPTCON (00010000).
bool isListening(const std::string& path) {
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, at;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> at;
        if (at == path && flags == "00010000") return true;
    }
    return false;
}

class PaneldActivation : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
        VANTOREL_REQUIRE(access(kLauncher, X_OK) == 0 ? "" : std::string(kLauncher) + " missing",
                         "systemd's socket launcher");
        char dir[] = "/tmp/vantorel-activation-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        ASSERT_EQ(mkdir((dir_ + "/run").c_str(), 0755), 0);
        socket_ = dir_ + "/run/panel.sock";
        other_ = dir_ + "/other.sock";
        ASSERT_EQ(sim.start({"--switch-on", "3,17"}), "");
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "daemon's log:\n%s", daemon.stderrText().c_str());
        if (daemon.pid() > 0 && !daemon.hasEnded()) {
            daemon.signal(SIGTERM);
            daemon.wait(kBoundMs);
        }
        for (const std::string& path : {socket_, other_, socket_ + ".poweroff"})
            unlink(path.c_str());
        rmdir((dir_ + "/run").c_str());
        rmdir(dir_.c_str());
    }

    // The launcher listening on these paths, the descriptors named so, until its sockets
    // listen; the daemon it starts is told to serve on socket_.
    void launch(const std::vector<std::string>& paths, const std::string& names) {
        launchIn(daemon, paths, names);
    }
    void launchIn(testenv::Process& process, const std::vector<std::string>& paths,
                  const std::string& names) {
        std::vector<std::string> argv = {kLauncher, "--fdname=" + names};
        for (const std::string& path : paths) argv.insert(argv.end(), {"-l", path});
        // The launcher is this machine's program: the emulator of a cross build goes before
        // the daemon, which the launcher execs in its own process.
        for (const std::string& word : testenv::programCommand("vantorel-paneld"))
            argv.push_back(word);
        argv.insert(argv.end(), {"--socket", socket_});
        const char* emulator = std::getenv("VANTOREL_TEST_EMULATOR");
        const std::string saved = emulator ? emulator : "";
        setenv("VANTOREL_TEST_EMULATOR", "", 1);
        const std::string error = process.start(argv);
        if (emulator) {
            setenv("VANTOREL_TEST_EMULATOR", saved.c_str(), 1);
        } else {
            unsetenv("VANTOREL_TEST_EMULATOR");
        }
        ASSERT_EQ(error, "");
        ASSERT_TRUE(testenv::eventually(
            [&] {
                for (const std::string& path : paths) {
                    if (!isListening(path)) return false;
                }
                return true;
            },
            kBoundMs))
            << process.stderrText();
    }

    std::string dir_;
    std::string socket_;
    std::string other_;
    testenv::SimulatedSubcpu sim;
    testenv::Process daemon;
};

// The client connects while only the launcher listens: its connection starts the daemon,
// which takes the socket by its name, greets and answers that very client. At its end the
// socket stays, for the next start.
TEST_F(PaneldActivation, TheFirstClientIsAnsweredByTheDaemonItStarted) {
    struct Case {
        const char* what;
        bool withOther;  // another descriptor passed before it, under another name
    };
    for (const Case& c : {Case{"the daemon's socket alone", false},
                          Case{"after a descriptor of another name", true}}) {
        SCOPED_TRACE(c.what);
        testenv::Process launched;
        if (c.withOther) {
            launchIn(launched, {other_, socket_}, "line:panel");
        } else {
            launchIn(launched, {socket_}, "panel");
        }
        // The launcher waits for a connection on any of its sockets before it starts the
        // daemon, so this one is made before the daemon runs.
        PanelClient client;
        ASSERT_TRUE(client.connect(socket_));
        EXPECT_EQ(client.hello().value("class", ""), "hello");
        const json answer =
            client.ask({{"request", "switches"}, {"indices", {3, 4, 17}}}, kBoundMs);
        EXPECT_EQ(answer.value("on", json::array()), json::array({3, 17})) << answer.dump();
        EXPECT_NE(
            launched.stderrText().find("serving on " + socket_ + ", passed by the service manager"),
            std::string::npos)
            << launched.stderrText();

        launched.signal(SIGTERM);
        const testenv::ProcessResult ended = launched.wait(kBoundMs);
        EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.err;
        EXPECT_TRUE(isSocket(socket_)) << "the passed socket was removed at the daemon's end";
        unlink(socket_.c_str());
        unlink(other_.c_str());
    }
}

// A descriptor under another name is not the daemon's to take: it binds its own socket.
TEST_F(PaneldActivation, AnotherNameIsLeftAloneAndTheDaemonBindsItsOwn) {
    launch({other_}, "line");
    // Starts the daemon; this connection is to a socket the daemon does not serve.
    PanelClient trigger;
    ASSERT_TRUE(trigger.connectOnly(other_));
    ASSERT_TRUE(testenv::eventually([&] { return isListening(socket_); }, kBoundMs))
        << daemon.stderrText();
    PanelClient client;
    ASSERT_TRUE(client.connect(socket_));
    EXPECT_EQ(client.hello().value("class", ""), "hello");
    EXPECT_EQ(daemon.stderrText().find("passed by the service manager"), std::string::npos)
        << daemon.stderrText();
    daemon.signal(SIGTERM);
    daemon.wait(kBoundMs);
    EXPECT_FALSE(isSocket(socket_)) << "the daemon's own socket stayed after its end";
}

// A passed socket bound elsewhere than the daemon's socket path would keep the power-off
// request away from the socket that clients are told of: refused, with both paths.
TEST_F(PaneldActivation, APassedSocketAtAnotherPathIsRefused) {
    launch({other_}, "panel");
    PanelClient trigger;
    ASSERT_TRUE(trigger.connectOnly(other_));
    const testenv::ProcessResult ended = daemon.wait(kBoundMs);
    EXPECT_TRUE(ended.exited && ended.exitCode == 1) << ended.err;
    EXPECT_NE(ended.err.find("passed the socket " + other_ + ", not " + socket_), std::string::npos)
        << ended.err;
    EXPECT_FALSE(isSocket(socket_));
}

}  // namespace
