#include "app/paneld/cStatusRounds.h"

#include <algorithm>
#include <utility>

void cStatusRounds::ask(int owner, paneld::Reply reply, eKind kind, const std::vector<int>& indices,
                        long long nowMs, const Send& send, long long waitMs) {
    Query query{owner, std::move(reply), kind, indices, {}, nowMs, waitMs};
    for (int index : indices) {
        auto sent = inFlight[kind].find(index);
        // A request sent too long ago for this query's wait is asked anew; the queries that
        // wait for the old one take the new one's reply just the same.
        if (sent == inFlight[kind].end() || sent->second.atMs + waitMs <= nowMs) {
            const long long atMs = send(kind, index);
            Sent& request = inFlight[kind][index];
            request.untilMs = std::max(request.untilMs, atMs);
            request.atMs = atMs;
            sent = inFlight[kind].find(index);
        }
        const long long deadlineMs = sent->second.atMs + waitMs;
        sent->second.untilMs = std::max(sent->second.untilMs, deadlineMs);
        query.deadlineMs = std::max(query.deadlineMs, deadlineMs);
    }
    queries.push_back(std::move(query));
}

void cStatusRounds::replied(eKind kind, int index, const Reply& reply) {
    inFlight[kind].erase(index);
    for (Query& query : queries) {
        if (query.kind != kind || query.answered.count(index) != 0) continue;
        // The search needs the asked indices in ascending order. They must also be distinct, since
        // complete() compares sizes: {3, 3} gets one answer for two entries and ends only at its
        // deadline.
        if (std::binary_search(query.asked.begin(), query.asked.end(), index))
            query.answered[index] = reply;
    }
}

void cStatusRounds::panelEvent(const panel::Event& event) {
    if (const auto* s = std::get_if<panel::SwitchState>(&event.message)) {
        if (s->reply) replied(SWITCH, s->index, {s->on ? 1 : 0, 0});
    } else if (const auto* g = std::get_if<panel::GpioLevel>(&event.message)) {
        if (g->reply) replied(GPIO, g->line, {g->level, g->hold});
    } else if (const auto* a = std::get_if<panel::AnalogValue>(&event.message)) {
        if (a->source == panel::AnalogSource::Reply) replied(ANALOG, a->channel, {a->value, 0});
        if (a->source == panel::AnalogSource::RawReply)
            replied(ANALOG_RAW, a->channel, {a->value, 0});
    }
}

std::vector<cStatusRounds::Query> cStatusRounds::finished(long long nowMs) {
    std::vector<Query> done;
    std::vector<Query> waiting;
    for (Query& query : queries) {
        const bool ended = complete(query) || (!query.held && query.deadlineMs <= nowMs);
        (ended ? done : waiting).push_back(std::move(query));
    }
    queries.swap(waiting);
    // Requests that no query waits for any more are no longer awaited.
    for (auto& kind : inFlight) {
        for (auto it = kind.begin(); it != kind.end();) {
            it = it->second.untilMs <= nowMs ? kind.erase(it) : std::next(it);
        }
    }
    return done;
}

long long cStatusRounds::nextDeadlineMs() const {
    long long next = -1;
    for (const Query& query : queries) {
        if (query.held) continue;
        if (next < 0 || query.deadlineMs < next) next = query.deadlineMs;
    }
    return next;
}

void cStatusRounds::forget(int owner) {
    queries.erase(std::remove_if(queries.begin(), queries.end(),
                                 [owner](const Query& query) { return query.owner == owner; }),
                  queries.end());
}

void cStatusRounds::hold(int owner) {
    for (Query& query : queries) {
        if (query.owner == owner) query.held = true;
    }
}

void cStatusRounds::release(int owner, long long nowMs) {
    for (Query& query : queries) {
        if (query.owner != owner || !query.held) continue;
        query.held = false;
        query.deadlineMs = std::max(query.deadlineMs, nowMs + query.waitMs);
        // Its requests count as sent now, for the queries that share them.
        for (int index : query.asked) {
            auto sent = inFlight[query.kind].find(index);
            if (sent == inFlight[query.kind].end()) continue;
            sent->second.atMs = std::max(sent->second.atMs, nowMs);
            sent->second.untilMs = std::max(sent->second.untilMs, nowMs + query.waitMs);
        }
    }
}

bool cStatusRounds::take(int owner, Query& query) {
    for (auto it = queries.begin(); it != queries.end(); ++it) {
        if (it->owner != owner) continue;
        query = std::move(*it);
        queries.erase(it);
        for (int index : query.asked) inFlight[query.kind].erase(index);
        return true;
    }
    return false;
}
