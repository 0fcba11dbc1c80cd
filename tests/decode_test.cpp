// The toolbox's decode of a capture: both ways, as the monitor prints events, with what the
// framing drops counted where the receive path counts it; and the host's packets named as
// the driver's commands.
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "app/protocol/EventFormat.h"
#include "app/protocol/TapFormat.h"

#include "tests/support/Process.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TextFile.h"

namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;
using testenv::ProcessResult;
using testenv::TextFile;

constexpr int kBoundMs = 20000;

// Every time of day below is UTC, as the header's start is.
class Decode : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

ProcessResult runCtl(const Args& args, const std::string& input = std::string()) {
    testenv::Process process;
    Args argv = {testenv::programPath("vantorel-panelctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!input.empty()) process.withInputPipe();
    EXPECT_EQ(process.start(argv), "");
    if (!input.empty()) {
        EXPECT_TRUE(process.writeInput(input));
        process.closeInput();
    }
    return process.wait(kBoundMs);
}

void expectExit(const ProcessResult& run, int status) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exited) << "signal " << run.signal;
    EXPECT_EQ(run.exitCode, status) << run.err;
}

Lines lines(const std::string& text) {
    Lines all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

const std::string kHead =
    "vantorel-panel-capture 1.0\n"
    "device /dev/ttymxc2\n"
    "start 2026-01-02T03:04:05.250000Z\n";

// A record per line, each at its own microsecond after the start.
std::string records(const Lines& lines) {
    std::string text = kHead;
    for (size_t i = 0; i < lines.size(); ++i) text += std::to_string(i) + " " + lines[i] + "\n";
    return text;
}

// "03:04:05.250003 ", the time of day of record i.
std::string at(int i) {
    char text[32];
    std::snprintf(text, sizeof(text), "03:04:05.%06d ", 250000 + i);
    return text;
}

// The host's packets named as the driver's commands, with their fields as the bytes carry
// them back: one row per command (and per case a command's bytes tell apart).
TEST_F(Decode, HostPacketsAreNamedAsTheDriversCommands) {
    struct Row {
        unsigned char packet[4];
        const char* line;  // after "host command="
    };
    // clang-format off
    const Row rows[] = {
        {{0x82, 0x1F, 0x07, 0x03}, "send-led-state led=31 color=7 mode=3"},
        {{0x85, 0x03, 0x00, 0x01}, "send-gpio-out-state line=3 level=1"},
        {{0xA0, 0x20, 0x00, 0x01}, "scan-control action=start sources=serial"},
        {{0xA0, 0x04, 0x00, 0x00}, "scan-control action=stop sources=encoder"},
        {{0xA0, 0x5F, 0x0B, 0x01}, "scan-control action=start sources=switch,led,encoder,analog,gpio,keys,valve,d2-bit0,d2-bit1"},
        {{0xA0, 0x5F, 0x07, 0x00}, "scan-control action=stop sources=switch,led,encoder,analog,gpio,keys,accelerometer,d2-bit0,d2-bit1"},
        {{0xA0, 0x00, 0x70, 0x05}, "scan-control action=unknown sources=d2-bit4,d2-bit5,d2-bit6"},
        {{0xA0, 0x00, 0x00, 0x01}, "scan-control action=start sources=none"},
        {{0xA1, 0x00, 0x00, 0x01}, "send-mute-ctrl-state mute=1"},
        {{0xA2, 0x48, 0x01, 0x00}, "send-valve-motor-step step=200"},
        {{0xB0, 0x00, 0x00, 0x00}, "request-version"},
        {{0xB1, 0x09, 0x00, 0x00}, "request-gpio-status line=9"},
        {{0xB2, 0x03, 0x03, 0x00}, "request-switch-status index=27 row=3 column=3"},
        {{0xB2, 0x7F, 0x7F, 0x00}, "request-switch-status index=127 row=15 column=7"},
        {{0xB4, 0x01, 0x00, 0x00}, "request-ad-value channel=1"},
        {{0xB5, 0x3F, 0x00, 0x00}, "request-ad-raw-value channel=63"},
        {{0xC3, 0x50, 0x4F, 0x46}, "send-power-off guard=right"},
        {{0xC3, 0x50, 0x4F, 0x47}, "send-power-off guard=wrong"},
        {{0xE0, 0x00, 0x07, 0x00}, "setup-sw lines=8 columns=1 flag=0"},
        {{0xE0, 0x01, 0x0F, 0x00}, "setup-sw lines=16 columns=1 flag=1"},
        {{0xE1, 0x01, 0x07, 0x00}, "setup-led lines=8 flag=1"},
        {{0xE2, 0x09, 0x18, 0x00}, "setup-led-timing on-time=100 off-time=250"},
        {{0xE4, 0x01, 0x03, 0x1F}, "setup-ad devices=4 channels=32 flag=1"},
        {{0xE5, 0x02, 0x17, 0x7F}, "setup-ad-device-curve device=2 point=2 value=1023"},
        {{0xE6, 0x05, 0x06, 0x00}, "setup-ad-channel-map channel=5 target=6"},
        {{0xE6, 0x07, 0x00, 0x01}, "setup-ad-clear-channel-map channel=7"},
        {{0xE7, 0x01, 0x02, 0x03}, "setup-ad-channel-setting channel=1 target=2 setting=3"},
        {{0xE8, 0x00, 0x00, 0x07}, "setup-serial-baud-rate code=7 rate=115200"},
        {{0xE8, 0x00, 0x00, 0x0F}, "setup-serial-baud-rate code=15 rate=0"},
        {{0xE9, 0x00, 0x00, 0x0F}, "setup-gpio lines=16"},
        {{0xEA, 0x03, 0x00, 0x01}, "setup-gpio-dir line=3 output=1"},
        {{0xEB, 0x03, 0x00, 0x00}, "setup-gpio-enable line=3 enable=0"},
        {{0xEC, 0x1F, 0x01, 0x7F}, "setup-power d1=31 d2=1 d3=127"},
        {{0xED, 0x01, 0x02, 0x01}, "setup-joystick axes=2 buttons=3"},
        {{0xEE, 0x7F, 0x0F, 0x03}, "setup-accelerometer range=15 rate=3 threshold=127"},
        {{0xEF, 0x7F, 0x00, 0x01}, "setup-valve-motor speed=127 steps=0 direction=0 hold=1"},
        {{0xF0, 0x7F, 0x00, 0x03}, "calibrate-valve-motor low=255 high=128"},
        {{0xF0, 0x00, 0x7F, 0x02}, "calibrate-valve-motor low=128 high=127"},
        {{0xF1, 0x00, 0x15, 0x05}, "setup-dac value=677"},
        {{0x90, 0x01, 0x02, 0x03}, "unknown code=0x90"},
        {{0x80, 0x00, 0x05, 0x01}, "unknown code=0x80"},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        protocol::LineFields fields;
        protocol::hostPacketFields(row.packet, fields);
        EXPECT_EQ(protocol::monitorLine({0, 0}, fields, protocol::MonitorForm::Text, ""),
                  std::string("00:00:00.000000 host command=") + row.line + "\n");
    }
}

// Every kind of record, both ways: the sub-CPU's packets are the monitor's events, in its text
// and JSON lines, at the capture's start plus their time.
TEST_F(Decode, PrintsBothWaysAsTheMonitorPrintsEvents) {
    TextFile file(records({
        "host packet A0 20 00 01",        "host packet B0 00 00 00",
        "subcpu packet C0 01 05 0C",      "host packet B2 00 03 00",
        "subcpu packet C2 00 03 01",      "subcpu packet 80 02 01 00",
        "subcpu packet 81 03 0F 0F",      "subcpu packet 83 3F 1F 1F",
        "subcpu packet 84 0B 00 01",      "subcpu packet C1 09 01 01",
        "subcpu packet 86 1F 3C 7F",      "subcpu packet 87 5F 40 11",
        "subcpu packet 88 7F 7F 7F",      "subcpu packet B3 50 4F 46",
        "subcpu packet B3 50 4F 47",      "subcpu packet 86 2F 3C 7F",
        "subcpu packet 82 10 20 30",      "recorder note the user pressed \\x23 5",
        "line down /dev/ttymxc2 hung up", "line up",
    }));
    ASSERT_TRUE(file.written);
    const Lines text = {
        at(0) + "host command=scan-control action=start sources=serial",
        at(1) + "host command=request-version",
        at(2) + "version-reply major=1 minor=5 build=12",
        at(3) + "host command=request-switch-status index=3 row=0 column=3",
        at(4) + "switch-reply index=3 row=0 column=3 state=on",
        at(5) + "switch index=17 row=2 column=1 state=off",
        at(6) + "encoder encoder=3 delta=-1",
        at(7) + "analog channel=63 value=1023",
        at(8) + "gpio line=11 level=1",
        at(9) + "gpio-reply line=9 level=1 hold=1",
        at(10) + "key-on key=60 velocity=2047",
        at(11) + "key2-pressure pressure=64",
        at(12) + "wide index=127 value=65532",
        at(13) + "poweroff guard=right",
        at(14) + "poweroff guard=wrong",
        at(15) + "ignored code=0x86",
        at(16) + "ignored code=0x82",
        at(17) + "note text=the user pressed # 5",
        at(18) + "line-down reason=/dev/ttymxc2 hung up",
        at(19) + "line-up",
    };
    const ProcessResult run = runCtl({"decode", file.path});
    expectExit(run, 0);
    EXPECT_EQ(lines(run.out), text);
    EXPECT_EQ(run.err, "");

    // The JSON lines are the monitor's, member for member, and carry the bytes with --raw.
    const ProcessResult json = runCtl({"decode", "--json", "--raw", file.path});
    expectExit(json, 0);
    const Lines objects = lines(json.out);
    ASSERT_EQ(objects.size(), text.size());
    EXPECT_EQ(objects[1], R"({"time":1767323045.250001,"event":"host","command":"request-version",)"
                          R"("raw":"B0 00 00 00"})");
    EXPECT_EQ(objects[4], R"({"time":1767323045.250004,"event":"switch-reply","index":3,"row":0,)"
                          R"("column":3,"state":"on","raw":"C2 00 03 01"})");
    EXPECT_EQ(objects[17],
              R"({"time":1767323045.250017,"event":"note","text":"the user pressed # 5"})");
    EXPECT_EQ(objects[18],
              R"({"time":1767323045.250018,"event":"line-down","reason":"/dev/ttymxc2 hung up"})");
    // An event read back from its JSON line is printed by the monitor as decode printed it.
    panel::Event event;
    ASSERT_TRUE(protocol::eventFromJson(
        nlohmann::ordered_json::parse(R"({"class":"event",)" + objects[6].substr(1)), event));
    EXPECT_EQ(protocol::monitorLine(event, protocol::MonitorForm::Json, true), objects[6] + "\n");
    EXPECT_EQ(protocol::monitorLine(event, protocol::MonitorForm::Text, false), text[6] + "\n");

    // Standard input and the program's --config before the subcommand do as well.
    const ProcessResult piped = runCtl({"decode", "-"}, records({"subcpu packet 81 03 0F 0F"}));
    expectExit(piped, 0);
    EXPECT_EQ(lines(piped.out), Lines({at(0) + "encoder encoder=3 delta=-1"}));
}

// What the framing drops is shown where the driver's framing counts it: a data byte outside a
// packet at once, a cut packet at the status byte that cuts it, never a partial packet that
// nothing cut (at the end, or before the line went down). The host's bytes are framed the same.
TEST_F(Decode, DroppedBytesAreShownAsTheReceivePathCountsThem) {
    struct Case {
        const char* what;
        Lines records;
        Lines shown;  // without the time
    };
    // clang-format off
    const Case cases[] = {
        {"a stray byte before a packet",
         {"subcpu stray 05", "subcpu packet 80 01 02 01"},
         {"dropped from=subcpu bytes=1 cause=stray", "switch index=10 row=1 column=2 state=on"}},
        {"a packet cut short by a reply",
         {"subcpu cut 80 01", "subcpu packet C2 03 04 01"},
         {"dropped from=subcpu bytes=2 cause=cut", "switch-reply index=28 row=3 column=4 state=on"}},
        {"no running status",
         {"subcpu packet 80 01 02 01", "subcpu stray 03 04 00"},
         {"switch index=10 row=1 column=2 state=on", "dropped from=subcpu bytes=3 cause=stray"}},
        {"a status byte alone, cut by the next",
         {"subcpu cut FF", "subcpu cut 86 05", "subcpu packet 81 00 01 00"},
         {"dropped from=subcpu bytes=1 cause=cut", "dropped from=subcpu bytes=2 cause=cut",
          "encoder encoder=0 delta=1"}},
        {"a cut at the end is never counted",
         {"subcpu packet 81 00 01 00", "subcpu cut 86 05"},
         {"encoder encoder=0 delta=1"}},
        {"nor one the line took with it",
         {"subcpu cut 86 05", "line down gone", "subcpu packet 81 00 01 00"},
         {"line-down reason=gone", "encoder encoder=0 delta=1"}},
        {"the host's bytes, as the sub-CPU frames them",
         {"host stray 28 29", "host cut B2 01", "host packet B2 01 03 00"},
         {"dropped from=host bytes=2 cause=stray", "dropped from=host bytes=2 cause=cut",
          "host command=request-switch-status index=11 row=1 column=3"}},
        {"each side its own framing",
         {"subcpu cut 86 05", "host packet B0 00 00 00", "subcpu packet C0 01 05 0C"},
         {"host command=request-version", "dropped from=subcpu bytes=2 cause=cut",
          "version-reply major=1 minor=5 build=12"}},
        // A capture edited by hand can complete a cut packet: decode frames as the driver
        // would, and shows what the driver would have made of it.
        {"bytes the driver would join",
         {"subcpu cut 81 00", "subcpu stray 01 00"},
         {"encoder encoder=0 delta=1"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextFile file(records(c.records));
        ASSERT_TRUE(file.written);
        const ProcessResult run = runCtl({"decode", file.path});
        expectExit(run, 0);
        Lines shown;
        for (const std::string& line : lines(run.out)) shown.push_back(line.substr(16));
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(Decode, NamesComeFromADescriptionGivenByName) {
    TextFile description(R"(
[[switch]]
index = 27
name = "menu-left"

[[encoder]]
index = 2
name = "data"

[[analog]]
index = 4
name = "volume"

[[led]]
index = 31
name = "record"
)");
    ASSERT_TRUE(description.written);
    TextFile file(records({
        "host packet B2 03 03 00",
        "subcpu packet C2 03 03 01",
        "subcpu packet 81 02 01 00",
        "host packet B4 04 00 00",
        "subcpu packet C4 04 00 01",
        "host packet 82 1F 01 00",
        "subcpu packet 81 01 01 00",
    }));
    ASSERT_TRUE(file.written);
    const Lines named = {
        at(0) + "host command=request-switch-status index=27 row=3 column=3 name=menu-left",
        at(1) + "switch-reply index=27 row=3 column=3 state=on name=menu-left",
        at(2) + "encoder encoder=2 delta=1 name=data",
        at(3) + "host command=request-ad-value channel=4 name=volume",
        at(4) + "analog-reply channel=4 value=1 name=volume",
        at(5) + "host command=send-led-state led=31 color=1 mode=0 name=record",
        at(6) + "encoder encoder=1 delta=1",
    };
    for (const Args& args : {Args{"decode", "--config", description.path, file.path},
                             Args{"--config", description.path, "decode", file.path}}) {
        const ProcessResult run = runCtl(args);
        expectExit(run, 0);
        EXPECT_EQ(lines(run.out), named);
    }
    const ProcessResult json =
        runCtl({"decode", "--json", "--config", description.path, file.path});
    expectExit(json, 0);
    EXPECT_EQ(
        lines(json.out)[2],
        R"({"time":1767323045.250002,"event":"encoder","encoder":2,"delta":1,"name":"data"})");
}

// A bad line costs only itself: reported with its file and line, the rest decoded, status 1.
// What cannot be decoded at all says why and prints nothing.
TEST_F(Decode, BadInputIsNamedAndTheRestDecoded) {
    TextFile file(kHead +
                  "0 subcpu packet 81 00 01 00\n"
                  "1 subcpu packet 81 00 01\n"
                  "2 subcpu packet 81 00 02 00\n");
    ASSERT_TRUE(file.written);
    const ProcessResult run = runCtl({"decode", file.path});
    expectExit(run, 1);
    EXPECT_EQ(lines(run.out),
              Lines({at(0) + "encoder encoder=0 delta=1", at(2) + "encoder encoder=0 delta=2"}));
    EXPECT_EQ(run.err, "vantorel-panelctl: decode: " + std::string(file.path) +
                           ":5: a packet is a status byte (80..FF) and three data bytes "
                           "(00..7F)\n");

    TextFile newer("vantorel-panel-capture 2.1\n0 host packet B0 00 00 00\n");
    TextFile badDescription("[[switch]]\nindex = 200\n");
    ASSERT_TRUE(newer.written && badDescription.written);
    struct Case {
        Args args;
        int status;
        std::string error;  // the start of standard error
    };
    const Case cases[] = {
        {{"decode", newer.path},
         1,
         "vantorel-panelctl: decode: " + std::string(newer.path) +
             ":1: capture format 2.1 is newer than this program reads (1.x)\n"},
        {{"decode", "/nonexistent/field.capture"},
         1,
         "vantorel-panelctl: decode: /nonexistent/field.capture: cannot be read: No such file"},
        {{"decode", "--config", badDescription.path, file.path},
         1,
         "vantorel-panelctl: decode: panel description: " + std::string(badDescription.path)},
        {{"decode"},
         2,
         "vantorel-panelctl: decode: needs the capture FILE (- for standard input)\n"},
        {{"decode", file.path, file.path}, 2, "vantorel-panelctl: decode: takes one FILE\n"},
        {{"decode", "--yaml", file.path},
         2,
         "vantorel-panelctl: decode: unknown option '--yaml'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProcessResult failed = runCtl(c.args);
        expectExit(failed, c.status);
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err.compare(0, c.error.size(), c.error), 0) << failed.err;
    }
}

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How actual differs from the file expected, as diff -u tells it.
std::string difference(const std::string& expected, const std::string& actual) {
    TextFile file(actual);
    testenv::Process diff;
    if (!file.written || !diff.start({"/usr/bin/diff", "-u", expected, file.path}).empty())
        return "(no diff: " + expected + " differs)";
    return diff.wait(kBoundMs).out;
}

// The regression corpus: each capture of tests/captures decodes to the lines beside it, text
// and JSON (tests/captures/README.md says how they are made).
TEST_F(Decode, TheCorpusDecodesToTheLinesBesideIt) {
    const std::string corpus = std::string(VANTOREL_SOURCE_DIR) + "/tests/captures/";
    std::vector<std::string> names;
    DIR* dir = opendir(corpus.c_str());
    ASSERT_NE(dir, nullptr) << corpus;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string suffix = ".capture";
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name.substr(0, name.size() - suffix.size()));
    }
    closedir(dir);
    EXPECT_FALSE(names.empty());
    for (const std::string& name : names) {
        for (const bool json : {false, true}) {
            const std::string expected = corpus + name + (json ? ".json" : ".text");
            SCOPED_TRACE(expected);
            Args args = {"decode", corpus + name + ".capture"};
            if (json) args.insert(args.begin() + 1, "--json");
            const ProcessResult run = runCtl(args);
            expectExit(run, 0);
            const std::string lines = contents(expected);
            EXPECT_FALSE(lines.empty());
            EXPECT_TRUE(run.out == lines) << difference(expected, run.out);
        }
    }
}

}  // namespace
