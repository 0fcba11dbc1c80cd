// Fuzzes the clients' side of a conversation with vantorel-paneld: the bytes are what a daemon
// sends, read through a socket pair by the client library as the tool and the toolbox read
// them: the greeting judged by the one rule that decides between daemon and line
// (cPaneldConnector::judge), the greeting and every answer read back into the typed results
// of the requests a client asks (protocol::helloFromJson, protocol::resultFromJson), then every
// further line as the toolbox's monitor prints it (protocol::eventFromJson, then both monitor
// forms). Nothing may throw, crash or hang; a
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
#include "app/protocol/JsonResults.h"
#include "app/protocol/ProtocolNames.h"
#include "app/protocol/Request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Json = nlohmann::ordered_json;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "client_fuzz: %s\n", what);
    __builtin_trap();
}

// What the toolbox and the tool read of an answer: the result of each request they ask, and
// the result written again as the toolbox prints it.
void readAnswer(const Json& answer) {
    protocol::QueryRequest switches;
    switches.indices = {17, 3};
    protocol::QueryRequest gpio;
    gpio.kind = protocol::QueryKind::Gpio;
    gpio.indices = {2, 9};
    const protocol::Request asked[] = {protocol::InfoRequest{}, switches, gpio,
                                       protocol::StatusRequest{}, protocol::WaitPowerOffRequest{}};
    for (const protocol::Request& request : asked)
        protocol::resultObjectLine(protocol::resultFromJson(answer, request));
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
    protocol::Hello greeting;
    if (!protocol::helloFromJson(hello, greeting)) fail("a hello that reads as no greeting");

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
