#pragma once

#include "subcpu/cSubcpuDriver.h"

// The bring-up of the sub-CPU, written once as steps: the transmission start, then the version
// asked (a request, then a full wait of the driver's kReadyWaitMs; up to its kReadyAttempts
// times; the version is looked for at the end of each wait, never sooner), then the switch
// scan set up and started, then done. Pure steps on the driver: whoever runs it waits between
// them its own way, a blocking program with sleeps (cSubcpuLink::setUpSubcpu), an event loop
// with a timer.
class cBringUp {
  public:
    struct Plan {
        // The switch scan set up with this many scan lines and started once the version came.
        bool switchScan = false;
        int switchScanLines = 8;
        // The scan set up too when the sub-CPU never answered, as the switch query does.
        bool scanWithoutAnswer = false;
    };

    enum eState {
        STATE_IDLE,      // not started, or stopped
        STATE_ASKING,    // a version request went out; its wait runs
        STATE_ANSWERED,  // done: the version came
        STATE_SILENT,    // done: no answer to the last request
    };

    // How long each wait between two steps lasts.
    static constexpr unsigned int kWaitMs = cSubcpuDriver::kReadyWaitMs;

    cBringUp() = default;
    explicit cBringUp(const Plan& plan) : steps(plan) {}

    // The transmission start and the first version request; the first wait begins.
    void start(cSubcpuDriver& driver);
    // The wait is over: the version is looked for, then the next request, or the scan set-up,
    // goes out. True while another wait follows.
    bool waitOver(cSubcpuDriver& driver);
    // A sub-CPU that stayed silent has answered since (a later request of its owner's): done
    // as if it had answered in time, the scan set up. False while it has not.
    bool answeredLate(cSubcpuDriver& driver);
    // The line went: nothing more is sent.
    void stop() { state = STATE_IDLE; }

    eState current() const { return state; }
    bool asking() const { return state == STATE_ASKING; }
    bool done() const { return state == STATE_ANSWERED || state == STATE_SILENT; }

  private:
    void answered(cSubcpuDriver& driver);
    void setUpScan(cSubcpuDriver& driver) const;

    Plan steps;
    eState state = STATE_IDLE;
    int attempts = 0;
};
