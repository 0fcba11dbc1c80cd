#pragma once

#include "app/protocol/LineFields.h"

#include "subcpu/SubcpuPacket.h"

// What a watch of the whole line shows beside the panel's events, in the monitor's forms: the
// host's packets, named as the driver's commands are, and the bytes a framing dropped. The
// toolbox's decode of a capture writes them; a tap of the daemon's can write them the same way.
namespace protocol {

// Event "host": command=<the driver's command, as request-switch-status> and its fields, as
// "host command=request-switch-status index=11 row=1 column=3". A code the sub-CPU has no
// command for is command=unknown code=0xXX.
void hostPacketFields(const unsigned char (&packet)[subcpu::kPacketSize], LineFields& out);

// Event "dropped": from=subcpu (the host's receive path dropped them) or from=host (the
// sub-CPU's framing did), bytes=N as the framing counts them, cause=stray (data bytes outside
// a packet) or cut (the start of a packet cut short by a status byte).
void droppedFields(bool fromHost, bool cut, int bytes, LineFields& out);

// Event "note": text=..., a remark the recorder of a capture put in.
void noteFields(const char* text, LineFields& out);

}  // namespace protocol
