// The user's area with the production defaults, seen by real processes of an unprivileged user, and a
// privileged (setuid) client run by such a user. Each test runs as root in a child with a private
// mount table (private_mounts.h) and mounts its own /dev/shm and /run/user, so nothing machine-wide
// is touched; without root the tests are skipped.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/private_mounts.h"
#include "support/test_support.h"

namespace r7k::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;      // the user whose processes are watched
constexpr uid_t kSquatter = 65533;  // another user (no passwd entry needed)

// A scratch folder in the temporary folder that other users may pass through; removed at the end.
class Scratch {
 public:
  explicit Scratch(const char* stem) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + ".XXXXXX")).string();
    if (mkdtemp(tmpl.data())) m_path = tmpl;
    if (!m_path.empty()) chmod(m_path.c_str(), 0711);
  }
  ~Scratch() {
    std::error_code ec;
    if (!m_path.empty()) fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// A tmpfs over `dir` for the scope, taken off at its end so that the folder can be removed (a folder
// under a mount point cannot). Declared after the Scratch that holds `dir`, it goes first.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const fs::path& dir, const std::string& options) : m_dir(dir), m_mounted(MountTmpfs(dir, options)) {}
  ~ScopedTmpfs() {
    if (m_mounted) umount2(m_dir.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  bool mounted() const { return m_mounted; }

 private:
  fs::path m_dir;
  bool m_mounted;
};

// A copy of a program of the build in `dir` (made 0755), so that another user can run it whatever
// the modes of the folders above the build tree.
fs::path CopyForOthers(const fs::path& dir, const fs::path& program) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  chmod(dir.c_str(), 0755);
  const fs::path copy = dir / program.filename();
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing, ec);
  chmod(copy.c_str(), 0755);
  return ec ? fs::path() : copy;
}

// A folder of `uid`, closed to others.
bool FolderOf(const fs::path& dir, uid_t uid) {
  return mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), uid, uid) == 0;
}

// A program run as the user (real and effective ids), driven over pipes like any peer.
std::vector<std::string> AsUser(uid_t uid, const fs::path& program, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all{"--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid), "--clear-groups",
                               "--", program.string()};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// A peer started as the user, once it has said that it is ready.
bool Ready(Peer& peer) {
  std::string line;
  return peer.started() && peer.Expect("ready", line);
}

// Sends one command and returns the answer line; empty on time-out.
std::string Ask(Peer& peer, const std::string& command) {
  std::string line;
  if (!peer.Send(command) || !peer.ReadLine(line)) return {};
  return line;
}

unsigned long Rv(const std::string& line) {
  const std::string rv = AnswerField(line, "rv");
  return rv.empty() ? ~0ul : std::stoul(rv, nullptr, 16);
}

size_t EntriesBelow(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

bool ProgramsPresent() {
  return access("/usr/bin/setpriv", X_OK) == 0 && access((BinaryDir() / "r7k_kobj_peer").c_str(), X_OK) == 0 &&
         access((BinaryDir() / "r7k_p11_peer").c_str(), X_OK) == 0 &&
         access((BinaryDir() / "r7k-vtoken").c_str(), X_OK) == 0;
}

// The machine-wide places of the defaults, private to this test: an empty /dev/shm, and no login
// manager's folders.
void MountEmptyDefaults() {
  ASSERT_TRUE(MountTmpfs("/dev/shm", "mode=1777,size=32m"));
  if (fs::is_directory("/run/user")) {
    ASSERT_TRUE(MountTmpfs("/run/user", "mode=0755,size=1m"));
  }
}

// The user's home in the scratch folder and an environment with the production defaults (no root, no
// runtime folder, no state or config folders given), only virtual tokens seen.
void BecomeTheUsersShell(const Scratch& scratch) {
  const fs::path home = scratch.path() / "home";
  ASSERT_TRUE(FolderOf(home, kUser));
  for (const char* name : {"R7K_ROOT", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) unsetenv(name);
  setenv("HOME", home.c_str(), 1);
  setenv("R7K_NO_REAL_DEVICES", "1", 1);
}

// Without XDG_RUNTIME_DIR (ssh, cron), another user holds /dev/shm/r7k-<uid> when the user's first
// process starts: that process gets a private folder and records it. The other user then lets the
// name go. A process started afterwards finds the same folder through the record, not the freed
// name: it sees the first one's objects and the token that appeared there, and the first process
// sees what the later one makes.
TEST(UserAreaProcesses, ProcessesStartedBeforeAndAfterASquatterLeftShareOneArea) {
  if (!InsidePrivateMounts()) {
    if (!ProgramsPresent()) GTEST_SKIP() << "setpriv or a peer program is missing";
    RUN_IN_PRIVATE_MOUNTS();
    return;
  }
  MountEmptyDefaults();
  Scratch scratch("r7k-area-squat");
  ASSERT_FALSE(scratch.path().empty());
  BecomeTheUsersShell(scratch);
  const fs::path bin = scratch.path() / "bin";
  const fs::path kobjPeer = CopyForOthers(bin, BinaryDir() / "r7k_kobj_peer");
  const fs::path vtoken = CopyForOthers(bin, BinaryDir() / "r7k-vtoken");
  const fs::path p11Peer = CopyForOthers(bin, BinaryDir() / "r7k_p11_peer");
  const fs::path module = CopyForOthers(bin, ModulePath());
  for (const fs::path& copy : {kobjPeer, vtoken, p11Peer, module}) ASSERT_FALSE(copy.empty());

  const fs::path usual = "/dev/shm/r7k-" + std::to_string(kUser);
  ASSERT_TRUE(FolderOf(usual, kSquatter));

  Peer first("/usr/bin/setpriv", AsUser(kUser, kobjPeer));
  ASSERT_TRUE(Ready(first));
  ASSERT_EQ(Ask(first, "shm_create Global\\meeting 64 0"), "rc 0");
  ASSERT_EQ(Ask(first, "shm_write 0 from-the-first").rfind("counter", 0), 0u);
  Peer token("/usr/bin/setpriv", AsUser(kUser, vtoken, {"--name", "squat"}));
  std::string plugged;
  ASSERT_TRUE(token.Expect("ready ", plugged));
  const fs::path device = plugged.substr(6);
  const fs::path area = device.parent_path().parent_path();
  EXPECT_EQ(area.parent_path(), "/dev/shm");
  EXPECT_EQ(area.filename().string().rfind(usual.filename().string() + ".", 0), 0u) << area;

  // The other user lets the name go; the user's next process comes.
  ASSERT_EQ(rmdir(usual.c_str()), 0);
  Peer second("/usr/bin/setpriv", AsUser(kUser, kobjPeer));
  ASSERT_TRUE(Ready(second));
  ASSERT_EQ(Ask(second, "shm_open Global\\meeting 0"), "rc 0");
  EXPECT_EQ(Ask(second, "shm_read 0 14"), "data from-the-first");
  ASSERT_EQ(Ask(second, "shm_write 16 from-the-second").rfind("counter", 0), 0u);
  EXPECT_EQ(Ask(first, "shm_read 16 15"), "data from-the-second");
  ASSERT_EQ(Ask(second, "section_create Global\\later 32"), "rc 0");
  EXPECT_EQ(Ask(first, "section_open Global\\later"), "rc 0");

  Peer client("/usr/bin/setpriv", AsUser(kUser, p11Peer, {module.string()}));
  ASSERT_TRUE(Ready(client));
  EXPECT_EQ(Rv(Ask(client, "init")), 0ul);
  const std::string slots = Ask(client, "slots present");
  EXPECT_EQ(Rv(slots), 0ul) << slots;
  EXPECT_NE(slots.find(' ', slots.find("rv=")), std::string::npos) << "the token is not seen: " << slots;
  EXPECT_EQ(Rv(Ask(client, "finalize")), 0ul);
  EXPECT_FALSE(fs::exists(usual)) << "a process of the user went to the freed name";

  for (Peer* p : {&client, &second, &first}) p->Send("exit");
  token.Send("quit");
  for (Peer* p : {&client, &second, &first, &token}) EXPECT_EQ(p->Wait(), 0);
}

// The session handle of an "open" answer; empty when the open failed.
std::string OpenSession(Peer& client) {
  const std::string line = Ask(client, "open 1 rw");
  return Rv(line) == 0 ? AnswerField(line, "session") : std::string();
}

// A process started before the user's login (no XDG_RUNTIME_DIR, no login manager's folder), one of
// the login session (XDG_RUNTIME_DIR set to the login manager's folder) and one started after the
// logout removed that folder share one area: each sees the token and the objects the others made.
TEST(UserAreaProcesses, ProcessesBeforeInAndAfterALoginSessionShareOneArea) {
  if (!InsidePrivateMounts()) {
    if (!ProgramsPresent()) GTEST_SKIP() << "setpriv or a peer program is missing";
    if (!fs::is_directory("/run/user")) GTEST_SKIP() << "no /run/user on this machine";
    RUN_IN_PRIVATE_MOUNTS();
    return;
  }
  MountEmptyDefaults();
  Scratch scratch("r7k-area-login");
  ASSERT_FALSE(scratch.path().empty());
  BecomeTheUsersShell(scratch);
  const fs::path bin = scratch.path() / "bin";
  const fs::path vtoken = CopyForOthers(bin, BinaryDir() / "r7k-vtoken");
  const fs::path p11Peer = CopyForOthers(bin, BinaryDir() / "r7k_p11_peer");
  const fs::path module = CopyForOthers(bin, ModulePath());
  for (const fs::path& copy : {vtoken, p11Peer, module}) ASSERT_FALSE(copy.empty());

  Peer token("/usr/bin/setpriv", AsUser(kUser, vtoken, {"--name", "login"}));
  std::string plugged;
  ASSERT_TRUE(token.Expect("ready ", plugged));
  // A client as the user, logged in to the token, that makes a data object named `label`.
  struct Client {
    std::unique_ptr<Peer> peer;
    std::string session;
  };
  auto start = [&](const std::vector<std::string>& env, const std::string& label) {
    Client c{std::make_unique<Peer>("/usr/bin/setpriv", AsUser(kUser, p11Peer, {module.string()}), env), {}};
    EXPECT_TRUE(Ready(*c.peer));
    EXPECT_EQ(Rv(Ask(*c.peer, "init")), 0ul);
    c.session = OpenSession(*c.peer);
    EXPECT_FALSE(c.session.empty()) << label << ": the token is not seen";
    if (c.session.empty()) return c;
    EXPECT_EQ(Rv(Ask(*c.peer, "login " + c.session + " user 12345678")), 0ul) << label;
    EXPECT_EQ(Rv(Ask(*c.peer, "mkdata " + c.session + " " + label)), 0ul) << label;
    return c;
  };
  auto sees = [](Client& c, const std::vector<std::string>& labels) {
    if (c.session.empty()) return;
    const std::string line = Ask(*c.peer, "labels " + c.session);
    for (const auto& l : labels) EXPECT_NE(line.find(l), std::string::npos) << l << " is missing: " << line;
  };

  Client before = start({}, "made-before");
  const fs::path login = "/run/user/" + std::to_string(kUser);
  ASSERT_TRUE(FolderOf(login, kUser));  // the user logs in
  Client in = start({"XDG_RUNTIME_DIR=" + login.string()}, "made-in");
  sees(in, {"made-before"});
  ASSERT_EQ(Rv(Ask(*before.peer, "mkdata " + before.session + " made-before-again")), 0ul);
  fs::remove_all(login);  // the last logout
  Client after = start({}, "made-after");
  sees(after, {"made-before", "made-in", "made-before-again"});
  sees(in, {"made-after", "made-before-again"});
  sees(before, {"made-in", "made-after"});

  for (Client* c : {&before, &in, &after}) {
    c->peer->Send("exit");
    EXPECT_EQ(c->peer->Wait(), 0);
  }
  token.Send("quit");
  EXPECT_EQ(token.Wait(), 0);
}

// A setuid-root copy of a small PKCS#11 client, run by an unprivileged user whose environment points
// every variable of the project at the user's own folders: the client works with root's own places
// (its area below /dev/shm, root's home) and makes nothing where the caller pointed.
TEST(PrivilegedClient, ASetuidClientIgnoresTheCallersEnvironment) {
  if (!InsidePrivateMounts()) {
    if (!ProgramsPresent()) GTEST_SKIP() << "setpriv or a peer program is missing";
    RUN_IN_PRIVATE_MOUNTS();
    return;
  }
  MountEmptyDefaults();
  const passwd* root = getpwuid(0);
  ASSERT_TRUE(root && root->pw_dir && root->pw_dir[0] == '/');
  const fs::path rootHome = root->pw_dir;
  ASSERT_TRUE(MountTmpfs(rootHome, "mode=0700,size=4m"));  // root's own state, private to this test

  Scratch scratch("r7k-setuid");
  ASSERT_FALSE(scratch.path().empty());
  // The copy lives on a file system of its own that honours the setuid bit.
  const fs::path bin = scratch.path() / "bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ScopedTmpfs binMount(bin, "mode=0755,size=256m");
  ASSERT_TRUE(binMount.mounted());
  const fs::path client = bin / "r7k_p11_peer";
  fs::copy_file(BinaryDir() / "r7k_p11_peer", client);
  ASSERT_EQ(chown(client.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(client.c_str(), 04755), 0);

  const fs::path caller = scratch.path() / "caller";
  ASSERT_TRUE(FolderOf(caller, kUser));
  struct Variable {
    const char* name;
    const char* folder;  // below the caller's folder; null: a value, not a place
    const char* value;
  } variables[] = {
      {"R7K_ROOT", "root", nullptr},
      {"XDG_RUNTIME_DIR", "run", nullptr},
      {"HOME", "home", nullptr},
      {"XDG_STATE_HOME", "state", nullptr},
      {"XDG_CONFIG_HOME", "config", nullptr},
      {"R7K_UI_PLUGIN", "plugin", nullptr},
      {"R7K_SESSION", nullptr, "5"},
      {"R7K_NO_REAL_DEVICES", nullptr, "1"},
      {"R7K_LOCK_WAIT_MS", nullptr, "1"},
      {"R7K_ANSI_CODEPAGE", nullptr, "CP1251"},
      {"R7K_REMOTE", nullptr, "1"},
  };
  // A setuid process cannot be stopped for the leak check of a sanitizer build.
  std::vector<std::string> env{"ASAN_OPTIONS=detect_leaks=0"};
  size_t folders = 0;
  for (const auto& v : variables) {
    if (v.folder) {
      ++folders;
      const fs::path place = caller / v.folder;
      ASSERT_TRUE(FolderOf(place, kUser)) << place;
      env.push_back(std::string(v.name) + "=" + place.string());
    } else {
      env.push_back(std::string(v.name) + "=" + v.value);
    }
  }

  Peer p11("/usr/bin/setpriv", AsUser(kUser, client, {ModulePath().string()}), env);
  ASSERT_TRUE(Ready(p11));
  EXPECT_EQ(Rv(Ask(p11, "init")), 0ul);
  EXPECT_EQ(Rv(Ask(p11, "slots")), 0ul);
  EXPECT_EQ(Rv(Ask(p11, "finalize")), 0ul);
  p11.Send("exit");
  EXPECT_EQ(p11.Wait(), 0);

  for (const auto& v : variables) {
    if (v.folder) {
      EXPECT_EQ(EntriesBelow(caller / v.folder), 0u) << v.name << " was followed";
    }
  }
  EXPECT_EQ(EntriesBelow(caller), folders) << "only the caller's own folders are there";
  // The client's own places: its area below the private /dev/shm, root's.
  struct stat st {};
  ASSERT_EQ(lstat("/dev/shm/r7k-0", &st), 0) << "the client did not use root's own area";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace r7k::test
