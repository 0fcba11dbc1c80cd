#include "sim/SimCapture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

using capture::Kind;
using capture::Origin;

SimCapture::SimCapture(Clock::time_point startedAt, const capture::CaptureHeader& header)
    : start(startedAt), writer(header) {}

SimCapture::~SimCapture() {
    if (fd >= 0) close(fd);
}

std::string SimCapture::open(const std::string& path) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot write capture " + path + ": " + std::strerror(errno);
    flush();
    return {};
}

void SimCapture::fromHost(const Packet& packet, Clock::time_point at) {
    const unsigned char bytes[subcpu::kPacketSize] = {packet[0], packet[1], packet[2], packet[3]};
    writer.packet(Origin::Host, since(at), bytes);
    flush();
}

void SimCapture::droppedFromHost(const std::vector<uint8_t>& bytes, bool cut,
                                 Clock::time_point at) {
    writer.dropped(Origin::Host, cut ? Kind::Cut : Kind::Stray, since(at), bytes.data(),
                   bytes.size());
    flush();
}

void SimCapture::toHost(const uint8_t* bytes, size_t count, Clock::time_point at) {
    const uint64_t us = since(at);
    // Runs of stray bytes make one record, as the host drops them one after the other.
    std::vector<uint8_t> strays;
    const auto flushStrays = [&] {
        if (!strays.empty())
            writer.dropped(Origin::Subcpu, Kind::Stray, us, strays.data(), strays.size());
        strays.clear();
    };
    Packet packet{};
    for (size_t i = 0; i < count; ++i) {
        const bool complete = hostsView.push(bytes[i], packet, dropped);
        if (!dropped.empty() && isStatusByte(bytes[i])) {
            flushStrays();
            writer.dropped(Origin::Subcpu, Kind::Cut, us, dropped.data(), dropped.size());
        } else {
            strays.insert(strays.end(), dropped.begin(), dropped.end());
        }
        if (!complete) continue;
        flushStrays();
        const unsigned char whole[subcpu::kPacketSize] = {packet[0], packet[1], packet[2],
                                                          packet[3]};
        writer.packet(Origin::Subcpu, us, whole);
    }
    flushStrays();
    flush();
}

void SimCapture::hangUp(Clock::time_point at) {
    // What was left of a packet went with the line: the host never framed it.
    hostsView.reset();
    writer.lineDown(since(at), "the simulator hung up");
    flush();
}

void SimCapture::note(const std::string& text, Clock::time_point at) {
    writer.note(since(at), text);
    flush();
}

uint64_t SimCapture::since(Clock::time_point at) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(at - start).count();
    return us > 0 ? static_cast<uint64_t>(us) : 0;
}

void SimCapture::flush() {
    if (fd < 0) return;
    const std::string text = writer.take();
    // Whole records in one call: a reader never sees half of one.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace sim
