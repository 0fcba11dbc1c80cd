#include "app/panelctl/ToolLink.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "app/panelctl/Report.h"
#include "app/panelctl/ToolOptions.h"
#include "app/panelctl/cDaemonSession.h"

#include "panel/SubcpuLink.h"

#include "subcpu/cSubcpuPacketSink.h"

namespace panelctl {

cSubcpuLink::eState bringUpLink(cSubcpuLink& link, cSubcpuDelegate* delegate,
                                cSubcpuPacketObserver* observer) {
    if (!toolOptions().device.empty()) link.setDevicePath(toolOptions().device);
    cSubcpuLink::Plan plan;
    plan.lockWaitMs = panel::kBoundedLineWaitMs;
    plan.onLineTaken = [](const std::string& taken) {
        reportNote(taken + "; waiting up to " + std::to_string(panel::kBoundedLineWaitMs / 1000) +
                   " s for it");
    };
    plan.onFault = reportError;
    const cSubcpuLink::eState state = link.bringUp(plan, delegate, observer);
    // The user may have meant the daemon's socket, and mistyped it.
    if (state == cSubcpuLink::LINK_NO_LINE && !cDaemonSession::lineFailureNote().empty())
        reportError(cDaemonSession::lineFailureNote());
    return state;
}

bool writePacket(cSubcpuLink& link, const unsigned char (&packet)[subcpu::kPacketSize]) {
    unsigned char bytes[subcpu::kPacketSize];
    std::memcpy(bytes, packet, sizeof(bytes));
    return wroteWhole(link.port().Write(bytes, subcpu::kPacketSize));
}

namespace {

// The toolbox's own writes of the driver's packets, which learn what each write returned.
class cCheckedWrites : public cSubcpuPacketSink {
  public:
    explicit cCheckedWrites(cSubcpuLink& link) : line(link) {}
    void SendPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override {
        if (ok) ok = writePacket(line, packet);
    }
    bool ok = true;

  private:
    cSubcpuLink& line;
};

}  // namespace

bool sendChecked(cSubcpuLink& link, const std::function<void(cSubcpuDriver&)>& send) {
    cCheckedWrites writes(link);
    link.driver().SetPacketSink(&writes);
    send(link.driver());
    link.driver().SetPacketSink(nullptr);
    return writes.ok;
}

bool wroteWhole(int written) {
    if (written == subcpu::kPacketSize) return true;
    reportError(written < 0 ? std::string("cannot send the packet: ") + std::strerror(errno)
                            : "cannot send the packet: only " + std::to_string(written) +
                                  " of its 4 bytes went out");
    return false;
}

}  // namespace panelctl
