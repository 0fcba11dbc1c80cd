// The subcommands that only send: gpio set, led, mute, valve, scan, send, poweroff. Each builds
// its typed request and asks the panel, through the daemon or on the line alike.

#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cPanelAccess.h"

#include "subcpu/SubcpuPacket.h"

namespace panelctl {

namespace {

// The change asked once the panel is there; the command's arguments are all checked by then.
int runChange(const char* command, const protocol::Request& request) {
    const std::unique_ptr<cPanelAccess> access = openAccess(command, {});
    if (!access || access->ready() != cPanelAccess::READY) return kStatusNoAnswer;
    protocol::Result result;
    if (!access->ask(request, result)) return finishOutput(kStatusNoAnswer);
    if (const auto* error = std::get_if<protocol::ErrorResult>(&result))
        return finishOutput(access->refused(*error));
    return finishOutput(kStatusOk);
}

bool operandCount(const cArgs& args, size_t count, const char* what) {
    if (args.operands().size() == count) return true;
    // usageError() also returns a status, but this function has to return a bool, so the callers
    // return kStatusUsage themselves.
    args.usageError(std::string("needs ") + what);
    return false;
}

int runGpioSet(cArgs& args) {
    if (!args.parse()) return args.status();
    if (args.operands().empty()) return args.usageError("no LINE=LEVEL given");
    protocol::GpioSetRequest set;
    for (const std::string& operand : args.operands()) {
        const size_t equals = operand.find('=');
        if (equals == std::string::npos) {
            return args.usageError("'" + operand + "' is not of the form LINE=LEVEL");
        }
        long line = 0, level = 0;
        if (!args.number(operand.substr(0, equals), "a GPIO line", 0,
                         subcpu::fieldMax(subcpu::kLineBits), line) ||
            !args.number(operand.substr(equals + 1), "a level", 0, 1, level)) {
            return kStatusUsage;
        }
        set.outputs.push_back({static_cast<int>(line), static_cast<int>(level)});
    }
    return runChange("gpio set", set);
}

int runLed(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!operandCount(args, 3, "LED COLOR MODE")) return kStatusUsage;
    long led = 0, color = 0, mode = 0;
    if (!args.number(args.operands()[0], "an LED", 0, subcpu::fieldMax(subcpu::kLedBits), led) ||
        !args.number(args.operands()[1], "a colour", 0, subcpu::fieldMax(subcpu::kColorBits),
                     color) ||
        !args.number(args.operands()[2], "a mode", 0, subcpu::fieldMax(subcpu::kLedModeBits),
                     mode)) {
        return kStatusUsage;
    }
    return runChange("led", protocol::LedRequest{static_cast<int>(led), static_cast<int>(color),
                                                 static_cast<int>(mode)});
}

int runMute(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!operandCount(args, 1, "on or off")) return kStatusUsage;
    const std::string& state = args.operands()[0];
    if (state != "on" && state != "off") return args.usageError("'" + state + "' is not on or off");
    return runChange("mute", protocol::MuteRequest{state == "on"});
}

int runValve(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!operandCount(args, 1, "STEP")) return kStatusUsage;
    long step = 0;
    if (!args.number(args.operands()[0], "a valve step", 0,
                     subcpu::fieldMax(subcpu::kValveStepBits), step)) {
        return kStatusUsage;
    }
    return runChange("valve", protocol::ValveRequest{static_cast<int>(step)});
}

using subcpu::scan::NamedSource;

// Built from the table that findNamedSource() looks names up in, so the error messages follow a
// change to it. The help text of scan lists the names by hand and has to be changed along with the
// table.
std::string scanSourceNames() {
    std::string names;
    for (const NamedSource& source : subcpu::scan::kNamedSources) {
        names += (names.empty() ? "" : ", ") + std::string(source.name);
    }
    return names;
}

int runScan(cArgs& args) {
    if (!args.parse()) return args.status();
    const std::vector<std::string>& operands = args.operands();
    if (operands.empty() || (operands[0] != "start" && operands[0] != "stop")) {
        return args.usageError(operands.empty() ? "needs start or stop"
                                                : "'" + operands[0] + "' is not start or stop");
    }
    if (operands.size() < 2) return args.usageError("no source given (" + scanSourceNames() + ")");
    protocol::ScanRequest scan;
    scan.start = operands[0] == "start";
    for (size_t i = 1; i < operands.size(); ++i) {
        if (subcpu::scan::findNamedSource(operands[i]) == nullptr) {
            return args.usageError("unknown source '" + operands[i] + "' (" + scanSourceNames() +
                                   ")");
        }
        scan.sources.push_back(operands[i]);
    }
    return runChange("scan", scan);
}

// One byte in hexadecimal, "0x" before it or not: "C3", "0x4f", "7".
bool parseHexByte(const std::string& word, unsigned char& byte) {
    // compare() looks at no more characters than the word has, so a single "7" is simply unequal
    // to "0x" and is kept whole. "0x4f" becomes "4f", and "0x" alone becomes empty and is refused
    // below.
    const std::string digits =
        word.compare(0, 2, "0x") == 0 || word.compare(0, 2, "0X") == 0 ? word.substr(2) : word;
    // strtoul() would also accept a sign, leading blanks or another "0x", so the characters are
    // checked first. Two digits at most keep the value within 255, and the cast loses nothing. On
    // failure byte is left as it was.
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    byte = static_cast<unsigned char>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

int runRawSend(cArgs& args) {
    if (!args.parse()) return args.status();
    if (!operandCount(args, subcpu::kPacketSize, "four bytes: XX XX XX XX")) return kStatusUsage;
    protocol::SendRequest send;
    for (int i = 0; i < subcpu::kPacketSize; ++i) {
        const std::string& word = args.operands()[static_cast<size_t>(i)];
        if (!parseHexByte(word, send.packet[i])) {
            return args.usageError("'" + word + "' is not a byte in hexadecimal (00..FF)");
        }
        // Bit 7 alone tells the receiver where a packet starts.
        if (i == 0 && !subcpu::isStatusByte(send.packet[i])) {
            return args.usageError("the status byte '" + word + "' lacks bit 7 (80..FF)");
        }
        if (i > 0 && subcpu::isStatusByte(send.packet[i])) {
            return args.usageError("data byte " + std::to_string(i) + " '" + word +
                                   "' has bit 7 set (00..7F)");
        }
    }
    return runChange("send", send);
}

int runPowerOff(cArgs& args) {
    args.addFlag("yes");
    if (!args.parse()) return args.status();
    if (!args.operands().empty()) return args.usageError("takes no operands");
    // The sub-CPU switches the board off on this; a slip of the keyboard must not do that.
    if (!args.has("yes")) return args.usageError("switches the board off; give --yes to confirm");
    return runChange("poweroff", protocol::HostPowerOffRequest{});
}

}  // namespace

std::vector<Subcommand> outputCommands() {
    // The ranges in these texts are written out by hand, while the functions above take theirs
    // from the field widths. A change to kLedBits, for instance, would move the check in runLed()
    // but leave "LED 0..31" standing here.
    return {
        {"gpio set", "LINE=LEVEL...", "Set GPIO output lines",
         "Sets each GPIO LINE (0..15) to LEVEL 0 or 1, in the order given.\n", "", runGpioSet},
        {"led", "LED COLOR MODE", "Set the state of an LED",
         "Sends the LED state: LED 0..31, COLOR 0..7, MODE 0..3, as the sub-CPU's firmware\n"
         "defines them.\n",
         "", runLed},
        {"mute", "on|off", "Switch the mute control on or off", "", "", runMute},
        {"valve", "STEP", "Move the valve motor by one step command",
         "Sends the valve motor step STEP (0..255).\n", "", runValve},
        {"scan", "start|stop SOURCE...", "Start or stop scans of the sub-CPU",
         "Starts or stops each SOURCE, in the order given: switch, led, encoder, analog,\n"
         "gpio, serial (the sub-CPU's transmission), keys, accelerometer, valve, or all (every\n"
         "scan but the transmission).\n",
         "", runScan},
        {"send", "XX XX XX XX", "Send one raw packet",
         "Sends the four bytes as one packet, in hexadecimal (\"0x\" before a byte is\n"
         "allowed): a status byte with bit 7 set (80..FF), then three data bytes with bit 7\n"
         "clear (00..7F). Nothing is sent unless all four are right.\n",
         "", runRawSend},
        {"poweroff", "--yes", "Send the host's power-off command",
         "Sends the power-off command, on which the sub-CPU switches the board off. Without\n"
         "--yes nothing is sent.\n",
         "      --yes                     confirm that the board is to be switched off\n",
         runPowerOff},
    };
}

}  // namespace panelctl
