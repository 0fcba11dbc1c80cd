#include "sim/Command.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <sstream>

#include "base/Numbers.h"

namespace sim {

namespace {

using cli::parseInteger;

constexpr size_t kMaxRawBytes = 256;
constexpr unsigned long long kMicrosecondsPerMs = 1000;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Written into both the "missing" and the "is not" message, so that a user sees the bounds either
// way, such as "gpio: missing a GPIO line (0..15)".
std::string range(long long min, long long max) {
    return "(" + std::to_string(min) + ".." + std::to_string(max) + ")";
}

// The words after the command's name, taken in order. The first problem sticks: later
// calls return neutral values, and problem() says what went wrong.
class Args {
  public:
    Args(const std::vector<std::string>& allWords, const std::string& command)
        : words(allWords), name(command) {}

    // Takes the next word as an integer from min to max. The 0 returned on a problem looks like a
    // valid value, so callers rely on finish() to tell the two apart.
    long long number(const std::string& what, long long min, long long max) {
        const std::string* text = take(what + " " + range(min, max));
        if (!text) return 0;
        unsigned long long magnitude = 0;
        bool negative = false;
        // The sign and the magnitude are checked apart, and a minus is accepted only when min is
        // below 0. With -128..127, "-128" has magnitude 128, which is within -min, while "128" is
        // compared with 127 and refused.
        if (parseInteger(*text, min < 0, magnitude, negative) &&
            magnitude <= static_cast<unsigned long long>(negative ? -min : max)) {
            return negative ? -static_cast<long long>(magnitude)
                            : static_cast<long long>(magnitude);
        }
        fail(quoted(*text) + " is not " + what + " " + range(min, max));
        return 0;
    }

    // The index of the word among choices.
    size_t choice(std::initializer_list<const char*> choices) {
        // The joined choices, such as "on|off", serve as the name of the word in both error
        // messages.
        std::string names;
        for (const char* c : choices) names += (names.empty() ? "" : "|") + std::string(c);
        const std::string* text = take(names);
        if (!text) return 0;
        auto found = std::find(choices.begin(), choices.end(), *text);
        // Callers turn this position into a meaning, so the order of their choices matters. A
        // failure gives 0, the first choice, which still is a valid index.
        if (found != choices.end()) return static_cast<size_t>(found - choices.begin());
        fail(quoted(*text) + " is not " + names);
        return 0;
    }

    // An optional last word: true when it is there.
    bool optional(const char* word) {
        // A word that does not match stays unread, so finish() then reports it: "switch 5 on evnt"
        // ends in "unexpected 'evnt'".
        if (!error.empty() || next >= words.size() || words[next] != word) return false;
        ++next;
        return true;
    }

    std::string word(const std::string& what) {
        const std::string* text = take(what);
        return text ? *text : std::string();
    }

    // The rest of the words; at least one.
    std::vector<std::string> rest(const std::string& what) {
        if (!take(what)) return {};
        // take() has already moved past the first of these words, hence next - 1. Setting next to
        // the end afterwards keeps finish() from calling them unexpected.
        std::vector<std::string> all(words.begin() + static_cast<std::ptrdiff_t>(next - 1),
                                     words.end());
        next = words.size();
        return all;
    }

    // Whether every word was used and all was well.
    bool finish() {
        // Left-over words count as a problem only if nothing failed before, since after a failure
        // the unread words are merely a consequence of it.
        if (error.empty() && next < words.size()) fail("unexpected " + quoted(words[next]));
        return error.empty();
    }

    void fail(const std::string& what) {
        // Later failures are dropped, so the message names the word that caused the trouble and
        // not what followed from it.
        if (error.empty()) error = name + ": " + what;
    }
    const std::string& problem() const { return error; }

  private:
    // Hands out the next word, or null once anything has failed or the words have run out. The
    // pointer leads into the caller's vector, which stays unchanged while the parser runs.
    const std::string* take(const std::string& what) {
        if (!error.empty()) return nullptr;
        if (next >= words.size()) {
            fail("missing " + what);
            return nullptr;
        }
        return &words[next++];
    }

    // A reference, not a copy: the vector must outlive this reader.
    const std::vector<std::string>& words;
    const std::string name;
    std::string error;
    // Word 0 is the command's name, so reading starts at 1.
    size_t next = 1;
};

// The braces pick the vector's range constructor, because iterators do not convert to uint8_t.
std::vector<uint8_t> bytesOf(const Packet& packet) { return {packet.begin(), packet.end()}; }

void setPacket(Command& command, const Packet& packet) {
    command.bytes = bytesOf(packet);
    command.isPacket = true;
}

// Each parser reads the words after the name and fills command only when all is well.

bool parseSwitch(Args& a, Command& c) {
    const auto index = static_cast<unsigned>(a.number("a switch index", 0, kSwitchCount - 1));
    const bool on = a.choice({"on", "off"}) == 0;
    const bool event = a.optional("event");
    if (!a.finish()) return false;
    // The function runs later, when the caller applies the command, so it captures the values by
    // copy; references to these locals would dangle.
    c.change = [index, on](PanelState& s) { s.switchesOn.set(index, on); };
    // The packet is built from the words just parsed, not from the panel state, which has not
    // changed yet at this point.
    if (event) setPacket(c, switchPacket(subcpu::IN_SWITCH_EVENT, index, on));
    return true;
}

bool parseGpio(Args& a, Command& c) {
    const auto line = static_cast<unsigned>(a.number("a GPIO line", 0, kGpioLines - 1));
    // The positions are high 0, low 1, "1" 2 and "0" 3, so the even ones mean high. A new pair of
    // words has to keep that order.
    const bool high = a.choice({"high", "low", "1", "0"}) % 2 == 0;
    const bool event = a.optional("event");
    if (!a.finish()) return false;
    c.change = [line, high](PanelState& s) { s.gpioHigh.set(line, high); };
    if (event) setPacket(c, gpioPacket(subcpu::IN_GPIO_EVENT, line, false, high));
    return true;
}

bool parseAnalog(Args& a, Command& c) {
    const auto channel = static_cast<unsigned>(a.number("a channel", 0, kAdChannels - 1));
    const auto value = static_cast<uint16_t>(a.number("an analog value", 0, kAdMax));
    const bool event = a.optional("event");
    if (!a.finish()) return false;
    c.change = [channel, value](PanelState& s) { s.ad[channel] = value; };
    if (event) setPacket(c, analogPacket(subcpu::IN_AD_EVENT, channel, value));
    return true;
}

bool parseAnalogRaw(Args& a, Command& c) {
    const auto channel = static_cast<unsigned>(a.number("a channel", 0, kAdChannels - 1));
    const auto value = static_cast<uint16_t>(a.number("an analog value", 0, kAdMax));
    // There is no optional word here, so "analog-raw 3 512 event" is refused as having an
    // unexpected word.
    if (!a.finish()) return false;
    c.change = [channel, value](PanelState& s) { s.adRaw[channel] = value; };
    return true;
}

bool parseVersion(Args& a, Command& c) {
    const std::string text = a.word("MAJOR.MINOR.BUILD");
    const bool reply = a.optional("reply");
    // Checked before the text is taken apart: a missing version would otherwise be reported as a
    // malformed one.
    if (!a.finish()) return false;
    std::array<uint8_t, 3> version{};
    size_t from = 0;
    for (size_t i = 0; i < version.size(); ++i) {
        const bool last = i + 1 == version.size();
        const size_t dot = text.find('.', from);
        if ((dot == std::string::npos) != last) {
            a.fail(quoted(text) + " is not of the form MAJOR.MINOR.BUILD");
            return false;
        }
        const std::string field = text.substr(from, last ? std::string::npos : dot - from);
        unsigned long long value = 0;
        bool negative = false;
        if (!parseInteger(field, false, value, negative) || value > kDataMask) {
            a.fail(quoted(field) + " is not a version field " + range(0, kDataMask));
            return false;
        }
        version[i] = static_cast<uint8_t>(value);
        // After the last field dot is npos and the sum wraps to 0, but the loop has ended and from
        // is not read again.
        from = dot + 1;
    }
    c.change = [version](PanelState& s) { s.version = version; };
    if (reply) setPacket(c, versionReply(version));
    return true;
}

bool parseEncoder(Args& a, Command& c) {
    const auto encoder = static_cast<unsigned>(a.number("an encoder", 0, kEncoders - 1));
    const auto delta =
        static_cast<int>(a.number("an encoder delta", kEncoderDeltaMin, kEncoderDeltaMax));
    if (!a.finish()) return false;
    setPacket(c, encoderEvent(encoder, delta));
    return true;
}

bool parseKeyOf(uint8_t code, Args& a, Command& c) {
    // Same order as the words given to choice() below, whose result is the index here. A wrong
    // word gives index 0, which stays within the table, and finish() then refuses the command.
    static constexpr KeyKind kKinds[] = {KeyKind::On, KeyKind::Off, KeyKind::Pressure};
    const KeyKind kind = kKinds[a.choice({"on", "off", "pressure"})];
    unsigned key = 0, velocity = 0;
    if (kind == KeyKind::Pressure) {
        // A pressure takes one number, passed on in the key's place with velocity 0: "key pressure
        // 64" becomes key 64, velocity 0. A second number is refused by finish().
        key = static_cast<unsigned>(a.number("a pressure", 0, kKeyMax));
    } else {
        key = static_cast<unsigned>(a.number("a key", 0, kKeyMax));
        velocity = static_cast<unsigned>(a.number("a velocity", 0, kVelocityMax));
    }
    if (!a.finish()) return false;
    setPacket(c, keyEvent(code, kind, key, velocity));
    return true;
}

bool parseKey(Args& a, Command& c) { return parseKeyOf(subcpu::IN_KEY_EVENT, a, c); }
bool parseKey2(Args& a, Command& c) { return parseKeyOf(subcpu::IN_KEY2_EVENT, a, c); }

bool parseWide(Args& a, Command& c) {
    const auto index = static_cast<unsigned>(a.number("an index", 0, kWideIndexMax));
    const auto value = static_cast<unsigned>(a.number("a wide value", 0, kWideValueMax));
    // Values that cannot be sent exactly are refused instead of rounded: 6 is binary 110 and has
    // bit 1 set, while 8 is binary 1000 and passes.
    if (a.problem().empty() && (value & kWideValueLowBits) != 0)
        a.fail(std::to_string(value) +
               " has its two low bits set (the value travels in bits 2..15)");
    if (!a.finish()) return false;
    setPacket(c, wideValueEvent(index, value));
    return true;
}

bool parsePowerOff(Args& a, Command& c) {
    const bool wrong = a.optional("wrong");
    if (!a.finish()) return false;
    setPacket(c, powerOffRequest(wrong));
    return true;
}

bool parseSilent(Args& a, Command& c) {
    const bool silent = a.choice({"on", "off"}) == 0;
    if (!a.finish()) return false;
    c.change = [silent](PanelState& s) { s.silent = silent; };
    return true;
}

bool parseDelay(Args& a, Command& c) {
    const std::string text = a.word("a time in milliseconds");
    if (!a.finish()) return false;
    Duration delay{0};
    // Here the range is checked after finish(), as the time may have a fraction and so cannot go
    // through number(). "1.5" becomes 1500 microseconds.
    const std::string problem =
        parseMilliseconds(text, "a time in milliseconds", kMaxReplyDelay, delay);
    if (!problem.empty()) {
        a.fail(problem);
        return false;
    }
    c.change = [delay](PanelState& s) { s.replyDelay = delay; };
    return true;
}

bool parseNoise(Args& a, Command& c) {
    const std::string text = a.word("a seed or off");
    if (!a.finish()) return false;
    // Tested before the number is parsed, since "off" would fail as a seed.
    if (text == "off") {
        c.change = [](PanelState& s) { s.noise.reset(); };
        return true;
    }
    unsigned long long seed = 0;
    bool negative = false;
    if (!parseInteger(text, false, seed, negative)) {
        a.fail(quoted(text) + " is not a seed (0..18446744073709551615) or off");
        return false;
    }
    // Builds the noise source anew even if one is present. The seed may be any 64-bit unsigned
    // value, so no upper bound is checked after parsing.
    c.change = [seed](PanelState& s) { s.noise.emplace(seed); };
    return true;
}

bool parseRaw(Args& a, Command& c) {
    std::vector<std::string> words = a.rest("bytes (hexadecimal, XX ...)");
    // Checks problem() and not finish(), as rest() leaves no words over. Without any byte, the
    // problem is already "missing bytes".
    if (!a.problem().empty()) return false;
    if (words.size() > kMaxRawBytes) {
        a.fail("more than " + std::to_string(kMaxRawBytes) + " bytes");
        return false;
    }
    std::vector<uint8_t> bytes;
    for (const std::string& word : words) {
        // An "0x" is stripped so that the digits can be counted, then put back to make
        // parseInteger read them as hexadecimal: "7F" and "0x7F" both give 127. At most two digits
        // keep the value within a byte.
        std::string digits = word.compare(0, 2, "0x") == 0 ? word.substr(2) : word;
        unsigned long long value = 0;
        bool negative = false;
        if (digits.empty() || digits.size() > 2 ||
            !parseInteger("0x" + digits, false, value, negative)) {
            a.fail(quoted(word) + " is not a byte in hexadecimal (00..FF)");
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    c.bytes = bytes;
    // Bytes typed by hand may break the framing, so they are not marked as a packet even if they
    // happen to form one.
    c.isPacket = false;
    return true;
}

bool parseHangUp(Args& a, Command& c) {
    if (!a.finish()) return false;
    // Only records the request; whoever carries out the command closes the line.
    c.control = Command::Control::HangUp;
    return true;
}

bool parseReset(Args& a, Command& c) {
    if (!a.finish()) return false;
    c.control = Command::Control::Reset;
    return true;
}

bool parseState(Args& a, Command& c) {
    if (!a.finish()) return false;
    c.showsState = true;
    return true;
}

bool parseExit(Args& a, Command& c) {
    if (!a.finish()) return false;
    c.control = Command::Control::Exit;
    return true;
}

struct Entry {
    const char* name;
    const char* syntax;
    const char* help;
    bool (*parse)(Args&, Command&);
};

// The command language in one table; commandSummary() is written from it.
const Entry kCommands[] = {
    {"switch", "N on|off [event]", "switch N (0..127) on or off; event: also send the switch event",
     parseSwitch},
    {"gpio", "LINE high|low [event]", "GPIO LINE (0..15) high or low (or 1|0); event: also send it",
     parseGpio},
    {"analog", "CH VALUE [event]", "analog channel CH (0..63) to VALUE (0..1023); event: send it",
     parseAnalog},
    {"analog-raw", "CH VALUE", "raw analog value of CH, as analog (there is no raw event)",
     parseAnalogRaw},
    {"version", "MAJ.MIN.BUILD [reply]", "version to report (0..127 each); reply: send it now",
     parseVersion},
    {"encoder", "N DELTA", "send an encoder event: encoder N (0..15), DELTA -128..127",
     parseEncoder},
    {"key", "on|off KEY VELOCITY", "send a key event (86): KEY 0..127, VELOCITY 0..2047", parseKey},
    {"key", "pressure VALUE", "send a key pressure event (86): VALUE 0..127", parseKey},
    {"key2", "on|off|pressure ...", "the same for the second key event (87)", parseKey2},
    {"wide", "INDEX VALUE", "send a wide value event: INDEX 0..127, VALUE 0..0xFFFC, low 2 bits 0",
     parseWide},
    {"poweroff", "[wrong]", "send the power-off request (wrong: with a wrong guard)",
     parsePowerOff},
    {"silent", "on|off", "stop answering and sending on its own, or start again", parseSilent},
    {"delay", "MS", "send every later reply MS (0..60000, a fraction too) after its request",
     parseDelay},
    {"noise", "SEED|off", "put noise drawn from SEED before every reply, or stop", parseNoise},
    {"raw", "XX [XX...]", "send up to 256 bytes as they are (hexadecimal), framing unchecked",
     parseRaw},
    {"hangup", "", "close the line for good: the host reads end of file", parseHangUp},
    {"reset", "", "silent until the host's A0 20 00 01, its set-up forgotten", parseReset},
    {"state", "", "answer 'ok' and what the host has set up", parseState},
    {"exit", "", "end the simulator (status 0)", parseExit},
};

}  // namespace

std::string parseMilliseconds(const std::string& text, const char* what, Duration max,
                              Duration& out) {
    unsigned long long us = 0;
    // The limit is passed in microseconds, the unit of the result, so kMaxReplyDelay arrives as
    // 60000000. out is written only on success.
    if (cli::parseDuration(text, kMicrosecondsPerMs, static_cast<unsigned long long>(max.count()),
                           us)) {
        out = Duration(us);
        return {};
    }
    return quoted(text) + " is not " + what + " (0.." + millisecondsText(max) + ")";
}

// The duration must not be negative, because the cast to unsigned would turn it into a huge
// number.
std::string millisecondsText(Duration duration) {
    const auto us = static_cast<unsigned long long>(duration.count());
    char text[32];
    std::snprintf(text, sizeof(text), "%llu.%03llu", us / kMicrosecondsPerMs,
                  us % kMicrosecondsPerMs);
    std::string ms = text;
    // Trailing zeros go first, then a bare dot: 1500 microseconds give "1.500" and then "1.5";
    // 300000 give "300.000", "300." and "300". The dot stops the search, so zeros of the whole
    // part survive.
    ms.erase(ms.find_last_not_of('0') + 1);
    if (ms.back() == '.') ms.pop_back();
    return ms;
}

std::string parseCommand(const std::string& line, Command& command) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    if (words.empty()) return "empty command";
    for (const Entry& entry : kCommands) {
        // The first row with the name decides. "key" has two rows, of which the second only adds a
        // line to the summary, so rows that share a name must share their parser.
        if (words[0] != entry.name) continue;
        Args args(words, entry.name);
        // Parsed into a fresh object and moved out only on success, which keeps the caller's
        // command untouched by a failed line.
        Command parsed;
        if (!entry.parse(args, parsed)) return args.problem();
        command = std::move(parsed);
        return {};
    }
    return "unknown command " + quoted(words[0]);
}

std::string commandSummary() {
    std::string text;
    for (const Entry& entry : kCommands) {
        std::string head = std::string("  ") + entry.name + " " + entry.syntax;
        // Pads the head to 32 columns, but leaves at least two blanks: the gpio row has 28
        // characters and is filled to 32, the version row has 31 and grows to 33.
        head.resize(std::max<size_t>(head.size() + 2, 32), ' ');
        text += head + entry.help + "\n";
    }
    return text;
}

}  // namespace sim
