#pragma once

#include "app/paneld/Request.h"
#include "app/paneld/cClient.h"
#include "app/paneld/cStatusRounds.h"

#include "subcpu/cSubcpuDriver.h"

#include "serial/cSerialPort.h"

// What a checked request does to the line, apart from the loop and its clients: who may make
// it, and the packets it sends. The loop decides when; these say what. The fuzz target drives
// them with a port that is no serial line.
namespace paneld {

// Read requests are for everyone who can connect, change requests for admins alone.
bool permitted(const Request& request, const cClient::Peer& peer);

// The round a query (switches, gpio-get, analog) belongs to.
cStatusRounds::eKind roundKind(const Request& request);
// The status request for one index of a round.
void requestStatus(cSubcpuDriver& driver, cStatusRounds::eKind kind, int index);

// The commands of a change request; the raw packet of send goes to the port as it is.
void carryOut(const Request& request, cSubcpuDriver& driver, cSerialPort& port);

}  // namespace paneld
