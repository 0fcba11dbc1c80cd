#include "sim/Scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include "base/Numbers.h"

namespace sim {

namespace {

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "300 ms", "300ms", "2 s" or "1.5 s" (to the microsecond, up to a day; a whole number may
// be in hexadecimal, as in commands); false when it is none of these.
bool parseTime(const std::string& text, Duration& at) {
    // The unit begins at the first character that no number can contain; neither "m" nor "s" is a
    // hexadecimal digit, so "300ms" splits without a space. "1.5 s" becomes 1.5 * 1000000 =
    // 1500000 microseconds. Without a unit perUnit stays 0, and the text is refused.
    const size_t number =
        std::min(text.find_first_not_of("0123456789.xXabcdefABCDEF"), text.size());
    const std::string unit = trimmed(text.substr(number));
    const unsigned long long perUnit = unit == "ms" ? 1000 : unit == "s" ? 1000000 : 0;
    unsigned long long us = 0;
    if (perUnit == 0 ||
        !cli::parseDuration(text.substr(0, number), perUnit,
                            static_cast<unsigned long long>(kMaxTimeAfter.count()), us))
        return false;
    at = Duration(us);
    return true;
}

// The whole file, or why it cannot be read (the system's reason).
std::string readFile(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof(buffer))) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    // Saved before close(), which may change errno.
    const int error = errno;
    close(fd);
    return n < 0 ? std::strerror(error) : std::string();
}

}  // namespace

std::string Scenario::load(const std::string& path) {
    std::string content;
    const std::string reason = readFile(path, content);
    if (!reason.empty()) return path + ": cannot be read: " + reason;
    std::istringstream in(content);
    steps.clear();
    next = 0;
    Duration previous{0};
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        Step step;
        step.line = number;
        std::string problem = parseStep(text, step);
        // Two steps may share a time, but none may go back, since tick() looks only at the next
        // step. A wait sets previous to 0 because the times after it count afresh.
        if (problem.empty() && !step.isWait && step.at < previous) {
            problem = "at " + millisecondsText(step.at) + " ms comes before the step above it (" +
                      millisecondsText(previous) + " ms)";
        }
        if (!problem.empty()) return path + " line " + std::to_string(number) + ": " + problem;
        previous = step.isWait ? Duration(0) : step.at;
        steps.push_back(std::move(step));
    }
    return {};
}

std::string Scenario::parseStep(const std::string& text, Step& step) {
    std::istringstream words(text);
    std::string first;
    words >> first;
    if (first == "wait") {
        std::string what, code, extra;
        words >> what >> code >> extra;
        step.isWait = true;
        if (what == "scan" && code.empty()) {
            step.awaitsScanStart = true;
        } else if (what == "version" && code.empty()) {
            // The length and the digits are checked before std::stoul, which would throw on text
            // that is no number. Only codes with the status bit are taken, as a packet cannot
            // begin with any other byte.
            step.awaitedCode = subcpu::OUT_REQUEST_VERSION;
        } else if (what == "rx" && code.size() == 2 && extra.empty() &&
                   code.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
                   isStatusByte(static_cast<uint8_t>(std::stoul(code, nullptr, 16)))) {
            step.awaitedCode = static_cast<uint8_t>(std::stoul(code, nullptr, 16));
        } else {
            return "'" + text + "' is not 'wait scan', 'wait version' or 'wait rx XX' (80..FF)";
        }
        return {};
    }
    // The first colon ends the time, so the command after it may contain more of them.
    const size_t colon = text.find(':');
    if (first != "at" || colon == std::string::npos)
        return "'" + text + "' is neither 'at TIME: COMMAND' nor 'wait ...'";
    const std::string time = trimmed(text.substr(2, colon - 2));
    if (!parseTime(time, step.at))
        return "'" + time + "' is not a time such as '300 ms' or '1.5 s' (up to a day)";
    return parseCommand(text.substr(colon + 1), step.command);
}

bool Scenario::matches(const Step& wait, const Packet& packet) const {
    if (wait.awaitsScanStart)
        return packet[0] == subcpu::OUT_SCAN_CONTROL && (packet[1] & kScanSourceSwitches) != 0 &&
               packet[3] == kScanStart;
    return packet[0] == wait.awaitedCode;
}

void Scenario::tick(Clock::time_point now, const Run& run) {
    // A late call catches up on every step that is due, in file order, but stops at a wait. A
    // command that fails is reported with its line in the file, and the scenario goes on.
    while (next < steps.size() && !steps[next].isWait && anchor + steps[next].at <= now) {
        const Step& step = steps[next++];
        const std::string problem = run(step.command);
        if (!problem.empty())
            std::fprintf(stderr, "vantorel-subcpu-sim: scenario line %d: %s\n", step.line,
                         problem.c_str());
    }
}

// Only the wait that is next in line can match; a packet that came before its wait was reached is
// not remembered. The tick() at the end runs a following "at 0 ms" step at once.
void Scenario::onPacket(const Packet& packet, Clock::time_point now, const Run& run) {
    if (next >= steps.size() || !steps[next].isWait || !matches(steps[next], packet)) return;
    ++next;
    anchor = now;
    tick(now, run);
}

// During a wait, or after the last step, no moment in time moves the scenario on, so there is no
// deadline.
std::optional<Scenario::Clock::time_point> Scenario::nextDeadline() const {
    if (next >= steps.size() || steps[next].isWait) return std::nullopt;
    return anchor + steps[next].at;
}

}  // namespace sim
