#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/paneld/Request.h"

// The protocol's JSON lines on the daemon's side: a request line read and checked.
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

}  // namespace paneld
