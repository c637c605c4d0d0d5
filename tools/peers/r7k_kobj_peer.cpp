// A peer process for the named-object tests: reads one command per line on stdin and answers one
// line on stdout. Names are passed as the platform takes them ("Global\\X", "Session\\2\\X", ...).
//
//   mutex_create N [owner] | mutex_open N | mutex_lock N [ms] | mutex_unlock N | mutex_close N
//   event_create N manual initial | event_open N | event_set N | event_reset N | event_close N
//   wait_any MS N... | wait_all MS N...        (MS < 0: no limit; answers "waiting" first)
//   section_create N BYTES | section_open N | section_close N
//   shm_create BASE SIZE RESET | shm_open BASE RESET | shm_write OFFSET TEXT | shm_read OFFSET LEN
//   shm_counter | shm_close
//   pid | exit
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shared_section.h"
#include "platform/text.h"
#include "runtime/shared_mem.h"
#include "runtime/worker_thread.h"

using namespace r7k;
using namespace r7k::platform;

namespace {

std::map<std::string, NamedMutex> g_mutexes;
std::map<std::string, NamedEvent> g_events;
std::map<std::string, SharedSection> g_sections;
std::unique_ptr<CSharedMem> g_shm;

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

const char* WaitName(NamedMutex::Wait w) {
  switch (w) {
    case NamedMutex::Wait::Acquired: return "acquired";
    case NamedMutex::Wait::Abandoned: return "abandoned";
    case NamedMutex::Wait::TimedOut: return "timedout";
    default: return "failed";
  }
}

Deadline FromMs(long ms) { return ms < 0 ? Deadline() : DeadlineIn(std::chrono::milliseconds(ms)); }

std::vector<NamedEvent*> EventList(std::istringstream& in) {
  std::vector<NamedEvent*> list;
  std::string n;
  while (in >> n) {
    auto it = g_events.find(n);
    list.push_back(it == g_events.end() ? nullptr : &it->second);
  }
  return list;
}

}  // namespace

int main() {
  Say("ready " + std::to_string(getpid()));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, name;
    in >> cmd;
    if (cmd == "exit") break;
    if (cmd == "pid") {
      Say("pid " + std::to_string(getpid()));
    } else if (cmd == "mutex_create") {
      int owner = 0;
      in >> name >> owner;
      auto [rc, m] = NamedMutex::Create(Utf16(name), owner != 0);
      if (m) g_mutexes[name] = std::move(m);
      Say("rc " + std::to_string(rc));
    } else if (cmd == "mutex_open") {
      in >> name;
      auto [rc, m] = NamedMutex::Open(Utf16(name));
      if (m) g_mutexes[name] = std::move(m);
      Say("rc " + std::to_string(rc));
    } else if (cmd == "mutex_lock") {
      long ms = -1;
      in >> name >> ms;
      Say(std::string("lock ") + WaitName(g_mutexes[name].Lock(FromMs(ms))));
    } else if (cmd == "mutex_unlock") {
      in >> name;
      Say("rc " + std::to_string(g_mutexes[name].Unlock()));
    } else if (cmd == "mutex_close") {
      in >> name;
      g_mutexes.erase(name);
      Say("rc 0");
    } else if (cmd == "event_create") {
      int manual = 0, initial = 0;
      in >> name >> manual >> initial;
      auto [rc, e] = NamedEvent::Create(Utf16(name), manual != 0, initial != 0);
      if (e) g_events[name] = std::move(e);
      Say("rc " + std::to_string(rc));
    } else if (cmd == "event_open") {
      in >> name;
      auto [rc, e] = NamedEvent::Open(Utf16(name));
      if (e) g_events[name] = std::move(e);
      Say("rc " + std::to_string(rc));
    } else if (cmd == "event_set" || cmd == "event_reset") {
      in >> name;
      auto it = g_events.find(name);
      Rc rc = it == g_events.end() ? kLockFailure : cmd == "event_set" ? it->second.Set() : it->second.Reset();
      Say("rc " + std::to_string(rc));
    } else if (cmd == "event_close") {
      in >> name;
      g_events.erase(name);
      Say("rc 0");
    } else if (cmd == "wait_any" || cmd == "wait_all") {
      long ms = -1;
      in >> ms;
      std::vector<NamedEvent*> list = EventList(in);
      Say("waiting");
      WaitResult r = cmd == "wait_any" ? WaitAny(list, FromMs(ms)) : WaitAll(list, FromMs(ms));
      if (r.kind == WaitResult::Signalled)
        Say("wait signalled " + std::to_string(r.index));
      else
        Say(r.kind == WaitResult::TimedOut ? "wait timedout" : "wait failed");
    } else if (cmd == "section_create") {
      size_t bytes = 0;
      in >> name >> bytes;
      auto [rc, s] = SharedSection::Create(Utf16(name), bytes);
      if (s) g_sections[name] = std::move(s);
      Say("rc " + std::to_string(rc));
    } else if (cmd == "section_open") {
      in >> name;
      auto [rc, s] = SharedSection::Open(Utf16(name));
      if (s) g_sections[name] = std::move(s);
      Say("rc " + std::to_string(rc));
    } else if (cmd == "section_close") {
      in >> name;
      g_sections.erase(name);
      Say("rc 0");
    } else if (cmd == "shm_create" || cmd == "shm_open") {
      uint32_t size = 0;
      int reset = 0;
      in >> name;
      if (cmd == "shm_create") in >> size;
      in >> reset;
      g_shm = std::make_unique<CSharedMem>();
      int rc = cmd == "shm_create" ? g_shm->Create(Utf16(name), size, reset != 0) : g_shm->Open(Utf16(name), reset != 0);
      Say("rc " + std::to_string(rc));
    } else if (cmd == "shm_write") {
      size_t offset = 0;
      std::string text;
      in >> offset >> text;
      if (!g_shm || !g_shm->IsOpen() || offset + text.size() > g_shm->GetDataSize() || g_shm->Lock() != 0) {
        Say("rc 5");
        continue;
      }
      CNamedMutexHolder hold(&g_shm->GetMutex());
      std::copy(text.begin(), text.end(), g_shm->GetData() + offset);
      uint32_t counter = g_shm->MarkChanged();
      g_shm->Replicate(false);
      Say("counter " + std::to_string(counter));
    } else if (cmd == "shm_read") {
      size_t offset = 0, len = 0;
      in >> offset >> len;
      if (!g_shm || !g_shm->IsOpen() || offset + len > g_shm->GetDataSize()) {
        Say("data");
        continue;
      }
      Say("data " + std::string(reinterpret_cast<const char*>(g_shm->GetData()) + offset, len));
    } else if (cmd == "shm_counter") {
      Say("counter " + std::to_string(g_shm ? g_shm->GetCounter() : 0));
    } else if (cmd == "shm_close") {
      g_shm.reset();
      Say("rc 0");
    } else {
      Say("unknown " + cmd);
    }
  }
  return 0;
}
