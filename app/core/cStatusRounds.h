#pragma once

#include <functional>
#include <map>
#include <vector>

#include "app/core/Reply.h"
#include "app/protocol/Request.h"

#include "panel/cPanelEventSink.h"

// The status requests in flight (switches, GPIO lines, analog channels, raw analog channels)
// and the queries waiting for their replies. A query ends once every index it asked for has
// been answered, or the reply wait after the last request it depends on has passed. Each query
// has its own wait. Queries of several owners share a request that is still in flight, when it
// went out recently enough for the new query's wait: the sub-CPU's one reply answers all of
// them. Loop only; times are monotonic milliseconds.
class cStatusRounds : public cPanelEventSink {
  public:
    using Kind = protocol::QueryKind;

    // The reply wait after a request went out, as the tool waits, unless the query says.
    static constexpr long long kReplyWaitMs = 50;

    // One index as the sub-CPU answered it: a switch's state (value 0 or 1), a GPIO line's
    // level and hold, an analog value.
    struct Answer {
        int value = 0;
        int hold = 0;
    };
    // A query, of an owner (a key of the core's front ends), with where its result goes; the
    // rounds only keep the reply for the core.
    struct Query {
        // Its own number, for the core to name it while it waits.
        int id = 0;
        int owner = 0;
        core::Reply reply;
        Kind kind = Kind::Switches;
        // Ascending.
        std::vector<int> asked;
        std::map<int, Answer> answered;
        long long deadlineMs = 0;
        // Its reply wait after a request went out.
        long long waitMs = kReplyWaitMs;
        // Its requests wait in the outbound queue: its reply wait has not begun.
        bool held = false;
    };
    // Sends the request for one index of one kind; returns when it went out (the reply
    // wait counts from then, not from when the loop's turn began).
    using Send = std::function<long long(Kind, int)>;

    // Starts a query that waits waitMs for each reply; the requests it needs that are not in
    // flight already go out at once, in the order of indices. An empty query is finished at
    // once (returned by the next finished()). Its id.
    int ask(int owner, core::Reply reply, Kind kind, const std::vector<int>& indices,
            long long nowMs, const Send& send, long long waitMs = kReplyWaitMs);
    // A reply from the sub-CPU.
    void replied(Kind kind, int index, const Answer& answer);
    // The replies among the link's events.
    void panelEvent(const panel::Event& event) override;
    // The queries that are complete or past their wait, taken out.
    std::vector<Query> finished(long long nowMs);
    // When the next query's wait ends; -1 when none waits.
    long long nextDeadlineMs() const;
    // Forgets the queries of an owner that went away.
    void forget(int owner);
    // The query waits until its requests have gone out (release), not its reply wait: a line
    // that takes its bytes late must not cost it its answers. A complete query still finishes.
    void hold(int id);
    // Its requests went out at nowMs: the reply wait counts from then.
    void release(int id, long long nowMs);
    // Takes the query out (its requests could not go out); false when it is gone already.
    bool take(int id, Query& query);

  private:
    static bool complete(const Query& query) { return query.answered.size() == query.asked.size(); }
    static int slot(Kind kind) { return static_cast<int>(kind); }

    // A request for an index whose reply is awaited: when it went out, and until when some
    // query waits for it.
    struct Sent {
        long long atMs = 0;
        long long untilMs = 0;
    };

    std::vector<Query> queries;
    std::map<int, Sent> inFlight[protocol::kQueryKinds];
    int nextId = 1;
};
