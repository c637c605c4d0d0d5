#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

extern char** environ;

namespace r7k::test {
namespace fs = std::filesystem;

namespace {

void PlainEnvironmentWriter(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

// Set during static initialisation at the latest (constant-initialised before that).
constinit EnvironmentWriter g_writer = &PlainEnvironmentWriter;

}  // namespace

void SetEnvironmentWriter(EnvironmentWriter writer) { g_writer = writer ? writer : &PlainEnvironmentWriter; }

ScopedRoot::ScopedRoot() {
  std::string tmpl = (fs::temp_directory_path() / "r7k-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
  if (const char* prev = std::getenv("R7K_ROOT")) {
    previous_ = prev;
    hadPrevious_ = true;
  }
  g_writer("R7K_ROOT", path_.c_str());
}

ScopedRoot::~ScopedRoot() {
  // Without a root before it, the removed one stays set: a thread of the module that still runs
  // would otherwise make the user's own area below /dev/shm; what it makes here goes at the end.
  if (hadPrevious_) g_writer("R7K_ROOT", previous_.c_str());
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
  // A thread of the module that still runs (a device monitor, the channel) may make the root again
  // before the process ends: whatever it made goes then.
  RemoveWhenProcessEnds(path_);
}

void RemoveWhenProcessEnds(const fs::path& path) {
  // One helper for the process reads NUL-separated paths from a pipe whose writing end only this
  // process holds (forked children drop it at exec or exit): the end of the process closes it, and
  // the helper then removes them all, after every thread of the process (the module's among them)
  // has stopped making anything in them.
  static const int writer = [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "/usr/bin/xargs";
    std::vector<char*> argv{program.data(), const_cast<char*>("-0"), const_cast<char*>("-r"),
                            const_cast<char*>("rm"), const_cast<char*>("-rf"), const_cast<char*>("--"), nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    if (!spawned) {
      close(fds[1]);
      return -1;
    }
    return fds[1];
  }();
  if (writer < 0 || path.empty()) return;
  std::string entry = path.string();
  entry.push_back('\0');
  if (write(writer, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
    // Nothing more to do: the folder stays for whoever cleans the temporary folder.
  }
}

const fs::path& ProcessRoot() {
  static const fs::path root = []() -> fs::path {
    std::string tmpl = (fs::temp_directory_path() / "r7k-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return {};
    RemoveWhenProcessEnds(tmpl);
    return tmpl;
  }();
  return root;
}

namespace {
// A test program that sets no root works in the process root, never in the user's own area below
// /dev/shm: what its code (a window's message bus, a library loaded for the rest of the process)
// makes after a test's own root ended goes with the process. A test that needs the user's area
// names its places itself (see user_area_test.cpp).
const bool g_defaultRoot = [] {
  if (std::getenv("R7K_ROOT") == nullptr && !ProcessRoot().empty()) setenv("R7K_ROOT", ProcessRoot().c_str(), 1);
  return true;
}();
}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* prev = std::getenv(name)) {
    previous_ = prev;
    hadPrevious_ = true;
  }
  g_writer(name, value);
}

ScopedEnv::~ScopedEnv() { g_writer(name_.c_str(), hadPrevious_ ? previous_.c_str() : nullptr); }

fs::path BinaryDir() { return R7K_BINARY_DIR; }
fs::path SourceDir() { return R7K_SOURCE_DIR; }
fs::path ModulePath() { return BinaryDir() / "libr7kcsp11.so"; }

Peer::Peer(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  std::string path = program.find('/') == std::string::npos ? (BinaryDir() / program).string() : program;
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  for (const auto& e : extraEnv) {
    std::string key = e.substr(0, e.find('='));
    std::erase_if(envStore, [&](const std::string& s) { return s.compare(0, key.size() + 1, key + "=") == 0; });
    envStore.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
}

Peer::~Peer() {
  if (in_ >= 0) close(in_);
  in_ = -1;
  if (pid_ > 0 && !reaped_) {
    if (Wait(std::chrono::seconds(5)) == -1) Kill(SIGKILL);
  }
  if (out_ >= 0) close(out_);
}

bool Peer::Send(const std::string& line) {
  if (in_ < 0) return false;
  std::string data = line + "\n";
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Peer::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool Peer::Expect(const std::string& prefix, std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (!ReadLine(line, left)) return false;
    if (line.compare(0, prefix.size(), prefix) == 0) return true;
  }
}

void Peer::Kill(int signal) {
  if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

bool Peer::Stop() {
  if (pid_ <= 0 || reaped_ || kill(pid_, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = text.rfind(')');
      const char state = close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
      all = all && (state == 'T' || state == 't');
    }
    if (!ec && all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

int Peer::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      return -1;
    }
    usleep(2000);
  }
}

int RunCommand(const std::string& command, std::string& output, std::chrono::milliseconds timeout) {
  Peer p("/bin/sh", {"-c", command + " 2>&1"});
  output.clear();
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!p.ReadLine(line, left)) break;
    output += line + "\n";
  }
  return p.Wait(std::chrono::milliseconds(std::max<long>(
      100,
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count())));
}

}  // namespace r7k::test
