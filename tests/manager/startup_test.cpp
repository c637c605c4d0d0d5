// What start-up decides from the program's name, its arguments and the process list.
#include <gtest/gtest.h>

#include "manager/model/startup.h"

namespace r7k::test {
namespace {
using namespace r7k::manager;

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

TEST(ManagerStartup, OnlyTheWholeTokenDashTCounts) {
  struct Case {
    std::vector<std::string> args;
    bool expect;
  };
  const Case cases[] = {
      {{"-t"}, true}, {{"-T"}, true}, {{"x", "-t"}, true}, {{"x-t"}, false},
      {{"-tx"}, false}, {{"t"}, false}, {{}, false}, {{"- t"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasTerminateOption(c.args), c.expect) << ::testing::PrintToString(c.args);
}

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
  };
  for (const auto& c : cases) EXPECT_EQ(FindManagerToEnd(c.processes, me, 10), c.expect) << c.name;
}

TEST(ManagerStartup, ProcessListShowsThisProcessUnderItsProgramName) {
  auto list = platform::ListProcesses();
  auto self = std::find_if(list.begin(), list.end(), [](const auto& p) { return p.pid == getpid(); });
  ASSERT_NE(self, list.end());
  EXPECT_EQ(self->uid, getuid());
  EXPECT_EQ(self->name, "test_manager");
}

}  // namespace
}  // namespace r7k::test
