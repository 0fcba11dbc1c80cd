#pragma once

#include <vector>

// Where the input face's events go: the uinput device, or a recording in the tests.
struct InputEvent {
    int type = 0;  // EV_KEY, EV_SW, EV_REL, EV_SYN
    int code = 0;
    int value = 0;

    bool operator==(const InputEvent& other) const {
        return type == other.type && code == other.code && value == other.value;
    }
};

class cInputOutput {
  public:
    virtual ~cInputOutput() = default;
    // Makes the device with exactly these (type, code) pairs: 0, or the negative errno
    // (-ENOENT without /dev/uinput, -EACCES without the right to it).
    virtual int open(const std::vector<InputEvent>& codes) = 0;
    virtual void close() = 0;
    // One event; a frame ends with SYN_REPORT, which the caller writes too.
    virtual void write(const InputEvent& event) = 0;
};
