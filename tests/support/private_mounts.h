#pragma once
// Runs the current test again in a child process with a private copy of the mount table, so that
// the test may mount over machine-wide places (/dev/shm, /run/user, a home folder) and fill small
// file systems without anybody else seeing it. Needs root; the test decides in the parent whether it
// can run, then:
//
//   if (!test::InsidePrivateMounts()) {
//     RUN_IN_PRIVATE_MOUNTS();   // skips, fails or passes the test on the child's outcome
//     return;
//   }
//   ... the test's body, which may mount freely ...
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace r7k::test {

constexpr const char* kPrivateMountsVariable = "R7K_TEST_PRIVATE_MOUNTS";

inline bool InsidePrivateMounts() { return std::getenv(kPrivateMountsVariable) != nullptr; }

// The exit status of the current test run alone in a child with private mounts; 77 when the child
// could not get them (no root, or unshare refused), -1 when it did not end within `limit` (it is
// killed then), 128 + N when a signal N ended it.
inline int RunCurrentTestWithPrivateMounts(std::chrono::seconds limit = std::chrono::seconds(120)) {
  if (geteuid() != 0) return 77;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::string marker = std::string(kPrivateMountsVariable) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    // Only async-signal-safe calls until the exec.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A tmpfs over `dir` in the private mount table (options as mount(8) takes them).
inline bool MountTmpfs(const std::filesystem::path& dir, const std::string& options) {
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace r7k::test

// Runs the current test in the child (see above) and ends the parent's part of it.
#define RUN_IN_PRIVATE_MOUNTS()                                                                   \
  do {                                                                                            \
    const int status_ = ::r7k::test::RunCurrentTestWithPrivateMounts();                           \
    if (status_ == 77) GTEST_SKIP() << "needs root and a private mount table (unshare)";          \
    ASSERT_EQ(status_, 0) << "the test failed in its child with private mounts (see its output)"; \
  } while (0)
