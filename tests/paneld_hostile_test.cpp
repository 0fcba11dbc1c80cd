// vantorel-paneld against clients that misbehave: each bad input gets its error or its
// cut-off, nothing of it reaches the line, and another client is served right meanwhile; and
// what a flood of them costs the daemon in memory stays bounded.

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/DaemonRun.h"
#include "tests/support/PanelClient.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestEnv.h"

namespace {

using nlohmann::json;
using testenv::PanelClient;

constexpr int kBoundMs = 10000;
// The daemon's bounds, written here so that a change there fails a test.
constexpr size_t kLineBytes = 4096;
constexpr int kConnections = 64;
constexpr int kConnectionsPerUser = 16;
// A short idle bound for the tests of it.
constexpr int kIdleMs = 1000;
// AddressSanitizer's redzones and shadow about double what the daemon's buffers cost.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The good client's query and the one packet it sends: switch 3, which the simulator has on.
const char kQueryPacket[] = "B2 00 03 00";

// Writes all of text (no newline added); false when the connection broke.
bool sendRaw(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t sent = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

class PaneldHostile : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
    }
    void startBoth(const std::vector<std::string>& daemonOptions = {}) {
        ASSERT_EQ(sim.start({"--switch-on", "3"}), "");
        ASSERT_EQ(daemon.start(daemonOptions), "");
        // The start-up is on the simulator's log before the line's packets are counted.
        ASSERT_TRUE(sim.waitForLogged("rx", "A0 01 00 01", 1, kBoundMs));
        packetsBefore = sim.received().size();
    }
    // Another client, connected now, asks for the switches and gets the right answer.
    void expectServed() {
        PanelClient good;
        ASSERT_TRUE(connectWhenFree(good));
        expectServedBy(good);
    }
    // A reply that misses the daemon's 50 ms wait on a loaded machine is reported as such
    // (no-answer, unanswered); the query is then asked again, a few times at most.
    void expectServedBy(PanelClient& good) {
        const json right = json::parse(R"({"class":"answer","id":null,"on":[3],"unanswered":[]})");
        json answer;
        for (int attempt = 0; attempt < 3 && answer != right; ++attempt) {
            answer = good.ask({{"request", "switches"}, {"indices", {2, 3}}}, kBoundMs);
            ++queries;
            const bool late = answer.value("error", "") == "no-answer" ||
                              !answer.value("unanswered", json::array()).empty();
            if (answer != right && !late) break;
        }
        EXPECT_EQ(answer, right);
    }
    // Connects once the daemon has seen earlier clients go: until then they may hold places.
    bool connectWhenFree(PanelClient& client) {
        return testenv::eventually([&] { return bool(client.connect(daemon.socket())); }, kBoundMs);
    }
    // Since the start, the line saw the good clients' queries and nothing else.
    void expectLineUntouched() {
        const size_t expected = 2 * queries;
        std::vector<std::string> packets;
        testenv::eventually(
            [&] {
                packets = sim.received();
                return packets.size() >= packetsBefore + expected;
            },
            kBoundMs);
        packets.erase(packets.begin(), packets.begin() + static_cast<long>(packetsBefore));
        std::vector<std::string> wanted;
        for (size_t i = 0; i < queries; ++i)
            wanted.insert(wanted.end(), {"B2 00 02 00", kQueryPacket});
        EXPECT_EQ(packets, wanted);
    }

    testenv::SimulatedSubcpu sim;
    testenv::DaemonRun daemon;
    size_t packetsBefore = 0;
    size_t queries = 0;
};

// Lines the daemon answers with an error and reads on after. The bad client is root, so
// that a change request that slipped through would reach the line.
TEST_F(PaneldHostile, BadLinesGetTheirErrorAndTheLineStaysUntouched) {
    startBoth();
    struct Row {
        const char* what;
        std::string line;
        const char* error;
        json id;
    };
    const Row rows[] = {
        {"malformed JSON", R"({"request":"led","led":1,)", "bad-json", nullptr},
        {"not an object", R"("led")", "bad-json", nullptr},
        {"bytes that are not UTF-8", "{\"request\":\"info\",\"id\":\"\xff\xfe\"}", "bad-json",
         nullptr},
        {"unknown request", R"({"request":"reboot","id":1})", "unknown-request", 1},
        {"request of the wrong type", R"({"request":["led"],"id":2})", "unknown-request", 2},
        {"argument of the wrong type", R"({"request":"led","led":"1","color":0,"mode":0,"id":3})",
         "bad-argument", 3},
        {"fraction for an integer", R"({"request":"valve","step":1.5,"id":4})", "bad-argument", 4},
        {"out of range", R"({"request":"valve","step":256,"id":5})", "bad-argument", 5},
        {"negative", R"({"request":"gpio-set","outputs":[{"line":-1,"level":1}],"id":6})",
         "bad-argument", 6},
        {"beyond int", R"({"request":"led","led":4294967297,"color":0,"mode":0,"id":7})",
         "bad-argument", 7},
        {"unknown member", R"({"request":"mute","on":true,"volume":3,"id":8})", "bad-argument", 8},
        {"data byte with bit 7", R"({"request":"send","packet":"B0 80 00 00","id":9})",
         "bad-argument", 9},
        {"id of the wrong type", R"({"request":"led","led":1,"color":1,"mode":1,"id":{}})",
         "bad-argument", nullptr},
        {"deep nesting",
         std::string(R"({"request":"scan","action":"start","sources":)") + std::string(1500, '[') +
             std::string(1500, ']') + R"(,"id":10})",
         "bad-argument", 10},
    };
    PanelClient bad;
    ASSERT_TRUE(bad.connect(daemon.socket()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(bad.sendLine(row.line));
        expectServed();
        const json answer = bad.nextAnswer(kBoundMs);
        EXPECT_EQ(answer.value("class", ""), "error") << answer.dump();
        EXPECT_EQ(answer.value("error", ""), row.error) << answer.dump();
        EXPECT_EQ(answer.value("id", json("none")), row.id) << answer.dump();
        EXPECT_FALSE(answer.value("message", "").empty());
    }
    // Still served itself.
    EXPECT_EQ(bad.ask({{"request", "info"}}).value("class", ""), "answer");
    expectLineUntouched();
}

// Clients that break the framing or the bounds are cut off alone.
TEST_F(PaneldHostile, ClientsBeyondTheBoundsAreCutOffAlone) {
    startBoth();
    {
        SCOPED_TRACE("a line longer than the bound");
        PanelClient bad;
        ASSERT_TRUE(bad.connect(daemon.socket()));
        const std::string head = R"({"request":"led","led":1,"color":1,"mode":1,"id":")";
        ASSERT_TRUE(bad.sendLine(head + std::string(kLineBytes - head.size(), 'x') + "\"}"));
        expectServed();
        const json answer = bad.nextAnswer(kBoundMs);
        EXPECT_EQ(answer.value("error", ""), "too-long") << answer.dump();
        EXPECT_TRUE(bad.waitForClose(kBoundMs));
    }
    {
        SCOPED_TRACE("half a line, then gone");
        PanelClient bad;
        ASSERT_TRUE(bad.connect(daemon.socket()));
        ASSERT_TRUE(sendRaw(bad.fd(), R"({"request":"led","led":1,"color":1,"mode":1})"));
        bad.close();
        expectServed();
    }
    {
        SCOPED_TRACE("half a line, then the end of its input");
        PanelClient bad;
        ASSERT_TRUE(bad.connect(daemon.socket()));
        ASSERT_TRUE(sendRaw(bad.fd(), R"({"request":"led","led":1,"color":1,"mode":1})"));
        ASSERT_EQ(shutdown(bad.fd(), SHUT_WR), 0);
        expectServed();
        EXPECT_TRUE(bad.waitForClose(kBoundMs));
        EXPECT_TRUE(bad.rest.empty()) << bad.rest.front().dump();
    }
    {
        SCOPED_TRACE("a writer without end, never a newline");
        PanelClient bad;
        ASSERT_TRUE(bad.connect(daemon.socket()));
        std::atomic<size_t> written{0};
        std::atomic<bool> broke{false};
        std::thread writer([&] {
            const std::string chunk(1024, 'x');
            const auto start = testenv::Clock::now();
            while (testenv::msSince(start) < kBoundMs) {
                pollfd writable{bad.fd(), POLLOUT, 0};
                if (poll(&writable, 1, 100) <= 0) continue;
                const ssize_t sent =
                    send(bad.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (sent <= 0) {
                    broke = true;
                    return;
                }
                written += static_cast<size_t>(sent);
            }
        });
        expectServed();
        writer.join();
        EXPECT_TRUE(broke) << written << " bytes written, and the daemon still takes more";
        const json answer = bad.nextAnswer(kBoundMs);
        EXPECT_EQ(answer.value("error", ""), "too-long") << answer.dump();
    }
    {
        SCOPED_TRACE("more connections than the bounds, of one user and in all");
        PanelClient good;
        ASSERT_TRUE(connectWhenFree(good));
        struct stat socketFile {};
        ASSERT_EQ(stat(daemon.socket().c_str(), &socketFile), 0);
        const gid_t group = socketFile.st_gid;
        auto connectAs = [&](PanelClient& client, uid_t user) {
            return testenv::eventually(
                [&] { return bool(client.connectAs(user, group, daemon.socket())); }, kBoundMs);
        };
        std::vector<std::unique_ptr<PanelClient>> held;
        const uid_t greedy = 61101;
        for (int i = 0; i < kConnectionsPerUser; ++i) {
            held.push_back(std::make_unique<PanelClient>());
            ASSERT_TRUE(connectAs(*held.back(), greedy)) << i;
        }
        PanelClient oneTooMany;
        ASSERT_TRUE(oneTooMany.connectAs(greedy, group, daemon.socket(), false));
        const json perUser = oneTooMany.next(kBoundMs);
        EXPECT_EQ(perUser.value("error", ""), "busy");
        EXPECT_NE(perUser.value("message", "").find("per user"), std::string::npos) << perUser;
        EXPECT_TRUE(oneTooMany.waitForClose(kBoundMs));
        // Others still find room, up to the total.
        for (int i = 1 + kConnectionsPerUser; i < kConnections; ++i) {
            held.push_back(std::make_unique<PanelClient>());
            ASSERT_TRUE(connectAs(*held.back(), 61102 + static_cast<uid_t>(i % 3))) << i;
        }
        PanelClient extra;
        ASSERT_TRUE(extra.connectAs(61199, group, daemon.socket(), false));
        EXPECT_EQ(extra.next(kBoundMs).value("error", ""), "busy");
        EXPECT_TRUE(extra.waitForClose(kBoundMs));
        // Those in are served as before.
        expectServedBy(good);
        EXPECT_EQ(held.back()->ask({{"request", "info"}}).value("class", ""), "answer");
    }
    expectLineUntouched();
}

// A client that says nothing, or never ends its line, is cut once the idle bound has passed,
// not before; the others are served meanwhile.
TEST_F(PaneldHostile, IdleClientsAreCutAfterTheBound) {
    startBoth({"--idle-ms", std::to_string(kIdleMs)});
    PanelClient silent;
    const auto silentSince = testenv::Clock::now();
    ASSERT_TRUE(silent.connect(daemon.socket()));
    PanelClient trickle;
    const auto trickleSince = testenv::Clock::now();
    ASSERT_TRUE(trickle.connect(daemon.socket()));
    // A byte now and then, never a line: activity without a request does not count.
    std::atomic<bool> trickling{true};
    std::thread trickler([&] {
        const std::string bytes = R"({"request":"info"})";
        for (size_t i = 0; trickling && testenv::msSince(trickleSince) < kBoundMs; ++i) {
            if (!sendRaw(trickle.fd(), bytes.substr(i % bytes.size(), 1))) return;
            pollfd closed{trickle.fd(), POLLIN, 0};
            if (poll(&closed, 1, kIdleMs / 10) > 0) return;
        }
    });
    expectServed();
    ASSERT_TRUE(silent.waitForClose(kIdleMs + kBoundMs));
    const double silentMs = testenv::msSince(silentSince);
    EXPECT_TRUE(silent.rest.empty());
    trickler.join();
    trickling = false;
    ASSERT_TRUE(trickle.waitForClose(kBoundMs));
    const double trickleMs = testenv::msSince(trickleSince);
    // The daemon counts whole milliseconds from its accept, a moment after the test's clock
    // started: a cut a few tenths of a millisecond early by this clock is on time.
    constexpr double kClockSlackMs = 5;
    EXPECT_GE(silentMs, kIdleMs - kClockSlackMs);
    EXPECT_GE(trickleMs, kIdleMs - kClockSlackMs);
    expectServed();
    expectLineUntouched();
}

// A flood of connections and clients that write without end, or pipeline requests whose
// answers they never read, cost the daemon a bounded amount of memory.
TEST_F(PaneldHostile, MemoryStaysBoundedUnderAFlood) {
    // Freed memory kept for use-after-free checks would count as the daemon's own.
    if (testenv::emulated())
        GTEST_SKIP() << "the emulator's own memory would count as the daemon's";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory grows with every thread and access it sees";
#endif
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=1").c_str(), 1);
    startBoth();
    expectServed();
    const long before = daemon.statusKiB("VmRSS");
    ASSERT_GT(before, 0);

    // Connections far beyond the bound, made and dropped as fast as they go.
    for (int round = 0; round < 5; ++round) {
        std::vector<std::unique_ptr<PanelClient>> flood;
        for (int i = 0; i < 2 * kConnections; ++i) {
            flood.push_back(std::make_unique<PanelClient>());
            ASSERT_TRUE(flood.back()->connectOnly(daemon.socket()));
        }
    }
    // Every place taken by a client that asks and asks with the longest ids a line allows,
    // and reads nothing; each goes until the daemon cuts it off.
    const std::string head = R"({"request":"nonesuch","id":")";
    const std::string line = head + std::string(kLineBytes - head.size() - 3, 'i') + "\"}\n";
    struct stat socketFile {};
    ASSERT_EQ(stat(daemon.socket().c_str(), &socketFile), 0);
    std::vector<std::unique_ptr<PanelClient>> writers;
    for (int i = 0; i < kConnections - 1; ++i) {
        writers.push_back(std::make_unique<PanelClient>());
        // Four users, each within its own bound. The flood's clients may still hold places
        // until the daemon has seen them go.
        const uid_t user = 61301 + static_cast<uid_t>(i % 4);
        ASSERT_TRUE(testenv::eventually(
            [&] {
                return bool(writers.back()->connectAs(user, socketFile.st_gid, daemon.socket()));
            },
            kBoundMs))
            << i;
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            const auto start = testenv::Clock::now();
            std::vector<bool> done(writers.size(), false);
            size_t left = 0;
            for (size_t i = static_cast<size_t>(t); i < writers.size(); i += 2) ++left;
            while (left > 0 && testenv::msSince(start) < 4 * kBoundMs) {
                for (size_t i = static_cast<size_t>(t); i < writers.size(); i += 2) {
                    if (done[i]) continue;
                    const ssize_t sent = send(writers[i]->fd(), line.data(), line.size(),
                                              MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    if (sent <= 0) {
                        done[i] = true;
                        --left;
                    }
                }
                usleep(1000);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    expectServed();
    const long after = daemon.statusKiB("VmRSS");
    const long peak = daemon.statusKiB("VmHWM");
    RecordProperty("VmRSSBeforeKiB", std::to_string(before));
    RecordProperty("VmRSSAfterKiB", std::to_string(after));
    RecordProperty("VmHWMKiB", std::to_string(peak));
    std::printf("daemon VmRSS %ld KiB before, %ld KiB after, peak %ld KiB\n", before, after, peak);
    constexpr long kGenerousKiB = (kSanitized ? 32 : 16) * 1024;
    EXPECT_LT(after, before + kGenerousKiB);
    EXPECT_LT(peak, before + kGenerousKiB);
    expectLineUntouched();
}

// A client that asks to wait for the power-off request over and over, with the longest ids
// a line allows, and reads nothing: one request waits, the others are refused into its
// bounded queue until it is cut off; the daemon does not grow, and an honest waiter is
// answered.
TEST_F(PaneldHostile, WaitingRequestsStayInsideTheBounds) {
    // The emulator's own memory, or ThreadSanitizer's shadow, would count as the daemon's.
#if defined(__SANITIZE_THREAD__)
    const bool measured = false;
#else
    const bool measured = !testenv::emulated();
#endif
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=1").c_str(), 1);
    startBoth();
    PanelClient honest;
    ASSERT_TRUE(honest.connect(daemon.socket()));
    ASSERT_TRUE(honest.send({{"request", "wait-poweroff"}, {"id", "honest"}}));
    expectServed();
    const long before = daemon.statusKiB("VmRSS");
    ASSERT_GT(before, 0);

    PanelClient flooder;
    ASSERT_TRUE(flooder.connect(daemon.socket()));
    const std::string head = R"({"request":"wait-poweroff","id":")";
    const std::string line = head + std::string(4000, 'w') + "\"}\n";
    ASSERT_LE(line.size(), kLineBytes);
    size_t sentBytes = 0;
    bool cutOff = false;
    const auto start = testenv::Clock::now();
    while (!cutOff && testenv::msSince(start) < 4 * kBoundMs) {
        pollfd writable{flooder.fd(), POLLOUT, 0};
        if (poll(&writable, 1, 100) <= 0) continue;
        const ssize_t sent =
            send(flooder.fd(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (sent <= 0) cutOff = true;
        if (sent > 0) sentBytes += static_cast<size_t>(sent);
    }
    EXPECT_TRUE(cutOff) << sentBytes << " bytes sent, and the daemon still takes more";
    const long after = daemon.statusKiB("VmRSS");
    std::printf("daemon VmRSS %ld KiB before, %ld KiB after %zu bytes of waits\n", before, after,
                sentBytes);
    constexpr long kGenerousKiB = (kSanitized ? 32 : 16) * 1024;
    if (measured) {
        EXPECT_LT(after, before + kGenerousKiB);
    }
    // Its answers: one refusal after another (the notice of what it lost came after what
    // the socket held, never read).
    ASSERT_TRUE(flooder.waitForClose(kBoundMs));
    ASSERT_FALSE(flooder.rest.empty());
    for (const json& answer : flooder.rest) {
        const bool refused = answer.value("error", "") == "already-waiting";
        EXPECT_TRUE(refused || answer.value("class", "") == "overflow") << answer;
    }

    expectServed();
    EXPECT_EQ(sim.command("poweroff"), "ok");
    EXPECT_EQ(honest.nextAnswer(kBoundMs),
              json::parse(R"({"class":"answer","id":"honest","poweroff":true})"));
}

// As root, the daemon serves only where no one else can swap what is at the socket's path,
// and follows no link there: each of these ends it with status 1, and what was at the path
// is as it was.
TEST_F(PaneldHostile, RootRefusesASocketPathOthersCanSwap) {
    if (geteuid() != 0) GTEST_SKIP() << "the checks are for a daemon running as root";
    ASSERT_EQ(sim.start(), "");
    const uid_t other = 61201;
    struct Row {
        const char* what;
        // Prepares the socket's directory (made, mode 0755) and what is at the path.
        std::function<void(const std::string& dir, const std::string& target)> prepare;
        const char* logged;
    };
    const Row rows[] = {
        {"a symbolic link planted at the path",
         [](const std::string& dir, const std::string& target) {
             ASSERT_EQ(symlink(target.c_str(), (dir + "/panel.sock").c_str()), 0);
         },
         "is not a socket"},
        {"a file at the path",
         [](const std::string& dir, const std::string&) {
             ASSERT_EQ(link((dir + "/../target").c_str(), (dir + "/panel.sock").c_str()), 0);
         },
         "is not a socket"},
        {"a directory every user may write",
         [](const std::string& dir, const std::string&) {
             ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
         },
         "every user may write it"},
        {"a directory another group may write",
         [other](const std::string& dir, const std::string&) {
             ASSERT_EQ(chown(dir.c_str(), 0, other), 0);
             ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
         },
         "may write it"},
        {"a directory of another user",
         [other](const std::string& dir, const std::string&) {
             ASSERT_EQ(chown(dir.c_str(), other, other), 0);
         },
         "belongs to user"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testenv::DaemonRun refused;
        const std::string dir = refused.socket().substr(0, refused.socket().rfind('/'));
        const std::string target = dir + "/../target";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        // A file only root may read, which the daemon must not hand to the socket's group.
        const int made = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(made, 0);
        close(made);
        row.prepare(dir, target);
        if (HasFatalFailure()) return;
        struct stat targetBefore {};
        ASSERT_EQ(stat(target.c_str(), &targetBefore), 0);

        EXPECT_NE(refused.start(), "");
        const testenv::ProcessResult run = refused.process().wait(kBoundMs);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(row.logged), std::string::npos) << run.err;
        struct stat targetAfter {};
        ASSERT_EQ(stat(target.c_str(), &targetAfter), 0);
        EXPECT_EQ(targetAfter.st_mode, targetBefore.st_mode);
        EXPECT_EQ(targetAfter.st_uid, targetBefore.st_uid);
        EXPECT_EQ(targetAfter.st_gid, targetBefore.st_gid);
        struct stat atPath {};
        const bool present = lstat(refused.socket().c_str(), &atPath) == 0;
        EXPECT_FALSE(present && S_ISSOCK(atPath.st_mode)) << "a socket was made";
        unlink(refused.socket().c_str());
        unlink(target.c_str());
    }
}

}  // namespace
