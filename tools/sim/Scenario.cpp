/*
 * Plays a script of timed commands and waits for packets. load() turns the text into a list of
 * steps, and next marks the one to be handled. tick() runs the timed steps that are due and stops
 * at a wait; onPacket() gets past that wait when a matching packet arrives and moves anchor, from
 * which the following times count. A caller can sleep until nextDeadline() and then call tick()
 * again.
 */
#include "tools/sim/Scenario.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

constexpr long long kMaxStepMs = 24ll * 3600 * 1000;

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// "300 ms", "300ms" or "2 s"; false when it is none of these.
bool parseTime(const std::string& text, std::chrono::milliseconds& at) {
    const size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    const std::string unit = trimmed(text.substr(digits));
    // At most nine digits keep both stoll and the multiplication by 1000 within long long.
    if (digits == 0 || digits > 9) return false;
    const long long value = std::stoll(text.substr(0, digits));
    const long long scale = unit == "ms" ? 1 : unit == "s" ? 1000 : 0;
    if (scale == 0 || value * scale > kMaxStepMs) return false;
    at = std::chrono::milliseconds(value * scale);
    return true;
}

}  // namespace

std::string Scenario::load(const std::string& path) {
    std::ifstream in(path);
    if (!in) return path + ": cannot be read";
    steps.clear();
    next = 0;
    std::chrono::milliseconds previous{0};
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty()) continue;
        Step step;
        step.line = number;
        std::string problem = parseStep(text, step);
        if (problem.empty() && !step.isWait && step.at < previous) {
            problem = "at " + std::to_string(step.at.count()) + " ms comes before the step " +
                      "above it (" + std::to_string(previous.count()) + " ms)";
        }
        if (!problem.empty()) return path + " line " + std::to_string(number) + ": " + problem;
        // Times restart after a wait, so 'at 2 s', 'wait scan', 'at 300 ms' is in order; without
        // the wait, 300 < 2000 would be refused.
        previous = step.isWait ? std::chrono::milliseconds(0) : step.at;
        steps.push_back(std::move(step));
    }
    if (in.bad()) return path + ": cannot be read";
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
            step.awaitedCode = kVersionRequest;
        } else if (what == "rx" && code.size() == 2 && extra.empty() &&
                   code.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
                   isStatusByte(static_cast<uint8_t>(std::stoul(code, nullptr, 16)))) {
            // stoul cannot throw, as the condition has already checked for two hex digits. B0
            // gives 0xB0, while 7F lacks the status bit and ends in the error below.
            step.awaitedCode = static_cast<uint8_t>(std::stoul(code, nullptr, 16));
        } else {
            return "'" + text + "' is not 'wait scan', 'wait version' or 'wait rx XX' (80..FF)";
        }
        return {};
    }
    const size_t colon = text.find(':');
    if (first != "at" || colon == std::string::npos)
        return "'" + text + "' is neither 'at TIME: COMMAND' nor 'wait ...'";
    // In 'at 300 ms: ...' the first colon is at index 9, so the seven characters from index 2 are
    // ' 300 ms'.
    const std::string time = trimmed(text.substr(2, colon - 2));
    if (!parseTime(time, step.at)) return "'" + time + "' is not a time such as '300 ms' or '2 s'";
    return parseCommand(text.substr(colon + 1), step.command);
}

bool Scenario::matches(const Step& wait, const Packet& packet) const {
    if (wait.awaitsScanStart)
        return packet[0] == kScanControl && (packet[1] & kScanSourceSwitches) != 0 &&
               packet[3] == kScanStart;
    return packet[0] == wait.awaitedCode;
}

void Scenario::tick(Clock::time_point now, const Run& run) {
    while (next < steps.size() && !steps[next].isWait && anchor + steps[next].at <= now) {
        // next moves on before the command runs, so a command that fails is reported once and not
        // retried.
        const Step& step = steps[next++];
        const std::string problem = run(step.command);
        if (!problem.empty())
            std::fprintf(stderr, "vantorel-subcpu-sim: scenario line %d: %s\n", step.line,
                         problem.c_str());
    }
}

void Scenario::onPacket(const Packet& packet, Clock::time_point now, const Run& run) {
    // Packets that arrive while no wait is at the front are not remembered. One packet satisfies
    // at most one wait, since tick() stops at the next.
    if (next >= steps.size() || !steps[next].isWait || !matches(steps[next], packet)) return;
    ++next;
    anchor = now;
    tick(now, run);
}

std::optional<Scenario::Clock::time_point> Scenario::nextDeadline() const {
    // A wait or the end of the script has no time of its own, so there is nothing to wake up for.
    if (next >= steps.size() || steps[next].isWait) return std::nullopt;
    return anchor + steps[next].at;
}

}  // namespace sim
