#include "app/paneld/cMonitorClients.h"

#include <string>

#include "app/protocol/EventFormat.h"

void cMonitorClients::panelEvent(const panel::Event& event) {
    std::string plain;
    std::string raw;
    for (const auto& [number, client] : clients) {
        if (!client->monitoring || !client->monitorFilter.passes(event)) continue;
        std::string& line = client->monitorRaw ? raw : plain;
        if (line.empty()) line = protocol::eventLine(event, client->monitorRaw);
        client->send(line);
    }
}
