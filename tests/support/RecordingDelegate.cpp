#include "tests/support/RecordingDelegate.h"

#include <algorithm>
#include <cstdio>
#include <variant>

namespace testenv {

namespace {

// call("Encoder", {3, -1}) gives "Encoder(3,-1)"; the separator is empty before the first argument
// only.
std::string call(const char* name, std::initializer_list<int> args) {
    std::string text = std::string(name) + "(";
    const char* separator = "";
    for (int arg : args) {
        text += separator + std::to_string(arg);
        separator = ",";
    }
    return text + ")";
}

std::string img(int value) { return " img=" + std::to_string(value); }

// Each message as the delegate call that stands for it, with the images it changes.
struct CallText {
    const cSubcpuDriver& driver;

    static unsigned char at(int index) { return static_cast<unsigned char>(index); }

    std::string operator()(const panel::SwitchState& s) const {
        const char* name = s.reply ? (s.on ? "ReplySwitchOn" : "ReplySwitchOff")
                                   : (s.on ? "SwitchOn" : "SwitchOff");
        return call(name, {s.row, s.column}) + img(driver.getImageSwitch(at(s.row), at(s.column)));
    }
    std::string operator()(const panel::EncoderStep& e) const {
        return call("Encoder", {e.encoder, e.delta});
    }
    std::string operator()(const panel::AnalogValue& a) const {
        switch (a.source) {
            case panel::AnalogSource::Event:
                return call("AdValue", {a.channel, a.value}) +
                       img(driver.getImageAd(at(a.channel)));
            case panel::AnalogSource::Reply:
                return call("ReplyAdValue", {a.channel, a.value}) +
                       img(driver.getImageAd(at(a.channel)));
            case panel::AnalogSource::RawReply:
                break;
        }
        return call("ReplyAdRawValue", {a.channel, a.value}) +
               img(driver.getImageAdRaw(at(a.channel))) + img(driver.getImageAd(at(a.channel)));
    }
    std::string operator()(const panel::GpioLevel& g) const {
        const std::string text = g.reply ? call("ReplyGpioStatus", {g.line, g.level, g.hold})
                                         : call("GpioStatus", {g.line, g.level});
        return text + img(driver.getImageGpio(at(g.line)));
    }
    std::string operator()(const panel::KeyNote& k) const {
        const bool first = k.keyboard == panel::Keyboard::First;
        const char* name = first ? (k.on ? "KeyOn" : "KeyOff") : (k.on ? "Key2On" : "Key2Off");
        return call(name, {k.key, k.velocity});
    }
    std::string operator()(const panel::KeyPressure& p) const {
        return call(p.keyboard == panel::Keyboard::First ? "KeyPressure" : "Key2Pressure",
                    {p.pressure});
    }
    std::string operator()(const panel::WideValue& w) const {
        return call("WideValue", {w.index, w.value});
    }
    std::string operator()(const panel::PowerOffRequest&) const { return "RequestPowerOff()"; }
    // No delegate call stands for these: the decoder names them from the packet alone.
    std::string operator()(const panel::VersionReply&) const { return "VersionReply()"; }
    std::string operator()(const panel::IgnoredPacket&) const { return "Ignored()"; }
    std::string operator()(const panel::LineUp&) const { return "LineUp()"; }
    std::string operator()(const panel::LineDown&) const { return "LineHangup()"; }
};

}  // namespace

RecordingDelegate::RecordingDelegate(const cSubcpuDriver& driver)
    : cPanelEventDecoder([](const panel::Event&) {}), driver_(driver) {}

// The fence must equal a recorded line in full, and the first such line counts. The search starts
// with lines already there, so a fence recorded before the call is found without waiting.
std::vector<std::string> RecordingDelegate::takeUntil(const std::string& fence, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::string>::iterator found;
    // found stays valid after the wait, because the lock is held from the successful search to the
    // return and record() cannot make the vector grow in between.
    bool seen = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        found = std::find(calls_.begin(), calls_.end(), fence);
        return found != calls_.end();
    });
    // On timeout the result is this one marker line, which shows up in a failed comparison, and
    // the recorded calls stay in place.
    if (!seen) return {"<timeout waiting for " + fence + ">"};
    std::vector<std::string> before(calls_.begin(), found);
    // The fence goes too, though it is not returned; calls recorded after it remain for the next
    // take.
    calls_.erase(calls_.begin(), found + 1);
    return before;
}

std::vector<std::string> RecordingDelegate::takeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Move construction leaves the vector empty, so this also forgets the calls.
    return std::move(calls_);
}

void RecordingDelegate::record(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(text));
    }
    // Notifies after the lock is released, so that a woken waiter does not run straight into a
    // held mutex.
    changed_.notify_all();
}

void RecordingDelegate::decoded(panel::Message message) {
    record(std::visit(CallText{driver_}, message));
}

void RecordingDelegate::ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) {
    // The text takes 19 characters and the terminator, so 32 is enough.
    char text[32];
    std::snprintf(text, sizeof(text), "Packet(%02X %02X %02X %02X)", packet[0], packet[1],
                  packet[2], packet[3]);
    record(text);
}

}  // namespace testenv
