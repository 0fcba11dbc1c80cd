#include "app/panelctl/cArgs.h"

#include <getopt.h>

#include "app/panelctl/Report.h"

#include "base/Numbers.h"
#include "base/cLog.h"

namespace panelctl {

namespace {

const char kHelp[] = "help";
const char kVersion[] = "version";
const char kVerbose[] = "verbose";

const char kCommonOptions[] =
    "  -v, --verbose                 show the readiness handshake's lines on standard error\n"
    "  -h, --help                    show this text and exit\n"
    "  -V, --version                 show the version and exit\n";

// getopt_long's code for the long option at index i of the table; above every short letter.
constexpr int kLongCode = 256;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// True for a minus sign followed by decimal digits alone: "-12" qualifies, "-1.5" and "-0x1f" do
// not. The size check keeps out a lone "-", where the search from index 1 finds no wrong
// character.
bool isNegativeNumber(const std::string& word) {
    return word.size() > 1 && word[0] == '-' &&
           word.find_first_not_of("0123456789", 1) == std::string::npos;
}

}  // namespace

// Keeps the subcommand by reference, so it has to outlive this object.
cArgs::cArgs(const Subcommand& command, std::vector<std::string> allWords)
    : subcommand(command), words(std::move(allWords)) {
    addFlag(kHelp, 'h');
    addFlag(kVersion, 'V');
    addFlag(kVerbose, 'v');
}

void cArgs::addFlag(const std::string& longName, char shortName) {
    options.push_back({longName, shortName, false});
}

void cArgs::addOption(const std::string& longName, char shortName) {
    options.push_back({longName, shortName, true});
}

// Meant to be called once: read() appends to the operands without clearing them, so a second call
// would list them twice.
bool cArgs::parse() {
    const std::string problem = read();
    // Help and version win over everything else, mistakes included, and never touch the line.
    if (has(kHelp)) {
        exitStatus = finishOutput(writeOut(helpText(subcommand)) ? kStatusOk : kStatusNoAnswer);
        return false;
    }
    if (has(kVersion)) {
        exitStatus = finishOutput(writeOut(versionText()) ? kStatusOk : kStatusNoAnswer);
        return false;
    }
    if (!problem.empty()) {
        exitStatus = usageError(problem);
        return false;
    }
    if (has(kVerbose)) cLog::getInstance()->setLogLevel(cLog::LOG_ERROR);
    return true;
}

std::string cArgs::read() {
    // getopt_long reads argv; ours holds the words, negative numbers without their sign.
    std::vector<std::string> texts = words;
    // getopt_long skips argv[0], so the subcommand's name fills it. The other pointers lead into
    // texts, which must stay unchanged until the scan is over.
    std::vector<char*> argv = {const_cast<char*>(subcommand.name)};
    // For "-5" the pointer starts at the '5', so getopt_long sees an operand or a value, not an
    // option named 5.
    for (std::string& text : texts) argv.push_back(&text[isNegativeNumber(text) ? 1 : 0]);
    argv.push_back(nullptr);
    // What getopt_long hands out, as the user wrote it: the word itself where it points at
    // the start of one, the sign put back where it points at a negative number's digits.
    const auto wordOf = [&](const char* text) -> std::string {
        if (text == nullptr) return {};
        for (size_t i = 0; i < texts.size(); ++i) {
            if (text == argv[i + 1]) return words[i];
        }
        return text;
    };

    // "-": operands come back in place, as code 1; ":": a missing value is told apart.
    std::string shorts = "-:";
    std::vector<option> table;
    // The position in options becomes the code: the common flags get 256, 257 and 258. The table
    // borrows each name's characters, so options must not change during the scan.
    for (size_t i = 0; i < options.size(); ++i) {
        const Option& entry = options[i];
        if (entry.shortName != 0)
            shorts += std::string(1, entry.shortName) + (entry.takesValue ? ":" : "");
        table.push_back({entry.longName.c_str(), entry.takesValue ? required_argument : no_argument,
                         nullptr, kLongCode + static_cast<int>(i)});
    }
    table.push_back({nullptr, 0, nullptr, 0});

    std::string problem;
    const int argc = static_cast<int>(argv.size() - 1);
    optind = 0;  // a fresh scan, whatever read argv before
    opterr = 0;  // the messages are ours, with the subcommand's name
    for (int code;
         (code = getopt_long(argc, argv.data(), shorts.c_str(), table.data(), nullptr)) != -1;) {
        const std::string word = optind > 0 && optind <= argc ? wordOf(argv[optind - 1]) : "";
        if (code == 1) {
            operandWords.push_back(wordOf(optarg));
            continue;
        }
        // One past the end stands for "no declared option"; '?' and ':' keep it unless a short
        // letter matches.
        size_t index = options.size();
        if (code >= kLongCode) index = static_cast<size_t>(code - kLongCode);
        for (size_t i = 0; i < options.size() && code < kLongCode; ++i) {
            if (options[i].shortName == code) index = i;
        }
        if (index < options.size()) {
            // A repeated option overwrites its earlier value. A flag stores an empty string, since
            // has() only tests for presence.
            values[options[index].longName] = options[index].takesValue ? wordOf(optarg) : "";
        } else if (problem.empty()) {
            // The scan goes on after a mistake, so that a later --help is still seen.
            problem = refusal(code, optopt, word);
        }
    }
    // getopt_long stops at "--" and leaves optind behind it: in "-v -- -x" the "-x" lands here as
    // an operand.
    for (int at = optind; at < argc; ++at)
        operandWords.push_back(wordOf(argv[static_cast<size_t>(at)]));
    return problem;
}

// Finds the declared option that optionCode stands for, if there is one, then picks the message. A
// code from kLongCode up is a place in options, a smaller positive one a short letter, and 0 means
// that no single long name matched.
std::string cArgs::refusal(int code, int optionCode, const std::string& word) const {
    const Option* option = nullptr;
    if (optionCode >= kLongCode) option = &options[static_cast<size_t>(optionCode - kLongCode)];
    for (const Option& entry : options) {
        if (optionCode > 0 && optionCode < kLongCode && entry.shortName == optionCode)
            option = &entry;
    }
    if (code == ':' && option != nullptr) return "option --" + option->longName + " needs a value";
    if (option != nullptr && word.compare(0, 2, "--") == 0) {
        return "option --" + option->longName + " takes no value";
    }
    if (word.compare(0, 2, "--") == 0) {
        const std::string name = word.substr(2, word.find('=') - 2);
        int matches = 0;
        // Counts the names that begin with what was typed: "--ver" fits both version and verbose,
        // so it is ambiguous.
        for (const Option& entry : options)
            matches += entry.longName.compare(0, name.size(), name) == 0;
        if (matches > 1) return "option " + quoted("--" + name) + " is ambiguous";
        return "unknown option " + quoted(word);
    }
    return "unknown option " + quoted(std::string("-") + static_cast<char>(optionCode));
}

std::string cArgs::value(const std::string& longName) const {
    auto found = values.find(longName);
    return found == values.end() ? std::string() : found->second;
}

int cArgs::usageError(const std::string& what) const {
    reportError(std::string(subcommand.name) + ": " + what);
    return kStatusUsage;
}

bool cArgs::number(const std::string& text, const std::string& what, long min, long max,
                   long& result) const {
    unsigned long long value = 0;
    // The operands' minimums are never below 0: a sign is no part of a number here.
    if (min >= 0 && cli::parseInRange(text, static_cast<unsigned long long>(min),
                                      static_cast<unsigned long long>(max), value)) {
        result = static_cast<long>(value);
        return true;
    }
    usageError(quoted(text) + " is not " + what + " (" + std::to_string(min) + ".." +
               std::to_string(max) + ")");
    return false;
}

std::string cArgs::helpText(const Subcommand& command) {
    std::string text = std::string("Usage: ") + kProgram + " [-v] " + command.name;
    // synopsis and details may be empty but not null, for their first character is read.
    if (*command.synopsis != '\0') text += std::string(" ") + command.synopsis;
    text += std::string("\n") + command.summary + ".\n";
    if (*command.details != '\0') text += std::string("\n") + command.details;
    return text + "\nOptions:\n" + command.options + kCommonOptions;
}

}  // namespace panelctl
