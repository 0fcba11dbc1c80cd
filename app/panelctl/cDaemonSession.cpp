#include "app/panelctl/cDaemonSession.h"

#include "app/panelctl/Report.h"
#include "app/panelctl/ToolOptions.h"
#include "app/protocol/ProtocolNames.h"

#include "serial/cSerialPort.h"

namespace panelctl {

namespace {

std::string& noDaemonNote() {
    static std::string note;
    return note;
}

}  // namespace

ToolOptions& toolOptions() {
    static ToolOptions options;
    return options;
}

cDaemonSession::cDaemonSession(const char* command)
    : commandName(command), paneldConnector(toolOptions().socket) {}

const std::string& cDaemonSession::lineFailureNote() { return noDaemonNote(); }

cDaemonSession::eOpen cDaemonSession::open(bool waiter) {
    if (toolOptions().direct) return DAEMON_NONE;
    const std::string prefix = std::string(commandName) + ": ";
    const cPaneldConnector::eChoice choice = paneldConnector.choose(
        paneldClient, waiter ? cPaneldConnector::kNoBudget : cPaneldConnector::kJobBudgetMs,
        !waiter,
        waiter ? [prefix](const std::string& text) { reportNote(prefix + text); }
               : cPaneldConnector::Report());
    switch (choice) {
        case cPaneldConnector::CHOICE_DAEMON:
            return DAEMON_UP;
        case cPaneldConnector::CHOICE_FAILED:
            reportError(paneldConnector.why());
            return DAEMON_FAILED;
        default:
            noDaemonNote() = paneldConnector.noDaemonText();
            return DAEMON_NONE;
    }
}

bool cDaemonSession::ask(nlohmann::ordered_json request, nlohmann::ordered_json& answer,
                         bool orNoAnswer) {
    const cPaneldClient::eResult result = paneldConnector.askServed(
        paneldClient, request, answer, kAnswerWaitMs, cPaneldConnector::kJobBudgetMs);
    if (result != cPaneldClient::RESULT_OK) {
        reportError(std::string(commandName) + ": the daemon at " + socket() + ": " +
                    cPaneldClient::resultText(result));
        return false;
    }
    const std::string error = cPaneldClient::textOf(answer, "error");
    if (cPaneldClient::textOf(answer, "class") == protocol::kClassAnswer) return true;
    if (orNoAnswer && error == protocol::kErrorNoAnswer) return true;
    reportError(std::string(commandName) + ": " + cPaneldClient::textOf(answer, "message", error) +
                " (the daemon's " + (error.empty() ? std::string("error") : error) + ")");
    return false;
}

std::string cDaemonSession::device() const {
    return cPaneldClient::textOf(paneldClient.greeting(), "device", cSerialPort::kDevicePath);
}

bool cDaemonSession::lineUp() const {
    return cPaneldClient::flagOf(paneldClient.greeting(), "line_up", true);
}

}  // namespace panelctl
