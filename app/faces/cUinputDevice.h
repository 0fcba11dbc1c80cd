#pragma once

#include <string>
#include <vector>

#include "app/faces/cInputOutput.h"

struct libevdev;
struct libevdev_uinput;

// The panel's input device, "Vantorel Panel" on bus RS-232, made through libevdev's uinput
// API with exactly the codes it is given.
class cUinputDevice final : public cInputOutput {
  public:
    static constexpr const char* kName = "Vantorel Panel";

    cUinputDevice() = default;
    ~cUinputDevice() override;

    cUinputDevice(const cUinputDevice&) = delete;
    cUinputDevice& operator=(const cUinputDevice&) = delete;

    int open(const std::vector<InputEvent>& codes) override;
    void close() override;
    // The device's /dev/input/eventN, when the kernel named it.
    std::string devicePath() const;

    void write(const InputEvent& event) override;

  private:
    libevdev* device = nullptr;
    libevdev_uinput* uinput = nullptr;
};
