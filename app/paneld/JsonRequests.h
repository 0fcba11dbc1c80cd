#pragma once

#include <string>

#include "app/paneld/Request.h"

// The protocol's JSON lines on the daemon's side: a request line read and checked.
namespace paneld {

// What reading a line gave: a request, or an error code of the protocol and its message.
struct ParsedRequest {
    Request request;
    std::string error;  // empty for a request
    std::string message;
};

ParsedRequest parseRequest(const std::string& line);

}  // namespace paneld
