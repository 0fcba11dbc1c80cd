#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/sim/SimProtocol.h"

namespace sim {

// Everything the command line can set; the defaults are a quiet, well-behaved sub-CPU.
struct SimOptions {
    using Ms = std::chrono::milliseconds;

    std::string linkPath;  // empty: the pty alone
    std::string logPath;   // empty: no log

    std::bitset<kSwitchCount> switchesOn;
    std::array<uint8_t, 3> version{1, 5, 12};
    std::bitset<kGpioLines> gpioHigh;
    std::array<uint16_t, kAdChannels> ad{};
    std::array<uint16_t, kAdChannels> adRaw{};

    bool silent = false;
    unsigned versionFrom = 1;  // the first version request that gets an answer, from 1
    Ms replyDelay{0};
    std::optional<uint64_t> noiseSeed;

    unsigned switchEventRate = 0;  // packets per second; 0: no stream
    bool eventsAfterScan = false;

    std::optional<Ms> powerOffAfter;
    bool powerOffOnScan = false;
    bool wrongGuard = false;

    std::optional<Ms> hangUpAfter;
    unsigned hangUpOnVersion = 0;  // 0: never
    std::optional<Ms> exitAfter;
};

enum class ParseResult { Run, Help, Bad };

// Parses the command line. On Bad, message says what is wrong in one line.
ParseResult parseSimOptions(int argc, char** argv, SimOptions& options, std::string& message);

// The --help text.
std::string simUsage();

}  // namespace sim
