#pragma once

#include <functional>
#include <string>

#include "app/protocol/Result.h"

#include "subcpu/cSubcpuDriver.h"

// The line as the core sees it (cLineKeeper keeps it): its state, and a request's packets
// taken for it. The core decides what a request sends; the line decides when it reaches the
// wire. Loop only.
class cPanelLine {
  public:
    // The sub-CPU, while the line is up.
    enum eSubcpu {
        SUBCPU_ASKED,     // the bring-up's version requests are going out
        SUBCPU_ANSWERED,  // its version is known
        SUBCPU_SILENT,    // it answered none of them; it is asked again now and then
    };
    // One request's packets, made by the driver's senders.
    using Packets = std::function<void(cSubcpuDriver&)>;

    virtual ~cPanelLine() = default;

    virtual const std::string& device() const = 0;
    // Open, receiving, and taking the bytes it is given.
    virtual bool up() const = 0;
    // Why it is not up, as a client is told; empty while it is.
    virtual const std::string& downWhy() const = 0;
    // Unix seconds of the last change of up.
    virtual double changedAt() const = 0;
    virtual unsigned long long droppedBytes() const = 0;
    virtual eSubcpu subcpu() const = 0;
    // Its version while the line is up and it answered, else not answered.
    virtual protocol::SubcpuVersion version() const = 0;
    // The pause before a silent sub-CPU is asked again.
    virtual long long askAgainMs() const = 0;

    // Queues one request's packets, all or none, and writes what the line takes now. False
    // with the error a client is told when they did not fit or the write failed; else end is
    // the position that writtenPosition() reaches once the last of them went out. The owner is
    // whose request it is (the line may take its owners' packets in turns).
    virtual bool send(int owner, const Packets& packets, unsigned long long& end,
                      protocol::ErrorResult& error) = 0;
    virtual unsigned long long writtenPosition() const = 0;
    // What waits for the line, and the room left beside it.
    virtual size_t queuedBytes() const = 0;
    virtual size_t roomBytes() const = 0;
};
