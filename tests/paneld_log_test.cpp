// vantorel-paneld whose standard error nobody reads: a full pipe, as a journal that stalls or
// a paused terminal leaves it. The loop goes on serving; what could not be written is said
// once the reader reads again.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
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
const char kLost[] = " log lines lost while the log could not be written";

class PaneldStuckLog : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
        char dir[] = "/tmp/vantorel-paneld-log-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        socket_ = dir_ + "/run/panel.sock";
        fifo_ = dir_ + "/stderr";
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        // The test is the reader that stopped reading, of a pipe of one page, full.
        reader = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        fcntl(reader, F_SETPIPE_SZ, 4096);
        const int writer = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const std::string filler(256, '.');
        for (ssize_t n; (n = write(writer, filler.data(), filler.size())) > 0;)
            filled += static_cast<size_t>(n);
        close(writer);
    }
    void TearDown() override {
        if (daemon.pid() > 0 && !daemon.hasEnded()) {
            daemon.signal(SIGKILL);
            daemon.wait(kBoundMs);
        }
        if (HasFailure()) std::fprintf(stderr, "daemon's log read:\n%s", logText.c_str());
        if (reader >= 0) close(reader);
        unlink(fifo_.c_str());
        unlink(socket_.c_str());
        unlink((socket_ + ".poweroff").c_str());
        rmdir((dir_ + "/run").c_str());
        rmdir(dir_.c_str());
    }

    // The simulator, then the daemon with its standard error on the full pipe, until it
    // greets a client.
    void startBoth(const std::vector<std::string>& extra = {}) {
        ASSERT_EQ(sim.start(), "");
        std::vector<std::string> argv = {testenv::programPath("vantorel-paneld"), "--socket",
                                         socket_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const char* path = fifo_.c_str();
        ASSERT_EQ(daemon.start(argv,
                               [path] {
                                   // A blocking write end, as a shell hands it on.
                                   const int fd = open(path, O_WRONLY);
                                   if (fd >= 0) dup2(fd, STDERR_FILENO);
                               }),
                  "");
        ASSERT_TRUE(testenv::eventually([&] { return bool(client.connect(socket_)); }, kBoundMs));
        ASSERT_TRUE(sim.waitForLogged("rx", "A0 01 00 01", 1, kBoundMs));
    }

    // The reader reads again: what came after the filler.
    void readMore() {
        char buffer[4096];
        for (ssize_t n; (n = read(reader, buffer, sizeof(buffer))) > 0;) {
            const size_t skip = std::min(filled, static_cast<size_t>(n));
            filled -= skip;
            logText.append(buffer + skip, static_cast<size_t>(n) - skip);
        }
    }
    // Reads until the log holds text at or after from.
    bool readUntil(const std::string& text, size_t from = 0) {
        return testenv::eventually(
            [&] {
                readMore();
                return logText.find(text, from) != std::string::npos;
            },
            kBoundMs);
    }

    // One power-off request, answered, then cleared: a log line each, after the answer.
    void powerOffAndClear(int id) {
        ASSERT_TRUE(client.send({{"request", "wait-poweroff"}, {"id", id}}));
        ASSERT_EQ(sim.command("poweroff"), "ok");
        const json answered = {{"class", "answer"}, {"id", id}, {"poweroff", true}};
        ASSERT_EQ(client.nextAnswer(kBoundMs), answered);
        ASSERT_EQ(client.ask({{"request", "clear-poweroff"}, {"id", "c"}}),
                  json::parse(R"({"class":"answer","id":"c"})"));
    }

    std::string dir_;
    std::string socket_;
    std::string fifo_;
    int reader = -1;
    size_t filled = 0;
    std::string logText;
    testenv::SimulatedSubcpu sim;
    testenv::Process daemon;
    PanelClient client;
};

// It would have blocked in its first log line: the greeting, the power-off request and its
// waiter, a query and the end on SIGTERM all go on without a reader.
TEST_F(PaneldStuckLog, ItServesAndEndsWhileNobodyReads) {
    startBoth();
    PanelClient waiter;
    ASSERT_TRUE(waiter.connect(socket_));
    ASSERT_TRUE(waiter.send({{"request", "wait-poweroff"}, {"id", "w"}}));
    EXPECT_EQ(sim.command("poweroff"), "ok");
    EXPECT_EQ(waiter.next(kBoundMs), json::parse(R"({"class":"answer","id":"w","poweroff":true})"));
    struct stat stored {};
    EXPECT_EQ(stat((socket_ + ".poweroff").c_str(), &stored), 0);
    for (int i = 0; i < 3; ++i) {
        PanelClient late;
        EXPECT_TRUE(late.connect(socket_));
    }
    EXPECT_EQ(client.ask({{"request", "switches"}, {"indices", {3}}, {"id", 1}}),
              json::parse(R"({"class":"answer","id":1,"on":[],"unanswered":[]})"));
    daemon.signal(SIGTERM);
    const testenv::ProcessResult ended = daemon.wait(kBoundMs);
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.exitCode, 0);
    // Nothing of it got through meanwhile.
    char byte;
    for (size_t skipped = 0; skipped < filled; ++skipped) ASSERT_EQ(read(reader, &byte, 1), 1);
    EXPECT_EQ(read(reader, &byte, 1), 0);
}

// Beyond the log's bound, lines are counted; once the reader reads, the lines that waited
// come in order, then the count, once, then what comes after.
TEST_F(PaneldStuckLog, LostLinesAreCountedAndSaidOnceTheReaderReadsAgain) {
    startBoth({"--log-bound-bytes", "1024"});
    constexpr int kCycles = 20;
    for (int i = 0; i < kCycles; ++i) powerOffAndClear(i);
    ASSERT_TRUE(readUntil(kLost));
    const size_t count = logText.find(kLost);
    const size_t countLine = logText.rfind('\n', count) + 1;
    unsigned long long lost = 0;
    ASSERT_EQ(std::sscanf(logText.c_str() + countLine, "Vantorel: [WARNING] %llu", &lost), 1)
        << logText.substr(countLine);
    // The start-up's lines waited, and came first.
    EXPECT_LT(logText.find("Vantorel: [INFO] serving on"), countLine);
    // Each cycle logs two lines: those not before the count are in it.
    const std::string asked = "Vantorel: [INFO] the sub-CPU asks for power-off\n";
    const std::string cleared = "Vantorel: [INFO] the stored power-off request is cleared\n";
    size_t seen = 0;
    for (size_t at = 0; (at = logText.find("Vantorel: [INFO] the s", at)) < countLine; ++at) ++seen;
    EXPECT_LT(seen, 2u * kCycles);
    EXPECT_GE(lost + seen, 2u * kCycles);

    // Said once: what comes next follows it as it is.
    const size_t afterCount = logText.find('\n', count) + 1;
    powerOffAndClear(kCycles);
    ASSERT_TRUE(readUntil(cleared, afterCount));
    EXPECT_EQ(logText.substr(afterCount), asked + cleared);
}

}  // namespace
