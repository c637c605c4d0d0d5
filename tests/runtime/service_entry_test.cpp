// The service and launcher entry points: the switches, the service record, the service's work on the
// CD-ROM class key by system, the dispatcher road, and the same through the program host in real
// processes.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "os_facts_fake.h"
#include "platform/process_start.h"
#include "platform/registry.h"
#include "platform/service_manager.h"
#include "platform/text.h"
#include "runtime/service_entry.h"
#include "support/test_support.h"

namespace r7k {
namespace {
namespace fs = std::filesystem;
using platform::kPlatformNt;
using platform::kPlatformWindows;
using test::Record;

// Expected bytes of the "Security" registry value, 20 and 48 long; the Switches test tells them
// apart by size and compares the 48-byte one whole.
const std::vector<uint8_t> kXpDescriptor = {0x01, 0x00, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kVistaDescriptor = {0x01, 0x00, 0x14, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x1C, 0x00,
                                               0x01, 0x00, 0x00, 0x00, 0x11, 0x00, 0x14, 0x00, 0x01, 0x00, 0x00, 0x00,
                                               0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x10, 0x00, 0x00};

// Single-quotes one word of the shell command lines built below.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Each test gets its own root, R7K_NO_REAL_DEVICES set to 1, and facts_ in use for version 10.0 on
// the NT platform; SetUp can change facts_ after use_ has put it in use because use_ holds its
// address.
class ServiceEntry : public ::testing::Test {
 protected:
  void SetUp() override { facts_.version = Record(kPlatformNt, 10, 0); }

  platform::ServiceManager Manager() {
    auto m = platform::ServiceManager::OpenAll();
    EXPECT_TRUE(m.has_value());
    return *m;
  }
  bool ReadRecord(platform::ServiceRecord& r) { return Manager().Read(kServiceName, r) == platform::kOk; }
  void CreateClassKey() {
    // An ASSERT in a void helper ends only the helper, so the calling test goes on after a failed
    // creation.
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::LocalMachine, kCdromClassProperties).first, platform::kOk);
  }
  // The "Security" value, or nullopt when it (or the key) is absent.
  std::optional<std::vector<uint8_t>> Security() {
    auto [rc, key] = platform::RegistryKey::Open(platform::Hive::LocalMachine, kCdromClassProperties);
    if (rc != platform::kOk) return std::nullopt;
    platform::RegValue v;
    if (key.QueryValue(u"Security", v) != platform::kOk) return std::nullopt;
    EXPECT_EQ(v.type, platform::kRegBinary);
    return v.data;
  }
  // Waits until the service's record says stopped.
  bool WaitStopped(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // Polls every 10 ms until the deadline. A stopped state with a start still pending does not
    // count, so a queued start that has not yet run is not mistaken for a finished one.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    platform::ServiceRecord r;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadRecord(r) && r.status.state == platform::kServiceStopped && !r.startPending) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Runs the service in this process: a pending start, then the dispatcher road of eb_service.
  void RunServiceHere(const std::string& argument) {
    // PrepareStart queues the argument as a pending start, and the empty switch then sends
    // ServiceCommand down the dispatcher path in this process, which takes up that start.
    ASSERT_EQ(Manager().PrepareStart(kServiceName, {argument}), platform::kOk);
    ServiceCommand(u"", library_);
  }

  test::ScopedRoot root_;
  test::ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
  test::FakeOsFacts facts_;
  // Declared after facts_, so it is built after it and destroyed before it while holding its
  // address.
  test::ScopedOsFacts use_{&facts_};
  const std::string library_ = test::ModulePath().string();
};

// -I and -i both install. A second install leaves the serialized record unchanged and a single
// .service file in the root's services folder; an empty library path installs nothing.
TEST_F(ServiceEntry, InstallWritesTheServiceRecord) {
  ServiceCommand(u"-I", library_);
  platform::ServiceRecord r;
  ASSERT_TRUE(ReadRecord(r));
  EXPECT_EQ(r.config.name, "DozaDuzaRevevod");
  EXPECT_EQ(r.config.displayName, "DozaDuzaRevevod");
  EXPECT_EQ(r.config.type, 0x110u);
  EXPECT_EQ(r.config.startType, 3u);
  EXPECT_EQ(r.config.errorControl, 0u);
  // No quotes are expected here, which holds while neither the binary folder nor the library path
  // contains a blank.
  EXPECT_EQ(r.config.commandLine, (test::BinaryDir() / "r7k-rundll").string() + " " + library_ + ",eb_service");
  EXPECT_EQ(r.status.state, platform::kServiceStopped);
  // Installed twice: one record, unchanged.
  const auto before = platform::SerializeServiceRecord(r);
  ServiceCommand(u"-i", library_);
  ASSERT_TRUE(ReadRecord(r));
  EXPECT_EQ(platform::SerializeServiceRecord(r), before);
  size_t records = 0;
  // Counts files by their .service extension; each bool adds 0 or 1.
  for (auto& e : fs::directory_iterator(root_.path() / "services")) records += e.path().extension() == ".service";
  EXPECT_EQ(records, 1u);
  ServiceCommand(u"-u", library_);
  EXPECT_FALSE(Manager().Exists(kServiceName));
  // Without the library's path there is no service.
  ServiceCommand(u"-i", "");
  EXPECT_FALSE(Manager().Exists(kServiceName));
}

TEST_F(ServiceEntry, CommandLineQuotesPathsWithBlanks) {
  // Libraries in folders of the test's root with no program host beside them or in the program
  // folder an install would have (a few levels up), so that a host installed on the machine (in
  // /usr/bin, say) is never the one found.
  const fs::path deep = root_.path() / "a" / "b" / "c" / "d" / "e" / "f";
  const std::string blank = (deep / "r 7k" / "lib.so").string(), plain = (deep / "r7k" / "lib.so").string();
  struct Case {
    std::string library;
    std::string expected;
  } cases[] = {
      {blank, "r7k-rundll \"" + blank + "\",eb_service"},
      {plain, "r7k-rundll " + plain + ",eb_service"},
      {"", ""},
  };
  // With no host file beside the library, the host is named bare and only a library with a blank
  // is quoted; an empty library gives an empty line rather than a partial one.
  for (const auto& c : cases) EXPECT_EQ(ServiceCommandLine(c.library), c.expected) << c.library;
  // The program host beside the library is named with its folder, quoted when that has a blank.
  const fs::path dir = root_.path() / "with blank";
  fs::create_directories(dir);
  // An empty file with the host's name is enough for it to be found beside the library.
  std::ofstream(dir / "r7k-rundll") << "";
  const std::string line = ServiceCommandLine((dir / "lib.so").string());
  EXPECT_EQ(line, "\"" + (dir / "r7k-rundll").string() + "\" \"" + (dir / "lib.so").string() + "\",eb_service");
  // SplitCommandLine undoes the quoting: two words, the quotes gone and ",eb_service" kept on the
  // library word.
  EXPECT_EQ(platform::SplitCommandLine(line),
            (std::vector<std::string>{(dir / "r7k-rundll").string(), (dir / "lib.so").string() + ",eb_service"}));
}

// Each switch against an installed service: what changes in the record and in the registry.
TEST_F(ServiceEntry, Switches) {
  struct Case {
    std::u16string text;
    bool exists;                     // the record after the call
    std::optional<size_t> security;  // the value's size after the call
  } cases[] = {
      {u"-s", true, 48},  {u"-S", true, 48},  {u"-d", true, std::nullopt}, {u"-D", true, std::nullopt},
      {u"-u", false, 20}, {u"-U", false, 20}, {u"-x", true, 20},           {u"--", true, 20},
      {u"", true, 20},    {u"z", true, 20},
  };
  // Across the table, -s and -S write the 48-byte value, -d and -D remove it, and -u and -U remove
  // the record. Every other text, the empty one included, leaves both the record and the value as
  // they were.
  for (const auto& c : cases) {
    const std::string what = platform::Utf8(c.text);
    // A root for this case alone, so no record or key carries over from the previous case.
    test::ScopedRoot root;
    CreateClassKey();
    ServiceCommand(u"-i", library_);
    // A value that only the "-s" and "-d" switches change.
    {
      auto [rc, key] = platform::RegistryKey::Open(platform::Hive::LocalMachine, kCdromClassProperties);
      // Seeding the 20-byte value makes any change visible as a size of 48 or as absence.
      ASSERT_EQ(key.SetBinary(u"Security", kXpDescriptor), platform::kOk);
    }
    platform::ServiceRecord before;
    ASSERT_TRUE(ReadRecord(before));
    const auto start = std::chrono::steady_clock::now();
    ServiceCommand(c.text, library_);
    // Every switch must return within 15 s, whether or not it starts the service.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << what;
    EXPECT_EQ(Manager().Exists(kServiceName), c.exists) << what;
    if (c.exists) {
      // The record is polled until stopped so that any started run has finished before the value
      // is read.
      EXPECT_TRUE(WaitStopped()) << what;
    }
    auto value = Security();
    EXPECT_EQ(value ? std::optional<size_t>(value->size()) : std::nullopt, c.security) << what;
    // The facts say 10.0, so a written value must be kVistaDescriptor byte for byte.
    if (value && value->size() == 48) {
      EXPECT_EQ(*value, kVistaDescriptor) << what;
    }
    platform::ServiceRecord after;
    // When the value stays at 20 bytes and the record remains, the serialized record must equal
    // the one read before the call.
    if (c.exists && ReadRecord(after) && c.security == std::optional<size_t>(20)) {
      EXPECT_EQ(platform::SerializeServiceRecord(after), platform::SerializeServiceRecord(before)) << what;
    }
  }
}

// The bytes written on start follow the version in the facts: 5.0 and 5.1 get the 20-byte value,
// and 6.0 and 10.0 get the 48-byte one. CdromSecurityDescriptor's bool picks between the same two
// directly.
TEST_F(ServiceEntry, DescriptorBySystem) {
  struct Case {
    const char* what;
    platform::OsVersionRecord version;
    std::vector<uint8_t> expected;
  } cases[] = {
      {"XP", Record(kPlatformNt, 5, 1, u"Service Pack 3"), kXpDescriptor},
      {"2000", Record(kPlatformNt, 5, 0), kXpDescriptor},
      {"Vista", Record(kPlatformNt, 6, 0), kVistaDescriptor},
      {"current", Record(kPlatformNt, 10, 0), kVistaDescriptor},
  };
  for (const auto& c : cases) {
    test::ScopedRoot root;
    facts_.version = c.version;
    // ScopedOsFacts clears rather than restores on exit, so after the first pass the fixture's
    // use_ no longer counts and each pass must put facts_ in use again.
    test::ScopedOsFacts use(&facts_);
    CreateClassKey();
    ServiceCommand(u"-i", library_);
    // The service runs inside this test process, which the pid check below confirms.
    RunServiceHere("-s");
    auto value = Security();
    ASSERT_TRUE(value.has_value()) << c.what;
    EXPECT_EQ(*value, c.expected) << c.what;
    platform::ServiceRecord r;
    ASSERT_TRUE(ReadRecord(r)) << c.what;
    EXPECT_EQ(r.status.state, platform::kServiceStopped) << c.what;
    EXPECT_EQ(r.status.exitCode, 0u) << c.what;
    EXPECT_EQ(r.pid, static_cast<uint32_t>(getpid())) << c.what;
    // "-d" removes it again; a second removal finds nothing and is no failure.
    RunServiceHere("-d");
    EXPECT_FALSE(Security().has_value()) << c.what;
    RunServiceHere("-d");
    ASSERT_TRUE(ReadRecord(r)) << c.what;
    EXPECT_EQ(r.status.exitCode, 0u) << c.what;
  }
  EXPECT_EQ(CdromSecurityDescriptor(false), kXpDescriptor);
  EXPECT_EQ(CdromSecurityDescriptor(true), kVistaDescriptor);
}

// For 4.10 on the 9x platform and 4.0 on NT, install returns before the service manager is
// touched, so no services folder appears.
TEST_F(ServiceEntry, OldSystemsReturnAtOnce) {
  for (auto version : {Record(kPlatformWindows, 4, 10, u"", 1998), Record(kPlatformNt, 4, 0, u"", 1381, false)}) {
    test::ScopedRoot root;
    facts_.version = version;
    test::ScopedOsFacts use(&facts_);
    ServiceCommand(u"-i", library_);
    EXPECT_FALSE(fs::exists(root.path() / "services")) << version.major;
  }
}

// A start without the class key still ends stopped, with kServiceSpecificError and
// kServiceNoClassKey as its exit codes, and writes no value. Once the key exists, a later start
// succeeds with exit code 0.
TEST_F(ServiceEntry, WithoutTheClassKeyTheServiceStillReportsStopped) {
  ServiceCommand(u"-i", library_);
  RunServiceHere("-s");
  platform::ServiceRecord r;
  ASSERT_TRUE(ReadRecord(r));
  EXPECT_EQ(r.status.state, platform::kServiceStopped);
  EXPECT_EQ(r.status.exitCode, platform::kServiceSpecificError);
  EXPECT_EQ(r.status.specificExitCode, kServiceNoClassKey);
  EXPECT_FALSE(Security().has_value());
  // So it can be started again once the key exists.
  CreateClassKey();
  RunServiceHere("-s");
  ASSERT_TRUE(ReadRecord(r));
  EXPECT_EQ(r.status.exitCode, 0u);
  EXPECT_EQ(Security(), kVistaDescriptor);
}

// With no pending start the dispatcher returns kAbsent and never calls the callback.
TEST_F(ServiceEntry, DispatcherWithoutAPendingStartFailsAtOnce) {
  ServiceCommand(u"-i", library_);
  bool ran = false;
  EXPECT_EQ(platform::RunServiceDispatcher(kServiceName, [&](std::vector<std::string>) { ran = true; }),
            platform::kAbsent);
  EXPECT_FALSE(ran);
  // Outside a dispatcher there is no status handle; the service main returns.
  EXPECT_FALSE(platform::RegisterServiceControlHandler(kServiceName, [](uint32_t) {}).has_value());
  CreateClassKey();
  // Called directly, ServiceMain gets no status handle and returns without writing the value, even
  // though the key now exists.
  ServiceMain({u"DozaDuzaRevevod"});
  EXPECT_FALSE(Security().has_value());
  // The dispatcher hands over {name, arguments...} once.
  ASSERT_EQ(Manager().PrepareStart(kServiceName, {"a b", "-x"}), platform::kOk);
  std::vector<std::string> seen;
  // The name matches regardless of case, and the callback gets the name as passed followed by the
  // queued arguments, with "a b" kept as one word.
  EXPECT_EQ(platform::RunServiceDispatcher("dozaduzarevevod", [&](std::vector<std::string> a) { seen = a; }),
            platform::kOk);
  EXPECT_EQ(seen, (std::vector<std::string>{"dozaduzarevevod", "a b", "-x"}));
  // The first dispatch took up the pending start, so a second dispatch finds none.
  EXPECT_EQ(platform::RunServiceDispatcher(kServiceName, [&](std::vector<std::string>) { ran = true; }),
            platform::kAbsent);
  EXPECT_FALSE(ran);
}

TEST_F(ServiceEntry, ManagerNeedsAWritableServicesFolder) {
  // The tests run as root, where permissions stop nothing: a file stands where the folder must be.
  std::ofstream(root_.path() / "services") << "";
  EXPECT_FALSE(platform::ServiceManager::OpenAll().has_value());
  // Install then writes nothing, and the file stays where the folder would be.
  ServiceCommand(u"-i", library_);
  EXPECT_TRUE(fs::is_regular_file(root_.path() / "services"));
}

// RTLD_NOW binds every symbol at load, so the module must load completely, and both entry names
// must resolve through dlsym.
TEST_F(ServiceEntry, ModuleExportsTheEntryPoints) {
  void* handle = dlopen(library_.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_NE(dlsym(handle, "eb_service"), nullptr);
  EXPECT_NE(dlsym(handle, "eb_RunNoElevated"), nullptr);
  dlclose(handle);
}

// The service through the program host, as the system runs it.
class ServiceProcesses : public ServiceEntry {
 protected:
  // Runs the host from the binary folder with target as LIBRARY,ENTRY and words appended unquoted,
  // with a 30 s limit; out receives the output and the exit status is returned.
  int Rundll(const std::string& target, const std::string& words, std::string& out) {
    return test::RunCommand(Quote((test::BinaryDir() / "r7k-rundll").string()) + " " + Quote(target) + " " + words, out,
                            std::chrono::seconds(30));
  }
};

// The whole life cycle through separate host processes: install, start with -s, value removal with
// -d, uninstall. The service runs in another process, so the record is polled after -s and after
// -d.
TEST_F(ServiceProcesses, InstallStartRemoveThroughTheHost) {
  const std::string target = library_ + ",eb_service";
  std::string out;
  CreateClassKey();
  ASSERT_EQ(Rundll(target, "-i", out), 0) << out;
  ASSERT_TRUE(Manager().Exists(kServiceName));
  ASSERT_EQ(Rundll(target, "-s", out), 0) << out;
  ASSERT_TRUE(WaitStopped());
  EXPECT_EQ(Security(), kVistaDescriptor);
  platform::ServiceRecord r;
  ASSERT_TRUE(ReadRecord(r));
  // The service ran in a process of its own.
  EXPECT_NE(r.pid, 0u);
  EXPECT_NE(r.pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(r.status.exitCode, 0u);
  ASSERT_EQ(Rundll(target, "-d", out), 0) << out;
  ASSERT_TRUE(WaitStopped());
  EXPECT_FALSE(Security().has_value());
  ASSERT_EQ(Rundll(target, "-u", out), 0) << out;
  EXPECT_FALSE(Manager().Exists(kServiceName));
  // Run by hand, the service finds no pending start and returns.
  ASSERT_EQ(Rundll(target, "", out), 0) << out;
}

// Each refusal gives exit status 1 and a message: a library that cannot be loaded, an entry that
// is not exported, and a target without the comma and entry.
TEST_F(ServiceProcesses, HostRefusesMissingLibrariesAndEntries) {
  struct Case {
    std::string target;
    const char* text;
  } cases[] = {
      {(root_.path() / "none.so").string() + ",eb_service", "cannot load"},
      {library_ + ",eb_nothing", "has no entry point"},
      {library_, "expected LIBRARY,ENTRY"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Rundll(c.target, "-i", out), 1) << c.target;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
  }
}

// The launcher: an executable script that writes its user id to a file.
class Launcher : public ServiceEntry {
 protected:
  // mkdtemp fills in tmpl's X's in place. The folder is opened to every user so that a process
  // dropped to another user can still write there. The script writes uid.tmp and then renames it,
  // so WaitUid never reads a partial line.
  void SetUp() override {
    ServiceEntry::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "r7k-launch-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0777);
    script_ = dir_ / "who.sh";
    std::ofstream(script_) << "#!/bin/sh\nid -u >\"$(dirname \"$0\")/uid.tmp\" && mv \"$(dirname \"$0\")/uid.tmp\" "
                              "\"$(dirname \"$0\")/uid\"\n";
    ::chmod(script_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Polls every 10 ms for up to 20 s and returns the first line of the uid file, the user id the
  // script ran as.
  std::optional<std::string> WaitUid() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(dir_ / "uid");
      std::string uid;
      if (in && std::getline(in, uid)) return uid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  fs::path dir_, script_;
};

// Started through the host by the current user, the script must report this process's effective
// user id.
TEST_F(Launcher, StartsAnExecutableThroughTheHost) {
  std::string out;
  ASSERT_EQ(test::RunCommand(Quote((test::BinaryDir() / "r7k-rundll").string()) + " " +
                                 Quote(library_ + ",eb_RunNoElevated") + " " + Quote(script_.string()),
                             out, std::chrono::seconds(30)),
            0)
      << out;
  EXPECT_EQ(WaitUid(), std::to_string(geteuid()));
}

// Root is needed so that there is a user to drop to. The cases expect a drop only when SUDO_UID or
// PKEXEC_UID is set and the facts say 6.0 or later; otherwise the child keeps uid 0.
TEST_F(Launcher, DropsToTheInvokingUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the drop to the invoking user is what is tested";
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    platform::OsVersionRecord version;
    std::string uid;
  } cases[] = {
      {"sudo", {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}, Record(kPlatformNt, 10, 0), "65534"},
      {"pkexec", {{"PKEXEC_UID", "65534"}}, Record(kPlatformNt, 6, 0), "65534"},
      {"sudo before Vista", {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}}, Record(kPlatformNt, 5, 1), "0"},
      {"not elevated", {}, Record(kPlatformNt, 10, 0), "0"},
  };
  // All three variables are cleared first, so a value from the test's own environment cannot
  // choose the user, and then the case's own variables are set.
  for (const auto& c : cases) {
    fs::remove(dir_ / "uid");
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    for (auto* name : {"SUDO_UID", "SUDO_GID", "PKEXEC_UID"})
      env.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
    for (auto& [name, value] : c.env) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    facts_.version = c.version;
    test::ScopedOsFacts use(&facts_);
    uint32_t pid = 0;
    // Success means the child started, and pid receives a positive process id.
    ASSERT_TRUE(RunNotElevated(nullptr, platform::Utf16(script_.string()), u"", u"", &pid)) << c.what;
    EXPECT_GT(pid, 0u) << c.what;
    EXPECT_EQ(WaitUid(), c.uid) << c.what;
  }
}

// With PATH holding only the temp folder there is no opener, so a plain text file, a missing path
// and an empty path all fail.
TEST_F(Launcher, NothingStartsWithoutAWayToOpenTheFile) {
  const fs::path text = dir_ / "notes.txt";
  std::ofstream(text) << "text";
  test::ScopedEnv path("PATH", dir_.c_str());  // no xdg-open here
  uint32_t pid = 0;
  EXPECT_FALSE(RunNotElevated(nullptr, platform::Utf16(text.string()), u"", u"", &pid));
  EXPECT_FALSE(RunNotElevated(nullptr, platform::Utf16((dir_ / "missing").string()), u"", u"", &pid));
  EXPECT_FALSE(RunNotElevated(nullptr, u"", u"", u"", &pid));
  // A start that fails in the child (here: its folder is missing) answers false as well.
  EXPECT_FALSE(RunNotElevated(nullptr, platform::Utf16(script_.string()), u"", u"/nonexistent/folder", &pid));
  // pid ends at 0 after the failed calls, and the script never ran.
  EXPECT_EQ(pid, 0u);
  EXPECT_FALSE(fs::exists(dir_ / "uid"));
}

}  // namespace
}  // namespace r7k
