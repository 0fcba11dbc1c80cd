// vantorel-devns: a private /dev as root and, where the kernel allows user namespaces, as an
// ordinary user; and joining the private /dev of a running simulator from a second shell.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/Process.h"
#include "tests/support/TestEnv.h"

namespace {

constexpr int kBoundMs = 20000;
constexpr uid_t kNobody = 65534;

// beforeExec: an ordinary user without any group of root's.
void becomeNobody() {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
}

testenv::ProcessResult runAs(bool asUser, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testenv::programPath("vantorel-devns")};
    argv.insert(argv.end(), args.begin(), args.end());
    testenv::Process devns;
    EXPECT_EQ(devns.start(argv, asUser ? becomeNobody : std::function<void()>()), "");
    return devns.wait(kBoundMs);
}

// Why an ordinary user cannot have a private /dev here; empty when it can.
std::string userNamespaceError() {
    const testenv::ProcessResult probe = runAs(true, {"true"});
    if (probe.exited && probe.exitCode == 0) return {};
    return probe.err.empty() ? "vantorel-devns failed" : probe.err;
}

// In the private /dev: who the command is, that the usual devices work, and that the
// simulator can put its device at the product's path (and removes it at its exit).
const char kInside[] =
    "id -u; echo x > /dev/null; head -c 1 /dev/zero | od -An -tx1; "
    "SIM --link /dev/ttymxc2 --exit-after 0; test -e /dev/ttymxc2 || echo removed";

std::string inside() {
    std::string script = kInside;
    script.replace(script.find("SIM"), 3, testenv::programPath("vantorel-subcpu-sim"));
    return script;
}

TEST(Devns, PrivateDevAsRootAndAsAnOrdinaryUser) {
    REQUIRE_PRIVATE_DEV();
    for (bool asUser : {false, true}) {
        SCOPED_TRACE(asUser ? "as nobody" : "as root");
        if (asUser) {
            VANTOREL_REQUIRE(userNamespaceError(), "user namespace for an ordinary user");
        }
        const testenv::ProcessResult run = runAs(asUser, {"sh", "-c", inside()});
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Root inside either way: in its own user namespace, the ordinary user is root.
        EXPECT_EQ(run.out, "0\n 00\nready /dev/pts/0\nremoved\n");
        EXPECT_EQ(run.err, "");
        struct stat st {};
        EXPECT_NE(lstat("/dev/ttymxc2", &st), 0) << "nothing reached this process's /dev";
    }
}

TEST(Devns, JoinTheSimulatorsPrivateDevByItsSocket) {
    REQUIRE_PRIVATE_DEV();
    char dir[] = "/tmp/vantorel-join-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0777);  // the ordinary user's simulator makes its socket here
    const std::string socket = std::string(dir) + "/sim.sock";
    for (bool asUser : {false, true}) {
        SCOPED_TRACE(asUser ? "as nobody" : "as root");
        if (asUser) {
            VANTOREL_REQUIRE(userNamespaceError(), "user namespace for an ordinary user");
        }
        testenv::Process sim;
        ASSERT_EQ(sim.start({testenv::programPath("vantorel-devns"),
                             testenv::programPath("vantorel-subcpu-sim"), "--link", "/dev/ttymxc2",
                             "--control", socket},
                            asUser ? becomeNobody : std::function<void()>()),
                  "");
        const std::string ready = sim.waitForOutputLine("ready ", kBoundMs);
        ASSERT_NE(ready, "") << sim.stderrText();

        // A second command, started from here, sees the simulator's device.
        const testenv::ProcessResult joined =
            runAs(asUser, {"--join", socket, "readlink", "/dev/ttymxc2"});
        EXPECT_EQ(joined.exitCode, 0) << joined.err;
        EXPECT_EQ(joined.out, ready.substr(6) + "\n");
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait(kBoundMs).exitCode, 0);
    }
    const testenv::ProcessResult nobody = runAs(false, {"--join", socket, "true"});
    EXPECT_EQ(nobody.exitCode, 125);
    EXPECT_NE(nobody.err.find(socket), std::string::npos) << nobody.err;
    rmdir(dir);
}

}  // namespace
