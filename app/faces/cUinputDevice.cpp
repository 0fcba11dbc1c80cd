#include "app/faces/cUinputDevice.h"

#include <cerrno>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>

cUinputDevice::~cUinputDevice() { close(); }

int cUinputDevice::open(const std::vector<InputEvent>& codes) {
    close();
    device = libevdev_new();
    if (device == nullptr) return -ENOMEM;
    libevdev_set_name(device, kName);
    libevdev_set_id_bustype(device, BUS_RS232);
    for (const InputEvent& c : codes) {
        // Enabling a code enables its type.
        if (libevdev_enable_event_code(device, static_cast<unsigned>(c.type),
                                       static_cast<unsigned>(c.code), nullptr) != 0) {
            close();
            return -EINVAL;
        }
    }
    const int rc =
        libevdev_uinput_create_from_device(device, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
    if (rc != 0) {
        uinput = nullptr;
        close();
        return rc;
    }
    return 0;
}

void cUinputDevice::close() {
    if (uinput != nullptr) libevdev_uinput_destroy(uinput);
    uinput = nullptr;
    if (device != nullptr) libevdev_free(device);
    device = nullptr;
}

std::string cUinputDevice::devicePath() const {
    const char* path = uinput != nullptr ? libevdev_uinput_get_devnode(uinput) : nullptr;
    return path != nullptr ? path : "";
}

void cUinputDevice::write(const InputEvent& event) {
    if (uinput == nullptr) return;
    // A full kernel buffer loses the event, as it would a real device's; the loop never waits.
    libevdev_uinput_write_event(uinput, static_cast<unsigned>(event.type),
                                static_cast<unsigned>(event.code), event.value);
}
