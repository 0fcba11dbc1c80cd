// Captures of the line: what the writer puts down, the reader takes back as it was; what the
// reader refuses, it names by file and line and goes on after.
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "app/capture/CaptureFormat.h"
#include "app/capture/cCaptureReader.h"
#include "app/capture/cCaptureWriter.h"

#include "tests/support/TextFile.h"

namespace {

using capture::CaptureHeader;
using capture::CaptureRecord;
using capture::Kind;
using capture::Origin;

using testenv::TextFile;

// The text compressed with gzip, as a file of its own.
bool writeCompressed(const char* path, const std::string& text) {
    gzFile gz = gzopen(path, "wb");
    if (!gz) return false;
    const bool whole = gzwrite(gz, text.data(), static_cast<unsigned>(text.size())) ==
                       static_cast<int>(text.size());
    return gzclose(gz) == Z_OK && whole;
}

// A record in one line of its own making, to compare whole records at once.
std::string described(const CaptureRecord& r) {
    static const char* const kOrigins[] = {"host", "subcpu", "line", "recorder"};
    static const char* const kKinds[] = {"packet", "stray", "cut", "down", "up", "note"};
    std::string text = std::to_string(r.timeUs) + " " + kOrigins[static_cast<int>(r.origin)] + " " +
                       kKinds[static_cast<int>(r.kind)];
    char byte[4];
    for (size_t i = 0; i < r.count; ++i) {
        std::snprintf(byte, sizeof(byte), " %02X", r.bytes[i]);
        text += byte;
    }
    if (!r.text.empty()) text += " [" + r.text + "]";
    return text;
}

// What a reader makes of a file: each record described, each problem as it was given.
struct Reading {
    bool opened = false;
    std::string openProblem;
    CaptureHeader header;
    std::vector<std::string> records;
    std::vector<std::string> problems;
    bool failed = false;
};

Reading readAll(const std::string& path) {
    Reading reading;
    cCaptureReader reader;
    reading.opened = reader.open(path, reading.openProblem);
    if (!reading.opened) return reading;
    reading.header = reader.header();
    for (;;) {
        CaptureRecord record;
        std::string problem;
        const cCaptureReader::eNext next = reader.next(record, problem);
        if (next == cCaptureReader::NEXT_END) break;
        if (next == cCaptureReader::NEXT_RECORD) reading.records.push_back(described(record));
        if (next == cCaptureReader::NEXT_BAD) reading.problems.push_back(problem);
        if (next == cCaptureReader::NEXT_FAILED) {
            reading.problems.push_back(problem);
            reading.failed = true;
            break;
        }
    }
    return reading;
}

Reading readText(const std::string& text, bool compress = false) {
    TextFile file(text);
    EXPECT_TRUE(file.written);
    if (compress) {
        EXPECT_TRUE(writeCompressed(file.path, text));
    }
    return readAll(file.path);
}

CaptureRecord record(uint64_t us, Origin origin, Kind kind, std::vector<unsigned char> bytes,
                     std::string text = std::string()) {
    CaptureRecord r;
    r.timeUs = us;
    r.origin = origin;
    r.kind = kind;
    r.count = bytes.size();
    std::copy(bytes.begin(), bytes.end(), r.bytes);
    r.text = std::move(text);
    return r;
}

const char kMagicLine[] = "vantorel-panel-capture 1.0\n";

TEST(Capture, WhatIsWrittenIsReadBackAsItWas) {
    CaptureHeader header;
    header.device = "/dev/ttymxc2";
    header.line = "115200 8N1";
    header.recorder = "vantorel-subcpu-sim 1.0.0";
    header.daemon = "1.0.0";
    header.subcpu = "1.5.12";
    header.hasStart = true;
    header.start = {1767323045, 250001000};
    cCaptureWriter writer(header);
    // clang-format off
    const CaptureRecord records[] = {
        record(0,    Origin::Host,     Kind::Packet, {0xA0, 0x20, 0x00, 0x01}),
        record(1730, Origin::Subcpu,   Kind::Packet, {0xC0, 0x01, 0x05, 0x0C}),
        record(2050, Origin::Subcpu,   Kind::Stray,  {0x05, 0x11}),
        record(2100, Origin::Subcpu,   Kind::Cut,    {0x86, 0x05}),
        record(2100, Origin::Subcpu,   Kind::Cut,    {0xFF}),
        record(2300, Origin::Host,     Kind::Stray,  {0x28}),
        record(2400, Origin::Recorder, Kind::Note,   {}, "key 5 stuck # here\\\nthen  free"),
        record(9000, Origin::Line,     Kind::Down,   {}, "/dev/ttymxc2 hung up"),
        record(9500, Origin::Line,     Kind::Up,     {}),
        record(9600, Origin::Line,     Kind::Down,   {}),
    };
    // clang-format on
    std::vector<std::string> expected;
    for (const CaptureRecord& r : records) {
        ASSERT_TRUE(writer.write(r)) << described(r);
        expected.push_back(described(r));
    }
    // Stamped on another thread a little earlier: written at the time before it.
    ASSERT_TRUE(writer.packet(Origin::Host, 9550, {0xB0, 0x00, 0x00, 0x00}));
    expected.push_back("9600 host packet B0 00 00 00");

    const Reading reading = readText(writer.text());
    ASSERT_TRUE(reading.opened) << reading.openProblem;
    EXPECT_EQ(reading.problems, std::vector<std::string>{});
    EXPECT_EQ(reading.records, expected);
    EXPECT_EQ(reading.header.major, capture::kMajor);
    EXPECT_EQ(reading.header.device, header.device);
    EXPECT_EQ(reading.header.line, header.line);
    EXPECT_EQ(reading.header.recorder, header.recorder);
    EXPECT_EQ(reading.header.daemon, header.daemon);
    EXPECT_EQ(reading.header.subcpu, header.subcpu);
    ASSERT_TRUE(reading.header.hasStart);
    EXPECT_EQ(reading.header.start.tv_sec, header.start.tv_sec);
    EXPECT_EQ(reading.header.start.tv_nsec, 250001000);

    // The text is one record a line, readable as it stands, the free text escaped.
    const std::string text = writer.text();
    EXPECT_NE(text.find("\n0 host packet A0 20 00 01\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n2400 recorder note key 5 stuck \\x23 here\\x5C\\x0Athen  free\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nstart 2026-01-02T03:04:05.250001Z\n"), std::string::npos) << text;
}

TEST(Capture, TheWriterKeepsOutWhatTheReaderWouldRefuse) {
    cCaptureWriter writer(CaptureHeader{});
    const std::string header = writer.take();
    EXPECT_EQ(header, kMagicLine) << "an unknown header is the version line alone";
    // clang-format off
    const CaptureRecord refused[] = {
        record(1, Origin::Host,   Kind::Packet, {0x20, 0x20, 0x00, 0x01}),
        record(1, Origin::Host,   Kind::Packet, {0xA0, 0xA0, 0x00, 0x01}),
        record(1, Origin::Subcpu, Kind::Packet, {0xC0, 0x01, 0x05}),
        record(1, Origin::Subcpu, Kind::Stray,  {0x05, 0x86}),
        record(1, Origin::Subcpu, Kind::Stray,  {}),
        record(1, Origin::Subcpu, Kind::Cut,    {0x05, 0x06}),
        record(1, Origin::Subcpu, Kind::Cut,    {0x86, 0x05, 0x06, 0x07}),
        record(1, Origin::Line,   Kind::Packet, {0xA0, 0x20, 0x00, 0x01}),
        record(1, Origin::Host,   Kind::Down,   {}),
        record(1, Origin::Line,   Kind::Note,   {}),
    };
    // clang-format on
    for (const CaptureRecord& r : refused) {
        SCOPED_TRACE(described(r));
        EXPECT_FALSE(writer.write(r));
        EXPECT_EQ(writer.text(), "");
    }
    const unsigned char half[] = {0x86, 0x05, 0x06, 0x07};
    EXPECT_FALSE(writer.dropped(Origin::Subcpu, Kind::Cut, 1, half, 4));
    EXPECT_EQ(writer.text(), "");

    // A long run of stray bytes: as many records as it takes, every byte kept.
    std::vector<unsigned char> run(capture::kMaxBytes * 2 + 3, 0x11);
    ASSERT_TRUE(writer.dropped(Origin::Subcpu, Kind::Stray, 7, run.data(), run.size()));
    const Reading reading = readText(kMagicLine + writer.text());
    EXPECT_EQ(reading.problems, std::vector<std::string>{});
    ASSERT_EQ(reading.records.size(), 3u);
    std::string joined;
    for (const std::string& r : reading.records) joined += r.substr(r.find("stray") + 5);
    EXPECT_EQ(joined.size(), run.size() * 3);
}

// Each bad line is named by file and line, with what is wrong; the records after it are read.
TEST(Capture, BadRecordsAreNamedAndTheRestIsRead) {
    struct Case {
        const char* line;
        const char* reason;
    };
    // clang-format off
    const Case cases[] = {
        {"12x host packet A0 20 00 01",      "'12x' is not a time in microseconds"},
        {"99999999999999999999 host packet A0 20 00 01", "is not a time in microseconds"},
        {"12 host",                          "a record is TIME ORIGIN KIND"},
        {"12 host packet A0 20 00",          "a packet is a status byte (80..FF) and three data bytes"},
        {"12 host packet A0 20 00 01 02",    "a packet is a status byte"},
        {"12 host packet 20 20 00 01",       "a packet is a status byte"},
        {"12 subcpu packet C0 81 05 0C",     "a packet is a status byte"},
        {"12 subcpu packet C0 1 05 0C",      "'1' is not a byte (two hexadecimal digits)"},
        {"12 subcpu packet C0 0G 05 0C",     "'0G' is not a byte"},
        {"12 subcpu stray",                  "stray bytes are 1 to 64 data bytes"},
        {"12 subcpu stray 05 90",            "stray bytes are 1 to 64 data bytes"},
        {"12 subcpu cut 05",                 "a cut packet is a status byte"},
        {"12 subcpu cut 86 05 06 07",        "a cut packet is a status byte"},
        {"12 subcpu burst 86 05",            "'burst' is no kind of subcpu record this program knows"},
        {"12 host bytes 86 05",              "'bytes' is no kind of host record"},
        {"5 host packet A0 20 00 01",        "time 5 comes before the one above it (10)"},
        {"device /dev/ttyS0",                "'device' is not a time in microseconds"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TextFile file(std::string(kMagicLine) + "# a comment\n10 host packet B0 00 00 00\n" +
                      c.line + "\n\n20 subcpu packet C0 01 05 0C\n");
        ASSERT_TRUE(file.written);
        const Reading reading = readAll(file.path);
        ASSERT_TRUE(reading.opened) << reading.openProblem;
        ASSERT_EQ(reading.problems.size(), 1u);
        EXPECT_EQ(reading.problems[0].rfind(std::string(file.path) + ":4: ", 0), 0u)
            << reading.problems[0];
        EXPECT_NE(reading.problems[0].find(c.reason), std::string::npos) << reading.problems[0];
        EXPECT_FALSE(reading.failed);
        EXPECT_EQ(reading.records, std::vector<std::string>({"10 host packet B0 00 00 00",
                                                             "20 subcpu packet C0 01 05 0C"}));
    }
}

TEST(Capture, FilesThatAreNoCaptureOfThisVersionAreRefusedWithTheReason) {
    struct Case {
        const char* what;
        std::string text;
        const char* problem;  // after "FILE"
    };
    const std::string longLine(capture::kMaxLineLength + 1, 'x');
    const Case cases[] = {
        {"empty", "", ": not a capture: no 'vantorel-panel-capture VERSION' line"},
        {"comments only", "# nothing\n\n",
         ": not a capture: no 'vantorel-panel-capture VERSION' line"},
        {"another file", "0.000123 rx B0 00 00 00\n",
         ":1: not a capture: the first line is not 'vantorel-panel-capture VERSION'"},
        {"no version", "vantorel-panel-capture\n",
         ":1: 'vantorel-panel-capture' has no version MAJOR.MINOR"},
        {"not a version", "# made by hand\nvantorel-panel-capture one\n",
         ":2: 'vantorel-panel-capture one' has no version MAJOR.MINOR"},
        {"a newer major version", "vantorel-panel-capture 2.0\n",
         ":1: capture format 2.0 is newer than this program reads (1.x)"},
        {"an older one", "vantorel-panel-capture 0.9\n",
         ":1: capture format 0.9 is not one this program reads (1.x)"},
        {"a bad start", std::string(kMagicLine) + "start 2026-13-01T00:00:00Z\n",
         ":2: '2026-13-01T00:00:00Z' is not a start time such as 2026-01-02T03:04:05.250000Z"},
        {"a long line", longLine + "\n", ":1: longer than 4096 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TextFile file(c.text);
        ASSERT_TRUE(file.written);
        const Reading reading = readAll(file.path);
        EXPECT_FALSE(reading.opened);
        EXPECT_EQ(reading.openProblem, file.path + std::string(c.problem));
    }
    const Reading missing = readAll("/nonexistent/field.capture");
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(missing.openProblem,
              "/nonexistent/field.capture: cannot be read: No such file or directory");
}

// A newer minor version may add header keys and records that say nothing about the bytes on
// the line; this reader skips them. Comments (the decoded text, say) change no record.
TEST(Capture, ANewerMinorVersionIsReadAndWhatItAddsIsSkipped) {
    const Reading reading = readText(
        "vantorel-panel-capture 1.7\r\n"
        "device /dev/ttymxc2   # the board's UART\n"
        "tap-filter switch,encoder\n"
        "start 2026-01-02T03:04:05Z\n"
        "10 host packet B2 00 03 00   # request-switch-status index=3\n"
        "11 line rate 9600\n"
        "12 recorder gap 25\n"
        "13 daemon client-request 3 switches\n"
        "14 subcpu packet c2 00 03 01 # switch-reply index=3 row=0 column=3 state=on\n"
        "15\tline\tdown\t gone   for good  \n"
        "16 recorder note\n");
    ASSERT_TRUE(reading.opened) << reading.openProblem;
    EXPECT_EQ(reading.header.minor, 7);
    EXPECT_EQ(reading.header.device, "/dev/ttymxc2");
    EXPECT_EQ(reading.header.start.tv_sec, 1767323045);
    EXPECT_EQ(reading.header.start.tv_nsec, 0);
    EXPECT_EQ(reading.problems, std::vector<std::string>{});
    EXPECT_EQ(reading.records, std::vector<std::string>({
                                   "10 host packet B2 00 03 00",
                                   "14 subcpu packet C2 00 03 01",
                                   "15 line down [gone   for good]",
                                   "16 recorder note",
                               }));
}

TEST(Capture, CompressedCapturesAndStandardInputReadTheSame) {
    const std::string text = std::string(kMagicLine) +
                             "device /dev/ttymxc2\n"
                             "0 host packet A0 20 00 01\n"
                             "1730 subcpu packet C0 01 05 0C\n"
                             "2050 subcpu stray 05\n";
    const Reading plain = readText(text);
    ASSERT_TRUE(plain.opened) << plain.openProblem;
    ASSERT_EQ(plain.records.size(), 3u);

    const Reading compressed = readText(text, true);
    ASSERT_TRUE(compressed.opened) << compressed.openProblem;
    EXPECT_EQ(compressed.records, plain.records);
    EXPECT_EQ(compressed.header.device, "/dev/ttymxc2");

    TextFile file(text);
    ASSERT_TRUE(file.written && writeCompressed(file.path, text));
    const int saved = dup(STDIN_FILENO);
    FILE* in = std::freopen(file.path, "r", stdin);
    ASSERT_NE(in, nullptr);
    const Reading piped = readAll("-");
    dup2(saved, STDIN_FILENO);
    close(saved);
    EXPECT_EQ(piped.records, plain.records);
    EXPECT_EQ(read(STDIN_FILENO, nullptr, 0), 0) << "standard input is still there";

    // Cut off inside the compressed stream: what came before is read, then the reason.
    std::string bytes;
    {
        FILE* gz = std::fopen(file.path, "rb");
        ASSERT_NE(gz, nullptr);
        char chunk[256];
        for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), gz)) > 0;) bytes.append(chunk, n);
        std::fclose(gz);
    }
    TextFile truncated(bytes.substr(0, bytes.size() - 12));
    ASSERT_TRUE(truncated.written);
    const Reading cut = readAll(truncated.path);
    ASSERT_TRUE(cut.opened) << cut.openProblem;
    EXPECT_TRUE(cut.failed);
    ASSERT_EQ(cut.problems.size(), 1u);
    EXPECT_NE(cut.problems[0].find(": cannot be read: "), std::string::npos) << cut.problems[0];
}

}  // namespace
