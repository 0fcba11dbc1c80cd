// vantorel-devns: a private /dev as root and, where the kernel allows user namespaces, as an
// ordinary user; and joining the private /dev of a running simulator from a second shell.
#include <cstdio>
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
    std::string sim;
    for (const std::string& word : testenv::programCommand("vantorel-subcpu-sim"))
        sim += (sim.empty() ? "" : " ") + word;
    std::string script = kInside;
    script.replace(script.find("SIM"), 3, sim);
    return script;
}

// getopt_long's conventions, and the options end at the command: what follows it is the
// command's own.
TEST(Devns, CommandLineFollowsGetoptAndEndsAtTheCommand) {
    const std::string usage = "usage: vantorel-devns [-j PID|SOCKET] [--] COMMAND [ARG...]\n";
    const std::string version = "vantorel-devns " VANTOREL_VERSION "\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // for status 0: its start; otherwise nothing may be printed
        const char* err;  // the one line on standard error
    };
    // clang-format off
    const Case cases[] = {
        {{"--help"},                 0, usage,   ""},
        {{"-h", "ignored"},          0, usage,   ""},
        {{"--he"},                   0, usage,   ""},
        {{"--version"},              0, version, ""},
        {{"-V"},                     0, version, ""},
        {{"--vers", "sh"},           0, version, ""},
        {{"-Vh"},                    0, version, ""},
        {{},                         2, "", "vantorel-devns: no command given (see --help)\n"},
        {{"--"},                     2, "", "vantorel-devns: no command given (see --help)\n"},
        {{"-j", "1"},                2, "", "vantorel-devns: no command given (see --help)\n"},
        {{"--join"},                 2, "", "vantorel-devns: --join needs a PID or a SOCKET (see --help)\n"},
        {{"-j"},                     2, "", "vantorel-devns: --join needs a PID or a SOCKET (see --help)\n"},
        {{"--bogus", "true"},        2, "", "vantorel-devns: unknown or ambiguous option '--bogus' (see --help)\n"},
        {{"-x", "true"},             2, "", "vantorel-devns: unknown option -x (see --help)\n"},
        {{"--help=1"},               2, "", "vantorel-devns: --help takes no value (see --help)\n"},
        {{"--join", "0", "true"},    125, "", "vantorel-devns: 0: not a process id\n"},
        {{"--join=0x0", "true"},     125, "", "vantorel-devns: 0x0: not a process id\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string words;
        for (const std::string& arg : c.args) words += " " + arg;
        SCOPED_TRACE("vantorel-devns" + words);
        const testenv::ProcessResult run = runAs(false, c.args);
        EXPECT_TRUE(run.exited);
        EXPECT_EQ(run.exitCode, c.status);
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out);
        if (c.status != 0) {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(Devns, TheCommandKeepsItsOwnOptions) {
    REQUIRE_PRIVATE_DEV();
    // The process to join: this one, by its number in hexadecimal.
    char self[32];
    std::snprintf(self, sizeof(self), "0x%x", static_cast<unsigned>(getpid()));
    const std::vector<std::string> command = {"sh", "-c", "echo \"$*\"", "sh", "--version", "-h"};
    struct Case {
        std::vector<std::string> args;
        bool joins;
    };
    const Case cases[] = {
        {{}, false},
        {{"--"}, false},
        {{"--join", self}, true},
        {{std::string("-j") + self}, true},
        {{std::string("--jo=") + self, "--"}, true},
    };
    for (const Case& c : cases) {
        // qemu-user runs threads of its own, and the kernel lets only a process with one
        // thread move into another mount namespace.
        if (c.joins && testenv::emulated()) continue;
        std::string words;
        for (const std::string& arg : c.args) words += " " + arg;
        SCOPED_TRACE("vantorel-devns" + words);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), command.begin(), command.end());
        const testenv::ProcessResult run = runAs(false, args);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "--version -h\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(Devns, PrivateDevAsRootAndAsAnOrdinaryUser) {
    REQUIRE_PRIVATE_DEV();
    for (bool asUser : {false, true}) {
        SCOPED_TRACE(asUser ? "as nobody" : "as root");
        if (asUser) {
            // qemu-user runs threads of its own, and the kernel gives a new user namespace
            // only to a process with one thread.
            if (testenv::emulated()) GTEST_SKIP() << "qemu-user cannot enter a user namespace";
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

// A directory that anyone may write into, removed with what is in it.
class SharedDir {
  public:
    SharedDir() {
        if (mkdtemp(name)) chmod(name, 0777);
    }
    ~SharedDir() {
        unlink(socket().c_str());
        rmdir(name);
    }
    std::string socket() const { return std::string(name) + "/sim.sock"; }

  private:
    char name[32] = "/tmp/vantorel-join-XXXXXX";
};

TEST(Devns, JoinTheSimulatorsPrivateDevByItsSocket) {
    REQUIRE_PRIVATE_DEV();
    SharedDir dir;  // the ordinary user's simulator makes its socket there
    const std::string socket = dir.socket();
    // Nobody listens there yet.
    const testenv::ProcessResult nobody = runAs(false, {"--join", socket, "true"});
    EXPECT_EQ(nobody.exitCode, 125);
    EXPECT_NE(nobody.err.find(socket), std::string::npos) << nobody.err;
    // qemu-user runs threads of its own, and the kernel lets only a process with one thread
    // move into another mount namespace.
    if (testenv::emulated()) GTEST_SKIP() << "qemu-user cannot join another mount namespace";

    for (bool asUser : {false, true}) {
        SCOPED_TRACE(asUser ? "as nobody" : "as root");
        if (asUser) {
            VANTOREL_REQUIRE(userNamespaceError(), "user namespace for an ordinary user");
        }
        std::vector<std::string> argv = {testenv::programPath("vantorel-devns")};
        for (const std::string& word : testenv::programCommand("vantorel-subcpu-sim"))
            argv.push_back(word);
        argv.insert(argv.end(), {"--link", "/dev/ttymxc2", "--control", socket});
        testenv::Process sim;
        ASSERT_EQ(sim.start(argv, asUser ? becomeNobody : std::function<void()>()), "");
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
}

}  // namespace
