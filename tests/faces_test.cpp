// The panel's faces without a kernel: the description's parser on good and bad files, the
// mapping of typed events to input events and MIDI messages against recording outputs, and
// the faces' start, reload and missing devices.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/faces/BuiltFaces.h"
#include "app/faces/cInputMapper.h"
#include "app/faces/cPanelDescription.h"
#include "app/faces/cPanelFaces.h"
#include "app/faces/cSequencerMapper.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using eKind = SequencerEvent::eKind;

class cRecordingInput : public cInputOutput {
  public:
    int open(const std::vector<InputEvent>& c) override {
        ++opens;
        codes = c;
        return failWith;
    }
    void close() override { ++closes; }
    void write(const InputEvent& event) override { events.push_back(event); }

    int failWith = 0;
    int opens = 0;
    int closes = 0;
    std::vector<InputEvent> codes;
    std::vector<InputEvent> events;
};

class cRecordingSequencer : public cSequencerOutput {
  public:
    int open(const std::vector<std::string>& names) override {
        ++opens;
        ports = names;
        return failWith;
    }
    void close() override { ++closes; }
    void send(const SequencerEvent& event) override { events.push_back(event); }

    int failWith = 0;
    int opens = 0;
    int closes = 0;
    std::vector<std::string> ports;
    std::vector<SequencerEvent> events;
};

}  // namespace

// Readable failures: "type:code=value", "kind port/channel param=value".
void PrintTo(const InputEvent& e, std::ostream* os);
void PrintTo(const SequencerEvent& e, std::ostream* os);
void PrintTo(const InputEvent& e, std::ostream* os) {
    *os << e.type << ":" << e.code << "=" << e.value;
}
void PrintTo(const SequencerEvent& e, std::ostream* os) {
    *os << static_cast<int>(e.kind) << " " << e.port << "/" << e.channel << " " << e.param << "="
        << e.value;
}

namespace {

// A test's name from its case's description.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& param) {
    std::string name;
    for (const char* c = param.param.what; *c != '\0'; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
}

panel::Event eventOf(panel::Message message) {
    panel::Event event;
    event.message = std::move(message);
    return event;
}

cPanelDescription parsed(const std::string& text) {
    cPanelDescription d;
    std::string error;
    EXPECT_TRUE(d.parse(text, "panel.toml", error)) << error;
    return d;
}

// A description that maps one of each kind, and leaves switch 6 and encoder 1 unmapped.
const char kMapped[] = R"(
[faces]
power-key = true

[[switch]]
index = 27
name = "menu-left"
key = "KEY_LEFT"

[[switch]]
index = 5
switch = "SW_TABLET_MODE"

[[switch]]
index = 6
name = "spare"

[[encoder]]
index = 2
name = "data"
axis = "REL_DIAL"
controller = 16

[[analog]]
index = 4
controller = 11
keyboard = 1

[[keyboard]]
index = 1
name = "lower"
channel = 10
)";

// ---- The description ----

TEST(PanelDescription, EmptyFileIsTheDefaults) {
    const cPanelDescription d = parsed("");
    EXPECT_TRUE(d.inputFace);
    EXPECT_TRUE(d.midiFace);
    EXPECT_FALSE(d.powerKey);
    EXPECT_EQ(d.keyboards[0].channel, 0);
    EXPECT_EQ(d.keyboards[1].channel, 1);
    EXPECT_EQ(d.switches[27].input, cPanelDescription::eInput::None);
    EXPECT_TRUE(cInputMapper::codes(d).empty());
}

TEST(PanelDescription, ReadsEveryKind) {
    const cPanelDescription d = parsed(std::string(kMapped) + R"(
[[led]]
index = 31
name = "record"
)");
    EXPECT_TRUE(d.powerKey);
    EXPECT_EQ(d.switchName(27), "menu-left");
    EXPECT_EQ(d.switches[27].input, cPanelDescription::eInput::Key);
    EXPECT_EQ(d.switches[27].code, KEY_LEFT);
    EXPECT_EQ(d.switches[5].input, cPanelDescription::eInput::Switch);
    EXPECT_EQ(d.switches[5].code, SW_TABLET_MODE);
    EXPECT_EQ(d.switches[6].input, cPanelDescription::eInput::None);
    EXPECT_EQ(d.switches[6].name, "spare");
    EXPECT_EQ(d.encoders[2].axis, REL_DIAL);
    EXPECT_EQ(d.encoders[2].controller, 16);
    EXPECT_EQ(d.encoders[1].axis, -1);
    EXPECT_EQ(d.analogs[4].controller, 11);
    EXPECT_EQ(d.analogs[4].keyboard, 1);
    EXPECT_EQ(d.keyboards[1].name, "lower");
    EXPECT_EQ(d.keyboards[1].channel, 9);
    EXPECT_EQ(d.leds[31], "record");
    const std::vector<InputEvent> codes = cInputMapper::codes(d);
    const std::vector<InputEvent> expected = {{EV_SW, SW_TABLET_MODE, 0},
                                              {EV_KEY, KEY_LEFT, 0},
                                              {EV_REL, REL_DIAL, 0},
                                              {EV_KEY, KEY_POWER, 0}};
    EXPECT_EQ(codes, expected);
}

TEST(PanelDescription, TheShippedFileIsGoodAndKeepsThePowerKeyOff) {
    cPanelDescription d;
    std::string error;
    ASSERT_TRUE(d.load(VANTOREL_SOURCE_DIR "/dist/panel.toml", error)) << error;
    EXPECT_FALSE(d.powerKey);
    EXPECT_TRUE(d.inputFace);
    EXPECT_TRUE(d.midiFace);
}

struct BadFile {
    const char* what;
    const char* text;
    int line;
    const char* reason;
};

class PanelDescriptionBad : public ::testing::TestWithParam<BadFile> {};

TEST_P(PanelDescriptionBad, IsRefusedWithFileLineAndReason) {
    const BadFile& bad = GetParam();
    cPanelDescription d;
    d.leds[0] = "before";
    std::string error;
    EXPECT_FALSE(d.parse(bad.text, "/etc/panel.toml", error));
    EXPECT_THAT(error, ::testing::StartsWith("/etc/panel.toml:" + std::to_string(bad.line) + ": "));
    EXPECT_THAT(error, HasSubstr(bad.reason));
    // Nothing of a refused file is taken.
    EXPECT_EQ(d.leds[0], "before");
}

const BadFile kBadFiles[] = {
    {"syntax", "[[switch]\nindex = 1\n", 1, ""},
    {"not ASCII", "# ok\n# \xef\xb6\x90 in a comment\n", 2, "a character that is not ASCII"},
    {"unknown table", "\n[knobs]\n", 2, "unknown table 'knobs'"},
    {"faces not a table", "faces = 3\n", 1, "faces must be a table"},
    {"switch not a list", "switch = { index = 1 }\n", 1, "list of tables"},
    {"unknown face", "[faces]\nsound = true\n", 2, "unknown key 'sound' in [faces]"},
    {"face not a boolean", "[faces]\ninput = 1\n", 2, "input must be true or false"},
    {"no index", "[[led]]\nname = \"record\"\n", 1, "without an index"},
    {"index too large", "[[switch]]\nindex = 128\n", 2, "index must be a whole number 0..127"},
    {"negative index", "[[encoder]]\nindex = -1\n", 2, "0..15"},
    {"led out of range", "[[led]]\nindex = 32\n", 2, "0..31"},
    {"analog out of range", "[[analog]]\nindex = 64\n", 2, "0..63"},
    {"keyboard out of range", "[[keyboard]]\nindex = 2\n", 2, "0..1"},
    {"index a string", "[[led]]\nindex = \"3\"\n", 2, "whole number"},
    {"duplicate index", "[[switch]]\nindex = 3\n[[switch]]\nindex = 3\n", 4,
     "a second [[switch]] with index 3"},
    {"duplicate name", "[[led]]\nindex = 1\nname = \"rec\"\n[[led]]\nindex = 2\nname = \"rec\"\n",
     6, "a second led named 'rec'"},
    {"same name in two kinds is fine, bad name is not",
     "[[led]]\nindex = 1\nname = \"rec\"\n[[switch]]\nindex = 1\nname = \"rec\"\n"
     "[[encoder]]\nindex = 1\nname = \"2nd\"\n",
     9, "name '2nd' is not a letter"},
    {"name with a space", "[[switch]]\nindex = 1\nname = \"menu left\"\n", 3, "is not a letter"},
    {"name too long", "[[switch]]\nindex = 1\nname = \"abcdefghijabcdefghijabcdefghijabc\"\n", 3,
     "is not a letter"},
    {"unknown key", "[[led]]\nindex = 1\ncolour = 2\n", 3, "unknown key 'colour' in [[led]]"},
    {"unknown key code", "[[switch]]\nindex = 3\nkey = \"KEY_NOPE\"\n", 3,
     "key 'KEY_NOPE' is not a Linux KEY_ or BTN_... code name"},
    {"switch code as key", "[[switch]]\nindex = 3\nkey = \"SW_LID\"\n", 3, "is not a Linux"},
    {"key as switch code", "[[switch]]\nindex = 3\nswitch = \"KEY_A\"\n", 3, "is not a Linux SW_"},
    {"bound as key", "[[switch]]\nindex = 3\nkey = \"KEY_MAX\"\n", 3, "is not a Linux"},
    {"reserved key", "[[switch]]\nindex = 3\nkey = \"KEY_RESERVED\"\n", 3, "is not a Linux"},
    {"key not a string", "[[switch]]\nindex = 3\nkey = 30\n", 3, "key must be a string"},
    {"key and switch", "[[switch]]\nindex = 3\nkey = \"KEY_A\"\nswitch = \"SW_LID\"\n", 4,
     "not both"},
    {"same key twice",
     "[[switch]]\nindex = 3\nkey = \"KEY_A\"\n[[switch]]\nindex = 4\nkey = \"KEY_A\"\n", 6,
     "a second switch with the key code KEY_A"},
    {"same switch code twice",
     "[[switch]]\nindex = 3\nswitch = \"SW_LID\"\n[[switch]]\nindex = 4\nswitch = \"SW_LID\"\n", 6,
     "a second switch with the switch code SW_LID"},
    {"axis not relative", "[[encoder]]\nindex = 0\naxis = \"ABS_X\"\n", 3, "is not a Linux REL_"},
    {"same axis twice",
     "[[encoder]]\nindex = 0\naxis = \"REL_DIAL\"\n[[encoder]]\nindex = 1\naxis = \"REL_DIAL\"\n",
     6, "a second encoder with the axis REL_DIAL"},
    {"velocity prefix as controller", "[[encoder]]\nindex = 0\ncontroller = 88\n", 3,
     "controller 88 carries"},
    {"channel mode controller", "[[analog]]\nindex = 0\ncontroller = 120\n", 3, "0..119"},
    {"same controller twice on a keyboard",
     "[[analog]]\nindex = 0\ncontroller = 7\n[[encoder]]\nindex = 0\ncontroller = 7\n", 6,
     "a second control with controller 7 on keyboard 0"},
    {"controller on a missing keyboard", "[[analog]]\nindex = 0\ncontroller = 7\nkeyboard = 2\n", 4,
     "keyboard must be a whole number 0..1"},
    {"channel 0", "[[keyboard]]\nindex = 0\nchannel = 0\n", 3,
     "channel must be a whole number 1..16"},
    {"channel 17", "[[keyboard]]\nindex = 1\nchannel = 17\n", 3, "1..16"},
    {"power key twice", "[[switch]]\nindex = 9\nkey = \"KEY_POWER\"\n[faces]\npower-key = true\n",
     5, "a switch is KEY_POWER too"},
    // The request would reach no one: the power-off service is off for the power key.
    {"power key without the input device", "[faces]\ninput = false\npower-key = true\n", 3,
     "power-key is on, and [faces] input is off: no device to press it"},
};

INSTANTIATE_TEST_SUITE_P(Files, PanelDescriptionBad, ::testing::ValuesIn(kBadFiles),
                         caseName<BadFile>);

TEST(PanelDescription, SameNameInTwoKindsIsFine) {
    const cPanelDescription d =
        parsed("[[led]]\nindex = 1\nname = \"rec\"\n[[switch]]\nindex = 1\nname = \"rec\"\n");
    EXPECT_EQ(d.leds[1], "rec");
    EXPECT_EQ(d.switchName(1), "rec");
}

TEST(PanelDescription, LoadNamesTheFileThatIsMissing) {
    cPanelDescription d;
    std::string error;
    EXPECT_FALSE(d.load("/nonexistent/panel.toml", error));
    EXPECT_EQ(error, "/nonexistent/panel.toml: No such file or directory");
}

// What stands at the path is refused by its kind before anything opens it: a FIFO would hold
// the daemon's loop until some writer came, a device may act on an open.
struct NotAFile {
    const char* what;
    std::function<std::string(const std::string& dir)> make;  // the path it made
    const char* reason;
};

class PanelDescriptionNotAFile : public ::testing::TestWithParam<NotAFile> {};

TEST_P(PanelDescriptionNotAFile, IsRefusedByWhatItIs) {
    char dir[] = "/tmp/vantorel-faces-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = GetParam().make(dir);
    cPanelDescription d;
    d.leds[0] = "before";
    std::string error;
    EXPECT_FALSE(d.load(path, error));
    EXPECT_EQ(error, path + ": " + GetParam().reason);
    EXPECT_EQ(d.leds[0], "before");
    if (path.rfind(dir, 0) == 0 && path != dir) {
        unlink(path.c_str());
        rmdir(path.c_str());
    }
    rmdir(dir);
}

// A file of exactly n bytes: a comment, then an LED, so that its end is read too.
std::string fileOf(const std::string& dir, size_t n) {
    const std::string tail = "\n[[led]]\nindex = 0\nname = \"end\"\n";
    const std::string path = dir + "/panel.toml";
    std::ofstream(path) << "#" << std::string(n - 1 - tail.size(), '-') << tail;
    return path;
}

const NotAFile kNotFiles[] = {
    {"directory", [](const std::string& dir) { return dir; }, "is a directory, not a regular file"},
    {"fifo",
     [](const std::string& dir) {
         const std::string path = dir + "/panel.toml";
         mkfifo(path.c_str(), 0600);
         return path;
     },
     "is a FIFO, not a regular file"},
    {"device", [](const std::string&) { return std::string("/dev/null"); },
     "is a character device, not a regular file"},
    {"link_to_a_device",
     [](const std::string& dir) {
         const std::string path = dir + "/panel.toml";
         return symlink("/dev/zero", path.c_str()) == 0 ? path : "";
     },
     "is a character device, not a regular file"},
    {"too_large",
     [](const std::string& dir) {
         return fileOf(dir, static_cast<size_t>(cPanelDescription::kMaxFileBytes) + 1);
     },
     "larger than 65536 bytes"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, PanelDescriptionNotAFile, ::testing::ValuesIn(kNotFiles),
                         caseName<NotAFile>);

TEST(PanelDescription, AFileOfTheBoundIsReadToItsEnd) {
    char dir[] = "/tmp/vantorel-faces-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = fileOf(dir, static_cast<size_t>(cPanelDescription::kMaxFileBytes));
    cPanelDescription d;
    std::string error;
    EXPECT_TRUE(d.load(path, error)) << error;
    EXPECT_EQ(d.leds[0], "end");
    unlink(path.c_str());
    rmdir(dir);
}

// A NUL in the file's text ("\u0000") must not cut the message that names it, nor a newline
// split it: both are shown as the file writes them.
TEST(PanelDescription, ControlCharactersInANameAreShownAsWritten) {
    cPanelDescription d;
    std::string error;
    EXPECT_FALSE(
        d.parse("[[switch]]\nindex = 1\nname = \"menu\\u0000left\\n\"\n", "panel.toml", error));
    EXPECT_EQ(error,
              "panel.toml:3: name 'menu\\u0000left\\u000A' is not a letter followed by at most 31 "
              "letters, digits, '-' or '_'");
    EXPECT_FALSE(d.parse("[faces]\n\"in\\u0000put\" = true\n", "panel.toml", error));
    EXPECT_EQ(error,
              "panel.toml:2: unknown key 'in\\u0000put' in [faces] (input, midi, power-key)");
}

// ---- The input device's events ----

struct InputCase {
    const char* what;
    panel::Message message;
    std::vector<InputEvent> expected;
};

class InputMapping : public ::testing::TestWithParam<InputCase> {};

TEST_P(InputMapping, GivesTheMappedEventsEachWithItsReport) {
    const cPanelDescription d = parsed(kMapped);
    cInputMapper mapper(d);
    cRecordingInput out;
    mapper.map(eventOf(GetParam().message), out);
    EXPECT_THAT(out.events, ElementsAreArray(GetParam().expected));
}

const InputEvent kSyn{EV_SYN, SYN_REPORT, 0};

const InputCase kInputCases[] = {
    {"key pressed", panel::SwitchState{27, 3, 3, true, false}, {{EV_KEY, KEY_LEFT, 1}, kSyn}},
    {"key released", panel::SwitchState{27, 3, 3, false, false}, {{EV_KEY, KEY_LEFT, 0}, kSyn}},
    {"status reply is no press", panel::SwitchState{27, 3, 3, true, true}, {}},
    {"switch code on",
     panel::SwitchState{5, 0, 5, true, false},
     {{EV_SW, SW_TABLET_MODE, 1}, kSyn}},
    {"switch code off",
     panel::SwitchState{5, 0, 5, false, false},
     {{EV_SW, SW_TABLET_MODE, 0}, kSyn}},
    {"unmapped switch", panel::SwitchState{6, 0, 6, true, false}, {}},
    {"encoder up", panel::EncoderStep{2, 3}, {{EV_REL, REL_DIAL, 3}, kSyn}},
    {"encoder down keeps its sign", panel::EncoderStep{2, -2}, {{EV_REL, REL_DIAL, -2}, kSyn}},
    {"encoder full step down", panel::EncoderStep{2, -128}, {{EV_REL, REL_DIAL, -128}, kSyn}},
    {"encoder without axis", panel::EncoderStep{1, 4}, {}},
    {"power-off request",
     panel::PowerOffRequest{true},
     {{EV_KEY, KEY_POWER, 1}, kSyn, {EV_KEY, KEY_POWER, 0}, kSyn}},
    {"power-off request with the wrong guard", panel::PowerOffRequest{false}, {}},
    {"key note", panel::KeyNote{panel::Keyboard::First, true, 60, 100}, {}},
    {"analog value", panel::AnalogValue{panel::AnalogSource::Event, 4, 512}, {}},
    {"line up", panel::LineUp{}, {}},
    {"line down with nothing held", panel::LineDown{"hang-up"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Events, InputMapping, ::testing::ValuesIn(kInputCases),
                         caseName<InputCase>);

TEST(InputMappingPowerKey, OffInTheDescriptionGivesNoPowerKey) {
    const cPanelDescription d = parsed("[[switch]]\nindex = 1\nkey = \"KEY_A\"\n");
    cInputMapper mapper(d);
    cRecordingInput out;
    mapper.map(eventOf(panel::PowerOffRequest{true}), out);
    EXPECT_TRUE(out.events.empty());
    EXPECT_THAT(cInputMapper::codes(d), ElementsAreArray({InputEvent{EV_KEY, KEY_A, 0}}));
}

TEST(InputMappingLine, LineDownReleasesTheKeysStillHeld) {
    const cPanelDescription d =
        parsed(std::string(kMapped) + "[[switch]]\nindex = 30\nkey = \"KEY_ENTER\"\n");
    cInputMapper mapper(d);
    cRecordingInput out;
    mapper.map(eventOf(panel::SwitchState{27, 3, 3, true, false}), out);
    mapper.map(eventOf(panel::SwitchState{30, 3, 6, true, false}), out);
    mapper.map(eventOf(panel::SwitchState{30, 3, 6, false, false}), out);
    out.events.clear();
    mapper.map(eventOf(panel::LineDown{"hang-up"}), out);
    EXPECT_THAT(out.events, ElementsAreArray({InputEvent{EV_KEY, KEY_LEFT, 0}, kSyn}));
    out.events.clear();
    mapper.map(eventOf(panel::LineDown{"hang-up"}), out);
    EXPECT_TRUE(out.events.empty());
}

// ---- The sequencer's events ----

struct SequencerCase {
    const char* what;
    panel::Message message;
    std::vector<SequencerEvent> expected;
};

class SequencerMapping : public ::testing::TestWithParam<SequencerCase> {};

TEST_P(SequencerMapping, GivesTheMidiMessages) {
    const cPanelDescription d = parsed(kMapped);
    cSequencerMapper mapper(d);
    cRecordingSequencer out;
    mapper.map(eventOf(GetParam().message), out);
    EXPECT_THAT(out.events, ElementsAreArray(GetParam().expected));
}

SequencerEvent prefix(int port, int channel, int low) {
    return {eKind::Controller, port, channel, 88, low};
}

const SequencerCase kSequencerCases[] = {
    // The 11-bit velocity: the note carries bits 4-10, the prefix bits 0-3 at the top of its
    // seven.
    {"velocity 0 still sounds",
     panel::KeyNote{panel::Keyboard::First, true, 60, 0},
     {prefix(0, 0, 0), {eKind::NoteOn, 0, 0, 60, 1}}},
    {"velocity 15",
     panel::KeyNote{panel::Keyboard::First, true, 60, 15},
     {prefix(0, 0, 120), {eKind::NoteOn, 0, 0, 60, 1}}},
    {"velocity 127",
     panel::KeyNote{panel::Keyboard::First, true, 60, 127},
     {prefix(0, 0, 120), {eKind::NoteOn, 0, 0, 60, 7}}},
    {"velocity 128",
     panel::KeyNote{panel::Keyboard::First, true, 60, 128},
     {prefix(0, 0, 0), {eKind::NoteOn, 0, 0, 60, 8}}},
    {"velocity 1000",
     panel::KeyNote{panel::Keyboard::First, true, 64, 1000},
     {prefix(0, 0, 64), {eKind::NoteOn, 0, 0, 64, 62}}},
    {"velocity 2047",
     panel::KeyNote{panel::Keyboard::First, true, 127, 2047},
     {prefix(0, 0, 120), {eKind::NoteOn, 0, 0, 127, 127}}},
    {"second keyboard on its channel",
     panel::KeyNote{panel::Keyboard::Second, true, 0, 2047},
     {prefix(1, 9, 120), {eKind::NoteOn, 1, 9, 0, 127}}},
    {"key off keeps its velocity",
     panel::KeyNote{panel::Keyboard::Second, false, 48, 300},
     {prefix(1, 9, 96), {eKind::NoteOff, 1, 9, 48, 18}}},
    {"key off with velocity 0",
     panel::KeyNote{panel::Keyboard::First, false, 48, 0},
     {prefix(0, 0, 0), {eKind::NoteOff, 0, 0, 48, 0}}},
    {"key pressure",
     panel::KeyPressure{panel::Keyboard::First, 100},
     {{eKind::ChannelPressure, 0, 0, 0, 100}}},
    {"key pressure second keyboard",
     panel::KeyPressure{panel::Keyboard::Second, 0},
     {{eKind::ChannelPressure, 1, 9, 0, 0}}},
    {"encoder up as relative controller",
     panel::EncoderStep{2, 3},
     {{eKind::Controller, 0, 0, 16, 67}}},
    {"encoder down", panel::EncoderStep{2, -2}, {{eKind::Controller, 0, 0, 16, 62}}},
    {"encoder far up is clamped", panel::EncoderStep{2, 127}, {{eKind::Controller, 0, 0, 16, 127}}},
    {"encoder far down is clamped",
     panel::EncoderStep{2, -128},
     {{eKind::Controller, 0, 0, 16, 0}}},
    {"encoder without controller", panel::EncoderStep{1, 3}, {}},
    {"analog top",
     panel::AnalogValue{panel::AnalogSource::Event, 4, 1023},
     {{eKind::Controller, 1, 9, 11, 127}}},
    {"analog middle",
     panel::AnalogValue{panel::AnalogSource::Event, 4, 512},
     {{eKind::Controller, 1, 9, 11, 64}}},
    {"analog reply moves nothing", panel::AnalogValue{panel::AnalogSource::Reply, 4, 512}, {}},
    {"analog unmapped", panel::AnalogValue{panel::AnalogSource::Event, 5, 512}, {}},
    {"switch", panel::SwitchState{27, 3, 3, true, false}, {}},
    {"power-off request", panel::PowerOffRequest{true}, {}},
};

INSTANTIATE_TEST_SUITE_P(Events, SequencerMapping, ::testing::ValuesIn(kSequencerCases),
                         caseName<SequencerCase>);

TEST(SequencerMappingLine, LineDownEndsTheNotesStillSounding) {
    const cPanelDescription d = parsed(kMapped);
    cSequencerMapper mapper(d);
    cRecordingSequencer out;
    mapper.map(eventOf(panel::KeyNote{panel::Keyboard::First, true, 60, 500}), out);
    mapper.map(eventOf(panel::KeyNote{panel::Keyboard::Second, true, 61, 500}), out);
    mapper.map(eventOf(panel::KeyNote{panel::Keyboard::First, true, 62, 500}), out);
    mapper.map(eventOf(panel::KeyNote{panel::Keyboard::First, false, 62, 500}), out);
    out.events.clear();
    mapper.map(eventOf(panel::LineDown{"hang-up"}), out);
    const std::vector<SequencerEvent> expected = {{eKind::NoteOff, 0, 0, 60, 0},
                                                  {eKind::NoteOff, 1, 9, 61, 0}};
    EXPECT_EQ(out.events, expected);
}

// ---- The faces: start, reload, missing devices ----

class PanelFaces : public ::testing::Test {
  protected:
    void SetUp() override {
        path = ::testing::TempDir() + "faces_test." + std::to_string(getpid()) + ".toml";
    }
    void TearDown() override { std::remove(path.c_str()); }

    void write(const std::string& text) { std::ofstream(path) << text; }

    std::unique_ptr<cPanelFaces> make(bool required = false) {
        auto in = std::make_unique<cRecordingInput>();
        auto seq = std::make_unique<cRecordingSequencer>();
        input = in.get();
        sequencer = seq.get();
        input->failWith = inputFails;
        sequencer->failWith = sequencerFails;
        cPanelFaces::Options options;
        options.path = path;
        options.required = required;
        return std::make_unique<cPanelFaces>(
            options, std::move(in), std::move(seq),
            [this](cPanelFaces::eLevel level, const std::string& text) {
                if (level != cPanelFaces::eLevel::Info) logged.push_back(text);
            });
    }

    std::string path;
    int inputFails = 0;
    int sequencerFails = 0;
    cRecordingInput* input = nullptr;
    cRecordingSequencer* sequencer = nullptr;
    std::vector<std::string> logged;
};

TEST_F(PanelFaces, AMissingFileIsTheDefaultsUnlessItWasAskedFor) {
    std::string error;
    auto faces = make();
    ASSERT_TRUE(faces->start(error)) << error;
    EXPECT_FALSE(faces->description().powerKey);
    // Nothing to map: no input device, but the keyboards' MIDI port.
    EXPECT_FALSE(faces->inputOpen());
    EXPECT_EQ(input->opens, 0);
    EXPECT_TRUE(faces->sequencerOpen());
    EXPECT_THAT(sequencer->ports, ElementsAreArray({"Keyboard 1", "Keyboard 2"}));

    auto required = make(true);
    EXPECT_FALSE(required->start(error));
    EXPECT_THAT(error, HasSubstr(path + ": No such file or directory"));
}

TEST_F(PanelFaces, ABadFileIsRefusedAtStart) {
    write("[[switch]]\nindex = 200\n");
    std::string error;
    auto faces = make();
    EXPECT_FALSE(faces->start(error));
    EXPECT_EQ(error, path + ":2: index must be a whole number 0..127");
    EXPECT_EQ(input->opens, 0);
    EXPECT_EQ(sequencer->opens, 0);
}

TEST_F(PanelFaces, AFailedReloadKeepsTheLastGoodDescription) {
    write(kMapped);
    std::string error;
    auto faces = make();
    ASSERT_TRUE(faces->start(error)) << error;
    write("[[switch]]\nindex = 27\nkey = \"KEY_NOPE\"\n");
    EXPECT_FALSE(faces->reload(error));
    EXPECT_THAT(error, HasSubstr(path + ":3: key 'KEY_NOPE'"));
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("the last good one is kept"));
    EXPECT_EQ(faces->description().switchName(27), "menu-left");
    EXPECT_EQ(input->opens, 1);
    faces->panelEvent(eventOf(panel::SwitchState{27, 3, 3, true, false}));
    EXPECT_THAT(input->events, ElementsAreArray({InputEvent{EV_KEY, KEY_LEFT, 1}, kSyn}));
}

TEST_F(PanelFaces, AReloadRemakesADeviceOnlyWhenItsShapeChanges) {
    write(kMapped);
    std::string error;
    auto faces = make();
    ASSERT_TRUE(faces->start(error)) << error;
    faces->panelEvent(eventOf(panel::SwitchState{27, 3, 3, true, false}));
    faces->panelEvent(eventOf(panel::KeyNote{panel::Keyboard::First, true, 60, 500}));

    // Only a name changes: both devices stay, and their readers with them; the held key and
    // note are let go all the same, as the new description may not know them.
    write(std::string(kMapped) + "[[led]]\nindex = 0\nname = \"play\"\n");
    input->events.clear();
    sequencer->events.clear();
    ASSERT_TRUE(faces->reload(error)) << error;
    EXPECT_EQ(input->opens, 1);
    EXPECT_EQ(sequencer->opens, 1);
    EXPECT_EQ(faces->description().leds[0], "play");
    EXPECT_THAT(input->events, ElementsAreArray({InputEvent{EV_KEY, KEY_LEFT, 0}, kSyn}));
    EXPECT_THAT(sequencer->events, ElementsAreArray({SequencerEvent{eKind::NoteOff, 0, 0, 60, 0}}));

    // A new key code and a renamed keyboard: both are made again with the new shape.
    write(
        "[[switch]]\nindex = 27\nkey = \"KEY_RIGHT\"\n[[keyboard]]\nindex = 0\nname = \"upper\"\n");
    ASSERT_TRUE(faces->reload(error)) << error;
    EXPECT_EQ(input->opens, 2);
    EXPECT_THAT(input->codes, ElementsAreArray({InputEvent{EV_KEY, KEY_RIGHT, 0}}));
    EXPECT_EQ(sequencer->opens, 2);
    EXPECT_THAT(sequencer->ports, ElementsAreArray({"upper", "Keyboard 2"}));

    // Faces switched off are closed.
    write("[faces]\ninput = false\nmidi = false\n");
    ASSERT_TRUE(faces->reload(error)) << error;
    EXPECT_FALSE(faces->inputOpen());
    EXPECT_FALSE(faces->sequencerOpen());
    EXPECT_GE(input->closes, 2);
    EXPECT_GE(sequencer->closes, 2);
    EXPECT_TRUE(logged.empty());
}

TEST_F(PanelFaces, AMissingKernelPartIsSaidOnceAndTheOtherFaceRunsOn) {
    write(kMapped);
    sequencerFails = -ENOENT;
    std::string error;
    auto faces = make();
    ASSERT_TRUE(faces->start(error)) << error;
    EXPECT_FALSE(faces->sequencerOpen());
    EXPECT_TRUE(faces->inputOpen());
    // Each reload tries again (a module may have been loaded since), and says nothing new.
    write(std::string(kMapped) + "[[keyboard]]\nindex = 0\nname = \"upper\"\n");
    ASSERT_TRUE(faces->reload(error)) << error;
    write(std::string(kMapped) + "[[keyboard]]\nindex = 0\nname = \"upper2\"\n");
    ASSERT_TRUE(faces->reload(error)) << error;
    EXPECT_EQ(sequencer->opens, 3);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr("MIDI port: /dev/snd/seq cannot be opened"));
    faces->panelEvent(eventOf(panel::KeyNote{panel::Keyboard::First, true, 60, 500}));
    faces->panelEvent(eventOf(panel::EncoderStep{2, 1}));
    EXPECT_TRUE(sequencer->events.empty());
    EXPECT_THAT(input->events, ElementsAreArray({InputEvent{EV_REL, REL_DIAL, 1}, kSyn}));
}

// A build without libevdev or alsa-lib has no output for that face: it is said once, at
// start, and never looked for; a power key it cannot press is refused.
TEST_F(PanelFaces, AFaceLeftOutOfTheBuildIsSaidOnceAndNeverMade) {
    cPanelFaces::Options options;
    options.path = path;
    std::vector<std::string> said;
    const auto logger = [&](cPanelFaces::eLevel, const std::string& text) { said.push_back(text); };
    std::string error;
    write(kMapped);
    cPanelFaces refused(options, nullptr, nullptr, logger);
    EXPECT_FALSE(refused.start(error));
    EXPECT_EQ(error, path +
                         ":3: power-key is on, and this build has no input device to press it "
                         "(built without libevdev)");

    std::string mapped = kMapped;
    mapped.replace(mapped.find("power-key = true"), 16, "power-key = false");
    write(mapped);
    cPanelFaces faces(options, nullptr, nullptr, logger);
    ASSERT_TRUE(faces.start(error)) << error;
    EXPECT_THAT(said, ElementsAreArray({faces::kInputDeviceLeftOut, faces::kMidiPortLeftOut}));
    EXPECT_FALSE(faces.inputOpen());
    EXPECT_FALSE(faces.sequencerOpen());
    faces.panelEvent(eventOf(panel::SwitchState{27, 3, 3, true, false}));
    faces.panelEvent(eventOf(panel::KeyNote{panel::Keyboard::First, true, 60, 500}));
    said.clear();
    ASSERT_TRUE(faces.reload(error)) << error;
    EXPECT_THAT(said, ElementsAreArray({"panel description: " + path + " read again"}));
}

TEST_F(PanelFaces, ARefusedInputDeviceIsSaidOnce) {
    write(kMapped);
    inputFails = -EACCES;
    std::string error;
    auto faces = make();
    ASSERT_TRUE(faces->start(error)) << error;
    write("[[switch]]\nindex = 1\nkey = \"KEY_B\"\n");
    ASSERT_TRUE(faces->reload(error)) << error;
    EXPECT_EQ(input->opens, 2);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0],
                HasSubstr("input device: /dev/uinput cannot be opened (Permission denied)"));
    EXPECT_TRUE(faces->sequencerOpen());
}

}  // namespace
