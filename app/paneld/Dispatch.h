#pragma once

#include "app/paneld/Request.h"
#include "app/paneld/Result.h"
#include "app/paneld/cStatusRounds.h"

#include "subcpu/cSubcpuDriver.h"

// What a checked request does to the line, apart from the loop and its clients: who may make
// it, and the packets it sends. The loop decides when; these say what. The fuzz target drives
// them with a port that is no serial line.
namespace paneld {

// Read requests are for everyone who can connect, change requests for admins alone.
bool permitted(const Request& request, bool admin);

// The round a query belongs to.
cStatusRounds::eKind roundKind(const QueryRequest& query);
// The status request for one index of a round.
void requestStatus(cSubcpuDriver& driver, cStatusRounds::eKind kind, int index);
// What a query that ended gives: its values, or no-answer when the sub-CPU answered none.
Result queryResult(const cStatusRounds::Query& query);

// The commands of a change request; the raw packet of send goes out as it is. All through the
// driver, so that its packet sink (the daemon's outbound queue) sees every packet.
void carryOut(const Request& request, cSubcpuDriver& driver);

}  // namespace paneld
