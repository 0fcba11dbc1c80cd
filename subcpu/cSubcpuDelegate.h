#pragma once

// Receiver of the sub-CPU's messages. Every operation does nothing by default, so a delegate
// overrides only the messages it cares about. The driver calls them on its receive thread,
// after it has updated its state images for the same message.
class cSubcpuDelegate {
  public:
    virtual ~cSubcpuDelegate() {}

    virtual void ReceivedSwitchOn(short /*row*/, short /*column*/) {}
    virtual void ReceivedSwitchOff(short /*row*/, short /*column*/) {}
    virtual void ReceivedEncoder(int /*encoder*/, int /*delta*/) {}
    virtual void ReceivedAdValue(int /*channel*/, int /*value*/) {}
    virtual void ReceivedGpioStatus(int /*line*/, int /*level*/) {}
    virtual void ReceivedKeyOn(int /*key*/, int /*velocity*/) {}
    virtual void ReceivedKeyOff(int /*key*/, int /*velocity*/) {}
    virtual void ReceivedKeyPressure(int /*pressure*/) {}
    virtual void ReceivedKey2On(int /*key*/, int /*velocity*/) {}
    virtual void ReceivedKey2Off(int /*key*/, int /*velocity*/) {}
    virtual void ReceivedKey2Pressure(int /*pressure*/) {}
    virtual void ReceivedWideValue(int /*index*/, int /*value*/) {}
    virtual void ReceivedRequestPowerOff() {}
    virtual void ReceivedReplySwitchOn(short /*row*/, short /*column*/) {}
    virtual void ReceivedReplySwitchOff(short /*row*/, short /*column*/) {}
    virtual void ReceivedReplyAdValue(int /*channel*/, int /*value*/) {}
    virtual void ReceivedReplyAdRawValue(int /*channel*/, int /*value*/) {}
    virtual void ReceivedReplyGpioStatus(int /*line*/, int /*level*/, int /*hold*/) {}
    // The line ended under the receive thread (end of file, or a read error that does not
    // pass): told once per driver. No byte comes any more until the owner opens the line
    // again; the receive thread keeps trying, at a slow pace, until it is stopped.
    virtual void ReceivedLineHangup() {}
};
