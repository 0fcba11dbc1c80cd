#include "base/cThread.h"

#include <cerrno>
#include <cstdint>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VANTOREL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTOREL_ADDRESS_SANITIZER 1
#endif
#endif
#ifdef VANTOREL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#endif

namespace {

// A standard CPU set: 1024 CPUs, 128 bytes.
constexpr int kCpuSetCpus = 1024;
static_assert(sizeof(cpu_set_t) == kCpuSetCpus / 8, "cpu_set_t is expected to hold 1024 CPUs");

int reduceCore(int core) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 0) return 0;
    if (online == 0) return core;
    return static_cast<int>(core % online);
}

#ifdef VANTOREL_ADDRESS_SANITIZER
// Cancellation and pthread_exit unwind the thread's frames behind AddressSanitizer's back:
// the red zones of the dead frames stay marked, and the thread's exit code, which runs on the
// same stack afterwards, would be reported as overflowing them. A thread-specific value's
// destructor runs after all of the thread's own frames are gone, so it clears the whole stack.
pthread_key_t stackKey;
pthread_once_t stackKeyOnce = PTHREAD_ONCE_INIT;

void clearStackShadow(void*) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) __asan_unpoison_memory_region(low, size);
    pthread_attr_destroy(&attr);
}

void clearStackShadowAtExit() {
    pthread_once(&stackKeyOnce, [] { pthread_key_create(&stackKey, clearStackShadow); });
    pthread_setspecific(stackKey, &stackKey);
}
#else
void clearStackShadowAtExit() {}
#endif

}  // namespace

cThread::cThread() { sem_init(&startGate, 0, 0); }

cThread::~cThread() {
    // Last resort for owners that did not join: the thread must not outlive the object.
    stopThread();
    joinStoppedThread();
    sem_destroy(&startGate);
}

int cThread::startThread() {
    startError = createThread();
    if (startError != 0) return -1;
    int named = pthread_setname_np(threadId, threadName.c_str());
    sem_post(&startGate);
    return named == 0 ? 0 : -1;
}

int cThread::createThread() {
    if (isRunning) return EBUSY;
    joinStoppedThread();

    pthread_attr_t attr;
    if (int error = pthread_attr_init(&attr)) return error;
    struct AttrGuard {
        pthread_attr_t* a;
        ~AttrGuard() { pthread_attr_destroy(a); }
    } guard{&attr};

    if (int error = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED)) return error;
    if (int error = pthread_attr_setschedpolicy(&attr, schedFifo ? SCHED_FIFO : SCHED_RR))
        return error;
    sched_param param{};
    param.sched_priority = threadPriority;
    if (int error = pthread_attr_setschedparam(&attr, &param)) return error;

    if (threadCore >= 0) {
        threadCore = reduceCore(threadCore);
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        if (threadCore < kCpuSetCpus) CPU_SET(threadCore, &cpus);
        pthread_attr_setaffinity_np(&attr, sizeof(cpus), &cpus);  // best effort
    }

    // A thread cancelled before it passed the gate leaves a token behind.
    while (sem_trywait(&startGate) == 0) {
    }
    isRunning = true;
    if (int error = pthread_create(&threadId, &attr, local_thread_func, this)) {
        isRunning = false;
        return error;
    }
    joinable = true;
    return 0;
}

int cThread::stopThread() {
    if (isRunning) {
        pthread_cancel(threadId);
        isRunning = false;
    }
    return 0;
}

int cThread::waitThreadTermination() {
    if (!joinable) return -1;
    void* exitValue = nullptr;
    if (pthread_join(threadId, &exitValue) != 0) return -1;
    joinable = false;
    isRunning = false;
    // The low 32 bits of the exit value; a cancelled thread exits with (void*)-1.
    return static_cast<int>(reinterpret_cast<intptr_t>(exitValue));
}

void cThread::joinStoppedThread() {
    if (joinable && !isRunning) waitThreadTermination();
}

int cThread::getPid() { return static_cast<int>(getpid()); }

int cThread::getTid() { return static_cast<int>(syscall(SYS_gettid)); }

int cThread::getMaxNumberOfLogicCore() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int cThread::getMaxNumberOfHardCore() { return getMaxNumberOfLogicCore() / 2; }

int cThread::getMaxNumberOfHyperThreading() { return 2; }

void cThread::printThreadAttribute() {
    // Reads the scheduling settings the thread really got; kept silent on purpose.
    sched_param param{};
    sched_getparam(0, &param);
    int policy = 0;
    pthread_getschedparam(pthread_self(), &policy, &param);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof(cpus), &cpus);
}

void cThread::funcThread() {
    clearStackShadowAtExit();
    // Wait until the creator has named this thread (a cancellation point, too).
    while (sem_wait(&startGate) != 0) {
    }
    printThreadAttribute();
    int result = runLoop();
    pthread_exit(reinterpret_cast<void*>(static_cast<intptr_t>(result)));
}

void* cThread::local_thread_func(void* arg) { static_cast<cThread*>(arg)->funcThread(); }
