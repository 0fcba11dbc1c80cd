#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/paneld/Request.h"
#include "app/paneld/Result.h"

// The protocol's JSON lines on the daemon's side: a request line read and checked into a typed
// request and its id, and a typed result told as the line that answers that id.
namespace paneld {

// What reading a line gave: the request's id (null when it had none), and a request or an
// error code of the protocol and its message.
struct ParsedRequest {
    nlohmann::json id;
    Request request;
    std::string error;  // empty for a request
    std::string message;
};

ParsedRequest parseRequest(const std::string& line);

// The greeting: the daemon's state as info gives it, with the protocol's and the daemon's
// versions.
std::string helloLine(const InfoResult& info, const std::string& daemonVersion);
// The answer or error line of a result, newline included, members in the protocol's order.
std::string resultLine(const nlohmann::json& id, const Result& result);

}  // namespace paneld
