// Fuzzes the clients' side of a conversation with vantorel-paneld: the bytes are what a daemon
// sends, read through a socket pair by the client library as the tool and the toolbox read
// them: the greeting judged by the one rule that decides between daemon and line
// (cPaneldConnector::judge), a query asked and its answer read member by member, the hand-over
// of a power-off wait and its answer, then every further line as the toolbox's monitor prints
// it (protocol::eventFromJson, then both monitor forms). Nothing may throw, crash or hang; a
// greeting judged as serving must be a hello, and one judged busy the daemon's busy error.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "app/client/cPaneldClient.h"
#include "app/client/cPaneldConnector.h"
#include "app/protocol/EventFormat.h"
#include "app/protocol/ProtocolNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "client_fuzz: %s\n", what);
    __builtin_trap();
}

// What the toolbox and the tool read of an answer, by type.
void readAnswer(const Json& answer) {
    cPaneldClient::textOf(answer, "class");
    cPaneldClient::textOf(answer, "error");
    cPaneldClient::textOf(answer, "message", "none");
    cPaneldClient::flagOf(answer, "poweroff", false);
    cPaneldClient::flagOf(answer, "line_up", true);
    cPaneldClient::numberOf(answer, "major", -1);
    cPaneldClient::numberOf(answer, "lost", 0);
    const auto on = answer.find("on");
    if (on != answer.end() && on->is_array()) {
        for (const Json& index : *on) {
            if (index.is_number_integer()) index.get<long long>();
        }
    }
}

}  // namespace

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("no socket pair");
    // The whole of the daemon's side is there before the client reads: no wait but the
    // client's own, and the end of it tells the client the daemon closed.
    for (size_t done = 0; done < size;) {
        const ssize_t written = write(ends[1], data + done, size - done);
        if (written <= 0) fail("the input does not fit the socket pair");
        done += static_cast<size_t>(written);
    }
    close(ends[1]);

    cPaneldClient client;
    client.adopt(ends[0]);
    cPaneldConnector connector("/nonexistent/client-fuzz/panel.sock");
    const cPaneldConnector::eLook look = connector.judge(client, client.readGreeting(0));
    const Json& hello = client.greeting();
    if ((look == cPaneldConnector::LOOK_SERVES || look == cPaneldConnector::LOOK_NO_LINE) &&
        hello.value("class", Json()) != "hello") {
        fail("served by a greeting that is no hello");
    }
    if (look == cPaneldConnector::LOOK_BUSY && hello.value("error", Json()) != "busy")
        fail("busy without the busy error");
    if (look != cPaneldConnector::LOOK_SERVES && look != cPaneldConnector::LOOK_NO_LINE) return 0;
    if (client.fd() < 0) fail("a serving daemon's connection was closed");

    Json answer;
    // A budget of 0: a no-link answer is not asked again here.
    connector.askServed(
        client, {{"request", protocol::kRequestSwitches}, {"indices", {3, 17}}, {"wait_ms", 1500}},
        answer, 0, 0);
    readAnswer(answer);
    answer = nullptr;
    client.ask({{"request", protocol::kRequestWaitPowerOff}}, answer, 0);
    readAnswer(answer);
    for (;;) {
        Json message;
        if (client.next(message, 0) != cPaneldClient::RESULT_OK) break;
        readAnswer(message);
        panel::Event event;
        if (protocol::eventFromJson(message, event)) {
            protocol::monitorLine(event, protocol::MonitorForm::Text, true);
            protocol::monitorLine(event, protocol::MonitorForm::Json, true);
        }
    }
    return 0;
}
