#pragma once

#include <ctime>
#include <string>

#include "app/capture/CaptureFormat.h"

namespace capture {

// What a capture says about itself before its first record. Every member but the version may
// be unknown (empty, or no start): a recorder writes what it knows.
struct CaptureHeader {
    int major = kMajor;
    int minor = kMinor;
    std::string device;    // the line's device, "/dev/ttymxc2"
    std::string line;      // its settings, "115200 8N1"
    std::string recorder;  // the program that wrote the capture, with its version
    std::string daemon;    // the daemon's version, when the daemon owned the line
    std::string subcpu;    // the sub-CPU's version, "1.5.12"
    bool hasStart = false;
    timespec start{};  // the wall-clock time (UTC) of time 0
};

}  // namespace capture
