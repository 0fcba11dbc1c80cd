#pragma once

#include <functional>
#include <memory>
#include <string>

#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuDriver.h"
#include "subcpu/cSubcpuPacketObserver.h"

#include "serial/cSerialPort.h"

// The link to the sub-CPU, brought up the one way every program here brings it up: the line
// opened and locked at 115200 bit/s (waiting for it as the program's plan allows), the
// delegate and the packet observer in place, the receive thread at SCHED_FIFO
// panel::kReceivePriority, the transmission start, the readiness handshake and, if asked, the
// switch scan. Each program keeps its own words for what fails: the faults are handed to the
// plan's callbacks as texts, in the order they are found.
//
// The delegate and the observer must outlive the receive thread: end() and the destructor
// cancel and join it before anything else goes.
class cSubcpuLink {
  public:
    using Report = std::function<void(const std::string&)>;

    // What a program wants of the bring-up.
    struct Plan {
        // How long to wait for a line that another program holds, after a first try that
        // found it taken: 0 not at all, more than 0 at most that many milliseconds, less than
        // 0 until it is free.
        int lockWaitMs = 0;
        // Told the fault text of the taken line once, before the wait (not called when the
        // plan does not wait).
        Report onLineTaken;
        // Told why the link does not work, one text per fault.
        Report onFault;
        // Go on without a line as far as the steps allow (no thread, a handshake that runs out
        // of attempts, the scan set-up skipped by the driver), as the switch query does,
        // instead of stopping at the first fault.
        bool carryOn = false;
        // The switch scan set up with this many scan lines and started after the handshake,
        // whatever the number (the driver cuts it to its field).
        bool switchScan = false;
        int switchScanLines = 8;
    };

    enum eState {
        LINK_UP,
        LINK_NO_LINE,    // no device, not a terminal, taken by another program, no thread
        LINK_NO_ANSWER,  // the line works, but the sub-CPU did not answer its version
    };

    cSubcpuLink();
    ~cSubcpuLink();

    cSubcpuLink(const cSubcpuLink&) = delete;
    cSubcpuLink& operator=(const cSubcpuLink&) = delete;

    // The device the next openLine() opens; cSerialPort::kDevicePath until set.
    void setDevicePath(const std::string& path) { serialPort.setDevicePath(path); }
    const std::string& devicePath() const { return serialPort.getDevicePath(); }

    // Every step below, in order; with plan.carryOn the later steps run after a fault too.
    eState bringUp(const Plan& plan, cSubcpuDelegate* delegate,
                   cSubcpuPacketObserver* observer = nullptr);

    // Opens and locks the line; false (reported) when it does not work.
    bool openLine(const Plan& plan);
    // Sets the delegate (an idle one for null: the version reply is only stored while one is
    // set) and the observer, then starts the receive thread if the line is open. False
    // (reported when the thread could not start) without a running thread.
    bool startReceiving(const Plan& plan, cSubcpuDelegate* delegate,
                        cSubcpuPacketObserver* observer);
    // The bring-up (cBringUp: transmission start, readiness handshake, then the switch scan if
    // the plan asks for it), its waits slept here. False (reported) when the sub-CPU did not
    // answer.
    bool setUpSubcpu(const Plan& plan);
    // One step of bringing a line back after a hang-up, or up at all, that never waits: the
    // old receive thread ended and the line closed if they are still there, then one quiet
    // try to open and lock it (a line another program holds is not waited for). False while
    // it is not back (port().getOpenFault() says why); the caller tries again later on its own
    // clock, and starts receiving once it is.
    bool tryReopen();
    // Receive thread cancelled and joined, line closed and its lock released; a fresh driver
    // that knows nothing of the old line takes the place of the old one, for a new openLine.
    void end();

    // Replaced by end(): keep no reference across it.
    cSubcpuDriver& driver() { return *pDriver; }
    const cSubcpuDriver& driver() const { return *pDriver; }
    cSerialPort& port() { return serialPort; }
    bool lineOpen() const { return serialPort.isOpen(); }
    // Whether the receive thread was started since the line was opened.
    bool receiving() const { return receiveStarted; }

  private:
    void stopReceiving();
    static void report(const Report& to, const std::string& text);

    cSerialPort serialPort;
    std::unique_ptr<cSubcpuDriver> pDriver;
    bool receiveStarted = false;
    cSubcpuDelegate idleDelegate;
};
