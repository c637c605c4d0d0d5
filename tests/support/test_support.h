#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace r7k::test {

// How ScopedRoot and ScopedEnv change the environment: sets `name` to `value`, or removes it when
// `value` is null. By default setenv and unsetenv. A program whose other threads read the environment
// under a lock of their own (see the Qt part below) gives a writer that takes the same lock: a change
// beside an unlocked read is a data race that can crash the reader.
using EnvironmentWriter = void (*)(const char* name, const char* value);
void SetEnvironmentWriter(EnvironmentWriter writer);

// Gives the test its own R7K_ROOT (a fresh temporary folder) for its lifetime; children inherit it.
class ScopedRoot {
 public:
  ScopedRoot();
  ~ScopedRoot();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// A root (a fresh temporary folder) for the whole test process, for a module that keeps the root it
// first saw and whose threads end only with the process, after every exit handler of the test
// program: it is removed by a small helper process once this process has ended. Empty when no folder
// could be made. The caller sets R7K_ROOT to it.
const std::filesystem::path& ProcessRoot();

// Removes `path` (again) once this process has ended, by the same helper process.
void RemoveWhenProcessEnds(const std::filesystem::path& path);

// Sets an environment variable for a scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_, previous_;
  bool hadPrevious_ = false;
};

// Paths of built programs and libraries.
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();
std::filesystem::path ModulePath();  // the built libr7kcsp11.so

// A child program started with posix_spawn and driven line by line over pipes. Every read has a
// time-out so a hang fails the test instead of stalling it.
class Peer {
 public:
  Peer(const std::string& program, const std::vector<std::string>& args = {},
       const std::vector<std::string>& extraEnv = {});
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  bool Send(const std::string& line);  // appends '\n'
  // Next line of output (without '\n'); false on time-out or end of output.
  bool ReadLine(std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads lines until one starts with `prefix`; returns it.
  bool Expect(const std::string& prefix, std::string& line,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill(int signal = 9);
  // SIGSTOP, then waits (at most 10 s) until every thread of the child is stopped: a thread busy in
  // the kernel as the signal came goes on until it returns. False when that did not happen.
  bool Stop();
  // Exit status, or -1 on time-out (the child is then killed).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int pid_ = -1;
  int in_ = -1;   // to the child
  int out_ = -1;  // from the child
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
};

// True in a build with AddressSanitizer (whose instrumented module plain programs cannot load).
constexpr bool SanitizerBuild() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// The bytes of hex text (two digits a byte).
inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The value of " name=" in a peer's answer line; empty when the line has none.
inline std::string AnswerField(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// Runs a command line through /bin/sh, capturing stdout and stderr; -1 on time-out.
int RunCommand(const std::string& command, std::string& output,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace r7k::test

#ifdef QT_CORE_LIB
// In a Qt program other threads read the environment through Qt (Qt Test's watchdog reads its time-out
// while the first test function runs), under Qt's environment lock: the scoped changes go through Qt
// too, and so take that lock.
#include <QByteArray>
#include <QtGlobal>

namespace r7k::test::detail {
inline void QtEnvironmentWriter(const char* name, const char* value) {
  if (value) qputenv(name, QByteArray(value));
  else qunsetenv(name);
}
inline const bool kQtEnvironmentWriter = (SetEnvironmentWriter(&QtEnvironmentWriter), true);
}  // namespace r7k::test::detail
#endif
