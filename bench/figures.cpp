// vantorel-bench-figures: the figures of tools/bench, computed from what the script collected,
// each printed as a row of its table, "| Measure | Figure | Target | Result |". Usage:
//   query-wall WHAT WRONG QUERIES FLOORS    wall time of queries against the floor, pair by pair
//   query-cost QUERIES FLOORS QUERIES16 FLOORS16   CPU time and peak memory per query
//   makeup SMAPS                            what a query's resident pages are
//   static QUERIES SMAPS                    the same for the statically linked tool
//   poweroff RUNS [SIM_LOG REPORT]...       power-off request to exit, one pair per run
//   poweroff-daemon RUNS [SIM_LOG REPORT]...  the same for a waiter through the daemon
//   daemon-query LINES WRONG QUERIES FLOORS DIRECT   queries through the daemon at line rate,
//                                           against the wire time and direct queries
//   wait-cpu quiet|busy PID SECONDS         CPU of a waiting -w process over SECONDS
//   daemon-cpu quiet|busy PID SECONDS       CPU of the daemon over SECONDS
//   daemon-memory PID                       the daemon's resident memory
//   size BINARY STRIPPED                    the binary's size
//   receive-bench CSV                       the in-process rates (vantorel-receive-bench)
// QUERIES, FLOORS and REPORT are the report files of vantorel-bench-run, one run a line; a
// pair of QUERIES and FLOORS is taken line by line. A median, quartile or extreme interpolates
// between the sorted values. Exits 2 on a wrong call, 1 when a file cannot be read.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bench/BenchMarker.h"

namespace {

// The simulator's line rate in packets a second: 11,520 bytes, four a packet.
constexpr double kLinePackets = 2880;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[1024];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof(text), pattern, args);
    va_end(args);
    return text;
}

void row(const std::string& measure, const std::string& figure, const std::string& target = "—",
         const std::string& result = "—") {
    std::printf("| %s | %s | %s | %s |\n", measure.c_str(), figure.c_str(), target.c_str(),
                result.c_str());
}

std::string verdict(bool met) { return met ? "met" : "**missed**"; }

[[noreturn]] void cannotRead(const std::string& path) {
    std::fprintf(stderr, "vantorel-bench-figures: cannot read %s\n", path.c_str());
    std::exit(1);
}

std::vector<std::string> linesOf(const std::string& path) {
    std::ifstream in(path);
    if (!in) cannotRead(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// --- Numbers ------------------------------------------------------------------------------

struct Summary {
    double median, min, max, q1, q3;
    size_t count;
};

// The value at fraction p of the sorted values, interpolated between neighbours.
double quantile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return NAN;
    const double at = p * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<size_t>(at);
    if (below + 1 >= sorted.size()) return sorted.back();
    return sorted[below] + (at - static_cast<double>(below)) * (sorted[below + 1] - sorted[below]);
}

Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {quantile(values, 0.5),  quantile(values, 0),    quantile(values, 1),
            quantile(values, 0.25), quantile(values, 0.75), values.size()};
}

// --- Reports of vantorel-bench-run: "status=0 wall_us=103210 user_us=..." -----------------

using Report = std::map<std::string, long long>;

Report parseReport(const std::string& line) {
    Report report;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
        const size_t equals = field.find('=');
        if (equals != std::string::npos)
            report[field.substr(0, equals)] = std::atoll(field.c_str() + equals + 1);
    }
    return report;
}

std::vector<Report> readReports(const std::string& path) {
    std::vector<Report> reports;
    for (const std::string& line : linesOf(path)) reports.push_back(parseReport(line));
    return reports;
}

std::vector<double> valuesOf(const std::vector<Report>& reports, const char* key) {
    std::vector<double> values;
    for (const Report& report : reports) {
        const auto found = report.find(key);
        if (found != report.end()) values.push_back(static_cast<double>(found->second));
    }
    return values;
}

// User + system time of each run, in milliseconds.
std::vector<double> cpuMs(const std::vector<Report>& reports) {
    std::vector<double> values;
    for (const Report& report : reports) {
        const auto user = report.find("user_us"), system = report.find("sys_us");
        const long long us = (user != report.end() ? user->second : 0) +
                             (system != report.end() ? system->second : 0);
        values.push_back(static_cast<double>(us) / 1000);
    }
    return values;
}

std::vector<double> joined(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- Query wall time, CPU and memory -----------------------------------------------------

int queryWall(const std::string& what, int wrong, const std::string& queriesPath,
              const std::string& floorsPath) {
    const std::vector<double> queries = valuesOf(readReports(queriesPath), "wall_us");
    const std::vector<double> floors = valuesOf(readReports(floorsPath), "wall_us");
    // Each ratio within its pair: whatever held the machine up then held up both of them.
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(queries.size(), floors.size()); ++i)
        ratios.push_back(queries[i] / floors[i]);
    const Summary r = summarise(ratios);
    std::string figure = format("%.3f × floor (min %.3f, IQR %.3f–%.3f, max %.3f; %zu pairs)",
                                r.median, r.min, r.q1, r.q3, r.max, r.count);
    figure += format(" — medians %.1f ms vs %.1f ms", summarise(queries).median / 1000,
                     summarise(floors).median / 1000);
    if (wrong != 0) figure += format("; %d wrong answers", wrong);
    row("Query wall time, " + what, figure, "≤ 1.05 × floor", verdict(r.median <= 1.05));
    return 0;
}

int queryCost(const std::string& queries, const std::string& floors, const std::string& queries16,
              const std::string& floors16) {
    const std::vector<Report> q = readReports(queries), q16 = readReports(queries16);
    const Summary cpu = summarise(cpuMs(q)), cpu16 = summarise(cpuMs(q16));
    const Summary floor =
        summarise(joined(cpuMs(readReports(floors)), cpuMs(readReports(floors16))));
    row("CPU time (user+sys) per query",
        format("default: median %.2f ms, max %.2f ms; -s 16: median %.2f ms, max %.2f ms "
               "(the floor process alone: median %.2f ms)",
               cpu.median, cpu.max, cpu16.median, cpu16.max, floor.median),
        "< 5 ms", verdict(std::max(cpu.median, cpu16.median) < 5));
    const Summary rss = summarise(joined(valuesOf(q, "maxrss_kib"), valuesOf(q16, "maxrss_kib")));
    row("Peak resident memory per query (ru_maxrss)",
        format("%.0f–%.0f KiB (%.2f MiB at most)", rss.min, rss.max, rss.max / 1024), "< 4 MiB",
        verdict(rss.max < 4096));
    return 0;
}

// --- Memory make-up from /proc/PID/smaps -------------------------------------------------

// The mapping a smaps header line names: a library without its ".so..." ending, the program,
// or "anon" for anonymous memory, the heap, the stack and the kernel's own mappings.
std::string mappingName(const std::string& header) {
    std::istringstream fields(header);
    std::string field, name = "anon";
    for (int number = 1; fields >> field; ++number) {
        if (number == 6) name = field;
    }
    name = name.substr(name.rfind('/') + 1);
    name = name.substr(0, name.find(".so"));
    return name.empty() || name[0] == '[' ? "anon" : name;
}

bool isMappingHeader(const std::string& line) {
    const size_t dash = line.find('-'), blank = line.find(' ');
    auto hex = [](const std::string& text) {
        return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    };
    return dash != std::string::npos && blank != std::string::npos && dash < blank &&
           hex(line.substr(0, dash)) && hex(line.substr(dash + 1, blank - dash - 1));
}

std::string makeupOf(const std::string& smapsPath) {
    std::map<std::string, long> rss;
    long total = 0, privateKib = 0, pss = 0;
    std::string mapping = "anon";
    for (const std::string& line : linesOf(smapsPath)) {
        if (isMappingHeader(line)) {
            mapping = mappingName(line);
            continue;
        }
        std::istringstream fields(line);
        std::string key;
        long kib = 0;
        if (!(fields >> key >> kib)) continue;
        if (key == "Rss:") {
            rss[mapping] += kib;
            total += kib;
        } else if (key == "Private_Dirty:" || key == "Private_Clean:") {
            privateKib += kib;
        } else if (key == "Pss:") {
            pss += kib;
        }
    }
    // The usual parts first, in this order, then any other.
    const char* const usual[] = {
        "libstdc++", "libc",     "ld-linux-x86-64", "ld-linux-aarch64",
        "libm",      "libgcc_s", "vantorel-panel",  "vantorel-panel-static",
        "anon"};
    std::string parts;
    for (const char* name : usual) {
        const auto found = rss.find(name);
        if (found == rss.end()) continue;
        parts += format(" %s %ld,", name, found->second);
        rss.erase(found);
    }
    for (const auto& [name, kib] : rss) parts += format(" %s %ld,", name.c_str(), kib);
    if (!parts.empty()) parts.pop_back();
    return format("%ld KiB resident:%s; private %ld KiB, proportional share (Pss) %ld KiB", total,
                  parts.c_str(), privateKib, pss);
}

int makeup(const std::string& smaps) {
    row("Resident memory make-up, 70 ms into a query", makeupOf(smaps));
    return 0;
}

int staticQueries(const std::string& queries, const std::string& smaps) {
    const std::vector<Report> runs = readReports(queries);
    const Summary rss = summarise(valuesOf(runs, "maxrss_kib"));
    row("For comparison: the same code linked statically",
        format("peak %.0f–%.0f KiB, CPU median %.2f ms over %zu queries; %s", rss.min, rss.max,
               summarise(cpuMs(runs)).median, runs.size(), makeupOf(smaps).c_str()));
    return 0;
}

// --- Power-off request to exit ------------------------------------------------------------

std::string hexOf(const uint8_t* bytes, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += format(i ? " %02X" : "%02X", bytes[i]);
    return text;
}

// The time of the first line of the simulator's log of this kind and these bytes, in seconds
// on its own clock ("0.601234 tx B3 50 4F 46"); negative when there is none.
double firstLogged(const std::string& logPath, const char* kind, const std::string& bytes) {
    for (const std::string& line : linesOf(logPath)) {
        std::istringstream fields(line);
        double seconds = 0;
        std::string lineKind, rest;
        if (!(fields >> seconds >> lineKind) || lineKind != kind) continue;
        std::getline(fields >> std::ws, rest);
        if (rest.compare(0, bytes.size(), bytes) == 0) return seconds;
    }
    return -1;
}

// The simulator stamps its log with its own clock; the marker, logged there and noted by
// vantorel-bench-run on CLOCK_MONOTONIC, puts the request on the clock of the run's end. The
// marker is stamped after it was read, a few microseconds late, so the latency comes out that
// much longer, never shorter.
bool latencyMs(const std::string& logPath, const std::string& reportPath, double& latency) {
    const uint8_t request[] = {subcpu::IN_REQUEST_POWER_OFF, subcpu::kPowerOffGuard[0],
                               subcpu::kPowerOffGuard[1], subcpu::kPowerOffGuard[2]};
    const double marker = firstLogged(logPath, "rx", hexOf(bench::kMarker, sizeof(bench::kMarker)));
    const double sent = firstLogged(logPath, "tx", hexOf(request, sizeof(request)));
    const std::vector<std::string> reports = linesOf(reportPath);
    if (marker < 0 || sent < 0 || reports.empty()) return false;
    Report run = parseReport(reports.back());
    if (run["status"] != 0 || run.count("marker_ns") == 0) return false;
    latency = static_cast<double>(run["end_ns"] - run["marker_ns"]) / 1e6 - (sent - marker) * 1e3;
    return true;
}

// The power-off rows: who waits, and the target.
struct PowerOffRow {
    const char* kind;
    const char* measure;
    double targetMs;
};
const PowerOffRow kPowerOffRows[] = {
    {"poweroff", "Power-off request to exit (`-w`)", 210},
    {"poweroff-daemon",
     "Power-off request to exit, through the daemon (`vantorel-panelctl wait-poweroff`)", 5},
};

int poweroff(const PowerOffRow& which, int runs, char** pairs, int pairCount) {
    std::vector<double> latencies;
    for (int i = 0; i + 1 < pairCount; i += 2) {
        double latency = 0;
        if (latencyMs(pairs[i], pairs[i + 1], latency)) latencies.push_back(latency);
    }
    const Summary p = summarise(latencies);
    row(which.measure,
        format("median %.1f ms, min %.1f ms, max %.1f ms (%zu of %d runs)", p.median, p.min, p.max,
               p.count, runs),
        format("≤ %.0f ms", which.targetMs),
        verdict(p.count == static_cast<size_t>(runs) && p.max <= which.targetMs));
    return 0;
}

// --- CPU of a waiting process -------------------------------------------------------------

struct Sample {
    double wallNs = 0;
    long ticks = 0;        // utime + stime, /proc/PID/stat
    double runNs = 0;      // scheduler run time of every thread, /proc/PID/task/*/schedstat
    double readBytes = 0;  // rchar, /proc/PID/io
    double readCalls = 0;  // syscr
};

Sample sample(const std::string& pid) {
    Sample s;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    s.wallNs = static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
    const std::string proc = "/proc/" + pid;
    // The command name (field 2) is in parentheses and may hold blanks; utime and stime are
    // fields 14 and 15.
    const std::vector<std::string> stat = linesOf(proc + "/stat");
    if (!stat.empty()) {
        std::istringstream fields(stat[0].substr(stat[0].rfind(')') + 1));
        std::string field;
        for (int number = 3; fields >> field && number <= 15; ++number) {
            if (number >= 14) s.ticks += std::atol(field.c_str());
        }
    }
    if (DIR* tasks = opendir((proc + "/task").c_str())) {
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream schedstat(proc + "/task/" + task->d_name + "/schedstat");
            double ns = 0;
            if (schedstat >> ns) s.runNs += ns;
        }
        closedir(tasks);
    }
    for (const std::string& line : linesOf(proc + "/io")) {
        std::istringstream fields(line);
        std::string key;
        double value = 0;
        fields >> key >> value;
        if (key == "rchar:") s.readBytes = value;
        if (key == "syscr:") s.readCalls = value;
    }
    return s;
}

// The CPU rows: whose, on which line, and the target (none: a negative limit).
struct CpuRow {
    const char* what;
    const char* kind;
    const char* measure;
    const char* target;
    double limitPercent;
};
const CpuRow kCpuRows[] = {
    {"wait-cpu", "quiet", "CPU of `-w` waiting, quiet line", "< 0.1 %", 0.1},
    {"wait-cpu", "busy", "CPU of `-w` waiting, switch events at 2,880 packets/s", "< 3 %", 3},
    {"daemon-cpu", "quiet", "CPU of the daemon, quiet line, a waiter connected", "—", -1},
    {"daemon-cpu", "busy",
     "CPU of the daemon, switch events at 2,880 packets/s, a waiter and a monitor connected", "—",
     -1},
};

int cpuShare(const CpuRow& which, const std::string& pid, double seconds) {
    const Sample a = sample(pid);
    timespec window{static_cast<time_t>(seconds),
                    static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
    // A signal cuts the sleep short and leaves the rest in window.
    while (nanosleep(&window, &window) != 0 && errno == EINTR) {
    }
    const Sample b = sample(pid);
    const double wall = (b.wallNs - a.wallNs) / 1e9;
    const double runShare = (b.runNs - a.runNs) / 1e9 / wall * 100;
    const long ticks = b.ticks - a.ticks;
    const double tickShare =
        static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall * 100;
    std::string figure = format(
        "%.4f %% of one core (scheduler run time over %.1f s; /proc stat: %ld ticks = %.2f %%)",
        runShare, wall, ticks, tickShare);
    if (std::strcmp(which.kind, "busy") == 0)
        figure += format("; read %.0f B/s in %.0f read() calls/s",
                         (b.readBytes - a.readBytes) / wall, (b.readCalls - a.readCalls) / wall);
    row(which.measure, figure, which.target,
        which.limitPercent < 0 ? "—" : verdict(runShare < which.limitPercent));
    return 0;
}

// --- Through the daemon ---------------------------------------------------------------------

// The wire time of one query's round at 115,200 bit/s, 8N1: its requests and the reply to the
// last, four bytes each and ten bit times a byte; the other replies cross while requests do.
double roundWireMs(int lines) {
    constexpr double kBitTimesPerPacket = 4 * 10;
    return (lines * 8 + 1) * kBitTimesPerPacket / 115200 * 1000;
}

std::vector<double> wallMs(const std::string& reports) {
    std::vector<double> values = valuesOf(readReports(reports), "wall_us");
    for (double& value : values) value /= 1000;
    return values;
}

int daemonQuery(int lines, int wrong, const std::string& queriesPath, const std::string& floorsPath,
                const std::string& directPath) {
    std::vector<double> queries = wallMs(queriesPath), floors = wallMs(floorsPath),
                        direct = wallMs(directPath);
    // The round alone: each query less the process start and exit of the run beside it.
    std::vector<double> rounds;
    for (size_t i = 0; i < std::min(queries.size(), floors.size()); ++i)
        rounds.push_back(queries[i] - floors[i]);
    std::sort(queries.begin(), queries.end());
    std::sort(direct.begin(), direct.end());
    const double wire = roundWireMs(lines);
    const double median = quantile(queries, 0.5);
    std::string figure = format(
        "median %.1f ms = %.2f × wire time, p99 %.1f ms (%zu queries, the whole process); the "
        "round alone, less `vantorel-panel -V` run beside each: median %.1f ms",
        median, median / wire, quantile(queries, 0.99), queries.size(), summarise(rounds).median);
    if (wrong != 0) figure += format("; %d wrong answers", wrong);
    row(format("Query through the daemon, %d scan lines, simulator at line rate", lines), figure,
        format("≤ 1.2 × %.1f ms wire time = %.1f ms", wire, 1.2 * wire),
        verdict(wrong == 0 && median <= 1.2 * wire));
    row("The same query without the daemon, at line rate",
        format("median %.1f ms, p99 %.1f ms (%zu queries): %.1f × through the daemon",
               quantile(direct, 0.5), quantile(direct, 0.99), direct.size(),
               quantile(direct, 0.5) / median));
    return 0;
}

// VmRSS, VmHWM and RssAnon of /proc/PID/status, in KiB.
int daemonMemory(const std::string& pid) {
    std::map<std::string, long> kib;
    for (const std::string& line : linesOf("/proc/" + pid + "/status")) {
        std::istringstream fields(line);
        std::string key;
        long value = 0;
        if (fields >> key >> value) kib[key] = value;
    }
    row("Resident memory of the daemon, after the runs above",
        format("%ld KiB (peak %ld KiB; anonymous %ld KiB)", kib["VmRSS:"], kib["VmHWM:"],
               kib["RssAnon:"]));
    return 0;
}

// --- Binary size and the in-process benchmarks --------------------------------------------

long long sizeOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) cannotRead(path);
    return static_cast<long long>(st.st_size);
}

int size(const std::string& binary, const std::string& stripped) {
    const long long bytes = sizeOf(stripped);
    row("Binary size, stripped", format("%lld bytes (%.1f KiB; unstripped %lld bytes)", bytes,
                                        static_cast<double>(bytes) / 1024, sizeOf(binary)));
    return 0;
}

std::vector<std::string> csvFields(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) {
        field.erase(std::remove(field.begin(), field.end(), '"'), field.end());
        fields.push_back(field);
    }
    return fields;
}

// Google Benchmark's CSV: the median of each benchmark's repetitions, by column name.
class BenchmarkTable {
  public:
    explicit BenchmarkTable(const std::string& path) {
        for (const std::string& line : linesOf(path)) {
            const std::vector<std::string> fields = csvFields(line);
            if (columns.empty() && !fields.empty() && fields[0] == "name") {
                for (size_t i = 0; i < fields.size(); ++i) columns[fields[i]] = i;
            } else if (!columns.empty() && !fields.empty()) {
                rows[fields[0]] = fields;
            }
        }
    }
    double median(const std::string& benchmark, const std::string& column) const {
        const auto found = rows.find(benchmark + "_median");
        const auto at = columns.find(column);
        if (found == rows.end() || at == columns.end() || at->second >= found->second.size())
            return NAN;
        return std::atof(found->second[at->second].c_str());
    }

  private:
    std::map<std::string, size_t> columns;
    std::map<std::string, std::vector<std::string>> rows;
};

int receiveBench(const std::string& csv) {
    const BenchmarkTable table(csv);
    const double mixed = table.median("BM_ReceiveMixed", "x_line_rate");
    row("Receive path in process: mixed messages and noise",
        format("%.1f MB/s = %.0f × line rate (%.1f M messages/s; CPU time, median of 5)",
               table.median("BM_ReceiveMixed", "bytes_per_second") / 1e6, mixed,
               table.median("BM_ReceiveMixed", "messages") / 1e6),
        "≥ 10,000 × line rate", verdict(mixed >= 10000));
    row("Receive path: switch replies only / framing alone",
        format("%.0f × / %.0f × line rate", table.median("BM_ReceiveSwitchReplies", "x_line_rate"),
               table.median("BM_FramingOnly", "x_line_rate")));
    const double pty = table.median("BM_SendSwitchRequests/pty/real_time", "items_per_second");
    const double null = table.median("BM_SendSwitchRequests/null/real_time", "items_per_second");
    row("Send path in process: switch requests",
        format("%.0f k packets/s to a pty (%.0f × line rate), %.0f k packets/s to /dev/null "
               "(wall clock; one write() per packet)",
               pty / 1e3, pty / kLinePackets, null / 1e3));
    const double mixedSend = table.median("BM_SendMixedCommands/pty/real_time", "items_per_second");
    row("Send path: one of each kind of command, to a pty",
        format("%.0f k packets/s (%.0f × line rate)", mixedSend / 1e3, mixedSend / kLinePackets));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const int args = argc - 2;
    char** arg = argv + 2;
    if (what == "query-wall" && args == 4)
        return queryWall(arg[0], std::atoi(arg[1]), arg[2], arg[3]);
    if (what == "query-cost" && args == 4) return queryCost(arg[0], arg[1], arg[2], arg[3]);
    if (what == "makeup" && args == 1) return makeup(arg[0]);
    if (what == "static" && args == 2) return staticQueries(arg[0], arg[1]);
    for (const PowerOffRow& which : kPowerOffRows) {
        if (what == which.kind && args >= 1 && args % 2 == 1)
            return poweroff(which, std::atoi(arg[0]), arg + 1, args - 1);
    }
    if (what == "daemon-query" && args == 5)
        return daemonQuery(std::atoi(arg[0]), std::atoi(arg[1]), arg[2], arg[3], arg[4]);
    for (const CpuRow& which : kCpuRows) {
        if (what == which.what && args == 3 && arg[0] == std::string(which.kind))
            return cpuShare(which, arg[1], std::atof(arg[2]));
    }
    if (what == "daemon-memory" && args == 1) return daemonMemory(arg[0]);
    if (what == "size" && args == 2) return size(arg[0], arg[1]);
    if (what == "receive-bench" && args == 1) return receiveBench(arg[0]);
    std::fprintf(stderr,
                 "usage: vantorel-bench-figures query-wall|query-cost|makeup|static|"
                 "poweroff|poweroff-daemon|daemon-query|wait-cpu|daemon-cpu|daemon-memory|size|"
                 "receive-bench ARG... (see bench/figures.cpp)\n");
    return 2;
}
