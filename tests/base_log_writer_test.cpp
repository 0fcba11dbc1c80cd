// The log that never waits: lines on a descriptor whose reader stops, queued within a bound,
// counted beyond it, and said in order once the way is free; on each kind of descriptor.
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/cLog.h"
#include "base/cLogOutput.h"
#include "base/cLogWriter.h"

namespace {

using ::testing::ElementsAreArray;
using eWay = cLogWriter::eWay;

// A line as cLog writes it at INFO.
std::string info(const std::string& message) { return "Vantorel: [INFO] " + message + "\n"; }
std::string lostLine(const std::string& count) {
    return "Vantorel: [WARNING] " + count + " while the log could not be written\n";
}

void log(cLogWriter& writer, const std::string& message, cLog::eLogLevel level = cLog::LOG_INFO) {
    char line[512];
    const int length = cLog::formatLine(level, message.c_str(), line, sizeof(line));
    ASSERT_GT(length, 0);
    writer.write(level, line, static_cast<size_t>(length));
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Everything the descriptor holds now.
std::string readAvailable(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        const ssize_t got = n < 0 && errno == ENOTSOCK ? read(fd, buffer, sizeof(buffer)) : n;
        if (got <= 0) return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

// A pipe of one page whose reader the test plays; the writer has an open file of its own,
// O_NONBLOCK, as the daemon reopens its standard error.
class LogPipe : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        fcntl(ends[0], F_SETPIPE_SZ, 4096);
    }
    void TearDown() override {
        for (int fd : ends)
            if (fd >= 0) close(fd);
    }
    cLogWriter::Target target() const { return {ends[1], eWay::Write, false, false}; }
    // As a reader that stopped: nothing more fits.
    void fill() {
        const std::string filler(512, '.');
        for (ssize_t n; (n = ::write(ends[1], filler.data(), filler.size())) > 0;)
            filled += static_cast<size_t>(n);
    }
    // What came after the filler, once the reader reads again.
    std::string readAfterFiller() {
        const std::string text = readAvailable(ends[0]);
        return text.substr(std::min(text.size(), filled));
    }

    int ends[2] = {-1, -1};
    size_t filled = 0;
};

TEST_F(LogPipe, LinesGoStraightThroughWhileTheReaderKeepsUp) {
    cLogWriter writer(target());
    log(writer, "one");
    log(writer, "two");
    EXPECT_FALSE(writer.pending());
    EXPECT_FALSE(readable(writer.wakeFd()));
    EXPECT_EQ(readAvailable(ends[0]), info("one") + info("two"));
}

TEST_F(LogPipe, LinesThatFindNoRoomWaitAndGoOutInOrder) {
    cLogWriter writer(target());
    fill();
    log(writer, "one");
    EXPECT_TRUE(writer.pending());
    // The loop is woken once, when lines begin to wait.
    EXPECT_TRUE(readable(writer.wakeFd()));
    writer.takeWake();
    log(writer, "two");
    EXPECT_FALSE(readable(writer.wakeFd()));
    // Still no room: nothing is written, nothing lost.
    writer.flush();
    EXPECT_TRUE(writer.pending());
    EXPECT_EQ(readAfterFiller(), "");
    writer.flush();
    EXPECT_FALSE(writer.pending());
    EXPECT_EQ(readAvailable(ends[0]), info("one") + info("two"));
}

struct LossCase {
    int beyond;
    const char* said;
};

class LogPipeLoss : public LogPipe, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LogPipeLoss, LinesBeyondTheBoundAreCountedAndSaidOnceTheWayIsFree) {
    // Room for exactly three lines of "line N".
    const size_t lineBytes = info("line 0").size();
    cLogWriter writer(target(), 3 * lineBytes);
    fill();
    const int logged = 3 + GetParam().beyond;
    for (int i = 0; i < logged; ++i) log(writer, "line " + std::to_string(i));
    EXPECT_EQ(readAfterFiller(), "");
    writer.flush();
    EXPECT_EQ(readAvailable(ends[0]),
              info("line 0") + info("line 1") + info("line 2") + lostLine(GetParam().said));
    // Said once: the lines after it come as they are.
    log(writer, "after");
    writer.flush();
    EXPECT_EQ(readAvailable(ends[0]), info("after"));
}

INSTANTIATE_TEST_SUITE_P(Counts, LogPipeLoss,
                         ::testing::Values(LossCase{1, "1 log line lost"},
                                           LossCase{6, "6 log lines lost"}),
                         [](const ::testing::TestParamInfo<LossCase>& param) {
                             return std::to_string(param.param.beyond) + "_beyond";
                         });

TEST_F(LogPipe, ABrokenDescriptorLosesItsLinesAndLeavesNothingToWatch) {
    // The daemon ignores SIGPIPE, as this test does.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    cLogWriter writer(target());
    fill();
    log(writer, "queued");
    ASSERT_TRUE(writer.pending());
    close(ends[0]);
    ends[0] = -1;
    writer.flush();
    // A loop that watched it would spin on its error.
    EXPECT_FALSE(writer.pending());
    log(writer, "after");
    EXPECT_FALSE(writer.pending());
    writer.drain(10000);
    sigaction(SIGPIPE, &before, nullptr);
}

TEST_F(LogPipe, DrainGivesUpOnAReaderThatNeverReads) {
    cLogWriter writer(target());
    fill();
    log(writer, "last words");
    // Returns within its bound, with the line still waiting.
    writer.drain(50);
    EXPECT_TRUE(writer.pending());
    readAfterFiller();
    writer.drain(10000);
    EXPECT_FALSE(writer.pending());
    EXPECT_EQ(readAvailable(ends[0]), info("last words"));
}

// Each way of writing, on the descriptor it is for.
struct WayCase {
    const char* what;
    eWay way;
    bool priorities;
    const char* expected;
};

class LogWays : public ::testing::TestWithParam<WayCase> {};

TEST_P(LogWays, WriteEachLineWhole) {
    const WayCase& c = GetParam();
    int ends[2] = {-1, -1};
    if (c.way == eWay::Send) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    } else if (c.way == eWay::Blocking) {
        ends[0] = memfd_create("log", MFD_CLOEXEC);
        ends[1] = dup(ends[0]);
    } else {
        // A blocking pipe, as a shell hands it on: polled, never written without room.
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
    }
    {
        cLogWriter writer({ends[1], c.way, c.priorities, false});
        log(writer, "raw", cLog::LOG_RAW);
        log(writer, "info");
        log(writer, "warning", cLog::LOG_WARNING);
        log(writer, "error", cLog::LOG_ERROR);
        EXPECT_FALSE(writer.pending());
    }
    if (c.way == eWay::Blocking) lseek(ends[0], 0, SEEK_SET);
    EXPECT_EQ(readAvailable(ends[0]), c.expected);
    close(ends[0]);
    close(ends[1]);
}

const char kPlain[] =
    "raw\nVantorel: [INFO] info\nVantorel: [WARNING] warning\nVantorel: [ERROR] error\n";
// The journal's stream reads the priority in front and keeps the rest as the message.
const char kPrioritised[] =
    "<6>raw\n<6>Vantorel: [INFO] info\n<4>Vantorel: [WARNING] warning\n"
    "<3>Vantorel: [ERROR] error\n";

INSTANTIATE_TEST_SUITE_P(
    Ways, LogWays,
    ::testing::Values(WayCase{"socket", eWay::Send, false, kPlain},
                      WayCase{"journal_stream", eWay::Send, true, kPrioritised},
                      WayCase{"shared_pipe", eWay::Polled, false, kPlain},
                      WayCase{"regular_file", eWay::Blocking, false, kPlain}),
    [](const ::testing::TestParamInfo<WayCase>& param) { return std::string(param.param.what); });

// Four threads log at once into a stream that a slow reader takes a few bytes at a time, and
// a loop flushes when there is room: every line arrives whole and in its thread's order, or
// is counted; none is both, none is neither.
TEST(LogWriterThreads, EveryLineArrivesWholeInOrderOrIsCounted) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int small = 4096;
    setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    constexpr int kThreads = 4;
    constexpr int kLines = 400;
    cLogWriter writer({ends[1], eWay::Send, false, false}, 2048);
    cLog logger;
    logger.setLogLevel(cLog::LOG_INFO);
    logger.setOutput(&writer);

    std::atomic<int> running{kThreads};
    std::atomic<bool> drained{false};
    std::thread loop([&] {
        while (running > 0 || writer.pending()) {
            pollfd fds[2] = {{writer.wakeFd(), POLLIN, 0}, {writer.fd(), POLLOUT, 0}};
            poll(fds, writer.pending() ? 2 : 1, 5);
            writer.takeWake();
            writer.flush();
        }
        drained = true;
    });
    std::string received;
    std::thread reader([&] {
        char chunk[7];
        for (;;) {
            pollfd in{ends[0], POLLIN, 0};
            poll(&in, 1, 5);
            const ssize_t n = recv(ends[0], chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n > 0) received.append(chunk, static_cast<size_t>(n));
            if (n <= 0 && drained) return;
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) logger.log(cLog::LOG_INFO, "t%d n%d", t, i);
            --running;
        });
    }
    for (std::thread& thread : threads) thread.join();
    loop.join();
    reader.join();
    logger.setOutput(nullptr);

    // A line that comes after lost ones of its thread comes after their count too.
    int next[kThreads] = {};
    unsigned long long said = 0;
    unsigned long long skipped = 0;
    long long arrived = 0;
    size_t start = 0;
    while (start < received.size()) {
        const size_t end = received.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "a cut line at the end";
        const std::string line = received.substr(start, end - start);
        start = end + 1;
        int t = -1;
        int i = -1;
        unsigned long long lost = 0;
        if (std::sscanf(line.c_str(), "Vantorel: [INFO] t%d n%d", &t, &i) == 2) {
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_GE(i, next[t]) << "out of order: " << line;
            skipped += static_cast<unsigned long long>(i - next[t]);
            ASSERT_LE(skipped, said) << "lost lines not counted before " << line;
            next[t] = i + 1;
            ++arrived;
        } else {
            ASSERT_EQ(std::sscanf(line.c_str(), "Vantorel: [WARNING] %llu log line", &lost), 1)
                << "not a line of the log: " << line;
            said += lost;
        }
    }
    // The lines lost at the end of a thread are counted too, and nothing else.
    for (int t = 0; t < kThreads; ++t) skipped += static_cast<unsigned long long>(kLines - next[t]);
    EXPECT_EQ(skipped, said);
    EXPECT_GT(arrived, 0);
    close(ends[0]);
    close(ends[1]);
}

}  // namespace
