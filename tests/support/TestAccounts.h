#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Users and groups for access tests, real to every lookup that this test process and its
// children make (getpwuid, getgrnam, getgrouplist, through the files of /etc) and to nobody
// else: copies of /etc/passwd and /etc/group with the test's entries are bind-mounted over
// the originals inside the test's private mount namespace. So tests that run at the same
// time, and the machine itself, never see them, and nothing is left behind by a test that
// dies. Root only.
namespace testenv {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;  // its own group, of its name
    // The supplementary groups it logs in with.
    std::vector<gid_t> groups;
};

class TestAccounts {
  public:
    TestAccounts() = default;
    ~TestAccounts();
    TestAccounts(const TestAccounts&) = delete;
    TestAccounts& operator=(const TestAccounts&) = delete;

    // These groups exist (any group of these names the machine has is left out), with the
    // users of each added below as members.
    void group(const std::string& name) { groups_.push_back({name, 0, {}}); }
    // A user of its own group, member of these groups (named by group()).
    void user(const std::string& name, const std::vector<std::string>& memberOf);
    // Writes and mounts the files; the groups and users then have their ids. Empty on
    // success, else why not. Groups named in leaveOut are taken out of the copies even when
    // not made here.
    std::string install(const std::vector<std::string>& leaveOut = {});

    const Account& account(const std::string& name) const;
    gid_t groupId(const std::string& name) const;

  private:
    struct Group {
        std::string name;
        gid_t gid;
        std::vector<std::string> members;
    };
    std::vector<Group> groups_;
    std::vector<Account> users_;
    std::vector<std::string> mounted;
    std::string dir;
};

// Runs body in a forked child that has dropped to the account's user, group and
// supplementary groups (root: null account), and returns what body returned, or a text that
// starts with "child:" when the child could not drop or did not end within timeoutMs.
std::string runAs(const Account* account, const std::function<std::string()>& body,
                  int timeoutMs = 30000);

}  // namespace testenv
