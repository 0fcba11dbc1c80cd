#include "app/client/cPaneldConnector.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "app/protocol/JsonResults.h"
#include "app/protocol/ProtocolNames.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first pause before a daemon is asked again; it doubles up to kLookoutMs.
constexpr int kFirstBackoffMs = 50;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

cPaneldConnector::cPaneldConnector(const std::string& givenSocket)
    : socketFile(cPaneldClient::socketPath(givenSocket)), given(!givenSocket.empty()) {}

void cPaneldConnector::tell(const Report& note, const std::string& text) {
    if (note) note(text);
}

cPaneldConnector::eLook cPaneldConnector::look(cPaneldClient& client) {
    if (client.connect(socketFile)) {
        if (!trusted(client)) return LOOK_NOT_DAEMON;
        return judge(client, client.readGreeting(kGreetingWaitMs));
    }
    const int error = errno;
    // The socket is there, but not for this user: the line would only fail after it (the
    // daemon holds it), and the user would never learn why.
    if (error == EACCES || error == EPERM) {
        reason = "cannot use the panel daemon at " + socketFile + ": " + std::strerror(error) +
                 "; its users are the members of the group " + protocol::kSocketGroup;
        return LOOK_REFUSED;
    }
    lookError = error;
    reason = "no panel daemon at " + socketFile + ": " + std::strerror(error);
    return LOOK_NONE;
}

bool cPaneldConnector::trusted(cPaneldClient& client) {
    // Whatever listens at the socket answers the power-off wait: a socket in a directory that
    // another user may write could be anybody's. Only root's daemon, or the user's own, is
    // believed.
    const uid_t owner = client.peerUid();
    if (owner == 0 || owner == geteuid()) return true;
    reason = "the process serving " + socketFile + " runs as user " +
             (owner == static_cast<uid_t>(-1) ? std::string("unknown") : std::to_string(owner)) +
             ", neither root nor this user: not taken for the panel daemon";
    client.close();
    return false;
}

cPaneldConnector::eLook cPaneldConnector::judge(cPaneldClient& client,
                                                cPaneldClient::eResult greeted) {
    const nlohmann::ordered_json& hello = client.greeting();
    if (greeted == cPaneldClient::RESULT_OK) {
        // A daemon that does not say has the line.
        if (protocol::flagOf(hello, "line_up", true)) {
            reason.clear();
            return LOOK_SERVES;
        }
        reason = "the panel daemon at " + socketFile + " has not got the line to the sub-CPU";
        return LOOK_NO_LINE;
    }
    eLook found = LOOK_NOT_DAEMON;
    if (greeted == cPaneldClient::RESULT_BAD &&
        protocol::textOf(hello, "class") == protocol::kClassError &&
        protocol::textOf(hello, "error") == protocol::kErrorBusy) {
        found = LOOK_BUSY;
        reason = "the panel daemon at " + socketFile +
                 " is busy: " + protocol::textOf(hello, "message", "no room");
    } else {
        reason =
            "the daemon at " + socketFile + " did not greet: " + cPaneldClient::resultText(greeted);
    }
    client.close();
    return found;
}

cPaneldConnector::eChoice cPaneldConnector::choose(cPaneldClient& client, int budgetMs,
                                                   bool needsLine, const Report& note) {
    const auto start = Clock::now();
    jobStart = start;
    jobStarted = true;
    int backoffMs = kFirstBackoffMs;
    bool told = false;
    for (;;) {
        const eLook found = look(client);
        if (found == LOOK_SERVES) return CHOICE_DAEMON;
        if (found == LOOK_NO_LINE && !needsLine) return CHOICE_DAEMON;
        if (found == LOOK_NONE) return CHOICE_LINE;
        if (found == LOOK_REFUSED) return CHOICE_FAILED;
        if (found == LOOK_NOT_DAEMON && budgetMs != kNoBudget) return CHOICE_FAILED;
        // Full, without the line, or (for a waiter) not greeting: again after a pause.
        if (budgetMs != kNoBudget && msSince(start) + backoffMs > budgetMs) {
            // The daemon's own answer then says why it has no line, as the line would.
            return found == LOOK_NO_LINE ? CHOICE_DAEMON : CHOICE_FAILED;
        }
        client.close();
        if (!told) {
            tell(note, reason + (budgetMs == kNoBudget ? "; trying again until it serves"
                                                       : "; trying again"));
        }
        told = true;
        pause(backoffMs);
        backoffMs = std::min(2 * backoffMs, kLookoutMs);
    }
}

std::string cPaneldConnector::noDaemonText() const {
    if (lookError == 0 || socketFile == cPaneldClient::kDefaultSocket) return {};
    // From the environment it counts where a daemon could be: the directory is there (a
    // mistyped name, a stopped daemon), or a socket nobody accepts on. An environment that
    // points nowhere on purpose (no daemon on this host) adds nothing to the line's fault.
    if (!given && lookError == ENOENT) {
        const size_t slash = socketFile.rfind('/');
        struct stat directory {};
        const std::string parent =
            slash == std::string::npos ? "." : socketFile.substr(0, slash + 1);
        if (stat(parent.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode)) return {};
    }
    return "nor is there a panel daemon at " + socketFile + ": " + std::strerror(lookError);
}

cPaneldClient::eResult cPaneldConnector::askServed(cPaneldClient& client,
                                                   const nlohmann::ordered_json& request,
                                                   nlohmann::ordered_json& answer, int answerWaitMs,
                                                   int budgetMs) {
    const auto start = jobStarted ? jobStart : Clock::now();
    int backoffMs = kFirstBackoffMs;
    for (;;) {
        const cPaneldClient::eResult result = client.ask(request, answer, answerWaitMs);
        if (result != cPaneldClient::RESULT_OK) return result;
        if (protocol::textOf(answer, "error") != protocol::kErrorNoLink) return result;
        if (budgetMs == kNoBudget || msSince(start) + backoffMs > budgetMs) return result;
        pause(backoffMs);
        backoffMs = std::min(2 * backoffMs, kLookoutMs);
    }
}

bool cPaneldConnector::handOver(cPaneldClient& client) {
    const eLook found = look(client);
    // A full daemon cannot take the wait yet: the line stays here until it can.
    if (found != LOOK_SERVES && found != LOOK_NO_LINE) return false;
    nlohmann::ordered_json request = {{"request", protocol::kRequestWaitPowerOff}};
    if (!client.send(request)) {
        client.close();
        return false;
    }
    handedOverId = request["id"];
    return true;
}

void cPaneldConnector::waitThroughDaemon(cPaneldClient& client, const Report& note) {
    bool toldLost = false;
    std::string toldError;
    for (;;) {
        nlohmann::ordered_json answer;
        cPaneldClient::eResult result;
        if (!handedOverId.is_null()) {
            result = client.await(handedOverId, answer, -1);
            handedOverId = nullptr;
        } else {
            result = client.ask({{"request", protocol::kRequestWaitPowerOff}}, answer, -1);
        }
        if (result == cPaneldClient::RESULT_OK && protocol::flagOf(answer, "poweroff", false))
            return;
        if (result == cPaneldClient::RESULT_OK) {
            // An error (or an answer that is no power-off) ends nothing: a waiter that gave
            // up would leave the board on for good. Asked again after a pause.
            const std::string error = protocol::textOf(answer, "error", "answer");
            if (error != toldError) {
                tell(note, "the daemon at " + socketFile +
                               " answered: " + protocol::textOf(answer, "message", error) +
                               " (its " + error + "); asking again");
            }
            toldError = error;
            client.close();
            pause(kLookoutMs);
        } else {
            if (!toldLost) {
                tell(note,
                     "lost the daemon at " + socketFile + "; connecting again until it is back");
            }
            toldLost = true;
        }
        // Once through the daemon, never on the line: a daemon that restarts would find it
        // taken.
        for (;;) {
            const eLook found = look(client);
            if (found == LOOK_SERVES || found == LOOK_NO_LINE) break;
            pause(kLookoutMs);
        }
    }
}
