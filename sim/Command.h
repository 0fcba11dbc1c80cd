#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/PanelState.h"

namespace sim {

// Bounds shared by the command line, the command language and scenarios, so that what one
// of them takes the others take too.
// A reply delay: far beyond any host's wait for an answer.
constexpr Duration kMaxReplyDelay = std::chrono::seconds(60);
// A timed action or a scenario step: up to a day after the start (or the awaited packet).
constexpr Duration kMaxTimeAfter = std::chrono::hours(24);

// A time in milliseconds, "300", "0.5" or "2." (to the microsecond), from 0 to max. Empty on
// success, else what is wrong with it, naming what it is for.
std::string parseMilliseconds(const std::string& text, const char* what, Duration max,
                              Duration& out);
// A duration in milliseconds for messages: "300", "1.5".
std::string millisecondsText(Duration duration);

// One line of the command language, checked and ready to be carried out. Live control (the
// standard input, the control socket) and scenarios share it.
struct Command {
    enum class Control { None, HangUp, Reset, Exit };

    std::function<void(PanelState&)> change;  // empty: the state stays as it is
    std::vector<uint8_t> bytes;               // sent at once, after the change; may be empty
    bool isPacket = false;                    // bytes are one packet the sub-CPU may send
    Control control = Control::None;
    bool showsState = false;  // the answer tells what the host has set up
};

// Parses one line. Empty on success; otherwise what is wrong, in one line, and command is
// left as it was.
std::string parseCommand(const std::string& line, Command& command);

// The command language, one command a line, for --help and error messages.
std::string commandSummary();

}  // namespace sim
