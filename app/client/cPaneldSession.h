#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/protocol/Request.h"
#include "app/protocol/Result.h"

#include "panel/PanelEvent.h"

class cPaneldClient;
class cPaneldConnector;

// A program's conversation with vantorel-paneld in the protocol's typed values: the daemon
// found by the one rule every program here follows (cPaneldConnector: no daemon means the
// line; a busy daemon, or one without the line, asked again within the job's budget; a socket
// that refuses the user names the group; a daemon of another user is not believed), its
// greeting read, typed requests asked and their typed results read back, the events of a
// watch, and the power-off wait that reconnects until the request comes. The JSON stays
// inside the library. No exception leaves it.
class cPaneldSession {
  public:
    using Report = std::function<void(const std::string&)>;

    // How long a job that ends by itself waits for a daemon that is full or has no line yet:
    // as long as it would wait on the line for a line that another program holds.
    static constexpr int kJobBudgetMs = 3000;
    // How often a waiter looks for a daemon: the daemon then gets the line within a second.
    static constexpr int kLookoutMs = 500;
    // For ever, as a budget.
    static constexpr int kNoBudget = -1;

    enum eOpen {
        OPEN_DAEMON,  // connected and greeted: ready for requests
        OPEN_LINE,    // no daemon: open the line
        OPEN_FAILED,  // a socket answered but cannot be used; why() says why
    };

    enum eResult {
        RESULT_OK,
        RESULT_TIMEOUT,  // nothing complete within the wait
        RESULT_CLOSED,   // the daemon closed the connection (or it broke)
        RESULT_BAD,      // a line that is not the daemon's protocol
    };

    // What a watch gives next.
    enum eNext {
        NEXT_EVENT,     // an event, the line's own (line-down) included
        NEXT_NONE,      // nothing within the wait
        NEXT_OVERFLOW,  // the daemon dropped events this client did not read in time, and closes
        NEXT_CLOSED,    // the connection ended
    };

    // What a job needs of the daemon: how long it may wait for a daemon that is full or has
    // no line (kNoBudget: a waiter's, for ever; a waiter also tries again on a socket that
    // does not greet), whether it asks the sub-CPU (a daemon without the line is then waited
    // for), and who hears once that it waits.
    struct Job {
        int budgetMs = kJobBudgetMs;
        bool needsLine = true;
        Report note;
    };

    // The socket: the path given, else $VANTOREL_PANEL_SOCKET, else the default.
    explicit cPaneldSession(const std::string& givenSocket);
    ~cPaneldSession();

    cPaneldSession(const cPaneldSession&) = delete;
    cPaneldSession& operator=(const cPaneldSession&) = delete;

    const std::string& socket() const;
    eOpen open(const Job& job);
    // Why the last open() did not end at a serving daemon, as one line.
    const std::string& why() const;
    // For a socket named by the user that had no daemon behind it: the line that says so, once
    // the line has failed too. Empty otherwise.
    std::string noDaemonText() const;
    // The daemon's greeting, after OPEN_DAEMON.
    const protocol::Hello& hello() const { return greeting; }

    // Asks and waits answerWaitMs for the result; a daemon that has no line ("no-link") is
    // asked again with a backoff while budgetMs lasts, counted from the start of open().
    eResult ask(const protocol::Request& request, protocol::Result& result, int answerWaitMs,
                int budgetMs);
    // What went wrong, in words, for a result other than RESULT_OK.
    static std::string resultText(eResult result);

    // After a monitor's answer: the next event within timeoutMs (0: only what is there now).
    // lost is the count of an overflow.
    eNext nextEvent(panel::Event& event, long long& lost, int timeoutMs);
    // Readable when the daemon has sent something, for the caller's own poll; -1 when not
    // connected.
    int fd() const;
    bool hasPending() const;

    // A direct waiter's look for a daemon: when one greets, the power-off wait is asked of it
    // and true returned; the caller then closes its line and goes on with waitPowerOff.
    bool handOver();
    // The power-off wait through the daemon, for ever: asked (unless handOver asked already),
    // and asked again on a new connection whenever the old one ends or answers with an error.
    // Returns once the daemon answers that the sub-CPU asked for power-off. note hears once
    // that the daemon was lost, and each kind of error answer once.
    void waitPowerOff(const Report& note);

  private:
    std::unique_ptr<cPaneldClient> client;
    std::unique_ptr<cPaneldConnector> connector;
    protocol::Hello greeting;
};
