// vantorel-panelctl: the sub-CPU driver at the command line, one subcommand per job, for
// bringing a board up and for chasing faults in the field.

#include <exception>
#include <getopt.h>
#include <string>
#include <vector>

#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/ToolOptions.h"
#include "app/panelctl/cArgs.h"

#include "base/cLog.h"
#include "base/cStdStreams.h"

namespace {

using panelctl::cArgs;
using panelctl::Subcommand;

const char kUsageHead[] =
    "Usage: vantorel-panelctl [-v] [--direct] [--socket PATH] [--device PATH] [--config PATH]\n"
    "                         SUBCOMMAND [ARGUMENT...]\n"
    "       vantorel-panelctl -h | --help | -V | --version\n"
    "Talks to the front-panel sub-CPU over /dev/ttymxc2: reads its switches, GPIO lines and\n"
    "analog channels, sets its outputs and shows what it sends. Every subcommand brings the\n"
    "link up first (the line locked, the readiness handshake answered) and checks all of its\n"
    "arguments before it opens the line.\n"
    "\n"
    "Subcommands (SUBCOMMAND --help or help SUBCOMMAND says more):\n";

const char kUsageTail[] =
    "\n"
    "Options:\n"
    "  -v, --verbose                 show the readiness handshake's lines on standard error\n"
    "  -h, --help                    show this text and exit\n"
    "  -V, --version                 show the version and exit\n"
    "      --direct                  open the line even when the daemon runs\n"
    "      --socket PATH             the daemon's socket (default: $VANTOREL_PANEL_SOCKET,\n"
    "                                else /run/vantorel-panel/panel.sock)\n"
    "      --device PATH             the line, when it is opened here (default /dev/ttymxc2)\n"
    "      --config PATH             the panel's description, whose names the monitor shows\n"
    "                                (default /etc/vantorel-panel/panel.toml, if there)\n"
    "\n"
    "With vantorel-paneld accepting connections on its socket, every subcommand goes\n"
    "through it; without, or with --direct, it opens the line itself.\n"
    "\n"
    "Options are read by getopt_long: -vh, --scan=3, --count 3, a long name cut short while\n"
    "it stays unambiguous. Numbers are decimal or hexadecimal with 0x (0x1f).\n"
    "\n"
    "Exit status: 0 done; 1 the link could not be brought up or the sub-CPU did not answer\n"
    "what was asked; 2 a usage error (nothing was sent). SIGINT and SIGTERM end every\n"
    "subcommand at once: monitor with 0, the others by the signal.\n";

// Declared ahead because the two need each other: kHelpCommand holds this function's address, and
// the function's body lists all subcommands, kHelpCommand among them.
int runHelp(cArgs& args);

const Subcommand kHelpCommand = {
    "help",
    "[SUBCOMMAND]",
    "Print the help of the program, or of a subcommand",
    "Prints what --help prints: without SUBCOMMAND the program's, else the subcommand's\n"
    "(\"help gpio\" that of both gpio subcommands).\n",
    "",
    runHelp};

std::vector<Subcommand> allSubcommands() {
    std::vector<Subcommand> all = panelctl::queryCommands();
    for (const auto& group : {panelctl::statusCommands(), panelctl::monitorCommands(),
                              panelctl::waitCommands(), panelctl::outputCommands()}) {
        all.insert(all.end(), group.begin(), group.end());
    }
    for (const Subcommand& command : panelctl::decodeCommands()) all.push_back(command);
    all.push_back(kHelpCommand);
    return all;
}

std::string usage(const std::vector<Subcommand>& subcommands) {
    std::string text = kUsageHead;
    // The width of the left column; summaries start right after it.
    constexpr size_t kSummaryColumn = 32;
    for (const Subcommand& command : subcommands) {
        // Two spaces at least must remain before the summary: a head of 30 characters still shares
        // its line, one of 31 does not.
        std::string head = std::string("  ") + command.name + " " + command.synopsis;
        // A long synopsis gets a line of its own.
        if (head.size() + 2 > kSummaryColumn) {
            text += head + "\n";
            head.clear();
        }
        // Pads a short head to the column. A head that was just cleared becomes 32 spaces, which
        // puts the summary under those of the other lines.
        head.resize(kSummaryColumn, ' ');
        text += head + command.summary + "\n";
    }
    return text + kUsageTail;
}

// The subcommand that words[at...] start with: two-word names ("gpio get") first.
const Subcommand* findSubcommand(const std::vector<Subcommand>& subcommands,
                                 const std::vector<std::string>& words, size_t at,
                                 size_t& nameWords) {
    // nameWords is also the result: how many words the name took, 2 for "gpio get 5". When nothing
    // matches, the loop leaves it at 0. Trying two words first keeps a one-word name from claiming
    // the first half of a longer one.
    for (nameWords = 2; nameWords >= 1; --nameWords) {
        // With a single word left, the two-word try is skipped; without this, words[at + 1] would
        // lie past the end.
        if (at + nameWords > words.size()) continue;
        std::string name = words[at];
        if (nameWords == 2) name += " " + words[at + 1];
        for (const Subcommand& command : subcommands) {
            if (name == command.name) return &command;
        }
    }
    return nullptr;
}

// The subcommands whose name starts with group ("gpio": "gpio get", "gpio set").
std::vector<const Subcommand*> groupOf(const std::vector<Subcommand>& subcommands,
                                       const std::string& group) {
    std::vector<const Subcommand*> members;
    for (const Subcommand& command : subcommands) {
        // The space is part of the comparison, so only a whole first word counts: "gpio" finds
        // "gpio get", while "gp" compares "gpi" with "gp " and finds nothing. A subcommand named
        // exactly like the group is no member either.
        if (std::string(command.name).compare(0, group.size() + 1, group + " ") == 0)
            members.push_back(&command);
    }
    return members;
}

// Writes a text and gives the exit status that goes with it; a failed write hands kStatusNoAnswer
// to finishOutput() instead of kStatusOk.
int printText(const std::string& text) {
    using namespace panelctl;
    return finishOutput(writeOut(text) ? kStatusOk : kStatusNoAnswer);
}

// The help of each member of a group, one after the other.
std::string groupHelp(const std::vector<const Subcommand*>& members) {
    std::string text;
    for (const Subcommand* command : members) {
        // The separator goes in front of each help but the first, so none trails after the last.
        text += (text.empty() ? "" : "\n") + panelctl::cArgs::helpText(*command);
    }
    return text;
}

// "gpio" without one of its own words after it: the help of each, or what it needs.
int runGroup(const std::vector<const Subcommand*>& members, const std::string& group,
             const std::vector<std::string>& rest) {
    using namespace panelctl;
    // A temporary subcommand that lets cArgs read the words after the group name. Its name points
    // into group, which must therefore stay alive and unchanged while args is used. It has no
    // function to run, and none is called here.
    const Subcommand asCommand = {group.c_str(), "", "", "", "", nullptr};
    cArgs args(asCommand, rest);
    // The problem is kept back until the two tests below are done, so that --help and --version
    // win over a usage error.
    const std::string problem = args.read();
    if (args.has("help")) return printText(groupHelp(members));
    if (args.has("version")) return printText(versionText());
    if (!problem.empty()) return args.usageError(problem);
    std::string actions;
    for (const Subcommand* command : members) {
        // Skips the group and the space after it: for "gpio", 4 + 1 characters, which leaves "get"
        // of "gpio get".
        actions += (actions.empty() ? "" : " or ") + std::string(command->name + group.size() + 1);
    }
    // With "gpio get" and "gpio set" as members, a bare "gpio" gives "needs get or set", and "gpio
    // put" gives "'put' is not get or set".
    return args.usageError(args.operands().empty()
                               ? "needs " + actions
                               : "'" + args.operands()[0] + "' is not " + actions);
}

// Tries the operands as a full subcommand name first, then as a group, and reports them as unknown
// if neither fits.
int runHelp(cArgs& args) {
    using namespace panelctl;
    if (!args.parse()) return args.status();
    const std::vector<Subcommand> subcommands = allSubcommands();
    const std::vector<std::string>& names = args.operands();
    if (names.empty()) return printText(usage(subcommands));
    size_t nameWords = 0;
    const Subcommand* command = findSubcommand(subcommands, names, 0, nameWords);
    // The name must use up all operands. A word left over after a valid name makes the whole an
    // unknown subcommand instead of being dropped.
    if (command != nullptr && nameWords == names.size()) {
        return printText(cArgs::helpText(*command));
    }
    // names[0] exists here, since an empty list has already returned the program's usage.
    const std::vector<const Subcommand*> members = groupOf(subcommands, names[0]);
    if (!members.empty() && names.size() == 1) return printText(groupHelp(members));
    std::string name;
    // Joins the operands with single spaces, so that the message shows everything that was asked
    // for.
    for (const std::string& word : names) name += (name.empty() ? "" : " ") + word;
    return args.usageError("unknown subcommand '" + name + "'");
}

// The program's own options, before the subcommand.
struct ProgramOptions {
    bool help = false;
    bool version = false;
    bool verbose = false;
    std::string problem;  // what is wrong with them, or empty
};

const option kProgramOptions[] = {
    {"help", no_argument, nullptr, 'h'},         {"version", no_argument, nullptr, 'V'},
    {"verbose", no_argument, nullptr, 'v'},      {"direct", no_argument, nullptr, 'd'},
    {"socket", required_argument, nullptr, 'S'}, {"device", required_argument, nullptr, 'D'},
    {"config", required_argument, nullptr, 'C'}, {nullptr, 0, nullptr, 0},
};

// Reads argv up to the subcommand ("+": the first operand ends the options); optind is then
// the subcommand's index.
ProgramOptions readProgramOptions(int argc, char** argv) {
    ProgramOptions options;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, "+:hVv", kProgramOptions, nullptr)) != -1;) {
        if (code == 'h') options.help = true;
        if (code == 'V') options.version = true;
        if (code == 'v') options.verbose = true;
        // Long options only; their letters are no short options ("+:hVv" names none).
        if (code == 'd') panelctl::toolOptions().direct = true;
        if (code == 'S') panelctl::toolOptions().socket = optarg;
        if (code == 'D') panelctl::toolOptions().device = optarg;
        if (code == 'C') panelctl::toolOptions().config = optarg;
        if (code == ':' && options.problem.empty()) {
            options.problem = std::string("option ") + argv[optind - 1] + " needs a value";
        }
        if (code != '?' || !options.problem.empty()) continue;
        const std::string word = argv[optind - 1];
        const bool isLong = word.compare(0, 2, "--") == 0;
        if (isLong && optopt != 0) {
            options.problem = "option " + word.substr(0, word.find('=')) + " takes no value";
        } else if (isLong) {
            const std::string name = word.substr(2, word.find('=') - 2);
            int matches = 0;
            for (const option* entry = kProgramOptions; entry->name != nullptr; ++entry) {
                matches += std::string(entry->name).compare(0, name.size(), name) == 0;
            }
            options.problem = matches > 1 ? "option '--" + name + "' is ambiguous"
                                          : "unknown option '" + word + "'";
        } else {
            options.problem = std::string("unknown option '-") + static_cast<char>(optopt) + "'";
        }
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    if (!cStdStreams::ensureOpen()) return panelctl::kStatusNoAnswer;
    using namespace panelctl;
    const std::vector<Subcommand> subcommands = allSubcommands();
    // Only -v shows the handshake's lines; the toolbox says itself what failed.
    cLog::getInstance()->disableAllLogLevel();

    const ProgramOptions options = readProgramOptions(argc, argv);
    if (options.help) return printText(usage(subcommands));
    if (options.version) return printText(versionText());
    if (!options.problem.empty()) {
        reportError(options.problem + " (see " + kProgram + " --help)");
        return kStatusUsage;
    }
    if (options.verbose) cLog::getInstance()->setLogLevel(cLog::LOG_ERROR);
    const std::vector<std::string> words(argv + optind, argv + argc);
    if (words.empty()) {
        reportError(std::string("no subcommand given (see ") + kProgram + " --help)");
        return kStatusUsage;
    }

    size_t nameWords = 0;
    const Subcommand* command = findSubcommand(subcommands, words, 0, nameWords);
    if (command == nullptr) {
        const std::vector<const Subcommand*> members = groupOf(subcommands, words[0]);
        if (!members.empty()) {
            return runGroup(members, words[0],
                            std::vector<std::string>(words.begin() + 1, words.end()));
        }
        reportError("unknown subcommand '" + words[0] + "' (see " + kProgram + " --help)");
        return kStatusUsage;
    }
    cArgs args(*command,
               std::vector<std::string>(words.begin() + static_cast<long>(nameWords), words.end()));
    // Nothing a daemon or the line sends may end the toolbox without a word; a fault of this
    // program's own (out of memory) says so and ends as a failure.
    try {
        return command->run(args);
    } catch (const std::exception& fault) {
        reportError(std::string("internal error: ") + fault.what());
        return kStatusNoAnswer;
    }
}
