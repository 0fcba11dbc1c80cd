/*
 * Turns one line of text into a map of fields by descending through its grammar, and turns such a
 * map back into readable text. A single cursor moves along the line: a step that accepts its input
 * leaves the cursor just past it, and the first refusal ends the whole parse with nullopt. Blanks
 * are skipped between tokens, but not inside a number or a literal.
 */
#include "tests/support/FlatJson.h"

#include <cctype>
#include <cstdlib>
#include <utility>

namespace testenv {

namespace {

// Holds a reference to the line, not a copy, so the line has to outlive the Reader. The cursor is
// never rewound, so one Reader serves one call of object().
class Reader {
  public:
    explicit Reader(const std::string& line) : text(line) {}

    std::optional<JsonObject> object() {
        JsonObject result;
        if (!take('{')) return std::nullopt;
        // An empty object skips the loop. Inside it a key has to follow every comma, so {"a":1,}
        // is refused.
        if (!take('}')) {
            do {
                std::string key;
                JsonValue value;
                if (!string(key) || !take(':') || !anyValue(value)) return std::nullopt;
                if (!result.emplace(key, value).second) return std::nullopt;
            } while (take(','));
            if (!take('}')) return std::nullopt;
        }
        blanks();
        if (at != text.size()) return std::nullopt;
        return result;
    }

  private:
    void blanks() {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
            ++at;
        }
    }

    bool take(char c) {
        blanks();
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }

    // A mismatch leaves the cursor where it was, so the caller can try the next literal from the
    // same place.
    bool word(const char* literal) {
        const std::string expected = literal;
        if (text.compare(at, expected.size(), expected) != 0) return false;
        at += expected.size();
        return true;
    }

    bool anyValue(JsonValue& value) {
        blanks();
        if (at >= text.size()) return false;
        if (text[at] == '"') {
            value.kind = JsonValue::kString;
            return string(value.text);
        }
        const std::pair<const char*, JsonValue::Kind> literals[] = {
            {"true", JsonValue::kTrue}, {"false", JsonValue::kFalse}, {"null", JsonValue::kNull}};
        for (const auto& [literal, kind] : literals) {
            if (!word(literal)) continue;
            value = {kind, ""};
            return true;
        }
        // Whatever is neither a string nor a literal has to be a number. A nested { or [ lands
        // here too and is refused for want of a digit.
        value.kind = JsonValue::kNumber;
        return number(value.text);
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(std::string& out) {
        const size_t start = at;
        if (at < text.size() && text[at] == '-') ++at;
        // A leading zero stands alone: in 012 the number ends after the 0, and object() then
        // refuses the 1, which is neither a comma nor a closing brace.
        if (at < text.size() && text[at] == '0') {
            ++at;
        } else if (!digits()) {
            return false;
        }
        if (at < text.size() && text[at] == '.' && (++at, !digits())) return false;
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            if (!digits()) return false;
        }
        // The text is kept as written, so 1.0 and 1 compare as different values.
        out = text.substr(start, at - start);
        return true;
    }

    bool digits() {
        const size_t start = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        return at > start;
    }

    bool string(std::string& out) {
        if (!take('"')) return false;
        out.clear();
        while (at < text.size() && text[at] != '"') {
            const unsigned char c = static_cast<unsigned char>(text[at++]);
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
            } else if (!escape(out)) {
                return false;
            }
        }
        // The loop ends at the closing quote or at the end of the line; only the quote makes this
        // succeed.
        return take('"');
    }

    bool escape(std::string& out) {
        if (at >= text.size()) return false;
        const char c = text[at++];
        // The two strings pair up by position: n is at index 5 of the first, and index 5 of the
        // second is the line feed.
        const std::string simple = "\"\\/bfnrt";
        const std::string meaning = "\"\\/\b\f\n\r\t";
        const size_t which = simple.find(c);
        if (which != std::string::npos) {
            out += meaning[which];
            return true;
        }
        if (c != 'u' || at + 4 > text.size()) return false;
        const std::string hex = text.substr(at, 4);
        // The digits are checked first because strtoul alone would also take a sign or leading
        // blanks, and would stop quietly at a bad character.
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        at += 4;
        const unsigned long code = std::strtoul(hex.c_str(), nullptr, 16);
        // The lines under test are ASCII; anything else is kept as a marker.
        out += code < 0x80 ? static_cast<char>(code) : '?';
        return true;
    }

    const std::string& text;
    size_t at = 0;
};

}  // namespace

std::optional<JsonObject> parseFlatJson(const std::string& line) { return Reader(line).object(); }

std::string describe(const JsonObject& object) {
    std::string text = "{";
    for (const auto& [key, value] : object) {
        // Only the opening brace is there before the first field, so a length above 1 means that a
        // separator is due.
        if (text.size() > 1) text += ", ";
        text += key + ": ";
        switch (value.kind) {
            case JsonValue::kString:
                text += "\"" + value.text + "\"";
                break;
            case JsonValue::kNumber:
                text += value.text;
                break;
            case JsonValue::kTrue:
                text += "true";
                break;
            case JsonValue::kFalse:
                text += "false";
                break;
            case JsonValue::kNull:
                text += "null";
                break;
        }
    }
    return text + "}";
}

}  // namespace testenv
