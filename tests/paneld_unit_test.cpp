// The daemon's pieces that are pure logic or plain files: the status rounds' reply waits,
// the stored power-off request, and which socket directories a root daemon refuses.

#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/paneld/cListenSocket.h"
#include "app/paneld/cPowerOffStore.h"
#include "app/paneld/cStatusRounds.h"

namespace {

// The rounds with a clock of the test's own: each request goes out at the time asked.
class StatusRoundsWait : public ::testing::Test {
  protected:
    void ask(int client, int index, long long nowMs, long long waitMs) {
        rounds.ask(
            client, client, cStatusRounds::SWITCH, {index}, nowMs,
            [&](cStatusRounds::eKind, int) {
                sentAt.push_back(nowMs);
                return nowMs;
            },
            waitMs);
    }
    // The clients whose queries ended by then, and whether each was answered.
    std::vector<std::pair<int, bool>> finished(long long nowMs) {
        std::vector<std::pair<int, bool>> ended;
        for (const cStatusRounds::Query& query : rounds.finished(nowMs))
            ended.emplace_back(query.client, !query.answered.empty());
        return ended;
    }
    void reply(int index) { rounds.replied(cStatusRounds::SWITCH, index, {1, 0}); }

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
