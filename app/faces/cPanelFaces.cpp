#include "app/faces/cPanelFaces.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <utility>

#include "app/faces/BuiltFaces.h"

#if VANTOREL_INPUT_DEVICE
#include "app/faces/cUinputDevice.h"
#endif
#if VANTOREL_MIDI_PORT
#include "app/faces/cSequencerPort.h"
#endif

#include "base/cLog.h"

namespace {

void logToCLog(cPanelFaces::eLevel level, const std::string& text) {
    const cLog::eLogLevel l = level == cPanelFaces::eLevel::Info      ? cLog::LOG_INFO
                              : level == cPanelFaces::eLevel::Warning ? cLog::LOG_WARNING
                                                                      : cLog::LOG_ERROR;
    cLog::getInstance()->log(l, "%s", text.c_str());
}

bool sameCodes(const std::vector<InputEvent>& a, const std::vector<InputEvent>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].code != b[i].code) return false;
    return true;
}

std::unique_ptr<cInputOutput> builtInput() {
#if VANTOREL_INPUT_DEVICE
    return std::make_unique<cUinputDevice>();
#else
    return nullptr;
#endif
}

std::unique_ptr<cSequencerOutput> builtSequencer() {
#if VANTOREL_MIDI_PORT
    return std::make_unique<cSequencerPort>();
#else
    return nullptr;
#endif
}

}  // namespace

cPanelFaces::cPanelFaces(const Options& o)
    : cPanelFaces(o, builtInput(), builtSequencer(), logToCLog) {}

cPanelFaces::cPanelFaces(const Options& o, std::unique_ptr<cInputOutput> in,
                         std::unique_ptr<cSequencerOutput> seq, Logger logger)
    : options(o), input(std::move(in)), sequencer(std::move(seq)), log(std::move(logger)) {}

cPanelFaces::~cPanelFaces() {
    if (inputIsOpen) input->close();
    if (sequencerIsOpen) sequencer->close();
}

bool cPanelFaces::read(cPanelDescription& into, std::string& error) {
    struct stat st {};
    if (!options.required && ::stat(options.path.c_str(), &st) != 0 && errno == ENOENT) {
        into = cPanelDescription();
        log(eLevel::Info, "panel description: " + options.path + " is missing; the defaults hold");
        return true;
    }
    return into.load(options.path, error) && fits(into, input != nullptr, options.path, error);
}

bool cPanelFaces::fits(const cPanelDescription& description, bool haveInput,
                       const std::string& file, std::string& error) {
    if (!description.powerKey || haveInput) return true;
    error = file + ":" + std::to_string(description.powerKeyLine) +
            ": power-key is on, and this build has no input device to press it (built without "
            "libevdev)";
    return false;
}

bool cPanelFaces::start(std::string& error) {
    cPanelDescription fresh;
    if (!read(fresh, error)) return false;
    d = std::move(fresh);
    // Said once: a face this build has not is not looked for again.
    if (!input && d.inputFace) log(eLevel::Info, faces::kInputDeviceLeftOut);
    if (!sequencer && d.midiFace) log(eLevel::Info, faces::kMidiPortLeftOut);
    applyFaces(true);
    return true;
}

bool cPanelFaces::reload(std::string& error) {
    cPanelDescription fresh;
    if (!read(fresh, error)) {
        log(eLevel::Error, "panel description: " + error + "; the last good one is kept");
        return false;
    }
    // Whatever is held down under the old description is let go before its codes change.
    panel::Event released;
    released.message = panel::LineDown{"reload"};
    if (inputIsOpen) inputMapper.map(released, *input);
    if (sequencerIsOpen) sequencerMapper.map(released, *sequencer);
    d = std::move(fresh);
    applyFaces(false);
    log(eLevel::Info, "panel description: " + options.path + " read again");
    return true;
}

void cPanelFaces::applyFaces(bool force) {
    const std::vector<InputEvent> codes = cInputMapper::codes(d);
    const bool wantInput = input && d.inputFace && !codes.empty();
    if (!wantInput) {
        if (inputIsOpen) input->close();
        inputIsOpen = false;
        if (input && d.inputFace)
            log(eLevel::Info, "input device: the description maps no event; none made");
    } else if (force || !inputIsOpen || !sameCodes(codes, inputCodes)) {
        inputCodes = codes;
        openInput();
    }
    if (!sequencer || !d.midiFace) {
        if (sequencerIsOpen) sequencer->close();
        sequencerIsOpen = false;
    } else if (force || !sequencerIsOpen || portNames() != sequencerPorts) {
        sequencerPorts = portNames();
        openSequencer();
    }
}

void cPanelFaces::openInput() {
    if (inputIsOpen) input->close();
    const int rc = input->open(inputCodes);
    inputIsOpen = rc == 0;
    if (rc != 0) absent("input device", "/dev/uinput", rc, inputAbsentSaid);
}

void cPanelFaces::openSequencer() {
    if (sequencerIsOpen) sequencer->close();
    const int rc = sequencer->open(sequencerPorts);
    sequencerIsOpen = rc == 0;
    if (rc != 0) absent("MIDI port", "/dev/snd/seq", rc, sequencerAbsentSaid);
}

std::vector<std::string> cPanelFaces::portNames() const {
    std::vector<std::string> names;
    for (int k = 0; k < cPanelDescription::kKeyboards; ++k) {
        const std::string& name = d.keyboards[k].name;
        names.push_back(name.empty() ? "Keyboard " + std::to_string(k + 1) : name);
    }
    return names;
}

void cPanelFaces::absent(const char* face, const char* device, int rc, bool& said) {
    const bool missing =
        rc == -ENOENT || rc == -ENODEV || rc == -ENXIO || rc == -EACCES || rc == -EPERM;
    if (missing && said) return;
    if (missing) said = true;
    log(eLevel::Warning, std::string(face) + ": " + device + " cannot be opened (" +
                             std::strerror(-rc) + "); the daemon runs on without it");
}

void cPanelFaces::panelEvent(const panel::Event& event) {
    if (inputIsOpen) inputMapper.map(event, *input);
    if (sequencerIsOpen) sequencerMapper.map(event, *sequencer);
}
