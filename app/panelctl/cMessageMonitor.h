#pragma once

#include <atomic>
#include <ctime>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "app/panelctl/cLineQueue.h"

#include "subcpu/SubcpuPacket.h"
#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuPacketObserver.h"

namespace panelctl {

// Turns every message from the sub-CPU into one line with a time stamp: readable
// ("12:00:01.250000 encoder encoder=3 delta=-1") or a JSON object. The driver decodes; its
// delegate calls give the event and its fields. The packet observer, called after them, adds
// the raw bytes, takes the time and names what no delegate call stands for: the version reply,
// a power-off request with a wrong guard, and packets the driver ignores.
//
// Delegate and observer run on the receive thread; the lines go to a queue for the main thread.
class cMessageMonitor : public cSubcpuDelegate, public cSubcpuPacketObserver {
  public:
    enum eFormat { FORMAT_TEXT, FORMAT_JSON };

    cMessageMonitor(cLineQueue& queue, eFormat format, bool withRaw)
        : lines(queue), lineFormat(format), showRaw(withRaw) {}

    // The line for an event that the daemon pushed ({"class":"event","time":T,"event":...}),
    // in the same form as one of the monitor's own; empty for an object that is no event.
    static std::string eventLine(const nlohmann::ordered_json& event, eFormat format);

    // Messages before this (the link's own start-up) are not shown.
    void startShowing() { showing.store(true); }

    void ReceivedSwitchOn(short row, short column) override;
    void ReceivedSwitchOff(short row, short column) override;
    void ReceivedEncoder(int encoder, int delta) override;
    void ReceivedAdValue(int channel, int value) override;
    void ReceivedGpioStatus(int line, int level) override;
    void ReceivedKeyOn(int key, int velocity) override;
    void ReceivedKeyOff(int key, int velocity) override;
    void ReceivedKeyPressure(int pressure) override;
    void ReceivedKey2On(int key, int velocity) override;
    void ReceivedKey2Off(int key, int velocity) override;
    void ReceivedKey2Pressure(int pressure) override;
    void ReceivedWideValue(int index, int value) override;
    void ReceivedRequestPowerOff() override;
    void ReceivedReplySwitchOn(short row, short column) override;
    void ReceivedReplySwitchOff(short row, short column) override;
    void ReceivedReplyAdValue(int channel, int value) override;
    void ReceivedReplyAdRawValue(int channel, int value) override;
    void ReceivedReplyGpioStatus(int line, int level, int hold) override;

    // The device hung up: the monitor ends, for no message will come.
    void ReceivedLineHangup() override { lines.end(); }
    void ReceivedPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override;

  private:
    // A decoded field: a number, or a word when text is not empty.
    struct Field {
        const char* name;
        int number;
        std::string text;
    };
    struct Message {
        static constexpr int kMaxFields = 4;
        const char* event = nullptr;
        Field fields[kMaxFields] = {};
        int count = 0;
    };

    void decoded(const char* event, std::initializer_list<Field> fields);
    void decodedSwitch(const char* event, short row, short column, bool on);
    // A message the driver passed to no delegate operation.
    static Message undelegated(const unsigned char (&packet)[subcpu::kPacketSize]);
    std::string text(const Message& message, const std::string& bytes, const timespec& at) const;
    std::string json(const Message& message, const std::string& bytes, const timespec& at) const;
    static std::string timeOfDay(const timespec& at);
    static std::string jsonLine(const timespec& at, const nlohmann::ordered_json& rest);

    cLineQueue& lines;
    const eFormat lineFormat;
    const bool showRaw;
    std::atomic<bool> showing{false};
    // What the delegate calls made of the packet being handled; receive thread only.
    Message pending;
};

}  // namespace panelctl
