#include "sim/SimOptions.h"

#include <algorithm>
#include <getopt.h>
#include <iterator>
#include <vector>

#include "base/Numbers.h"
#include "sim/Command.h"

namespace sim {

namespace {

using Number = unsigned long long;

// The help text of --switch-events repeats this limit as a literal, so the two must change
// together.
constexpr Number kMaxRate = 100000;
constexpr Number kMaxCount = 1000000;
// applyVersion narrows each field to a uint8_t, so this must stay within 255; the help text names
// the range as well.
constexpr Number kMaxVersionField = kDataMask;

// Empty when text is a number in min..max (decimal or 0x hexadecimal, as in commands), else
// what is wrong with it.
std::string number(const std::string& text, const char* what, Number min, Number max,
                   Number& value) {
    // The lower limit is tested only after a successful parse, so value is not relied on when
    // parsing failed. With --version-from 0 the parse succeeds, 0 is below the minimum of 1, and
    // the answer is "'0' is not a count (1..1000000)".
    if (cli::parseUnsigned(text, max, value) && value >= min) return {};
    return "'" + text + "' is not " + what + " (" + std::to_string(min) + ".." +
           std::to_string(max) + ")";
}

// Hands the comma-separated parts to item in order and stops at the first problem; the parts
// before it have taken effect by then. An empty list, a doubled comma and a trailing comma are all
// errors.
template <typename Item>
std::string forEachItem(const std::string& list, Item item) {
    size_t from = 0;
    for (;;) {
        size_t comma = list.find(',', from);
        // For "3=1,7=0" the first comma is at 3, giving "3=1"; from becomes 4, no comma follows,
        // and a length of npos takes the rest, "7=0". After a trailing comma from equals the size,
        // which substr allows, and the empty text is refused.
        std::string text = list.substr(from, comma == std::string::npos ? comma : comma - from);
        if (text.empty()) return "empty item in '" + list + "'";
        std::string problem = item(text);
        if (!problem.empty()) return problem;
        if (comma == std::string::npos) return {};
        from = comma + 1;
    }
}

// "key=value" with both in range.
std::string keyValue(const std::string& text, const char* keyWhat, Number keyMax,
                     const char* valueWhat, Number valueMax, Number& key, Number& value) {
    // Splits at the first '=' and checks the key before the value, so only one problem is
    // reported: "99=5000" for --ad complains about channel 99 and never gets to the value.
    size_t equals = text.find('=');
    if (equals == std::string::npos) return "'" + text + "' is not of the form KEY=VALUE";
    std::string problem = number(text.substr(0, equals), keyWhat, 0, keyMax, key);
    if (problem.empty()) problem = number(text.substr(equals + 1), valueWhat, 0, valueMax, value);
    return problem;
}

// out is assigned only for a good time. A time of 0 still makes it hold a value, which keeps "at
// once" distinct from no time at all.
std::string milliseconds(const std::string& text, std::optional<Duration>& out) {
    Duration time{0};
    std::string problem = parseMilliseconds(text, "a time in milliseconds", kMaxTimeAfter, time);
    if (problem.empty()) out = time;
    return problem;
}

std::string count(const std::string& text, Number min, Number max, unsigned& out) {
    Number value = 0;
    std::string problem = number(text, "a count", min, max, value);
    // Lossless for the limits in use, kMaxRate and kMaxCount; a caller with a larger max must keep
    // it within unsigned.
    if (problem.empty()) out = static_cast<unsigned>(value);
    return problem;
}

std::string analogValues(const std::string& list, std::array<uint16_t, kAdChannels>& values) {
    return forEachItem(list, [&](const std::string& item) {
        Number channel = 0, value = 0;
        std::string problem =
            keyValue(item, "a channel", kAdChannels - 1, "an analog value", kAdMax, channel, value);
        // The range check on channel is what keeps this index inside the array. A later item for
        // the same channel wins: "3=1,3=2" leaves 2.
        if (problem.empty()) values[channel] = static_cast<uint16_t>(value);
        return problem;
    });
}

// Refusing an empty path lets an empty string stand for "not given", which is how parseSimOptions
// tests connectPath and SimLoop::setUp tests the log, control and link paths.
std::string path(const std::string& text, std::string& out) {
    if (text.empty()) return "needs a path";
    out = text;
    return {};
}

std::string applyLog(const std::string& text, SimOptions& o) {
    if (text == "-") return "'-' is not allowed: standard output carries the ready line";
    return path(text, o.logPath);
}

// Switches are only ever turned on here, so repeated --switch-on options add up and a duplicate
// index changes nothing. Index 10 is row 1, column 2.
std::string applySwitchOn(const std::string& text, SimOptions& o) {
    return forEachItem(text, [&](const std::string& item) {
        Number index = 0;
        std::string problem = number(item, "a switch index", 0, kSwitchCount - 1, index);
        if (problem.empty()) o.state.switchesOn.set(index);
        return problem;
    });
}

std::string applyVersion(const std::string& text, SimOptions& o) {
    std::array<uint8_t, 3> fields{};
    size_t from = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
        size_t dot = text.find('.', from);
        if ((dot == std::string::npos) != (i == fields.size() - 1))
            return "'" + text + "' is not of the form MAJOR.MINOR.BUILD";
        Number value = 0;
        std::string problem = number(text.substr(from, dot == std::string::npos ? dot : dot - from),
                                     "a version field", 0, kMaxVersionField, value);
        if (!problem.empty()) return problem;
        fields[i] = static_cast<uint8_t>(value);
        from = dot + 1;
    }
    // Stored only after all three fields passed, so a bad version never leaves a mix of old and
    // new fields.
    o.state.version = fields;
    return {};
}

std::string applyGpio(const std::string& text, SimOptions& o) {
    return forEachItem(text, [&](const std::string& item) {
        Number line = 0, level = 0;
        std::string problem =
            keyValue(item, "a GPIO line", kGpioLines - 1, "a level", 1, line, level);
        if (problem.empty()) o.state.gpioHigh.set(line, level != 0);
        return problem;
    });
}

std::string applyNoise(const std::string& text, SimOptions& o) {
    Number seed = 0;
    // The maximum is all bits set, so the whole range of Number is allowed as a seed.
    std::string problem = number(text, "a seed", 0, ~Number{0}, seed);
    if (problem.empty()) o.state.noise.emplace(seed);
    return problem;
}

std::string applyReplyDelay(const std::string& text, SimOptions& o) {
    return parseMilliseconds(text, "a time in milliseconds", kMaxReplyDelay, o.state.replyDelay);
}

// A factor such as "2", "0.5" or ".25", from 0.001 to 1000.
std::string applySpeed(const std::string& text, SimOptions& o) {
    constexpr Number kPerUnit = 1000, kMaxSpeed = 1000;
    Number thousandths = 0;
    if (!cli::parseDuration(text, kPerUnit, kMaxSpeed * kPerUnit, thousandths) || thousandths == 0)
        return "'" + text + "' is not a speed (0.001..1000)";
    o.replaySpeed = static_cast<double>(thousandths) / kPerUnit;
    return {};
}

// Cannot fail; it returns the empty string so that a flag's apply function has the same form as
// one that checks a value.
std::string flag(bool& value) {
    value = true;
    return {};
}

// One row of the table. valueName decides two things: whether getopt_long demands a value and
// whether the help shows one.
struct OptionEntry {
    const char* name;
    const char* valueName;  // nullptr for a flag
    const char* help;
    // nullptr: the option ends the parsing with the result below
    std::string (*apply)(const std::string& value, SimOptions& options);
    // Read only when apply is nullptr.
    ParseResult result = ParseResult::Run;
};

// The command line in one table; --help is written from it, so nothing goes undocumented.
const OptionEntry kOptions[] = {
    {"link", "PATH", "make the pty slave appear at PATH (a symlink, removed at exit)",
     [](const std::string& v, SimOptions& o) { return path(v, o.linkPath); }},
    {"log", "FILE", "log every packet, one line each, flushed at once (not '-')", applyLog},
    {"decode", nullptr, "write each logged packet's message and fields after its bytes",
     [](const std::string&, SimOptions& o) { return flag(o.decode); }},
    {"capture", "FILE", "record the line as a capture, vantorel-panel.capture(5) (not '-')",
     [](const std::string& v, SimOptions& o) {
         return v == "-" ? "'-' is not allowed: standard output carries the ready line"
                         : path(v, o.capturePath);
     }},
    {"replay", "FILE",
     "play the sub-CPU's side of the capture FILE, answering as it did\n"
     "                                where it has an answer (plain or gzip)",
     [](const std::string& v, SimOptions& o) { return path(v, o.replayPath); }},
    {"speed", "X", "play the replay X times as fast (0.001..1000, default 1)", applySpeed},
    {"loop", nullptr, "start the replay again at its end",
     [](const std::string&, SimOptions& o) { return flag(o.replayLoop); }},
    {"control", "SOCKET", "also take commands on a Unix socket at SOCKET (see --connect)",
     [](const std::string& v, SimOptions& o) { return path(v, o.controlPath); }},
    {"connect", "SOCKET",
     "client: send COMMAND (or each line of standard input) to the\n"
     "                                simulator at SOCKET, print each answer, and exit",
     [](const std::string& v, SimOptions& o) { return path(v, o.connectPath); }},
    {"scenario", "FILE", "play the timed steps of FILE (see the manual page)",
     [](const std::string& v, SimOptions& o) { return path(v, o.scenarioPath); }},
    {"line-rate", nullptr, "pace both directions like the UART: 115200 bit/s, 8N1",
     [](const std::string&, SimOptions& o) { return flag(o.lineRate); }},
    {"switch-on", "LIST", "switches that are on: indices 0..127 (row*8+column), comma-separated",
     applySwitchOn},
    {"firmware-version", "MAJ.MIN.BUILD", "version to report, each 0..127 (default 1.5.12)",
     applyVersion},
    {"gpio", "LIST", "GPIO levels: line=level, line 0..15, level 0 or 1 (default 0)", applyGpio},
    {"ad", "LIST", "analog values (B4): ch=value, ch 0..63, value 0..1023 (default 0)",
     [](const std::string& v, SimOptions& o) { return analogValues(v, o.state.ad); }},
    {"ad-raw", "LIST", "raw analog values (B5), as --ad",
     [](const std::string& v, SimOptions& o) { return analogValues(v, o.state.adRaw); }},
    {"silent", nullptr, "start silent: no reply, nothing of its own (as 'silent on')",
     [](const std::string&, SimOptions& o) { return flag(o.state.silent); }},
    {"version-from", "N", "answer version requests only from the Nth on (N >= 1)",
     [](const std::string& v, SimOptions& o) { return count(v, 1, kMaxCount, o.versionFrom); }},
    {"reply-delay", "MS", "send every reply MS (0..60000) after its request, in order",
     applyReplyDelay},
    {"noise", "SEED", "put 0..3 items of noise before every reply, drawn from SEED", applyNoise},
    {"switch-events", "RATE",
     "stream switch events at RATE packets/s (1..100000; line rate: 2880),\n"
     "                                cycling over all switches with their configured state",
     [](const std::string& v, SimOptions& o) { return count(v, 1, kMaxRate, o.switchEventRate); }},
    {"events-after-scan", nullptr, "start the stream only at the switch scan start A0 01 00 01",
     [](const std::string&, SimOptions& o) { return flag(o.eventsAfterScan); }},
    {"power-off-after", "MS", "send the power-off request MS after start",
     [](const std::string& v, SimOptions& o) { return milliseconds(v, o.powerOffAfter); }},
    {"power-off-on-scan", nullptr, "send the power-off request at the switch scan start",
     [](const std::string&, SimOptions& o) { return flag(o.powerOffOnScan); }},
    {"wrong-guard", nullptr, "send the power-off request with its last guard byte wrong",
     [](const std::string&, SimOptions& o) { return flag(o.wrongGuard); }},
    {"hangup-after", "MS", "close the pty master MS after start, then idle until exit",
     [](const std::string& v, SimOptions& o) { return milliseconds(v, o.hangUpAfter); }},
    {"hangup-on-version", "N", "close the pty master when the Nth version request arrives",
     [](const std::string& v, SimOptions& o) { return count(v, 1, kMaxCount, o.hangUpOnVersion); }},
    {"exit-after", "MS", "exit with status 0 MS after start",
     [](const std::string& v, SimOptions& o) { return milliseconds(v, o.exitAfter); }},
    {"help", nullptr, "show this text and exit", nullptr, ParseResult::Help},
    {"version", nullptr, "show the simulator's own version and exit", nullptr,
     ParseResult::Version},
};

// The options typed most, and the two every program has, also go by one letter (which can be
// bundled: -dr).
const struct {
    char letter;
    // Must match a name in kOptions exactly, since parseSimOptions indexes the table with what
    // entryNamed returns. Going by name rather than index leaves the table free to be reordered.
    const char* name;
} kShortOptions[] = {
    {'d', "decode"},
    {'r', "line-rate"},
    {'h', "help"},
    {'V', "version"},
};

constexpr int kFirstLong = 256;  // getopt values of the long options, apart from any char

// The entry of a long option's name; kOptions' size for none.
size_t entryNamed(const char* name) {
    size_t i = 0;
    while (i < std::size(kOptions) && std::string(kOptions[i].name) != name) ++i;
    return i;
}

// The letter of the option at entry, or 0.
char letterOf(size_t entry) {
    for (const auto& option : kShortOptions) {
        if (entryNamed(option.name) == entry) return option.letter;
    }
    return 0;
}

// getopt_long's value for c: the entry's kFirstLong + index, also for a letter.
size_t entryOf(int c) {
    // "--decode" is entry 2, so getopt_long returns 258 and this gives 2; "-d" returns the letter
    // and arrives at the same entry through its name.
    if (c >= kFirstLong) return static_cast<size_t>(c - kFirstLong);
    for (const auto& option : kShortOptions) {
        if (option.letter == c) return entryNamed(option.name);
    }
    return std::size(kOptions);
}

std::string unknownOption(char** argv) {
    // getopt_long leaves a hint in optopt: the option's own value when a flag was given =VALUE,
    // the character for an unknown letter, and 0 for a long name it cannot resolve. In the last
    // case optind is already past the word, hence the - 1 below.
    if (optopt >= kFirstLong)
        return std::string("--") + kOptions[optopt - kFirstLong].name + " takes no value";
    if (optopt > 0) return std::string("unknown option -") + static_cast<char>(optopt);
    return std::string("unknown or ambiguous option '") + argv[optind - 1] + "'";
}

}  // namespace

ParseResult parseSimOptions(int argc, char** argv, SimOptions& options, std::string& message) {
    std::vector<option> longOptions;
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        longOptions.push_back({kOptions[i].name,
                               kOptions[i].valueName ? required_argument : no_argument, nullptr,
                               kFirstLong + static_cast<int>(i)});
    }
    longOptions.push_back({});
    // '+': the options end at the first operand, so that a command after --connect keeps
    // its words ("encoder 0 -3"); ':' tells a missing value apart from an unknown option.
    std::string letters = "+:";
    for (const auto& option : kShortOptions) {
        letters += option.letter;
        if (kOptions[entryNamed(option.name)].valueName) letters += ':';
    }
    opterr = 0;  // our own messages, one line each
    int applied = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, letters.c_str(), longOptions.data(), nullptr);
        if (c == -1) break;
        if (c == ':' || c == '?') {
            message = c == ':'
                          ? std::string("--") + kOptions[entryOf(optopt)].name + " needs a value"
                          : unknownOption(argv);
            return ParseResult::Bad;
        }
        const OptionEntry& entry = kOptions[entryOf(c)];
        if (!entry.apply) return entry.result;
        std::string problem = entry.apply(entry.valueName ? optarg : "", options);
        if (!problem.empty()) {
            message = std::string("--") + entry.name + ": " + problem;
            return ParseResult::Bad;
        }
        ++applied;
    }
    if (!options.connectPath.empty()) {
        if (applied > 1) {
            message = "--connect takes no other option";
            return ParseResult::Bad;
        }
        options.commandWords.assign(argv + optind, argv + argc);
        return ParseResult::Connect;
    }
    if (optind < argc) {
        message = std::string("unexpected argument '") + argv[optind] + "'";
        return ParseResult::Bad;
    }
    if (options.replayPath.empty() && (options.replayLoop || options.replaySpeed != 1)) {
        message = "--speed and --loop go with --replay";
        return ParseResult::Bad;
    }
    return ParseResult::Run;
}

std::string simUsage() {
    std::string text =
        "usage: vantorel-subcpu-sim [OPTION]...\n"
        "       vantorel-subcpu-sim --connect SOCKET [COMMAND]\n"
        "       vantorel-subcpu-sim -h | --help | -V | --version\n"
        "Plays the front-panel sub-CPU on a pseudo-terminal: answers the host's requests,\n"
        "and sends events, noise, power-off requests and hang-ups as asked.\n"
        "Prints 'ready <slave path>' on standard output once the pty (and link) exist, then\n"
        "takes commands, one a line, on standard input (and on the control socket) and\n"
        "answers each with one line: 'ok' or 'error: <what is wrong>'.\n\n";
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        const OptionEntry& entry = kOptions[i];
        const char letter = letterOf(i);
        std::string head = letter ? std::string("  -") + letter + ", --" : std::string("  --");
        head += entry.name;
        if (entry.valueName) head += std::string(" ") + entry.valueName;
        head.resize(std::max<size_t>(head.size() + 2, 32), ' ');
        text += head + entry.help + "\n";
    }
    text += "\nCommands:\n" + commandSummary();
    text +=
        "\nNumbers are decimal or hexadecimal after 0x; times (MS, TIME) may have a fraction,\n"
        "'1.5', '.5', to the microsecond. Long options may be abbreviated where that is\n"
        "unambiguous; a value follows as --opt=VALUE or --opt VALUE.\n";
    text +=
        "\nScenario files: one step a line, '#' starts a comment.\n"
        "  at TIME: COMMAND              a command, TIME ('300 ms', '1.5 s', up to a day) after\n"
        "                                the start or after the packet of the last wait\n"
        "  wait scan|version|rx XX       until the host starts the switch scan, asks for the\n"
        "                                version, or sends a packet with status byte XX\n";
    text +=
        "\nLog lines: '<seconds since start, %.6f> rx|tx XX XX XX XX' for packets received and\n"
        "sent; 'rx stray XX' is one byte received outside any packet (a data byte between\n"
        "packets, or a byte of a packet cut short by a status byte); 'noise XX...' lists the\n"
        "bytes put before a reply, 'raw XX...' the bytes of a raw command, 'hangup' marks the\n"
        "hang-up, 'reset' a reset, 'replay-line-down' and 'replay-line-up' where a replayed\n"
        "capture's line went and came back. A packet is logged as its last byte is handed to\n"
        "the line.\n"
        "SIGTERM or SIGINT ends it with status 0. Exit status 2: bad command line; 1: failure.\n";
    return text;
}

}  // namespace sim
