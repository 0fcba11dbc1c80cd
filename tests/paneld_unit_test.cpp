// The daemon's pieces that are pure logic or plain files: the status rounds' reply waits,
// the stored power-off request, and which socket directories a root daemon refuses.

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "app/core/cPanelState.h"
#include "app/core/cPowerOffLatch.h"
#include "app/core/cPowerOffStore.h"
#include "app/core/cStatusRounds.h"
#include "app/paneld/cDaemonLog.h"
#include "app/paneld/cListenSocket.h"
#include "app/protocol/EventFilter.h"
#include "app/protocol/EventFormat.h"

#include "panel/cPanelEventDecoder.h"

#include "base/cLog.h"
#include "base/cLogOutput.h"

namespace {

using Kind = protocol::QueryKind;

// The rounds with a clock of the test's own: each request goes out at the time asked.
class StatusRoundsWait : public ::testing::Test {
  protected:
    void ask(int client, int index, long long nowMs, long long waitMs) {
        rounds.ask(
            client, nullptr, Kind::Switches, {index}, nowMs,
            [&](Kind, int) {
                sentAt.push_back(nowMs);
                return nowMs;
            },
            waitMs);
    }
    // The clients whose queries ended by then, and whether each was answered.
    std::vector<std::pair<int, bool>> finished(long long nowMs) {
        std::vector<std::pair<int, bool>> ended;
        for (const cStatusRounds::Query& query : rounds.finished(nowMs))
            ended.emplace_back(query.owner, !query.answered.empty());
        return ended;
    }
    void reply(int index) { rounds.replied(Kind::Switches, index, {1, 0}); }

    cStatusRounds rounds;
    std::vector<long long> sentAt;
};

using Ended = std::vector<std::pair<int, bool>>;

TEST_F(StatusRoundsWait, LongWaitJoinsAShortOnesRequestAndOutlivesIt) {
    ask(1, 3, 0, 50);
    ask(2, 3, 10, 1000);
    EXPECT_EQ(sentAt, std::vector<long long>{0});
    EXPECT_EQ(rounds.nextDeadlineMs(), 50);
    EXPECT_EQ(finished(50), (Ended{{1, false}}));
    EXPECT_EQ(rounds.nextDeadlineMs(), 1000);
    // The late reply still answers the one that waits for it.
    EXPECT_EQ(finished(299), Ended{});
    reply(3);
    EXPECT_EQ(finished(300), (Ended{{2, true}}));
}

TEST_F(StatusRoundsWait, ShortWaitAsksAnewWhenTheRequestIsTooOldForIt) {
    ask(1, 3, 0, 1000);
    ask(2, 3, 100, 50);
    EXPECT_EQ(sentAt, (std::vector<long long>{0, 100}));
    EXPECT_EQ(finished(150), (Ended{{2, false}}));
    reply(3);
    EXPECT_EQ(finished(200), (Ended{{1, true}}));
}

TEST_F(StatusRoundsWait, RequestStaysInFlightWhileAnyQueryWaitsForIt) {
    ask(1, 3, 0, 1000);
    EXPECT_EQ(finished(500), Ended{});
    // Past the default wait, but the first query still waits: shared, not sent again.
    ask(2, 3, 600, 1000);
    EXPECT_EQ(sentAt, std::vector<long long>{0});
    EXPECT_EQ(finished(1000), (Ended{{1, false}, {2, false}}));
    // Nobody waits for it any more: the next query asks again.
    ask(3, 3, 1001, 50);
    EXPECT_EQ(sentAt, (std::vector<long long>{0, 1001}));
}

class PowerOffStoreFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char path[] = "/tmp/vantorel-store-XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        dir = path;
        dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dirFd, 0);
        store.attach(dirFd, "panel.sock.poweroff");
    }
    void TearDown() override {
        for (const char* name : {"panel.sock.poweroff", "panel.sock.poweroff.new", "target"})
            unlink((dir + "/" + name).c_str());
        close(dirFd);
        rmdir(dir.c_str());
    }
    std::string file() const { return dir + "/panel.sock.poweroff"; }
    void write(const std::string& path, const std::string& text, mode_t mode) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        fchmod(fd, mode);
        close(fd);
    }
    std::string read(const std::string& path) {
        std::string text(64, '\0');
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd < 0 ? 0 : ::read(fd, text.data(), text.size());
        if (fd >= 0) close(fd);
        text.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return text;
    }

    std::string dir;
    int dirFd = -1;
    cPowerOffStore store;
    std::string problem;
};

TEST_F(PowerOffStoreFile, SavedIsLoadedUntilCleared) {
    EXPECT_FALSE(store.load(problem));
    EXPECT_EQ(problem, "");
    // One left half made by a crash is no obstacle.
    write(file() + ".new", "", 0600);
    ASSERT_TRUE(store.save(problem)) << problem;
    struct stat saved {};
    ASSERT_EQ(lstat(file().c_str(), &saved), 0);
    EXPECT_EQ(saved.st_mode & 07777, 0600u);
    EXPECT_NE(access((file() + ".new").c_str(), F_OK), 0);
    EXPECT_TRUE(store.load(problem));
    ASSERT_TRUE(store.clear(problem)) << problem;
    EXPECT_FALSE(store.load(problem));
    EXPECT_TRUE(store.clear(problem)) << "clearing nothing is no failure";
}

// What someone else put at the name is no request, and is not written through.
TEST_F(PowerOffStoreFile, ForeignFilesAreNoRequest) {
    struct Row {
        const char* what;
        std::function<void()> plant;
    };
    const Row rows[] = {
        {"a symbolic link to a request",
         [&] {
             write(dir + "/target", "poweroff\n", 0600);
             ASSERT_EQ(symlink((dir + "/target").c_str(), file().c_str()), 0);
         }},
        {"a file others may write", [&] { write(file(), "poweroff\n", 0622); }},
        {"a torn file", [&] { write(file(), "power", 0600); }},
        {"a file of another user",
         [&] {
             write(file(), "poweroff\n", 0600);
             ASSERT_EQ(chown(file().c_str(), 61234, 61234), 0);
         }},
        {"a directory", [&] { ASSERT_EQ(mkdir(file().c_str(), 0700), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.plant();
        EXPECT_FALSE(store.load(problem));
        EXPECT_NE(problem, "");
        rmdir(file().c_str());
        unlink(file().c_str());
    }
    // A link planted at the name is replaced, not followed.
    write(dir + "/target", "mine\n", 0600);
    ASSERT_EQ(symlink((dir + "/target").c_str(), file().c_str()), 0);
    ASSERT_TRUE(store.save(problem)) << problem;
    EXPECT_EQ(read(dir + "/target"), "mine\n");
    struct stat saved {};
    ASSERT_EQ(lstat(file().c_str(), &saved), 0);
    EXPECT_TRUE(S_ISREG(saved.st_mode));
    EXPECT_TRUE(store.load(problem));
}

TEST(SocketDirectory, RootServesOnlyWhereNobodyElseMayWrite) {
    struct Row {
        mode_t mode;
        uid_t uid;
        gid_t gid;
        bool safe;
    };
    const Row rows[] = {
        {0755, 0, 0, true},         // the shipped unit's runtime directory
        {0700, 0, 0, true},         // a test's own, made by mkdtemp
        {0775, 0, 0, true},         // root's group may write
        {0755, 0, 123, true},       // another group that may only read
        {0777, 0, 0, false},        // everyone may write
        {01777, 0, 0, false},       // sticky, still others may plant at the path first
        {0775, 0, 123, false},      // another group may write
        {0755, 1000, 1000, false},  // another user's
    };
    for (const Row& row : rows) {
        struct stat directory {};
        directory.st_mode = S_IFDIR | row.mode;
        directory.st_uid = row.uid;
        directory.st_gid = row.gid;
        EXPECT_EQ(cListenSocket::unsafeForRoot(directory).empty(), row.safe)
            << std::oct << row.mode << std::dec << " " << row.uid << ":" << row.gid;
    }
}

}  // namespace

namespace {

panel::Event eventOf(panel::Message message) {
    panel::Event event;
    event.message = std::move(message);
    event.at = {1700000000, 250000000};
    return event;
}

// The rounds read their replies off the link's events: the reply of the query's kind and
// index answers it, an event or a reply of another kind does not.
TEST(StatusRoundsEvents, OnlyTheRightReplyAnswersAQuery) {
    struct Case {
        const char* what;
        Kind kind;
        panel::Message message;
        bool answers;
        int value;
        int hold;
    };
    const Case cases[] = {
        {"switch reply", Kind::Switches, panel::SwitchState{5, 0, 5, true, true}, true, 1, 0},
        {"switch event", Kind::Switches, panel::SwitchState{5, 0, 5, true, false}, false, 0, 0},
        {"other switch", Kind::Switches, panel::SwitchState{6, 0, 6, true, true}, false, 0, 0},
        {"gpio reply", Kind::Gpio, panel::GpioLevel{5, 1, true, 3}, true, 1, 3},
        {"gpio event", Kind::Gpio, panel::GpioLevel{5, 1, false, 0}, false, 0, 0},
        {"analog reply", Kind::Analog, panel::AnalogValue{panel::AnalogSource::Reply, 5, 677}, true,
         677, 0},
        {"raw for analog", Kind::Analog, panel::AnalogValue{panel::AnalogSource::RawReply, 5, 677},
         false, 0, 0},
        {"raw reply", Kind::AnalogRaw, panel::AnalogValue{panel::AnalogSource::RawReply, 5, 9},
         true, 9, 0},
        {"analog event", Kind::AnalogRaw, panel::AnalogValue{panel::AnalogSource::Event, 5, 9},
         false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cStatusRounds rounds;
        rounds.ask(1, nullptr, c.kind, {5}, 0, [](Kind, int) { return 0LL; });
        rounds.panelEvent(eventOf(c.message));
        // Before the wait ends only a complete query is finished.
        const std::vector<cStatusRounds::Query> done = rounds.finished(1);
        ASSERT_EQ(done.size(), c.answers ? 1u : 0u);
        if (!c.answers) continue;
        ASSERT_EQ(done[0].answered.count(5), 1u);
        EXPECT_EQ(done[0].answered.at(5).value, c.value);
        EXPECT_EQ(done[0].answered.at(5).hold, c.hold);
    }
}

// The latch answers its waiters on the right guard only, once, stores the request first, and
// answers later waiters at once; a waiter that went is not answered.
class PowerOffLatchTest : public PowerOffStoreFile {
  protected:
    void SetUp() override {
        PowerOffStoreFile::SetUp();
        ASSERT_TRUE(latch.attach(dirFd, "panel.sock.poweroff", problem)) << problem;
    }
    cPowerOffLatch latch;
};

TEST_F(PowerOffLatchTest, RightGuardLatchesStoresAndAnswersEveryWaiterOnce) {
    std::vector<int> answered;
    bool storedWhenAnswered = false;
    EXPECT_TRUE(latch.wait(1, [&] {
        answered.push_back(1);
        storedWhenAnswered = access(file().c_str(), F_OK) == 0;
    }));
    EXPECT_FALSE(latch.wait(1, [&] { answered.push_back(99); })) << "one wait per client";
    EXPECT_TRUE(latch.wait(2, [&] { answered.push_back(2); }));
    EXPECT_TRUE(latch.wait(3, [&] { answered.push_back(3); }));
    latch.forget(3);
    latch.panelEvent(eventOf(panel::PowerOffRequest{false}));
    latch.panelEvent(eventOf(panel::SwitchState{}));
    EXPECT_TRUE(answered.empty()) << "a wrong guard is never acted on";
    EXPECT_FALSE(latch.latched());
    latch.panelEvent(eventOf(panel::PowerOffRequest{true}));
    EXPECT_EQ(answered, (std::vector<int>{1, 2}));
    EXPECT_TRUE(storedWhenAnswered) << "stored before any waiter hears of it";
    latch.panelEvent(eventOf(panel::PowerOffRequest{true}));
    EXPECT_EQ(answered.size(), 2u) << "answered once";
    latch.wait(4, [&] { answered.push_back(4); });
    EXPECT_EQ(answered.back(), 4) << "a later waiter is answered at once";
}

// Nothing the log does (a reader that stopped, once) may come between the request and its
// waiters: the line comes after the answers.
TEST_F(PowerOffLatchTest, TheRequestIsLoggedAfterItsWaitersAreAnswered) {
    bool answered = false;
    std::vector<std::string> said;
    latch.setLog([&](cLog::eLogLevel, const std::string& text) {
        said.push_back(text + (answered ? " (answered)" : ""));
    });
    latch.wait(1, [&] { answered = true; });
    latch.panelEvent(eventOf(panel::PowerOffRequest{true}));
    EXPECT_EQ(said, (std::vector<std::string>{"the sub-CPU asks for power-off (answered)"}));
}

TEST_F(PowerOffLatchTest, StoredRequestLatchesANewLatchUntilCleared) {
    latch.panelEvent(eventOf(panel::PowerOffRequest{true}));
    cPowerOffLatch restarted;
    ASSERT_TRUE(restarted.attach(dirFd, "panel.sock.poweroff", problem)) << problem;
    EXPECT_TRUE(restarted.latched());
    ASSERT_TRUE(restarted.clear(problem)) << problem;
    EXPECT_FALSE(restarted.latched());
    cPowerOffLatch after;
    ASSERT_TRUE(after.attach(dirFd, "panel.sock.poweroff", problem)) << problem;
    EXPECT_FALSE(after.latched());
}

// Every packet the decoder makes an event of, written by the daemon, read back by a client and
// written as a monitor line, gives the line the direct monitor writes from the packet itself.
TEST(EventForms, DaemonLineReadBackGivesTheDirectMonitorsLine) {
    std::vector<panel::Event> events;
    cPanelEventDecoder decoder([&](const panel::Event& event) { events.push_back(event); });
    const unsigned char packets[][subcpu::kPacketSize] = {
        {0x80, 0x00, 0x05, 0x01},
        {0xD5, 0x01, 0x02, 0x03},
        {0xF0, 0x01, 0x02, 0x03},
    };
    decoder.ReceivedSwitchOn(0, 5);
    decoder.ReceivedPacket(packets[0]);
    decoder.ReceivedPacket(packets[1]);
    decoder.ReceivedEncoder(3, -1);
    decoder.ReceivedPacket(packets[2]);
    decoder.ReceivedReplyGpioStatus(4, 1, 2);
    decoder.ReceivedPacket(packets[2]);
    decoder.ReceivedLineHangup();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<panel::SwitchState>(events[0].message));
    EXPECT_TRUE(std::holds_alternative<panel::LineDown>(events[4].message));
    EXPECT_FALSE(events[4].hasPacket);
    for (panel::Event& event : events) event.at = {1700000000, 250123000};
    EXPECT_EQ(protocol::eventLine(events[0], true),
              "{\"class\":\"event\",\"time\":1700000000.250123,\"event\":\"switch\",\"index\":5,"
              "\"row\":0,\"column\":5,\"state\":\"on\",\"raw\":\"80 00 05 01\"}\n");
    for (const panel::Event& event : events) {
        for (bool raw : {false, true}) {
            const std::string line = protocol::eventLine(event, raw);
            SCOPED_TRACE(line);
            panel::Event read;
            ASSERT_TRUE(protocol::eventFromJson(nlohmann::ordered_json::parse(line), read));
            for (protocol::MonitorForm form :
                 {protocol::MonitorForm::Text, protocol::MonitorForm::Json})
                EXPECT_EQ(protocol::monitorLine(read, form, true),
                          protocol::monitorLine(event, form, raw));
        }
    }
}

// The state a watch starts with: the last word on each switch, GPIO line and analog channel,
// from events and replies alike, as events (never replies) marked initial, at the time they
// came; switches only while on; raw values are another scale and stay out.
TEST(PanelState, SnapshotIsTheLastWordOnEach) {
    cPanelState state;
    EXPECT_TRUE(state.snapshot().empty());
    const auto at = [](panel::Message message, long seconds) {
        panel::Event event = eventOf(std::move(message));
        event.at.tv_sec = seconds;
        event.hasPacket = true;
        return event;
    };
    state.panelEvent(at(panel::SwitchState{17, 2, 1, true, false}, 1));
    state.panelEvent(at(panel::SwitchState{3, 0, 3, true, true}, 2));
    state.panelEvent(at(panel::SwitchState{4, 0, 4, true, false}, 3));
    state.panelEvent(at(panel::SwitchState{4, 0, 4, false, true}, 4));
    state.panelEvent(at(panel::GpioLevel{9, 1, true, 1}, 5));
    state.panelEvent(at(panel::AnalogValue{panel::AnalogSource::Event, 5, 100}, 6));
    state.panelEvent(at(panel::AnalogValue{panel::AnalogSource::Reply, 5, 512}, 7));
    state.panelEvent(at(panel::AnalogValue{panel::AnalogSource::RawReply, 6, 77}, 8));
    state.panelEvent(at(panel::EncoderStep{3, 1}, 9));
    std::vector<std::string> lines;
    for (const panel::Event& event : state.snapshot()) {
        EXPECT_TRUE(event.initial);
        EXPECT_FALSE(event.hasPacket);
        lines.push_back(protocol::eventLine(event, true));
    }
    EXPECT_EQ(lines, std::vector<std::string>({
                         R"({"class":"event","time":2.250000,"event":"switch","index":3,"row":0,)"
                         R"("column":3,"state":"on","initial":true})"
                         "\n",
                         R"({"class":"event","time":1.250000,"event":"switch","index":17,"row":2,)"
                         R"("column":1,"state":"on","initial":true})"
                         "\n",
                         R"({"class":"event","time":5.250000,"event":"gpio","line":9,"level":1,)"
                         R"("initial":true})"
                         "\n",
                         R"({"class":"event","time":7.250000,"event":"analog","channel":5,)"
                         R"("value":512,"initial":true})"
                         "\n",
                     }));
}

// Which events a watch lets through: by name, by index, replies only when asked or named,
// the line's own always.
TEST(EventFilterTest, NamesIndicesAndReplies) {
    const panel::Message switch3 = panel::SwitchState{3, 0, 3, true, false};
    const panel::Message reply3 = panel::SwitchState{3, 0, 3, true, true};
    const panel::Message encoder3 = panel::EncoderStep{3, -1};
    const panel::Message gpioReply3 = panel::GpioLevel{3, 1, true, 0};
    const panel::Message version = panel::VersionReply{1, 5, 12};
    const panel::Message pressure = panel::KeyPressure{panel::Keyboard::First, 64};
    const panel::Message lineDown = panel::LineDown{"gone"};
    struct Case {
        const char* what;
        protocol::EventFilter filter;
        std::vector<bool> passes;  // switch3, reply3, encoder3, gpioReply3, version, pressure,
                                   // lineDown
    };
    const Case cases[] = {
        {"none", {}, {true, false, true, false, false, true, true}},
        {"replies", {{}, {}, true}, {true, true, true, true, true, true, true}},
        {"switch", {{"switch"}, {}, false}, {true, false, false, false, false, false, true}},
        {"switch, replies", {{"switch"}, {}, true}, {true, true, false, false, false, false, true}},
        {"switch-reply",
         {{"switch-reply"}, {}, false},
         {false, true, false, false, false, false, true}},
        {"index 3", {{}, {3}, false}, {true, false, true, false, false, false, true}},
        {"index 3, replies", {{}, {3}, true}, {true, true, true, true, false, false, true}},
        {"index 4", {{}, {4}, true}, {false, false, false, false, false, false, true}},
        {"version-reply",
         {{"version-reply"}, {}, false},
         {false, false, false, false, true, false, true}},
    };
    const panel::Message messages[] = {switch3, reply3,   encoder3, gpioReply3,
                                       version, pressure, lineDown};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<bool> passes;
        for (const panel::Message& message : messages)
            passes.push_back(c.filter.passes(eventOf(message)));
        EXPECT_EQ(passes, c.passes);
    }
}

// The daemon's log on whatever its standard error is: written without waiting, and without
// changing the flags of an open file that the shell and other processes share.
struct LogTargetCase {
    const char* what;
    // The standard error to try, and where its lines are read.
    std::function<void(int& stderrFd, int& readFd)> make;
    cLogWriter::eWay way;
    bool reopened;
};

class DaemonLogTarget : public ::testing::TestWithParam<LogTargetCase> {};

TEST_P(DaemonLogTarget, WritesWithoutChangingTheSharedFlags) {
    const LogTargetCase& c = GetParam();
    int given = -1;
    int readFd = -1;
    c.make(given, readFd);
    ASSERT_GE(given, 0);
    unsetenv("JOURNAL_STREAM");
    const int flagsBefore = fcntl(given, F_GETFL);
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(given, STDERR_FILENO);
    cLogWriter::eWay way = cLogWriter::eWay::Blocking;
    bool reopened = false;
    {
        cDaemonLog log;
        way = log.writer().way();
        reopened = log.writer().fd() != STDERR_FILENO;
        cLog::getInstance()->setLogLevel(cLog::LOG_INFO);
        cLog::getInstance()->log(cLog::LOG_INFO, "%s", "through");
        cLog::getInstance()->setLogLevel(static_cast<cLog::eLogLevel>(-1));
        EXPECT_FALSE(log.writer().pending());
    }
    const int flagsAfter = fcntl(STDERR_FILENO, F_GETFL);
    dup2(saved, STDERR_FILENO);
    close(saved);
    EXPECT_EQ(way, c.way);
    EXPECT_EQ(reopened, c.reopened);
    EXPECT_EQ(flagsAfter, flagsBefore);
    std::string text(64, '\0');
    const ssize_t got = way == cLogWriter::eWay::Blocking ? pread(readFd, &text[0], text.size(), 0)
                                                          : read(readFd, &text[0], text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_EQ(text, "Vantorel: [INFO] through\n");
    close(given);
    if (readFd != given) close(readFd);
}

const LogTargetCase kLogTargets[] = {
    {"socket",
     [](int& fd, int& readFd) {
         int pair[2];
         socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
         fd = pair[0];
         readFd = pair[1];
     },
     cLogWriter::eWay::Send, false},
    {"pipe",
     [](int& fd, int& readFd) {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) == 0) {
             readFd = ends[0];
             fd = ends[1];
         }
     },
     cLogWriter::eWay::Write, true},
    {"terminal",
     [](int& fd, int& readFd) {
         readFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
         grantpt(readFd);
         unlockpt(readFd);
         fd = open(ptsname(readFd), O_WRONLY | O_NOCTTY | O_CLOEXEC);
         termios raw{};
         tcgetattr(fd, &raw);
         cfmakeraw(&raw);
         tcsetattr(fd, TCSANOW, &raw);
     },
     cLogWriter::eWay::Write, true},
    {"file",
     [](int& fd, int& readFd) {
         fd = memfd_create("log", MFD_CLOEXEC);
         readFd = fd;
     },
     cLogWriter::eWay::Blocking, false},
};

INSTANTIATE_TEST_SUITE_P(StandardErrors, DaemonLogTarget, ::testing::ValuesIn(kLogTargets),
                         [](const ::testing::TestParamInfo<LogTargetCase>& param) {
                             return param.param.what;
                         });

}  // namespace
