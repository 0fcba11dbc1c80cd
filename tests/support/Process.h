#pragma once

#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

// Runs a built program of the project as a child process, with its standard output and
// standard error kept in memory files, and a time bound on everything.
namespace testenv {

// The path of a program built by this project (VANTOREL_BIN_DIR overrides where they are).
std::string programPath(const std::string& program);
// Whether programs of this build run under an emulator (VANTOREL_TEST_EMULATOR).
bool emulated();
// The words that run a built program from a shell or from another program: the emulator
// first where this build needs one (a program started from an emulated one is not emulated).
std::vector<std::string> programCommand(const std::string& program);

struct ProcessResult {
    bool exited = false;    // ended by exit(); otherwise by a signal or still running
    int exitCode = -1;      // valid when exited
    int signal = 0;         // the signal that ended it, when not exited
    bool timedOut = false;  // killed because it outlived the bound
    double wallMs = 0;
    double cpuMs = 0;  // user + system time of the process (and the children it waited for)
    std::string out;
    std::string err;
};

class Process {
  public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Gives the next start() a pipe on the child's standard input (instead of /dev/null),
    // for writeInput().
    void withInputPipe() { wantInputPipe = true; }
    // Starts argv (argv[0] a program path). Cross builds run it through the emulator
    // configured at build time. beforeExec runs in the child after fork and must only make
    // async-signal-safe calls. Returns an empty string on success.
    std::string start(const std::vector<std::string>& argv,
                      const std::function<void()>& beforeExec = {});

    pid_t pid() const { return child; }
    // Writes text to the child's standard input (see withInputPipe). False when it cannot:
    // no pipe, or the child has closed its end.
    bool writeInput(const std::string& text);
    // The child then reads end of file.
    void closeInput();
    // Waits up to timeoutMs for a line on standard output that starts with prefix; returns
    // it (without the newline), or an empty string.
    std::string waitForOutputLine(const std::string& prefix, int timeoutMs);
    // Waits up to timeoutMs for the complete line number index (from 0) on standard output;
    // returns it (without the newline), or an empty string.
    std::string waitForOutputLineAt(size_t index, int timeoutMs);
    // Whether the process has ended by now (it is then reaped into result()).
    bool hasEnded();
    void signal(int sig);
    // Waits up to timeoutMs for the end, killing the process after that; collects output.
    ProcessResult wait(int timeoutMs);
    // CPU time (user + system) the process has used so far, in milliseconds; -1 once ended.
    double cpuMs() const;
    std::string stdoutText() const;
    std::string stderrText() const;

  private:
    void reap(int status, const rusage& usage);

    pid_t child = -1;
    bool wantInputPipe = false;
    int inFd = -1;  // our end of the child's standard input
    int outFd = -1;
    int errFd = -1;
    double startedAt = 0;
    ProcessResult result_;
    bool ended = false;
};

// CPU time the process uses over the next overMs (a window to measure, not a wait).
double idleCpuMs(const Process& process, int overMs);

// beforeExec helper: no right to real-time scheduling (CAP_SYS_NICE dropped from the
// bounding set, RLIMIT_RTPRIO 0).
void dropRealtimeRights();

// The real-time priority of a program that plays independent hardware: above the tool's
// receive thread (SCHED_FIFO 5) and above any load a test run puts beside it (a real-time hog
// at 1), so that load on the host delays it no more than it would delay a processor of its own.
constexpr int kPeerPriority = 20;
// beforeExec helper: SCHED_FIFO at kPeerPriority (left as it is where that is not allowed).
void runAsIndependentHardware();

}  // namespace testenv
