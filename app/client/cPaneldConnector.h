#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "app/client/cPaneldClient.h"

// The one rule by which every program here decides between vantorel-paneld and the line, and
// the power-off wait through the daemon that every waiter shares:
//   - nothing behind the socket (no file, or nobody accepts on it): no daemon, the line;
//   - a daemon that greets: the daemon;
//   - a daemon that is full ("busy" instead of a greeting), or that has not got the line yet
//     while the job needs it: asked again with a short backoff, within the job's budget (a
//     waiter's has none); never a silent fall to the line once a socket answered;
//   - a socket the user may not connect to: one line naming the group to join, at once;
//   - a socket served by a process of another user than root or this one: not believed.
// No exception leaves it.
class cPaneldConnector {
  public:
    using Report = std::function<void(const std::string&)>;

    // How long a job that ends by itself waits for a daemon that is full or has no line yet:
    // as long as it would wait on the line for a line that another program holds.
    static constexpr int kJobBudgetMs = 3000;
    // The greeting comes at once from a daemon that accepted; a loaded host gets some slack.
    static constexpr int kGreetingWaitMs = 5000;
    // How often a waiter looks for a daemon: the daemon then gets the line within a second.
    static constexpr int kLookoutMs = 500;
    // For ever, as a budget.
    static constexpr int kNoBudget = -1;

    enum eChoice {
        CHOICE_DAEMON,  // connected and greeted; the client is ready for requests
        CHOICE_LINE,    // no daemon: open the line
        CHOICE_FAILED,  // a socket answered but cannot be used; why() says why
    };

    // What one look at the socket found.
    enum eLook {
        LOOK_SERVES,      // greeted, and has the line (or does not say)
        LOOK_NO_LINE,     // greeted, but has not got the line yet
        LOOK_BUSY,        // "busy" instead of a greeting
        LOOK_NONE,        // no socket, or nobody accepts on it
        LOOK_REFUSED,     // not allowed to connect
        LOOK_NOT_DAEMON,  // answered, but not with the daemon's greeting, or not as root or
                          // as this user
    };

    // The socket: the path given, else $VANTOREL_PANEL_SOCKET, else the default.
    explicit cPaneldConnector(const std::string& givenSocket);
    virtual ~cPaneldConnector() = default;

    const std::string& socket() const { return socketFile; }
    // Whether the socket was named on the command line.
    bool socketGiven() const { return given; }

    // One try: connect and read the greeting. client is connected after LOOK_SERVES and
    // LOOK_NO_LINE, closed after the rest; why() says what was found.
    eLook look(cPaneldClient& client);
    // What the greeting (or the lack of one) read by the client says; closes the client
    // unless the daemon serves.
    eLook judge(cPaneldClient& client, cPaneldClient::eResult greeted);
    // The decision for a job. budgetMs bounds the retries for a busy daemon or one without
    // the line (kNoBudget: a waiter's, for ever; a waiter then also tries again on a socket
    // that does not greet). needsLine: the job asks the sub-CPU, so a daemon without the line
    // is waited for; when the budget runs out the daemon is used all the same and its answer
    // says why. note, if set, hears once that the job waits.
    eChoice choose(cPaneldClient& client, int budgetMs, bool needsLine, const Report& note);
    // Why the last look or choice did not end at a serving daemon, as one line.
    const std::string& why() const { return reason; }
    // For a socket named by the user that had no daemon behind it: the line that says so, once
    // the line has failed too (the user may have mistyped the socket). Empty otherwise, and for
    // a socket from the environment in a directory that is not there.
    std::string noDaemonText() const;

    // Asks and waits answerWaitMs for the answer; a "no-link" error (the daemon lost the line
    // or has not got it yet) is asked again with a backoff while budgetMs lasts, counted from
    // the start of the last choose(): a job that waited there for the line has spent that
    // part of its budget.
    cPaneldClient::eResult askServed(cPaneldClient& client, const nlohmann::ordered_json& request,
                                     nlohmann::ordered_json& answer, int answerWaitMs,
                                     int budgetMs);

    // A direct waiter's look for a daemon: when one greets, the power-off wait is asked of it
    // and true returned; the caller then closes its line and goes on with waitThroughDaemon.
    bool handOver(cPaneldClient& client);
    // The power-off wait through the daemon, for ever: asked (unless handOver asked already),
    // and asked again on a new connection whenever the old one ends or answers with an error.
    // Returns once the daemon answers that the sub-CPU asked for power-off. note hears once
    // that the daemon was lost, and each kind of error answer once.
    void waitThroughDaemon(cPaneldClient& client, const Report& note);

  private:
    void tell(const Report& note, const std::string& text);
    // Whether the process behind the connected client may be the daemon; closes it if not.
    bool trusted(cPaneldClient& client);

    std::string socketFile;
    bool given = false;
    // When the last choose() began; the job's budget counts from there.
    std::chrono::steady_clock::time_point jobStart{};
    bool jobStarted = false;
    std::string reason;
    int lookError = 0;                    // errno of the last connect that found no daemon
    nlohmann::ordered_json handedOverId;  // the wait asked by handOver, else null
};
