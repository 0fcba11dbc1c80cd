// The driver's two hot paths, in process:
//  - receiving: bytes through ReceiveByte (framing) and HandlePacket (decoding) into a
//    delegate that only counts, over a fixed-seed mix of messages and line noise;
//  - sending: packets through the senders and cSerialPort::Write, to a pseudo-terminal whose
//    master side a thread drains, and to /dev/null for the cost without a tty layer.
// The line carries 11,520 bytes/s (115200 baud, ten bit times a byte), 2,880 packets/s;
// the x_line_rate counters give each figure as a multiple of that.

#include <benchmark/benchmark.h>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "subcpu/SubcpuPacket.h"
#include "subcpu/cSubcpuDelegate.h"
#include "subcpu/cSubcpuDriver.h"

#include "serial/cSerialPort.h"

#include "devns/PrivateDev.h"

using namespace subcpu;

namespace {

constexpr double kLineBytesPerSecond = 11520.0;
constexpr double kLinePacketsPerSecond = kLineBytesPerSecond / kPacketSize;
// Large enough to hold every kind of message many times over, small enough for L2.
constexpr size_t kStreamBytes = 64 * 1024;
constexpr uint32_t kStreamSeed = 20240611;

// Why the private /dev could not be had; empty once main() has entered it.
std::string privateDevProblem = "not tried";

using Bytes = std::vector<uint8_t>;

// Counts every call, so that no decode can be optimised away and the messages per second
// can be reported.
class CountingDelegate final : public cSubcpuDelegate {
  public:
    uint64_t calls = 0;

    void ReceivedSwitchOn(short, short) override { ++calls; }
    void ReceivedSwitchOff(short, short) override { ++calls; }
    void ReceivedEncoder(int, int) override { ++calls; }
    void ReceivedAdValue(int, int) override { ++calls; }
    void ReceivedGpioStatus(int, int) override { ++calls; }
    void ReceivedKeyOn(int, int) override { ++calls; }
    void ReceivedKeyOff(int, int) override { ++calls; }
    void ReceivedKeyPressure(int) override { ++calls; }
    void ReceivedKey2On(int, int) override { ++calls; }
    void ReceivedKey2Off(int, int) override { ++calls; }
    void ReceivedKey2Pressure(int) override { ++calls; }
    void ReceivedWideValue(int, int) override { ++calls; }
    void ReceivedRequestPowerOff() override { ++calls; }
    void ReceivedReplySwitchOn(short, short) override { ++calls; }
    void ReceivedReplySwitchOff(short, short) override { ++calls; }
    void ReceivedReplyAdValue(int, int) override { ++calls; }
    void ReceivedReplyAdRawValue(int, int) override { ++calls; }
    void ReceivedReplyGpioStatus(int, int, int) override { ++calls; }
};

// std::mt19937's output is fixed by the standard (unlike the distributions), so the same
// seed gives the same stream with every compiler and library.
class StreamWriter {
  public:
    explicit StreamWriter(uint32_t seed) : rng(seed) {}

    uint32_t below(uint32_t n) { return rng() % n; }
    uint8_t data(uint8_t mask = kDataMask) { return static_cast<uint8_t>(rng() & mask); }

    void packet(uint8_t status, uint8_t d1, uint8_t d2, uint8_t d3) {
        bytes.insert(bytes.end(), {status, d1, d2, d3});
        ++packets;
    }
    void noise(uint8_t byte) {
        bytes.push_back(byte);
        ++noiseBytes;
    }

    Bytes bytes;
    size_t packets = 0;
    size_t noiseBytes = 0;

  private:
    std::mt19937 rng;
};

// Status bytes that the sub-CPU never sends; the driver must drop them with their data.
constexpr uint8_t kUnknownCodes[] = {0x82, 0x85, 0x8F, 0x9A, 0xA0, 0xB0, 0xB2, 0xC3, 0xE0, 0xFF};
// Key kinds as bits 4-6 of d1: off, on, pressure.
constexpr uint8_t kKeyKindBits[] = {0x00, 0x10, 0x50};
// Replies and events whose packets the noise cuts short.
constexpr uint8_t kCutCodes[] = {IN_REPLY_SWITCH_STATUS, IN_SWITCH_EVENT, IN_AD_EVENT,
                                 IN_ENCODER_EVENT};

// One message or one piece of noise, with the weights of a busy panel during a query: the
// switch replies and switch events dominate, every other kind shows up, and about one item in
// seven is noise.
void writeItem(StreamWriter& w) {
    const uint32_t pick = w.below(100);
    if (pick < 30) {
        w.packet(IN_REPLY_SWITCH_STATUS, w.data(0x0F), w.data(0x07), w.data(0x01));
    } else if (pick < 50) {
        w.packet(IN_SWITCH_EVENT, w.data(0x0F), w.data(0x07), w.data(0x01));
    } else if (pick < 58) {
        w.packet(IN_ENCODER_EVENT, w.data(0x0F), w.data(0x0F), w.data(0x0F));
    } else if (pick < 66) {
        w.packet(IN_AD_EVENT, w.data(0x3F), w.data(0x1F), w.data(0x1F));
    } else if (pick < 69) {
        w.packet(IN_GPIO_EVENT, w.data(0x0F), 0, w.data(0x01));
    } else if (pick < 75) {
        const uint8_t kind = kKeyKindBits[w.below(3)];
        w.packet(w.below(2) ? IN_KEY_EVENT : IN_KEY2_EVENT,
                 static_cast<uint8_t>(kind | w.data(0x0F)), w.data(), w.data());
    } else if (pick < 77) {
        w.packet(IN_WIDE_VALUE_EVENT, w.data(), w.data(), w.data());
    } else if (pick < 79) {
        w.packet(IN_REPLY_VERSION, 1, 5, 12);
    } else if (pick < 82) {
        const uint8_t code = pick == 79   ? IN_REPLY_GPIO_STATUS
                             : pick == 80 ? IN_REPLY_AD_VALUE
                                          : IN_REPLY_AD_RAW_VALUE;
        w.packet(code, w.data(0x3F), w.data(0x1F), w.data(0x1F));
    } else if (pick < 83) {
        // A power-off request; every other one has a wrong last guard byte.
        w.packet(IN_REQUEST_POWER_OFF, kPowerOffGuard[0], kPowerOffGuard[1],
                 w.below(2) ? kPowerOffGuard[2] : 0x00);
    } else if (pick < 88) {
        // Stray data bytes between packets.
        for (uint32_t n = 1 + w.below(3); n > 0; --n) w.noise(w.data());
    } else if (pick < 94) {
        // A packet cut short: the next status byte starts afresh.
        w.noise(kCutCodes[w.below(4)]);
        for (uint32_t n = w.below(3); n > 0; --n) w.noise(w.data());
    } else {
        w.noise(kUnknownCodes[w.below(sizeof(kUnknownCodes))]);
        for (int n = 0; n < 3; ++n) w.noise(w.data());
    }
}

const StreamWriter& mixedStream() {
    static const StreamWriter stream = [] {
        StreamWriter w(kStreamSeed);
        while (w.bytes.size() < kStreamBytes) writeItem(w);
        return w;
    }();
    return stream;
}

// The traffic of a 128-switch query: replies only, no noise.
const StreamWriter& switchReplyStream() {
    static const StreamWriter stream = [] {
        StreamWriter w(kStreamSeed);
        for (uint8_t n = 0; w.bytes.size() < kStreamBytes; ++n)
            w.packet(IN_REPLY_SWITCH_STATUS, (n >> 3) & 0x0F, n & 0x07, w.data(0x01));
        return w;
    }();
    return stream;
}

void setReceiveCounters(benchmark::State& state, const StreamWriter& stream, uint64_t calls) {
    const auto bytes = static_cast<int64_t>(state.iterations() * stream.bytes.size());
    state.SetBytesProcessed(bytes);
    state.counters["x_line_rate"] = benchmark::Counter(
        static_cast<double>(bytes) / kLineBytesPerSecond, benchmark::Counter::kIsRate);
    state.counters["messages"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
    // No commas: the label is one field of the CSV output that tools/bench reads.
    state.SetLabel(std::to_string(stream.bytes.size()) + " B = " + std::to_string(stream.packets) +
                   " packets + " + std::to_string(stream.noiseBytes) + " B noise");
}

void receive(benchmark::State& state, const StreamWriter& stream, bool withDelegate) {
    cSubcpuDriver driver;
    CountingDelegate delegate;
    // Without a delegate HandlePacket returns at once: what is left is the framing.
    driver.SetDelegate(withDelegate ? &delegate : nullptr);
    // ReceiveByte lives in another translation unit and the delegate is reached through a
    // virtual call, so nothing here can be optimised away.
    for (auto _ : state) {
        for (uint8_t byte : stream.bytes) driver.ReceiveByte(byte);
    }
    setReceiveCounters(state, stream, delegate.calls);
}

void BM_ReceiveMixed(benchmark::State& state) { receive(state, mixedStream(), true); }
void BM_ReceiveSwitchReplies(benchmark::State& state) { receive(state, switchReplyStream(), true); }
void BM_FramingOnly(benchmark::State& state) { receive(state, mixedStream(), false); }

BENCHMARK(BM_ReceiveMixed);
BENCHMARK(BM_ReceiveSwitchReplies);
BENCHMARK(BM_FramingOnly);

// Where the port's writes go while a send benchmark runs. The port's path is fixed, so the
// sink stands at /dev/ttymxc2 in the private /dev that main() entered.
class Sink {
  public:
    virtual ~Sink() = default;
    // Empty when the port is open on the sink, else why not.
    std::string problem;
};

// A pseudo-terminal, as the simulator provides it; a thread empties the master side so that
// the writer only ever waits for the tty layer, not for a full buffer.
class PtySink : public Sink {
  public:
    PtySink() {
        problem = pty.open();
        if (problem.empty()) problem = pty.linkAt(cSerialPort::kDevicePath);
        if (problem.empty()) problem = pty.holdSlaveRaw();
        if (problem.empty() && pipe(stopPipe) != 0) problem = "pipe failed";
        if (problem.empty()) drainer = std::thread([this] { drain(); });
    }
    ~PtySink() override {
        if (drainer.joinable()) {
            const char stop = 0;
            while (write(stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
            }
            drainer.join();
        }
        for (int fd : stopPipe) {
            if (fd >= 0) close(fd);
        }
    }

  private:
    void drain() {
        std::vector<unsigned char> buffer(64 * 1024);
        pollfd fds[2] = {{pty.master(), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            if (read(pty.master(), buffer.data(), buffer.size()) < 0 && errno != EINTR) return;
        }
    }

    devns::Pty pty;
    int stopPipe[2] = {-1, -1};
    std::thread drainer;
};

// /dev/null at the device path: the senders and one write system call, without a tty.
class NullSink : public Sink {
  public:
    NullSink() {
        unlink(cSerialPort::kDevicePath);
        if (symlink("/dev/null", cSerialPort::kDevicePath) != 0) problem = "symlink failed";
    }
    ~NullSink() override { unlink(cSerialPort::kDevicePath); }
};

void setSendCounters(benchmark::State& state, int64_t packets) {
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(packets * kPacketSize);
    state.counters["x_line_rate"] = benchmark::Counter(
        static_cast<double>(packets) / kLinePacketsPerSecond, benchmark::Counter::kIsRate);
}

// One pass over the switches of a 128-switch query, as the tool sends them.
int sendSwitchRequests(cSubcpuDriver& driver) {
    for (short index = 0; index < 128; ++index) driver.RequestSwitchStatus(index >> 3, index & 7);
    return 128;
}

// One of each kind of sender once: fourteen packets, two of them from SetupLed.
int sendMixedCommands(cSubcpuDriver& driver) {
    driver.SendLedState(3, 2, 1);
    driver.SendGpioOutState(4, 1);
    driver.RequestVersion();
    driver.RequestGpioStatus(7);
    driver.RequestSwitchStatus(5, 3);
    driver.RequestAdValue(12);
    driver.RequestAdRawValue(12);
    driver.SetupSw(8, 1, 0);
    driver.SetupLed(16, 1, 200, 300);
    driver.SetupAdChannelSetting(5, 6, 7);
    driver.SetupValveMotor(10, 20, 1, 0);
    driver.SetupDac(600);
    driver.StartScanSw();
    return 14;
}

template <typename SinkType, int (*sendBatch)(cSubcpuDriver&)>
void BM_Send(benchmark::State& state) {
    if (!privateDevProblem.empty()) {
        state.SkipWithError(("no private /dev: " + privateDevProblem).c_str());
        return;
    }
    SinkType sink;
    if (!sink.problem.empty()) {
        state.SkipWithError(sink.problem.c_str());
        return;
    }
    cSerialPort port;
    cSubcpuDriver driver;
    driver.OpenPort(&port, SUBCPU_BAUD_115200);
    if (!port.isOpen()) {
        state.SkipWithError("cannot open the port");
        return;
    }
    int64_t packets = 0;
    for (auto _ : state) packets += sendBatch(driver);
    setSendCounters(state, packets);
    port.Close();
}

// Wall-clock rates: the pty's work is shared with the draining thread and the kernel's tty
// worker, which the sending thread's CPU time would not show.
BENCHMARK_TEMPLATE(BM_Send, PtySink, sendSwitchRequests)
    ->Name("BM_SendSwitchRequests/pty")
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Send, NullSink, sendSwitchRequests)
    ->Name("BM_SendSwitchRequests/null")
    ->UseRealTime();
BENCHMARK_TEMPLATE(BM_Send, PtySink, sendMixedCommands)
    ->Name("BM_SendMixedCommands/pty")
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A mount namespace can only be entered while the process has a single thread.
    privateDevProblem = devns::enterPrivateDev();
    benchmark::AddCustomContext("line_rate", "11520 bytes/s, 2880 packets/s");
    benchmark::AddCustomContext("receive_stream_seed", std::to_string(kStreamSeed));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
