#pragma once

// Which of the panel's faces this build has: a board without libevdev or alsa-lib is built
// without the input device or the MIDI port (the CMake options VANTOREL_INPUT_DEVICE and
// VANTOREL_MIDI_PORT, both on by default).
namespace faces {

constexpr bool kInputDeviceBuilt = VANTOREL_INPUT_DEVICE != 0;
constexpr bool kMidiPortBuilt = VANTOREL_MIDI_PORT != 0;

// How the log, the help and the summary say that a face is not in the build.
constexpr const char* kInputDeviceLeftOut = "input device: left out of this build (no libevdev)";
constexpr const char* kMidiPortLeftOut = "MIDI port: left out of this build (no alsa-lib)";

}  // namespace faces
