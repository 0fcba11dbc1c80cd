/*
 * Connects a subcommand to the daemon and carries its requests and answers, turning what fails
 * into one error line. open() has to come first, as it sets the socket path that reconnect() and
 * the error lines use. The greeting it reads is also where device() looks.
 */
#include "app/panelctl/cDaemonSession.h"

#include <cstring>

#include "app/panelctl/Report.h"
#include "app/panelctl/ToolOptions.h"

#include "serial/cSerialPort.h"

namespace panelctl {

namespace {

// The greeting comes at once from a daemon that accepted; a loaded host gets some slack.
constexpr int kGreetingWaitMs = 5000;

// The default covers every other result, RESULT_OK included, so this is for failures only.
std::string resultText(cPaneldClient::eResult result) {
    switch (result) {
        case cPaneldClient::RESULT_TIMEOUT:
            return "no answer in time";
        case cPaneldClient::RESULT_CLOSED:
            return "the connection was closed";
        default:
            return "a line that is not the daemon's protocol";
    }
}

}  // namespace

ToolOptions& toolOptions() {
    static ToolOptions options;
    return options;
}

cDaemonSession::eOpen cDaemonSession::open() {
    if (toolOptions().direct) return DAEMON_NONE;
    socketFile = cPaneldClient::socketPath(toolOptions().socket);
    // A refused connection is no error and goes unreported. Once a connection is accepted, a
    // missing greeting is reported and does not fall back to opening the line.
    if (!paneldClient.connect(socketFile)) return DAEMON_NONE;
    const cPaneldClient::eResult greeted = paneldClient.readGreeting(kGreetingWaitMs);
    if (greeted == cPaneldClient::RESULT_OK) return DAEMON_UP;
    reportError("the daemon at " + socketFile + " did not greet: " + resultText(greeted));
    return DAEMON_FAILED;
}

// Reports nothing, which leaves the caller free to try again.
bool cDaemonSession::reconnect() {
    return paneldClient.connect(socketFile) &&
           paneldClient.readGreeting(kGreetingWaitMs) == cPaneldClient::RESULT_OK;
}

bool cDaemonSession::ask(nlohmann::ordered_json request, nlohmann::ordered_json& answer,
                         bool orNoAnswer) {
    const cPaneldClient::eResult result =
        paneldClient.ask(std::move(request), answer, kAnswerWaitMs);
    if (result != cPaneldClient::RESULT_OK) {
        reportError(std::string(commandName) + ": the daemon at " + socketFile + ": " +
                    resultText(result));
        return false;
    }
    if (answer.value("class", "") == "answer") return true;
    if (orNoAnswer && answer.value("error", "") == "no-answer") return true;
    // Without a message the error's code takes its place: an error "busy" alone reads "busy (the
    // daemon's busy)".
    reportError(std::string(commandName) + ": " +
                answer.value("message", answer.value("error", "")) + " (the daemon's " +
                answer.value("error", "error") + ")");
    return false;
}

std::string cDaemonSession::device() const {
    const nlohmann::ordered_json& hello = paneldClient.greeting();
    // A greeting without a "device" string falls back to the serial port's default path.
    const auto found = hello.find("device");
    return found != hello.end() && found->is_string() ? found->get<std::string>()
                                                      : std::string(cSerialPort::kDevicePath);
}

}  // namespace panelctl
