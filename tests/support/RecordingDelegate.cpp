/*
 * Turns each delegate call into one line of text and keeps the lines in order of arrival. The
 * Received methods build the text, adding for some messages the driver's image as read during the
 * call, and pass it to record(), which appends it under the mutex and wakes waiters. A test takes
 * the lines out with takeUntil() or takeAll(), from another thread if it likes, and each line is
 * handed out once.
 */
#include "tests/support/RecordingDelegate.h"

#include <algorithm>
#include <cstdio>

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

}  // namespace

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

// Gives, for example, "SwitchOn(2,5) img=1", where 1 is what the driver's image holds at that
// moment.
std::string RecordingDelegate::sw(const char* name, short row, short column) const {
    return call(name, {row, column}) +
           img(driver_.getImageSwitch(static_cast<unsigned char>(row),
                                      static_cast<unsigned char>(column)));
}

void RecordingDelegate::ReceivedSwitchOn(short r, short c) { record(sw("SwitchOn", r, c)); }
void RecordingDelegate::ReceivedSwitchOff(short r, short c) { record(sw("SwitchOff", r, c)); }
void RecordingDelegate::ReceivedReplySwitchOn(short r, short c) {
    record(sw("ReplySwitchOn", r, c));
}
void RecordingDelegate::ReceivedReplySwitchOff(short r, short c) {
    record(sw("ReplySwitchOff", r, c));
}
void RecordingDelegate::ReceivedEncoder(int e, int d) { record(call("Encoder", {e, d})); }
void RecordingDelegate::ReceivedAdValue(int ch, int v) {
    record(call("AdValue", {ch, v}) + img(driver_.getImageAd(static_cast<unsigned char>(ch))));
}
void RecordingDelegate::ReceivedReplyAdValue(int ch, int v) {
    record(call("ReplyAdValue", {ch, v}) + img(driver_.getImageAd(static_cast<unsigned char>(ch))));
}
void RecordingDelegate::ReceivedReplyAdRawValue(int ch, int v) {
    // Two image values follow here: the raw one first, then the one from getImageAd.
    record(call("ReplyAdRawValue", {ch, v}) +
           img(driver_.getImageAdRaw(static_cast<unsigned char>(ch))) +
           img(driver_.getImageAd(static_cast<unsigned char>(ch))));
}
void RecordingDelegate::ReceivedGpioStatus(int line, int level) {
    record(call("GpioStatus", {line, level}) +
           img(driver_.getImageGpio(static_cast<unsigned char>(line))));
}
void RecordingDelegate::ReceivedReplyGpioStatus(int line, int level, int hold) {
    record(call("ReplyGpioStatus", {line, level, hold}) +
           img(driver_.getImageGpio(static_cast<unsigned char>(line))));
}
void RecordingDelegate::ReceivedKeyOn(int k, int v) { record(call("KeyOn", {k, v})); }
void RecordingDelegate::ReceivedKeyOff(int k, int v) { record(call("KeyOff", {k, v})); }
void RecordingDelegate::ReceivedKeyPressure(int p) { record(call("KeyPressure", {p})); }
void RecordingDelegate::ReceivedKey2On(int k, int v) { record(call("Key2On", {k, v})); }
void RecordingDelegate::ReceivedKey2Off(int k, int v) { record(call("Key2Off", {k, v})); }
void RecordingDelegate::ReceivedKey2Pressure(int p) { record(call("Key2Pressure", {p})); }
void RecordingDelegate::ReceivedWideValue(int i, int v) { record(call("WideValue", {i, v})); }
void RecordingDelegate::ReceivedRequestPowerOff() { record("RequestPowerOff()"); }

void RecordingDelegate::ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) {
    // The text takes 19 characters and the terminator, so 32 is enough.
    char text[32];
    std::snprintf(text, sizeof(text), "Packet(%02X %02X %02X %02X)", packet[0], packet[1],
                  packet[2], packet[3]);
    record(text);
}

}  // namespace testenv
