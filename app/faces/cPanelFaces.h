#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/faces/cInputMapper.h"
#include "app/faces/cInputOutput.h"
#include "app/faces/cPanelDescription.h"
#include "app/faces/cSequencerMapper.h"
#include "app/faces/cSequencerOutput.h"

#include "panel/cPanelEventSink.h"

// The panel as the board's own devices: owns the description and the faces it asks for (the
// input device, the sequencer client), and hands each of the link's events to both. Runs on
// the daemon's loop thread, as every sink.
class cPanelFaces : public cPanelEventSink {
  public:
    static constexpr const char* kDefaultPath = "/etc/vantorel-panel/panel.toml";

    enum class eLevel { Info, Warning, Error };
    using Logger = std::function<void(eLevel, const std::string&)>;

    struct Options {
        std::string path = kDefaultPath;
        // A missing file is the shipped defaults when false; refused when true (a path given
        // on the command line that is not there is a mistake, not a choice).
        bool required = false;
    };

    // With the real uinput device and sequencer client, those of them this build has, logging
    // through cLog.
    explicit cPanelFaces(const Options& options);
    // With the given outputs and logger (the tests' recordings); a null output is a face
    // left out of the build.
    cPanelFaces(const Options& options, std::unique_ptr<cInputOutput> input,
                std::unique_ptr<cSequencerOutput> sequencer, Logger logger);
    ~cPanelFaces() override;

    cPanelFaces(const cPanelFaces&) = delete;
    cPanelFaces& operator=(const cPanelFaces&) = delete;

    // What a description that parsed asks of faces this process has not: power-key on with no
    // input device (a build without libevdev), which would press KEY_POWER nowhere while the
    // power-off service is disabled for it. False with "FILE:LINE: reason" in error.
    static bool fits(const cPanelDescription& description, bool haveInput, const std::string& file,
                     std::string& error);

    // Reads the description and opens its faces. False, with "FILE:LINE: reason" in error,
    // for a description that cannot be used: the daemon refuses to start.
    bool start(std::string& error);
    // Reads the description again (SIGHUP). A bad one is logged and the last good one kept:
    // false then, with the reason in error.
    bool reload(std::string& error);

    void panelEvent(const panel::Event& event) override;

    const cPanelDescription& description() const { return d; }
    bool inputOpen() const { return inputIsOpen; }
    bool sequencerOpen() const { return sequencerIsOpen; }

  private:
    bool read(cPanelDescription& into, std::string& error);
    // Opens, reopens or closes each face as the description asks; a device whose shape is
    // unchanged stays as it is, so that its readers keep it across a reload.
    void applyFaces(bool force);
    void openInput();
    void openSequencer();
    std::vector<std::string> portNames() const;
    // A kernel part that is missing or refused is said once; anything else every time.
    void absent(const char* face, const char* device, int rc, bool& said);

    const Options options;
    std::unique_ptr<cInputOutput> input;
    std::unique_ptr<cSequencerOutput> sequencer;
    Logger log;

    cPanelDescription d;
    cInputMapper inputMapper{d};
    cSequencerMapper sequencerMapper{d};
    bool inputIsOpen = false;
    bool sequencerIsOpen = false;
    std::vector<InputEvent> inputCodes;
    std::vector<std::string> sequencerPorts;
    bool inputAbsentSaid = false;
    bool sequencerAbsentSaid = false;
};
