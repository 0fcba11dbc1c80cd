// The daemon's client against a stand-in daemon on a Unix socket in the test's own directory:
// where it looks for the socket, what tells "no daemon" apart, and how it reads the daemon's
// lines (the greeting, answers matched by id, events kept in order, bounded waits).

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "app/client/cPaneldClient.h"

#include "tests/support/PanelRun.h"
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

}  // namespace
