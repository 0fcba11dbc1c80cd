#include "app/client/cPaneldSession.h"

#include <nlohmann/json.hpp>

#include "app/client/cPaneldClient.h"
#include "app/client/cPaneldConnector.h"
#include "app/protocol/JsonRequests.h"
#include "app/protocol/JsonResults.h"
#include "app/protocol/ProtocolNames.h"

namespace {

cPaneldSession::eResult resultOf(cPaneldClient::eResult result) {
    switch (result) {
        case cPaneldClient::RESULT_OK:
            return cPaneldSession::RESULT_OK;
        case cPaneldClient::RESULT_TIMEOUT:
            return cPaneldSession::RESULT_TIMEOUT;
        case cPaneldClient::RESULT_CLOSED:
            return cPaneldSession::RESULT_CLOSED;
        case cPaneldClient::RESULT_BAD:
            break;
    }
    return cPaneldSession::RESULT_BAD;
}

}  // namespace

cPaneldSession::cPaneldSession(const std::string& givenSocket)
    : client(std::make_unique<cPaneldClient>()),
      connector(std::make_unique<cPaneldConnector>(givenSocket)) {}

cPaneldSession::~cPaneldSession() = default;

const std::string& cPaneldSession::socket() const { return connector->socket(); }
const std::string& cPaneldSession::why() const { return connector->why(); }
std::string cPaneldSession::noDaemonText() const { return connector->noDaemonText(); }
int cPaneldSession::fd() const { return client->fd(); }
bool cPaneldSession::hasPending() const { return client->hasPending(); }

cPaneldSession::eOpen cPaneldSession::open(const Job& job) {
    greeting = protocol::Hello();
    switch (connector->choose(*client, job.budgetMs, job.needsLine, job.note)) {
        case cPaneldConnector::CHOICE_DAEMON:
            protocol::helloFromJson(client->greeting(), greeting);
            return OPEN_DAEMON;
        case cPaneldConnector::CHOICE_LINE:
            client->close();
            return OPEN_LINE;
        case cPaneldConnector::CHOICE_FAILED:
            break;
    }
    return OPEN_FAILED;
}

cPaneldSession::eResult cPaneldSession::ask(const protocol::Request& request,
                                            protocol::Result& result, int answerWaitMs,
                                            int budgetMs) {
    nlohmann::ordered_json answer;
    const cPaneldClient::eResult asked = connector->askServed(
        *client, protocol::requestObject(request), answer, answerWaitMs, budgetMs);
    if (asked == cPaneldClient::RESULT_OK) result = protocol::resultFromJson(answer, request);
    return resultOf(asked);
}

std::string cPaneldSession::resultText(eResult result) {
    switch (result) {
        case RESULT_TIMEOUT:
            return cPaneldClient::resultText(cPaneldClient::RESULT_TIMEOUT);
        case RESULT_CLOSED:
            return cPaneldClient::resultText(cPaneldClient::RESULT_CLOSED);
        case RESULT_OK:
        case RESULT_BAD:
            break;
    }
    return cPaneldClient::resultText(cPaneldClient::RESULT_BAD);
}

bool cPaneldSession::handOver() { return connector->handOver(*client); }

void cPaneldSession::waitPowerOff(const Report& note) {
    connector->waitThroughDaemon(*client, note);
}
