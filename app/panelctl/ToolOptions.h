#pragma once

#include <string>

namespace panelctl {

// Where vantorel-panelctl finds the sub-CPU, from its command line: through the daemon when
// one accepts a connection on its socket, else on the line itself.
struct ToolOptions {
    bool direct = false;  // --direct: the line, even when a daemon runs
    std::string socket;   // --socket PATH; empty: the environment's or the default
    std::string device;   // --device PATH, for the line; empty: /dev/ttymxc2
    std::string config;   // --config PATH, the panel's description; empty: the default
};

// Set once by main before the subcommand runs.
ToolOptions& toolOptions();

}  // namespace panelctl
