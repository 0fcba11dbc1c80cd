#pragma once

#include <functional>
#include <string>
#include <vector>

#include "subcpu/cSubcpuDriver.h"

#include "tests/support/Process.h"

// Running the built vantorel-panel, what it sends and logs while it brings the link up, and
// how long that takes.
namespace testenv {

// One version request of the readiness handshake, as logged (the message's own line end,
// then the logger's).
inline const std::string kRequestLine = std::string(cSubcpuDriver::kRequestLog) + "\n";
// The ready line once the sub-CPU has answered with this version, as logged.
std::string readyLine(int major, int minor, int build);
// The ready line for the simulator's default version, 1.5.12.
inline const std::string kReadyLine = readyLine(1, 5, 12);
std::string requestLines(int count);
int requestLineCount(const std::string& log);
// The log with each run of request lines cut to one: for tests about something other than
// the handshake, which takes more than one request whenever an answer misses its 50 ms.
std::string withOneRequestLine(std::string log);

// The one line that names why the link does not work, as the logger writes it.
inline std::string errorLine(const std::string& reason) {
    return "Vantorel: [ERROR] " + reason + "\n";
}
inline const std::string kNoDeviceLine =
    errorLine("cannot open /dev/ttymxc2: No such file or directory");
inline const std::string kNotATerminalLine =
    errorLine("/dev/ttymxc2 is not a terminal: Inappropriate ioctl for device");
inline const std::string kLineTakenLine = errorLine("/dev/ttymxc2 is in use by another program");
inline const std::string kNoRealtimeLine = errorLine(
    "cannot start the receive thread: Operation not permitted (real-time scheduling needs root, "
    "CAP_SYS_NICE or RLIMIT_RTPRIO >= 5)");
inline const std::string kNoAnswerLine =
    errorLine("no answer from the sub-CPU to 21 version requests");
// What the power-off wait says once before it waits for a line that another program holds.
inline const std::string kWaitingLine =
    "Vantorel: [INFO] /dev/ttymxc2 is in use by another program; waiting until it is free\n";

// No run of the tool may take longer than this, even emulated.
constexpr int kPanelBoundMs = 20000;

// The tool's waits, written here rather than taken from the driver so that a change to one
// of them there fails a test: up to 21 version requests, each followed by a 50 ms wait, then
// a 50 ms wait for the switch replies.
constexpr int kVersionAttempts = 21;
constexpr int kWaitMs = 50;
// A sleep never ends early, so a run is never shorter than its waits. The one millisecond
// covers only the rounding of the clock readings it is measured with; a wait cut short by a
// whole millisecond still fails.
constexpr double kRoundingMs = 1;
// The least time a switch query takes that sent this many version requests: a wait after
// each, and the reply wait.
constexpr double leastQueryMs(int versionRequests) {
    return (versionRequests + 1) * kWaitMs - kRoundingMs;
}

// What the tool sends while it brings the link up, as the simulator logs it: the serial
// transmission on, the version requests, the switch scan set-up setupSw ("E0 00 07 00" for
// 8 scan lines) and the switch scan on.
std::vector<std::string> startUp(const std::string& setupSw, int versionRequests = 1);
// The switch requests ("B2 row column 00") of the switches first..last, ascending.
std::vector<std::string> switchRequests(int first, int last);
// Those of a query of count switches: indices 0..count-1.
inline std::vector<std::string> switchRequests(int count) { return switchRequests(0, count - 1); }
// The packets of a, then those of b.
inline std::vector<std::string> concat(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string startPanel(Process& panel, const std::vector<std::string>& args,
                       const std::function<void()>& beforeExec = {});
// Runs it to its end (killed after kPanelBoundMs).
ProcessResult runPanel(const std::vector<std::string>& args,
                       const std::function<void()>& beforeExec = {});
// It ended by itself, in time, with status 0.
void expectCleanExit(const ProcessResult& run);

}  // namespace testenv
