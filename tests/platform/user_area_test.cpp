// The user's area when no runtime folder is set, and waits on the area's lock: a name that somebody
// else took first never denies the user, and a lock that a hung process keeps never hangs another.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "platform/kobj.h"
#include "platform/lock_wait.h"
#include "platform/named_mutex.h"
#include "platform/root.h"
#include "support/test_support.h"

namespace r7k::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScopedRoot;

struct Stat {
  explicit Stat(const fs::path& p) { ok = lstat(p.c_str(), &st) == 0; }
  bool OwnPrivateFolder() const {
    return ok && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 07777) == 0700;
  }
  struct stat st {};
  bool ok = false;
};

class UserArea : public ::testing::Test {
 protected:
  fs::path base() const { return m_root.path() / "shm"; }
  fs::path state() const { return m_root.path() / "home" / ".local" / "state" / "r7k"; }
  fs::path usual() const { return base() / ("r7k-" + std::to_string(getuid())); }
  void SetUp() override { ASSERT_TRUE(fs::create_directories(base())); }

  ScopedRoot m_root;
};

TEST_F(UserArea, TheUsualFolderIsMadeOrKeptWhenItIsTheUsersOwn) {
  EXPECT_EQ(ResolveUserArea(base(), state()), usual());
  EXPECT_TRUE(Stat(usual()).OwnPrivateFolder());
  chmod(usual().c_str(), 0755);  // the user's own, only too open: tightened
  EXPECT_EQ(ResolveUserArea(base(), state()), usual());
  EXPECT_TRUE(Stat(usual()).OwnPrivateFolder());
  EXPECT_FALSE(fs::exists(state() / "runtime-area"));
}

// Whatever holds the usual name, the user gets a private folder of its own, the same one in every
// process and thread, and a new one once it is gone.
class TakenName : public UserArea {
 protected:
  void Check(const std::function<bool()>& take) {
    ASSERT_TRUE(take()) << "the name could not be taken for the test";
    std::vector<std::future<fs::path>> racers;
    for (int i = 0; i < 8; ++i)
      racers.push_back(std::async(std::launch::async, [&] { return ResolveUserArea(base(), state()); }));
    std::set<fs::path> got;
    for (auto& r : racers) got.insert(r.get());
    ASSERT_EQ(got.size(), 1u);
    const fs::path area = *got.begin();
    EXPECT_EQ(area.parent_path(), base());
    EXPECT_EQ(area.filename().string().rfind("r7k-" + std::to_string(getuid()) + ".", 0), 0u) << area;
    EXPECT_TRUE(Stat(area).OwnPrivateFolder());
    EXPECT_TRUE(Stat(state()).OwnPrivateFolder());
    EXPECT_EQ(fs::read_symlink(state() / "runtime-area"), area);
    EXPECT_EQ(ResolveUserArea(base(), state()), area);
    // Gone (a restart empties the folder): a new one, recorded again.
    fs::remove_all(area);
    const fs::path again = ResolveUserArea(base(), state());
    EXPECT_NE(again, area);
    EXPECT_TRUE(Stat(again).OwnPrivateFolder());
    EXPECT_EQ(fs::read_symlink(state() / "runtime-area"), again);
    // A record pointing at a folder that is not the user's own is not followed.
    fs::remove(state() / "runtime-area");
    fs::create_symlink(m_root.path() / "no-such-folder", state() / "runtime-area");
    const fs::path third = ResolveUserArea(base(), state());
    EXPECT_TRUE(Stat(third).OwnPrivateFolder());
    EXPECT_EQ(third.parent_path(), base());
  }
};

TEST_F(TakenName, ALinkFileOrForeignFolderUnderTheUsualNameGivesAPrivateFolderNamedInTheUsersState) {
  struct Case {
    const char* what;
    std::function<bool()> take;
  } cases[] = {
      {"a link to the user's own folder",
       [&] {
         return fs::create_directory(m_root.path() / "elsewhere") &&
                symlink((m_root.path() / "elsewhere").c_str(), usual().c_str()) == 0;
       }},
      {"a file", [&] { return close(open(usual().c_str(), O_CREAT | O_WRONLY, 0600)) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base());
    fs::remove_all(m_root.path() / "home");
    fs::remove_all(m_root.path() / "elsewhere");
    ASSERT_TRUE(fs::create_directories(base()));
    Check(c.take);
  }
}

TEST_F(TakenName, AnotherUsersFolderUnderTheUsualNameGivesAPrivateFolderNamedInTheUsersState) {
  if (getuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  Check([&] { return mkdir(usual().c_str(), 0700) == 0 && chown(usual().c_str(), 65534, 65534) == 0; });
}

// Once a process of the user went to a recorded folder, the name that somebody else held and then let
// go does not split the user's processes: the record wins as long as its folder is there.
TEST_F(UserArea, AValidRecordWinsOverTheUsualNameOnceItIsFreeAgain) {
  ASSERT_EQ(close(open(usual().c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  const fs::path recorded = ResolveUserArea(base(), state());
  ASSERT_TRUE(Stat(recorded).OwnPrivateFolder());
  ASSERT_EQ(unlink(usual().c_str()), 0);
  EXPECT_EQ(ResolveUserArea(base(), state()), recorded);
  EXPECT_FALSE(fs::exists(usual()));
  // Its folder gone (a restart): the usual name, and the stale record goes.
  fs::remove_all(recorded);
  EXPECT_EQ(ResolveUserArea(base(), state()), usual());
  EXPECT_FALSE(fs::is_symlink(state() / "runtime-area"));
}

// The area is the folder below the shared-memory file system whatever the process's session: a
// runtime folder given by the environment and the login manager's folder are not used, so processes
// with and without them meet.
TEST_F(UserArea, TheAreaIsTheSameWithOrWithoutALoginSession) {
  const fs::path login = m_root.path() / "run-user";
  ASSERT_EQ(mkdir(login.c_str(), 0700), 0);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", login.c_str());
  UserAreaPlaces places = DefaultUserAreaPlaces();
  EXPECT_EQ(places.shmBase, "/dev/shm");
  places.shmBase = base();
  places.stateDir = state();
  EXPECT_EQ(DecideUserArea(places), usual());
  EXPECT_FALSE(fs::exists(login / "r7k"));
}

// A link where a folder is to be made is refused and never followed: its target's mode stays.
TEST(EnsureDirectory, ALinkWhereTheFolderShouldBeIsRefusedNotFollowed) {
  ScopedRoot root;
  const fs::path file = root.path() / "file";
  const fs::path folder = root.path() / "folder";
  std::ofstream(file) << "x";
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  ASSERT_TRUE(fs::create_directory(folder));
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  struct Case {
    const char* what;
    fs::path target;
  } cases[] = {{"a link to a file", file}, {"a link to a folder", folder}, {"a dangling link", root.path() / "none"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path link = root.path() / "link";
    fs::remove(link);
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(EnsureDirectory(link, 0700));
    EXPECT_TRUE(fs::is_symlink(link));
  }
  EXPECT_EQ(Stat(file).st.st_mode & 07777, 0644u);
  EXPECT_EQ(Stat(folder).st.st_mode & 07777, 0755u);
  // A new folder gets its mode whatever the umask; folders above may be reached through a link.
  const mode_t old = umask(0077);
  EXPECT_TRUE(EnsureDirectory(root.path() / "made" / "deeper", 0750));
  fs::create_directory_symlink(folder, root.path() / "through");
  EXPECT_TRUE(EnsureDirectory(root.path() / "through" / "inside", 0711));
  umask(old);
  EXPECT_EQ(Stat(root.path() / "made" / "deeper").st.st_mode & 07777, 0750u);
  EXPECT_EQ(Stat(folder / "inside").st.st_mode & 07777, 0711u);
}

TEST_F(UserArea, WithoutAPrivatePlaceForTheRecordItRefusesOnStandardError) {
  ASSERT_EQ(symlink("/", usual().c_str()), 0);
  struct Case {
    const char* what;
    fs::path state;
  } cases[] = {
      {"no home", {}},
      {"a relative home", "home/.local/state/r7k"},
      {"a file in the way", m_root.path() / "file" / "r7k"},
  };
  std::ofstream(m_root.path() / "file") << "x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ResolveUserArea(base(), c.state), fs::path());
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find(usual().string() + " is not a private folder of this user"), std::string::npos) << text;
    EXPECT_NE(text.find("XDG_STATE_HOME"), std::string::npos) << text;
  }
}

// A process of the user that keeps the area's lock (hung, stopped) makes object calls fail at the
// lock deadline instead of hanging them; once it lets go, they work.
TEST(AreaLock, AWaitForAHeldAreaLockEndsAtTheDeadline) {
  ScopedRoot root;
  {
    auto [rc, m] = NamedMutex::Create(u"Global\\first", false);  // makes the area
    ASSERT_EQ(rc, kOk);
  }
  const int fd = open((CurrentRoots().kobj / ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);  // another open file: excluded like another process
  SetLockWaitLimit(300ms);
  const auto start = std::chrono::steady_clock::now();
  auto [rc, m] = NamedMutex::Create(u"Global\\second", false);
  const auto waited = std::chrono::steady_clock::now() - start;
  SetLockWaitLimit(kLockWaitLimit);
  EXPECT_EQ(rc, kLockFailure);
  EXPECT_FALSE(m);
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 20s);
  flock(fd, LOCK_UN);
  close(fd);
  auto [rc2, m2] = NamedMutex::Create(u"Global\\second", false);
  EXPECT_EQ(rc2, kOk);
}

}  // namespace
}  // namespace r7k::platform
