#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/protocol/Request.h"
#include "app/protocol/Result.h"

// The protocol's results as JSON lines, both ways: the daemon's greeting and answers written
// from typed values, and a client's reading of them back into the same values. A client trusts
// no member's type: one that is missing or of another type reads as the fallback the protocol's
// page gives for it, and nothing a daemon sends makes these throw.
namespace protocol {

// The greeting: the daemon's state as info gives it, with the protocol's and the daemon's
// versions.
std::string helloLine(const InfoResult& info, const std::string& daemonVersion);
// The answer or error line of a result, newline included, members in the protocol's order.
std::string resultLine(const nlohmann::json& id, const Result& result);
// A result's own members, without class and id: what the toolbox prints for --json, as one
// object on a line.
std::string resultObjectLine(const Result& result);

// A greeting read back; false for a line that is no greeting. A member that is missing reads as
// the protocol's first daemons meant it: the line up, the device /dev/ttymxc2.
bool helloFromJson(const nlohmann::ordered_json& object, Hello& hello);
// The answer or error to the request asked, read back into its result: an error line as an
// ErrorResult, an answer as the result that request gives. A query's answer keeps only the
// indices that were asked.
Result resultFromJson(const nlohmann::ordered_json& object, const Request& asked);

// Members of a daemon's object, read without trusting their type: a member that is missing
// or of another type gives the fallback (nlohmann's value() would throw).
std::string textOf(const nlohmann::ordered_json& object, const char* member,
                   const std::string& fallback = std::string());
bool flagOf(const nlohmann::ordered_json& object, const char* member, bool fallback);
long long numberOf(const nlohmann::ordered_json& object, const char* member, long long fallback);

}  // namespace protocol
