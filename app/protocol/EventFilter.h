#pragma once

#include <set>
#include <string>

#include "panel/PanelEvent.h"

// Which events a watch wants, the same on the line (the toolbox applies it) and through the
// daemon (which sends only what passes): by name, by index, and the replies to queries, which
// on a shared daemon are mostly other clients' noise. Line events always pass: a watch must
// hear that the line went.
namespace protocol {

struct EventFilter {
    // Event names ("switch", "encoder", "switch-reply"); empty: every name.
    std::set<std::string> events;
    // The event's index (a switch's index, an encoder, a channel, a GPIO line, a key, a wide
    // value's index); empty: every event. Events without one do not pass a set.
    std::set<int> indices;
    // Replies (switch-, gpio-, analog-, analog-raw- and version-reply) pass only with this,
    // or when events names them; with it, "switch" takes in "switch-reply".
    bool replies = false;

    bool passes(const panel::Event& event) const;
};

// Whether name is an event of the protocol.
bool isEventName(const std::string& name);
// "switch, switch-reply, encoder, ...": every event's name, for a message that refuses one.
std::string eventNames();
// The index an event is about, or -1 for one that has none.
int eventIndex(const panel::Message& message);
// A reply to a status or version request.
bool isReply(const panel::Message& message);

}  // namespace protocol
