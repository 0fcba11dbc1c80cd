#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/sim/PanelState.h"

namespace sim {

// One line of the command language, checked and ready to be carried out. Live control (the
// standard input, the control socket) and scenarios share it.
struct Command {
    enum class Control { None, HangUp, Exit };

    std::function<void(PanelState&)> change;  // empty: the state stays as it is
    std::vector<uint8_t> bytes;               // sent at once, after the change; may be empty
    bool isPacket = false;                    // bytes are one packet the sub-CPU may send
    Control control = Control::None;
};

// Parses one line. Empty on success; otherwise what is wrong, in one line, and command is
// left as it was.
std::string parseCommand(const std::string& line, Command& command);

// The command language, one command a line, for --help and error messages.
std::string commandSummary();

}  // namespace sim
