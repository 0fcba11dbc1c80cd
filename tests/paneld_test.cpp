// vantorel-paneld end to end: the real daemon on the simulated sub-CPU in the test's private
// /dev, spoken to over its socket in the test's own directory.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <string>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "serial/cSerialPort.h"

#include "tests/support/PanelClient.h"
#include "tests/support/PanelRun.h"
#include "tests/support/Process.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using nlohmann::json;
using testenv::PanelClient;

constexpr int kBoundMs = 10000;

class Paneld : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
        char dir[] = "/tmp/vantorel-paneld-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        // Traversable, for the test that connects as another user.
        chmod(dir, 0755);
        dir_ = dir;
        socket_ = dir_ + "/run/panel.sock";
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "daemon's log:\n%s", daemon.stderrText().c_str());
        if (daemon.pid() > 0 && !daemon.hasEnded()) {
            daemon.signal(SIGTERM);
            daemon.wait(kBoundMs);
        }
        unlink(socket_.c_str());
        unlink(storePath().c_str());
        rmdir((dir_ + "/run").c_str());
        rmdir(dir_.c_str());
    }

    // The simulator with these options, then the daemon, until it serves.
    void startBoth(const std::vector<std::string>& simOptions = {},
                   const std::vector<std::string>& daemonOptions = {}) {
        ASSERT_EQ(sim.start(simOptions), "");
        startDaemon(daemonOptions);
        // The start-up is on the simulator's log before a test counts what came after it.
        ASSERT_TRUE(sim.waitForLogged("rx", "A0 01 00 01", 1, kBoundMs));
    }
    void startDaemon(const std::vector<std::string>& extra = {}) { startDaemonIn(daemon, extra); }
    // A daemon in a process of the test's own (a Process runs once), for restarts.
    void startDaemonIn(testenv::Process& process, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv = {testenv::programPath("vantorel-paneld"), "--socket",
                                         socket_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_EQ(process.start(argv), "");
        ASSERT_TRUE(testenv::eventually(
            [&] { return process.stderrText().find("serving on") != std::string::npos; }, kBoundMs))
            << process.stderrText();
    }
    // As its unit starts it: with a socket for sd_notify and a watchdog.
    void startWatched(const std::string& notify, const char* watchdogUsec) {
        setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        setenv("WATCHDOG_USEC", watchdogUsec, 1);
        startDaemon();
        unsetenv("NOTIFY_SOCKET");
        unsetenv("WATCHDOG_USEC");
    }
    void connect(PanelClient& client) { ASSERT_TRUE(client.connect(socket_)); }
    // Where the daemon keeps the power-off request: beside its socket, named after it.
    std::string storePath() const { return socket_ + ".poweroff"; }
    // The group the socket lets in, for clients of other users.
    gid_t socketGroup() const {
        struct stat made {};
        return stat(socket_.c_str(), &made) == 0 ? made.st_gid : 0;
    }

    // The packets the simulator received after the first `from`, once there are count of them.
    std::vector<std::string> receivedSince(size_t from, size_t count) {
        std::vector<std::string> packets;
        testenv::eventually(
            [&] {
                packets = sim.received();
                return packets.size() >= from + count;
            },
            kBoundMs);
        return std::vector<std::string>(
            packets.begin() + static_cast<long>(std::min(from, packets.size())), packets.end());
    }

    std::string dir_;
    std::string socket_;
    testenv::SimulatedSubcpu sim;
    testenv::Process daemon;
};

TEST_F(Paneld, StartsUpAsTheToolDoesThenGreetsEachClient) {
    startBoth();
    EXPECT_EQ(sim.receivedWithOneVersionRequest(testenv::startUp("E0 00 07 00")),
              testenv::startUp("E0 00 07 00"));
    struct stat socketStat {};
    ASSERT_EQ(stat(socket_.c_str(), &socketStat), 0);
    EXPECT_EQ(socketStat.st_mode & 0777, 0660u);
    EXPECT_TRUE(S_ISSOCK(socketStat.st_mode));

    PanelClient client;
    connect(client);
    EXPECT_EQ(client.hello(),
              json::parse(R"({"class":"hello","protocol":1,"daemon":")" VANTOREL_VERSION
                          R"(","device":"/dev/ttymxc2","line_up":true,"subcpu":{"answered":true,
                                          "major":1,"minor":5,"build":12},"poweroff_stored":false})"));
    // info's sub-CPU both flat, as the protocol's first version gave it, and nested, as the
    // greeting and status give it.
    EXPECT_EQ(
        client.ask({{"request", "info"}, {"id", 7}}),
        json::parse(
            R"({"class":"answer","id":7,"device":"/dev/ttymxc2","line_up":true,"answered":true,
                              "major":1,"minor":5,"build":12,"poweroff_stored":false,
                              "subcpu":{"answered":true,"major":1,"minor":5,"build":12}})"));
}

// Every request: the packets that reached the line, and the answer.
TEST_F(Paneld, RequestsReachTheLineAndAreAnswered) {
    startBoth({"--switch-on", "3,17", "--gpio", "2=1", "--ad", "5=677", "--ad-raw", "5=100"});
    PanelClient client;
    connect(client);
    struct Row {
        const char* request;
        std::vector<std::string> packets;
        const char* answer;
    };
    const Row rows[] = {
        {R"({"request":"info","id":"i"})",
         {},
         R"({"class":"answer","id":"i","device":"/dev/ttymxc2","line_up":true,"answered":true,"major":1,"minor":5,"build":12,"poweroff_stored":false,"subcpu":{"answered":true,"major":1,"minor":5,"build":12}})"},
        {R"({"request":"switches","indices":[17,3,20],"id":1})",
         {"B2 00 03 00", "B2 02 01 00", "B2 02 04 00"},
         R"({"class":"answer","id":1,"on":[3,17],"unanswered":[]})"},
        {R"({"request":"gpio-get","lines":[2,4],"id":2})",
         {"B1 02 00 00", "B1 04 00 00"},
         R"({"class":"answer","id":2,"gpio":[{"line":2,"level":1,"hold":0},{"line":4,"level":0,"hold":0}],"unanswered":[]})"},
        {R"({"request":"analog","channels":[5],"id":3})",
         {"B4 05 00 00"},
         R"({"class":"answer","id":3,"analog":[{"channel":5,"value":677}],"unanswered":[]})"},
        {R"({"request":"analog","channels":[5],"raw":true,"id":4})",
         {"B5 05 00 00"},
         R"({"class":"answer","id":4,"analog":[{"channel":5,"value":100}],"unanswered":[]})"},
        {R"({"request":"switch-setup","scan_lines":4,"id":5})",
         {"E0 00 03 00"},
         R"({"class":"answer","id":5})"},
        {R"({"request":"gpio-set","outputs":[{"line":3,"level":1},{"line":4,"level":0}],"id":6})",
         {"85 03 00 01", "85 04 00 00"},
         R"({"class":"answer","id":6})"},
        {R"({"request":"led","led":1,"color":2,"mode":3,"id":7})",
         {"82 01 02 03"},
         R"({"class":"answer","id":7})"},
        {R"({"request":"mute","on":true,"id":8})", {"A1 00 00 01"}, R"({"class":"answer","id":8})"},
        {R"({"request":"valve","step":200,"id":9})",
         {"A2 48 01 00"},
         R"({"class":"answer","id":9})"},
        {R"({"request":"scan","action":"stop","sources":["switch","all"],"id":10})",
         {"A0 01 00 00", "A0 5F 0F 00"},
         R"({"class":"answer","id":10})"},
        {R"({"request":"send","packet":"E8 00 00 07","id":11})",
         {"E8 00 00 07"},
         R"({"class":"answer","id":11})"},
        {R"({"request":"host-poweroff","id":12})",
         {"C3 50 4F 46"},
         R"({"class":"answer","id":12})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        const size_t before = sim.received().size();
        EXPECT_EQ(client.ask(json::parse(row.request)), json::parse(row.answer));
        EXPECT_EQ(receivedSince(before, row.packets.size()), row.packets);
    }
}

TEST_F(Paneld, BadRequestsGetTheirErrorAndSendNothing) {
    startBoth();
    PanelClient client;
    connect(client);
    struct Row {
        std::string line;
        json id;
        const char* error;
    };
    const Row rows[] = {
        {"not json", nullptr, "bad-json"},
        {"[1,2]", nullptr, "bad-json"},
        {R"({"id":1})", 1, "unknown-request"},
        {R"({"request":5,"id":"x"})", "x", "unknown-request"},
        {R"({"request":"reboot","id":2})", 2, "unknown-request"},
        {R"({"request":"info","id":3,"verbose":true})", 3, "bad-argument"},
        {R"({"request":"switches","indices":[128],"id":4})", 4, "bad-argument"},
        {R"({"request":"switches","indices":[true],"id":5})", 5, "bad-argument"},
        {R"({"request":"gpio-get","id":6})", 6, "bad-argument"},
        {R"({"request":"analog","channels":[1],"raw":1,"id":7})", 7, "bad-argument"},
        {R"({"request":"led","led":32,"color":0,"mode":0,"id":8})", 8, "bad-argument"},
        {R"({"request":"mute","on":"yes","id":9})", 9, "bad-argument"},
        {R"({"request":"scan","action":"start","sources":["laser"],"id":10})", 10, "bad-argument"},
        {R"({"request":"send","packet":"80 80 00 00","id":11})", 11, "bad-argument"},
        {R"({"request":"send","packet":"B0 00 00","id":12})", 12, "bad-argument"},
        {R"({"request":"switch-setup","scan_lines":17,"id":13})", 13, "bad-argument"},
        {R"({"request":"info","id":[1]})", nullptr, "bad-argument"},
        {R"({"request":"switches","indices":[1],"wait_ms":0,"id":14})", 14, "bad-argument"},
        {R"({"request":"gpio-get","lines":[1],"wait_ms":5001,"id":15})", 15, "bad-argument"},
        {R"({"request":"analog","channels":[1],"wait_ms":"9","id":16})", 16, "bad-argument"},
        {R"({"request":"info","wait_ms":100,"id":17})", 17, "bad-argument"},
        {R"({"request":"clear-poweroff","now":true,"id":18})", 18, "bad-argument"},
        {R"({"request":"monitor","events":["knob"],"id":19})", 19, "bad-argument"},
        {R"({"request":"monitor","events":"switch","id":20})", 20, "bad-argument"},
        {R"({"request":"monitor","indices":[128],"id":21})", 21, "bad-argument"},
        {R"({"request":"monitor","initial":1,"id":22})", 22, "bad-argument"},
        {R"({"request":"monitor","replies":"no","id":23})", 23, "bad-argument"},
        {R"({"request":"status","verbose":true,"id":24})", 24, "bad-argument"},
        {R"({"request":"unmonitor","raw":true,"id":25})", 25, "bad-argument"},
    };
    const size_t before = sim.received().size();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        ASSERT_TRUE(client.sendLine(row.line));
        const json answer = client.nextAnswer();
        EXPECT_EQ(answer.value("class", ""), "error");
        EXPECT_EQ(answer.value("error", ""), row.error);
        EXPECT_EQ(answer["id"], row.id);
        EXPECT_TRUE(answer["message"].is_string());
    }
    // A line at the bound is still read; one byte more closes the connection.
    const std::string request = R"({"request":"info","id":1})";
    EXPECT_EQ(client.ask(json::parse(request + std::string(4095 - request.size(), ' ')))
                  .value("class", ""),
              "answer");
    ASSERT_TRUE(client.sendLine(std::string(4096, ' ')));
    const json tooLong = client.nextAnswer();
    EXPECT_EQ(tooLong.value("error", ""), "too-long");
    EXPECT_TRUE(client.waitForClose());
    // The info row was the only one that came through, and it sends nothing.
    EXPECT_EQ(sim.received().size(), before);
}

// A watch ends on its own connection: after unmonitor's answer no event comes, and the
// connection serves requests as before; a watch asked again takes its new filters.
TEST_F(Paneld, UnmonitorEndsTheWatchOnTheSameConnection) {
    startBoth();
    PanelClient client;
    connect(client);
    EXPECT_EQ(client.ask(json::parse(R"({"request":"monitor","events":["encoder"],"id":1})")),
              json::parse(R"({"class":"answer","id":1})"));
    ASSERT_EQ(sim.command("switch 3 on event"), "ok");
    ASSERT_EQ(sim.command("encoder 3 1"), "ok");
    const json event = client.next();
    EXPECT_EQ(event.value("event", ""), "encoder") << event.dump();
    EXPECT_EQ(client.ask(json::parse(R"({"request":"unmonitor","id":2})")),
              json::parse(R"({"class":"answer","id":2})"));
    ASSERT_EQ(sim.command("encoder 3 1"), "ok");
    // The request after the event: its answer is the next line, no event before it.
    ASSERT_TRUE(client.send(json::parse(R"({"request":"status","id":3})")));
    EXPECT_EQ(client.next().value("class", ""), "answer");
    EXPECT_EQ(client.ask(json::parse(R"({"request":"monitor","events":["switch"],"id":4})")),
              json::parse(R"({"class":"answer","id":4})"));
    ASSERT_EQ(sim.command("encoder 3 1"), "ok");
    ASSERT_EQ(sim.command("switch 3 off event"), "ok");
    EXPECT_EQ(client.next().value("state", ""), "off");
}

// A user who is neither root nor in the admin group reads but does not change.
TEST_F(Paneld, ChangeRequestsAreForRootAndTheAdminGroupOnly) {
    startBoth();
    gid_t socketGroup = 0;
    if (group* found = getgrnam("vantorel-panel")) socketGroup = found->gr_gid;
    const size_t before = sim.received().size();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A fresh user, no name and no supplementary group; the socket's group lets it in.
        const uid_t user = 61234;
        if (setgroups(0, nullptr) != 0 || setresgid(socketGroup, socketGroup, socketGroup) != 0 ||
            setresuid(user, user, user) != 0) {
            _exit(10);
        }
        PanelClient client;
        if (!client.connect(socket_)) _exit(11);
        const json led =
            client.ask({{"request", "led"}, {"led", 1}, {"color", 1}, {"mode", 1}, {"id", 1}});
        if (led.value("error", "") != "permission-denied" || led["id"] != 1) _exit(12);
        const json power = client.ask({{"request", "host-poweroff"}});
        if (power.value("error", "") != "permission-denied") _exit(13);
        if (client.ask({{"request", "clear-poweroff"}}).value("error", "") != "permission-denied")
            _exit(13);
        if (client.ask({{"request", "switches"}, {"indices", {1}}}).value("class", "") != "answer")
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 set-up, 11 connect, 12 led, 13 host-poweroff, 14 read";
    // Only the read request's packet reached the line.
    EXPECT_EQ(receivedSince(before, 1), std::vector<std::string>{"B2 00 01 00"});
}

TEST_F(Paneld, PowerOffRequestIsLatched) {
    startBoth();
    PanelClient early;
    connect(early);
    ASSERT_TRUE(early.send({{"request", "wait-poweroff"}, {"id", "w"}}));
    // Other requests are answered while it waits.
    EXPECT_EQ(early.ask({{"request", "info"}, {"id", 1}})["id"], 1);
    // A wrong guard is no request.
    // One waits per connection: a second is refused, and the first goes on waiting.
    EXPECT_EQ(early.ask({{"request", "wait-poweroff"}, {"id", "again"}}),
              json::parse(R"({"class":"error","id":"again","error":"already-waiting",
                              "message":"this connection already waits for the power-off request"})"));
    EXPECT_EQ(sim.command("poweroff wrong"), "ok");
    EXPECT_TRUE(early.next(300).is_discarded());
    EXPECT_EQ(sim.command("poweroff"), "ok");
    EXPECT_EQ(early.next(kBoundMs), json::parse(R"({"class":"answer","id":"w","poweroff":true})"));

    PanelClient late;
    connect(late);
    EXPECT_EQ(late.ask({{"request", "wait-poweroff"}, {"id", 2}}),
              json::parse(R"({"class":"answer","id":2,"poweroff":true})"));
}

// The request comes once; a daemon that crashed after it still answers the waiters that
// connect later, until it is cleared.
TEST_F(Paneld, PowerOffRequestSurvivesARestartUntilCleared) {
    startBoth();
    EXPECT_EQ(sim.command("poweroff"), "ok");
    {
        PanelClient client;
        connect(client);
        // Once info says so, the loop has stored it: the file is written before the answer.
        ASSERT_TRUE(testenv::eventually(
            [&] {
                return client.ask({{"request", "info"}})["poweroff_stored"] == true;
            },
            kBoundMs));
    }
    struct stat stored {};
    ASSERT_EQ(lstat(storePath().c_str(), &stored), 0);
    EXPECT_TRUE(S_ISREG(stored.st_mode));
    EXPECT_EQ(stored.st_mode & 077, 0u);
    daemon.signal(SIGKILL);
    daemon.wait(kBoundMs);
    // Its socket is left behind, and nobody accepts on it: the next daemon replaces it.
    testenv::Process restarted;
    startDaemonIn(restarted);
    PanelClient waiter;
    connect(waiter);
    EXPECT_EQ(waiter.hello()["poweroff_stored"], true);
    EXPECT_EQ(waiter.ask({{"request", "wait-poweroff"}, {"id", "w"}}, kBoundMs),
              json::parse(R"({"class":"answer","id":"w","poweroff":true})"));
    EXPECT_EQ(waiter.ask({{"request", "info"}})["poweroff_stored"], true);

    EXPECT_EQ(waiter.ask({{"request", "clear-poweroff"}, {"id", "c"}}),
              json::parse(R"({"class":"answer","id":"c"})"));
    EXPECT_NE(lstat(storePath().c_str(), &stored), 0);
    EXPECT_EQ(waiter.ask({{"request", "info"}})["poweroff_stored"], false);
    // Cleared for the next run too; a waiter waits again, until a new request comes.
    restarted.signal(SIGTERM);
    ASSERT_EQ(restarted.wait(kBoundMs).exitCode, 0);
    testenv::Process third;
    startDaemonIn(third);
    PanelClient next;
    connect(next);
    EXPECT_EQ(next.hello()["poweroff_stored"], false);
    ASSERT_TRUE(next.send({{"request", "wait-poweroff"}, {"id", 2}}));
    EXPECT_TRUE(next.next(300).is_discarded());
    EXPECT_EQ(sim.command("poweroff"), "ok");
    EXPECT_EQ(next.next(kBoundMs), json::parse(R"({"class":"answer","id":2,"poweroff":true})"));
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait(kBoundMs).exitCode, 0);
}

// A query waits as long as its client asks; a client that asks for less, on the same
// request in flight, ends at its own wait.
TEST_F(Paneld, QueryWaitsAsLongAsAsked) {
    startBoth({"--switch-on", "3", "--gpio", "2=1"});
    ASSERT_EQ(sim.command("delay 300"), "ok");
    PanelClient patient;
    PanelClient hasty;
    connect(patient);
    connect(hasty);
    // Far beyond the delay, for a loaded machine; the default 50 ms is far below it.
    ASSERT_TRUE(patient.send({{"request", "switches"}, {"indices", {3}}, {"wait_ms", 3000}}));
    ASSERT_TRUE(hasty.send({{"request", "switches"}, {"indices", {3}}}));
    EXPECT_EQ(hasty.nextAnswer(kBoundMs).value("error", ""), "no-answer");
    EXPECT_EQ(patient.nextAnswer(kBoundMs),
              json::parse(R"({"class":"answer","id":null,"on":[3],"unanswered":[]})"));
    // And the other way round: the long wait joins the short one's request in flight.
    ASSERT_TRUE(hasty.send({{"request", "gpio-get"}, {"lines", {2}}}));
    ASSERT_TRUE(patient.send({{"request", "gpio-get"}, {"lines", {2}}, {"wait_ms", 3000}}));
    EXPECT_EQ(hasty.nextAnswer(kBoundMs).value("error", ""), "no-answer");
    const json gpio = patient.nextAnswer(kBoundMs);
    EXPECT_EQ(gpio.value("unanswered", json()), json::array()) << gpio;
    EXPECT_EQ(gpio.value("gpio", json::array()).size(), 1u) << gpio;
}

// A second daemon on the same socket (another line) leaves the first one's live socket alone.
TEST_F(Paneld, SecondDaemonLeavesALiveSocketAlone) {
    startBoth();
    struct stat first {};
    ASSERT_EQ(lstat(socket_.c_str(), &first), 0);
    testenv::SimulatedSubcpu otherLine;
    otherLine.withoutLink();
    ASSERT_EQ(otherLine.start(), "");
    testenv::Process second;
    ASSERT_EQ(second.start({testenv::programPath("vantorel-paneld"), "--socket", socket_,
                            "--device", otherLine.slave()}),
              "");
    const testenv::ProcessResult run = second.wait(kBoundMs);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("another daemon serves on " + socket_), std::string::npos) << run.err;
    struct stat after {};
    ASSERT_EQ(lstat(socket_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, first.st_ino);
    PanelClient client;
    connect(client);
    EXPECT_EQ(client.ask({{"request", "info"}})["answered"], true);
}

// A query asks the sub-CPU each time: a switch it turned on without an event is seen.
TEST_F(Paneld, QueryAsksTheSubcpuNotAnOldImage) {
    startBoth({"--switch-on", "3"});
    PanelClient client;
    connect(client);
    EXPECT_EQ(client.ask({{"request", "switches"}})["on"], json::array({3}));
    EXPECT_EQ(sim.command("switch 9 on"), "ok");
    EXPECT_EQ(client.ask({{"request", "switches"}})["on"], json::array({3, 9}));
    EXPECT_EQ(sim.command("switch 3 off"), "ok");
    EXPECT_EQ(client.ask({{"request", "switches"}})["on"], json::array({9}));
}

TEST_F(Paneld, SilentSubcpuLeavesQueriesUnanswered) {
    startBoth();
    PanelClient client;
    connect(client);
    ASSERT_EQ(sim.command("silent on"), "ok");
    const json answer = client.ask({{"request", "switches"}, {"indices", {1, 2}}});
    EXPECT_EQ(answer.value("error", ""), "no-answer");
}

// A query the daemon answered in part or not at all because replies came too late.
bool answeredInPart(const json& answer) {
    if (answer.value("error", "") == "no-answer") return true;
    return answer.contains("unanswered") && !answer["unanswered"].empty();
}

TEST_F(Paneld, ManyClientsAtOnce) {
    startBoth({"--switch-on", "3,17"});
    PanelClient waiter;
    connect(waiter);
    ASSERT_TRUE(waiter.send({{"request", "wait-poweroff"}, {"id", "w"}}));
    constexpr int kEncoderEvents = 40;
    PanelClient monitors[2];
    for (PanelClient& monitor : monitors) {
        connect(monitor);
        ASSERT_EQ(monitor.ask({{"request", "monitor"}})["class"], "answer");
    }
    // Each monitor reads on its own thread until it has seen the power-off request.
    std::vector<std::vector<int>> deltas(2);
    std::vector<std::thread> readers;
    for (int m = 0; m < 2; ++m) {
        readers.emplace_back([&, m] {
            for (;;) {
                const json event = monitors[m].next(kBoundMs);
                if (event.is_discarded()) return;
                if (event.value("event", "") == "encoder") deltas[m].push_back(event["delta"]);
                if (event.value("event", "") == "poweroff") return;
            }
        });
    }
    // Written by the querier alone, read once it has ended.
    std::string wrongAnswer;
    std::atomic<int> queries{0};
    std::thread querier([&] {
        PanelClient client;
        if (!client.connect(socket_)) {
            wrongAnswer = "cannot connect";
            return;
        }
        for (int i = 0; i < 15; ++i) {
            json answer;
            // Replies that reach the daemon after their wait are reported as unanswered, and
            // a daemon under emulation on a loaded host can stall for longer than the wait:
            // the query is asked again, as a client would. What was answered must be right.
            for (int attempt = 0; attempt < 3; ++attempt) {
                answer = client.ask({{"request", "switches"}});
                if (!answeredInPart(answer)) break;
                for (const json& on : answer.value("on", json::array())) {
                    if (on != 3 && on != 17 && wrongAnswer.empty()) wrongAnswer = answer.dump();
                }
            }
            if (answer["on"] != json::array({3, 17}) && wrongAnswer.empty())
                wrongAnswer = answer.dump();
            ++queries;
        }
    });
    std::atomic<int> changes{0};
    std::thread changer([&] {
        PanelClient client;
        if (!client.connect(socket_)) return;
        for (int i = 0; i < 15; ++i) {
            if (client.ask({{"request", "led"}, {"led", i}, {"color", 1}, {"mode", 1}})["class"] ==
                "answer")
                ++changes;
        }
    });
    for (int delta = 1; delta <= kEncoderEvents; ++delta)
        EXPECT_EQ(sim.command("encoder 2 " + std::to_string(delta)), "ok");
    // The power-off request goes out while the queries still run.
    testenv::eventually([&] { return queries.load() >= 3; }, kBoundMs);
    EXPECT_EQ(sim.command("poweroff"), "ok");
    EXPECT_EQ(waiter.next(kBoundMs), json::parse(R"({"class":"answer","id":"w","poweroff":true})"));
    querier.join();
    changer.join();
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrongAnswer, "");
    EXPECT_EQ(queries, 15);
    EXPECT_EQ(changes, 15);
    std::vector<int> expected;
    for (int delta = 1; delta <= kEncoderEvents; ++delta) expected.push_back(delta);
    EXPECT_EQ(deltas[0], expected);
    EXPECT_EQ(deltas[1], expected);
}

// A monitor that does not read is told how much it lost and cut off; the others go on.
TEST_F(Paneld, SlowClientOverflowsAlone) {
    // At the UART's pace, as a real sub-CPU sends: a reader that keeps up is not slow.
    startBoth({"--line-rate"});
    PanelClient slow;
    PanelClient fast;
    connect(slow);
    connect(fast);
    ASSERT_EQ(slow.ask({{"request", "monitor"}})["class"], "answer");
    ASSERT_EQ(fast.ask({{"request", "monitor"}})["class"], "answer");
    // 64 encoder events a command, far more than the queue and the socket hold.
    std::string burst = "raw";
    for (int i = 0; i < 64; ++i) burst += " 81 02 01 00";
    constexpr int kBursts = 50;
    std::atomic<int> seen{0};
    std::thread reader([&] {
        while (seen < kBursts * 64) {
            const json event = fast.next(kBoundMs);
            if (event.is_discarded()) return;
            if (event.value("event", "") == "encoder") ++seen;
        }
    });
    // A burst at a time, once the reader has taken the last one: on a loaded machine even a
    // reader that keeps up may be held off for a while, and it must never be the slow one.
    for (int i = 1; i <= kBursts; ++i) {
        EXPECT_EQ(sim.command(burst), "ok");
        EXPECT_TRUE(testenv::eventually([&] { return seen >= i * 64; }, kBoundMs)) << i;
    }
    reader.join();
    EXPECT_EQ(seen, kBursts * 64);

    ASSERT_TRUE(slow.waitForClose(kBoundMs));
    ASSERT_FALSE(slow.rest.empty());
    const json last = slow.rest.back();
    EXPECT_EQ(last.value("class", ""), "overflow");
    EXPECT_GT(last.value("lost", 0), 0);
    EXPECT_LT(slow.rest.size() - 1 + static_cast<size_t>(last.value("lost", 0)),
              static_cast<size_t>(kBursts * 64 + 1));
    // The others are served as before.
    EXPECT_EQ(fast.ask({{"request", "info"}})["class"], "answer");
}

TEST_F(Paneld, HangUpIsWaitedOutUntilTheDeviceIsBack) {
    startBoth({"--switch-on", "3"});
    PanelClient client;
    connect(client);
    PanelClient monitor;
    connect(monitor);
    ASSERT_EQ(monitor.ask({{"request", "monitor"}})["class"], "answer");
    EXPECT_EQ(sim.command("hangup"), "ok");
    const json down = monitor.next(kBoundMs);
    EXPECT_EQ(down.value("event", ""), "line-down");
    EXPECT_EQ(down.value("reason", ""), "/dev/ttymxc2 hung up");
    const json refused = client.ask({{"request", "switches"}});
    EXPECT_EQ(refused.value("error", ""), "no-link");
    EXPECT_NE(refused.value("message", "").find("hung up"), std::string::npos);
    EXPECT_EQ(client.ask({{"request", "info"}})["line_up"], false);
    EXPECT_EQ(client.ask({{"request", "info"}})["answered"], false);
    sim.stop();

    testenv::SimulatedSubcpu back;
    ASSERT_EQ(back.start({"--switch-on", "5"}), "");
    EXPECT_EQ(back.receivedWithOneVersionRequest(testenv::startUp("E0 00 07 00")),
              testenv::startUp("E0 00 07 00"));
    ASSERT_TRUE(testenv::eventually(
        [&] {
            return client.ask({{"request", "info"}})["answered"] == true;
        },
        kBoundMs));
    EXPECT_EQ(client.ask({{"request", "switches"}})["on"], json::array({5}));
    PanelClient fresh;
    connect(fresh);
    EXPECT_EQ(fresh.hello()["subcpu"]["answered"], true);
}

// Another program holds the line when the daemon starts: it serves at once, says why the
// line is not there, ends at once on SIGTERM, and takes the line as soon as it is free.
TEST_F(Paneld, LineHeldByAnotherProgramIsWaitedForWhileServing) {
    struct Row {
        const char* then;
        bool freeTheLine;
    };
    for (const Row& row : {Row{"the line is freed", true}, Row{"SIGTERM", false}}) {
        SCOPED_TRACE(row.then);
        testenv::SimulatedSubcpu subcpu;
        ASSERT_EQ(subcpu.start({"--switch-on", "4"}), "");
        cSerialPort holder;
        ASSERT_TRUE(holder.Open(true, SUBCPU_BAUD_115200));
        // A process of its own per row: a Process runs one child.
        testenv::Process run;
        ASSERT_EQ(run.start({testenv::programPath("vantorel-paneld"), "--socket", socket_}), "");
        ASSERT_TRUE(testenv::eventually(
            [&] { return run.stderrText().find("serving on") != std::string::npos; }, kBoundMs))
            << run.stderrText();
        PanelClient client;
        connect(client);
        EXPECT_EQ(client.hello()["line_up"], false);
        const json refused = client.ask({{"request", "switches"}});
        EXPECT_EQ(refused.value("error", ""), "no-link");
        EXPECT_NE(refused.value("message", "").find("another program holds"), std::string::npos)
            << refused.dump();
        EXPECT_EQ(client.ask({{"request", "info"}})["line_up"], false);
        if (row.freeTheLine) {
            ASSERT_TRUE(client.ask({{"request", "monitor"}})["class"] == "answer");
            holder.Close();
            const json up = client.next(kBoundMs);
            EXPECT_EQ(up.value("event", ""), "line-up") << up.dump();
            ASSERT_TRUE(testenv::eventually(
                [&] {
                    PanelClient asker;
                    return asker.connect(socket_) &&
                           asker.ask({{"request", "info"}})["answered"] == true;
                },
                kBoundMs));
            PanelClient asker;
            connect(asker);
            EXPECT_EQ(asker.ask({{"request", "switches"}})["on"], json::array({4}));
        }
        run.signal(SIGTERM);
        const testenv::ProcessResult ended = run.wait(kBoundMs);
        EXPECT_TRUE(ended.exited && ended.exitCode == 0) << ended.err;
        EXPECT_FALSE(ended.timedOut);
    }
}

// A sub-CPU that starts after the daemon is asked again until it answers, and served then.
TEST_F(Paneld, LateSubcpuIsServedWithoutARestart) {
    startBoth({"--silent", "--switch-on", "6"});
    PanelClient client;
    connect(client);
    EXPECT_EQ(client.ask({{"request", "switches"}}).value("error", ""), "no-answer");
    const size_t before = sim.received().size();
    ASSERT_EQ(sim.command("silent off"), "ok");
    // Its late answer sets the switch scan up again, as the start-up does.
    const std::vector<std::string> after = receivedSince(before, 3);
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
              (std::vector<std::string>{"E0 00 07 00", "A0 01 00 01"}));
    EXPECT_EQ(client.ask({{"request", "info"}})["answered"], true);
    EXPECT_EQ(client.ask({{"request", "switches"}})["on"], json::array({6}));
}

// A line that stops taking bytes (the simulator stopped) while queries run: the waiting query
// fails with write-failed, new clients are greeted and told why, SIGTERM ends the daemon.
TEST_F(Paneld, StalledLineFailsItsRequestsAndTheDaemonGoesOn) {
    startBoth();
    json every = json::array();
    for (int index = 0; index < 128; ++index) every.push_back(index);
    ASSERT_EQ(kill(sim.process().pid(), SIGSTOP), 0);
    PanelClient client;
    connect(client);
    json answer;
    const auto start = testenv::Clock::now();
    // Each query leaves 512 bytes on a line that takes none away; the kernel's buffer and the
    // daemon's queue fill, and then a query waits until the daemon calls the line stalled.
    while (testenv::Clock::now() - start < std::chrono::seconds(60)) {
        answer = client.ask({{"request", "switches"}, {"indices", every}}, kBoundMs);
        if (answer.value("error", "") != "no-answer") break;
    }
    EXPECT_EQ(answer.value("error", ""), "write-failed") << answer.dump();
    PanelClient fresh;
    connect(fresh);
    // Down, so the sub-CPU's answer is not claimed either, as after a hang-up.
    EXPECT_EQ(fresh.hello()["line_up"], false);
    EXPECT_EQ(fresh.hello()["subcpu"]["answered"], false);
    EXPECT_EQ(fresh.ask({{"request", "switches"}}).value("error", ""), "no-link");
    const json info = fresh.ask({{"request", "info"}});
    EXPECT_EQ(info["class"], "answer");
    EXPECT_EQ(info["line_up"], false);
    EXPECT_EQ(info["answered"], false);
    daemon.signal(SIGTERM);
    const testenv::ProcessResult run = daemon.wait(kBoundMs);
    kill(sim.process().pid(), SIGCONT);
    EXPECT_TRUE(run.exited && run.exitCode == 0) << run.err;
    EXPECT_FALSE(run.timedOut);
}

// What the daemon tells its service manager: ready, with the reason in STATUS=, while another
// program holds the line, and keep-alives while it waits for it and once it has it.
// The service manager's end of sd_notify: a datagram socket in the test's directory, read
// one datagram after another.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : socketPath(path) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~NotifySocket() {
        if (fd >= 0) close(fd);
        unlink(socketPath.c_str());
    }
    bool ok() const { return bound; }
    // Until what has come since the last clear() holds what.
    bool heard(const std::string& what) {
        return testenv::eventually([&] { return drain().find(what) != std::string::npos; },
                                   kBoundMs);
    }
    void clear() { said.clear(); }
    const std::string& drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
            said.append(buffer, static_cast<size_t>(n)).append("\n");
        return said;
    }

  private:
    std::string socketPath;
    int fd = -1;
    bool bound = false;
    std::string said;
};

long long monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TEST_F(Paneld, ReadyBeforeTheLineAndKeptAliveWhileItsReceiveThreadRuns) {
    NotifySocket notify(dir_ + "/notify");
    ASSERT_TRUE(notify.ok());
    ASSERT_EQ(sim.start(), "");
    cSerialPort holder;
    ASSERT_TRUE(holder.Open(true, SUBCPU_BAUD_115200));
    startWatched(dir_ + "/notify", "400000");
    EXPECT_TRUE(notify.heard("READY=1"));
    EXPECT_TRUE(notify.heard("STATUS=waiting for /dev/ttymxc2, which another program holds"));
    EXPECT_TRUE(notify.heard("WATCHDOG=1"));
    holder.Close();
    notify.clear();
    EXPECT_TRUE(notify.heard("STATUS=serving"));
    notify.clear();
    EXPECT_TRUE(notify.heard("WATCHDOG=1"));
}

// The receive thread alone stopped (a ptrace stop holds just that thread; the loop runs on):
// its heartbeat ages, the keep-alives stop, so the service manager would restart the daemon;
// let go, they come again.
TEST_F(Paneld, KeepAliveStopsWithTheReceiveThread) {
    // The emulator does not carry its guest's ptrace requests to the kernel.
    if (testenv::emulated()) GTEST_SKIP() << "qemu-user does not emulate ptrace";
    NotifySocket notify(dir_ + "/notify");
    ASSERT_TRUE(notify.ok());
    ASSERT_EQ(sim.start(), "");
    startWatched(dir_ + "/notify", "400000");
    ASSERT_TRUE(notify.heard("STATUS=serving"));
    ASSERT_TRUE(notify.heard("WATCHDOG=1"));
    // The receive thread is the daemon's real-time one.
    pid_t receiver = -1;
    ASSERT_TRUE(testenv::eventually(
        [&] {
            const std::string tasks = "/proc/" + std::to_string(daemon.pid()) + "/task/";
            for (int tid = daemon.pid(); tid < daemon.pid() + 4096; ++tid) {
                if (testenv::procStatField(tasks + std::to_string(tid) + "/stat", 41) ==
                    SCHED_FIFO) {
                    receiver = tid;
                    return true;
                }
            }
            return false;
        },
        kBoundMs));
    ASSERT_EQ(ptrace(PTRACE_SEIZE, receiver, nullptr, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, receiver, nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(waitpid(receiver, &status, __WALL), receiver);
    // The keep-alive comes every 200 ms while the thread beats; 2 s without one is 10 missed,
    // which a loaded machine does not make up. A daemon that keeps it alive regardless never
    // gets there.
    long long lastMs = monotonicMs();
    size_t seen = 0;
    const bool fellSilent = testenv::eventually(
        [&] {
            const std::string& said = notify.drain();
            size_t at = said.find("WATCHDOG=1", seen);
            for (; at != std::string::npos; at = said.find("WATCHDOG=1", seen)) {
                seen = at + 1;
                lastMs = monotonicMs();
            }
            return monotonicMs() - lastMs >= 2000;
        },
        4 * kBoundMs);
    EXPECT_TRUE(fellSilent) << "the keep-alive went on without the receive thread";
    EXPECT_EQ(ptrace(PTRACE_DETACH, receiver, nullptr, nullptr), 0);
    notify.clear();
    EXPECT_TRUE(notify.heard("WATCHDOG=1")) << "the keep-alive did not come back";
}

TEST_F(Paneld, SignalEndsItCleanly) {
    startBoth();
    for (int sig : {SIGTERM}) {
        daemon.signal(sig);
        const testenv::ProcessResult run = daemon.wait(kBoundMs);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 0);
        struct stat gone {};
        EXPECT_NE(stat(socket_.c_str(), &gone), 0) << "the socket was left behind";
    }
}

// 16 connections a user, root too, and 64 in all: one user cannot take every place.
TEST_F(Paneld, ConnectionsAreBoundedPerUserAndInAll) {
    startBoth();
    const gid_t group = socketGroup();
    // Root and three users fill the daemon, 16 each.
    const uid_t users[] = {0, 61001, 61002, 61003};
    std::vector<std::unique_ptr<PanelClient>> clients;
    for (uid_t user : users) {
        for (int i = 0; i < 16; ++i) {
            clients.push_back(std::make_unique<PanelClient>());
            ASSERT_TRUE(clients.back()->connectAs(user, user == 0 ? 0 : group, socket_))
                << user << " " << i;
        }
        // The last user's next one is beyond the total.
        if (clients.size() == 64) break;
        SCOPED_TRACE(user);
        PanelClient extra;
        ASSERT_TRUE(extra.connectAs(user, user == 0 ? 0 : group, socket_, false));
        const json refusal = extra.next(kBoundMs);
        EXPECT_EQ(refusal.value("error", ""), "busy");
        EXPECT_NE(refusal.value("message", "").find("per user"), std::string::npos) << refusal;
        EXPECT_TRUE(extra.waitForClose());
    }
    // Another user still finds room below the total, until all 64 places are taken.
    PanelClient other;
    ASSERT_TRUE(other.connectAs(61004, group, socket_, false));
    const json refusal = other.next(kBoundMs);
    EXPECT_EQ(refusal.value("error", ""), "busy");
    EXPECT_EQ(refusal.value("message", "").find("per user"), std::string::npos) << refusal;
    EXPECT_TRUE(other.waitForClose());
    clients.pop_back();
    EXPECT_TRUE(testenv::eventually([&] { return PanelClient().connectAs(61004, group, socket_); },
                                    kBoundMs));
}

}  // namespace
