// Fuzzes the driver's receive path. The input is a byte stream from the sub-CPU; every byte
// goes through ReceiveByte() to the link's decoder as the delegate, whose every call (as the
// message it reads it as) is checked against a model of the framing and of the inbound
// messages written here from scratch, so that a fault in the driver cannot hide behind a
// helper shared with it.
//
// Input: the bytes go to the driver as they are, except 0xFF, which escapes a control pair:
//   FF FF   feeds one 0xFF byte to the driver
//   FF x    (x != FF) sets the delegate if x is odd, clears it if x is even
// A lone FF at the end is dropped. The delegate is set at the start. The sub-CPU never sends
// 0xFF as a code, so recorded streams run unchanged, and the fuzzer can still switch the
// delegate anywhere, also in the middle of a packet.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <variant>

#include "panel/PanelEvent.h"
#include "panel/cPanelEventDecoder.h"

#include "subcpu/cSubcpuDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

enum class Op {
    None,
    SwitchOn,
    SwitchOff,
    Encoder,
    AdValue,
    GpioStatus,
    KeyOn,
    KeyOff,
    KeyPressure,
    Key2On,
    Key2Off,
    Key2Pressure,
    WideValue,
    RequestPowerOff,
    ReplySwitchOn,
    ReplySwitchOff,
    ReplyAdValue,
    ReplyAdRawValue,
    ReplyGpioStatus,
    Count
};

// Per operation: its name, how many arguments it takes and the range each may have.
struct Shape {
    const char* name;
    int args;
    int low[3];
    int high[3];
};

constexpr Shape kShapes[] = {
    {"(none)", 0, {}, {}},
    {"ReceivedSwitchOn", 2, {0, 0}, {15, 7}},
    {"ReceivedSwitchOff", 2, {0, 0}, {15, 7}},
    {"ReceivedEncoder", 2, {0, -128}, {15, 127}},
    {"ReceivedAdValue", 2, {0, 0}, {63, 1023}},
    {"ReceivedGpioStatus", 2, {0, 0}, {15, 1}},
    {"ReceivedKeyOn", 2, {0, 0}, {127, 2047}},
    {"ReceivedKeyOff", 2, {0, 0}, {127, 2047}},
    {"ReceivedKeyPressure", 1, {0}, {127}},
    {"ReceivedKey2On", 2, {0, 0}, {127, 2047}},
    {"ReceivedKey2Off", 2, {0, 0}, {127, 2047}},
    {"ReceivedKey2Pressure", 1, {0}, {127}},
    {"ReceivedWideValue", 2, {0, 0}, {127, 0xFFFC}},
    {"ReceivedRequestPowerOff", 0, {}, {}},
    {"ReceivedReplySwitchOn", 2, {0, 0}, {15, 7}},
    {"ReceivedReplySwitchOff", 2, {0, 0}, {15, 7}},
    {"ReceivedReplyAdValue", 2, {0, 0}, {63, 1023}},
    {"ReceivedReplyAdRawValue", 2, {0, 0}, {63, 1023}},
    {"ReceivedReplyGpioStatus", 3, {0, 0, 0}, {15, 1, 1}},
};
static_assert(sizeof(kShapes) / sizeof(kShapes[0]) == static_cast<size_t>(Op::Count),
              "one shape per operation");

const Shape& shapeOf(Op op) { return kShapes[static_cast<int>(op)]; }

struct Call {
    Op op = Op::None;
    int arg[3] = {0, 0, 0};
};

bool operator==(const Call& x, const Call& y) {
    return x.op == y.op && x.arg[0] == y.arg[0] && x.arg[1] == y.arg[1] && x.arg[2] == y.arg[2];
}

// The image element a packet addresses, whether or not it is decoded.
enum class Image { None, Switch, Ad, AdRaw, Gpio };
struct Slot {
    Image image = Image::None;
    int index = 0;
    int bit = 0;
};

// What the driver should do, kept apart from it: its own framing, decoding and images.
class Model {
  public:
    // Frames one byte; true when it completes a packet.
    bool frame(uint8_t byte) {
        if (byte & 0x80) {
            packet[0] = byte;
            count = 1;
            return false;
        }
        if (count == 0) return false;
        packet[count++] = byte;
        if (count < 4) return false;
        count = 0;
        return true;
    }

    // The element the completed packet addresses.
    Slot addressed() const {
        const int d1 = packet[1], d2 = packet[2];
        switch (packet[0]) {
            case 0x80:
            case 0xC2:
                return {Image::Switch, d1 % 16, d2 % 8};
            case 0x83:
            case 0xC4:
                return {Image::Ad, d1 % 64, 0};
            case 0xC5:
                return {Image::AdRaw, d1 % 64, 0};
            case 0x84:
            case 0xC1:
                return {Image::Gpio, (d1 % 16) / 8, (d1 % 16) % 8};
            default:
                return {};
        }
    }

    // Decodes the completed packet with a delegate set: updates the images, then says which
    // call is due.
    Call decode() {
        const int code = packet[0], d1 = packet[1], d2 = packet[2], d3 = packet[3];
        switch (code) {
            case 0x80:    // switch event
            case 0xC2: {  // switch status reply
                const int row = d1 % 16, column = d2 % 8;
                const bool on = d3 % 2 != 0;
                setBit(switches[row], column, on);
                if (code == 0x80) return {on ? Op::SwitchOn : Op::SwitchOff, {row, column, 0}};
                return {on ? Op::ReplySwitchOn : Op::ReplySwitchOff, {row, column, 0}};
            }
            case 0x81: {  // encoder: a signed byte, low nibble in d2, high nibble in d3
                const int raw = (d3 % 16) * 16 + d2 % 16;
                return {Op::Encoder, {d1 % 16, raw < 128 ? raw : raw - 256, 0}};
            }
            case 0x83:    // analog event
            case 0xC4:    // analog reply
            case 0xC5: {  // raw analog reply
                const int channel = d1 % 64;
                const int value = (d2 % 32) * 32 + d3 % 32;
                if (code == 0xC5) {
                    analogRaw[channel] = static_cast<short>(value);
                    return {Op::ReplyAdRawValue, {channel, value, 0}};
                }
                analog[channel] = static_cast<short>(value);
                return {code == 0x83 ? Op::AdValue : Op::ReplyAdValue, {channel, value, 0}};
            }
            case 0x84: {  // GPIO event
                const int line = d1 % 16, level = d3 % 2;
                setBit(gpio[line / 8], line % 8, level != 0);
                return {Op::GpioStatus, {line, level, 0}};
            }
            case 0xC1: {  // GPIO reply; a held line reports without touching the image
                const int line = d1 % 16, hold = d2 % 2, level = d3 % 2;
                if (hold == 0) setBit(gpio[line / 8], line % 8, level != 0);
                return {Op::ReplyGpioStatus, {line, level, hold}};
            }
            case 0x86:    // key
            case 0x87: {  // second key
                const bool second = code == 0x87;
                const int kind = d1 / 16 % 8;  // 1: on, 0: off, 5: pressure
                const int key = d2;
                const int velocity = (d1 % 16) * 128 + d3;
                if (kind == 1) return {second ? Op::Key2On : Op::KeyOn, {key, velocity, 0}};
                if (kind == 0) return {second ? Op::Key2Off : Op::KeyOff, {key, velocity, 0}};
                if (kind == 5) return {second ? Op::Key2Pressure : Op::KeyPressure, {key, 0, 0}};
                return {};
            }
            case 0x88:  // wide value: 14 bits in the top of 16, unsigned
                return {Op::WideValue, {d1, d2 * 512 + d3 * 4, 0}};
            case 0xB3:  // power-off request, guarded by "POF"
                if (d1 == 'P' && d2 == 'O' && d3 == 'F') return {Op::RequestPowerOff, {}};
                return {};
            case 0xC0:  // version reply
                version[0] = d1;
                version[1] = d2;
                version[2] = d3;
                return {};
            default:
                return {};
        }
    }

    static void setBit(uint8_t& byte, int bit, bool on) {
        byte = static_cast<uint8_t>(on ? byte | (1u << bit) : byte & ~(1u << bit));
    }
    static bool bitOf(uint8_t byte, int bit) { return (byte >> bit) & 1u; }

    uint8_t switches[16] = {};
    short analog[64] = {};
    short analogRaw[64] = {};
    uint8_t gpio[2] = {};
    int version[3] = {-1, -1, -1};

  private:
    uint8_t packet[4] = {};
    int count = 0;
};

class Harness;

// The call a message the decoder read stands for.
struct CallOf {
    Call operator()(const panel::SwitchState& s) const {
        const Op op = s.reply ? (s.on ? Op::ReplySwitchOn : Op::ReplySwitchOff)
                              : (s.on ? Op::SwitchOn : Op::SwitchOff);
        return {op, {s.row, s.column, 0}};
    }
    Call operator()(const panel::EncoderStep& e) const {
        return {Op::Encoder, {e.encoder, e.delta, 0}};
    }
    Call operator()(const panel::AnalogValue& a) const {
        const Op op = a.source == panel::AnalogSource::Event   ? Op::AdValue
                      : a.source == panel::AnalogSource::Reply ? Op::ReplyAdValue
                                                               : Op::ReplyAdRawValue;
        return {op, {a.channel, a.value, 0}};
    }
    Call operator()(const panel::GpioLevel& g) const {
        if (g.reply) return {Op::ReplyGpioStatus, {g.line, g.level, g.hold}};
        return {Op::GpioStatus, {g.line, g.level, 0}};
    }
    Call operator()(const panel::KeyNote& k) const {
        const bool first = k.keyboard == panel::Keyboard::First;
        const Op op = first ? (k.on ? Op::KeyOn : Op::KeyOff) : (k.on ? Op::Key2On : Op::Key2Off);
        return {op, {k.key, k.velocity, 0}};
    }
    Call operator()(const panel::KeyPressure& p) const {
        return {p.keyboard == panel::Keyboard::First ? Op::KeyPressure : Op::Key2Pressure,
                {p.pressure, 0, 0}};
    }
    Call operator()(const panel::WideValue& w) const {
        return {Op::WideValue, {w.index, w.value, 0}};
    }
    Call operator()(const panel::PowerOffRequest& p) const {
        // Only the right guard is a delegate call.
        return p.rightGuard ? Call{Op::RequestPowerOff, {}} : Call{};
    }
    // No delegate call stands for these: a decoder that read one as a call is wrong.
    Call operator()(const panel::VersionReply&) const { return {}; }
    Call operator()(const panel::IgnoredPacket&) const { return {}; }
    Call operator()(const panel::LineUp&) const { return {}; }
    Call operator()(const panel::LineDown&) const { return {}; }
};

// Hands every call, as the decoder reads it, to the harness.
class CheckingDecoder : public cPanelEventDecoder {
  public:
    explicit CheckingDecoder(Harness& harness)
        : cPanelEventDecoder([](const panel::Event&) {}), h(harness) {}

  protected:
    void decoded(panel::Message message) override;

  private:
    Harness& h;
};

class Harness {
  public:
    Harness() : delegate(*this) {}

    void run(const uint8_t* data, size_t size) {
        setDelegate(true);
        for (offset = 0; offset < size; ++offset) {
            if (data[offset] != 0xFF) {
                feed(data[offset]);
            } else if (++offset < size) {
                if (data[offset] == 0xFF) {
                    feed(0xFF);
                } else {
                    setDelegate(data[offset] % 2 != 0);
                }
            }
        }
        checkAllImages();
    }

    // Every call of the driver arrives here, from inside ReceiveByte().
    void called(const Call& call) {
        got = call;
        if (++calls > 1) fail("a second call for one packet");
        if (expected.op == Op::None) fail("a call when none is due");
        if (!(call == expected)) fail("wrong call or arguments");
        const Shape& shape = shapeOf(call.op);
        for (int i = 0; i < shape.args; ++i) {
            if (call.arg[i] < shape.low[i] || call.arg[i] > shape.high[i])
                fail("argument out of range");
        }
        if (call.op == Op::WideValue && call.arg[1] % 4 != 0) fail("wide value with low bits set");
        // The driver updates its images before it calls.
        checkSlot();
        checkVersion();
    }

  private:
    void setDelegate(bool on) {
        delegateSet = on;
        driver.SetDelegate(on ? &delegate : nullptr);
    }

    void feed(uint8_t byte) {
        const bool complete = model.frame(byte);
        expected = complete && delegateSet ? model.decode() : Call{};
        slot = complete ? model.addressed() : Slot{};
        calls = 0;
        driver.ReceiveByte(byte);
        if (calls == 0 && expected.op != Op::None) fail("a call that is due did not come");
        // Also without a delegate: the element this packet addresses must be as the model
        // says (untouched, when nothing is decoded).
        if (complete) checkSlot();
        checkVersion();
    }

    void checkSlot() const {
        switch (slot.image) {
            case Image::None:
                break;
            case Image::Switch:
                if (driver.getImageSwitch(static_cast<unsigned char>(slot.index),
                                          static_cast<unsigned char>(slot.bit)) !=
                    Model::bitOf(model.switches[slot.index], slot.bit))
                    fail("switch image differs");
                break;
            case Image::Ad:
                if (driver.getImageAd(static_cast<unsigned char>(slot.index)) !=
                    model.analog[slot.index])
                    fail("analog image differs");
                break;
            case Image::AdRaw:
                if (driver.getImageAdRaw(static_cast<unsigned char>(slot.index)) !=
                    model.analogRaw[slot.index])
                    fail("raw analog image differs");
                break;
            case Image::Gpio:
                if (driver.getImageGpio(static_cast<unsigned char>(slot.index * 8 + slot.bit)) !=
                    Model::bitOf(model.gpio[slot.index], slot.bit))
                    fail("GPIO image differs");
                break;
        }
    }

    void checkVersion() const {
        if (driver.versionMajor.load() != model.version[0] ||
            driver.versionMinor.load() != model.version[1] ||
            driver.versionBuild.load() != model.version[2])
            fail("version differs");
    }

    void checkAllImages() const {
        for (int row = 0; row < 16; ++row) {
            for (int column = 0; column < 8; ++column) {
                if (driver.getImageSwitch(static_cast<unsigned char>(row),
                                          static_cast<unsigned char>(column)) !=
                    Model::bitOf(model.switches[row], column))
                    fail("switch image differs at the end");
            }
        }
        for (int channel = 0; channel < 64; ++channel) {
            const auto c = static_cast<unsigned char>(channel);
            if (driver.getImageAd(c) != model.analog[channel])
                fail("analog image differs at the end");
            if (driver.getImageAdRaw(c) != model.analogRaw[channel])
                fail("raw analog image differs at the end");
        }
        // Lines above 15 do not exist and read as low.
        for (int line = 0; line < 256; ++line) {
            const bool want = line < 16 && Model::bitOf(model.gpio[line / 8], line % 8);
            if (driver.getImageGpio(static_cast<unsigned char>(line)) != want)
                fail("GPIO image differs at the end");
        }
        checkVersion();
    }

    [[noreturn]] void fail(const char* what) const {
        const Shape& e = shapeOf(expected.op);
        const Shape& g = shapeOf(got.op);
        std::fprintf(stderr,
                     "receive_fuzz: %s (input offset %zu, delegate %s; expected %s %d %d %d, "
                     "last call %s %d %d %d)\n",
                     what, offset, delegateSet ? "set" : "unset", e.name, expected.arg[0],
                     expected.arg[1], expected.arg[2], g.name, got.arg[0], got.arg[1], got.arg[2]);
        __builtin_trap();
    }

    cSubcpuDriver driver;
    CheckingDecoder delegate;
    Model model;
    bool delegateSet = false;
    Call expected;
    Call got;
    Slot slot;
    int calls = 0;
    size_t offset = 0;
};

void CheckingDecoder::decoded(panel::Message message) { h.called(std::visit(CallOf{}, message)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A fresh driver per input: no port, so no receive thread; everything runs right here.
    Harness harness;
    harness.run(data, size);
    return 0;
}
