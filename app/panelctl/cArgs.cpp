#include "app/panelctl/cArgs.h"

#include <cerrno>
#include <cstdlib>

#include "app/panelctl/Report.h"

#include "base/cLog.h"

namespace panelctl {

namespace {

const char kHelp[] = "help";
const char kVerbose[] = "verbose";

const char kCommonOptions[] =
    "  -v, --verbose                 show the readiness handshake's lines on standard error\n"
    "  -h, --help                    show this text and exit\n";

std::string quoted(const std::string& text) { return "'" + text + "'"; }

bool isNegativeNumber(const std::string& word) {
    return word.size() > 1 && word[0] == '-' &&
           word.find_first_not_of("0123456789", 1) == std::string::npos;
}

}  // namespace

cArgs::cArgs(const Subcommand& command, std::vector<std::string> allWords)
    : command_(command), words(std::move(allWords)) {
    addFlag(kHelp, 'h');
    addFlag(kVerbose, 'v');
}

void cArgs::addFlag(const std::string& longName, char shortName) {
    options.push_back({longName, shortName, false});
}

void cArgs::addOption(const std::string& longName, char shortName) {
    options.push_back({longName, shortName, true});
}

bool cArgs::parse() {
    std::string problem;
    bool optionsEnd = false;
    for (size_t at = 0; at < words.size(); ++at) {
        const std::string& word = words[at];
        if (!optionsEnd && word == "--") {
            optionsEnd = true;
        } else if (optionsEnd || word.size() < 2 || word[0] != '-' || isNegativeNumber(word)) {
            operands_.push_back(word);
        } else if (std::string wrong = takeOption(at); problem.empty()) {
            problem = wrong;
        }
    }
    // Help wins over everything else, mistakes included, and never touches the line.
    if (has(kHelp)) {
        status_ = finishOutput(writeOut(helpText(command_)) ? kStatusOk : kStatusNoAnswer);
        return false;
    }
    if (!problem.empty()) {
        status_ = usageError(problem);
        return false;
    }
    if (has(kVerbose)) cLog::getInstance()->setLogLevel(cLog::LOG_ERROR);
    return true;
}

std::string cArgs::takeOption(size_t& at) {
    const std::string& word = words[at];
    const Option* option = nullptr;
    std::string value;
    bool valueGiven = false;
    if (word.compare(0, 2, "--") == 0) {
        const size_t equals = word.find('=');
        option = findLong(word.substr(2, equals == std::string::npos ? equals : equals - 2));
        valueGiven = equals != std::string::npos;
        if (valueGiven) value = word.substr(equals + 1);
        if (option != nullptr && !option->takesValue && valueGiven)
            return "option --" + option->longName + " takes no value";
    } else {
        option = findShort(word[1]);
        valueGiven = word.size() > 2;
        if (valueGiven) value = word.substr(2);
        // A flag with text behind it ("-vx") is not an option of this subcommand.
        if (option != nullptr && !option->takesValue && valueGiven) option = nullptr;
    }
    if (option == nullptr) return "unknown option " + quoted(word);
    if (option->takesValue && !valueGiven) {
        if (at + 1 >= words.size()) return "option --" + option->longName + " needs a value";
        value = words[++at];
    }
    values[option->longName] = value;
    return {};
}

const cArgs::Option* cArgs::findLong(const std::string& name) const {
    for (const Option& option : options) {
        if (option.longName == name) return &option;
    }
    return nullptr;
}

const cArgs::Option* cArgs::findShort(char name) const {
    for (const Option& option : options) {
        if (option.shortName != 0 && option.shortName == name) return &option;
    }
    return nullptr;
}

std::string cArgs::value(const std::string& longName) const {
    auto found = values.find(longName);
    return found == values.end() ? std::string() : found->second;
}

int cArgs::usageError(const std::string& what) const {
    reportError(std::string(command_.name) + ": " + what);
    return kStatusUsage;
}

bool cArgs::number(const std::string& text, const std::string& what, long min, long max,
                   long& result) const {
    // Digits only: no sign, no blanks, no base prefix, so that a typo is refused rather than
    // read as some other number.
    bool valid = !text.empty() && text.size() <= 18 &&
                 text.find_first_not_of("0123456789") == std::string::npos;
    long parsed = 0;
    if (valid) {
        errno = 0;
        parsed = std::strtol(text.c_str(), nullptr, 10);
        valid = errno == 0 && parsed >= min && parsed <= max;
    }
    if (!valid) {
        usageError(quoted(text) + " is not " + what + " (" + std::to_string(min) + ".." +
                   std::to_string(max) + ")");
        return false;
    }
    result = parsed;
    return true;
}

std::string cArgs::helpText(const Subcommand& command) {
    std::string text = std::string("Usage: ") + kProgram + " [-v] " + command.name;
    if (*command.synopsis != '\0') text += std::string(" ") + command.synopsis;
    text += std::string("\n") + command.summary + ".\n";
    if (*command.details != '\0') text += std::string("\n") + command.details;
    return text + "\nOptions:\n" + command.options + kCommonOptions;
}

}  // namespace panelctl
