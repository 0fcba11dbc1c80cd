#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/support/Process.h"

// Running the built vantorel-panel, and what it logs while it brings the link up.
namespace testenv {

// One version request of the readiness handshake, as logged (the message's own line end,
// then the logger's).
inline const std::string kRequestLine = "   >>> REQUEST SUBCPU VERSION\n\n";
// The ready line for the simulator's default version, 1.5.12.
inline const std::string kReadyLine = "   >>> SUBCPU READY: Version 1.05 b012 \n\n";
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

std::string startPanel(Process& panel, const std::vector<std::string>& args,
                       const std::function<void()>& beforeExec = {});
// Runs it to its end (killed after kPanelBoundMs).
ProcessResult runPanel(const std::vector<std::string>& args,
                       const std::function<void()>& beforeExec = {});
// It ended by itself, in time, with status 0.
void expectCleanExit(const ProcessResult& run);

}  // namespace testenv
