/*
 * Runs the simulator as a child process and learns what passed on its line from the log file it
 * writes. start() waits for the ready line and takes the pseudo-terminal's name from it; command()
 * then trades lines over standard input and output. The query methods read the whole log anew on
 * each call, and the waiting ones repeat that until a condition holds or time runs out.
 */
#include "tests/support/SimulatedSubcpu.h"

#include <algorithm>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

#include "serial/cSerialPort.h"

#include "tests/support/PanelRun.h"

namespace testenv {

namespace {

// What the simulator prints once its device is in place, before the pseudo-terminal's name.
const std::string kReady = "ready ";
// How the log marks a received byte that belongs to no packet: "rx stray 28".
const std::string kStray = "stray ";

}  // namespace

SimulatedSubcpu::SimulatedSubcpu() {
    char path[] = "/tmp/vantorel-sim-XXXXXX";
    // mkstemp creates the file and fills in the X's. Only the name is needed, as the simulator
    // opens the log by path.
    int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    logPath_ = path;
}

SimulatedSubcpu::~SimulatedSubcpu() {
    // Ends the simulator first, so that it is no longer using the log when the file is removed.
    stop();
    unlink(logPath_.c_str());
}

std::string SimulatedSubcpu::start(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {programPath("vantorel-subcpu-sim"), "--log", logPath_};
    if (link_) argv.insert(argv.end(), {"--link", cSerialPort::kDevicePath});
    argv.insert(argv.end(), options.begin(), options.end());
    process_.withInputPipe();  // for command()
    launchedAt_ = Clock::now();
    std::string error = process_.start(argv, runAsIndependentHardware);
    if (!error.empty()) return error;
    // Set before the wait for the ready line, so that stop() also ends a simulator that started
    // but did not get ready.
    running_ = true;
    const std::string ready = process_.waitForOutputLine(kReady, 10000);
    // "ready /dev/pts/3" leaves "/dev/pts/3". On timeout the line is empty, and min keeps substr
    // from throwing on a start past its end.
    slave_ = ready.substr(std::min(ready.size(), kReady.size()));
    if (ready.empty()) {
        return "the simulator did not get ready: " + process_.stderrText();
    }
    readyAt_ = Clock::now();
    return {};
}

ProcessResult SimulatedSubcpu::stop() {
    // A second stop(), such as the destructor's after a test's own, returns a default result, not
    // the first one again.
    if (!running_) return {};
    running_ = false;
    process_.signal(SIGTERM);
    return process_.wait(5000);
}

std::string SimulatedSubcpu::command(const std::string& line) {
    if (!running_ || !process_.writeInput(line + "\n")) return {};
    std::string answer = process_.waitForOutputLineAt(1 + answers_, 5000);
    if (!answer.empty()) ++answers_;
    return answer;
}

std::vector<SimLogLine> readSimLog(const std::string& path) {
    std::vector<SimLogLine> lines;
    std::ifstream in(path);
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        SimLogLine line{};
        fields >> line.seconds >> line.kind;
        // Skips the blanks and takes the rest whole, inner blanks included: "0.125 rx stray 28"
        // gives 0.125, "rx" and "stray 28".
        std::getline(fields >> std::ws, line.bytes);
        lines.push_back(line);
    }
    return lines;
}

std::vector<double> timesOf(const std::vector<SimLogLine>& log, const std::string& kind,
                            const std::string& bytes) {
    std::vector<double> times;
    for (const SimLogLine& line : log) {
        if (line.is(kind, bytes)) times.push_back(line.seconds);
    }
    return times;
}

std::vector<std::string> SimulatedSubcpu::logged(const std::string& direction) const {
    std::vector<std::string> packets;
    for (const SimLogLine& line : readSimLog(logPath_)) {
        if (line.is(direction) && !line.is("rx", kStray)) packets.push_back(line.bytes);
    }
    return packets;
}

std::vector<std::string> SimulatedSubcpu::strays() const {
    std::vector<std::string> bytes;
    for (const SimLogLine& line : readSimLog(logPath_)) {
        // Cuts the marker off: "stray 28" becomes "28".
        if (line.is("rx", kStray)) bytes.push_back(line.bytes.substr(kStray.size()));
    }
    return bytes;
}

std::vector<double> SimulatedSubcpu::loggedAt(const std::string& kind,
                                              const std::string& packet) const {
    return timesOf(readSimLog(logPath_), kind, packet);
}

bool SimulatedSubcpu::waitForLogged(const std::string& kind, const std::string& packet,
                                    size_t count, int timeoutMs) const {
    // Asks for at least count entries since the log began, so earlier ones count as well.
    return eventually([&] { return loggedAt(kind, packet).size() >= count; }, timeoutMs);
}

std::vector<std::string> SimulatedSubcpu::received() const { return logged("rx"); }

std::vector<std::string> SimulatedSubcpu::receivedAtLeast(size_t count) const {
    std::vector<std::string> packets;
    // packets keeps the last reading even when the wait fails, so the test can compare and show
    // what did arrive.
    eventually([&] { return (packets = received()).size() >= count; }, 2000);
    return packets;
}

std::vector<std::string> SimulatedSubcpu::receivedWithOneVersionRequest(
    const std::vector<std::string>& expected) const {
    std::vector<std::string> packets;
    eventually(
        [&] {
            packets = oneVersionRequest(received());
            // Waits for the exact list, so a packet too many also runs to the timeout and is then
            // returned for the comparison.
            return packets == expected;
        },
        2000);
    return packets;
}

std::vector<std::string> SimulatedSubcpu::receivedUpToFence(const std::vector<std::string>& tail,
                                                            size_t count) const {
    std::vector<std::string> packets;
    eventually(
        [&] {
            packets = oneVersionRequest(received());
            // Compares from the back, so only the last packets must match tail. The size check
            // comes first because std::equal, given no end for the second range, would read past a
            // shorter list.
            return packets.size() >= std::max(count, tail.size()) &&
                   std::equal(tail.rbegin(), tail.rend(), packets.rbegin());
        },
        kPanelBoundMs);
    return packets;
}

std::vector<std::string> SimulatedSubcpu::sent() const { return logged("tx"); }

std::vector<std::string> repeat(const std::string& packet, int times) {
    return std::vector<std::string>(static_cast<size_t>(times), packet);
}

std::vector<std::string> oneVersionRequest(std::vector<std::string> packets) {
    // unique merges neighbours only: B0, B0, C0, B0 becomes B0, C0, B0. Repeats of other packets
    // are kept, so a doubled one still shows.
    packets.erase(std::unique(packets.begin(), packets.end(),
                              [](const std::string& a, const std::string& b) {
                                  return a == b && a == "B0 00 00 00";
                              }),
                  packets.end());
    return packets;
}

}  // namespace testenv
