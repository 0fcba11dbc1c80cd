/*
 * Runs a program as a child whose output and error go to memory files, and watches both against a
 * monotonic clock. start() makes the descriptors and forks; the two line-waiting methods then
 * reread the whole output file on each round and ask hasEnded(), which collects the child through
 * reap() once it is gone. After that, ended keeps signal(), cpuMs() and the destructor from using
 * a pid the system may have given to another process. The output texts enter the result only in
 * wait().
 */
#include "tests/support/Process.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/TestEnv.h"

namespace testenv {

namespace {

double nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The child writes through the same open file description, so the offset is shared: seeking to the
// end leaves it where the child goes on writing, and pread reads from 0 without moving it. A short
// read gives an empty text, not a partial one.
std::string readAll(int fd) {
    std::string text;
    if (fd < 0) return text;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size <= 0) return text;
    text.resize(static_cast<size_t>(size));
    if (pread(fd, text.data(), text.size(), 0) != size) text.clear();
    return text;
}

// The setting from the environment if given there, else the one built in.
std::string setting(const char* name, const char* builtIn) {
    // A variable that is set but empty still wins over the built-in value, which lets the
    // environment switch an emulator off.
    const char* value = std::getenv(name);
    return value ? value : builtIn;
}

// The emulator and its arguments, split at blanks.
std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    std::istringstream in(setting("VANTOREL_TEST_EMULATOR", VANTOREL_TEST_EMULATOR));
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

std::string programPath(const std::string& program) {
    return setting("VANTOREL_BIN_DIR", VANTOREL_BIN_DIR) + "/" + program;
}

bool emulated() { return !emulatorWords().empty(); }

std::vector<std::string> programCommand(const std::string& program) {
    std::vector<std::string> words = emulatorWords();
    words.push_back(programPath(program));
    return words;
}

Process::~Process() {
    // Without the waitpid the killed child would stay a zombie for as long as the test program
    // runs.
    if (child > 0 && !ended) {
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
    }
    closeInput();
    if (outFd >= 0) close(outFd);
    if (errFd >= 0) close(errFd);
}

std::string Process::start(const std::vector<std::string>& argv,
                           const std::function<void()>& beforeExec) {
    if (argv.empty() || argv[0].empty()) return "no program to run";
    std::vector<std::string> words = emulatorWords();
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // The pointers refer to the strings in words, so words must not change between here and the
    // exec.
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);

    // Close-on-exec applies to these descriptors only; the copies dup2 makes in the child do not
    // inherit the flag and stay open across exec.
    outFd = memfd_create("child-stdout", MFD_CLOEXEC);
    errFd = memfd_create("child-stderr", MFD_CLOEXEC);
    if (outFd < 0 || errFd < 0) return std::string("memfd_create: ") + std::strerror(errno);
    // A socket pair rather than a pipe: writing to a child that has gone then fails with
    // EPIPE (MSG_NOSIGNAL) instead of killing the test with SIGPIPE.
    int input[2] = {-1, -1};
    // Without withInputPipe() both ends stay -1, so inFd is -1 and writeInput() returns false.
    if (wantInputPipe && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return std::string("socketpair: ") + std::strerror(errno);
    inFd = input[0];

    // Taken before the fork, so wallMs includes the time to fork and exec.
    startedAt = nowMs();
    child = fork();
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    if (child == 0) {
        int inputFd = wantInputPipe ? input[1] : open("/dev/null", O_RDONLY);
        dup2(inputFd, STDIN_FILENO);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        // Descriptors the test holds (a device opened without O_CLOEXEC, say) stay behind.
        close_range(3, ~0U, 0);
        // First, so that beforeExec may make the child a session leader (setpgid then finds
        // it leading its own group already).
        if (beforeExec) beforeExec();
        // A group of its own lets wait() kill the child together with what it started, without
        // hitting the test.
        setpgid(0, 0);
        execvp(args[0], args.data());
        // Reached only when execvp fails. start() reports success all the same, and the failure
        // shows as exit code 127. _exit rather than exit, so that the test's buffered output and
        // exit handlers, copied by the fork, do not run twice.
        _exit(127);
    }
    // Were the child's end kept open here too, sending to a child that has gone would not fail.
    if (input[1] >= 0) close(input[1]);
    return {};
}

// send may take only part of the text, so the loop goes on from done until everything is handed
// over.
bool Process::writeInput(const std::string& text) {
    size_t done = 0;
    while (inFd >= 0 && done < text.size()) {
        ssize_t n = send(inFd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    // Without an open input the loop is skipped and the answer is false, even for an empty text.
    return inFd >= 0;
}

void Process::closeInput() {
    if (inFd >= 0) close(inFd);
    // Makes a second call harmless: the destructor calls this again after a test has closed the
    // input.
    inFd = -1;
}

// Searches from the start of the output each time, so a line returned once is found again by a
// later call with the same prefix. The output is looked at least once, even with a timeout of 0.
std::string Process::waitForOutputLine(const std::string& prefix, int timeoutMs) {
    const double deadline = nowMs() + timeoutMs;
    do {
        std::istringstream lines(readAll(outFd));
        for (std::string line; std::getline(lines, line);) {
            // getline sets eof when the text stops before a newline. Such a line may be half
            // written ("ready /dev/p"), so it is left for the next round.
            if (line.compare(0, prefix.size(), prefix) == 0 && !lines.eof()) return line;
        }
        if (hasEnded()) break;
        usleep(2000);
    } while (nowMs() < deadline);
    return {};
}

std::string Process::waitForOutputLineAt(size_t index, int timeoutMs) {
    const double deadline = nowMs() + timeoutMs;
    do {
        std::istringstream lines(readAll(outFd));
        size_t at = 0;
        for (std::string line; std::getline(lines, line); ++at) {
            if (at == index && !lines.eof()) return line;
        }
        if (hasEnded()) break;
        usleep(2000);
    } while (nowMs() < deadline);
    return {};
}

bool Process::hasEnded() {
    // A process that was never started counts as ended, so wait() returns at once instead of
    // running into its bound.
    if (ended || child <= 0) return true;
    int status = 0;
    rusage usage{};
    // With WNOHANG wait4 returns 0 while the child still runs. It hands over the status only once,
    // hence the store through reap().
    if (wait4(child, &status, WNOHANG, &usage) == child) reap(status, usage);
    return ended;
}

void Process::signal(int sig) {
    if (child > 0 && !ended) kill(child, sig);
}

ProcessResult Process::wait(int timeoutMs) {
    const double deadline = nowMs() + timeoutMs;
    while (!hasEnded()) {
        if (nowMs() >= deadline) {
            result_.timedOut = true;
            kill(-child, SIGKILL);  // its whole process group, the emulator included
            // Reaches the child even when it has not yet made its own group and the kill above
            // found none.
            kill(child, SIGKILL);
            int status = 0;
            rusage usage{};
            // May block without a bound of its own, since SIGKILL cannot be caught or ignored.
            wait4(child, &status, 0, &usage);
            reap(status, usage);
            break;
        }
        usleep(1000);
    }
    result_.out = readAll(outFd);
    result_.err = readAll(errFd);
    return result_;
}

void Process::reap(int status, const rusage& usage) {
    ended = true;
    result_.wallMs = nowMs() - startedAt;
    // 1 s and 250000 us give 1000 + 250 = 1250 ms.
    auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    result_.cpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
    result_.exited = WIFEXITED(status);
    if (result_.exited) result_.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
}

double Process::cpuMs() const {
    if (ended || child <= 0) return -1;
    const std::string stat = "/proc/" + std::to_string(child) + "/stat";
    // Fields 14 and 15 of the stat line are user and system time in clock ticks. With 100 ticks a
    // second, 20 + 10 ticks make 300 ms.
    const long utime = procStatField(stat, 14);
    const long stime = procStatField(stat, 15);
    if (utime < 0 || stime < 0) return -1;
    return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string Process::stdoutText() const { return readAll(outFd); }

std::string Process::stderrText() const { return readAll(errFd); }

void runAsIndependentHardware() {
    sched_param param{};
    param.sched_priority = kPeerPriority;
    sched_setscheduler(0, SCHED_FIFO, &param);
}

// The result moves in steps of a clock tick (10 ms at 100 ticks a second), so a short window gives
// a coarse figure.
double idleCpuMs(const Process& process, int overMs) {
    const double before = process.cpuMs();
    usleep(static_cast<useconds_t>(overMs) * 1000);
    return process.cpuMs() - before;
}

void dropRealtimeRights() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
    // The bounding set limits what an exec can grant, so this takes effect in the program that is
    // started next, not in the caller's current capabilities.
    prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
}

}  // namespace testenv
