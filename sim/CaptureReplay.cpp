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
        const bool packet = record.kind == Kind::Packet;
        if (record.origin == Origin::Host && packet) {
            if (!hasHostPacket) captureOrigin = record.timeUs;
            hasHostPacket = true;
            if (isRequest(record.bytes[0])) takeRequest(packetOf(record), record.timeUs);
        } else if (record.origin == Origin::Subcpu && packet) {
            takeSubcpuPacket(packetOf(record), record.timeUs);
        } else if (record.origin == Origin::Subcpu) {
            Item item;
            item.kind = Item::Bytes;
            item.bytes.assign(record.bytes, record.bytes + record.count);
            item.time = record.timeUs;
            noise.push_back(item);
        } else if (record.origin == Origin::Line) {
            flushNoise();
            Item item;
            item.kind = record.kind == Kind::Down ? Item::SilenceOn : Item::SilenceOff;
            item.time = record.timeUs;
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
    std::vector<Answer>& list = answers[key];
    Answer answer;
    answer.known = true;
    list.push_back(answer);
    unanswered[key].push_back({list.size() - 1, time});
}

void CaptureReplay::takeSubcpuPacket(const Packet& packet, uint64_t time) {
    Item item;
    item.kind = Item::Packet;
    item.packet = packet;
    item.time = time;
    // A packet the host takes for nothing is noise as much as stray bytes are.
    if (!hostActsOn(packet[0])) {
        noise.push_back(item);
        return;
    }
    if (isReply(packet[0])) {
        // Replies come in the order of their requests.
        const Packet key = requestKey(static_cast<uint8_t>(packet[0] - 0x10), packet[1], packet[2]);
        auto open = unanswered.find(key);
        if (open != unanswered.end() && !open->second.empty()) {
            Answer& answer = answers[key][open->second.front().answer];
            answer.replied = true;
            answer.reply = packet;
            answer.delay = Duration(time - open->second.front().time);
            for (const Item& before : noise) {
                if (before.kind == Item::Packet) {
                    answer.noise.insert(answer.noise.end(), before.packet.begin(),
                                        before.packet.end());
                } else {
                    answer.noise.insert(answer.noise.end(), before.bytes.begin(),
                                        before.bytes.end());
                }
            }
            noise.clear();
            open->second.erase(open->second.begin());
            return;
        }
    }
    flushNoise();
    timeline.push_back(item);
}

void CaptureReplay::flushNoise() {
    timeline.insert(timeline.end(), noise.begin(), noise.end());
    noise.clear();
}

void CaptureReplay::finish(uint64_t lastTime) {
    flushNoise();
    unanswered.clear();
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
