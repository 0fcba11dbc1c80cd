#pragma once

#include <ctime>
#include <string>
#include <variant>

#include "subcpu/SubcpuPacket.h"

// One thing that happened on the link, decoded once: a message of the sub-CPU with its fields
// as numbers and enums, or the line itself going down or coming up. Every reader (monitors,
// query rounds, the power-off latch, the input device, the MIDI port) reads these; none
// decodes a packet or a name again.
namespace panel {

// The sub-CPU's two keyboards: the key messages and the second key messages.
enum class Keyboard { First, Second };

// A switch's state: an event when it changed, or the reply to a status request.
struct SwitchState {
    int index = 0;  // 0..kSwitchCount-1, row * columns + column
    int row = 0;
    int column = 0;
    bool on = false;
    bool reply = false;
};

struct EncoderStep {
    int encoder = 0;
    int delta = 0;  // -128..127
};

enum class AnalogSource { Event, Reply, RawReply };

struct AnalogValue {
    AnalogSource source = AnalogSource::Event;
    int channel = 0;
    int value = 0;
};

// A GPIO line's level: an event, or the reply to a status request (with its hold).
struct GpioLevel {
    int line = 0;
    int level = 0;
    bool reply = false;
    int hold = 0;  // replies only
};

struct KeyNote {
    Keyboard keyboard = Keyboard::First;
    bool on = false;
    int key = 0;       // 0..127
    int velocity = 0;  // 0..2047
};

struct KeyPressure {
    Keyboard keyboard = Keyboard::First;
    int pressure = 0;  // 0..127
};

struct WideValue {
    int index = 0;
    int value = 0;
};

// Only the right guard asks the board to power off; a wrong one is shown, never acted on.
struct PowerOffRequest {
    bool rightGuard = false;
};

struct VersionReply {
    int major = 0;
    int minor = 0;
    int build = 0;
};

// A packet the driver takes off the line and does nothing with.
struct IgnoredPacket {
    int code = 0;
};

// The line is open and its receive thread runs (the sub-CPU may not have answered yet).
struct LineUp {};

struct LineDown {
    std::string reason;
};

using Message =
    std::variant<SwitchState, EncoderStep, AnalogValue, GpioLevel, KeyNote, KeyPressure, WideValue,
                 PowerOffRequest, VersionReply, IgnoredPacket, LineUp, LineDown>;

struct Event {
    Message message;
    // When it came (CLOCK_REALTIME), as monitors print it.
    timespec at{};
    // The four bytes it came in; line events have none.
    bool hasPacket = false;
    // Part of the state a watch starts with (the value last reported, at the time it came),
    // not a message that arrives now.
    bool initial = false;
    unsigned char packet[subcpu::kPacketSize] = {};
};

}  // namespace panel
