#pragma once

#include <string>
#include <vector>

#include "app/faces/cSequencerOutput.h"

struct _snd_seq;

// The panel's ALSA sequencer client, "Vantorel Panel", with one readable port per keyboard;
// its events go straight to the ports' subscribers.
class cSequencerPort final : public cSequencerOutput {
  public:
    static constexpr const char* kName = "Vantorel Panel";

    cSequencerPort() = default;
    ~cSequencerPort() override;

    cSequencerPort(const cSequencerPort&) = delete;
    cSequencerPort& operator=(const cSequencerPort&) = delete;

    int open(const std::vector<std::string>& portNames) override;
    void close() override;
    int client() const;

    void send(const SequencerEvent& event) override;

  private:
    _snd_seq* seq = nullptr;
    std::vector<int> ports;
};
