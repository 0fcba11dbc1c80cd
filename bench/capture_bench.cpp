// The capture's two paths, in process:
//  - writing: one record per packet into the writer's text, as a recorder on the daemon's
//    loop would format them, handed over every 64 KiB;
//  - reading: a capture file of packets read back record by record.
// The line carries 2,880 packets/s each way at 115200 baud; the x_line_rate counters give
// each figure as a multiple of both directions together.

#include <benchmark/benchmark.h>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "app/capture/cCaptureReader.h"
#include "app/capture/cCaptureWriter.h"

namespace {

constexpr double kLineRecordsPerSecond = 2 * 2880.0;
constexpr size_t kHandOver = 64 * 1024;

void writePackets(benchmark::State& state) {
    capture::CaptureHeader header;
    header.device = "/dev/ttymxc2";
    cCaptureWriter writer(header);
    writer.take();
    const unsigned char packet[4] = {0xC2, 0x0F, 0x07, 0x01};
    uint64_t us = 1000000;
    size_t bytes = 0;
    for (auto _ : state) {
        writer.packet(us & 1 ? capture::Origin::Host : capture::Origin::Subcpu, us, packet);
        us += 173;
        if (writer.text().size() >= kHandOver) {
            bytes += writer.text().size();
            benchmark::DoNotOptimize(writer.take());
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["x_line_rate"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kLineRecordsPerSecond,
                           benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(writePackets);

void readPackets(benchmark::State& state) {
    char path[] = "/tmp/vantorel-capture-bench-XXXXXX";
    const int fd = mkstemp(path);
    cCaptureWriter writer(capture::CaptureHeader{});
    const unsigned char packet[4] = {0x80, 0x03, 0x05, 0x01};
    constexpr int kRecords = 100000;
    for (int i = 0; i < kRecords; ++i) writer.packet(capture::Origin::Subcpu, 173u * i, packet);
    const std::string text = writer.take();
    const bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) close(fd);
    if (!written) {
        state.SkipWithError("cannot write the capture");
        unlink(path);
        return;
    }
    int64_t records = 0;
    for (auto _ : state) {
        cCaptureReader reader;
        std::string problem;
        if (!reader.open(path, problem)) {
            state.SkipWithError(problem.c_str());
            break;
        }
        capture::CaptureRecord record;
        while (reader.next(record, problem) == cCaptureReader::NEXT_RECORD) ++records;
    }
    unlink(path);
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
    state.counters["x_line_rate"] =
        benchmark::Counter(static_cast<double>(records) / kLineRecordsPerSecond,
                           benchmark::Counter::kIsRate, benchmark::Counter::OneK::kIs1000);
}
BENCHMARK(readPackets)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
