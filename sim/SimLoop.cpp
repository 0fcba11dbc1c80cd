#include "sim/SimLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr size_t kReadChunk = 4096;
// Beyond this many bytes already written, the front of the output buffer is given back.
constexpr size_t kCompactAfter = 64 * 1024;
// At line rate, more than this queued means the sub-CPU sends faster than the wire: the
// event stream then waits, as on a real UART whose transmitter is full.
constexpr size_t kPacedBacklog = 64;
// Bytes the host has written can reach the master's read buffer a little late: the kernel
// moves them there in a worker of its own. A stretch of the line that runs dry goes on if
// more bytes turn up within this time; after it, the line counts as idle in between.
constexpr auto kRefillGrace = std::chrono::milliseconds(5);

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

void writeLine(int fd, const std::string& text) {
    const std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads the answers any more
        done += static_cast<size_t>(n);
    }
}

timespec timeoutUntil(SimLoop::Clock::time_point deadline, SimLoop::Clock::time_point now) {
    const auto left = std::max(deadline - now, SimLoop::Clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

SimLoop::SimLoop(const SimOptions& settings, Scenario script, CaptureReplay captureReplay)
    : options(settings),
      start(Clock::now()),
      log(start),
      replay(std::move(captureReplay)),
      simulator(options, *this, start, options.replayPath.empty() ? nullptr : &replay),
      scenario(std::move(script)),
      runStep([this](const Command& command) { return carryOut(command); }) {
    if (options.decode) log.decodeMessages();
    scenario.start(start);
}

std::string SimLoop::setUp() {
    std::string error = signals.setUp();
    if (error.empty() && !options.logPath.empty()) error = log.open(options.logPath);
    if (error.empty() && !options.controlPath.empty())
        error = control.listenAt(options.controlPath);
    if (error.empty()) error = pty.open();
    if (error.empty() && !options.capturePath.empty()) error = openCapture();
    if (!error.empty()) return error;
    // Never block the loop on a host that doesn't read: its bytes wait in output.
    int flags = fcntl(pty.master(), F_GETFL);
    if (flags < 0 || fcntl(pty.master(), F_SETFL, flags | O_NONBLOCK) != 0)
        return systemError("fcntl on the pty master");
    // Without a slave held open the master would see a hang-up between host sessions, and
    // the line would echo what we send until the host sets raw mode.
    error = pty.holdSlaveRaw();
    if (error.empty() && !options.linkPath.empty()) error = pty.linkAt(options.linkPath);
    // Commands on a terminal from the background get end of input instead of a stop.
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTTOU, SIG_IGN);
    return error;
}

std::string SimLoop::openCapture() {
    capture::CaptureHeader header;
    header.device = options.linkPath.empty() ? pty.slavePath() : options.linkPath;
    header.line = options.lineRate ? "115200 8N1" : "pseudo-terminal, not paced";
    header.recorder = "vantorel-subcpu-sim " VANTOREL_VERSION;
    const auto& version = options.state.version;
    header.subcpu = std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
                    std::to_string(version[2]);
    // The wall clock of the steady start, as near as two reads of the clocks come.
    const auto sinceStart = Clock::now() - start;
    clock_gettime(CLOCK_REALTIME, &header.start);
    const long long startNs =
        static_cast<long long>(header.start.tv_sec) * 1000000000 + header.start.tv_nsec -
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart).count();
    header.start = {static_cast<time_t>(startNs / 1000000000),
                    static_cast<long>(startNs % 1000000000)};
    header.hasStart = true;
    capture = std::make_unique<SimCapture>(start, header);
    return capture->open(options.capturePath);
}

int SimLoop::run() {
    while (!quitting) {
        auto now = Clock::now();
        if (options.lineRate) readHostPaced(now);
        scenario.tick(now, runStep);
        simulator.tick(now, lineBusy());
        flushOutput(now);
        if (quitting) break;
        std::vector<pollfd> fds = pollSet();
        const auto deadline = nextDeadline(now);
        const timespec timeout = deadline ? timeoutUntil(*deadline, Clock::now()) : timespec{};
        const int ready = ppoll(fds.data(), fds.size(), deadline ? &timeout : nullptr, nullptr);
        if (ready < 0 && errno != EINTR) fail(systemError("poll"));
        if (ready <= 0) continue;
        if (fds[0].revents != 0) break;  // SIGTERM or SIGINT
        serve(fds);
    }
    return exitStatus;
}

bool SimLoop::lineBusy() const {
    if (!options.lineRate) return backlogged();
    return txBlocked || output.size() - sent > kPacedBacklog;
}

std::optional<SimLoop::Clock::time_point> SimLoop::nextDeadline(Clock::time_point now) const {
    auto next = simulator.nextDeadline(lineBusy());
    auto consider = [&next](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    if (auto step = scenario.nextDeadline()) consider(*step);
    if (options.lineRate && lineOpen()) {
        if (rxDrySince) {
            consider(*rxDrySince + kRefillGrace);
        } else if (rxPacer.active()) {
            consider(rxPacer.nextByteAt());
        }
        if (backlogged() && !txBlocked) consider(txPacer.active() ? txPacer.nextByteAt() : now);
    }
    return next;
}

// In this order: the signal pipe, the pty master, standard input, the control socket.
std::vector<pollfd> SimLoop::pollSet() const {
    std::vector<pollfd> fds = {{signals.fd(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    if (lineOpen()) {
        // At line rate, bytes already waiting are taken by the clock, not by readiness.
        const bool takeWhenReady = !options.lineRate || !rxPacer.active() || rxDrySince;
        const bool waitForRoom = backlogged() && (!options.lineRate || txBlocked);
        fds[1] = {pty.master(),
                  static_cast<short>((takeWhenReady ? POLLIN : 0) | (waitForRoom ? POLLOUT : 0)),
                  0};
    }
    if (readingStdin) fds[2] = {STDIN_FILENO, POLLIN, 0};
    control.addPollFds(fds);
    return fds;
}

void SimLoop::serve(const std::vector<pollfd>& fds) {
    const auto now = Clock::now();
    const short line = fds[1].revents;
    if (lineOpen() && (line & POLLOUT)) txBlocked = false;
    if (lineOpen() && (line & (POLLIN | POLLHUP | POLLERR))) {
        if (options.lineRate && !(line & (POLLHUP | POLLERR))) {
            // Within the grace (see readHostPaced) the stretch goes on; otherwise a new one
            // begins: the bytes are taken once they have crossed the wire.
            rxDrySince.reset();
            rxPacer.begin(now);
        } else {
            readHost();
        }
    }
    if (fds[2].revents & POLLNVAL)
        readingStdin = false;
    else if (fds[2].revents != 0)
        readCommands();
    control.serve(fds.data() + 3, [this](const LineReader::Line& l) { return answer(l); });
}

void SimLoop::readHost() {
    uint8_t buffer[kReadChunk];
    ssize_t n = read(pty.master(), buffer, sizeof(buffer));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        // Only when no slave is open; we hold one, so something is badly wrong.
        fail(n == 0 ? std::string("pty master: end of file") : systemError("reading pty master"));
        return;
    }
    takeFromHost(buffer, static_cast<size_t>(n));
}

// Reads only the bytes that have crossed the wire by now: the rest stays in the pty, as it
// would stay in the host's UART, so a host that looks at its output queue sees it draining
// at the line's pace.
void SimLoop::readHostPaced(Clock::time_point now) {
    int waiting = 0;
    if (rxDrySince && now >= *rxDrySince + kRefillGrace) {
        // Bytes found now may have come at any time since: held up ourselves, we cannot
        // tell, and going on with the stretch never takes them faster than the line.
        if (ioctl(pty.master(), FIONREAD, &waiting) != 0 || waiting == 0) rxPacer.end();
        rxDrySince.reset();
    }
    if (!lineOpen() || !rxPacer.active() || rxDrySince) return;
    const size_t due = std::min(rxPacer.allowance(now), kReadChunk);
    if (due == 0) return;
    uint8_t buffer[kReadChunk];
    ssize_t n = read(pty.master(), buffer, due);
    if (n < 0 && errno == EINTR) return;
    if (n < 0 && errno != EAGAIN) {
        fail(systemError("reading pty master"));
        return;
    }
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    rxPacer.took(got);
    if (got < due || ioctl(pty.master(), FIONREAD, &waiting) != 0 || waiting == 0) rxDrySince = now;
    takeFromHost(buffer, got);
}

void SimLoop::takeFromHost(const uint8_t* bytes, size_t count) {
    Packet packet;
    for (size_t i = 0; i < count && lineOpen(); ++i) {
        const bool complete = framer.push(bytes[i], packet, stray);
        // A byte of no packet is what a host with a stray writer on its line sends (a log
        // line, a puts() on a descriptor that is the device): each gets a line of its own.
        for (const uint8_t byte : stray) log.write("rx stray", &byte, 1);
        if (capture && !stray.empty())
            capture->droppedFromHost(stray, isStatusByte(bytes[i]), Clock::now());
        if (!complete) continue;
        // One moment for the log, the scenario and the reply, so that a step after a wait
        // is never logged before its time.
        const auto now = Clock::now();
        log.write("rx", packet.data(), packet.size(), now);
        if (capture) capture->fromHost(packet, now);
        scenario.onPacket(packet, now, runStep);
        simulator.receive(packet, now);
    }
}

void SimLoop::flushOutput(Clock::time_point now) {
    if (!lineOpen()) return;
    if (!backlogged()) {
        txPacer.end();
    } else if (options.lineRate) {
        if (!txBlocked) {
            txPacer.begin(now);
            const size_t due = std::min(txPacer.allowance(now), output.size() - sent);
            if (due > 0) logUpTo(writtenTotal + due);
            ssize_t n = due == 0 ? 0 : write(pty.master(), output.data() + sent, due);
            if (n < 0 && errno == EAGAIN) {
                // The host stopped reading: wait for room, then start a new stretch.
                txBlocked = true;
                txPacer.end();
            } else if (n < 0 && errno != EINTR) {
                fail(systemError("writing pty master"));
                return;
            } else if (n > 0) {
                txPacer.took(static_cast<size_t>(n));
                sent += static_cast<size_t>(n);
                writtenTotal += static_cast<uint64_t>(n);
            }
        }
    } else {
        while (backlogged()) {
            logUpTo(writtenTotal + (output.size() - sent));
            ssize_t n = write(pty.master(), output.data() + sent, output.size() - sent);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            if (n <= 0) {
                fail(systemError("writing pty master"));
                return;
            }
            sent += static_cast<size_t>(n);
            writtenTotal += static_cast<uint64_t>(n);
        }
    }
    if (!backlogged()) {
        output.clear();
        sent = 0;
    } else if (sent > kCompactAfter) {
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(sent));
        sent = 0;
    }
}

void SimLoop::queue(const char* kind, const uint8_t* bytes, size_t count) {
    output.insert(output.end(), bytes, bytes + count);
    queuedTotal += count;
    unlogged.push_back({queuedTotal, kind, std::vector<uint8_t>(bytes, bytes + count)});
}

// A packet is logged as its last byte is handed to the line: at line rate the log's times
// are then the wire's, and a host that has read a packet finds it in the log already. (A
// write that the pty takes only in part logs a little early; the host isn't reading then.)
void SimLoop::logUpTo(uint64_t end) {
    const auto now = Clock::now();
    while (!unlogged.empty() && unlogged.front().end <= end) {
        const Unlogged& entry = unlogged.front();
        log.write(entry.kind, entry.bytes.data(), entry.bytes.size(), now);
        if (capture) capture->toHost(entry.bytes.data(), entry.bytes.size(), now);
        unlogged.pop_front();
    }
}

void SimLoop::send(const std::vector<uint8_t>& noise, const Packet& packet) {
    if (!lineOpen()) return;
    if (!noise.empty()) queue("noise", noise.data(), noise.size());
    queue("tx", packet.data(), packet.size());
}

void SimLoop::sendRaw(const std::vector<uint8_t>& bytes) {
    if (lineOpen()) queue("raw", bytes.data(), bytes.size());
}

void SimLoop::hangUp() {
    log.write("hangup", nullptr, 0);
    if (capture) capture->hangUp(Clock::now());
    pty.hangUp();
    // Nobody can read them any more.
    output.clear();
    sent = 0;
    unlogged.clear();
    framer.reset();
    rxPacer.end();
    rxDrySince.reset();
    txPacer.end();
}

void SimLoop::note(const char* what) {
    const auto now = Clock::now();
    log.write(what, nullptr, 0, now);
    if (capture) capture->note(std::string("simulator: ") + what, now);
}

void SimLoop::readCommands() {
    std::vector<LineReader::Line> lines;
    readingStdin = stdinReader.readFrom(STDIN_FILENO, lines);
    for (const LineReader::Line& line : lines) writeLine(STDOUT_FILENO, answer(line));
}

std::string SimLoop::answer(const LineReader::Line& line) {
    if (line.tooLong)
        return "error: line longer than " + std::to_string(LineReader::kMaxLine) + " characters";
    Command command;
    std::string problem = parseCommand(line.text, command);
    if (problem.empty()) problem = carryOut(command);
    if (!problem.empty()) return "error: " + problem;
    return command.showsState ? "ok " + simulator.stateText() : "ok";
}

std::string SimLoop::carryOut(const Command& command) {
    const std::string problem = simulator.execute(command);
    // On the line before the next command runs: a hang-up that follows must not swallow it.
    flushOutput(Clock::now());
    return problem;
}

void SimLoop::fail(const std::string& what) {
    std::fprintf(stderr, "vantorel-subcpu-sim: %s\n", what.c_str());
    exitStatus = 1;
    quitting = true;
}

}  // namespace sim
