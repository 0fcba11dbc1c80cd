#pragma once

#include <cstddef>

// The words of a capture file, vantorel-panel.capture(5), named once for its writer and its
// reader. A capture is text, one line per thing that crossed the line or happened to it:
//
//   vantorel-panel-capture 1.0
//   device /dev/ttymxc2
//   start 2026-01-02T03:04:05.250000Z
//   0 host packet A0 20 00 01
//   1730 subcpu packet C0 01 05 0C     # anything after '#' is a comment
//   2050 subcpu stray 05 11
//   2100 subcpu cut 86 05
//   9000 line down /dev/ttymxc2 hung up
//
// Every record begins with the same three fields: microseconds since the start, the origin
// and the kind, so that awk and grep find their way without knowing the rest.
namespace capture {

constexpr const char* kMagic = "vantorel-panel-capture";
// A reader refuses a newer major version: its lines may mean what this one cannot tell. A
// newer minor version only adds header keys and lines a reader may skip.
constexpr int kMajor = 1;
constexpr int kMinor = 0;

// Header keys.
constexpr const char* kKeyDevice = "device";
constexpr const char* kKeyLine = "line";  // the line's settings: "115200 8N1"
constexpr const char* kKeyRecorder = "recorder";
constexpr const char* kKeyDaemon = "daemon";
constexpr const char* kKeySubcpu = "subcpu";
constexpr const char* kKeyStart = "start";

// Origins and kinds of the records.
constexpr const char* kOriginHost = "host";
constexpr const char* kOriginSubcpu = "subcpu";
constexpr const char* kOriginLine = "line";
constexpr const char* kOriginRecorder = "recorder";
constexpr const char* kKindPacket = "packet";
constexpr const char* kKindStray = "stray";
constexpr const char* kKindCut = "cut";
constexpr const char* kKindDown = "down";
constexpr const char* kKindUp = "up";
constexpr const char* kKindNote = "note";

constexpr char kComment = '#';
// A record holds at most this many bytes; a writer splits a longer run of stray bytes.
constexpr size_t kMaxBytes = 64;
// A longer line is refused rather than read without bound.
constexpr size_t kMaxLineLength = 4096;

}  // namespace capture
