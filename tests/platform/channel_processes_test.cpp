// The notification channel between real processes: each peer is an r7k_ipc_peer process driven over
// pipes; all the peers of a test share the test's own root.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kobj_peer.h"
#include "platform/bytes.h"
#include "platform/lock_wait.h"
#include "platform/text.h"
#include "runtime/named_objects.h"
#include "runtime/notify_channel.h"
#include "runtime/shared_mem.h"
#include "runtime/worker_thread.h"
#include "support/test_support.h"

// Declared so that posix_spawn in Sleepers can hand each sleep child the test's own environment.
extern char** environ;

namespace r7k::test {
namespace {

using namespace std::chrono_literals;

// Every peer opens this one name, so all of them meet in the same channel. EventName builds each
// process's own event names from it as well.
const std::string kBase = "{0DA2708E-5114-41b5-80D8-719B76E078FB}_process_notify";

// Writes two lowercase hex digits per byte, the same form a peer prints after "msg ". For example,
// {0x0a, 0xff} gives "0aff", and an empty vector gives "".
std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// Appends "_", the pid as eight zero-padded lowercase hex digits, and then the suffix. For
// example, pid 4660 with "_full" gives kBase + "_00001234_full". The 16-byte buffer holds the
// underscore, eight digits and the terminator.
std::string EventName(uint32_t pid, const char* suffix) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "_%08lx", static_cast<unsigned long>(pid));
  return kBase + hex + suffix;
}

// One r7k_ipc_peer process. Lines "msg <hex>" are collected as messages; every other line is the
// answer to the last command.
class IpcPeer {
 public:
  // printBytes is the peer's only command-line argument. The tests pass sizes that match the
  // messages they send.
  explicit IpcPeer(const std::vector<std::string>& env = {}, size_t printBytes = CNotifyChannel::kMaxMessage)
      : m_peer("r7k_ipc_peer", {std::to_string(printBytes)}, env) {
    // Ignoring SIGPIPE makes a write to a peer that has already ended fail instead of ending the
    // test process.
    signal(SIGPIPE, SIG_IGN);
    std::string line;
    // The pid is the text after the six characters "ready ". m_pid stays 0 if the peer did not
    // start or never printed that line.
    if (m_peer.started() && m_peer.Expect("ready ", line)) m_pid = static_cast<uint32_t>(std::stoul(line.substr(6)));
  }
  uint32_t pid() const { return m_pid; }

  // Registering is tried only after opening answered "rc 0", because && stops at the first
  // failure.
  bool Join() { return Ask("open " + kBase) == "rc 0" && Ask("register") == "rc 0"; }
  // Message lines that arrive before the answer are stored by Answer; only the first other line is
  // returned.
  std::string Ask(const std::string& command, std::chrono::milliseconds timeout = 10s) {
    m_peer.Send(command);
    return Answer(timeout);
  }
  void Post(const std::string& command) { m_peer.Send(command); }
  // The next answer line, "" on time-out.
  std::string Answer(std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so a stream of message lines cannot stretch the total wait
    // beyond `timeout`.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string line;
      if (left.count() <= 0 || !m_peer.ReadLine(line, left)) return "";
      // A "msg" line is kept and the loop reads on. Any other line ends the wait as the answer.
      if (!Collect(line)) return line;
    }
  }
  // Reads for up to `timeout` until `count` messages have arrived; returns them all.
  const std::vector<std::string>& Messages(size_t count, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // When `count` messages are already held, nothing is read. So Messages(0, 0ms) simply returns
    // what has been collected so far.
    while (m_messages.size() < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      std::string line;
      // Stops early on time-out or a failed read, so fewer than `count` messages may be returned.
      if (left.count() <= 0 || !m_peer.ReadLine(line, left)) break;
      // Answer lines met here go to m_answers. A later Answer call will not see them.
      if (!Collect(line)) m_answers.push_back(line);
    }
    return m_messages;
  }
  // Reads what is there within `wait` (one line at most); false when nothing came.
  bool Pump(std::chrono::milliseconds wait) {
    std::string line;
    // One line at most per call; callers loop until it returns false to drain what is waiting.
    if (!m_peer.ReadLine(line, wait)) return false;
    if (!Collect(line)) m_answers.push_back(line);
    return true;
  }
  std::vector<std::string>& answers() { return m_answers; }
  void Signal(int sig) { ::kill(static_cast<pid_t>(m_pid), sig); }
  // Stops the process and waits until every one of its threads has stopped: a stop signal takes
  // effect only when each thread is next scheduled.
  bool Stop(std::chrono::milliseconds timeout = 10s) {
    Signal(SIGSTOP);
    // Each thread of the process has a directory under /proc/<pid>/task, and its state letter is
    // in that directory's stat file.
    const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
    for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(2ms)) {
      bool all = true;
      std::error_code ec;
      for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The state letter sits two characters after the last ')', because the name in parentheses
        // may itself hold ')' or spaces. 'T' means stopped and 't' means stopped under tracing.
        size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size() ||
            (text[close + 2] != 'T' && text[close + 2] != 't'))
          all = false;
      }
      // A directory that could not be read sets ec. So a missing process never counts as stopped,
      // even though `all` stays true.
      if (all && !ec) return true;
    }
    return false;
  }
  void Kill() {
    // Waiting after SIGKILL reaps the child, so once Kill returns the process is certain to have
    // ended.
    m_peer.Kill(SIGKILL);
    m_peer.Wait();
  }
  int Crash() {
    // Returns whatever Peer::Wait reports once the peer has ended after its "crash" command.
    m_peer.Send("crash");
    return m_peer.Wait();
  }

 private:
  bool Collect(const std::string& line) {
    // rfind with position 0 only matches "msg " at the start of the line; those four characters
    // are stripped before storing.
    if (line.rfind("msg ", 0) != 0) return false;
    m_messages.push_back(line.substr(4));
    return true;
  }

  Peer m_peer;
  uint32_t m_pid = 0;
  std::vector<std::string> m_messages;
  std::vector<std::string> m_answers;
};

// Peers are made and joined one after another, so peer i registers after peers 0 to i-1. A failed
// Join is only an EXPECT, so the vector always holds n peers.
std::vector<std::unique_ptr<IpcPeer>> JoinedPeers(size_t n, size_t printBytes = CNotifyChannel::kMaxMessage) {
  std::vector<std::unique_ptr<IpcPeer>> peers;
  for (size_t i = 0; i < n; ++i) {
    peers.push_back(std::make_unique<IpcPeer>(std::vector<std::string>{}, printBytes));
    EXPECT_TRUE(peers.back()->Join()) << "peer " << i;
  }
  return peers;
}

TEST(ChannelProcesses, BroadcastReachesEveryOtherListenerAndATargetOnlyItself) {
  ScopedRoot root;
  auto peers = JoinedPeers(4, 4);
  // The pid of peers[2] is used as the target, so c0ffee02 must reach peers[2] alone. A target of
  // 0 sends to every listener except the sender.
  ASSERT_EQ(peers[0]->Ask("send 0 c0ffee01"), "rc 0");
  ASSERT_EQ(peers[0]->Ask("send " + std::to_string(peers[2]->pid()) + " c0ffee02"), "rc 0");
  // A message of peer 3 after both: its arrival everywhere shows that nothing else is still on its way.
  ASSERT_EQ(peers[3]->Ask("send 0 c0ffee03"), "rc 0");
  struct Case {
    size_t peer;
    std::vector<std::string> expected;
  } cases[] = {
      {0, {"c0ffee03"}},
      {1, {"c0ffee01", "c0ffee03"}},
      {2, {"c0ffee01", "c0ffee02", "c0ffee03"}},
      {3, {"c0ffee01"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(peers[c.peer]->Messages(c.expected.size()), c.expected) << "peer " << c.peer;
    // Message lines read while waiting for this answer are appended by Answer. The repeated check
    // below would therefore catch any extra or late message.
    EXPECT_EQ(peers[c.peer]->Ask("count"), "count 0 4");
    EXPECT_EQ(peers[c.peer]->Messages(c.expected.size()), c.expected) << "peer " << c.peer;
  }
}

TEST(ChannelProcesses, SendChecksLengthAndTarget) {
  ScopedRoot root;
  auto peers = JoinedPeers(2);
  IpcPeer outsider;  // a live process that never joined
  ASSERT_EQ(outsider.Ask("open " + kBase), "rc 0");
  std::vector<uint8_t> full(CNotifyChannel::kMaxMessage);
  // The values wrap modulo 256, so the bytes are not all alike and a corrupted or shifted copy
  // would show in the printed hex.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i * 7 + 1);
  struct Case {
    const char* what;
    std::string target;
    std::string hex;
    std::string rc;
  } cases[] = {
      {"2048 bytes", "0", Hex(full), "rc 0"},
      {"2049 bytes", "0", Hex(full) + "00", "rc 3"},
      {"no bytes", "0", "", "rc 3"},
      {"own id", std::to_string(peers[0]->pid()), "01", "rc 3"},
      {"a process that is not listed", std::to_string(outsider.pid()), "01", "rc 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(peers[0]->Ask("send " + c.target + " " + c.hex), c.rc) << c.what;
  // Only the first case was accepted, so peer 1 must hold exactly that one full-length message.
  // Its default printBytes prints all of it.
  EXPECT_EQ(peers[1]->Messages(1), std::vector<std::string>{Hex(full)});
  // The outsider opened the channel but never registered, so even a broadcast must not reach it
  // within 300 ms.
  EXPECT_TRUE(outsider.Messages(1, 300ms).empty());
}

TEST(ChannelProcesses, AnEndedListenerIsDroppedByTheNextSendOrCount) {
  struct Case {
    bool crash;        // ends through its own crash, else killed
    const char* next;  // what the survivor does next
    const char* answer;
  } cases[] = {
      {false, "send 0 aa", "rc 0"},
      {false, "count", "count 0 2"},
      {true, "send 0 aa", "rc 0"},
      {true, "count", "count 0 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.crash ? "crash, " : "SIGKILL, ") + c.next);
    // A fresh root per case makes each case start from an empty list of three newly joined peers.
    ScopedRoot root;
    auto peers = JoinedPeers(3);
    ASSERT_EQ(peers[0]->Ask("listeners"), "listeners 3");
    if (c.crash) peers[2]->Crash();
    else peers[2]->Kill();
    // The dead peer is still counted after it ends, so its removal comes only from what the
    // survivor does next.
    ASSERT_EQ(peers[0]->Ask("listeners"), "listeners 3");  // nobody has looked yet
    EXPECT_EQ(peers[0]->Ask(c.next), c.answer);
    // A different peer sees two listeners, which shows that the pruning was written into the
    // shared list.
    EXPECT_EQ(peers[1]->Ask("listeners"), "listeners 2");
  }
}

// Live processes that stand for listeners written straight into the block.
class Sleepers {
 public:
  explicit Sleepers(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("120"), nullptr};
      pid_t pid = -1;
      // Stops at the first failed spawn, so pids() may be shorter than n. Callers assert the size.
      if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) break;
      m_pids.push_back(pid);
    }
  }
  ~Sleepers() {
    // All children are killed before any is reaped, so one slow exit does not delay the kills of
    // the others.
    for (pid_t pid : m_pids) ::kill(pid, SIGKILL);
    for (pid_t pid : m_pids) waitpid(pid, nullptr, 0);
  }
  const std::vector<pid_t>& pids() const { return m_pids; }

 private:
  std::vector<pid_t> m_pids;
};

// A listed process that runs but copies nothing (a live process whose token the test keeps) is
// waited for; once it ends, the sender goes on without it.
TEST(ChannelProcesses, ASenderWaitingForAListenerGoesOnWhenTheListenerEnds) {
  ScopedRoot root;
  auto peers = JoinedPeers(2, 1);
  IpcPeer& sender = *peers[0];
  IpcPeer& other = *peers[1];
  auto stuck = std::make_unique<Sleepers>(1);
  ASSERT_EQ(stuck->pids().size(), 1u);
  const uint32_t pid = static_cast<uint32_t>(stuck->pids()[0]);
  // The sleeper's own event names are created and held here, so the channel finds them as if the
  // process had registered.
  EventHandle full = CreateNamedEvent(false, false, platform::Utf16(EventName(pid, "_full")));
  EventHandle empty = CreateNamedEvent(false, false, platform::Utf16(EventName(pid, "_empty")));  // taken
  ASSERT_TRUE(full && empty);
  {
    CSharedMem block;
    ASSERT_EQ(block.Open(platform::Utf16(kBase), false), 0);
    ASSERT_EQ(block.Lock(), 0);
    // The list is written under the block's mutex, so a peer cannot read a half-written entry.
    CNamedMutexHolder hold(&block.GetMutex());
    uint8_t* data = block.GetData();
    // Slot 2 is the first one after the two joined peers.
    uint8_t* entry = data + CNotifyChannel::kListOffset + 2 * CNotifyChannel::kListEntrySize;
    const uint64_t ns = platform::OwnPidNamespace();
    const uint64_t start = platform::ThreadStartTime(static_cast<int>(pid));
    ASSERT_NE(start, 0u);
    // Entry layout as written here: pid at byte 0, a zeroed 32-bit field at 4, the pid namespace
    // at 8 and the thread start time at 16. Both 64-bit values are stored low byte first.
    platform::StoreU32Le(entry, pid);
    platform::StoreU32Le(entry + 4, 0);
    for (int i = 0; i < 8; ++i) {
      entry[8 + i] = static_cast<uint8_t>(ns >> (8 * i));
      entry[16 + i] = static_cast<uint8_t>(start >> (8 * i));
    }
    // Raising the count to 3 brings slot 2 into range. MarkChanged follows the writes.
    platform::StoreU32Le(data + CNotifyChannel::kCountOffset, 3);
    block.MarkChanged();
  }
  sender.Post("send 0 01");
  // An empty answer after 800 ms means the send is still blocked, waiting on the live sleeper.
  EXPECT_EQ(sender.Answer(800ms), "") << "a live listener must not be skipped";
  // Killing and reaping the sleeper is what lets the blocked send finish.
  stuck.reset();
  EXPECT_EQ(sender.Answer(5s), "rc 0");
  ASSERT_EQ(sender.Ask("send 0 02"), "rc 0");
  EXPECT_EQ(other.Messages(2), (std::vector<std::string>{"01", "02"}));
  // The sleeper's entry is gone once the send has gone past it.
  EXPECT_EQ(sender.Ask("listeners"), "listeners 2");
}

// A listener found stopped is not waited for: every send goes on at once, each process sees it
// marked stopped in the list, and once it runs again it gets the latest message.
TEST(ChannelProcesses, AStoppedListenerIsSkippedAtOnceAndGetsTheLatestMessageLater) {
  ScopedRoot root;
  auto peers = JoinedPeers(3, 1);
  IpcPeer& sender = *peers[0];
  IpcPeer& other = *peers[1];
  IpcPeer& stopped = *peers[2];
  // Stop waits until every thread is stopped, so the sends below find the listener already
  // stopped.
  ASSERT_TRUE(stopped.Stop());
  // The 2 s limit, shorter than the default, checks that no send waits for the stopped listener.
  for (const char* message : {"01", "02", "03"}) EXPECT_EQ(sender.Ask("send 0 " + std::string(message), 2s), "rc 0");
  EXPECT_EQ(other.Messages(3), (std::vector<std::string>{"01", "02", "03"}));
  {
    CSharedMem block;
    ASSERT_EQ(block.Open(platform::Utf16(kBase), false), 0);
    ASSERT_EQ(block.Lock(), 0);
    CNamedMutexHolder hold(&block.GetMutex());
    // Peer 2 registered third, so its entry is expected at slot 2.
    const uint8_t* entry = block.GetData() + CNotifyChannel::kListOffset + 2 * CNotifyChannel::kListEntrySize;
    EXPECT_EQ(platform::ByteReader::LoadU32Le(entry), stopped.pid());
    EXPECT_EQ(platform::ByteReader::LoadU32Le(entry + 4) & CNotifyChannel::kMarkStopped, CNotifyChannel::kMarkStopped);
  }
  // A process that starts now sends past it at once too.
  IpcPeer late;
  ASSERT_TRUE(late.Join());
  EXPECT_EQ(late.Ask("send 0 04", 2s), "rc 0");
  stopped.Signal(SIGCONT);
  // Only the last message is checked. Whether earlier ones arrive after SIGCONT is not part of the
  // test.
  const auto& got = stopped.Messages(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "04");
  EXPECT_EQ(sender.Ask("send 0 05", 2s), "rc 0");
  EXPECT_EQ(stopped.Messages(2).back(), "05");
}

TEST(ChannelProcesses, TheListenerAfterFiveHundredIsRefused) {
  ScopedRoot root;
  auto peers = JoinedPeers(1);
  // Fill the list through the block's layout with live processes whose events exist.
  Sleepers others(CNotifyChannel::kMaxListeners - 1);
  ASSERT_EQ(others.pids().size(), CNotifyChannel::kMaxListeners - 1);
  CSharedMem block;
  ASSERT_EQ(block.Open(platform::Utf16(kBase), false), 0);
  std::vector<EventHandle> events;
  {
    ASSERT_EQ(block.Lock(), 0);
    CNamedMutexHolder hold(&block.GetMutex());
    uint8_t* data = block.GetData();
    for (uint32_t i = 1; i < CNotifyChannel::kMaxListeners; ++i) {
      uint32_t pid = static_cast<uint32_t>(others.pids()[i - 1]);
      // Only each entry's pid is written; the entry's other fields are left as they are.
      platform::StoreU32Le(data + CNotifyChannel::kListOffset + CNotifyChannel::kListEntrySize * i, pid);
      events.push_back(CreateNamedEvent(false, false, platform::Utf16(EventName(pid, "_full"))));
      // Each pid gets its full and its empty event, in that order. The ASSERT below checks only
      // the empty one.
      events.push_back(CreateNamedEvent(false, true, platform::Utf16(EventName(pid, "_empty"))));
      ASSERT_TRUE(events.back()) << i;
    }
    platform::StoreU32Le(data + CNotifyChannel::kCountOffset, CNotifyChannel::kMaxListeners);
    block.MarkChanged();
  }
  // The count stays at 500, so every filled slot passes the channel's liveness check.
  ASSERT_EQ(peers[0]->Ask("count"), "count 0 500");
  IpcPeer late;
  ASSERT_EQ(late.Ask("open " + kBase), "rc 0");
  EXPECT_EQ(late.Ask("register"), "rc 6");
  // A refused register must leave no "_full" event behind for the late process.
  EXPECT_FALSE(OpenNamedEvent(platform::Utf16(EventName(late.pid(), "_full")))) << "a refused process has no events";
  EXPECT_EQ(late.Ask("listeners"), "listeners 500");
  // One listed process ends (its events go): the place is free again.
  events.resize(events.size() - 2);
  EXPECT_EQ(late.Ask("register"), "rc 0");
  // Still 500, so the late process took the slot that was freed rather than being added beyond the
  // limit.
  EXPECT_EQ(late.Ask("listeners"), "listeners 500");
}

TEST(ChannelProcesses, ASenderThatDiedHoldingTheTokensDoesNotBlockLaterSends) {
  ScopedRoot root;
  auto peers = JoinedPeers(2, 1);
  // A sender that dies after its wait: it holds the send mutex and every listener's token.
  KobjPeer dead;
  ASSERT_TRUE(dead.ready());
  // These names are those of the channel's send mutex and both listeners' empty events, with a
  // "Global\\" prefix.
  std::string mtx = "Global\\" + kBase + "_send_mtx";
  std::string a = "Global\\" + EventName(peers[0]->pid(), "_empty");
  std::string b = "Global\\" + EventName(peers[1]->pid(), "_empty");
  ASSERT_EQ(dead.Ask("mutex_open " + mtx), "rc 0");
  ASSERT_EQ(dead.Ask("mutex_lock " + mtx), "lock acquired");
  ASSERT_EQ(dead.Ask("event_open " + a), "rc 0");
  ASSERT_EQ(dead.Ask("event_open " + b), "rc 0");
  // "waiting" and then "wait signalled 0" show that the dead sender waited on both empty events
  // together and got them.
  ASSERT_EQ(dead.Ask("wait_all 2000 " + a + " " + b), "waiting");
  ASSERT_EQ(dead.Answer(), "wait signalled 0");
  dead.Kill();
  // Each send must finish within 5 s even though the killed process last held the mutex and both
  // events.
  EXPECT_EQ(peers[0]->Ask("send 0 0a", 5s), "rc 0");
  EXPECT_EQ(peers[1]->Ask("send 0 0b", 5s), "rc 0");
  EXPECT_EQ(peers[1]->Ask("send 0 0c", 5s), "rc 0");
  EXPECT_EQ(peers[1]->Messages(1), std::vector<std::string>{"0a"});
  EXPECT_EQ(peers[0]->Messages(2), (std::vector<std::string>{"0b", "0c"}));
}

TEST(ChannelProcesses, AHandlerThatWaitsDoesNotHoldUpSenders) {
  ScopedRoot root;
  auto peers = JoinedPeers(2, 1);
  // While peer 1 is held, the five sends below must still each answer within 5 s.
  ASSERT_EQ(peers[1]->Ask("hold"), "rc 0");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(peers[0]->Ask("send 0 0" + std::to_string(i), 5s), "rc 0") << i;
  // Nothing reaches peer 1's output while it is held.
  EXPECT_TRUE(peers[1]->Messages(1, 200ms).empty());
  ASSERT_EQ(peers[1]->Ask("release"), "rc 0");
  // After release, the held messages come out complete and in sending order.
  EXPECT_EQ(peers[1]->Messages(5), (std::vector<std::string>{"01", "02", "03", "04", "05"}));
}

TEST(ChannelProcesses, MessagesCrossEmulatedSessions) {
  ScopedRoot root;
  // Each peer gets a different R7K_SESSION value in its environment, yet both must see one shared
  // list of two.
  IpcPeer one({"R7K_SESSION=1"}, 2);
  ASSERT_TRUE(one.Join());
  IpcPeer two({"R7K_SESSION=2"}, 2);
  ASSERT_TRUE(two.Join());
  EXPECT_EQ(two.Ask("count"), "count 0 2");
  EXPECT_EQ(one.Ask("count"), "count 0 2");
  EXPECT_EQ(one.Ask("send 0 1234"), "rc 0");
  EXPECT_EQ(two.Ask("send 0 5678"), "rc 0");
  EXPECT_EQ(two.Messages(1), std::vector<std::string>{"1234"});
  EXPECT_EQ(one.Messages(1), std::vector<std::string>{"5678"});
}

// Every listener hears every other sender's numbered messages once each, in each sender's order,
// and never its own.
TEST(ChannelProcesses, StressConcurrentSendersLoseAndRepeatNothing) {
  // Six listeners, of which the first four each send 200 messages of 6 bytes.
  constexpr size_t kListeners = 6, kSenders = 4, kPerSender = 200, kBytes = 6;
  ScopedRoot root;
  auto peers = JoinedPeers(kListeners, kBytes);
  for (size_t s = 0; s < kSenders; ++s) {
    std::string batch;
    for (uint32_t k = 0; k < kPerSender; ++k) {
      // Each message is the byte 0xA5, the sender's index, and k as four little-endian bytes.
      std::vector<uint8_t> m{0xA5, static_cast<uint8_t>(s)};
      for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(k >> (8 * i)));
      batch += (k ? "\nsend 0 " : "send 0 ") + Hex(m);
    }
    // The whole batch is written at once, so all four senders run their sends concurrently.
    peers[s]->Post(batch);  // all at once: the senders run concurrently
  }
  // A sender never hears its own messages. For example, i = 0 expects 3 × 200 = 600 messages,
  // while i = 5 expects 4 × 200 = 800.
  auto expectedMessages = [&](size_t i) { return (kSenders - (i < kSenders ? 1 : 0)) * kPerSender; };
  auto deadline = std::chrono::steady_clock::now() + 60s;
  for (bool done = false; !done && std::chrono::steady_clock::now() < deadline;) {
    done = true;
    for (size_t i = 0; i < kListeners; ++i) {
      IpcPeer& p = *peers[i];
      // Drains every waiting line, 2 ms at most per read, so one peer does not starve the others.
      while (p.Pump(2ms)) {
      }
      size_t answers = i < kSenders ? kPerSender : 0;
      if (p.answers().size() < answers || p.Messages(0, 0ms).size() < expectedMessages(i)) done = false;
    }
  }
  for (size_t i = 0; i < kListeners; ++i) {
    SCOPED_TRACE("listener " + std::to_string(i));
    IpcPeer& p = *peers[i];
    EXPECT_EQ(p.answers(), std::vector<std::string>(i < kSenders ? kPerSender : 0, "rc 0"));
    // A sender missing from the map starts at sequence 0, so each sender's first message must
    // carry k = 0.
    std::map<int, uint32_t> next;
    std::string firstBad;
    for (const std::string& m : p.Messages(0, 0ms)) {
      // Hex characters 2–3 give the sender, and 4–7 give the low two bytes of k. Since k is below
      // 200, those bytes hold it in full.
      int sender = std::stoi(m.substr(2, 2), nullptr, 16);
      uint32_t seq = static_cast<uint32_t>(std::stoul(m.substr(4, 2), nullptr, 16)) |
                     static_cast<uint32_t>(std::stoul(m.substr(6, 2), nullptr, 16)) << 8;
      bool ok = m.substr(0, 2) == "a5" && sender != static_cast<int>(i) && seq == next[sender];
      // Expecting seq + 1 after each message catches a lost, repeated or reordered message from
      // that sender.
      next[sender] = seq + 1;
      if (!ok && firstBad.empty()) firstBad = m;
    }
    EXPECT_EQ(firstBad, "") << "lost, repeated, reordered or own message";
    EXPECT_EQ(p.Messages(0, 0ms).size(), expectedMessages(i));
  }
}

}  // namespace
}  // namespace r7k::test
