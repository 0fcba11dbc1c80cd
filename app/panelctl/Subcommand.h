#pragma once

#include <vector>

namespace panelctl {

class cArgs;

// One subcommand: its words, its help and what runs it. run() reads its arguments from args,
// checks every one of them before it opens the device, and returns the exit status.
struct Subcommand {
    const char* name;      // one or two words: "info", "gpio get"
    const char* synopsis;  // what follows the name: "LINE..."
    const char* summary;   // one line, for the program's help
    const char* details;   // the rest of its own help: what it does and prints
    const char* options;   // its own options, one line each, as its help lists them
    int (*run)(cArgs& args);
};

// The subcommands of each group, from the group's own file.
std::vector<Subcommand> queryCommands();
std::vector<Subcommand> statusCommands();
std::vector<Subcommand> outputCommands();
std::vector<Subcommand> monitorCommands();
std::vector<Subcommand> waitCommands();
std::vector<Subcommand> decodeCommands();

}  // namespace panelctl
