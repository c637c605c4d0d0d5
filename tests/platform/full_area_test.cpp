// A full file system under the user's area (a full /dev/shm or runtime folder): the host program of
// the module gets a clean error with the reason on standard error, never a signal. Shared files are
// given their room before they are mapped; a file only grown by ftruncate would be sparse and the
// first store into its mapping would raise SIGBUS. Runs as root in a child with a private mount table
// (private_mounts.h); skipped without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/test_support.h"

namespace r7k::test {
namespace {

namespace fs = std::filesystem;

// Writes zeros into a new file below `dir` until the file system is full.
bool Fill(const fs::path& dir) {
  const int fd = open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char zeros[4096] = {};
  int err = 0;
  for (;;) {
    const ssize_t n = write(fd, zeros, sizeof zeros);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    err = n < 0 ? errno : 0;
    break;
  }
  close(fd);
  return err == ENOSPC;
}

bool PkcsToolUsable() {
  // A sanitizer build's module needs its runtime in the host program, which pkcs11-tool lacks.
  return !SanitizerBuild() && access("/usr/bin/pkcs11-tool", X_OK) == 0;
}

TEST(FullArea, AClientOnAFullFileSystemEndsWithAnErrorNotASignal) {
  if (!InsidePrivateMounts()) {
    RUN_IN_PRIVATE_MOUNTS();
    return;
  }
  const std::string module = ModulePath().string();
  const std::string peer = (BinaryDir() / "r7k_p11_peer").string();
  struct Case {
    const char* what;
    std::string command;  // run with R7K_ROOT on the full file system
    bool pkcs11Tool;
  } cases[] = {
      {"a PKCS#11 client process", "printf 'init\\nslots present\\nfinalize\\nexit\\n' | " + peer + " " + module,
       false},
      {"pkcs11-tool -L", "pkcs11-tool --module " + module + " -L", true},
      {"pkcs11-tool --test", "pkcs11-tool --module " + module + " --test", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pkcs11Tool && !PkcsToolUsable()) continue;
    std::string tmpl = (fs::temp_directory_path() / "r7k-full-area.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    ASSERT_TRUE(MountTmpfs(root, "mode=0700,size=256k"));
    ASSERT_TRUE(Fill(root));
    std::string output;
    const int status = RunCommand("export R7K_ROOT=" + root.string() + " R7K_NO_REAL_DEVICES=1; " + c.command, output,
                                  std::chrono::seconds(60));
    EXPECT_NE(status, -1) << "no end within the time-out\n" << output;
    EXPECT_LT(status, 128) << "ended by a signal\n" << output;
    EXPECT_NE(output.find("No space left on device"), std::string::npos) << "no reason given\n" << output;
    if (c.pkcs11Tool) {
      EXPECT_NE(status, 0) << output;
    } else {
      EXPECT_EQ(status, 0) << output;
      EXPECT_NE(output.find("rv=0x"), std::string::npos) << output;
      const bool anError =
          output.find("init rv=0x0\n") == std::string::npos || output.find("slots rv=0x0") == std::string::npos;
      EXPECT_TRUE(anError) << "a full area reported as success\n" << output;
    }
    umount(root.c_str());
    rmdir(root.c_str());
  }
}

}  // namespace
}  // namespace r7k::test
