#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app/protocol/Request.h"

// The protocol's requests as JSON lines, both ways: a line read and checked into a typed
// request and its id (the daemon's side), and a typed request made into the object a client
// sends (its id is the client's to add).
namespace protocol {

// What reading a line gave: the request's id (null when it had none), and a request or an
// error code of the protocol and its message.
struct ParsedRequest {
    nlohmann::json id;
    Request request;
    std::string error;  // empty for a request
    std::string message;
};

ParsedRequest parseRequest(const std::string& line);

// The request's object, members in the order the protocol's page lists them; a query's reply
// wait only when it is not the default.
nlohmann::ordered_json requestObject(const Request& request);

}  // namespace protocol
