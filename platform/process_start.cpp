/*
 * Starts programs through a double fork. A middle child forks the program's process, sends its pid
 * up one pipe and exits, so the caller can reap it at once; the grandchild drops credentials,
 * changes folder and execs. A second close-on-exec pipe tells success from failure: a successful
 * exec closes it empty, and any failure writes errno into it first. InvokingUser rebuilds the
 * elevating user's ids from the sudo or pkexec variables. StartAs chooses between running the file
 * and handing it to xdg-open, and both go through StartDetached.
 */
#include "platform/process_start.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/root.h"

namespace r7k::platform {

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  // A quote toggles quoting and starts a word even when nothing follows, so "" gives an empty
  // word; a "b c" d gives a, b c and d.
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}

namespace {

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // Partial writes continue from where they stopped; an error other than EINTR, or a zero write,
    // ends the write silently.
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Reads up to `size` bytes, waiting at most `ms` for each; the count read.
size_t ReadFor(int fd, void* data, size_t size, int ms) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // A timeout or poll error ends the read with what was gathered so far, and a read of zero
    // bytes is end of file.
    if (r <= 0) break;
    ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

[[noreturn]] void ChildFail(int fd) {
  // Any bytes on the status pipe mean failure to the parent, and a zero errno is replaced so that
  // a nonzero code is always sent.
  int e = errno ? errno : EINVAL;
  WriteAll(fd, &e, sizeof e);
  _exit(127);
}

}  // namespace

bool StartDetached(const DetachedStart& start, pid_t* pidOut) {
  if (start.argv.empty() || start.argv[0].empty()) return false;
  // Everything the children need is prepared here: between fork and exec only system calls run.
  std::vector<char*> argv;
  for (const auto& a : start.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Decided before fork: a name without a slash goes through the PATH search of execvp, and
  // anything else is executed as given.
  const bool search = start.argv[0].find('/') == std::string::npos;
  int status[2], pidPipe[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return false;
  if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
    ::close(status[0]);
    ::close(status[1]);
    return false;
  }
  pid_t middle = ::fork();
  if (middle < 0) {
    for (int fd : {status[0], status[1], pidPipe[0], pidPipe[1]}) ::close(fd);
    return false;
  }
  if (middle == 0) {
    ::close(status[0]);
    ::close(pidPipe[0]);
    // setsid runs in the middle child, so the grandchild is in the new session but is not its
    // leader.
    if (start.newSession && ::setsid() < 0) ChildFail(status[1]);
    pid_t child = ::fork();
    if (child < 0) ChildFail(status[1]);
    if (child == 0) {
      ::close(pidPipe[1]);
      if (start.as) {
        const Credentials& c = *start.as;
        // Groups first, then gid, then uid, because after setuid gives up root the other two calls
        // would no longer be permitted.
        if (::setgroups(c.groups.size(), c.groups.data()) != 0) ChildFail(status[1]);
        if (::setgid(c.gid) != 0) ChildFail(status[1]);
        if (::setuid(c.uid) != 0) ChildFail(status[1]);
      }
      if (!start.directory.empty() && ::chdir(start.directory.c_str()) != 0) ChildFail(status[1]);
      if (search) ::execvp(argv[0], argv.data());
      else ::execv(argv[0], argv.data());
      ChildFail(status[1]);
    }
    // The middle child exits right after sending the pid, so the grandchild is orphaned and
    // reparented, and no zombie is left with the caller.
    WriteAll(pidPipe[1], &child, sizeof child);
    _exit(0);
  }
  ::close(status[1]);
  ::close(pidPipe[1]);
  int ws = 0;
  // Reaps the middle child, and retries when a signal interrupts the wait.
  while (::waitpid(middle, &ws, 0) < 0 && errno == EINTR) {
  }
  pid_t child = -1;
  // Each read waits up to 10 seconds; a short read or a non-positive pid counts as failure.
  bool ok = ReadFor(pidPipe[0], &child, sizeof child, 10000) == sizeof child && child > 0;
  int childErrno = 0;
  // The status pipe closes on exec (nothing read) or carries the child's errno.
  if (ok && ReadFor(status[0], &childErrno, sizeof childErrno, 10000) != 0) ok = false;
  ::close(status[0]);
  ::close(pidPipe[0]);
  if (ok && pidOut) *pidOut = child;
  return ok;
}

std::optional<Credentials> InvokingUser() {
  // Only a process whose effective uid is root has an invoking user to return to.
  if (::geteuid() != 0) return std::nullopt;
  auto number = [](const std::string& text, uint32_t& out) {
    // Takes at most 10 decimal digits and nothing after them, and caps the value at 0xFFFFFFFE:
    // "1000" passes, while "12x" or an 11-digit text fails.
    if (text.empty() || text.size() > 10) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (errno || *end || v > 0xFFFFFFFEul) return false;
    out = static_cast<uint32_t>(v);
    return true;
  };
  uint32_t uid = 0, gid = 0;
  bool haveGid = false;
  const std::string sudoUid = GetEnv("SUDO_UID"), sudoGid = GetEnv("SUDO_GID"), pkexecUid = GetEnv("PKEXEC_UID");
  // sudo wins when both of its variables are set; a malformed value rejects the whole lookup
  // instead of falling back to pkexec.
  if (!sudoUid.empty() && !sudoGid.empty()) {
    if (!number(sudoUid, uid) || !number(sudoGid, gid)) return std::nullopt;
    haveGid = true;
  } else if (!pkexecUid.empty()) {
    if (!number(pkexecUid, uid)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  Credentials c;
  c.uid = uid;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (haveGid) {
    c.gid = gid;
  } else if (found) {
    c.gid = found->pw_gid;
  } else {
    return std::nullopt;
  }
  if (found) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // The first try has room for 64 groups. On overflow, count holds the size needed and the
    // second try uses it; a second failure gives no groups.
    if (::getgrouplist(found->pw_name, c.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<size_t>(count));
      if (::getgrouplist(found->pw_name, c.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    c.groups = std::move(groups);
  }
  // Without any supplementary groups the primary gid alone is set, so setgroups is never called
  // with an empty list.
  if (c.groups.empty()) c.groups.push_back(c.gid);
  return c;
}

namespace {

bool StartAs(const std::string& file, const std::string& parameters, const std::string& directory,
             std::optional<Credentials> as, pid_t* pid) {
  if (file.empty()) return false;
  DetachedStart s;
  s.as = std::move(as);
  s.directory = directory;
  struct stat st {};
  // Only a regular file the caller may execute is run directly; folders, missing files and data
  // files go to xdg-open.
  const bool executable = ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
  if (executable) {
    // A bare name would be looked for on PATH; the file meant is the one that was checked.
    s.argv.push_back(file.find('/') == std::string::npos ? "./" + file : file);
  } else {
    s.argv = {"xdg-open", file};
  }
  // The words of the parameters follow the program, or the file when xdg-open runs.
  for (auto& w : SplitCommandLine(parameters)) s.argv.push_back(std::move(w));
  return StartDetached(s, pid);
}

}  // namespace

bool StartProgram(const std::string& file, const std::string& parameters, const std::string& directory, pid_t* pid) {
  return StartAs(file, parameters, directory, std::nullopt, pid);
}

bool StartUnelevated(const std::string& file, const std::string& parameters, const std::string& directory, pid_t* pid) {
  // When the process is not elevated, InvokingUser gives nullopt and the program starts as the
  // caller.
  return StartAs(file, parameters, directory, InvokingUser(), pid);
}

}  // namespace r7k::platform
