// What start-up decides from the program's name, its arguments and the process list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "manager/model/startup.h"
#include "support/test_support.h"

namespace r7k::test {
namespace {
using namespace r7k::manager;

// The role depends only on the last path part, compared without regard to case. A ".exe" suffix, a
// role name that appears only in a folder, or an empty name all give the end-user role.
TEST(ManagerStartup, RoleFollowsTheProgramName) {
  struct Case {
    const char* argv0;
    std::string_view role;
  };
  const Case cases[] = {
      {"R7KManager", kRoleEndUser},
      {"/usr/bin/R7K_Manager", kRoleEndUser},
      {"/opt/x/R7K_Manager_ADMIN", kRoleAdmin},
      {"r7k_manager_admin", kRoleAdmin},
      {"R7K_Manager_SUPERUSER", kRoleSuperUser},
      {"R7K_Manager_ADMIN.exe", kRoleEndUser},
      {"/R7K_Manager_ADMIN/R7KManager", kRoleEndUser},
      {"", kRoleEndUser},
  };
  for (const auto& c : cases) EXPECT_EQ(RoleFromProgramName(c.argv0), c.role) << c.argv0;
}

// Only an argument exactly "-t" or "-T", at any position, counts. "x-t", "-tx", "t" and "- t" do
// not, and an empty list gives false.
TEST(ManagerStartup, OnlyTheWholeTokenDashTCounts) {
  struct Case {
    std::vector<std::string> args;
    bool expect;
  };
  const Case cases[] = {
      {{"-t"}, true},   {{"-T"}, true}, {{"x", "-t"}, true}, {{"x-t"}, false},
      {{"-tx"}, false}, {{"t"}, false}, {{}, false},         {{"- t"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasTerminateOption(c.args), c.expect) << ::testing::PrintToString(c.args);
}

// FindManagerToEnd takes processes in list order and returns the first one of the given uid with a
// manager name. It skips its own pid (10) and any pid the predicate places in another
// installation. "R7KManager" and "r7kmanager" match, but "R7KManagerX" and ".exe" names do not.
TEST(ManagerStartup, TheManagerToEndIsTheUsersFirstOtherManager) {
  using platform::ProcessEntry;
  const uid_t me = 1000, other = 1001;
  struct Case {
    const char* name;
    std::vector<ProcessEntry> processes;
    std::optional<pid_t> expect;
  };
  const Case cases[] = {
      {"none", {{1, me, "bash"}, {2, me, "R7KManagerX"}}, std::nullopt},
      {"only itself", {{10, me, "R7K_Manager"}}, std::nullopt},
      {"itself first, then the running one", {{10, me, "R7K_Manager"}, {20, me, "R7K_Manager"}}, 20},
      {"the running one first", {{5, me, "r7kmanager"}, {10, me, "R7K_Manager"}}, 5},
      {"another user's manager is not a candidate", {{5, other, "R7KManager"}, {7, me, "R7K_Manager_ADMIN"}}, 7},
      {"the superuser name", {{8, me, "R7K_MANAGER_SUPERUSER"}}, 8},
      {"the old image name with its suffix does not match", {{8, me, "R7K_Manager.exe"}}, std::nullopt},
      {"another installation's manager is passed over", {{30, me, "R7KManager"}, {31, me, "R7K_Manager"}}, 31},
      {"only other installations", {{30, me, "R7KManager"}, {32, me, "R7K_Manager_ADMIN"}}, std::nullopt},
  };
  // Pids from 30 upwards run another program file or under another root, except 31.
  auto sameInstallation = [](pid_t pid) { return pid < 30 || pid == 31; };
  for (const auto& c : cases) EXPECT_EQ(FindManagerToEnd(c.processes, me, 10, sameInstallation), c.expect) << c.name;
}

// The installation of a process: its program file by identity and its R7K_ROOT, unset and empty alike.
TEST(ManagerStartup, AnInstallationIsAProgramFileUnderARoot) {
  // A program file is compared by identity: the same file reached through /proc/self/exe and
  // through the pid is equal, another file is unequal, and a missing path gives no value.
  const auto self = ProgramFileAt("/proc/self/exe");
  ASSERT_TRUE(self);
  EXPECT_EQ(ProgramFileOf(getpid()), self);
  EXPECT_NE(ProgramFileAt("/bin/sh"), self);
  EXPECT_FALSE(ProgramFileAt("/no/such/program"));
  // Instance names follow program-file identity: different files give different names, each
  // beginning with kInstanceText.
  EXPECT_NE(InstanceName(*self), InstanceName(*ProgramFileAt("/bin/sh")));
  EXPECT_EQ(InstanceName(*self).substr(0, kInstanceText.size()), kInstanceText);

  struct Case {
    const char* name;
    std::vector<std::string> env;  // for /usr/bin/env, before the program
    std::string root;
  };
  const Case cases[] = {
      {"unset", {"-u", "R7K_ROOT"}, ""},
      {"empty", {"R7K_ROOT="}, ""},
      {"a folder", {"R7K_ROOT=/tmp/some root"}, "/tmp/some root"},
      {"a similar name is not the root", {"-u", "R7K_ROOT", "R7K_ROOTX=/x"}, ""},
  };
  // Each case starts /bin/sleep 30 through /usr/bin/env, with R7K_ROOT unset, empty, set, or with
  // only a similar variable set. RootOf must give "" for unset and empty alike and ignore
  // R7K_ROOTX.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.env;
    args.insert(args.end(), {"/bin/sleep", "30"});
    Peer child("/usr/bin/env", args);
    ASSERT_TRUE(child.started());
    // The environment is the new program's once /proc shows its program file and the kernel has
    // placed the environment (a moment later: until then /proc shows none).
    const auto sleep = ProgramFileAt("/bin/sleep");
    const std::string environ = "/proc/" + std::to_string(child.pid()) + "/environ";
    const auto noEnvironment = [&] { return std::ifstream(environ).peek() == std::ifstream::traits_type::eof(); };
    // Polls at most 1000 times at 5 ms each (about five seconds). Before the exec the pid still
    // shows env's program file and environment.
    for (int i = 0; i < 1000 && (ProgramFileOf(child.pid()) != sleep || noEnvironment()); ++i) usleep(5000);
    ASSERT_EQ(ProgramFileOf(child.pid()), sleep) << c.name;
    EXPECT_EQ(RootOf(child.pid()), c.root) << c.name;
    child.Kill();
    child.Wait();
  }
  // Pid 0 has no /proc entry, so RootOf gives no value.
  EXPECT_FALSE(RootOf(0));
}

// The process list must hold this process with its real uid and the test binary's name,
// "test_manager".
TEST(ManagerStartup, ProcessListShowsThisProcessUnderItsProgramName) {
  auto list = platform::ListProcesses();
  auto self = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.pid == getpid(); });
  ASSERT_NE(self, list.end());
  EXPECT_EQ(self->uid, getuid());
  EXPECT_EQ(self->name, "test_manager");
}

}  // namespace
}  // namespace r7k::test
