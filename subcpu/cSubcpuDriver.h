#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "subcpu/SubcpuPacket.h"
#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuPacketObserver.h"
#include "subcpu/cSubcpuPacketSink.h"

#include "serial/SubcpuBaudRate.h"
#include "serial/cSerialPort.h"

#include "base/cThread.h"

// The host's driver for the link to the sub-CPU.
//
// Receiving: the receive thread (runLoop) reads the port one byte at a time, frames packets,
// keeps images of what the sub-CPU last reported and hands every message to the delegate.
// Sending: one method per command; each writes its packet(s) at once on the caller's thread.
//
// The images and the version are written on the receive thread and read on others; the port
// and delegate pointers are written by OpenPort and SetDelegate on the caller's thread (the
// manager sets both before it starts the receive thread) and read on the receive thread,
// which takes up a new delegate from the next complete packet. So each of them is an atomic.
// The driver owns neither the port nor the delegate; both must outlive it, and it joins its
// receive thread before it goes.
class cSubcpuDriver : public cThread {
  public:
    // The images hold every value a field can carry, so a decoded field needs no bounds check.
    static constexpr int kSwitchRows = subcpu::kSwitchRows;
    static constexpr int kSwitchColumns = subcpu::kSwitchColumns;
    static constexpr int kAdChannels = 1 << subcpu::kChannelBits;
    static constexpr int kGpioLines = 1 << subcpu::kLineBits;
    // Readiness handshake: version requests, each followed by a full wait.
    static constexpr int kReadyAttempts = 21;
    static constexpr unsigned int kReadyWaitMs = 50;
    // What the handshake logs (raw; the logger ends the line): each version request, and the
    // version once it is known, as major, minor and build.
    static constexpr char kRequestLog[] = "   >>> REQUEST SUBCPU VERSION\n";
    static constexpr char kReadyLogFormat[] = "   >>> SUBCPU READY: Version %d.%02d b%03d \n";
    // Pause after a failed read, so that a hung-up device cannot make this real-time thread
    // spin and starve the board.
    static constexpr unsigned int kReadRetryPauseMs = 5;
    // The most bytes one read of the receive thread may take (SetReadChunk).
    static constexpr int kMaxReadChunk = 64;

    // Rate codes sent to the sub-CPU, indexed by _eSubcpuBaudRate.
    static int baudRateCrossTable[kSubcpuBaudRateCount];

    cSubcpuDriver();
    ~cSubcpuDriver() override;

    // Keeps the port (not owned) and opens it in blocking mode at the given rate.
    void OpenPort(cSerialPort* port, _eSubcpuBaudRate rate);
    // Nothing is decoded while no delegate is set (not owned; may be null).
    void SetDelegate(cSubcpuDelegate* delegate);
    // Also sees every complete packet, after the delegate (not owned; may be null). Set it
    // before the receive thread starts.
    void SetPacketObserver(cSubcpuPacketObserver* observer);
    // How many bytes each read of the receive thread asks for, 1..kMaxReadChunk: 1 (the
    // default) takes the line a byte at a time; more lets a reader whose every wake-up costs
    // (an event loop behind it) take what a burst brought in one read. Set it before the
    // receive thread starts.
    void SetReadChunk(int bytes);
    // Takes every packet the commands send instead of the port (not owned; null: the port).
    // The port must still be open for anything to be sent. Set it while no command runs.
    void SetPacketSink(cSubcpuPacketSink* sink);
    // Sends one packet as it is, through the sink or to the port, if the port is open.
    void SendPacket(const unsigned char (&packet)[subcpu::kPacketSize]);

    // The receive thread: -1 at once without an open port, otherwise it runs until cancelled.
    int runLoop() override;
    // Whether runLoop has started on an open port; it then runs until its owner cancels it
    // at teardown. A service's watchdog asks it from another thread.
    bool isReceiving() const { return receiving.load(std::memory_order_acquire); }
    // When the receive thread last turned (a byte, a read that timed out, a pause after a
    // failed read), in cCurTime's monotonic milliseconds; -1 before it ran. A watchdog tells
    // a live thread from a dead or stuck one by it: on a quiet line the thread turns only if
    // its port's reads time out (cSerialPort::setReadWaitMs).
    long long heartbeatMs() const { return heartbeat.load(std::memory_order_relaxed); }
    // Bytes the framing threw away: data bytes outside a packet and the start of a packet cut
    // short by the next status byte. Noise on the line shows here first; read from any thread.
    unsigned long long droppedBytes() const { return dropped.load(std::memory_order_relaxed); }
    // Frames one received byte; decodes the packet when the byte completes one. Receive
    // thread only (while it runs): the framing state has no lock.
    void ReceiveByte(unsigned char byte);
    // Decodes the completed packet. Receive thread only.
    void HandlePacket();

    bool getImageSwitch(unsigned char row, unsigned char column) const;
    short getImageAd(unsigned char channel) const;
    short getImageAdRaw(unsigned char channel) const;
    bool getImageGpio(unsigned char line) const;

    // Does nothing: a bad packet costs only itself, as the framing restarts at the next status
    // byte, so no receive error is left over to handle.
    void RxError() {}
    // Asks for the version up to kReadyAttempts times, each request followed by a full wait of
    // kReadyWaitMs; true once the receive thread has stored one.
    bool CheckSubcpuReady();
    // One attempt of it, for a caller that waits its own way (panel/cBringUp): the request
    // logged and sent; then, at the end of the wait, whether the version is known (logged
    // once it is, and subcpuReady set).
    void SendReadyRequest();
    bool TakeReadyVersion();

    // Commands. Arguments wider than their field are cut to it.
    void SendLedState(short led, short color, short mode);
    void SendGpioOutState(short line, short level);
    void SendMuteCtrlState(short mute);
    void SendValveMotorStep(short step);
    void RequestVersion();
    void RequestGpioStatus(short line);
    void RequestSwitchStatus(short row, short column);
    void RequestAdValue(short channel);
    void RequestAdRawValue(short channel);
    void SendPowerOff();
    void SetupSw(short lines, short columns, short flag);
    void SetupLed(short lines, short flag, short onTime, short offTime);
    void SetupAd(short devices, short channels, short flag);
    void SetupAdDeviceCurve(short device, short* points, short count);
    void SetupAdChannelMap(short channel, short target);
    void SetupAdClearChannelMap(short channel);
    void SetupAdChannelSetting(short channel, short target, short setting);
    // A rate outside the table sends nothing.
    void SetupSerialBaudRate(_eSubcpuBaudRate rate);
    void SetupGpio(short lines);
    void SetupGpioDir(short line, short output);
    void SetupGpioEnable(short line, short enable);
    // What the sub-CPU makes of these fields is up to its firmware: each goes out in the data
    // byte of its name, d1Bits and d2Bits cut to five bits, d3Bits to seven.
    void SetupPower(short d1Bits, short d2Bits, short d3Bits);
    void SetupJoystick(short axes, short buttons);
    // The third argument is 0..127; beyond that only its low seven bits go out.
    void SetupAccelerometer(short range, short rate, short threshold);
    void SetupValveMotor(short speed, short steps, short direction, short hold);
    void CalibrateValveMotor(short low, short high);
    void SetupDac(short value);

    // Scan control: each starts or stops one set of sources on the sub-CPU.
    void StartScanSw();
    void StopScanSw();
    void StartScanLed();
    void StopScanLed();
    void StartScanEncoder();
    void StopScanEncoder();
    void StartScanAd();
    void StopScanAd();
    void StartScanGpio();
    void StopScanGpio();
    void StartSerialTx();
    void StopSerialTx();
    void StartScanKeyScan();
    void StopScanKeyScan();
    void StartAccelerometer();
    void StopAccelerometer();
    void StartValveMotor();
    void StopValveMotor();
    void StartScan();
    void StopScan();
    // Starts or stops the named sources, one scan-control packet each, in the order given,
    // up to the first that does not go out whole. What that write returned: kPacketSize when
    // every packet went (through the sink, each counts as gone), else -1 (errno set) or the
    // bytes of the short one; 0 without an open port.
    int SendScanControl(const std::vector<subcpu::scan::NamedSource>& sources, bool start);

    // The sub-CPU's version, -1 until its first version reply; read from any thread.
    std::atomic<int> versionMajor{-1};
    std::atomic<int> versionMinor{-1};
    std::atomic<int> versionBuild{-1};
    std::atomic<bool> subcpuReady{false};

  private:
    // The port if it is open, else null.
    cSerialPort* writablePort() const;
    // Writes one packet, to the sink if one is set; only the status byte may carry bit 7. No
    // port test.
    void writePacket(cSerialPort& port, uint8_t status, int d1, int d2, int d3);
    // Tells the delegate, once, that the line hung up.
    void tellHangup();
    // Tests the port, then writes one packet.
    void send(uint8_t status, int d1, int d2, int d3);

    // What a message carried, as its decoder returns it for the delegate call.
    struct SwitchState {
        short row;
        short column;
        bool on;
    };
    struct AdReading {
        int channel;
        int value;
    };
    struct GpioState {
        int line;
        int level;
        int hold;
    };
    struct KeyState {
        uint8_t kind;
        int key;  // the pressure, for a pressure message
        int velocity;
    };

    // Decoders of the packet in rxPacket: each updates its image, if any, and returns what it
    // decoded; HandlePacket then calls the delegate.
    SwitchState storeSwitch();
    AdReading storeAdReading(std::atomic<short> (&image)[kAdChannels]);
    GpioState storeGpioEvent();
    GpioState storeGpioReply();
    KeyState decodeKey() const;
    bool carriesPowerOffGuard() const;
    void storeVersion();

    std::atomic<cSerialPort*> pSerialPort{nullptr};
    std::atomic<cSubcpuDelegate*> pDelegate{nullptr};
    std::atomic<cSubcpuPacketObserver*> pPacketObserver{nullptr};
    std::atomic<bool> receiving{false};
    std::atomic<long long> heartbeat{-1};
    std::atomic<unsigned long long> dropped{0};
    std::atomic<int> readChunk{1};
    // Caller's thread only.
    cSubcpuPacketSink* pPacketSink = nullptr;
    // Whether the delegate has heard of the line's hang-up; receive thread only.
    bool hangupTold = false;
    // Framing state, receive thread only.
    int rxCount = 0;
    unsigned char rxPacket[subcpu::kPacketSize] = {};

    std::atomic<uint8_t> imageSwitch[kSwitchRows] = {};
    std::atomic<short> imageAd[kAdChannels] = {};
    std::atomic<uint8_t> imageGpio[kGpioLines / 8] = {};
    std::atomic<short> imageAdRaw[kAdChannels] = {};
};
