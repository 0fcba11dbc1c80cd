// The built vantorel-panelctl against the simulated sub-CPU on a pseudo-terminal at the device
// path: the packets each subcommand puts on the line and what it prints for the answers, the
// monitor's decoding in both output forms and its endings, bad input that sends nothing, and
// failures that end with status 1.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "serial/cSerialPort.h"

#include "tests/support/PanelRun.h"
#include "tests/support/ScenarioFile.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using Args = std::vector<std::string>;
using Packets = std::vector<std::string>;
using Json = nlohmann::ordered_json;
using testenv::concat;
using testenv::ProcessResult;
using testenv::switchRequests;

constexpr int kStatusNoAnswer = 1;
constexpr int kStatusUsage = 2;

// The start of every run on the wire: the transmission start, then the version request (once,
// however often the handshake had to ask).
const Packets kBringUp = {"A0 20 00 01", "B0 00 00 00"};
const std::string kListening = "vantorel-panelctl: monitor: listening on /dev/ttymxc2\n";

// A line of the toolbox's own on standard error.
std::string ctlLine(const std::string& what) { return "vantorel-panelctl: " + what + "\n"; }

std::string startCtl(testenv::Process& process, const Args& args,
                     const std::function<void()>& beforeExec = {}) {
    Args argv = {testenv::programPath("vantorel-panelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return process.start(argv, beforeExec);
}

ProcessResult runCtl(const Args& args, const std::function<void()>& beforeExec = {}) {
    testenv::Process process;
    EXPECT_EQ(startCtl(process, args, beforeExec), "");
    return process.wait(testenv::kPanelBoundMs);
}

std::string joined(const Args& args) {
    std::string text;
    for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text;
}

void expectExit(const ProcessResult& run, int status) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exitCode, status) << run.err;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// The simulator's log cut into what each run put on the line. A fence run follows the runs
// of a step; the step's packets are those between the previous fence and this one. Waiting for
// as many packets as the step should have sent, and then some, shows an extra one as well as a
// missing one.
class WireLog {
  public:
    explicit WireLog(const testenv::SimulatedSubcpu& simulator) : sim(simulator) {}

    Packets sinceLastFence(size_t expected) {
        expectExit(runCtl({"info"}), 0);
        const Packets wire = sim.receivedUpToFence(kBringUp, seen + expected + kBringUp.size());
        const size_t from = std::min(seen, wire.size());
        const size_t to = std::max(from, wire.size() - std::min(wire.size(), kBringUp.size()));
        seen = wire.size();
        return Packets(wire.begin() + static_cast<long>(from),
                       wire.begin() + static_cast<long>(to));
    }

  private:
    const testenv::SimulatedSubcpu& sim;
    size_t seen = 0;
};

class Panelctl : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
    }
};

std::string switchLines(int count, const std::vector<int>& on) {
    std::string text;
    for (int index = 0; index < count; ++index) {
        const bool isOn = std::find(on.begin(), on.end(), index) != on.end();
        text += std::to_string(index) + (isOn ? " on\n" : " off\n");
    }
    return text;
}

const Packets kSwitchScan8 = {"E0 00 07 00", "A0 01 00 01"};

// A subcommand, the packets it puts on the line after the bring-up, and what it prints, with
// the simulator started by kTableSim.
struct TableCase {
    Args args;
    Packets packets;
    std::string out;
};
const Args kTableSim = {
    "--switch-on", "3,17,127",           "--gpio", "0=1,9=1", "--ad", "5=512,63=1023", "--ad-raw",
    "5=77",        "--firmware-version", "3.1.4"};
std::vector<TableCase> tableCases() {
    return {
        {{"info"}, {}, "device: /dev/ttymxc2\nanswered: yes\nversion: 3.1.4\n"},
        {{"switch", "3", "17", "4"},
         concat(kSwitchScan8, {"B2 00 03 00", "B2 02 01 00", "B2 00 04 00"}),
         "3 on\n17 on\n4 off\n"},
        {{"switch"}, concat(kSwitchScan8, switchRequests(0, 63)), switchLines(64, {3, 17})},
        {{"switch", "--scan-line=2"},
         concat({"E0 00 01 00", "A0 01 00 01"}, switchRequests(0, 15)),
         switchLines(16, {3})},
        {{"switch", "-s", "16", "127", "0"},
         {"E0 00 0F 00", "A0 01 00 01", "B2 0F 07 00", "B2 00 00 00"},
         "127 on\n0 off\n"},
        {{"switch", "-s1", "--", "7"}, {"E0 00 00 00", "A0 01 00 01", "B2 00 07 00"}, "7 off\n"},
        {{"gpio", "get", "9", "0", "3"},
         {"B1 09 00 00", "B1 00 00 00", "B1 03 00 00"},
         "9 1\n0 1\n3 0\n"},
        {{"gpio", "set", "3=1", "15=0"}, {"85 03 00 01", "85 0F 00 00"}, ""},
        {{"analog", "5", "63", "0"},
         {"B4 05 00 00", "B4 3F 00 00", "B4 00 00 00"},
         "5 512\n63 1023\n0 0\n"},
        {{"analog", "--raw", "5", "6"}, {"B5 05 00 00", "B5 06 00 00"}, "5 77\n6 0\n"},
        {{"led", "31", "7", "3"}, {"82 1F 07 03"}, ""},
        {{"led", "4", "1", "0"}, {"82 04 01 00"}, ""},
        {{"led", "0x1f", "0X7", "0x3"}, {"82 1F 07 03"}, ""},
        {{"switch", "--scan=0x2", "0xf"},
         {"E0 00 01 00", "A0 01 00 01", "B2 01 07 00"},
         "15 off\n"},
        {{"gpio", "get", "--", "0x9"}, {"B1 09 00 00"}, "9 1\n"},
        {{"mute", "on"}, {"A1 00 00 01"}, ""},
        {{"mute", "off"}, {"A1 00 00 00"}, ""},
        {{"valve", "200"}, {"A2 48 01 00"}, ""},
        {{"valve", "127"}, {"A2 7F 00 00"}, ""},
        {{"scan", "start", "switch", "led", "encoder", "analog", "gpio", "serial", "keys",
          "accelerometer", "valve"},
         {"A0 01 00 01", "A0 02 00 01", "A0 04 00 01", "A0 08 00 01", "A0 10 00 01", "A0 20 00 01",
          "A0 40 00 01", "A0 00 04 01", "A0 00 08 01"},
         ""},
        {{"scan", "stop", "switch", "led", "encoder", "analog", "gpio", "serial", "keys",
          "accelerometer", "valve"},
         {"A0 01 00 00", "A0 02 00 00", "A0 04 00 00", "A0 08 00 00", "A0 10 00 00", "A0 20 00 00",
          "A0 40 00 00", "A0 00 04 00", "A0 00 08 00"},
         ""},
        {{"scan", "start", "all"}, {"A0 5F 0F 01"}, ""},
        {{"scan", "stop", "all", "serial"}, {"A0 5F 0F 00", "A0 20 00 00"}, ""},
        {{"send", "C3", "01", "02", "7F"}, {"C3 01 02 7F"}, ""},
        {{"send", "0x9f", "0X7f", "0", "a"}, {"9F 7F 00 0A"}, ""},
        {{"poweroff", "--yes"}, {"C3 50 4F 46"}, ""},
        // --json: the daemon's answer, member for member, on the line too.
        {{"info", "--json"},
         {},
         R"({"device":"/dev/ttymxc2","line_up":true,"answered":true,"major":3,"minor":1,)"
         R"("build":4,"poweroff_stored":false,"subcpu":{"answered":true,"major":3,"minor":1,)"
         R"("build":4}})"
         "\n"},
        {{"switch", "--json", "17", "4", "3"},
         concat(kSwitchScan8, {"B2 02 01 00", "B2 00 04 00", "B2 00 03 00"}),
         R"({"on":[3,17],"unanswered":[]})"
         "\n"},
        {{"gpio", "get", "--json", "9", "3"},
         {"B1 09 00 00", "B1 03 00 00"},
         R"({"gpio":[{"line":3,"level":0,"hold":0},{"line":9,"level":1,"hold":0}],)"
         R"("unanswered":[]})"
         "\n"},
        {{"analog", "--raw", "--json", "6", "5"},
         {"B5 06 00 00", "B5 05 00 00"},
         R"({"analog":[{"channel":5,"value":77},{"channel":6,"value":0}],"unanswered":[]})"
         "\n"},
    };
}

// -v, before the subcommand or after it, shows the handshake's lines, and only them.
TEST_F(Panelctl, VerboseShowsTheHandshake) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({"--firmware-version", "3.1.4"}), "");
    const std::string ready = "   >>> SUBCPU READY: Version 3.01 b004 \n\n";
    for (const Args& args : {Args{"-v", "mute", "on"}, Args{"mute", "--verbose", "on"}}) {
        SCOPED_TRACE(joined(args));
        const ProcessResult run = runCtl(args);
        expectExit(run, 0);
        bool handshake = false;
        for (int requests = 1; requests <= 21; ++requests) {
            handshake = handshake || run.err == testenv::requestLines(requests) + ready;
        }
        EXPECT_TRUE(handshake) << run.err;
    }
}

// A message the simulator is told to send, and how the monitor shows it.
struct Message {
    const char* command;  // to the simulator
    const char* raw;
    const char* text;  // after the time and the raw bytes: the event and its fields
};

// Every kind of message from the sub-CPU, the ones the driver passes to no delegate
// operation included.
// clang-format off
const Message kMessages[] = {
    {"switch 9 on event",    "80 01 01 01", "switch index=9 row=1 column=1 state=on"},
    {"switch 127 off event", "80 0F 07 00", "switch index=127 row=15 column=7 state=off"},
    {"encoder 3 -1",         "81 03 0F 0F", "encoder encoder=3 delta=-1"},
    {"encoder 15 127",       "81 0F 0F 07", "encoder encoder=15 delta=127"},
    {"analog 63 1023 event", "83 3F 1F 1F", "analog channel=63 value=1023"},
    {"gpio 11 high event",   "84 0B 00 01", "gpio line=11 level=1"},
    {"key on 60 2047",       "86 1F 3C 7F", "key-on key=60 velocity=2047"},
    {"key off 1 300",        "86 02 01 2C", "key-off key=1 velocity=300"},
    {"key pressure 64",      "86 50 40 00", "key-pressure pressure=64"},
    {"key2 on 5 127",        "87 10 05 7F", "key2-on key=5 velocity=127"},
    {"key2 off 127 0",       "87 00 7F 00", "key2-off key=127 velocity=0"},
    {"key2 pressure 7",      "87 50 07 00", "key2-pressure pressure=7"},
    {"wide 5 65532",         "88 05 7F 7F", "wide index=5 value=65532"},
    {"wide 127 516",         "88 7F 01 01", "wide index=127 value=516"},
    {"poweroff",             "B3 50 4F 46", "poweroff guard=right"},
    {"poweroff wrong",       "B3 50 4F 47", "poweroff guard=wrong"},
    {"version 2.0.1 reply",  "C0 02 00 01", "version-reply major=2 minor=0 build=1"},
    {"raw C1 09 01 01",      "C1 09 01 01", "gpio-reply line=9 level=1 hold=1"},
    {"raw C1 02 00 00",      "C1 02 00 00", "gpio-reply line=2 level=0 hold=0"},
    {"raw C2 02 01 01",      "C2 02 01 01", "switch-reply index=17 row=2 column=1 state=on"},
    {"raw C2 0F 07 00",      "C2 0F 07 00", "switch-reply index=127 row=15 column=7 state=off"},
    {"raw C4 01 01 00",      "C4 01 01 00", "analog-reply channel=1 value=32"},
    {"raw C5 3F 1F 1F",      "C5 3F 1F 1F", "analog-raw-reply channel=63 value=1023"},
    {"raw 82 10 20 30",      "82 10 20 30", "ignored code=0x82"},
    {"raw 86 2F 3C 7F",      "86 2F 3C 7F", "ignored code=0x86"},
};
// clang-format on

// The JSON object that says what the readable text says: "event" and each field, a number
// where the text has a number, else a string.
Json jsonOf(const std::string& text) {
    std::istringstream words(text);
    std::string event;
    words >> event;
    Json object = {{"event", event}};
    static const std::regex number("-?[0-9]+");
    for (std::string field; words >> field;) {
        const size_t equals = field.find('=');
        const std::string value = field.substr(equals + 1);
        object[field.substr(0, equals)] =
            std::regex_match(value, number) ? Json(std::stoi(value)) : Json(value);
    }
    return object;
}

double unixSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Starts the monitor and waits until it says that it listens; every message from then on is
// shown.
void startMonitor(testenv::Process& monitor, const Args& args) {
    ASSERT_EQ(startCtl(monitor, concat({"monitor"}, args)), "");
    ASSERT_TRUE(testenv::eventually([&] { return monitor.stderrText() == kListening; },
                                    testenv::kPanelBoundMs))
        << monitor.stderrText();
}

void expectReadable(const std::string& line, const Message& message, bool raw) {
    static const std::regex stamp("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} ");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(line, match, stamp)) << line;
    EXPECT_EQ(match.suffix().str(), (raw ? std::string(message.raw) + " " : "") + message.text);
}

void expectJson(const std::string& line, const Message& message, bool raw, double& time) {
    Json fields = Json::parse(line, nullptr, false);
    ASSERT_TRUE(fields.is_object()) << line;
    // The manual promises the time first, as a number with six decimals.
    static const std::regex stamp(R"(^\{"time":[0-9]+\.[0-9]{6},"event":)");
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    ASSERT_TRUE(fields["time"].is_number_float()) << line;
    time = fields["time"].get<double>();
    fields.erase("time");
    if (raw) {
        EXPECT_EQ(fields["raw"], message.raw) << line;
        fields.erase("raw");
    }
    EXPECT_EQ(fields, jsonOf(message.text)) << fields.dump();
}

// The panel's description names what an event comes from, in both forms; what it does not
// name is shown as before.
TEST_F(Panelctl, MonitorShowsTheNamesOfThePanelsDescription) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(), "");
    char path[] = "/tmp/vantorel-panel-toml-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string description =
        "[[switch]]\nindex = 9\nname = \"menu-left\"\n"
        "[[encoder]]\nindex = 3\nname = \"volume\"\n"
        "[[keyboard]]\nindex = 0\nname = \"upper\"\nchannel = 1\n";
    ASSERT_EQ(write(fd, description.data(), description.size()),
              static_cast<ssize_t>(description.size()));
    close(fd);
    const char* const commands[] = {"switch 9 on event", "encoder 3 -1", "encoder 15 127",
                                    "key on 60 2047"};
    struct Form {
        Args flags;
        std::vector<std::string> lines;
    };
    const Form forms[] = {
        {{},
         {"switch index=9 row=1 column=1 state=on name=menu-left",
          "encoder encoder=3 delta=-1 name=volume", "encoder encoder=15 delta=127",
          "key-on key=60 velocity=2047 name=upper"}},
        {{"--json"},
         {R"("event":"switch","index":9,"row":1,"column":1,"state":"on","name":"menu-left"})",
          R"("event":"encoder","encoder":3,"delta":-1,"name":"volume"})",
          R"("event":"encoder","encoder":15,"delta":127})",
          R"("event":"key-on","key":60,"velocity":2047,"name":"upper"})"}},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(joined(form.flags));
        testenv::Process monitor;
        ASSERT_EQ(
            startCtl(monitor, concat({"--config", path, "monitor", "--count", "4"}, form.flags)),
            "");
        ASSERT_TRUE(testenv::eventually([&] { return monitor.stderrText() == kListening; },
                                        testenv::kPanelBoundMs))
            << monitor.stderrText();
        for (const char* command : commands) ASSERT_EQ(sim.command(command), "ok");
        const ProcessResult run = monitor.wait(testenv::kPanelBoundMs);
        expectExit(run, 0);
        const std::vector<std::string> printed = lines(run.out);
        ASSERT_EQ(printed.size(), form.lines.size()) << run.out;
        for (size_t i = 0; i < printed.size(); ++i) {
            const std::string& line = printed[i];
            const std::string& tail = form.lines[i];
            EXPECT_TRUE(line.size() >= tail.size() &&
                        line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                << line << " does not end in " << tail;
        }
    }
    // A description that cannot be used is said once; the events go on without names.
    std::FILE* bad = std::fopen(path, "w");
    ASSERT_NE(bad, nullptr);
    std::fputs("[[switch]]\nindex = 300\n", bad);
    std::fclose(bad);
    testenv::Process monitor;
    ASSERT_EQ(startCtl(monitor, {"--config", path, "monitor", "--count", "1"}), "");
    ASSERT_TRUE(testenv::eventually(
        [&] { return monitor.stderrText().find(kListening) != std::string::npos; },
        testenv::kPanelBoundMs));
    ASSERT_EQ(sim.command("switch 9 on event"), "ok");
    const ProcessResult run = monitor.wait(testenv::kPanelBoundMs);
    expectExit(run, 0);
    EXPECT_NE(run.err.find(std::string("panel description: ") + path + ":2:"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("name="), std::string::npos) << run.out;
    unlink(path);
}

TEST_F(Panelctl, MonitorDecodesEveryMessageInBothForms) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(), "");
    const std::vector<Message> messages(std::begin(kMessages), std::end(kMessages));
    const std::string count = std::to_string(messages.size());
    struct Form {
        Args flags;
        bool json;
        bool raw;
    };
    // Replies among them: shown when asked for.
    const Form forms[] = {
        {{"--replies"}, false, false},
        {{"--replies", "--raw"}, false, true},
        {{"--replies", "--json"}, true, false},
        {{"--replies", "--raw", "--json"}, true, true},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(joined(form.flags));
        const double before = unixSeconds();
        testenv::Process monitor;
        startMonitor(monitor, concat({"--count", count}, form.flags));
        for (const Message& message : messages) ASSERT_EQ(sim.command(message.command), "ok");
        const ProcessResult run = monitor.wait(testenv::kPanelBoundMs);
        const double after = unixSeconds();
        expectExit(run, 0);
        EXPECT_EQ(run.err, kListening);

        const std::vector<std::string> printed = lines(run.out);
        ASSERT_EQ(printed.size(), messages.size()) << run.out;
        double previous = before;
        for (size_t i = 0; i < messages.size(); ++i) {
            SCOPED_TRACE(messages[i].command);
            if (!form.json) {
                expectReadable(printed[i], messages[i], form.raw);
                continue;
            }
            double time = 0;
            expectJson(printed[i], messages[i], form.raw, time);
            // The time of arrival, in order; a little slack for rounding to microseconds.
            EXPECT_GE(time, previous - 1e-3);
            EXPECT_LE(time, after + 1e-3);
            previous = time;
        }
    }
}

// The monitor ends after its time, on SIGINT or SIGTERM (cleanly, with status 0, also when
// the signal comes during the start-up, which it then cuts short), and with status 1 when
// --count was not reached in time.
TEST_F(Panelctl, MonitorEndsByTimeCountOrSignal) {
    using Sim = testenv::SimulatedSubcpu;
    using Step = std::function<void(Sim&, testenv::Process&)>;
    // How a row starts the monitor, and what it does once the monitor has printed a message.
    const auto listening = [](const Args& args) -> Step {
        return [args](Sim&, testenv::Process& monitor) { startMonitor(monitor, args); };
    };
    const auto signalledDuringTheStartUp = [](int signal) -> Step {
        return [signal](Sim& sim, testenv::Process& monitor) {
            ASSERT_EQ(startCtl(monitor, {"monitor"}), "");
            ASSERT_TRUE(testenv::eventually([&] { return sim.received().size() >= 2; },
                                            testenv::kPanelBoundMs));
            monitor.signal(signal);
        };
    };
    const auto signalledOnceItPrinted = [](int signal) -> Step {
        return [signal](Sim&, testenv::Process& monitor) {
            ASSERT_NE(monitor.waitForOutputLine("", testenv::kPanelBoundMs), "");
            monitor.signal(signal);
        };
    };
    struct Case {
        const char* name;
        Step start;
        bool message;  // the simulator sends one encoder event once the monitor runs
        Step then;     // what follows, if anything
        int status;
        std::string err;
        int minWallMs = 0;
    };
    const std::string countNotReached = ctlLine("monitor: 1 of 2 messages came within .3 s");
    // clang-format off
    const Case cases[] = {
        {"--timeout", listening({"--timeout", "0.3"}), false, nullptr, 0, kListening, 300},
        {"--count not reached in time", listening({"--cou", "2", "--time=.3"}), true, nullptr,
         kStatusNoAnswer, kListening + countNotReached},
        {"SIGINT",  listening({}),            true, signalledOnceItPrinted(SIGINT),  0, kListening},
        {"SIGTERM", listening({"--count", "5"}), true, signalledOnceItPrinted(SIGTERM), 0,
         kListening},
        // Cut short before it listened: it says nothing.
        {"SIGTERM during the start-up", signalledDuringTheStartUp(SIGTERM), false, nullptr, 0, ""},
    };
    // clang-format on
    const std::string line = "encoder encoder=1 delta=2";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        // Five version requests before the answer: the start-up lasts 0.2 s at least.
        ASSERT_EQ(sim.start({"--version-from", "5"}), "");
        testenv::Process monitor;
        ASSERT_NO_FATAL_FAILURE(c.start(sim, monitor));
        if (c.message) {
            ASSERT_EQ(sim.command("encoder 1 2"), "ok");
        }
        if (c.then) {
            ASSERT_NO_FATAL_FAILURE(c.then(sim, monitor));
        }
        const ProcessResult run = monitor.wait(testenv::kPanelBoundMs);
        expectExit(run, c.status);
        EXPECT_EQ(run.err, c.err);
        const std::vector<std::string> printed = lines(run.out);
        ASSERT_EQ(printed.size(), c.message ? 1u : 0u) << run.out;
        if (c.message) {
            EXPECT_EQ(printed[0].substr(printed[0].find(' ') + 1), line);
        }
        EXPECT_GE(run.wallMs, c.minWallMs);
    }
}

// A line that hangs up while the monitor listens ends it with the reason and status 1, also
// without a time-out: no message can come any more.
TEST_F(Panelctl, MonitorEndsWhenTheLineHangsUp) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(), "");
    testenv::Process monitor;
    startMonitor(monitor, {});
    ASSERT_EQ(sim.command("hangup"), "ok");
    const ProcessResult run = monitor.wait(testenv::kPanelBoundMs);
    expectExit(run, kStatusNoAnswer);
    EXPECT_EQ(run.err, kListening + ctlLine("monitor: /dev/ttymxc2 hung up"));
    EXPECT_EQ(run.out, "");
}

// Bad input is refused before the line is opened: the error line, status 2, nothing sent.
TEST_F(Panelctl, BadInputSendsNothing) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(), "");
    WireLog wire(sim);
    ASSERT_EQ(wire.sinceLastFence(0), Packets{});
    const std::string sources =
        "(switch, led, encoder, analog, gpio, serial, keys, accelerometer, valve, all)";
    struct Case {
        Args args;
        std::string err;
    };
    const Case cases[] = {
        {{}, "no subcommand given (see vantorel-panelctl --help)"},
        {{"frob"}, "unknown subcommand 'frob' (see vantorel-panelctl --help)"},
        {{"--frob", "info"}, "unknown option '--frob' (see vantorel-panelctl --help)"},
        {{"gpio"}, "gpio: needs get or set"},
        {{"gpio", "put", "1"}, "gpio: 'put' is not get or set"},
        {{"info", "now"}, "info: takes no operands"},
        {{"info", "-x"}, "info: unknown option '-x'"},
        {{"switch", "64"}, "switch: '64' is not a switch index with 8 scan lines (0..63)"},
        {{"switch", "-s", "2", "3", "16"},
         "switch: '16' is not a switch index with 2 scan lines (0..15)"},
        {{"switch", "-1"}, "switch: '-1' is not a switch index with 8 scan lines (0..63)"},
        {{"switch", "3x"}, "switch: '3x' is not a switch index with 8 scan lines (0..63)"},
        {{"switch", "-s", "17"}, "switch: '17' is not a number of scan lines (1..16)"},
        {{"switch", "--scan-line=0"}, "switch: '0' is not a number of scan lines (1..16)"},
        {{"switch", "-s"}, "switch: option --scan-line needs a value"},
        {{"gpio", "get"}, "gpio get: no GPIO line given"},
        {{"gpio", "get", "2", "16"}, "gpio get: '16' is not a GPIO line (0..15)"},
        {{"gpio", "set", "3=2"}, "gpio set: '2' is not a level (0..1)"},
        {{"gpio", "set", "3=1", "4"}, "gpio set: '4' is not of the form LINE=LEVEL"},
        {{"gpio", "set", "16=1"}, "gpio set: '16' is not a GPIO line (0..15)"},
        {{"gpio", "set", "1=high"}, "gpio set: 'high' is not a level (0..1)"},
        {{"analog", "64"}, "analog: '64' is not a channel (0..63)"},
        {{"analog", "--raw"}, "analog: no channel given"},
        {{"analog", "--raw=1", "2"}, "analog: option --raw takes no value"},
        {{"led", "32", "0", "0"}, "led: '32' is not an LED (0..31)"},
        {{"led", "1", "8", "0"}, "led: '8' is not a colour (0..7)"},
        {{"led", "1", "1", "4"}, "led: '4' is not a mode (0..3)"},
        {{"led", "1", "1"}, "led: needs LED COLOR MODE"},
        {{"mute", "maybe"}, "mute: 'maybe' is not on or off"},
        {{"mute"}, "mute: needs on or off"},
        {{"valve", "256"}, "valve: '256' is not a valve step (0..255)"},
        {{"scan", "start", "switch", "wheel"}, "scan: unknown source 'wheel' " + sources},
        {{"scan", "pause", "all"}, "scan: 'pause' is not start or stop"},
        {{"scan", "stop"}, "scan: no source given " + sources},
        {{"send", "C3", "50", "4F"}, "send: needs four bytes: XX XX XX XX"},
        {{"send", "C3", "50", "4F", "146"}, "send: '146' is not a byte in hexadecimal (00..FF)"},
        {{"send", "C3", "5G", "4F", "46"}, "send: '5G' is not a byte in hexadecimal (00..FF)"},
        {{"send", "43", "00", "00", "00"}, "send: the status byte '43' lacks bit 7 (80..FF)"},
        {{"send", "C3", "00", "80", "00"}, "send: data byte 2 '80' has bit 7 set (00..7F)"},
        {{"poweroff"}, "poweroff: switches the board off; give --yes to confirm"},
        {{"monitor", "--count", "0"}, "monitor: '0' is not a count of messages (1..2147483647)"},
        {{"monitor", "--timeout", "-1"},
         "monitor: '-1' is not a time in seconds (0.001..999999999.999)"},
        {{"monitor", "--timeout", "0"},
         "monitor: '0' is not a time in seconds (0.001..999999999.999)"},
        {{"monitor", "--timeout", "1.0001"},
         "monitor: '1.0001' is not a time in seconds (0.001..999999999.999)"},
        {{"monitor", "--json=yes"}, "monitor: option --json takes no value"},
        {{"monitor", "--timeout", "."},
         "monitor: '.' is not a time in seconds (0.001..999999999.999)"},
        {{"monitor", "--timeout", "0x10"},
         "monitor: '0x10' is not a time in seconds (0.001..999999999.999)"},
        {{"monitor", "--timeout"}, "monitor: option --timeout needs a value"},
        {{"monitor", "-jx"}, "monitor: unknown option '-j'"},
        {{"monitor", "--event", "switch,knob"},
         "monitor: 'knob' is no event (switch, switch-reply, encoder, analog, analog-reply, "
         "analog-raw-reply, gpio, gpio-reply, key-on, key-off, key-pressure, key2-on, key2-off, "
         "key2-pressure, wide, poweroff, version-reply, ignored, line-up, line-down)"},
        {{"monitor", "--index", "3,128"}, "monitor: '128' is not an index (0..127)"},
        {{"monitor", "--index", "3,"}, "monitor: '' is not an index (0..127)"},
        {{"status", "now"}, "status: takes no operands"},
        {{"info", "--json=1"}, "info: option --json takes no value"},
        {{"info", "--ver"}, "info: option '--ver' is ambiguous"},
        {{"info", "-vx"}, "info: unknown option '-x'"},
        {{"switch", "0x40"}, "switch: '0x40' is not a switch index with 8 scan lines (0..63)"},
        {{"switch", "0x"}, "switch: '0x' is not a switch index with 8 scan lines (0..63)"},
        {{"switch", "-0x1"}, "switch: unknown option '-0'"},
        {{"switch", "+3"}, "switch: '+3' is not a switch index with 8 scan lines (0..63)"},
        {{"valve", "010x"}, "valve: '010x' is not a valve step (0..255)"},
        {{"wait-poweroff", "now"}, "wait-poweroff: takes no operands"},
        {{"wait-poweroff", "--count", "3"}, "wait-poweroff: unknown option '--count'"},
        {{"wait-poweroff", "-x"}, "wait-poweroff: unknown option '-x'"},
        {{"wait-poweroff", "--help=1"}, "wait-poweroff: option --help takes no value"},
        {{"--help=1", "info"}, "option --help takes no value (see vantorel-panelctl --help)"},
        {{"-x", "info"}, "unknown option '-x' (see vantorel-panelctl --help)"},
        {{"--ver", "info"}, "option '--ver' is ambiguous (see vantorel-panelctl --help)"},
        {{"help", "frob"}, "help: unknown subcommand 'frob'"},
        {{"help", "gpio", "put"}, "help: unknown subcommand 'gpio put'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const ProcessResult run = runCtl(c.args);
        expectExit(run, kStatusUsage);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, ctlLine(c.err));
        EXPECT_EQ(wire.sinceLastFence(0), Packets{});
    }
}

// Help on the program and on every subcommand, and the version: standard output, status 0,
// the line left alone, whatever else is on the command line.
TEST_F(Panelctl, HelpAndVersionLeaveTheLineAlone) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(), "");
    WireLog wire(sim);
    ASSERT_EQ(wire.sinceLastFence(0), Packets{});
    const std::vector<std::string> subcommands = {
        "info", "monitor", "wait-poweroff", "switch", "gpio get", "gpio set", "analog", "led",
        "mute", "valve",   "scan",          "send",   "poweroff", "help",     "status"};
    const std::string programUsage = "Usage: vantorel-panelctl [-v] [--direct] [--socket PATH]";
    struct Case {
        Args args;
        std::vector<std::string> usages;  // the "Usage:" lines that start its text, in order
    };
    std::vector<Case> cases = {
        {{"--help"}, {programUsage}},
        {{"-h"}, {programUsage}},
        {{"-v", "--help", "frob"}, {programUsage}},
        {{"gpio", "--help"},
         {"Usage: vantorel-panelctl [-v] gpio get [--json] LINE...",
          "Usage: vantorel-panelctl [-v] gpio set LINE=LEVEL..."}},
        {{"led", "--bogus", "99", "-h"}, {"Usage: vantorel-panelctl [-v] led LED COLOR MODE"}},
        {{"poweroff", "--help"}, {"Usage: vantorel-panelctl [-v] poweroff --yes"}},
        {{"-vh"}, {programUsage}},
        {{"--he"}, {programUsage}},
        {{"help"}, {programUsage}},
        {{"help", "gpio"},
         {"Usage: vantorel-panelctl [-v] gpio get [--json] LINE...",
          "Usage: vantorel-panelctl [-v] gpio set LINE=LEVEL..."}},
        {{"help", "gpio", "set"}, {"Usage: vantorel-panelctl [-v] gpio set LINE=LEVEL..."}},
        {{"gpio", "-vh"},
         {"Usage: vantorel-panelctl [-v] gpio get [--json] LINE...",
          "Usage: vantorel-panelctl [-v] gpio set LINE=LEVEL..."}},
        {{"monitor", "--cou", "x", "--he"}, {"Usage: vantorel-panelctl [-v] monitor"}},
        {{"switch", "-vhs3"}, {"Usage: vantorel-panelctl [-v] switch"}},
    };
    for (const std::string& name : subcommands) {
        Args args;
        std::istringstream words(name);
        for (std::string word; words >> word;) args.push_back(word);
        args.push_back("--help");
        cases.push_back({args, {"Usage: vantorel-panelctl [-v] " + name}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const ProcessResult run = runCtl(c.args);
        expectExit(run, 0);
        EXPECT_EQ(run.err, "");
        std::vector<std::string> usages;
        for (const std::string& line : lines(run.out)) {
            if (line.compare(0, 6, "Usage:") == 0) usages.push_back(line);
        }
        ASSERT_EQ(usages.size(), c.usages.size()) << run.out;
        for (size_t i = 0; i < usages.size(); ++i) {
            EXPECT_EQ(usages[i].compare(0, c.usages[i].size(), c.usages[i]), 0) << usages[i];
        }
        // The program's help names every subcommand.
        if (c.usages[0] == programUsage) {
            for (const std::string& name : subcommands) {
                EXPECT_NE(run.out.find("\n  " + name + " "), std::string::npos) << name;
            }
        }
    }
    for (const Args& args :
         {Args{"--version"}, Args{"-V"}, Args{"-v", "-V", "info"}, Args{"info", "-V"},
          Args{"gpio", "--vers"}, Args{"wait-poweroff", "-vV"}, Args{"help", "--version"}}) {
        SCOPED_TRACE(joined(args));
        const ProcessResult run = runCtl(args);
        expectExit(run, 0);
        EXPECT_EQ(run.out, "vantorel-panelctl " VANTOREL_VERSION "\n");
        EXPECT_EQ(run.err, "");
    }
    EXPECT_EQ(wire.sinceLastFence(0), Packets{});
}

// The simulator runs and the test holds the line, as another program would; empty when it
// worked.
std::string subcpuWithTheLineTaken(testenv::SimulatedSubcpu& sim, cSerialPort& holder) {
    const std::string started = sim.start();
    if (!started.empty()) return started;
    return holder.Open(true, SUBCPU_BAUD_115200) ? std::string()
                                                 : std::string("cannot take the line");
}

// Without a link, or without the answer asked for: status 1, one line that names the cause,
// and nothing sent after a failed bring-up.
TEST_F(Panelctl, NoLinkOrNoAnswerEndsWithStatusOne) {
    using Sim = testenv::SimulatedSubcpu;
    // What stands at the device path, and who holds the line: each row's set-up, empty when it
    // worked.
    using AtPath = std::function<std::string(Sim&, cSerialPort & holder)>;
    const AtPath nothing = [](Sim&, cSerialPort&) { return std::string(); };
    const AtPath devNull = [](Sim&, cSerialPort&) {
        return symlink("/dev/null", cSerialPort::kDevicePath) == 0
                   ? std::string()
                   : std::string("cannot link /dev/null at the device path");
    };
    const AtPath subcpu = [](Sim& sim, cSerialPort&) { return sim.start(); };
    const AtPath silentSubcpu = [](Sim& sim, cSerialPort&) { return sim.start({"--silent"}); };
    // The handshake answered at once; from the query's first packet on, every reply comes long
    // after the query's wait.
    const auto lateFrom = [](std::string packet) -> AtPath {
        return [packet](Sim& sim, cSerialPort&) {
            const std::string steps = "wait rx " + packet + "\nat 0 ms: delay 10000\n";
            const testenv::ScenarioFile late(steps.c_str());
            if (!late.written) return std::string("cannot write the scenario");
            return sim.start({"--scenario", late.path});
        };
    };
    // The sub-CPU answers its version, then the line goes: the next packet's write fails.
    const AtPath goneAfterTheVersion = [](Sim& sim, cSerialPort&) {
        const testenv::ScenarioFile gone("wait version\nat 25 ms: hangup\n");
        if (!gone.written) return std::string("cannot write the scenario");
        return sim.start({"--scenario", gone.path});
    };
    const AtPath lineTaken = subcpuWithTheLineTaken;
    const auto stdoutToFull = [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full >= 0) dup2(full, STDOUT_FILENO);
    };
    // What reached the line before the fence, checked after the run.
    const auto onlyTheBringUp = [](Sim& sim) {
        ASSERT_EQ(sim.command("silent off"), "ok");
        EXPECT_EQ(WireLog(sim).sinceLastFence(kBringUp.size()), kBringUp);
    };
    const auto nothingSent = [](Sim& sim) { EXPECT_EQ(WireLog(sim).sinceLastFence(0), Packets{}); };
    struct Case {
        const char* name;
        AtPath atPath;
        Args args;
        std::string out;
        std::string err;
        std::function<void()> beforeExec = {};
        int minWallMs = 0;
        std::function<void(Sim&)> lineAfter = {};
    };
    const std::string noDevice = ctlLine("cannot open /dev/ttymxc2: No such file or directory");
    const std::string noAnswer = ctlLine("no answer from the sub-CPU to 21 version requests");
    const std::string taken = "/dev/ttymxc2 is in use by another program";
    // clang-format off
    const Case cases[] = {
        {"no device: info",    nothing, {"info"},        "", noDevice},
        {"no device: a query", nothing, {"switch", "3"}, "", noDevice},
        {"no terminal", devNull, {"gpio", "get", "1"}, "",
         ctlLine("/dev/ttymxc2 is not a terminal: Inappropriate ioctl for device")},
        {"a silent sub-CPU: info", silentSubcpu, {"info"}, "device: /dev/ttymxc2\nanswered: no\n",
         noAnswer, {}, 0, onlyTheBringUp},
        {"a silent sub-CPU: an output", silentSubcpu, {"led", "1", "1", "1"}, "", noAnswer, {}, 0,
         onlyTheBringUp},
        // The replies were waited for 1.5 s, which a loaded host may need.
        {"late replies: switches", lateFrom("E0"), {"switch", "3", "4"}, "",
         ctlLine("switch: no answer from the sub-CPU for switches 3, 4"), {}, 1500},
        {"late replies: a channel", lateFrom("B5"), {"analog", "--raw", "5"}, "",
         ctlLine("analog: no answer from the sub-CPU for channel 5"), {}, 1500},
        // It waited for the line its whole bound, then sent nothing at all.
        {"the line taken", lineTaken, {"mute", "on"}, "",
         ctlLine(taken + "; waiting up to 3 s for it") + ctlLine(taken), {}, 3000, nothingSent},
        {"the line gone: an output", goneAfterTheVersion, {"led", "1", "1", "1"}, "",
         ctlLine("cannot send the packet: Input/output error")},
        {"the line gone: several outputs", goneAfterTheVersion, {"gpio", "set", "1=1", "2=0"}, "",
         ctlLine("cannot send the packet: Input/output error")},
        {"no real-time rights", subcpu, {"info"}, "",
         ctlLine("cannot start the receive thread: Operation not permitted (real-time "
                   "scheduling needs root, CAP_SYS_NICE or RLIMIT_RTPRIO >= 5)"),
         testenv::dropRealtimeRights},
        {"no room for the answer", subcpu, {"info"}, "",
         ctlLine("cannot write the output: No space left on device"), stdoutToFull},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(cSerialPort::kDevicePath);
        Sim sim;
        cSerialPort holder;
        ASSERT_EQ(c.atPath(sim, holder), "");

        const ProcessResult run = runCtl(c.args, c.beforeExec);
        holder.Close();
        expectExit(run, kStatusNoAnswer);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_GE(run.wallMs, c.minWallMs);
        if (c.lineAfter) {
            ASSERT_NO_FATAL_FAILURE(c.lineAfter(sim));
        }
    }
    unlink(cSerialPort::kDevicePath);
}

// beforeExec: SIGINT and SIGTERM as a shell gives them to a command in the foreground, whatever
// the test runner was given.
void defaultEndSignals() {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGINT);
    sigaddset(&ends, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &ends, nullptr);
}

// Waits until the process has said this on standard error; false after the bound.
bool saidOnStderr(testenv::Process& process, const std::string& text) {
    return testenv::eventually([&] { return process.stderrText().find(text) != std::string::npos; },
                               testenv::kPanelBoundMs);
}

const std::string kLineTakenNote = "/dev/ttymxc2 is in use by another program";

// SIGINT and SIGTERM end every subcommand at once, whatever it waits for: the monitor with
// status 0, every other one by the signal (a shell's 128 + N), never with the status of a
// success. The bound holds on a loaded host, and fails the old monitor, which let the signal
// wait up to 3 s for the line and up to a second for the handshake.
TEST_F(Panelctl, SignalsEndEverySubcommandAtOnceInEveryPhase) {
    using Sim = testenv::SimulatedSubcpu;
    // A phase: how the test brings the subcommand into it, and how it sees it got there.
    struct Phase {
        std::function<std::string(Sim&, cSerialPort& holder)> arrange;
        std::function<bool(Sim&, testenv::Process&)> reached;
    };
    const Phase lineTaken{subcpuWithTheLineTaken, [](Sim&, testenv::Process& ctl) {
                              return saidOnStderr(ctl, kLineTakenNote);
                          }};
    // The transmission start and the first version request: the handshake runs.
    const Phase handshake{[](Sim& sim, cSerialPort&) { return sim.start({"--silent"}); },
                          [](Sim& sim, testenv::Process&) {
                              return testenv::eventually([&] { return sim.received().size() >= 2; },
                                                         testenv::kPanelBoundMs);
                          }};
    const Phase waiting{[](Sim& sim, cSerialPort&) { return sim.start(); },
                        [](Sim& sim, testenv::Process&) {
                            return sim.waitForLogged("tx", "C0", 1, testenv::kPanelBoundMs);
                        }};
    struct Case {
        const char* name;
        Args args;
        const Phase& phase;
        int signal;
        bool endsWithZero;  // else ended by the signal
    };
    // clang-format off
    const Case cases[] = {
        {"monitor: the line taken",       {"monitor"},           lineTaken, SIGINT,  true},
        {"monitor: the handshake",        {"monitor", "--json"}, handshake, SIGTERM, true},
        {"info: the line taken",          {"info"},              lineTaken, SIGTERM, false},
        {"switch: the handshake",         {"switch", "3"},       handshake, SIGINT,  false},
        {"wait-poweroff: the line taken", {"wait-poweroff"},     lineTaken, SIGTERM, false},
        {"wait-poweroff: the handshake",  {"wait-poweroff"},     handshake, SIGINT,  false},
        {"wait-poweroff: the wait",       {"wait-poweroff"},     waiting,   SIGTERM, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim;
        cSerialPort holder;
        ASSERT_EQ(c.phase.arrange(sim, holder), "");
        testenv::Process ctl;
        ASSERT_EQ(startCtl(ctl, c.args, defaultEndSignals), "");
        ASSERT_TRUE(c.phase.reached(sim, ctl)) << ctl.stderrText();
        const auto signalled = testenv::Clock::now();
        ctl.signal(c.signal);
        const ProcessResult run = ctl.wait(testenv::kPanelBoundMs);
        const double endMs = testenv::msSince(signalled);
        // Well below the 0.75 s of a handshake and the 2.5 s of a line wait that a signal once
        // had to sit out; ThreadSanitizer's slower processes get more room.
#if defined(__SANITIZE_THREAD__)
        EXPECT_LT(endMs, 3000);
#else
        EXPECT_LT(endMs, 1000);
#endif
        if (c.endsWithZero) {
            expectExit(run, 0);
        } else {
            EXPECT_FALSE(run.exited) << "status " << run.exitCode << ": " << run.err;
            EXPECT_EQ(run.signal, c.signal);
        }
        EXPECT_EQ(run.out, "");
        holder.Close();
    }
}

// wait-poweroff ends with status 0 on the power-off request with the right guard, and on
// nothing else; it sleeps while it waits, and waits for a line that another program holds for
// as long as that program holds it.
TEST_F(Panelctl, WaitPowerOffEndsOnTheRightRequestOnly) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(), "");
    cSerialPort holder;
    ASSERT_TRUE(holder.Open(true, SUBCPU_BAUD_115200));
    testenv::Process ctl;
    ASSERT_EQ(startCtl(ctl, {"wait-poweroff"}, defaultEndSignals), "");
    ASSERT_TRUE(saidOnStderr(ctl, kLineTakenNote)) << ctl.stderrText();
    // Longer than the other subcommands' bounded wait for the line (3 s): still waiting.
    EXPECT_FALSE(testenv::eventually([&] { return ctl.hasEnded(); }, 3500));
    EXPECT_TRUE(sim.received().empty());
    holder.Close();

    ASSERT_TRUE(sim.waitForLogged("tx", "C0", 1, testenv::kPanelBoundMs));
    // A wrong guard is no request. Over this second a 200 ms poll would wake five times more;
    // the wait sleeps at most five: the end of the bring-up's last 50 ms wait, the loop's one
    // turn for the wrong request (it reaches the core, which does nothing with it), and the
    // looks for a daemon to hand the line to every half second, two of them, or three in a
    // window that ends a little after its second. Under qemu-user the count is the
    // emulator's too: its two threads translating the code they run for the first time wait
    // on its own locks, dozens of times in this second.
    const long switchesBefore = testenv::voluntarySwitches(ctl.pid());
    ASSERT_EQ(sim.command("poweroff wrong"), "ok");
    EXPECT_FALSE(testenv::eventually([&] { return ctl.hasEnded(); }, 1000));
    if (!testenv::emulated()) {
        EXPECT_LE(testenv::voluntarySwitches(ctl.pid()) - switchesBefore, 5);
    }

    const auto requested = testenv::Clock::now();
    ASSERT_EQ(sim.command("poweroff"), "ok");
    const ProcessResult run = ctl.wait(testenv::kPanelBoundMs);
    const double endMs = testenv::msSince(requested);
    expectExit(run, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, ctlLine(kLineTakenNote + "; waiting until it is free"));
    // The request wakes the wait itself; the bound only holds off a loaded host.
    EXPECT_LT(endMs, 1000);
    // Only the bring-up went out: the wait sends nothing.
    EXPECT_EQ(testenv::oneVersionRequest(sim.received()), kBringUp);
}

// The device goes and comes back: wait-poweroff says so once, opens the line again and brings
// the link up anew, so that the power switch still works.
TEST_F(Panelctl, WaitPowerOffOutlastsAHangUp) {
    auto sim = std::make_unique<testenv::SimulatedSubcpu>();
    ASSERT_EQ(sim->start({"--hangup-after", "500"}), "");
    testenv::Process ctl;
    ASSERT_EQ(startCtl(ctl, {"wait-poweroff"}), "");
    ASSERT_TRUE(sim->waitForLogged("hangup", "", 1, testenv::kPanelBoundMs));
    const std::string hungUp = ctlLine("/dev/ttymxc2 hung up; waiting for it to come back");
    ASSERT_TRUE(saidOnStderr(ctl, hungUp)) << ctl.stderrText();
    sim.reset();

    testenv::SimulatedSubcpu back;
    ASSERT_EQ(back.start(), "");
    EXPECT_EQ(back.receivedWithOneVersionRequest(kBringUp), kBringUp);
    EXPECT_FALSE(ctl.hasEnded());
    ASSERT_EQ(back.command("poweroff"), "ok");
    const ProcessResult run = ctl.wait(testenv::kPanelBoundMs);
    expectExit(run, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, hungUp);
}

// A stand-in for vantorel-paneld on a socket in the test's own directory: it greets each
// connection, records every request and answers it from a table of canned answers, by the
// request's name ({} for a plain answer). "events" of a monitor answer are pushed after it; an
// answer "hang up" closes the connection instead.
class StandInDaemon {
  public:
    using Table = std::map<std::string, std::vector<Json>>;

    // at: the socket's path in a directory that exists (else one of its own); the first busy
    // connections are told "busy" and closed, as a full daemon does.
    explicit StandInDaemon(Table answers, const std::string& at = "", int busy = 0)
        : table(std::move(answers)), busyConnections(busy) {
        char dir[] = "/tmp/vantorel-standin-XXXXXX";
        if (at.empty() && mkdtemp(dir) != nullptr) directory = dir;
        if (!at.empty()) directory = at.substr(0, at.rfind('/'));
        path = directory + "/panel.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        listening =
            listener >= 0 &&
            bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
            listen(listener, 8) == 0;
        if (listening) server = std::thread([this] { serve(); });
    }
    ~StandInDaemon() {
        // Ends the accept: the thread sees the listener shut down.
        shutdown(listener, SHUT_RDWR);
        if (server.joinable()) server.join();
        close(listener);
        unlink(path.c_str());
        rmdir(directory.c_str());
    }
    // The requests so far, without their ids.
    std::vector<Json> requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return heard;
    }
    int connections() {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }

    std::string path;
    bool listening = false;

  private:
    void serve() {
        for (;;) {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            bool busy = false;
            {
                std::lock_guard<std::mutex> lock(mutex);
                busy = accepted++ < busyConnections;
            }
            if (busy) {
                say(connection, Json::parse(R"({"class":"error","id":null,"error":"busy",)"
                                            R"("message":"too many connections"})"));
                close(connection);
                continue;
            }
            talk(connection);
            close(connection);
        }
    }
    void say(int connection, const Json& object) {
        const std::string line = object.dump() + "\n";
        if (send(connection, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
    }
    void talk(int connection) {
        say(connection, Json::parse(R"({"class":"hello","protocol":1,"daemon":"1.0.0",)"
                                    R"("device":"/dev/ttymxc2","subcpu":{"answered":true,)"
                                    R"("major":3,"minor":1,"build":4}})"));
        std::string line;
        for (char c = 0; read(connection, &c, 1) == 1;) {
            if (c != '\n') {
                line += c;
                continue;
            }
            Json request = Json::parse(line, nullptr, false);
            line.clear();
            const Json id = request.value("id", Json());
            request.erase("id");
            const std::string name = request.value("request", "");
            Json answer = {{"class", "answer"}, {"id", id}};
            {
                std::lock_guard<std::mutex> lock(mutex);
                heard.push_back(request);
                auto& queue = table[name];
                if (!queue.empty()) {
                    for (const auto& [key, value] : queue.front().items()) answer[key] = value;
                    if (queue.size() > 1) queue.erase(queue.begin());
                }
            }
            if (answer.contains("hang up")) return;
            const Json events = answer.value("events", Json::array());
            answer.erase("events");
            say(connection, answer);
            for (const Json& event : events) say(connection, event);
        }
    }

    Table table;
    std::string directory;
    int listener = -1;
    std::thread server;
    std::mutex mutex;
    std::vector<Json> heard;
    int accepted = 0;
    int busyConnections = 0;
};

// Through a daemon, each subcommand makes its request and prints the answer as a direct run
// prints the sub-CPU's; the line is not opened (there is none here).
TEST_F(Panelctl, SubcommandsGoThroughTheDaemon) {
    unlink(cSerialPort::kDevicePath);
    const Json encoder = Json::parse(
        R"({"class":"event","time":1797465600.250000,"event":"encoder","encoder":3,"delta":-1,"raw":"81 03 0F 0F"})");
    const Json poweroff = Json::parse(
        R"({"class":"event","time":1797465601.000001,"event":"poweroff","guard":"wrong"})");
    StandInDaemon daemon({
        {"info",
         {{{"device", "/dev/ttymxc2"},
           {"answered", true},
           {"major", 3},
           {"minor", 1},
           {"build", 4}},
          // The daemon lost the line and holds a request: said, and the cause is the line.
          {{"device", "/dev/ttymxc2"},
           {"line_up", false},
           {"poweroff_stored", true},
           {"answered", false},
           {"major", "x"}}}},
        {"switches",
         {{{"on", {3, 17}}, {"unanswered", Json::array()}},
          {{"on", Json::array()}, {"unanswered", {4}}}}},
        {"gpio-get",
         {{{"gpio",
            {{{"line", 9}, {"level", 1}, {"hold", 1}}, {{"line", 0}, {"level", 0}, {"hold", 0}}}},
           {"unanswered", Json::array()}}}},
        {"analog", {{{"class", "error"}, {"error", "no-answer"}, {"message", "no reply"}}}},
        {"scan",
         {{{"class", "error"}, {"error", "permission-denied"}, {"message", "not for this user"}}}},
        {"monitor", {{{"events", {encoder, poweroff}}}}},
        {"wait-poweroff", {{{"hang up", true}}, {{"poweroff", true}}}},
    });
    ASSERT_TRUE(daemon.listening);
    struct Case {
        Args args;
        Json request;  // the last one the daemon got
        int status;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {{"info"},
         {{"request", "info"}},
         0,
         "device: /dev/ttymxc2\nanswered: yes\nversion: 3.1.4\n",
         ""},
        {{"info"},
         {{"request", "info"}},
         1,
         "device: /dev/ttymxc2\nline: down\npoweroff: stored\nanswered: no\n",
         ctlLine("info: the daemon at " + daemon.path + " has not got the line")},
        {{"clear-poweroff"}, {{"request", "clear-poweroff"}}, 0, "", ""},
        {{"switch", "-s", "3", "3", "17", "4"},
         {{"request", "switches"}, {"indices", {3, 17, 4}}, {"wait_ms", 1500}},
         0,
         "3 on\n17 on\n4 off\n",
         ""},
        {{"switch", "4", "5"},
         {{"request", "switches"}, {"indices", {4, 5}}, {"wait_ms", 1500}},
         1,
         "5 off\n",
         ctlLine("switch: no answer from the sub-CPU for switch 4")},
        {{"gpio", "get", "9", "0"},
         {{"request", "gpio-get"}, {"lines", {9, 0}}, {"wait_ms", 1500}},
         0,
         "9 1 hold\n0 0\n",
         ""},
        {{"analog", "--raw", "5", "6"},
         {{"request", "analog"}, {"channels", {5, 6}}, {"raw", true}, {"wait_ms", 1500}},
         1,
         "",
         ctlLine("analog: no answer from the sub-CPU for channels 5, 6")},
        {{"led", "0x1f", "7", "3"},
         {{"request", "led"}, {"led", 31}, {"color", 7}, {"mode", 3}},
         0,
         "",
         ""},
        {{"gpio", "set", "3=1", "15=0"},
         {{"request", "gpio-set"},
          {"outputs", {{{"line", 3}, {"level", 1}}, {{"line", 15}, {"level", 0}}}}},
         0,
         "",
         ""},
        {{"mute", "on"}, {{"request", "mute"}, {"on", true}}, 0, "", ""},
        {{"valve", "200"}, {{"request", "valve"}, {"step", 200}}, 0, "", ""},
        {{"send", "0xc3", "1", "2", "7f"},
         {{"request", "send"}, {"packet", "C3 01 02 7F"}},
         0,
         "",
         ""},
        {{"poweroff", "--yes"}, {{"request", "host-poweroff"}}, 0, "", ""},
        {{"scan", "start", "all"},
         {{"request", "scan"}, {"action", "start"}, {"sources", {"all"}}},
         1,
         "",
         ctlLine("scan: not for this user (the daemon's permission-denied)")},
        {{"monitor", "--count", "2", "--raw"},
         {{"request", "monitor"}, {"raw", true}, {"replies", false}},
         0,
         "",
         ""},
        {{"monitor", "--count", "2", "--json"},
         {{"request", "monitor"}, {"raw", false}, {"replies", false}},
         0,
         "",
         ""},
        // The filters go to the daemon, which sends only what passes.
        {{"monitor", "--count", "2", "--event", "switch,encoder", "--index=17,3", "--replies",
          "--initial"},
         {{"request", "monitor"},
          {"raw", false},
          {"replies", true},
          {"events", {"encoder", "switch"}},
          {"indices", {3, 17}},
          {"initial", true}},
         0,
         "",
         ""},
        {{"wait-poweroff"},
         {{"request", "wait-poweroff"}},
         0,
         "",
         ctlLine("wait-poweroff: lost the daemon at " + daemon.path +
                 "; connecting again until it is back")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const ProcessResult run = runCtl(concat({"--socket", daemon.path}, c.args));
        expectExit(run, c.status);
        ASSERT_FALSE(daemon.requests().empty());
        EXPECT_EQ(daemon.requests().back(), c.request);
        if (c.args[0] != "monitor") {
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, c.err);
        }
    }
    // -s through the daemon leaves the daemon's scan set-up alone: it serves others too.
    for (const Json& request : daemon.requests()) EXPECT_NE(request["request"], "switch-setup");
}

// The monitor through the daemon prints the daemon's events as it prints its own.
TEST_F(Panelctl, MonitorThroughTheDaemonPrintsItsEvents) {
    const Json encoder = Json::parse(
        R"({"class":"event","time":1797465600.250000,"event":"encoder","encoder":3,"delta":-1,"raw":"81 03 0F 0F"})");
    const Json poweroff = Json::parse(
        R"({"class":"event","time":1797465601.000001,"event":"poweroff","guard":"wrong"})");
    StandInDaemon daemon({{"monitor", {{{"events", {encoder, poweroff}}}}}});
    ASSERT_TRUE(daemon.listening);
    const ProcessResult json =
        runCtl({"--socket", daemon.path, "monitor", "--count", "2", "--json"});
    expectExit(json, 0);
    EXPECT_EQ(json.err, kListening);
    EXPECT_EQ(
        json.out,
        R"({"time":1797465600.250000,"event":"encoder","encoder":3,"delta":-1,"raw":"81 03 0F 0F"})"
        "\n"
        R"({"time":1797465601.000001,"event":"poweroff","guard":"wrong"})"
        "\n");
    const ProcessResult text = runCtl({"--socket", daemon.path, "monitor", "--count", "2"});
    expectExit(text, 0);
    const std::vector<std::string> printed = lines(text.out);
    ASSERT_EQ(printed.size(), 2u) << text.out;
    static const std::regex stamp("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{6} ");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(printed[0], match, stamp)) << printed[0];
    EXPECT_EQ(match.suffix().str(), "81 03 0F 0F encoder encoder=3 delta=-1");
    EXPECT_EQ(printed[1].substr(printed[1].size() - 28), ".000001 poweroff guard=wrong");
}

// The daemon lost the line: the monitor ends as on the line when the device hangs up, with
// status 1 and the reason, after the events before it.
TEST_F(Panelctl, MonitorThroughTheDaemonEndsWhenTheLineGoes) {
    const Json encoder = Json::parse(
        R"({"class":"event","time":1797465600.250000,"event":"encoder","encoder":3,"delta":-1})");
    const Json lineDown = Json::parse(
        R"({"class":"event","time":1797465601.0,"event":"line-down","reason":"/dev/ttymxc2 hung up"})");
    StandInDaemon daemon({{"monitor", {{{"events", {encoder, lineDown}}}}}});
    ASSERT_TRUE(daemon.listening);
    const ProcessResult run = runCtl({"--socket", daemon.path, "monitor", "--json"});
    expectExit(run, kStatusNoAnswer);
    EXPECT_EQ(run.out, R"({"time":1797465600.250000,"event":"encoder","encoder":3,"delta":-1})"
                       "\n");
    EXPECT_EQ(run.err, kListening + ctlLine("monitor: /dev/ttymxc2 hung up"));
}

// A full daemon is asked again: a query within its budget (then it fails with the daemon's
// reason, never on the line), a waiter until it gets in. The line is never opened: the
// simulator sees nothing.
TEST_F(Panelctl, AFullDaemonIsAskedAgainNeverTheLine) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({"--switch-on", "3"}), "");
    {
        StandInDaemon daemon({{"switches", {{{"on", {3}}, {"unanswered", Json::array()}}}}}, "", 2);
        ASSERT_TRUE(daemon.listening);
        const ProcessResult run = runCtl({"--socket", daemon.path, "switch", "3"});
        expectExit(run, 0);
        EXPECT_EQ(run.out, "3 on\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(daemon.connections(), 3);
    }
    {
        StandInDaemon daemon({}, "", 1000000);
        ASSERT_TRUE(daemon.listening);
        const ProcessResult run = runCtl({"--socket", daemon.path, "switch", "3"});
        expectExit(run, kStatusNoAnswer);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err,
                  ctlLine("the panel daemon at " + daemon.path + " is busy: too many connections"));
        // Its budget: as long as a query waits for a line that another program holds.
        EXPECT_GE(run.wallMs, 2000);
    }
    {
        StandInDaemon daemon({{"wait-poweroff", {{{"poweroff", true}}}}}, "", 4);
        ASSERT_TRUE(daemon.listening);
        const ProcessResult run = runCtl({"--socket", daemon.path, "wait-poweroff"});
        expectExit(run, 0);
        EXPECT_EQ(run.err, ctlLine("wait-poweroff: the panel daemon at " + daemon.path +
                                   " is busy: too many connections; trying again until it "
                                   "serves"));
        EXPECT_EQ(daemon.connections(), 5);
    }
    EXPECT_TRUE(sim.received().empty());
}

// A waiter started on the line hands it over when a daemon starts serving the socket: it asks
// the daemon for the wait, then lets the line go (the daemon could not get it otherwise), and
// goes on through the daemon. Both waiters, the toolbox's and vantorel-panel -w.
TEST_F(Panelctl, ADirectWaiterHandsTheLineToADaemonThatStarts) {
    const Args waiters[] = {
        {testenv::programPath("vantorel-panelctl"), "--socket", "", "wait-poweroff"},
        {testenv::programPath("vantorel-panel"), "--socket", "", "-w"}};
    for (Args argv : waiters) {
        SCOPED_TRACE(argv.back());
        char dir[] = "/tmp/vantorel-handover-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string socket = std::string(dir) + "/panel.sock";
        argv[2] = socket;
        testenv::SimulatedSubcpu sim;
        ASSERT_EQ(sim.start(), "");
        testenv::Process waiter;
        ASSERT_EQ(waiter.start(argv), "");
        // On the line: brought up, and holding it.
        ASSERT_EQ(sim.receivedWithOneVersionRequest(kBringUp), kBringUp);
        {
            cSerialPort other;
            EXPECT_FALSE(other.Open(true, SUBCPU_BAUD_115200));
        }
        // The daemon's answer never comes here: the wait stays with the daemon.
        StandInDaemon daemon({{"wait-poweroff", {{{"hang up", true}}}}}, socket);
        ASSERT_TRUE(daemon.listening);
        const auto started = testenv::Clock::now();
        ASSERT_TRUE(testenv::eventually(
            [&] {
                const std::vector<Json> heard = daemon.requests();
                return !heard.empty() && heard.front() == Json({{"request", "wait-poweroff"}});
            },
            testenv::kPanelBoundMs));
        // The line is free for the daemon, while the waiter goes on waiting.
        cSerialPort line;
        ASSERT_TRUE(testenv::eventually([&] { return line.Open(true, SUBCPU_BAUD_115200); },
                                        testenv::kPanelBoundMs));
        // Looked for every half second: the daemon had the line within about a second (more
        // room for a loaded host).
        EXPECT_LT(testenv::msSince(started), 3000);
        EXPECT_FALSE(waiter.hasEnded()) << waiter.stderrText();
        waiter.signal(SIGKILL);
        waiter.wait(testenv::kPanelBoundMs);
        line.Close();
    }
}

// --direct opens the line even when a daemon accepts connections; --device names the line.
TEST_F(Panelctl, DirectAndDeviceBypassTheDaemon) {
    StandInDaemon daemon({});
    ASSERT_TRUE(daemon.listening);
    testenv::SimulatedSubcpu sim;
    sim.withoutLink();
    ASSERT_EQ(sim.start({"--firmware-version", "3.1.4"}), "");
    const ProcessResult run =
        runCtl({"--socket", daemon.path, "--direct", "--device", sim.slave(), "info"});
    expectExit(run, 0);
    EXPECT_EQ(run.out, "device: " + sim.slave() + "\nanswered: yes\nversion: 3.1.4\n");
    EXPECT_EQ(daemon.connections(), 0);
    // Without a daemon the line is opened all the same.
    const ProcessResult direct = runCtl({"--device", sim.slave(), "switch", "3"});
    expectExit(direct, 0);
    EXPECT_EQ(direct.out, "3 off\n");
    // But nothing on the line stores a power-off request, so there is nothing to clear.
    const ProcessResult clear = runCtl({"--direct", "clear-poweroff"});
    expectExit(clear, kStatusNoAnswer);
    EXPECT_EQ(clear.err, ctlLine("clear-poweroff: only the panel daemon stores a power-off "
                                 "request, and none serves /nonexistent/vantorel-test/panel.sock "
                                 "here (--direct)"));
    // A socket named on the command line with nothing behind it: said when the line fails too.
    const ProcessResult mistyped = runCtl({"--socket", "/tmp/vantorel-no-such.sock", "info"});
    expectExit(mistyped, kStatusNoAnswer);
    EXPECT_EQ(mistyped.err,
              ctlLine("cannot open /dev/ttymxc2: No such file or directory") +
                  ctlLine("nor is there a panel daemon at /tmp/vantorel-no-such.sock: No such "
                          "file or directory"));
}

// vantorel-paneld beside the simulator, on a socket in the test's own directory.
class RealDaemon {
  public:
    ~RealDaemon() {
        if (process.pid() > 0 && !process.hasEnded()) {
            process.signal(SIGTERM);
            process.wait(testenv::kPanelBoundMs);
        }
        unlink(path.c_str());
        // A power-off request it stored beside the socket.
        unlink((path + ".poweroff").c_str());
        rmdir((directory + "/run").c_str());
        rmdir(directory.c_str());
    }
    // Starts it and waits until it serves and has set the sub-CPU up (it serves before it has
    // the line, and a test that counts packets must not count its start-up); empty on success.
    std::string start(testenv::SimulatedSubcpu& sim) {
        char dir[] = "/tmp/vantorel-daemon-XXXXXX";
        if (mkdtemp(dir) == nullptr) return "no directory";
        directory = dir;
        path = directory + "/run/panel.sock";
        const std::string failed =
            process.start({testenv::programPath("vantorel-paneld"), "--device",
                           cSerialPort::kDevicePath, "--socket", path});
        if (!failed.empty()) return failed;
        const bool serving = testenv::eventually(
            [&] { return process.stderrText().find("serving on") != std::string::npos; },
            testenv::kPanelBoundMs);
        if (!serving) return "not serving: " + process.stderrText();
        return sim.waitForLogged("rx", "A0 01 00 01", 1, testenv::kPanelBoundMs)
                   ? ""
                   : "no start-up on the line: " + process.stderrText();
    }

    std::string directory;
    std::string path;
    testenv::Process process;
};

// The two ways a subcommand reaches the panel: the daemon's core and line keeper in the
// toolbox's own process, on the line; or the daemon.
enum class Way { Line, Daemon };

class PanelctlTable : public Panelctl, public ::testing::WithParamInterface<Way> {};

// Each subcommand of the table, either way: the same output and status, and the packets it
// puts on the line after the bring-up; through the daemon, where the daemon has nothing of its
// own to set up first.
TEST_P(PanelctlTable, SubcommandsPutTheirPacketsOnTheLineAndPrintTheAnswers) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(kTableSim), "");
    if (GetParam() == Way::Line) {
        WireLog wire(sim);
        ASSERT_EQ(wire.sinceLastFence(0), Packets{});
        for (const TableCase& c : tableCases()) {
            SCOPED_TRACE(joined(c.args));
            const ProcessResult run = runCtl(c.args);
            expectExit(run, 0);
            EXPECT_EQ(run.out, c.out);
            EXPECT_EQ(run.err, "");
            EXPECT_EQ(wire.sinceLastFence(kBringUp.size() + c.packets.size()),
                      concat(kBringUp, c.packets));
        }
        return;
    }
    RealDaemon daemon;
    ASSERT_EQ(daemon.start(sim), "");
    for (const TableCase& c : tableCases()) {
        SCOPED_TRACE(joined(c.args));
        const size_t before = sim.received().size();
        const ProcessResult run = runCtl(concat({"--socket", daemon.path}, c.args));
        expectExit(run, 0);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        // The daemon sets the scan up its own way. Its switch rounds end with their replies,
        // before it answers; an output's packet may still be on its way.
        if (c.args[0] == "switch") continue;
        Packets sent;
        testenv::eventually([&] {
            sent = sim.received();
            sent.erase(sent.begin(),
                       sent.begin() + static_cast<long>(std::min(before, sent.size())));
            return sent.size() >= c.packets.size();
        });
        // A round's requests go out in the daemon's order, ascending.
        Packets expected = c.packets;
        if (c.args[0] == "gpio" || c.args[0] == "analog") {
            std::sort(sent.begin(), sent.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(sent, expected);
    }
    if (HasFailure())
        std::fprintf(stderr, "daemon's log:\n%s", daemon.process.stderrText().c_str());
}

INSTANTIATE_TEST_SUITE_P(BothWays, PanelctlTable, ::testing::Values(Way::Line, Way::Daemon),
                         [](const ::testing::TestParamInfo<Way>& way) {
                             return way.param == Way::Line ? "OnTheLine" : "ThroughTheDaemon";
                         });

// A filtered watch shows the same events on the line, where the toolbox filters, and through
// the daemon, which sends only what passes: by name, by index, replies only when asked or
// named. The last message passes every row's filter, so an event let through wrongly shows
// before it.
TEST_F(Panelctl, MonitorFiltersTheSameOnTheLineAndThroughTheDaemon) {
    const std::vector<std::pair<const char*, const char*>> sent = {
        {"switch 3 on event", "switch index=3 row=0 column=3 state=on"},
        {"switch 17 on event", "switch index=17 row=2 column=1 state=on"},
        {"encoder 3 -1", "encoder encoder=3 delta=-1"},
        {"encoder 4 1", "encoder encoder=4 delta=1"},
        {"raw C2 00 03 01", "switch-reply index=3 row=0 column=3 state=on"},
        {"analog 3 100 event", "analog channel=3 value=100"},
        {"raw C1 03 01 00", "gpio-reply line=3 level=0 hold=1"},
        {"key pressure 64", "key-pressure pressure=64"},
        {"switch 3 off event", "switch index=3 row=0 column=3 state=off"},
    };
    struct Case {
        Args args;
        std::vector<int> shown;  // of sent
    };
    const Case cases[] = {
        {{}, {0, 1, 2, 3, 5, 7, 8}},
        {{"--event", "switch,encoder"}, {0, 1, 2, 3, 8}},
        {{"--index", "3"}, {0, 2, 5, 8}},
        {{"--index", "3", "--replies"}, {0, 2, 4, 5, 6, 8}},
        {{"--event=switch", "--index", "17,3"}, {0, 1, 8}},
        {{"--event", "switch", "--replies"}, {0, 1, 4, 8}},
        {{"--event", "switch-reply,switch"}, {0, 1, 4, 8}},
        {{"--event", "key-pressure", "--event", "switch"}, {0, 1, 8}},
    };
    for (const bool throughDaemon : {false, true}) {
        testenv::SimulatedSubcpu sim;
        ASSERT_EQ(sim.start(), "");
        RealDaemon daemon;
        if (throughDaemon) {
            ASSERT_EQ(daemon.start(sim), "");
        }
        for (const Case& c : cases) {
            SCOPED_TRACE((throughDaemon ? "through the daemon: " : "on the line: ") +
                         joined(c.args));
            Args args = concat({"--count", std::to_string(c.shown.size())}, c.args);
            if (throughDaemon) args = concat({"--socket", daemon.path, "monitor"}, args);
            testenv::Process monitor;
            if (throughDaemon) {
                ASSERT_EQ(startCtl(monitor, args), "");
                ASSERT_TRUE(testenv::eventually([&] { return monitor.stderrText() == kListening; },
                                                testenv::kPanelBoundMs))
                    << monitor.stderrText();
            } else {
                startMonitor(monitor, args);
            }
            for (const auto& message : sent) ASSERT_EQ(sim.command(message.first), "ok");
            const ProcessResult run = monitor.wait(testenv::kPanelBoundMs);
            expectExit(run, 0);
            std::vector<std::string> printed;
            for (const std::string& line : lines(run.out))
                printed.push_back(line.substr(line.find(' ') + 1));
            std::vector<std::string> expected;
            for (int index : c.shown) expected.push_back(sent[static_cast<size_t>(index)].second);
            EXPECT_EQ(printed, expected);
        }
    }
}

Json withoutTime(const std::string& line) {
    Json object = Json::parse(line, nullptr, false);
    if (object.is_object()) object.erase("time");
    return object;
}

// A watch with --initial starts with the state the daemon holds (what the daemon has heard
// since it started: here the replies to a first client's queries), each event marked initial,
// then the live events; filtered, another client's query is no noise in it.
TEST_F(Panelctl, AnInitialWatchStartsFromTheDaemonsState) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({"--switch-on", "3,17", "--gpio", "9=1", "--ad", "5=512"}), "");
    RealDaemon daemon;
    ASSERT_EQ(daemon.start(sim), "");
    const Args viaDaemon = {"--socket", daemon.path};
    for (const Args& query :
         {Args{"switch", "3", "17", "4"}, Args{"gpio", "get", "9"}, Args{"analog", "5"}}) {
        expectExit(runCtl(concat(viaDaemon, query)), 0);
    }

    testenv::Process all;
    ASSERT_EQ(startCtl(all, concat(viaDaemon, {"monitor", "--initial", "--json", "--count", "5"})),
              "");
    testenv::Process one;
    ASSERT_EQ(startCtl(one, concat(viaDaemon, {"monitor", "--initial", "--json", "--event",
                                               "switch", "--index", "3", "--count", "2"})),
              "");
    for (testenv::Process* monitor : {&all, &one}) {
        ASSERT_TRUE(testenv::eventually([&] { return monitor->stderrText() == kListening; },
                                        testenv::kPanelBoundMs))
            << monitor->stderrText();
    }
    // Another client asks every switch: 64 replies, one of them about switch 3.
    expectExit(runCtl(concat(viaDaemon, {"switch"})), 0);
    ASSERT_EQ(sim.command("switch 3 off event"), "ok");

    const ProcessResult watchedAll = all.wait(testenv::kPanelBoundMs);
    expectExit(watchedAll, 0);
    std::vector<Json> printed;
    for (const std::string& line : lines(watchedAll.out)) printed.push_back(withoutTime(line));
    const std::vector<Json> expectedAll = {
        Json::parse(
            R"({"event":"switch","index":3,"row":0,"column":3,"state":"on","initial":true})"),
        Json::parse(
            R"({"event":"switch","index":17,"row":2,"column":1,"state":"on","initial":true})"),
        Json::parse(R"({"event":"gpio","line":9,"level":1,"initial":true})"),
        Json::parse(R"({"event":"analog","channel":5,"value":512,"initial":true})"),
        Json::parse(R"({"event":"switch","index":3,"row":0,"column":3,"state":"off"})"),
    };
    EXPECT_EQ(printed, expectedAll) << watchedAll.out;

    const ProcessResult watchedOne = one.wait(testenv::kPanelBoundMs);
    expectExit(watchedOne, 0);
    printed.clear();
    for (const std::string& line : lines(watchedOne.out)) printed.push_back(withoutTime(line));
    EXPECT_EQ(printed, std::vector<Json>({expectedAll[0], expectedAll[4]})) << watchedOne.out;

    // On the line there is no state to start from: said, and nothing is watched.
    const ProcessResult direct = runCtl({"--direct", "monitor", "--initial"});
    expectExit(direct, kStatusNoAnswer);
    EXPECT_EQ(direct.err, ctlLine("monitor: --initial needs the daemon, which holds the panel's "
                                  "state; a run on the line has none"));
}

// A watch that starts while a switch changes fast: the state and the live events together
// show every change once, on and off in turn, however the start falls between them.
TEST_F(Panelctl, AnInitialWatchNeitherMissesNorRepeatsAChange) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start(), "");
    RealDaemon daemon;
    ASSERT_EQ(daemon.start(sim), "");
    // Changes go on until the watch has started and a hundred more have come, and end with
    // an off.
    constexpr int kAfterTheStart = 100;
    std::atomic<bool> watching{false};
    std::atomic<int> changed{0};
    std::atomic<bool> failed{false};
    std::thread toggler([&] {
        for (int i = 0, after = 0; after < kAfterTheStart || i % 2 != 0; ++i) {
            if (sim.command(i % 2 == 0 ? "switch 3 on event" : "switch 3 off event") != "ok" ||
                i > 1000000) {
                failed.store(true);
                return;
            }
            changed.store(i + 1);
            if (watching.load()) ++after;
        }
    });
    testenv::eventually([&] { return changed.load() >= 20; }, testenv::kPanelBoundMs);
    testenv::Process monitor;
    const std::string started = startCtl(monitor, {"--socket", daemon.path, "monitor", "--initial",
                                                   "--event", "switch,encoder", "--index", "3"});
    const bool listening =
        started.empty() && testenv::eventually([&] { return monitor.stderrText() == kListening; },
                                               testenv::kPanelBoundMs);
    watching.store(true);
    toggler.join();
    ASSERT_EQ(started, "");
    ASSERT_TRUE(listening) << monitor.stderrText();
    ASSERT_FALSE(failed.load());
    ASSERT_EQ(sim.command("encoder 3 1"), "ok");
    ASSERT_NE(monitor.waitForOutputLine("", testenv::kPanelBoundMs), "");
    ASSERT_TRUE(testenv::eventually(
        [&] { return monitor.stdoutText().find("encoder encoder=3") != std::string::npos; },
        testenv::kPanelBoundMs))
        << monitor.stdoutText();
    monitor.signal(SIGTERM);
    const ProcessResult run = monitor.wait(testenv::kPanelBoundMs);
    expectExit(run, 0);
    const std::vector<std::string> printed = lines(run.out);
    ASSERT_GE(printed.size(), 1u + kAfterTheStart);
    EXPECT_NE(printed.back().find("encoder encoder=3 delta=1"), std::string::npos);
    // The state holds switch 3 only while it is on: the lines start with an on (initial or
    // live) and each one flips it; the initial one, if any, comes first.
    bool on = false;
    for (size_t i = 0; i + 1 < printed.size(); ++i) {
        SCOPED_TRACE(printed[i]);
        const bool initial = printed[i].find(" initial=true") != std::string::npos;
        EXPECT_EQ(initial, i == 0 && initial);
        on = !on;
        EXPECT_NE(printed[i].find(on ? "state=on" : "state=off"), std::string::npos);
    }
    // The last change was an off.
    EXPECT_FALSE(on);
}

// status: the line, the sub-CPU, the scan, the clients and the daemon, beside a monitor and a
// waiter; and what a run on the line knows without a daemon.
TEST_F(Panelctl, StatusShowsTheDaemonAtAGlance) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({"--firmware-version", "3.1.4"}), "");
    // On the line: the daemon's members are null; noise before a packet counts as dropped.
    {
        testenv::Process direct;
        ASSERT_EQ(startCtl(direct, {"status", "--json"}), "");
        const ProcessResult run = direct.wait(testenv::kPanelBoundMs);
        expectExit(run, 0);
        Json status = Json::parse(run.out, nullptr, false);
        ASSERT_TRUE(status.is_object()) << run.out;
        EXPECT_TRUE(status["line"]["since"].is_number());
        status["line"].erase("since");
        EXPECT_EQ(status, Json::parse(R"({"device":"/dev/ttymxc2",
            "line":{"up":true,"dropped_bytes":0},
            "subcpu":{"answered":true,"major":3,"minor":1,"build":4},
            "scan":null,"clients":null,"poweroff_stored":null,"daemon":null})"));
        const ProcessResult text = runCtl({"status"});
        expectExit(text, 0);
        const std::vector<std::string> printed = lines(text.out);
        ASSERT_EQ(printed.size(), 8u) << text.out;
        EXPECT_EQ(printed[0], "device: /dev/ttymxc2");
        EXPECT_EQ(printed[1].substr(0, 15), "line: up since ");
        EXPECT_EQ(printed[2], "dropped: 0 bytes");
        EXPECT_EQ(printed[3], "subcpu: 3.1.4");
        EXPECT_EQ(printed[4], "scan: unknown (no daemon)");
        EXPECT_EQ(printed[7], "daemon: none (this run has the line)");
    }

    RealDaemon daemon;
    ASSERT_EQ(daemon.start(sim), "");
    const Args viaDaemon = {"--socket", daemon.path};
    // A query waits for the daemon's handshake, after which it has set its switch scan up.
    expectExit(runCtl(concat(viaDaemon, {"switch", "3"})), 0);
    testenv::Process monitor;
    ASSERT_EQ(startCtl(monitor, concat(viaDaemon, {"monitor", "--event", "encoder"})), "");
    ASSERT_TRUE(testenv::eventually([&] { return monitor.stderrText() == kListening; },
                                    testenv::kPanelBoundMs));
    testenv::Process waiter;
    ASSERT_EQ(startCtl(waiter, concat(viaDaemon, {"wait-poweroff"})), "");
    // Four data bytes outside a packet (not a packet of their own), and a packet cut short by
    // the next status byte.
    ASSERT_EQ(sim.command("raw 05 06 07 08 90 01"), "ok");
    ASSERT_EQ(sim.command("encoder 1 2"), "ok");
    ASSERT_NE(monitor.waitForOutputLine("", testenv::kPanelBoundMs), "");

    Json status;
    ASSERT_TRUE(testenv::eventually(
        [&] {
            const ProcessResult run = runCtl(concat(viaDaemon, {"status", "--json"}));
            status = Json::parse(run.out, nullptr, false);
            return run.exitCode == 0 && status.is_object() && status["clients"]["waiters"] == 1;
        },
        testenv::kPanelBoundMs))
        << status.dump();
    EXPECT_TRUE(status["line"]["since"].is_number());
    EXPECT_TRUE(status["daemon"]["uptime_s"].is_number());
    status["line"].erase("since");
    status["daemon"].erase("uptime_s");
    // The one asking is a client too.
    EXPECT_EQ(status, Json::parse(R"({"device":"/dev/ttymxc2",
        "line":{"up":true,"dropped_bytes":6},
        "subcpu":{"answered":true,"major":3,"minor":1,"build":4},
        "scan":{"switch_lines":8,"started":["switch","serial"]},
        "clients":{"count":3,"monitors":1,"waiters":1},
        "poweroff_stored":false,
        "daemon":{"version":"1.0.0"}})"));

    const ProcessResult text = runCtl(concat(viaDaemon, {"status"}));
    expectExit(text, 0);
    const std::vector<std::string> printed = lines(text.out);
    ASSERT_EQ(printed.size(), 8u) << text.out;
    EXPECT_EQ(printed[2], "dropped: 6 bytes");
    EXPECT_EQ(printed[4], "scan: 8 switch lines; started: switch, serial");
    EXPECT_EQ(printed[5], "clients: 3 (1 monitoring, 1 waiting for power-off)");
    EXPECT_EQ(printed[6], "poweroff: none");
    EXPECT_EQ(printed[7].substr(0, 20), "daemon: 1.0.0, up 0 ");
    monitor.signal(SIGTERM);
    waiter.signal(SIGTERM);
}

// The old failure: a query while the power-off wait holds the line found it "in use by
// another program". Through the daemon both run at once, and the wait still ends on the
// request.
TEST_F(Panelctl, AQueryWhileWaitPowerOffWaitsThroughTheDaemon) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({"--switch-on", "3,17"}), "");
    RealDaemon daemon;
    ASSERT_EQ(daemon.start(sim), "");
    testenv::Process waiter;
    ASSERT_EQ(startCtl(waiter, {"--socket", daemon.path, "wait-poweroff"}), "");
    const ProcessResult query = runCtl({"--socket", daemon.path, "switch", "3", "4", "17"});
    expectExit(query, 0);
    EXPECT_EQ(query.out, "3 on\n4 off\n17 on\n");
    EXPECT_EQ(query.err, "");
    EXPECT_FALSE(waiter.hasEnded());
    ASSERT_EQ(sim.command("poweroff"), "ok");
    const ProcessResult run = waiter.wait(testenv::kPanelBoundMs);
    expectExit(run, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
}

// A slow sub-CPU answers the same with the daemon and without: the toolbox asks the daemon to
// wait for the replies as long as it waits itself on the line.
TEST_F(Panelctl, ASlowSubcpuAnswersTheSameThroughTheDaemon) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({"--switch-on", "3,17"}), "");
    ASSERT_EQ(sim.command("delay 300"), "ok");
    const ProcessResult direct = runCtl({"switch", "3", "17"});
    expectExit(direct, 0);
    EXPECT_EQ(direct.out, "3 on\n17 on\n");
    RealDaemon daemon;
    ASSERT_EQ(daemon.start(sim), "");
    const ProcessResult through = runCtl({"--socket", daemon.path, "switch", "3", "17"});
    expectExit(through, 0);
    EXPECT_EQ(through.out, direct.out);
    EXPECT_EQ(through.err, "");
}

// vantorel-panel through the daemon: the same line as on the line, and its power-off wait
// beside a query, which without the daemon found the line "in use by another program".
TEST_F(Panelctl, VantorelPanelThroughTheDaemon) {
    testenv::SimulatedSubcpu sim;
    ASSERT_EQ(sim.start({"--switch-on", "3,17,127"}), "");
    RealDaemon daemon;
    ASSERT_EQ(daemon.start(sim), "");
    setenv("VANTOREL_PANEL_SOCKET", daemon.path.c_str(), 1);
    testenv::Process waiter;
    ASSERT_EQ(testenv::startPanel(waiter, {"-w"}), "");
    struct Case {
        Args args;
        std::string line;
    };
    const Case cases[] = {{{}, "(3,17)\n"},
                          {{"-s", "2"}, "(3)\n"},
                          {{"-s", "16"}, "(3,17,127)\n"},
                          {{"-s", "0"}, "\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const ProcessResult run = testenv::runPanel(c.args);
        testenv::expectCleanExit(run);
        EXPECT_EQ(run.out, c.line);
        EXPECT_EQ(run.err, "");
    }
    EXPECT_FALSE(waiter.hasEnded());
    ASSERT_EQ(sim.command("poweroff"), "ok");
    const ProcessResult run = waiter.wait(testenv::kPanelBoundMs);
    testenv::expectCleanExit(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    setenv("VANTOREL_PANEL_SOCKET", "/nonexistent/vantorel-test/panel.sock", 1);
}

}  // namespace
