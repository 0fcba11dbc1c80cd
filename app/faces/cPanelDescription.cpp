#include "app/faces/cPanelDescription.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

// toml++ as headers only, without exceptions: errors are values here as everywhere else, and
// no library of it need be on the board.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace {

constexpr size_t kMaxNameLength = 32;

struct NamedCode {
    const char* name;
    unsigned type;
    int code;
};
// Made at build time from <linux/input-event-codes.h> (app/faces/CMakeLists.txt), as
// libevdev's own table is: every build reads a description the same way, and a program that
// only names controls links no libevdev.
const NamedCode kNamedCodes[] = {
#include "InputEventNames.inc"
};

int codeFromName(unsigned type, const std::string& name) {
    for (const NamedCode& named : kNamedCodes)
        if (named.type == type && name == named.name) return named.code;
    return -1;
}

// What stands at a path that is no regular file, for the refusal.
const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The file's text, read without waiting on anything but the disk: the daemon reads it on
// its loop. Only a regular file within the bound is opened and read; what else stands there
// (a FIFO, whose reader would wait for a writer; a device, which an open may start) is
// refused by its kind. The descriptor is checked again, for a file swapped in between.
bool readFile(const std::string& path, std::string& text, std::string& error) {
    const auto refuse = [&](const std::string& why) {
        error = path + ": " + why;
        return false;
    };
    const auto refuseKind = [&](const struct stat& st) {
        if (!S_ISREG(st.st_mode))
            return refuse(std::string("is ") + kindOf(st.st_mode) + ", not a regular file");
        return refuse("larger than " + std::to_string(cPanelDescription::kMaxFileBytes) + " bytes");
    };
    const auto usable = [](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_size <= cPanelDescription::kMaxFileBytes;
    };
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return refuse(std::strerror(errno));
    if (!usable(st)) return refuseKind(st);
    // O_NONBLOCK and O_NOCTTY for whatever might be swapped in after the stat.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat opened {};
    bool good = fstat(fd, &opened) == 0;
    if (good && !usable(opened)) {
        close(fd);
        return refuseKind(opened);
    }
    text.assign(static_cast<size_t>(cPanelDescription::kMaxFileBytes) + 1, '\0');
    size_t done = 0;
    while (good && done < text.size()) {
        const ssize_t n = read(fd, &text[done], text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        good = n >= 0;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const int readErrno = errno;
    close(fd);
    if (!good) return refuse(std::strerror(readErrno));
    // Grown since its fstat.
    if (done > static_cast<size_t>(cPanelDescription::kMaxFileBytes))
        return refuse("larger than " + std::to_string(cPanelDescription::kMaxFileBytes) + " bytes");
    text.resize(done);
    return true;
}

// Text of the file as the messages show it: a byte that would cut or garble a log line (a
// NUL from "\u0000", a newline, any control character) is written as TOML writes it.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof(escaped), "\\u%04X", byte);
        out += escaped;
    }
    return out;
}

class cReader {
  public:
    cReader(const std::string& fileName, cPanelDescription& into, std::string& errorText)
        : file(fileName), d(into), error(errorText) {}

    bool read(const toml::table& root);

  private:
    bool fail(const toml::source_region& where, const std::string& reason) {
        error = file + ":" + std::to_string(where.begin.line) + ": " + reason;
        return false;
    }

    bool readFaces(const toml::node& node);
    bool readEntries(const std::string& kind, const toml::node& node);
    bool readEntry(const std::string& kind, const toml::table& entry);

    bool checkKeys(const toml::table& table, const std::string& what,
                   std::initializer_list<const char*> allowed);
    bool integer(const toml::node& node, const std::string& key, long long low, long long high,
                 int& out);
    bool boolean(const toml::node& node, const std::string& key, bool& out);
    bool string(const toml::node& node, const std::string& key, std::string& out);
    bool name(const toml::node& node, const std::string& kind, std::string& out);
    // An event code by its Linux name, of the given type and with one of the prefixes.
    bool code(const toml::node& node, const std::string& key, unsigned type,
              std::initializer_list<const char*> prefixes, int& out);
    bool controller(const toml::table& entry, int keyboard, int& out);

    const std::string& file;
    cPanelDescription& d;
    std::string& error;
    std::map<std::string, std::set<std::string>> names;
    std::map<std::string, std::set<int>> indexes;
    std::set<int> keys, switchCodes, axes;
    std::set<std::pair<int, int>> controllers;
    toml::source_region powerKeyAt;
};

bool cReader::read(const toml::table& root) {
    for (auto&& [key, node] : root) {
        const std::string k(key.str());
        if (k == "faces") {
            if (!readFaces(node)) return false;
        } else if (k == "switch" || k == "encoder" || k == "led" || k == "analog" ||
                   k == "keyboard") {
            if (!readEntries(k, node)) return false;
        } else {
            return fail(key.source(), "unknown table '" + shown(k) +
                                          "' (faces, switch, encoder, led, analog, keyboard)");
        }
    }
    // Checked at the end: the faces table may come after the switches.
    if (d.powerKey && keys.count(KEY_POWER) != 0)
        return fail(powerKeyAt, "power-key is on, and a switch is KEY_POWER too");
    // The power-off request would then reach no one, the power-off service being disabled
    // for it.
    if (d.powerKey && !d.inputFace)
        return fail(powerKeyAt, "power-key is on, and [faces] input is off: no device to press it");
    return true;
}

bool cReader::readFaces(const toml::node& node) {
    const toml::table* table = node.as_table();
    if (table == nullptr) return fail(node.source(), "faces must be a table, [faces]");
    if (!checkKeys(*table, "[faces]", {"input", "midi", "power-key"})) return false;
    for (auto&& [key, value] : *table) {
        const std::string k(key.str());
        bool& flag = k == "input" ? d.inputFace : k == "midi" ? d.midiFace : d.powerKey;
        if (!boolean(value, k, flag)) return false;
        if (k == "power-key") {
            powerKeyAt = value.source();
            d.powerKeyLine = static_cast<int>(powerKeyAt.begin.line);
        }
    }
    return true;
}

bool cReader::readEntries(const std::string& kind, const toml::node& node) {
    const toml::array* array = node.as_array();
    if (array == nullptr || !array->is_array_of_tables())
        return fail(node.source(), kind + " must be a list of tables, [[" + kind + "]]");
    for (const toml::node& entry : *array)
        if (!readEntry(kind, *entry.as_table())) return false;
    return true;
}

bool cReader::readEntry(const std::string& kind, const toml::table& entry) {
    const std::string what = "[[" + kind + "]]";
    const int count = kind == "switch"    ? cPanelDescription::kSwitches
                      : kind == "encoder" ? cPanelDescription::kEncoders
                      : kind == "led"     ? cPanelDescription::kLeds
                      : kind == "analog"  ? cPanelDescription::kAnalogChannels
                                          : cPanelDescription::kKeyboards;
    const toml::node* indexNode = entry.get("index");
    if (indexNode == nullptr) return fail(entry.source(), what + " without an index");
    int index = 0;
    if (!integer(*indexNode, "index", 0, count - 1, index)) return false;
    if (!indexes[kind].insert(index).second)
        return fail(indexNode->source(),
                    "a second " + what + " with index " + std::to_string(index));
    std::string entryName;
    if (const toml::node* n = entry.get("name"); n != nullptr && !name(*n, kind, entryName))
        return false;

    if (kind == "switch") {
        if (!checkKeys(entry, what, {"index", "name", "key", "switch"})) return false;
        cPanelDescription::Switch& s = d.switches[index];
        s.name = entryName;
        const toml::node* key = entry.get("key");
        const toml::node* sw = entry.get("switch");
        if (key != nullptr && sw != nullptr)
            return fail(sw->source(), "a switch is a key or a switch code, not both");
        if (key != nullptr) {
            if (!code(*key, "key", EV_KEY, {"KEY_", "BTN_"}, s.code)) return false;
            if (!keys.insert(s.code).second)
                return fail(key->source(), "a second switch with the key code " +
                                               std::string(*key->value<std::string>()));
            s.input = cPanelDescription::eInput::Key;
        } else if (sw != nullptr) {
            if (!code(*sw, "switch", EV_SW, {"SW_"}, s.code)) return false;
            if (!switchCodes.insert(s.code).second)
                return fail(sw->source(), "a second switch with the switch code " +
                                              std::string(*sw->value<std::string>()));
            s.input = cPanelDescription::eInput::Switch;
        }
    } else if (kind == "encoder") {
        if (!checkKeys(entry, what, {"index", "name", "axis", "controller", "keyboard"}))
            return false;
        cPanelDescription::Encoder& e = d.encoders[index];
        e.name = entryName;
        if (const toml::node* axis = entry.get("axis"); axis != nullptr) {
            if (!code(*axis, "axis", EV_REL, {"REL_"}, e.axis)) return false;
            if (!axes.insert(e.axis).second)
                return fail(axis->source(), "a second encoder with the axis " +
                                                std::string(*axis->value<std::string>()));
        }
        if (const toml::node* k = entry.get("keyboard");
            k != nullptr &&
            !integer(*k, "keyboard", 0, cPanelDescription::kKeyboards - 1, e.keyboard))
            return false;
        if (!controller(entry, e.keyboard, e.controller)) return false;
    } else if (kind == "analog") {
        if (!checkKeys(entry, what, {"index", "name", "controller", "keyboard"})) return false;
        cPanelDescription::Analog& a = d.analogs[index];
        a.name = entryName;
        if (const toml::node* k = entry.get("keyboard");
            k != nullptr &&
            !integer(*k, "keyboard", 0, cPanelDescription::kKeyboards - 1, a.keyboard))
            return false;
        if (!controller(entry, a.keyboard, a.controller)) return false;
    } else if (kind == "keyboard") {
        if (!checkKeys(entry, what, {"index", "name", "channel"})) return false;
        cPanelDescription::Keyboard& k = d.keyboards[index];
        k.name = entryName;
        if (const toml::node* c = entry.get("channel"); c != nullptr) {
            int channel = 0;
            if (!integer(*c, "channel", 1, 16, channel)) return false;
            k.channel = channel - 1;
        }
    } else {
        if (!checkKeys(entry, what, {"index", "name"})) return false;
        d.leds[index] = entryName;
    }
    return true;
}

bool cReader::checkKeys(const toml::table& table, const std::string& what,
                        std::initializer_list<const char*> allowed) {
    for (auto&& [key, node] : table) {
        bool known = false;
        std::string list;
        for (const char* a : allowed) {
            known = known || key.str() == a;
            list += list.empty() ? a : std::string(", ") + a;
        }
        if (!known)
            return fail(key.source(), "unknown key '" + shown(std::string(key.str())) + "' in " +
                                          what + " (" + list + ")");
    }
    return true;
}

bool cReader::integer(const toml::node& node, const std::string& key, long long low, long long high,
                      int& out) {
    const std::optional<int64_t> value = node.is_integer() ? node.value<int64_t>() : std::nullopt;
    if (!value || *value < low || *value > high)
        return fail(node.source(), key + " must be a whole number " + std::to_string(low) + ".." +
                                       std::to_string(high));
    out = static_cast<int>(*value);
    return true;
}

bool cReader::boolean(const toml::node& node, const std::string& key, bool& out) {
    if (!node.is_boolean()) return fail(node.source(), key + " must be true or false");
    out = *node.value<bool>();
    return true;
}

bool cReader::string(const toml::node& node, const std::string& key, std::string& out) {
    if (!node.is_string()) return fail(node.source(), key + " must be a string");
    out = *node.value<std::string>();
    return true;
}

bool cReader::name(const toml::node& node, const std::string& kind, std::string& out) {
    if (!string(node, "name", out)) return false;
    bool good = !out.empty() && out.size() <= kMaxNameLength &&
                ((out[0] >= 'a' && out[0] <= 'z') || (out[0] >= 'A' && out[0] <= 'Z'));
    for (char c : out)
        good = good && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_');
    // Names are printed as words in the toolbox's text and JSON, and compared there.
    if (!good)
        return fail(node.source(),
                    "name '" + shown(out) + "' is not a letter followed by at most " +
                        std::to_string(kMaxNameLength - 1) + " letters, digits, '-' or '_'");
    if (!names[kind].insert(out).second)
        return fail(node.source(), "a second " + kind + " named '" + out + "'");
    return true;
}

bool cReader::code(const toml::node& node, const std::string& key, unsigned type,
                   std::initializer_list<const char*> prefixes, int& out) {
    std::string text;
    if (!string(node, key, text)) return false;
    bool prefixed = false;
    for (const char* p : prefixes) prefixed = prefixed || text.rfind(p, 0) == 0;
    const bool bound = text.size() > 4 && (text.compare(text.size() - 4, 4, "_MAX") == 0 ||
                                           text.compare(text.size() - 4, 4, "_CNT") == 0);
    const int value = prefixed && !bound ? codeFromName(type, text) : -1;
    // KEY_RESERVED is code 0 and never sent; 0 is a real code of the other types.
    if (value < 0 || (type == EV_KEY && value == KEY_RESERVED)) {
        std::string list;
        for (const char* p : prefixes) list += (list.empty() ? "" : " or ") + std::string(p);
        return fail(node.source(),
                    key + " '" + shown(text) + "' is not a Linux " + list + "... code name");
    }
    out = value;
    return true;
}

bool cReader::controller(const toml::table& entry, int keyboard, int& out) {
    const toml::node* node = entry.get("controller");
    if (node == nullptr) return true;
    if (!integer(*node, "controller", 0, cPanelDescription::kLastController, out)) return false;
    if (out == cPanelDescription::kVelocityPrefixController)
        return fail(node->source(), "controller 88 carries the low bits of the keys' velocity");
    if (!controllers.insert({keyboard, out}).second)
        return fail(node->source(), "a second control with controller " + std::to_string(out) +
                                        " on keyboard " + std::to_string(keyboard));
    return true;
}

}  // namespace

cPanelDescription::cPanelDescription() {
    for (int k = 0; k < kKeyboards; ++k) keyboards[k].channel = k;
}

bool cPanelDescription::parse(const std::string& text, const std::string& file,
                              std::string& error) {
    // ASCII only: toml++ 3.3 reaches an unreachable branch (undefined behaviour) on some
    // characters near the end of the Basic Multilingual Plane, wherever they stand. Names and
    // codes are ASCII anyway.
    int line = 1;
    for (char c : text) {
        if (c == '\n') ++line;
        if (static_cast<unsigned char>(c) >= 0x80) {
            error = file + ":" + std::to_string(line) + ": a character that is not ASCII";
            return false;
        }
    }
    toml::parse_result result = toml::parse(text, file);
    if (!result) {
        const toml::parse_error& e = result.error();
        error = file + ":" + std::to_string(e.source().begin.line) + ": " +
                std::string(e.description());
        return false;
    }
    cPanelDescription fresh;
    cReader reader(file, fresh, error);
    if (!reader.read(result.table())) return false;
    *this = std::move(fresh);
    return true;
}

bool cPanelDescription::load(const std::string& path, std::string& error) {
    std::string text;
    if (!readFile(path, text, error)) return false;
    return parse(text, path, error);
}

const std::string& cPanelDescription::nameOf(const panel::Message& message) const {
    static const std::string kNone;
    const auto keyboard = [this](panel::Keyboard which) -> const std::string& {
        return keyboards[which == panel::Keyboard::First ? 0 : 1].name;
    };
    if (const auto* s = std::get_if<panel::SwitchState>(&message)) return switchName(s->index);
    if (const auto* e = std::get_if<panel::EncoderStep>(&message))
        return e->encoder >= 0 && e->encoder < kEncoders ? encoders[e->encoder].name : kNone;
    if (const auto* a = std::get_if<panel::AnalogValue>(&message))
        return a->channel >= 0 && a->channel < kAnalogChannels ? analogs[a->channel].name : kNone;
    if (const auto* k = std::get_if<panel::KeyNote>(&message)) return keyboard(k->keyboard);
    if (const auto* p = std::get_if<panel::KeyPressure>(&message)) return keyboard(p->keyboard);
    return kNone;
}

const std::string& cPanelDescription::switchName(int index) const {
    static const std::string kNone;
    return index >= 0 && index < kSwitches ? switches[index].name : kNone;
}
