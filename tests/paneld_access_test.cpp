// Who may do what on vantorel-paneld's socket: real users and groups (tests/support/
// TestAccounts), each client in a child that has dropped to its user, the line watched through
// the simulator's log.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/DaemonRun.h"
#include "tests/support/PanelClient.h"
#include "tests/support/SimulatedSubcpu.h"
#include "tests/support/TestAccounts.h"
#include "tests/support/TestEnv.h"

namespace {

using nlohmann::json;
using testenv::Account;
using testenv::PanelClient;

constexpr int kBoundMs = 10000;
constexpr const char* kPanelGroup = "vantorel-panel";
constexpr const char* kAdminGroup = "vantorel-panel-admin";

// One request of each kind, with the packets it puts on the line when it is carried out.
struct Kind {
    const char* request;
    bool change;
    std::vector<std::string> packets;
};
const Kind kKinds[] = {
    {R"({"request":"info"})", false, {}},
    {R"({"request":"switches","indices":[1]})", false, {"B2 00 01 00"}},
    {R"({"request":"gpio-get","lines":[2]})", false, {"B1 02 00 00"}},
    {R"({"request":"analog","channels":[5]})", false, {"B4 05 00 00"}},
    {R"({"request":"monitor"})", false, {}},
    {R"({"request":"wait-poweroff"})", false, {}},
    {R"({"request":"switch-setup","scan_lines":4})", true, {"E0 00 03 00"}},
    {R"({"request":"gpio-set","outputs":[{"line":3,"level":1}]})", true, {"85 03 00 01"}},
    {R"({"request":"led","led":1,"color":2,"mode":3})", true, {"82 01 02 03"}},
    {R"({"request":"mute","on":true})", true, {"A1 00 00 01"}},
    {R"({"request":"valve","step":200})", true, {"A2 48 01 00"}},
    {R"({"request":"scan","action":"stop","sources":["switch"]})", true, {"A0 01 00 00"}},
    {R"({"request":"send","packet":"E8 00 00 07"})", true, {"E8 00 00 07"}},
    {R"({"request":"host-poweroff"})", true, {"C3 50 4F 46"}},
};
// Asked last by every client that got in: its packet shows that the line has seen everything
// the requests before it sent.
const char kFence[] = R"({"request":"switches","indices":[7],"id":"fence"})";
const char kFencePacket[] = "B2 00 07 00";

// Whether a socket tells the supplementary groups of its peer here (qemu-user passes
// SO_PEERGROUPS on for one group, not for two); where it does not, the daemon gives them no
// rights.
bool peerGroupsReadable() {
    testenv::Account rootInGroups;
    rootInGroups.groups = {1, 2};
    const std::string answer = testenv::runAs(&rootInGroups, [] {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "no";
        gid_t groups[64];
        socklen_t size = sizeof(groups);
        const bool told = getsockopt(pair[0], SOL_SOCKET, SO_PEERGROUPS, groups, &size) == 0 &&
                          size == 2 * sizeof(gid_t) && groups[0] == 1 && groups[1] == 2;
        return told ? "yes" : "no";
    });
    return answer == "yes";
}

// Carried out: answered, or asked of a sub-CPU whose replies missed the daemon's 50 ms wait
// on a loaded machine (the packets show it went out).
bool allowed(const json& answer) {
    return answer.value("class", "") == "answer" || answer.value("error", "") == "no-answer";
}

// What one client made of every kind, a line each: "ok" for an answer, else the error code
// and message; or "connect: REASON" alone when it could not connect.
std::string tryEveryKind(const std::string& socket) {
    PanelClient client;
    const ::testing::AssertionResult connected = client.connect(socket);
    if (!connected) return std::string("connect: ") + connected.message();
    std::string outcome;
    int id = 0;
    for (const Kind& kind : kKinds) {
        json request = json::parse(kind.request);
        request["id"] = ++id;
        const bool waits = request["request"] == "wait-poweroff";
        if (!client.send(request)) return outcome + "send failed\n";
        // wait-poweroff answers only at the power-off request: the answer to the request
        // after it says that it was taken; an error for it would come first.
        if (waits && !client.send({{"request", "info"}, {"id", "after"}}))
            return outcome + "send failed\n";
        const json answer = client.nextAnswer(kBoundMs);
        if (!answer.is_object()) return outcome + "no answer\n";
        if (waits && answer["id"] == "after") {
            outcome += "ok\n";
            continue;
        }
        if (answer["id"] != id) return outcome + "wrong answer " + answer.dump() + "\n";
        outcome += allowed(answer)
                       ? std::string("ok\n")
                       : answer.value("error", "?") + " " + answer.value("message", "") + "\n";
    }
    const json fence = client.ask(json::parse(kFence), kBoundMs);
    if (!allowed(fence)) return outcome + "fence " + fence.dump() + "\n";
    return outcome;
}

class PaneldAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make users and groups";
        const std::string tag = std::to_string(getpid());
        panelUser = "vpt" + tag + "-panel";
        adminUser = "vpt" + tag + "-admin";
        adminOnlyUser = "vpt" + tag + "-adminonly";
        otherUser = "vpt" + tag + "-other";
    }

    void makeAccounts(bool withGroups) {
        if (withGroups) {
            accounts.group(kPanelGroup);
            accounts.group(kAdminGroup);
        }
        accounts.user(panelUser, {kPanelGroup});
        accounts.user(adminUser, {kPanelGroup, kAdminGroup});
        accounts.user(adminOnlyUser, {kAdminGroup});
        accounts.user(otherUser, {});
        const std::string error = accounts.install({kPanelGroup, kAdminGroup});
        if (!error.empty()) GTEST_SKIP() << "no test accounts here: " << error;
    }

    void startBoth() {
        ASSERT_EQ(sim.start(), "");
        ASSERT_EQ(daemon.start(), "");
        // The start-up is on the simulator's log before a row counts what came after it.
        ASSERT_TRUE(sim.waitForLogged("rx", "A0 01 00 01", 1, kBoundMs));
    }

    // Every kind as this account (root: null); the packets that reached the line meanwhile.
    std::string rowFor(const Account* account, std::vector<std::string>& packets) {
        const size_t before = sim.received().size();
        const std::string socket = daemon.socket();
        const std::string outcome = testenv::runAs(account, [&] { return tryEveryKind(socket); });
        std::vector<std::string> all = sim.received();
        if (outcome.rfind("connect:", 0) != 0) {
            // Wait for the fence: everything the row sent is logged before it.
            testenv::eventually(
                [&] {
                    all = sim.received();
                    return std::find(all.begin() + static_cast<long>(before), all.end(),
                                     kFencePacket) != all.end();
                },
                kBoundMs);
        }
        packets.assign(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
        return outcome;
    }

    testenv::TestAccounts accounts;
    testenv::SimulatedSubcpu sim;
    testenv::DaemonRun daemon;
    std::string panelUser, adminUser, adminOnlyUser, otherUser;
};

// The whole table: each row a user, each column a request kind, allowed or refused; a
// refusal is permission-denied naming the admin group, and nothing of it reaches the line.
TEST_F(PaneldAccess, EachUserMayMakeWhatItsGroupsAllow) {
    makeAccounts(true);
    startBoth();
    struct Row {
        const char* who;
        const Account* account;
        bool connects;
        bool changes;
    };
    const Row rows[] = {
        {"root", nullptr, true, true},
        {"member of vantorel-panel", &accounts.account(panelUser), true, false},
        // Where the peer's groups cannot be read they give no rights.
        {"member of both groups", &accounts.account(adminUser), true, peerGroupsReadable()},
        // The socket's group lets clients in; the admin group alone does not.
        {"member of vantorel-panel-admin alone", &accounts.account(adminOnlyUser), false, false},
        {"another user", &accounts.account(otherUser), false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.who);
        std::vector<std::string> packets;
        const std::string outcome = rowFor(row.account, packets);
        if (!row.connects) {
            EXPECT_EQ(outcome.rfind("connect:", 0), 0u) << outcome;
            EXPECT_NE(outcome.find(std::strerror(EACCES)), std::string::npos) << outcome;
            EXPECT_TRUE(packets.empty());
            continue;
        }
        std::string expected;
        std::vector<std::string> expectedPackets;
        for (const Kind& kind : kKinds) {
            const bool allowed = !kind.change || row.changes;
            expected += allowed ? "ok\n"
                                : "permission-denied only root and the members of "
                                  "vantorel-panel-admin may change the panel\n";
            if (allowed)
                expectedPackets.insert(expectedPackets.end(), kind.packets.begin(),
                                       kind.packets.end());
        }
        expectedPackets.push_back(kFencePacket);
        EXPECT_EQ(outcome, expected);
        EXPECT_EQ(packets, expectedPackets);
    }
}

// What counts is the groups the client's process holds when it connects, as for the socket
// file itself: not what /etc/group says of its user's name now.
TEST_F(PaneldAccess, AdminRightsAreTheProcessGroupsNotTheNameLookup) {
    if (!peerGroupsReadable()) GTEST_SKIP() << "a socket does not tell its peer's groups here";
    makeAccounts(true);
    startBoth();
    // Listed as admin, but the process gave the group up.
    Account dropped = accounts.account(adminUser);
    dropped.groups = {accounts.groupId(kPanelGroup)};
    std::vector<std::string> packets;
    std::string outcome = rowFor(&dropped, packets);
    EXPECT_NE(outcome.find("permission-denied"), std::string::npos) << outcome;
    EXPECT_EQ(std::count(packets.begin(), packets.end(), "82 01 02 03"), 0);
    // Not listed, but the process holds the admin group (as newgrp or a service's
    // SupplementaryGroups= give it).
    Account granted = accounts.account(panelUser);
    granted.groups = {accounts.groupId(kPanelGroup), accounts.groupId(kAdminGroup)};
    outcome = rowFor(&granted, packets);
    EXPECT_EQ(outcome.find("permission-denied"), std::string::npos) << outcome;
    EXPECT_EQ(std::count(packets.begin(), packets.end(), "82 01 02 03"), 1);
}

TEST_F(PaneldAccess, SocketBelongsToThePanelGroupWhenThereIsOne) {
    makeAccounts(true);
    startBoth();
    struct stat socketStat {};
    ASSERT_EQ(stat(daemon.socket().c_str(), &socketStat), 0);
    EXPECT_EQ(socketStat.st_mode & 0777, 0660u);
    EXPECT_EQ(socketStat.st_gid, accounts.groupId(kPanelGroup));
    EXPECT_EQ(daemon.process().stderrText().find("does not exist"), std::string::npos);
}

// Without the groups the daemon says so once and keeps its own group: root alone gets in,
// and root alone may change.
TEST_F(PaneldAccess, WithoutTheGroupsOnlyTheDaemonsGroupGetsIn) {
    makeAccounts(false);
    startBoth();
    struct stat socketStat {};
    ASSERT_EQ(stat(daemon.socket().c_str(), &socketStat), 0);
    EXPECT_EQ(socketStat.st_mode & 0777, 0660u);
    EXPECT_EQ(socketStat.st_gid, getegid());
    const std::string log = daemon.process().stderrText();
    const std::string notice =
        "group vantorel-panel does not exist; the socket keeps the daemon's group";
    EXPECT_NE(log.find(notice), std::string::npos) << log;
    EXPECT_EQ(log.find(notice), log.rfind(notice)) << log;

    std::vector<std::string> packets;
    EXPECT_EQ(rowFor(&accounts.account(panelUser), packets).rfind("connect:", 0), 0u);
    EXPECT_TRUE(packets.empty());
    const std::string root = rowFor(nullptr, packets);
    EXPECT_EQ(root.find("permission-denied"), std::string::npos) << root;
}

}  // namespace
