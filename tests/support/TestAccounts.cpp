/*
 * Gives a test its own users and groups and runs code under them. The caller names groups first,
 * then the users who join them, and install() turns both lists into lines appended to copies of
 * the machine's account files, which it mounts over the originals. Ids are picked during
 * install(), so account() and groupId() give usable ids only after it has succeeded. runAs() then
 * takes such an account, forks, drops to its ids in the child and brings the result text back
 * through a pipe. The destructor unmounts and deletes the copies.
 */
#include "tests/support/TestAccounts.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/TestEnv.h"

namespace testenv {

namespace {

// Ids from here up, above the ranges that distributions hand out by default.
constexpr unsigned kFirstId = 61000;

std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Counts fields from 0: for "audio:x:29:ann", index 0 gives "audio" and index 2 gives "29". A line
// with too few fields gives an empty string.
std::string field(const std::string& line, int index) {
    std::istringstream fields(line);
    std::string value;
    for (int i = 0; i <= index; ++i) {
        if (!std::getline(fields, value, ':')) return {};
    }
    return value;
}

bool writeFile(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream out(path);
    for (const std::string& line : lines) out << line << '\n';
    return static_cast<bool>(out);
}

}  // namespace

// A detaching unmount succeeds even while a process still has one of the files open. dir stays
// empty until mkdtemp() has succeeded, so an install() that stopped earlier leaves nothing to
// delete here.
TestAccounts::~TestAccounts() {
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    if (!dir.empty()) {
        unlink((dir + "/passwd").c_str());
        unlink((dir + "/group").c_str());
        rmdir(dir.c_str());
    }
}

// Membership is stored on the group's side, and only in groups already made: a name that group()
// has not yet been given is passed over without an error.
void TestAccounts::user(const std::string& name, const std::vector<std::string>& memberOf) {
    Account account;
    account.name = name;
    users_.push_back(account);
    for (const std::string& group : memberOf) {
        for (Group& known : groups_) {
            if (known.name == group) known.members.push_back(name);
        }
    }
}

std::string TestAccounts::install(const std::vector<std::string>& leaveOut) {
    std::vector<std::string> passwd = linesOf("/etc/passwd");
    std::vector<std::string> groupLines = linesOf("/etc/group");
    if (passwd.empty() || groupLines.empty()) return "cannot read /etc/passwd or /etc/group";
    std::set<std::string> left(leaveOut.begin(), leaveOut.end());
    // The test's own group names are removed too, so that a lookup by name cannot stop at the
    // machine's entry before it reaches the appended one.
    for (const Group& made : groups_) left.insert(made.name);
    groupLines.erase(
        std::remove_if(groupLines.begin(), groupLines.end(),
                       [&](const std::string& line) { return left.count(field(line, 0)); }),
        groupLines.end());
    // User and group ids share one set because a new user gets the same number for its uid and its
    // gid, which must be free in both files.
    std::set<unsigned> used;
    for (const std::string& line : passwd)
        used.insert(std::strtoul(field(line, 2).c_str(), nullptr, 10));
    for (const std::string& line : groupLines)
        used.insert(std::strtoul(field(line, 2).c_str(), nullptr, 10));
    unsigned next = kFirstId;
    // With nothing on the machine at 61000 or above, one group and one user get 61000 and 61001.
    auto freshId = [&] {
        while (used.count(next)) ++next;
        used.insert(next);
        return next;
    };
    // Groups get their ids before the users, whose supplementary lists below copy these gids.
    for (Group& made : groups_) {
        made.gid = freshId();
        std::string members;
        for (const std::string& member : made.members)
            members += (members.empty() ? "" : ",") + member;
        groupLines.push_back(made.name + ":x:" + std::to_string(made.gid) + ":" + members);
    }
    for (Account& account : users_) {
        account.uid = freshId();
        account.gid = account.uid;
        // The member list stays empty: the user belongs to this group through the gid field of its
        // passwd line.
        groupLines.push_back(account.name + ":x:" + std::to_string(account.gid) + ":");
        passwd.push_back(account.name + ":x:" + std::to_string(account.uid) + ":" +
                         std::to_string(account.gid) + "::/nonexistent:/usr/sbin/nologin");
        for (const Group& made : groups_) {
            if (std::find(made.members.begin(), made.members.end(), account.name) !=
                made.members.end())
                account.groups.push_back(made.gid);
        }
    }
    char path[] = "/tmp/vantorel-accounts-XXXXXX";
    if (mkdtemp(path) == nullptr) return std::string("mkdtemp: ") + std::strerror(errno);
    dir = path;
    chmod(dir.c_str(), 0755);
    if (!writeFile(dir + "/passwd", passwd) || !writeFile(dir + "/group", groupLines))
        return "cannot write the account files";
    for (const char* name : {"passwd", "group"}) {
        const std::string target = std::string("/etc/") + name;
        const std::string source = dir + "/" + name;
        // A bind mount shows the mode of the source file, so it must be readable by the dropped
        // accounts whatever the umask was.
        chmod(source.c_str(), 0644);
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "bind-mount over " + target + ": " + std::strerror(errno);
        // Recorded only once mounted, so that after a failure on the second file the destructor
        // undoes just the first.
        mounted.push_back(target);
    }
    // The lookups must see the copies (no cache in between, such as nscd).
    for (const Group& made : groups_) {
        const struct group* found = getgrnam(made.name.c_str());
        if (found == nullptr || found->gr_gid != made.gid)
            return "group lookups do not read /etc/group (a name service cache?)";
    }
    return {};
}

// An unknown name gives a blank account with an empty name and ids of 0. The reference for a known
// one points into users_, so a later user() can invalidate it.
const Account& TestAccounts::account(const std::string& name) const {
    for (const Account& known : users_) {
        if (known.name == name) return known;
    }
    static const Account none;
    return none;
}

gid_t TestAccounts::groupId(const std::string& name) const {
    for (const Group& known : groups_) {
        if (known.name == name) return known.gid;
    }
    return static_cast<gid_t>(-1);
}

// The body works on the child's copy of memory, so nothing but its returned text reaches the
// caller. End of file on the pipe tells the parent that the text is complete.
std::string runAs(const Account* account, const std::function<std::string()>& body, int timeoutMs) {
    int report[2];
    // Close-on-exec keeps a program started by body from holding the write end open and delaying
    // that end of file.
    if (pipe2(report, O_CLOEXEC) != 0) return "child: pipe failed";
    const pid_t child = fork();
    if (child < 0) return "child: fork failed";
    if (child == 0) {
        close(report[0]);
        // The user id goes last: once it is no longer root's, the process may not change its
        // groups. Setting real, effective and saved ids together leaves no root id to return to.
        if (account != nullptr && (setgroups(account->groups.size(), account->groups.data()) != 0 ||
                                   setresgid(account->gid, account->gid, account->gid) != 0 ||
                                   setresuid(account->uid, account->uid, account->uid) != 0)) {
            _exit(10);
        }
        const std::string text = body();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(report[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Skips the exit handlers and static destructors that the child inherited from the test
        // process.
        _exit(0);
    }
    // While the parent held this end open, its read would never see end of file.
    close(report[1]);
    std::string text;
    const auto start = Clock::now();
    for (;;) {
        // Measured from the start each round, so the limit covers the whole run and not each
        // chunk.
        const int left = timeoutMs - static_cast<int>(msSince(start));
        pollfd readable{report[0], POLLIN, 0};
        if (left <= 0 || poll(&readable, 1, left) <= 0) {
            kill(child, SIGKILL);
            // The prefix goes in front of any partial text, so the check after waitpid() returns
            // this message and not the one about the kill status.
            text = "child: no end within " + std::to_string(timeoutMs) + " ms; " + text;
            break;
        }
        char chunk[4096];
        const ssize_t got = read(report[0], chunk, sizeof(chunk));
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (text.rfind("child:", 0) == 0) return text;
    // The raw wait status is reported: the child's exit code 10 shows as 2560. A child that died
    // of a signal ends up here too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child: could not drop to the account (status " + std::to_string(status) + ")";
    return text;
}

}  // namespace testenv
