// The simulated front-panel sub-CPU: a peer on a pseudo-terminal for tests and demos.
#include <cstdio>
#include <signal.h>
#include <string>
#include <utility>

#include "base/cStdStreams.h"

#include "sim/CaptureReplay.h"
#include "sim/ControlSocket.h"
#include "sim/Scenario.h"
#include "sim/SimLoop.h"
#include "sim/SimOptions.h"

int main(int argc, char** argv) {
    if (!cStdStreams::ensureOpen()) return 1;
    sim::SimOptions options;
    std::string message;
    switch (sim::parseSimOptions(argc, argv, options, message)) {
        case sim::ParseResult::Help:
            std::fputs(sim::simUsage().c_str(), stdout);
            return 0;
        case sim::ParseResult::Version:
            std::puts("vantorel-subcpu-sim " VANTOREL_VERSION);
            return 0;
        case sim::ParseResult::Bad:
            std::fprintf(stderr, "vantorel-subcpu-sim: %s (see --help)\n", message.c_str());
            return 2;
        case sim::ParseResult::Connect:
            return sim::runControlClient(options.connectPath, options.commandWords);
        case sim::ParseResult::Run:
            break;
    }
    // A broken scenario is refused before anything starts, like a bad command line.
    sim::Scenario scenario;
    if (!options.scenarioPath.empty()) {
        const std::string problem = scenario.load(options.scenarioPath);
        if (!problem.empty()) {
            std::fprintf(stderr, "vantorel-subcpu-sim: scenario %s\n", problem.c_str());
            return 2;
        }
    }
    // So is a capture to replay that cannot be played as it stands.
    sim::CaptureReplay replay;
    if (!options.replayPath.empty()) {
        replay.setSpeed(options.replaySpeed);
        const std::string problem = replay.load(options.replayPath, options.replayLoop);
        if (!problem.empty()) {
            std::fprintf(stderr, "vantorel-subcpu-sim: replay %s\n", problem.c_str());
            return 2;
        }
    }
    // A reader of the ready line or of the answers that went away must not kill us with
    // the link in place.
    signal(SIGPIPE, SIG_IGN);

    sim::SimLoop loop(options, std::move(scenario), std::move(replay));
    std::string error = loop.setUp();
    if (!error.empty()) {
        std::fprintf(stderr, "vantorel-subcpu-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready %s\n", loop.slavePath().c_str());
    std::fflush(stdout);
    return loop.run();
}
