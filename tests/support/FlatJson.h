#pragma once

#include <map>
#include <optional>
#include <string>

// A reader for the flat JSON objects that programs of the project print one per line: string,
// number, true, false and null values, no nesting. Enough to check such a line field by field
// instead of as text, and strict enough to refuse what is not JSON.
namespace testenv {

struct JsonValue {
    enum Kind { kString, kNumber, kTrue, kFalse, kNull };
    Kind kind = kNull;
    std::string text;  // a string's value (unescaped), or a number as written

    static JsonValue string(const std::string& value) { return {kString, value}; }
    static JsonValue number(long long value) { return {kNumber, std::to_string(value)}; }
    bool operator==(const JsonValue& other) const {
        return kind == other.kind && text == other.text;
    }
};

using JsonObject = std::map<std::string, JsonValue>;

// The object on the line (blanks around it allowed); nullopt when the line is not one flat
// JSON object, or names a key twice.
std::optional<JsonObject> parseFlatJson(const std::string& line);

// For test failure messages.
std::string describe(const JsonObject& object);

}  // namespace testenv
