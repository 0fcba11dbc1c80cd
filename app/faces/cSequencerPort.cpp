#include "app/faces/cSequencerPort.h"

#include <alsa/asoundlib.h>

namespace {

// alsa-lib prints its own line on standard error for every failed open; the faces say once,
// in their own words, what is missing.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

cSequencerPort::~cSequencerPort() { close(); }

int cSequencerPort::open(const std::vector<std::string>& portNames) {
    close();
    snd_lib_error_set_handler(quietAlsa);
    // Non-blocking: a subscriber that does not read must never hold up the daemon's loop.
    int rc = snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK);
    if (rc < 0) {
        seq = nullptr;
        return rc;
    }
    snd_seq_set_client_name(seq, kName);
    for (const std::string& name : portNames) {
        rc = snd_seq_create_simple_port(
            seq, name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_HARDWARE | SND_SEQ_PORT_TYPE_PORT);
        if (rc < 0) {
            close();
            return rc;
        }
        ports.push_back(rc);
    }
    return 0;
}

void cSequencerPort::close() {
    if (seq != nullptr) snd_seq_close(seq);
    seq = nullptr;
    ports.clear();
}

int cSequencerPort::client() const { return seq != nullptr ? snd_seq_client_id(seq) : -1; }

void cSequencerPort::send(const SequencerEvent& event) {
    if (seq == nullptr || event.port < 0 || event.port >= static_cast<int>(ports.size())) return;
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_seq_ev_set_source(&ev, ports[static_cast<size_t>(event.port)]);
    snd_seq_ev_set_subs(&ev);
    snd_seq_ev_set_direct(&ev);
    switch (event.kind) {
        case SequencerEvent::eKind::NoteOn:
            snd_seq_ev_set_noteon(&ev, event.channel, event.param, event.value);
            break;
        case SequencerEvent::eKind::NoteOff:
            snd_seq_ev_set_noteoff(&ev, event.channel, event.param, event.value);
            break;
        case SequencerEvent::eKind::Controller:
            snd_seq_ev_set_controller(&ev, event.channel, event.param, event.value);
            break;
        case SequencerEvent::eKind::ChannelPressure:
            snd_seq_ev_set_chanpress(&ev, event.channel, event.value);
            break;
    }
    // A full queue toward a slow subscriber loses the event (-EAGAIN); the loop never waits.
    snd_seq_event_output_direct(seq, &ev);
}
