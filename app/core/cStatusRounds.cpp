#include "app/core/cStatusRounds.h"

#include <algorithm>
#include <utility>

int cStatusRounds::ask(int owner, core::Reply reply, Kind kind, const std::vector<int>& indices,
                       long long nowMs, const Send& send, long long waitMs) {
    Query query;
    query.id = nextId++;
    query.owner = owner;
    query.reply = std::move(reply);
    query.kind = kind;
    query.deadlineMs = nowMs;
    query.waitMs = waitMs;
    std::map<int, Sent>& sentOfKind = inFlight[slot(kind)];
    for (int index : indices) {
        auto sent = sentOfKind.find(index);
        // A request sent too long ago for this query's wait is asked anew; the queries that
        // wait for the old one take the new one's reply just the same.
        if (sent == sentOfKind.end() || sent->second.atMs + waitMs <= nowMs) {
            const long long atMs = send(kind, index);
            Sent& request = sentOfKind[index];
            request.untilMs = std::max(request.untilMs, atMs);
            request.atMs = atMs;
            sent = sentOfKind.find(index);
        }
        const long long deadlineMs = sent->second.atMs + waitMs;
        sent->second.untilMs = std::max(sent->second.untilMs, deadlineMs);
        query.deadlineMs = std::max(query.deadlineMs, deadlineMs);
    }
    // Replies are matched by a search of the indices.
    query.asked = indices;
    std::sort(query.asked.begin(), query.asked.end());
    query.asked.erase(std::unique(query.asked.begin(), query.asked.end()), query.asked.end());
    queries.push_back(std::move(query));
    return queries.back().id;
}

void cStatusRounds::replied(Kind kind, int index, const Answer& answer) {
    inFlight[slot(kind)].erase(index);
    for (Query& query : queries) {
        if (query.kind != kind || query.answered.count(index) != 0) continue;
        if (std::binary_search(query.asked.begin(), query.asked.end(), index))
            query.answered[index] = answer;
    }
}

void cStatusRounds::panelEvent(const panel::Event& event) {
    if (const auto* s = std::get_if<panel::SwitchState>(&event.message)) {
        if (s->reply) replied(Kind::Switches, s->index, {s->on ? 1 : 0, 0});
    } else if (const auto* g = std::get_if<panel::GpioLevel>(&event.message)) {
        if (g->reply) replied(Kind::Gpio, g->line, {g->level, g->hold});
    } else if (const auto* a = std::get_if<panel::AnalogValue>(&event.message)) {
        if (a->source == panel::AnalogSource::Reply)
            replied(Kind::Analog, a->channel, {a->value, 0});
        if (a->source == panel::AnalogSource::RawReply)
            replied(Kind::AnalogRaw, a->channel, {a->value, 0});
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

void cStatusRounds::hold(int id) {
    for (Query& query : queries) {
        if (query.id == id) query.held = true;
    }
}

void cStatusRounds::release(int id, long long nowMs) {
    for (Query& query : queries) {
        if (query.id != id || !query.held) continue;
        query.held = false;
        query.deadlineMs = std::max(query.deadlineMs, nowMs + query.waitMs);
        // Its requests count as sent now, for the queries that share them.
        for (int index : query.asked) {
            auto sent = inFlight[slot(query.kind)].find(index);
            if (sent == inFlight[slot(query.kind)].end()) continue;
            sent->second.atMs = std::max(sent->second.atMs, nowMs);
            sent->second.untilMs = std::max(sent->second.untilMs, nowMs + query.waitMs);
        }
    }
}

bool cStatusRounds::take(int id, Query& query) {
    for (auto it = queries.begin(); it != queries.end(); ++it) {
        if (it->id != id) continue;
        query = std::move(*it);
        queries.erase(it);
        for (int index : query.asked) inFlight[slot(query.kind)].erase(index);
        return true;
    }
    return false;
}
