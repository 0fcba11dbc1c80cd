#include "sim/CaptureReplay.h"

#include <algorithm>
#include <cmath>

#include "app/capture/cCaptureReader.h"

namespace sim {

namespace {

using capture::Kind;
using capture::Origin;

// The shortest round of a loop: a capture whose records all have one time must not make the
// loop spin.
constexpr Duration kMinimumPeriod = std::chrono::milliseconds(1);

bool isRequest(uint8_t code) {
    return code == subcpu::OUT_REQUEST_VERSION || code == subcpu::OUT_REQUEST_GPIO_STATUS ||
           code == subcpu::OUT_REQUEST_SWITCH_STATUS || code == subcpu::OUT_REQUEST_AD_VALUE ||
           code == subcpu::OUT_REQUEST_AD_RAW_VALUE;
}

// A request by what the sub-CPU reads of it, so that bits it ignores make no other request.
Packet requestKey(uint8_t code, uint8_t d1, uint8_t d2) {
    switch (code) {
        case subcpu::OUT_REQUEST_GPIO_STATUS:
            return {code, static_cast<uint8_t>(d1 & kLineMask), 0, 0};
        case subcpu::OUT_REQUEST_SWITCH_STATUS:
            return {code, static_cast<uint8_t>(d1 & kRowMask),
                    static_cast<uint8_t>(d2 & kColumnMask), 0};
        case subcpu::OUT_REQUEST_AD_VALUE:
        case subcpu::OUT_REQUEST_AD_RAW_VALUE:
            return {code, static_cast<uint8_t>(d1 & kChannelMask), 0, 0};
        default:
            return {code, 0, 0, 0};
    }
}

bool isReply(uint8_t code) {
    return code == subcpu::IN_REPLY_VERSION || code == subcpu::IN_REPLY_GPIO_STATUS ||
           code == subcpu::IN_REPLY_SWITCH_STATUS || code == subcpu::IN_REPLY_AD_VALUE ||
           code == subcpu::IN_REPLY_AD_RAW_VALUE;
}

Packet packetOf(const capture::CaptureRecord& record) {
    return {record.bytes[0], record.bytes[1], record.bytes[2], record.bytes[3]};
}

}  // namespace

std::string CaptureReplay::load(const std::string& path, bool loop) {
    looping = loop;
    size_t records = 0;
    cCaptureReader reader;
    std::string problem;
    if (!reader.open(path, problem)) return problem;
    uint64_t lastTime = 0;
    for (;;) {
        capture::CaptureRecord record;
        const cCaptureReader::eNext read = reader.next(record, problem);
        if (read == cCaptureReader::NEXT_END) break;
        // A capture that is wrong somewhere would play something else than what happened.
        if (read != cCaptureReader::NEXT_RECORD) return problem;
        lastTime = record.timeUs;
        Item item;
        item.time = record.timeUs;
        item.record = records++;
        const bool packet = record.kind == Kind::Packet;
        if (record.origin == Origin::Host && packet) {
            if (!hasHostPacket) captureOrigin = record.timeUs;
            hasHostPacket = true;
            if (isRequest(record.bytes[0])) takeRequest(packetOf(record), record.timeUs);
        } else if (record.origin == Origin::Subcpu && packet) {
            item.kind = Item::Packet;
            item.packet = packetOf(record);
            takeSubcpuPacket(item);
        } else if (record.origin == Origin::Subcpu) {
            item.kind = Item::Bytes;
            item.bytes.assign(record.bytes, record.bytes + record.count);
            noise.push_back(item);
        } else if (record.origin == Origin::Line) {
            flushNoise();
            item.kind = record.kind == Kind::Down ? Item::SilenceOn : Item::SilenceOff;
            timeline.push_back(item);
        }
        // The host's stray bytes and the recorder's notes play no part: the live host sends
        // what it sends.
    }
    finish(lastTime);
    return {};
}

void CaptureReplay::takeRequest(const Packet& request, uint64_t time) {
    const Packet key = requestKey(request[0], request[1], request[2]);
    Answer answer;
    answer.known = true;
    answers[key].push_back(answer);
    exchanges[key].requests.push_back(time);
}

void CaptureReplay::takeSubcpuPacket(const Item& item) {
    const Packet& packet = item.packet;
    // A packet the host takes for nothing is noise as much as stray bytes are.
    if (!hostActsOn(packet[0])) {
        noise.push_back(item);
        return;
    }
    if (!isReply(packet[0])) {
        flushNoise();
        timeline.push_back(item);
        return;
    }
    // Which request it answers is known once all of them are: see bindReplies.
    Exchange& exchange =
        exchanges[requestKey(static_cast<uint8_t>(packet[0] - 0x10), packet[1], packet[2])];
    exchange.replies.push_back(item);
    exchange.noise.push_back(std::move(noise));
    noise.clear();
}

void CaptureReplay::flushNoise() {
    timeline.insert(timeline.end(), noise.begin(), noise.end());
    noise.clear();
}

namespace {

// How many replies answer a request no longer than wait before them, matched in order, each
// to the oldest request it may still answer; the request of each (or none) in matched.
size_t matchWithin(const std::vector<uint64_t>& requests, const std::vector<uint64_t>& replies,
                   uint64_t wait, std::vector<std::optional<size_t>>& matched) {
    matched.assign(replies.size(), std::nullopt);
    size_t count = 0;
    size_t next = 0;
    for (size_t i = 0; i < replies.size(); ++i) {
        // A request too old for this reply is too old for every later one.
        while (next < requests.size() && requests[next] + wait < replies[i]) ++next;
        if (next < requests.size() && requests[next] <= replies[i]) {
            matched[i] = next++;
            ++count;
        }
    }
    return count;
}

}  // namespace

void CaptureReplay::bindReplies(const Packet& key, Exchange& exchange) {
    std::vector<uint64_t> replyTimes;
    for (const Item& reply : exchange.replies) replyTimes.push_back(reply.time);
    std::vector<std::optional<size_t>> matched;
    const uint64_t longest = exchange.replies.empty() ? 0 : replyTimes.back();
    const size_t most = matchWithin(exchange.requests, replyTimes, longest, matched);
    // The shortest longest wait that still answers as many.
    uint64_t low = 0, high = longest;
    while (low < high) {
        const uint64_t wait = low + (high - low) / 2;
        if (matchWithin(exchange.requests, replyTimes, wait, matched) == most) {
            high = wait;
        } else {
            low = wait + 1;
        }
    }
    matchWithin(exchange.requests, replyTimes, low, matched);
    std::vector<Answer>& list = answers[key];
    for (size_t i = 0; i < exchange.replies.size(); ++i) {
        const Item& reply = exchange.replies[i];
        if (!matched[i]) {
            // Asked for by nobody in the capture: played at its time, with its noise.
            timeline.insert(timeline.end(), exchange.noise[i].begin(), exchange.noise[i].end());
            timeline.push_back(reply);
            continue;
        }
        Answer& answer = list[*matched[i]];
        answer.replied = true;
        answer.reply = reply.packet;
        answer.delay = Duration(reply.time - exchange.requests[*matched[i]]);
        for (const Item& before : exchange.noise[i]) {
            const auto* bytes =
                before.kind == Item::Packet ? before.packet.data() : before.bytes.data();
            const size_t count =
                before.kind == Item::Packet ? before.packet.size() : before.bytes.size();
            answer.noise.insert(answer.noise.end(), bytes, bytes + count);
        }
    }
}

void CaptureReplay::finish(uint64_t lastTime) {
    flushNoise();
    for (auto& [key, exchange] : exchanges) bindReplies(key, exchange);
    exchanges.clear();
    // The replies nobody asked for join the timeline where they came.
    std::stable_sort(timeline.begin(), timeline.end(),
                     [](const Item& a, const Item& b) { return a.record < b.record; });
    // The line's last word: gone for good is the hang-up, unless the capture plays again,
    // which it can only on a line that is still there.
    auto lastLine = std::find_if(timeline.rbegin(), timeline.rend(), [](const Item& item) {
        return item.kind == Item::SilenceOn || item.kind == Item::SilenceOff;
    });
    if (lastLine != timeline.rend() && lastLine->kind == Item::SilenceOn) {
        if (looping) {
            Item speak;
            speak.kind = Item::SilenceOff;
            speak.time = lastTime;
            timeline.push_back(speak);
        } else {
            lastLine->kind = Item::HangUp;
        }
    }
    // An up with no down before it (the line came up as the recording began) changes
    // nothing; a silence off where there is none does no harm.
    for (Item& item : timeline)
        item.at = Duration(item.time > captureOrigin ? item.time - captureOrigin : 0);
    span = Duration(lastTime > captureOrigin ? lastTime - captureOrigin : 0);
}

void CaptureReplay::start(Clock::time_point simulatorStart) {
    if (!hasHostPacket) liveOrigin = simulatorStart;
}

void CaptureReplay::hostPacket(Clock::time_point now) {
    if (!liveOrigin) liveOrigin = now;
}

CaptureReplay::Answer CaptureReplay::answerTo(const Packet& request) {
    const auto found = answers.find(requestKey(request[0], request[1], request[2]));
    if (found == answers.end()) return {};
    size_t& count = used[found->first];
    if (count >= found->second.size()) return {};
    Answer answer = found->second[count++];
    answer.delay = scaled(answer.delay);
    return answer;
}

std::vector<CaptureReplay::Item> CaptureReplay::due(Clock::time_point now) {
    std::vector<Item> items;
    if (!liveOrigin) return items;
    if (next == timeline.size() && looping && now >= *liveOrigin + period()) {
        // Again from the start, the answers too. A loop that fell behind (the process was
        // stopped) starts afresh from now rather than catching up.
        const Clock::time_point planned = *liveOrigin + period();
        *liveOrigin = now - planned > period() ? now : planned;
        next = 0;
        used.clear();
    }
    while (next < timeline.size() && dueAt(timeline[next]) <= now)
        items.push_back(timeline[next++]);
    return items;
}

std::optional<CaptureReplay::Clock::time_point> CaptureReplay::nextDeadline() const {
    if (!liveOrigin) return std::nullopt;
    if (next < timeline.size()) return dueAt(timeline[next]);
    if (looping) return *liveOrigin + period();
    return std::nullopt;
}

CaptureReplay::Clock::time_point CaptureReplay::dueAt(const Item& item) const {
    return *liveOrigin + scaled(item.at);
}

Duration CaptureReplay::scaled(Duration duration) const {
    return Duration(
        static_cast<Duration::rep>(std::llround(static_cast<double>(duration.count()) / speed)));
}

Duration CaptureReplay::period() const { return std::max(scaled(span), kMinimumPeriod); }

}  // namespace sim
