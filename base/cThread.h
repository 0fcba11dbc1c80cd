#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <string>

#include "base/cThreadRunnable.h"

// A POSIX thread with explicit real-time scheduling (SCHED_FIFO or SCHED_RR), a fixed
// priority, optional pinning to one core and a name. A subclass provides runLoop().
//
// The thread is stopped by cancellation, which takes effect at the next cancellation point
// (a blocking read, a sleep). Cancellation does not wait, so an owner always joins after
// it: a subclass whose runLoop() uses its own members calls stopThread() and
// waitThreadTermination() in its own destructor, because by the time ~cThread() runs the
// subclass part is already gone. ~cThread() cancels and joins as a last resort.
//
// The settings and the state are owned by the thread that calls these operations; the new
// thread never touches them.
class cThread : public cThreadRunnable {
  public:
    cThread();
    ~cThread() override;

    cThread(const cThread&) = delete;
    cThread& operator=(const cThread&) = delete;

    void setThreadPriority(int priority) { threadPriority = priority; }
    void setThreadCore(int core) { threadCore = core; }
    void setThreadName(std::string name) { threadName = name; }
    void setSchedFifo(bool fifo) { schedFifo = fifo; }
    int getThreadPriority() const { return threadPriority; }
    int getThreadCore() const { return threadCore; }
    bool getSchedFifo() const { return schedFifo; }
    std::string getThreadName() const { return threadName; }

    // 0 when the thread was created and named, -1 otherwise. Refused (-1, nothing created)
    // while a thread of this object runs.
    int startThread();
    // Why the last startThread() created no thread: the error number of the step that failed
    // (EPERM from pthread_create without the right to real-time scheduling, EINVAL for a
    // priority outside 1..99, EBUSY while a thread runs); 0 when it created one.
    int getStartError() const { return startError; }
    // Requests cancellation of a running thread; does not wait. Always 0.
    int stopThread();
    // Joins the thread: its runLoop() result, -1 if it was cancelled, or -1 when there is
    // no thread to join (never created, or already joined).
    int waitThreadTermination();

    static int getPid();
    static int getTid();
    static int getMaxNumberOfLogicCore();
    static int getMaxNumberOfHardCore();
    static int getMaxNumberOfHyperThreading();
    static void printThreadAttribute();

    [[noreturn]] void funcThread();
    [[noreturn]] static void* local_thread_func(void* arg);

  private:
    // Everything of startThread() up to a created thread; 0 or the error number.
    int createThread();
    void joinStoppedThread();

    int threadPriority = 0;
    int threadCore = -1;
    bool schedFifo = true;
    bool isRunning = false;
    int startError = 0;
    pthread_t threadId{};
    std::string threadName = "Thread";

    // A created thread that has not been joined yet; it is joined exactly once.
    bool joinable = false;
    // Holds the new thread back until it has been named, so that naming never races
    // against a runLoop() that returns at once.
    sem_t startGate{};
};
