// Fuzzes the daemon's request handling: the bytes are one client's input, read through its
// connection (cClient, on a socket pair), cut into lines, parsed (parseRequest) and served by
// the core (cPanelCore: the client's rights, then the request's effect) on a line that is a
// pipe instead of a serial port. Every packet that reaches the pipe is checked byte for byte
// against the request it came from, written here apart from the driver: a status byte with
// bit 7 and data bytes without it, the request's own values uncut, and nothing at all from a
// change request of a client that may not change.
//
// Input: the first byte says who the client is (odd: root or an admin, even: a reader; the
// seeds use 'a' and 'r'); the rest is what it sends. A mismatch prints one line on stderr
// and traps.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <variant>
#include <vector>

#include "app/core/cPanelCore.h"
#include "app/core/cPanelLine.h"
#include "app/paneld/cClient.h"
#include "app/protocol/JsonRequests.h"
#include "app/protocol/ProtocolNames.h"

#include "subcpu/cSubcpuDriver.h"

#include "serial/cSerialPort.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Packet = std::vector<unsigned char>;
using protocol::Request;

[[noreturn]] void fail(const char* what, const std::string& line) {
    std::fprintf(stderr, "request_fuzz: %s\n  line: %s\n", what, line.c_str());
    __builtin_trap();
}

// The line: a pipe whose write end the driver opens as its port (no terminal, so the port
// only notes that the settings did not apply), and whose read end the checks drain. It is up,
// the sub-CPU answered, and it takes every packet at once.
struct Line : public cPanelLine {
    int readFd = -1;
    int writeFd = -1;
    cSerialPort port;
    cSubcpuDriver driver;

    Line() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) fail("no pipe", "");
        readFd = ends[0];
        writeFd = ends[1];
        fcntl(readFd, F_SETFL, O_NONBLOCK);
        port.setDevicePath("/proc/self/fd/" + std::to_string(writeFd));
        driver.OpenPort(&port, SUBCPU_BAUD_115200);
        if (!port.isOpen()) fail("the pipe did not open as a port", "");
    }

    const std::string& device() const override { return name; }
    bool up() const override { return true; }
    const std::string& downWhy() const override { return none; }
    double changedAt() const override { return 0; }
    unsigned long long droppedBytes() const override { return 0; }
    eSubcpu subcpu() const override { return SUBCPU_ANSWERED; }
    protocol::SubcpuVersion version() const override { return {true, 1, 5, 12}; }
    long long askAgainMs() const override { return 1000; }
    bool send(int, const Packets& packets, unsigned long long& end,
              protocol::ErrorResult&) override {
        packets(driver);
        end = 0;
        return true;
    }
    unsigned long long writtenPosition() const override { return 0; }
    size_t queuedBytes() const override { return 0; }
    size_t roomBytes() const override { return 8192; }

    const std::string name = "/proc/self/fd/pipe";
    const std::string none;

    // Everything written since the last call, in packets; a stray tail fails.
    std::vector<Packet> take(const std::string& line) {
        std::vector<unsigned char> bytes;
        unsigned char chunk[4096];
        for (;;) {
            const ssize_t got = read(readFd, chunk, sizeof(chunk));
            if (got <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + got);
        }
        if (bytes.size() % subcpu::kPacketSize != 0) fail("a cut packet on the line", line);
        std::vector<Packet> packets;
        for (size_t at = 0; at < bytes.size(); at += subcpu::kPacketSize)
            packets.emplace_back(bytes.begin() + static_cast<long>(at),
                                 bytes.begin() + static_cast<long>(at + subcpu::kPacketSize));
        return packets;
    }
};

Line& line() {
    static Line theLine;
    return theLine;
}

bool wellFormed(const Packet& packet) {
    if ((packet[0] & 0x80) == 0) return false;
    for (size_t i = 1; i < packet.size(); ++i) {
        if (packet[i] & 0x80) return false;
    }
    return true;
}

unsigned char byte(int value) { return static_cast<unsigned char>(value); }

// The packets a request that passed its checks must put on the line. Scan control and the
// power-off command are checked by their code and count (their data bytes are the driver's
// tables); everything else byte for byte.
struct Expected {
    std::vector<Packet>& packets;

    void operator()(const protocol::QueryRequest& query) const {
        for (int index : query.indices) {
            switch (query.kind) {
                case protocol::QueryKind::Switches:
                    packets.push_back({0xB2, byte(index >> 3), byte(index & 7), 0});
                    break;
                case protocol::QueryKind::Gpio:
                    packets.push_back({0xB1, byte(index), 0, 0});
                    break;
                case protocol::QueryKind::Analog:
                    packets.push_back({0xB4, byte(index), 0, 0});
                    break;
                case protocol::QueryKind::AnalogRaw:
                    packets.push_back({0xB5, byte(index), 0, 0});
                    break;
            }
        }
    }
    void operator()(const protocol::SwitchSetupRequest& setup) const {
        packets.push_back({0xE0, 0, byte(setup.scanLines - 1), 0});
    }
    void operator()(const protocol::GpioSetRequest& set) const {
        for (const protocol::GpioOutput& output : set.outputs)
            packets.push_back({0x85, byte(output.line), 0, byte(output.level)});
    }
    void operator()(const protocol::LedRequest& led) const {
        packets.push_back({0x82, byte(led.led), byte(led.color), byte(led.mode)});
    }
    void operator()(const protocol::MuteRequest& mute) const {
        packets.push_back({0xA1, 0, 0, byte(mute.on ? 1 : 0)});
    }
    void operator()(const protocol::ValveRequest& valve) const {
        packets.push_back({0xA2, byte(valve.step & 0x7F), byte(valve.step >> 7), 0});
    }
    void operator()(const protocol::ScanRequest& scan) const {
        for (size_t i = 0; i < scan.sources.size(); ++i) packets.push_back({0xA0});
    }
    void operator()(const protocol::SendRequest& send) const {
        packets.push_back(Packet(send.packet, send.packet + subcpu::kPacketSize));
    }
    void operator()(const protocol::HostPowerOffRequest&) const { packets.push_back({0xC3}); }
    // info, monitor, unmonitor, status, wait-poweroff, clear-poweroff: nothing on the line.
    template <typename Other>
    void operator()(const Other&) const {}
};

std::vector<Packet> expectedPackets(const Request& request) {
    std::vector<Packet> packets;
    std::visit(Expected{packets}, request);
    return packets;
}

bool matches(const Packet& expected, const Packet& got) {
    // A one-byte expectation names the code alone.
    if (expected.size() == 1) return got[0] == expected[0];
    return expected == got;
}

void checkParsed(const protocol::ParsedRequest& parsed, const std::string& text) {
    if (parsed.error.empty()) {
        if (!parsed.message.empty()) fail("a message without an error", text);
        return;
    }
    static const char* const kErrors[] = {"bad-json", "unknown-request", "bad-argument"};
    bool known = false;
    for (const char* error : kErrors) known = known || parsed.error == error;
    if (!known) fail("an error code the protocol does not have", text);
    if (parsed.message.empty()) fail("an error without a message", text);
    const nlohmann::json& id = parsed.id;
    if (!id.is_null() && !id.is_string() && !id.is_number_integer())
        fail("an id that is neither null, a string nor an integer", text);
}

// A time far past every reply wait: each line's queries are asked anew and end at once.
constexpr long long kLater = 1LL << 50;

// One line as the daemon handles it, with the line of a client that has its rights.
void handle(const std::string& text, const cClient::Peer& peer, cPanelCore& core) {
    const protocol::ParsedRequest parsed = protocol::parseRequest(text);
    checkParsed(parsed, text);
    Line& theLine = line();
    if (!parsed.error.empty()) {
        if (!theLine.take(text).empty()) fail("packets from a refused line", text);
        return;
    }
    const Request& request = parsed.request;
    // The error code the core answers with, if any; its queries end at once below.
    std::string refused;
    core.serve(
        {1, peer.admin, nullptr}, request,
        [&refused](const protocol::Result& result) {
            if (const auto* error = std::get_if<protocol::ErrorResult>(&result))
                refused = error->code;
        },
        kLater);
    if (protocol::accessOf(request) == protocol::Access::Change && !peer.admin) {
        if (refused != protocol::kErrorPermissionDenied)
            fail("a change request let through for a reader", text);
        if (!theLine.take(text).empty()) fail("packets from a refused request", text);
        return;
    }
    core.answerFinishedQueries(kLater);
    if (refused == protocol::kErrorPermissionDenied) fail("refused what the client may do", text);
    const std::vector<Packet> expected = expectedPackets(request);
    const std::vector<Packet> got = theLine.take(text);
    if (got.size() != expected.size()) fail("not the packets the request asks for", text);
    for (size_t i = 0; i < got.size(); ++i) {
        if (!wellFormed(got[i])) fail("a packet that is not well formed", text);
        if (!matches(expected[i], got[i])) fail("a packet that is not the request's", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    cClient::Peer peer;
    peer.uid = 1000;
    peer.admin = (data[0] & 1) != 0;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("no socket pair", "");
    // The client's end; the daemon's end belongs to the cClient, which closes it.
    const int input = ends[0];
    cClient client(1, ends[1], peer, 0);
    // A core per input: what one input left waiting is not the next one's.
    cPanelCore core(line(), {8, "fuzz", nullptr});
    const uint8_t* next = data + 1;
    const uint8_t* end = data + size;
    bool more = true;
    while (more) {
        // As much as the socket takes now, then what the daemon would read of it.
        while (next < end) {
            const ssize_t sent =
                send(input, next, static_cast<size_t>(end - next), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0) break;
            next += sent;
        }
        if (next == end) shutdown(input, SHUT_WR);
        more = client.readInput() == cClient::INPUT_OPEN;
        std::string text;
        while (client.nextLine(text, 0)) {
            if (text.size() >= cClient::kMaxLineBytes) fail("a line beyond the bound", text);
            handle(text, peer, core);
        }
        // The daemon answers too-long and closes.
        if (client.lineTooLong()) break;
    }
    close(input);
    // Half a line at the end is no request.
    if (!line().take("(end of input)").empty()) fail("packets from half a line", "");
    return 0;
}
