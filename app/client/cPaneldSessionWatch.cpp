// The events of a watch through the daemon: a translation unit of its own, so that a program
// that does not watch (the tool) links no reader of events.

#include <nlohmann/json.hpp>

#include "app/client/cPaneldClient.h"
#include "app/client/cPaneldSession.h"
#include "app/protocol/EventFormat.h"
#include "app/protocol/JsonResults.h"
#include "app/protocol/ProtocolNames.h"

cPaneldSession::eNext cPaneldSession::nextEvent(panel::Event& event, long long& lost,
                                                int timeoutMs) {
    for (;;) {
        nlohmann::ordered_json message;
        const cPaneldClient::eResult result = client->next(message, timeoutMs);
        if (result == cPaneldClient::RESULT_TIMEOUT) return NEXT_NONE;
        if (result != cPaneldClient::RESULT_OK) return NEXT_CLOSED;
        const std::string kind = protocol::textOf(message, "class");
        if (kind == protocol::kClassOverflow) {
            lost = protocol::numberOf(message, "lost", 0);
            return NEXT_OVERFLOW;
        }
        // Lines of any other class, and events this side does not know, are passed over.
        if (kind == protocol::kClassEvent && protocol::eventFromJson(message, event))
            return NEXT_EVENT;
    }
}
