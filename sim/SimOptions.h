#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/PanelState.h"

namespace sim {

// Everything the command line can set; the defaults are a quiet, well-behaved sub-CPU.
struct SimOptions {
    std::string linkPath;      // empty: the pty alone
    std::string logPath;       // empty: no log
    std::string controlPath;   // empty: commands on standard input only
    std::string scenarioPath;  // empty: no scenario
    bool lineRate = false;     // pace both directions like the UART at 115200 bit/s
    bool decode = false;       // name each logged packet's message and fields
    std::string capturePath;   // empty: no capture of the line
    std::string replayPath;    // empty: no capture to replay
    double replaySpeed = 1;
    bool replayLoop = false;

    // Client mode: send a command (or each line of standard input) to a running simulator.
    std::string connectPath;
    std::vector<std::string> commandWords;

    PanelState state;          // what it starts with; commands change it later
    unsigned versionFrom = 1;  // the first version request that gets an answer, from 1

    unsigned switchEventRate = 0;  // packets per second; 0: no stream
    bool eventsAfterScan = false;

    std::optional<Duration> powerOffAfter;
    bool powerOffOnScan = false;
    bool wrongGuard = false;

    std::optional<Duration> hangUpAfter;
    unsigned hangUpOnVersion = 0;  // 0: never
    std::optional<Duration> exitAfter;
};

enum class ParseResult { Run, Connect, Help, Version, Bad };

// Parses the command line. On Bad, message says what is wrong in one line.
ParseResult parseSimOptions(int argc, char** argv, SimOptions& options, std::string& message);

// The --help text.
std::string simUsage();

}  // namespace sim
