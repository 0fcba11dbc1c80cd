#include "sim/Simulator.h"

#include <algorithm>

namespace sim {

namespace {

using std::chrono::milliseconds;

// Events go out in small batches rather than one wake-up per packet: at line rate that is
// fourteen packets every 5 ms instead of a wake-up every 0.35 ms.
constexpr milliseconds kBatchPeriod{5};
// Further behind than this (the process was stopped, say) the stream starts afresh.
constexpr milliseconds kMaxLag{100};
// The stream's packets are switch events: they go out while the switch scan runs.
constexpr Packet kStreamProbe = {subcpu::IN_SWITCH_EVENT, 0, 0, 0};

}  // namespace

Simulator::Simulator(const SimOptions& settings, SimLink& line, Clock::time_point start,
                     CaptureReplay* captureReplay)
    : options(settings), link(line), state(settings.state), replay(captureReplay) {
    if (replay) replay->start(start);
    auto after = [start](const std::optional<Duration>& time) {
        return time ? std::optional<Clock::time_point>(start + *time) : std::nullopt;
    };
    // Table order is the order for actions due at the same moment.
    timed = {TimedAction{after(options.powerOffAfter), &Simulator::sendPowerOff},
             TimedAction{after(options.hangUpAfter), &Simulator::hangUp},
             TimedAction{after(options.exitAfter), &Simulator::quit}};
    if (!options.eventsAfterScan) startStream();
}

void Simulator::receive(const Packet& packet, Clock::time_point now) {
    // The firmware takes what it is told even while it does not transmit.
    firmware.apply(packet);
    if (replay) replay->hostPacket(now);
    switch (packet[0]) {
        case subcpu::OUT_SCAN_CONTROL:
            onScanControl(packet);
            break;
        case subcpu::OUT_REQUEST_VERSION:
            onVersionRequest(packet, now);
            break;
        case subcpu::OUT_REQUEST_GPIO_STATUS:
            answer(packet, gpioReply(packet), now);
            break;
        case subcpu::OUT_REQUEST_SWITCH_STATUS:
            answer(packet, switchReply(packet), now);
            break;
        case subcpu::OUT_REQUEST_AD_VALUE:
            answer(packet, adReply(subcpu::IN_REPLY_AD_VALUE, state.ad, packet), now);
            break;
        case subcpu::OUT_REQUEST_AD_RAW_VALUE:
            answer(packet, adReply(subcpu::IN_REPLY_AD_RAW_VALUE, state.adRaw, packet), now);
            break;
        default:
            break;  // the other set-up and output commands: the log is all they get
    }
}

std::string Simulator::execute(const Command& command) {
    if (hungUp && !command.bytes.empty()) return "the line is hung up: nothing sent";
    if (command.change) command.change(state);
    // Sent even while silent: silence is about what the sub-CPU does of its own accord.
    if (command.isPacket) {
        Packet packet{};
        std::copy(command.bytes.begin(), command.bytes.end(), packet.begin());
        // The panel changed all the same (a switch is pressed); the firmware only tells of it
        // while it transmits and scans.
        if (firmware.sends(packet)) link.send({}, packet);
    } else if (!command.bytes.empty()) {
        link.sendRaw(command.bytes);
    }
    switch (command.control) {
        case Command::Control::HangUp:
            hangUp();
            break;
        case Command::Control::Reset:
            reset();
            break;
        case Command::Control::Exit:
            quit();
            break;
        case Command::Control::None:
            break;
    }
    return {};
}

void Simulator::tick(Clock::time_point now, bool lineBacklogged) {
    sendDueReplies(now);
    runTimedActions(now);
    playReplay(now);
    streamEvents(now, lineBacklogged);
}

std::optional<Simulator::Clock::time_point> Simulator::nextDeadline(bool lineBacklogged) const {
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    if (!pending.empty()) consider(pending.front().due);
    for (const TimedAction& action : timed) {
        if (action.at) consider(*action.at);
    }
    if (replay && !hungUp) {
        if (auto due = replay->nextDeadline()) consider(*due);
    }
    if (streaming && !lineBacklogged && speaks() && firmware.sends(kStreamProbe)) {
        // A new origin is taken at the next tick, which is due at once.
        consider(streamNeedsOrigin ? Clock::time_point{}
                                   : std::max(eventDue(streamSent), lastBatch + kBatchPeriod));
    }
    return next;
}

void Simulator::onScanControl(const Packet& packet) {
    const bool switchScanStart = (packet[1] & kScanSourceSwitches) != 0 && packet[3] == kScanStart;
    if (!switchScanStart || switchScanStarted) return;
    switchScanStarted = true;
    if (options.powerOffOnScan) sendPowerOff();
    if (options.eventsAfterScan) startStream();
}

void Simulator::onVersionRequest(const Packet& request, Clock::time_point now) {
    ++versionRequests;
    if (versionRequests == options.hangUpOnVersion) {
        hangUp();
        return;
    }
    if (answerFromReplay(request, now)) return;
    if (versionRequests < options.versionFrom) return;
    reply(versionReply(state.version), now);
}

void Simulator::answer(const Packet& request, const Packet& own, Clock::time_point now) {
    if (!answerFromReplay(request, now)) reply(own, now);
}

bool Simulator::answerFromReplay(const Packet& request, Clock::time_point now) {
    if (!replay) return false;
    CaptureReplay::Answer answer = replay->answerTo(request);
    if (!answer.known) return false;
    // The capture's own silence is an answer too.
    if (answer.replied)
        queueReply({now + answer.delay, answer.reply, std::move(answer.noise), true}, now);
    return true;
}

Packet Simulator::switchReply(const Packet& request) const {
    const int index = subcpu::switchIndex(request[1] & kRowMask, request[2] & kColumnMask);
    return switchPacket(subcpu::IN_REPLY_SWITCH_STATUS, static_cast<unsigned>(index),
                        state.switchesOn.test(static_cast<size_t>(index)));
}

Packet Simulator::gpioReply(const Packet& request) const {
    const uint8_t line = request[1] & kLineMask;
    return gpioPacket(subcpu::IN_REPLY_GPIO_STATUS, line, false, state.gpioHigh.test(line));
}

Packet Simulator::adReply(uint8_t code, const std::array<uint16_t, kAdChannels>& values,
                          const Packet& request) {
    const uint8_t channel = request[1] & kChannelMask;
    return analogPacket(code, channel, values[channel]);
}

void Simulator::reply(const Packet& packet, Clock::time_point now) {
    queueReply({now + state.replyDelay, packet, {}, false}, now);
}

void Simulator::queueReply(PendingReply reply, Clock::time_point now) {
    // What came while the firmware did not transmit is never answered, not even later.
    if (!firmware.transmitting()) return;
    // Never before an earlier reply, even when the delay has just been shortened: replies
    // keep the order of their requests.
    if (!pending.empty()) reply.due = std::max(reply.due, pending.back().due);
    pending.push_back(std::move(reply));
    sendDueReplies(now);
}

void Simulator::sendDueReplies(Clock::time_point now) {
    // The queue is in due order (see queueReply()).
    while (!pending.empty() && pending.front().due <= now) {
        PendingReply due = std::move(pending.front());
        pending.pop_front();
        if (!due.replayed) {
            emit(due.packet, true);
        } else if (speaks()) {
            learn(due.packet);
            link.send(due.noise, due.packet);
        }
    }
}

void Simulator::runTimedActions(Clock::time_point now) {
    for (TimedAction& action : timed) {
        if (!action.at || *action.at > now) continue;
        action.at.reset();
        (this->*action.run)();
    }
}

void Simulator::playReplay(Clock::time_point now) {
    if (!replay || hungUp) return;
    for (const CaptureReplay::Item& item : replay->due(now)) {
        switch (item.kind) {
            case CaptureReplay::Item::Packet:
                if (!speaks()) break;
                learn(item.packet);
                link.send({}, item.packet);
                break;
            case CaptureReplay::Item::Bytes:
                if (speaks()) link.sendRaw(item.bytes);
                break;
            case CaptureReplay::Item::SilenceOn:
                if (!replaySilent) link.note("replay-line-down");
                replaySilent = true;
                pending.clear();
                break;
            case CaptureReplay::Item::SilenceOff:
                if (replaySilent) link.note("replay-line-up");
                replaySilent = false;
                break;
            case CaptureReplay::Item::HangUp:
                hangUp();
                return;
        }
    }
}

void Simulator::learn(const Packet& p) {
    switch (p[0]) {
        case subcpu::IN_SWITCH_EVENT:
        case subcpu::IN_REPLY_SWITCH_STATUS:
            state.switchesOn.set(
                static_cast<size_t>(subcpu::switchIndex(p[1] & kRowMask, p[2] & kColumnMask)),
                (p[3] & 1) != 0);
            break;
        case subcpu::IN_GPIO_EVENT:
            state.gpioHigh.set(p[1] & kLineMask, (p[3] & 1) != 0);
            break;
        case subcpu::IN_REPLY_GPIO_STATUS:
            // A held line reports a level that is not its own.
            if ((p[2] & 1) == 0) state.gpioHigh.set(p[1] & kLineMask, (p[3] & 1) != 0);
            break;
        case subcpu::IN_AD_EVENT:
        case subcpu::IN_REPLY_AD_VALUE:
            state.ad[p[1] & kChannelMask] = static_cast<uint16_t>(subcpu::tenBitValue(p[2], p[3]));
            break;
        case subcpu::IN_REPLY_AD_RAW_VALUE:
            state.adRaw[p[1] & kChannelMask] =
                static_cast<uint16_t>(subcpu::tenBitValue(p[2], p[3]));
            break;
        case subcpu::IN_REPLY_VERSION:
            state.version = {p[1], p[2], p[3]};
            break;
        default:
            break;
    }
}

void Simulator::startStream() {
    if (options.switchEventRate == 0 || hungUp) return;
    streaming = true;
    streamNeedsOrigin = true;
}

void Simulator::streamEvents(Clock::time_point now, bool lineBacklogged) {
    if (!streaming) return;
    // A silent sub-CPU does not wake up to send nothing, nor one whose switch scan stands
    // still; the stream goes on afresh after.
    if (lineBacklogged || !speaks() || !firmware.sends(kStreamProbe)) {
        streamNeedsOrigin = true;
        return;
    }
    if (streamNeedsOrigin || now - eventDue(streamSent) > kMaxLag) {
        streamOrigin = now;
        streamSent = 0;
        streamNeedsOrigin = false;
    }
    const std::chrono::seconds second(1);
    while (eventDue(streamSent) <= now) {
        sendSwitchEvent();
        if (++streamSent == options.switchEventRate) {
            streamOrigin += second;
            streamSent = 0;
        }
    }
    lastBatch = now;
}

Simulator::Clock::time_point Simulator::eventDue(uint64_t n) const {
    return streamOrigin + std::chrono::nanoseconds(n * 1000000000ull / options.switchEventRate);
}

void Simulator::sendSwitchEvent() {
    const unsigned index = nextSwitch;
    nextSwitch = (nextSwitch + 1) % kSwitchCount;
    // The present state, so that the stream never changes what a query reads.
    emit(switchPacket(subcpu::IN_SWITCH_EVENT, index, state.switchesOn.test(index)), false);
}

void Simulator::sendPowerOff() { emit(powerOffRequest(options.wrongGuard), false); }

void Simulator::hangUp() {
    if (hungUp) return;
    hungUp = true;
    pending.clear();
    streaming = false;
    link.hangUp();
}

void Simulator::reset() {
    if (hungUp) return;
    // What the firmware held in RAM is gone, replies it was about to send with it.
    firmware = FirmwareState::powerOn();
    pending.clear();
    link.note("reset");
}

void Simulator::quit() { link.quit(); }

bool Simulator::speaks() const {
    return !state.silent && !hungUp && !replaySilent && firmware.transmitting();
}

void Simulator::emit(const Packet& packet, bool isReply) {
    if (!speaks() || !firmware.sends(packet)) return;
    link.send(isReply && state.noise ? state.noise->beforeReply() : std::vector<uint8_t>(), packet);
}

}  // namespace sim
