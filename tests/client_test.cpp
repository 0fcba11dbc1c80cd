// The daemon's client against a stand-in daemon on a Unix socket in the test's own directory:
// where it looks for the socket, what tells "no daemon" apart, and how it reads the daemon's
// lines (the greeting, answers matched by id, events kept in order, bounded waits).

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/client/cPaneldClient.h"
#include "app/client/cPaneldConnector.h"
#include "app/protocol/JsonResults.h"

#include "tests/support/PanelRun.h"
#include "tests/support/TestAccounts.h"
#include "tests/support/TestEnv.h"

namespace {

using Json = nlohmann::ordered_json;

// A listening socket in a fresh directory, and the one connection it accepted.
class FakeDaemon {
  public:
    FakeDaemon() {
        char dir[] = "/tmp/vantorel-client-XXXXXX";
        if (mkdtemp(dir) != nullptr) directory = dir;
        path = directory + "/panel.sock";
    }
    ~FakeDaemon() {
        if (connection >= 0) close(connection);
        if (listener >= 0) close(listener);
        unlink(path.c_str());
        rmdir(directory.c_str());
    }
    // Bound, and listening unless told otherwise.
    bool bind(bool listen = true) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return listener >= 0 &&
               ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
                   0 &&
               (!listen || ::listen(listener, 4) == 0);
    }
    bool accept() {
        connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return connection >= 0;
    }
    void say(const std::string& text) const {
        ASSERT_EQ(write(connection, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // One line the client sent.
    std::string heard() const {
        std::string line;
        char c = 0;
        while (read(connection, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void hangUp() {
        close(connection);
        connection = -1;
    }

    int listenerFd() const { return listener; }
    int connectionFd() const { return connection; }

    std::string directory;
    std::string path;

  private:
    int listener = -1;
    int connection = -1;
};

const std::string kHello =
    R"({"class":"hello","protocol":1,"daemon":"1.0.0","device":"/dev/ttymxc2",)"
    R"("subcpu":{"answered":true,"major":1,"minor":5,"build":12}})"
    "\n";

TEST(PaneldClient, FindsTheSocketByOptionThenEnvironmentThenDefault) {
    unsetenv(cPaneldClient::kSocketVariable);
    EXPECT_EQ(cPaneldClient::socketPath(""), "/run/vantorel-panel/panel.sock");
    setenv(cPaneldClient::kSocketVariable, "/tmp/from-env.sock", 1);
    EXPECT_EQ(cPaneldClient::socketPath(""), "/tmp/from-env.sock");
    EXPECT_EQ(cPaneldClient::socketPath("/tmp/given.sock"), "/tmp/given.sock");
    setenv(cPaneldClient::kSocketVariable, "", 1);
    EXPECT_EQ(cPaneldClient::socketPath(""), "/run/vantorel-panel/panel.sock");
    unsetenv(cPaneldClient::kSocketVariable);
}

// What counts as "no daemon": the programs then open the line themselves.
TEST(PaneldClient, NoSocketOrNoListenerIsNoDaemon) {
    FakeDaemon none;
    cPaneldClient client;
    EXPECT_FALSE(client.connect(none.path));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(none.bind(false));
    EXPECT_FALSE(client.connect(none.path));
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(client.fd(), -1);
}

TEST(PaneldClient, ReadsTheGreetingAndMatchesAnswersById) {
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.bind());
    cPaneldClient client;
    ASSERT_TRUE(client.connect(daemon.path));
    ASSERT_TRUE(daemon.accept());
    daemon.say(kHello);
    ASSERT_EQ(client.readGreeting(5000), cPaneldClient::RESULT_OK);
    EXPECT_EQ(client.greeting()["subcpu"]["build"], 12);

    // Ahead of the answer: an event, and an answer to some other request.
    daemon.say(R"({"class":"event","time":1.5,"event":"encoder","encoder":3,"delta":-1})"
               "\n"
               R"({"class":"answer","id":99})"
               "\n"
               R"({"class":"answer","id":1,"on":[3,17],"unanswered":[]})"
               "\n");
    Json answer;
    ASSERT_EQ(client.ask({{"request", "switches"}, {"indices", {3, 4, 17}}}, answer, 5000),
              cPaneldClient::RESULT_OK);
    EXPECT_EQ(answer["on"], Json({3, 17}));
    EXPECT_EQ(Json::parse(daemon.heard()),
              Json({{"request", "switches"}, {"indices", {3, 4, 17}}, {"id", 1}}));
    // What came before the answer is there for next(), in order.
    Json message;
    ASSERT_EQ(client.next(message, 0), cPaneldClient::RESULT_OK);
    EXPECT_EQ(message["event"], "encoder");
    ASSERT_EQ(client.next(message, 0), cPaneldClient::RESULT_OK);
    EXPECT_EQ(message["id"], 99);
    // The next request has the next id; an error answers it as well as an answer would.
    daemon.say(R"({"class":"error","id":2,"error":"no-link","message":"the line is not open"})"
               "\n");
    ASSERT_EQ(client.ask({{"request", "info"}}, answer, 5000), cPaneldClient::RESULT_OK);
    EXPECT_EQ(answer["error"], "no-link");
}

TEST(PaneldClient, WaitsAreBoundedAndEndsAreTold) {
    struct Case {
        const char* name;
        std::string says;  // after the greeting
        bool hangsUp;
        cPaneldClient::eResult result;
    };
    const Case cases[] = {
        {"silence", "", false, cPaneldClient::RESULT_TIMEOUT},
        {"half a line", R"({"class":"answer",)", false, cPaneldClient::RESULT_TIMEOUT},
        {"the daemon goes", "", true, cPaneldClient::RESULT_CLOSED},
        {"not JSON", "hello\n", false, cPaneldClient::RESULT_BAD},
        {"not an object", "[1,2]\n", false, cPaneldClient::RESULT_BAD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDaemon daemon;
        ASSERT_TRUE(daemon.bind());
        cPaneldClient client;
        ASSERT_TRUE(client.connect(daemon.path));
        ASSERT_TRUE(daemon.accept());
        daemon.say(kHello + c.says);
        if (c.hangsUp) daemon.hangUp();
        ASSERT_EQ(client.readGreeting(5000), cPaneldClient::RESULT_OK);
        Json answer;
        const auto start = testenv::Clock::now();
        EXPECT_EQ(client.ask({{"request", "info"}}, answer, 100), c.result);
        // A time-out takes its whole wait, and no more than a loaded host adds.
        if (c.result == cPaneldClient::RESULT_TIMEOUT) {
            EXPECT_GE(testenv::msSince(start), 100 - testenv::kRoundingMs);
        }
        EXPECT_LT(testenv::msSince(start), 5000);
    }
}

TEST(PaneldClient, AGreetingThatIsNoHelloIsRefused) {
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.bind());
    cPaneldClient client;
    ASSERT_TRUE(client.connect(daemon.path));
    ASSERT_TRUE(daemon.accept());
    daemon.say(R"({"class":"error","id":null,"error":"busy","message":"too many clients"})"
               "\n");
    EXPECT_EQ(client.readGreeting(5000), cPaneldClient::RESULT_BAD);
}

// A daemon that plays a script: connection N gets greeting N (the last one for every later
// connection); a "busy" greeting is followed by the close, as the daemon does it; otherwise the
// connection stays and what the client sends is recorded.
class ScriptedDaemon {
  public:
    explicit ScriptedDaemon(std::vector<std::string> greetings) : script(std::move(greetings)) {
        if (!socket.bind()) return;
        server = std::thread([this] { serve(); });
    }
    ~ScriptedDaemon() {
        stopping = true;
        // A connection of its own wakes the accept.
        cPaneldClient waker;
        waker.connect(socket.path);
        if (server.joinable()) server.join();
        for (int fd : open) close(fd);
    }
    int connections() {
        std::lock_guard<std::mutex> lock(mutex);
        return accepted;
    }
    std::string heard() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    FakeDaemon socket;

  private:
    void serve() {
        for (;;) {
            const int fd = accept4(listenerFd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || stopping) {
                if (fd >= 0) close(fd);
                return;
            }
            size_t at = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                at = static_cast<size_t>(accepted++);
            }
            const std::string& line = script[std::min(at, script.size() - 1)];
            if (write(fd, line.data(), line.size()) < 0) {
            }
            if (line.find("\"busy\"") != std::string::npos) {
                close(fd);
                continue;
            }
            open.push_back(fd);
            // What the client sent by now: it sends its request at once after the greeting.
            pollfd ready = {fd, POLLIN, 0};
            char chunk[512];
            if (poll(&ready, 1, 200) > 0) {
                const ssize_t got = read(fd, chunk, sizeof(chunk));
                std::lock_guard<std::mutex> lock(mutex);
                if (got > 0) received.append(chunk, static_cast<size_t>(got));
            }
        }
    }
    int listenerFd() const { return socket.listenerFd(); }

    std::vector<std::string> script;
    std::thread server;
    std::atomic<bool> stopping{false};
    std::vector<int> open;  // server thread only, then the destructor
    std::mutex mutex;
    int accepted = 0;
    std::string received;
};

const std::string kBusy =
    R"({"class":"error","id":null,"error":"busy","message":"too many connections"})"
    "\n";
const std::string kHelloNoLine =
    R"({"class":"hello","protocol":1,"daemon":"1.0.0","device":"/dev/ttymxc2","line_up":false})"
    "\n";
const std::string kHelloLine =
    R"({"class":"hello","protocol":1,"daemon":"1.0.0","device":"/dev/ttymxc2","line_up":true})"
    "\n";

// The decision every program makes: what each answer of a socket leads to, how often it is
// asked, and that nothing that answered ends at the line.
TEST(PaneldConnector, DecidesByWhatTheSocketSays) {
    struct Case {
        const char* name;
        std::vector<std::string> greetings;  // empty: no daemon behind the socket
        int budgetMs;
        bool needsLine;
        cPaneldConnector::eChoice choice;
        int connections;     // how often it connected (-1: not checked)
        const char* whyHas;  // in why() after the choice
    };
    const int forEver = cPaneldConnector::kNoBudget;
    // clang-format off
    const Case cases[] = {
        {"greets",                     {kHello},                    3000, true,  cPaneldConnector::CHOICE_DAEMON, 1, ""},
        {"greets with the line",       {kHelloLine},                3000, true,  cPaneldConnector::CHOICE_DAEMON, 1, ""},
        {"busy, then greets",          {kBusy, kBusy, kHello},      3000, true,  cPaneldConnector::CHOICE_DAEMON, 3, ""},
        {"busy for ever: a query",     {kBusy},                     300,  true,  cPaneldConnector::CHOICE_FAILED, -1, "is busy: too many connections"},
        {"busy, then greets: a waiter", {kBusy, kBusy, kHello},     forEver, false, cPaneldConnector::CHOICE_DAEMON, 3, ""},
        {"no line, then the line",     {kHelloNoLine, kHelloLine},  3000, true,  cPaneldConnector::CHOICE_DAEMON, 2, ""},
        {"no line: a waiter",          {kHelloNoLine},              forEver, false, cPaneldConnector::CHOICE_DAEMON, 1, ""},
        // The daemon's answer to the request then says why.
        {"no line for the budget",     {kHelloNoLine},              300,  true,  cPaneldConnector::CHOICE_DAEMON, -1, "has not got the line"},
        {"not the protocol",           {"hello\n"},                 3000, true,  cPaneldConnector::CHOICE_FAILED, 1, "did not greet"},
        {"not the protocol: a waiter", {"hello\n", kHello},         forEver, false, cPaneldConnector::CHOICE_DAEMON, 2, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon(c.greetings);
        cPaneldConnector connector(daemon.socket.path);
        cPaneldClient client;
        std::vector<std::string> notes;
        const auto start = testenv::Clock::now();
        EXPECT_EQ(connector.choose(client, c.budgetMs, c.needsLine,
                                   [&](const std::string& note) { notes.push_back(note); }),
                  c.choice);
        if (c.connections >= 0) {
            EXPECT_EQ(daemon.connections(), c.connections);
        }
        EXPECT_NE(connector.why().find(c.whyHas), std::string::npos) << connector.why();
        EXPECT_EQ(client.fd() >= 0, c.choice == cPaneldConnector::CHOICE_DAEMON);
        // Said at most once, however often it tried.
        EXPECT_LE(notes.size(), 1u);
        // A budget is kept, with the slack of a loaded host.
        if (c.budgetMs != forEver) {
            EXPECT_LT(testenv::msSince(start), c.budgetMs + 2000);
        }
    }
}

// A job has one budget: what it spent waiting for a daemon to get the line is not given again
// to the no-link answers that follow (it once was: twice the budget in all).
TEST(PaneldConnector, ABudgetSpentWaitingForTheLineIsNotGivenAgain) {
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.bind());
    std::atomic<bool> done{false};
    // Greets without the line, and answers every request that it has none.
    std::thread server([&] {
        while (!done) {
            pollfd ready = {daemon.listenerFd(), POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0 || !daemon.accept()) continue;
            daemon.say(kHelloNoLine);
            for (std::string line; !(line = daemon.heard()).empty();) {
                const Json asked = Json::parse(line, nullptr, false);
                daemon.say(Json({{"class", "error"},
                                 {"id", asked.value("id", Json())},
                                 {"error", "no-link"},
                                 {"message", "waiting"}})
                               .dump() +
                           "\n");
            }
            daemon.hangUp();
        }
    });
    constexpr int kBudgetMs = 2000;
    cPaneldConnector connector(daemon.path);
    cPaneldClient client;
    const auto start = testenv::Clock::now();
    EXPECT_EQ(connector.choose(client, kBudgetMs, true, {}), cPaneldConnector::CHOICE_DAEMON);
    Json answer;
    EXPECT_EQ(connector.askServed(client, {{"request", "switches"}}, answer, 5000, kBudgetMs),
              cPaneldClient::RESULT_OK);
    EXPECT_EQ(answer.value("error", ""), "no-link");
    // The budget and a loaded host's slack; twice the budget is far beyond.
    EXPECT_LT(testenv::msSince(start), kBudgetMs + 1000);
    client.close();
    done = true;
    server.join();
}

TEST(PaneldConnector, NoSocketOrAStaleOneIsTheLine) {
    FakeDaemon none;
    cPaneldClient client;
    cPaneldConnector connector(none.path);
    EXPECT_EQ(connector.choose(client, 3000, true, nullptr), cPaneldConnector::CHOICE_LINE);
    EXPECT_EQ(connector.noDaemonText(),
              "nor is there a panel daemon at " + none.path + ": No such file or directory");
    // A socket left behind by a daemon that is gone: nobody accepts on it.
    ASSERT_TRUE(none.bind(false));
    EXPECT_EQ(connector.choose(client, cPaneldConnector::kNoBudget, false, nullptr),
              cPaneldConnector::CHOICE_LINE);
    EXPECT_EQ(connector.noDaemonText(),
              "nor is there a panel daemon at " + none.path + ": Connection refused");
    EXPECT_EQ(client.fd(), -1);
    // The default socket, or one from an environment that points nowhere, adds nothing to the
    // line's own fault.
    setenv(cPaneldClient::kSocketVariable, "/nonexistent/vantorel-client/panel.sock", 1);
    cPaneldConnector fromEnvironment("");
    EXPECT_EQ(fromEnvironment.choose(client, 3000, true, nullptr), cPaneldConnector::CHOICE_LINE);
    EXPECT_EQ(fromEnvironment.noDaemonText(), "");
}

// A user the socket's mode keeps out learns it at once, with the group to join, and is not sent
// to the line (which the daemon holds).
TEST(PaneldConnector, ASocketThatRefusesTheUserNamesTheGroup) {
    ScriptedDaemon daemon({kHello});
    ASSERT_EQ(chmod(daemon.socket.path.c_str(), 0600), 0);
    ASSERT_EQ(chmod(daemon.socket.directory.c_str(), 0755), 0);
    testenv::Account outsider;
    outsider.name = "nobody";
    outsider.uid = 65534;
    outsider.gid = 65534;
    const testenv::Account* as = geteuid() == 0 ? &outsider : nullptr;
    const std::string result = testenv::runAs(as, [&] {
        cPaneldConnector connector(daemon.socket.path);
        cPaneldClient client;
        const auto start = testenv::Clock::now();
        const cPaneldConnector::eChoice choice = connector.choose(client, 3000, true, nullptr);
        if (choice != cPaneldConnector::CHOICE_FAILED) return std::string("not refused");
        // At once: no retry for a right that a retry does not give.
        if (testenv::msSince(start) > 1000) return std::string("tried again");
        return connector.why();
    });
    EXPECT_EQ(result, "cannot use the panel daemon at " + daemon.socket.path +
                          ": Permission denied; its users are the members of the group "
                          "vantorel-panel");
    EXPECT_EQ(daemon.connections(), 0);
}

// Whoever listens at the socket answers the power-off wait: a listener of another user than
// root or the client's own is not believed, by a job nor by a waiter that looks for a daemon.
TEST(PaneldConnector, AListenerOfAnotherUserIsNotTheDaemon) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    FakeDaemon place;
    ASSERT_EQ(chmod(place.directory.c_str(), 0777), 0);
    const std::string stop = place.directory + "/stop";
    testenv::Account outsider;
    outsider.name = "nobody";
    outsider.uid = 65534;
    outsider.gid = 65534;
    std::string planted;
    // Greets every connection as the daemon would, until told to stop.
    std::thread listener([&] {
        planted = testenv::runAs(&outsider, [&] {
            if (!place.bind()) return std::string("cannot listen");
            while (access(stop.c_str(), F_OK) != 0) {
                pollfd ready = {place.listenerFd(), POLLIN, 0};
                if (poll(&ready, 1, 50) <= 0 || !place.accept()) continue;
                send(place.connectionFd(), kHelloLine.data(), kHelloLine.size(), MSG_NOSIGNAL);
                place.hangUp();
            }
            return std::string();
        });
    });
    ASSERT_TRUE(testenv::eventually([&] {
        cPaneldClient probe;
        return probe.connect(place.path);
    }));
    cPaneldConnector connector(place.path);
    cPaneldClient client;
    EXPECT_EQ(connector.choose(client, 300, true, nullptr), cPaneldConnector::CHOICE_FAILED);
    EXPECT_NE(connector.why().find("runs as user 65534, neither root nor this user"),
              std::string::npos)
        << connector.why();
    EXPECT_FALSE(connector.handOver(client));
    close(open(stop.c_str(), O_CREAT | O_WRONLY, 0600));
    listener.join();
    unlink(stop.c_str());
    EXPECT_EQ(planted, "");
}

// A direct waiter's look: a daemon that greets, with the line or without, is asked for the
// wait at once; a full one is not.
TEST(PaneldConnector, HandOverAsksTheWaitOfADaemonThatGreets) {
    struct Case {
        const char* name;
        std::string greeting;
        bool handsOver;
    };
    const Case cases[] = {{"with the line", kHelloLine, true},
                          {"without the line", kHelloNoLine, true},
                          {"busy", kBusy, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedDaemon daemon({c.greeting});
        cPaneldConnector connector(daemon.socket.path);
        cPaneldClient client;
        EXPECT_EQ(connector.handOver(client), c.handsOver);
        if (c.handsOver) {
            ASSERT_TRUE(testenv::eventually([&] { return !daemon.heard().empty(); }));
            EXPECT_EQ(Json::parse(daemon.heard()), Json({{"request", "wait-poweroff"}, {"id", 1}}));
        }
    }
}

// The wait through the daemon: the answer to the wait handed over ends it; a lost daemon and
// an error answer are asked again on a new connection, never given up.
TEST(PaneldConnector, TheWaitThroughTheDaemonEndsOnlyOnTheRequest) {
    FakeDaemon daemon;
    ASSERT_TRUE(daemon.bind());
    cPaneldConnector connector(daemon.path);
    std::vector<std::string> notes;
    std::thread waiter([&] {
        cPaneldClient client;
        ASSERT_TRUE(connector.handOver(client));
        connector.waitThroughDaemon(client,
                                    [&](const std::string& note) { notes.push_back(note); });
    });
    // Each connection: the greeting, then the wait asked; the answer goes to its id.
    const auto askedOnANewConnection = [&daemon] {
        EXPECT_TRUE(daemon.accept());
        daemon.say(kHello);
        const Json asked = Json::parse(daemon.heard(), nullptr, false);
        EXPECT_EQ(asked.value("request", ""), "wait-poweroff");
        return asked.value("id", Json());
    };
    askedOnANewConnection();
    daemon.hangUp();
    const Json second = askedOnANewConnection();
    daemon.say(
        Json({{"class", "error"}, {"id", second}, {"error", "no-link"}, {"message", "waiting"}})
            .dump() +
        "\n");
    const Json third = askedOnANewConnection();
    daemon.say(Json({{"class", "answer"}, {"id", third}, {"poweroff", true}}).dump() + "\n");
    waiter.join();
    EXPECT_EQ(
        notes,
        (std::vector<std::string>{
            "lost the daemon at " + daemon.path + "; connecting again until it is back",
            "the daemon at " + daemon.path + " answered: waiting (its no-link); asking again"}));
}

// Whatever a daemon sends, no exception leaves the client and the members read by type.
TEST(PaneldClient, NoLineADaemonSendsThrows) {
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string lines[] = {
        R"({"class":5})",
        R"({"class":null,"id":1})",
        R"({"class":"answer","id":1,"on":"3,17","poweroff":"yes","lost":-1})",
        R"({"class":{"a":1},"error":7,"message":[1]})",
        R"({"class":"answer","id":1,"major":1e300,"minor":18446744073709551615})",
        R"({"class":"error","id":null,"error":"busy","message":42})",
        "{\"class\":\"hello\",\"device\":\"\xff\"}",
        deep,
        R"({"a":)" + deep + "}",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line.substr(0, 60));
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        cPaneldClient client;
        client.adopt(ends[0]);
        const std::string text = line + "\n" + line + "\n";
        ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(ends[1]);
        cPaneldConnector connector("/nonexistent/vantorel-client/panel.sock");
        Json message;
        EXPECT_NO_THROW({
            connector.judge(client, client.readGreeting(1000));
            client.adopt(-1);
        });
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        client.adopt(ends[0]);
        ASSERT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(ends[1]);
        EXPECT_NO_THROW({
            client.ask({{"request", "info"}}, message, 1000);
            protocol::textOf(message, "class");
            protocol::flagOf(message, "poweroff", false);
            protocol::numberOf(message, "major", -1);
            client.next(message, 0);
        });
    }
    // A member of another type reads as the fallback.
    const Json odd = Json::parse(R"({"class":5,"line_up":"no","lost":"many","big":1e300})");
    EXPECT_EQ(protocol::textOf(odd, "class", "none"), "none");
    EXPECT_TRUE(protocol::flagOf(odd, "line_up", true));
    EXPECT_EQ(protocol::numberOf(odd, "lost", 7), 7);
    EXPECT_EQ(protocol::numberOf(odd, "big", -1), -1);
}

}  // namespace
