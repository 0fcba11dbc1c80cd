// vantorel-panelctl: the sub-CPU driver at the command line, one subcommand per job, for
// bringing a board up and for chasing faults in the field.

#include <string>
#include <vector>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/cArgs.h"

#include "base/cLog.h"
#include "base/cStdStreams.h"

namespace {

using panelctl::Subcommand;

const char kUsageHead[] =
    "Usage: vantorel-panelctl [-v] SUBCOMMAND [ARGUMENT...]\n"
    "       vantorel-panelctl -h | --help | -V | --version\n"
    "Talks to the front-panel sub-CPU over /dev/ttymxc2: reads its switches, GPIO lines and\n"
    "analog channels, sets its outputs and shows what it sends. Every subcommand brings the\n"
    "link up first (the line locked, the readiness handshake answered) and checks all of its\n"
    "arguments before it opens the line.\n"
    "\n"
    "Subcommands (SUBCOMMAND --help says more):\n";

const char kUsageTail[] =
    "\n"
    "Options:\n"
    "  -v, --verbose                 show the readiness handshake's lines on standard error\n"
    "  -h, --help                    show this text and exit\n"
    "  -V, --version                 show the version and exit\n"
    "\n"
    "Exit status: 0 done; 1 the link could not be brought up or the sub-CPU did not answer\n"
    "what was asked; 2 a usage error (nothing was sent).\n";

std::vector<Subcommand> allSubcommands() {
    std::vector<Subcommand> all = panelctl::queryCommands();
    for (const auto& group : {panelctl::monitorCommands(), panelctl::outputCommands()}) {
        all.insert(all.end(), group.begin(), group.end());
    }
    return all;
}

std::string usage(const std::vector<Subcommand>& subcommands) {
    std::string text = kUsageHead;
    constexpr size_t kSummaryColumn = 32;
    for (const Subcommand& command : subcommands) {
        std::string head = std::string("  ") + command.name + " " + command.synopsis;
        // A long synopsis gets a line of its own.
        if (head.size() + 2 > kSummaryColumn) {
            text += head + "\n";
            head.clear();
        }
        head.resize(kSummaryColumn, ' ');
        text += head + command.summary + "\n";
    }
    return text + kUsageTail;
}

// The subcommand that words[at...] start with: two-word names ("gpio get") first.
const Subcommand* findSubcommand(const std::vector<Subcommand>& subcommands,
                                 const std::vector<std::string>& words, size_t at,
                                 size_t& nameWords) {
    for (nameWords = 2; nameWords >= 1; --nameWords) {
        if (at + nameWords > words.size()) continue;
        std::string name = words[at];
        if (nameWords == 2) name += " " + words[at + 1];
        for (const Subcommand& command : subcommands) {
            if (name == command.name) return &command;
        }
    }
    return nullptr;
}

bool isHelp(const std::string& word) { return word == "-h" || word == "--help"; }

// The subcommands whose name starts with group ("gpio": "gpio get", "gpio set").
std::vector<const Subcommand*> groupOf(const std::vector<Subcommand>& subcommands,
                                       const std::string& group) {
    std::vector<const Subcommand*> members;
    for (const Subcommand& command : subcommands) {
        if (std::string(command.name).compare(0, group.size() + 1, group + " ") == 0)
            members.push_back(&command);
    }
    return members;
}

// "gpio" without one of its own words after it: the help of each, or what it needs.
int runGroup(const std::vector<const Subcommand*>& members, const std::string& group,
             const std::string* next) {
    using namespace panelctl;
    if (next != nullptr && isHelp(*next)) {
        std::string text;
        for (const Subcommand* command : members) {
            text += (text.empty() ? "" : "\n") + cArgs::helpText(*command);
        }
        return finishOutput(writeOut(text) ? kStatusOk : kStatusNoAnswer);
    }
    std::string actions;
    for (const Subcommand* command : members) {
        actions += (actions.empty() ? "" : " or ") + std::string(command->name + group.size() + 1);
    }
    reportError(next == nullptr ? group + ": needs " + actions
                                : group + ": '" + *next + "' is not " + actions);
    return kStatusUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (!cStdStreams::ensureOpen()) return panelctl::kStatusNoAnswer;
    using namespace panelctl;
    const std::vector<std::string> words(argv + 1, argv + argc);
    const std::vector<Subcommand> subcommands = allSubcommands();
    // Only a subcommand's -v shows the handshake's lines; the toolbox says itself what failed.
    cLog::getInstance()->disableAllLogLevel();

    size_t at = 0;
    for (; at < words.size() && words[at].size() > 1 && words[at][0] == '-'; ++at) {
        const std::string& option = words[at];
        if (isHelp(option)) {
            return finishOutput(writeOut(usage(subcommands)) ? kStatusOk : kStatusNoAnswer);
        }
        if (option == "-V" || option == "--version") {
            return finishOutput(writeOut(std::string(kProgram) + " " VANTOREL_VERSION "\n")
                                    ? kStatusOk
                                    : kStatusNoAnswer);
        }
        if (option == "-v" || option == "--verbose") {
            cLog::getInstance()->setLogLevel(cLog::LOG_ERROR);
            continue;
        }
        reportError("unknown option '" + option + "' (see " + kProgram + " --help)");
        return kStatusUsage;
    }
    if (at == words.size()) {
        reportError(std::string("no subcommand given (see ") + kProgram + " --help)");
        return kStatusUsage;
    }

    size_t nameWords = 0;
    const Subcommand* command = findSubcommand(subcommands, words, at, nameWords);
    if (command == nullptr) {
        const std::vector<const Subcommand*> members = groupOf(subcommands, words[at]);
        if (!members.empty()) {
            return runGroup(members, words[at], at + 1 < words.size() ? &words[at + 1] : nullptr);
        }
        reportError("unknown subcommand '" + words[at] + "' (see " + kProgram + " --help)");
        return kStatusUsage;
    }
    cArgs args(*command, std::vector<std::string>(words.begin() + static_cast<long>(at + nameWords),
                                                  words.end()));
    return command->run(args);
}
