#include <atomic>
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include "base/cThread.h"

#include "tests/support/TestEnv.h"

namespace {

// A started thread is in its body at once; a loaded machine gets this long.
constexpr int kThreadBoundMs = 10000;

// A thread whose body is given by the test; it joins its thread before its members go.
class TestThread : public cThread {
  public:
    explicit TestThread(std::function<int()> body) : body_(std::move(body)) {}
    ~TestThread() override {
        stopThread();
        waitThreadTermination();
    }
    int runLoop() override {
        entered++;
        return body_();
    }
    std::atomic<int> entered{0};

  private:
    std::function<int()> body_;
};

// A body that stays until cancelled: it waits in pause(), a cancellation point, for ever.
int untilCancelled() {
    for (;;) pause();
}

struct Observed {
    int policy = -1;
    int priority = -1;
    char name[32] = {};
    cpu_set_t cpus{};
};

TEST(Thread, RunsUntilStoppedAndJoinsAsCancelled) {
    REQUIRE_REALTIME();
    TestThread thread(untilCancelled);
    thread.setThreadPriority(5);
    ASSERT_EQ(thread.startThread(), 0);
    EXPECT_EQ(thread.stopThread(), 0);
    EXPECT_EQ(thread.waitThreadTermination(), -1);  // a cancelled thread's exit value
    EXPECT_EQ(thread.waitThreadTermination(), -1);  // never joined twice
}

TEST(Thread, ExitValueOfRunLoopAndNoNamingRace) {
    REQUIRE_REALTIME();
    // A body that returns at once must not make the naming of its thread fail.
    for (int i = 0; i < 50; ++i) {
        TestThread thread([] { return 7; });
        thread.setThreadPriority(1);
        ASSERT_EQ(thread.startThread(), 0) << "round " << i;
        ASSERT_EQ(thread.waitThreadTermination(), 7);
    }
}

TEST(Thread, SchedulingPolicyPriorityAndName) {
    REQUIRE_REALTIME();
    struct Case {
        bool fifo;
        int priority;
        int policy;
    };
    for (const Case& c : {Case{true, 5, SCHED_FIFO}, Case{false, 9, SCHED_RR}}) {
        Observed seen;
        TestThread thread([&seen] {
            sched_param param{};
            pthread_getschedparam(pthread_self(), &seen.policy, &param);
            seen.priority = param.sched_priority;
            pthread_getname_np(pthread_self(), seen.name, sizeof(seen.name));
            return 0;
        });
        thread.setSchedFifo(c.fifo);
        thread.setThreadPriority(c.priority);
        ASSERT_EQ(thread.startThread(), 0);
        ASSERT_EQ(thread.waitThreadTermination(), 0);
        EXPECT_EQ(seen.policy, c.policy);
        EXPECT_EQ(seen.priority, c.priority);
        EXPECT_STREQ(seen.name, "Thread");
    }
}

TEST(Thread, PriorityZeroIsRefusedAndCreatesNothing) {
    TestThread thread([] { return 0; });
    EXPECT_EQ(thread.startThread(), -1);
    EXPECT_EQ(thread.getStartError(), EINVAL);  // real-time priorities are 1..99
    EXPECT_EQ(thread.entered, 0);
    EXPECT_EQ(thread.waitThreadTermination(), -1);
}

TEST(Thread, CoreIsReducedModuloOnlineProcessors) {
    REQUIRE_REALTIME();
    const int online = cThread::getMaxNumberOfLogicCore();
    ASSERT_GT(online, 0);
    const int expected = (online + 1) % online;
    Observed seen;
    TestThread thread([&seen] { return sched_getaffinity(0, sizeof(seen.cpus), &seen.cpus); });
    // Above a real-time hog at priority 1 that may hold the core it is pinned to.
    thread.setThreadPriority(2);
    thread.setThreadCore(online + 1);
    ASSERT_EQ(thread.startThread(), 0);
    ASSERT_EQ(thread.waitThreadTermination(), 0);
    EXPECT_EQ(thread.getThreadCore(), expected);
    EXPECT_EQ(CPU_COUNT(&seen.cpus), 1);
    EXPECT_TRUE(CPU_ISSET(expected, &seen.cpus));
}

TEST(Thread, NoPinningByDefault) {
    REQUIRE_REALTIME();
    cpu_set_t process;
    sched_getaffinity(0, sizeof(process), &process);
    Observed seen;
    TestThread thread([&seen] { return sched_getaffinity(0, sizeof(seen.cpus), &seen.cpus); });
    thread.setThreadPriority(1);
    ASSERT_EQ(thread.startThread(), 0);
    ASSERT_EQ(thread.waitThreadTermination(), 0);
    EXPECT_EQ(thread.getThreadCore(), -1);
    EXPECT_TRUE(CPU_EQUAL(&process, &seen.cpus));
}

TEST(Thread, OverlongNameFailsTheStartButTheThreadRuns) {
    REQUIRE_REALTIME();
    std::atomic<bool> ran{false};
    TestThread thread([&ran] {
        ran = true;
        return untilCancelled();
    });
    thread.setThreadPriority(1);
    thread.setThreadName("SixteenCharsLong");
    EXPECT_EQ(thread.startThread(), -1);
    ASSERT_TRUE(testenv::eventually([&ran] { return ran.load(); }, kThreadBoundMs));
    EXPECT_EQ(thread.stopThread(), 0);
    EXPECT_EQ(thread.waitThreadTermination(), -1);
}

TEST(Thread, SecondStartWhileRunningCreatesNoSecondThread) {
    REQUIRE_REALTIME();
    TestThread thread(untilCancelled);
    thread.setThreadPriority(1);
    auto waitForEntries = [&thread](int count) {
        return testenv::eventually([&] { return thread.entered >= count; }, kThreadBoundMs);
    };
    ASSERT_EQ(thread.startThread(), 0);
    EXPECT_EQ(thread.getStartError(), 0);
    ASSERT_TRUE(waitForEntries(1));
    EXPECT_EQ(thread.startThread(), -1);
    EXPECT_EQ(thread.getStartError(), EBUSY);
    // A stopped thread is joined before a new one starts.
    thread.stopThread();
    ASSERT_EQ(thread.startThread(), 0);
    EXPECT_EQ(thread.getStartError(), 0);
    ASSERT_TRUE(waitForEntries(2));
    thread.stopThread();
    EXPECT_EQ(thread.waitThreadTermination(), -1);
    EXPECT_EQ(thread.entered, 2);
}

TEST(Thread, OperationsWithoutAThread) {
    TestThread thread([] { return 0; });
    EXPECT_EQ(thread.stopThread(), 0);
    EXPECT_EQ(thread.waitThreadTermination(), -1);
    EXPECT_EQ(thread.getThreadPriority(), 0);
    EXPECT_EQ(thread.getThreadCore(), -1);
    EXPECT_TRUE(thread.getSchedFifo());
    EXPECT_EQ(thread.getThreadName(), "Thread");
    EXPECT_EQ(cThread::getPid(), getpid());
    EXPECT_EQ(cThread::getTid(), getpid());  // called on the main thread
    EXPECT_EQ(cThread::getMaxNumberOfHardCore(), cThread::getMaxNumberOfLogicCore() / 2);
    EXPECT_EQ(cThread::getMaxNumberOfHyperThreading(), 2);
}

TEST(Thread, DestructionStopsAndJoinsARunningThread) {
    REQUIRE_REALTIME();
    std::atomic<bool> unwound{false};
    {
        struct Flag {
            std::atomic<bool>* f;
            ~Flag() { *f = true; }
        };
        TestThread thread([&unwound]() -> int {
            Flag flag{&unwound};
            return untilCancelled();
        });
        thread.setThreadPriority(1);
        ASSERT_EQ(thread.startThread(), 0);
        // In its body: a thread cancelled before it got there would have nothing to unwind.
        ASSERT_TRUE(testenv::eventually([&] { return thread.entered > 0; }, kThreadBoundMs));
    }
    // Cancellation unwound the thread's frames before the object went away.
    EXPECT_TRUE(unwound);
}

}  // namespace
