#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

// A client of vantorel-paneld's protocol for tests: one JSON object a line each way, every
// read bounded in time.
namespace testenv {

class PanelClient {
  public:
    PanelClient() = default;
    ~PanelClient() { close(); }
    PanelClient(const PanelClient&) = delete;
    PanelClient& operator=(const PanelClient&) = delete;

    // Connects and takes the greeting (hello()).
    ::testing::AssertionResult connect(const std::string& socketPath);
    // Connects without reading anything.
    ::testing::AssertionResult connectOnly(const std::string& socketPath);
    // Connects as this user and group (no supplementary groups), from a child process that
    // hands the connection over: the daemon sees that user's credentials. Root only. Takes
    // the greeting when greet is set.
    ::testing::AssertionResult connectAs(uid_t uid, gid_t gid, const std::string& socketPath,
                                         bool greet = true);
    void close();

    // One line as it is (the newline is added).
    bool sendLine(const std::string& text);
    bool send(const nlohmann::json& request) { return sendLine(request.dump()); }
    // The next line, parsed; a discarded value when none came within timeoutMs, or the
    // connection ended (closed() then says so).
    nlohmann::json next(int timeoutMs = 5000);
    // The next line that is an answer or an error; the events before it go to events.
    nlohmann::json nextAnswer(int timeoutMs = 5000);
    // Sends the request and returns its answer or error.
    nlohmann::json ask(const nlohmann::json& request, int timeoutMs = 5000);
    // Reads until the daemon closes the connection (true) or timeoutMs pass (false); the
    // lines read meanwhile are kept in rest.
    bool waitForClose(int timeoutMs = 5000);

    bool closed() const { return ended; }
    const nlohmann::json& hello() const { return hello_; }
    int fd() const { return fd_; }

    std::vector<nlohmann::json> events;
    std::vector<nlohmann::json> rest;

  private:
    // A complete line from the buffer, or false.
    bool takeLine(std::string& line);

    int fd_ = -1;
    std::string buffer;
    bool ended = false;
    nlohmann::json hello_;
};

}  // namespace testenv
