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

#include "peer_verbs.h"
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

void Say(const std::string& line) { std::cout << line << std::endl; }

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

void SayRc(int rc) { Say("rc " + std::to_string(rc)); }

// Reads a name and forgets the object kept under it.
template <typename Map>
void CloseNamed(Map& objects, std::istringstream& in) {
  std::string name;
  in >> name;
  objects.erase(name);
  SayRc(0);
}

// Keeps the object a create or open call returned under its name, when there is one.
template <typename Map, typename Result>
void Keep(Map& objects, const std::string& name, Result result) {
  auto [rc, object] = std::move(result);
  if (object) objects[name] = std::move(object);
  SayRc(rc);
}

// Reads a name and opens the object of that name another process made.
template <typename Object, typename Map>
void OpenNamed(Map& objects, std::istringstream& in) {
  std::string name;
  in >> name;
  Keep(objects, name, Object::Open(Utf16(name)));
}

void Pid(std::istringstream&) { Say("pid " + std::to_string(getpid())); }

void MutexCreate(std::istringstream& in) {
  std::string name;
  int owner = 0;
  in >> name >> owner;
  Keep(g_mutexes, name, NamedMutex::Create(Utf16(name), owner != 0));
}

void MutexLock(std::istringstream& in) {
  std::string name;
  long ms = -1;
  in >> name >> ms;
  Say(std::string("lock ") + WaitName(g_mutexes[name].Lock(FromMs(ms))));
}

void MutexUnlock(std::istringstream& in) {
  std::string name;
  in >> name;
  SayRc(g_mutexes[name].Unlock());
}

void EventCreate(std::istringstream& in) {
  std::string name;
  int manual = 0, initial = 0;
  in >> name >> manual >> initial;
  Keep(g_events, name, NamedEvent::Create(Utf16(name), manual != 0, initial != 0));
}

void EventSignal(std::istringstream& in, bool set) {
  std::string name;
  in >> name;
  auto it = g_events.find(name);
  Rc rc = it == g_events.end() ? kLockFailure : set ? it->second.Set() : it->second.Reset();
  SayRc(rc);
}

void WaitEvents(std::istringstream& in, bool all) {
  long ms = -1;
  in >> ms;
  std::vector<NamedEvent*> list = EventList(in);
  Say("waiting");
  WaitResult r = all ? WaitAll(list, FromMs(ms)) : WaitAny(list, FromMs(ms));
  if (r.kind == WaitResult::Signalled) Say("wait signalled " + std::to_string(r.index));
  else Say(r.kind == WaitResult::TimedOut ? "wait timedout" : "wait failed");
}

void SectionCreate(std::istringstream& in) {
  std::string name;
  size_t bytes = 0;
  in >> name >> bytes;
  Keep(g_sections, name, SharedSection::Create(Utf16(name), bytes));
}

void ShmAttach(std::istringstream& in, bool create) {
  std::string name;
  uint32_t size = 0;
  int reset = 0;
  in >> name;
  if (create) in >> size;
  in >> reset;
  g_shm = std::make_unique<CSharedMem>();
  int rc = create ? g_shm->Create(Utf16(name), size, reset != 0) : g_shm->Open(Utf16(name), reset != 0);
  SayRc(rc);
}

void ShmWrite(std::istringstream& in) {
  size_t offset = 0;
  std::string text;
  in >> offset >> text;
  if (!g_shm || !g_shm->IsOpen() || offset + text.size() > g_shm->GetDataSize() || g_shm->Lock() != 0) {
    Say("rc 5");
    return;
  }
  CNamedMutexHolder hold(&g_shm->GetMutex());
  std::copy(text.begin(), text.end(), g_shm->GetData() + offset);
  uint32_t counter = g_shm->MarkChanged();
  g_shm->Replicate(false);
  Say("counter " + std::to_string(counter));
}

void ShmRead(std::istringstream& in) {
  size_t offset = 0, len = 0;
  in >> offset >> len;
  if (!g_shm || !g_shm->IsOpen() || offset + len > g_shm->GetDataSize()) {
    Say("data");
    return;
  }
  Say("data " + std::string(reinterpret_cast<const char*>(g_shm->GetData()) + offset, len));
}

void ShmCounter(std::istringstream&) { Say("counter " + std::to_string(g_shm ? g_shm->GetCounter() : 0)); }

void ShmClose(std::istringstream&) {
  g_shm.reset();
  SayRc(0);
}

const r7k_peers::VerbTable& Verbs() {
  static const r7k_peers::VerbTable kVerbs{
      {"pid", Pid},
      {"mutex_create", MutexCreate},
      {"mutex_open", [](std::istringstream& in) { OpenNamed<NamedMutex>(g_mutexes, in); }},
      {"mutex_lock", MutexLock},
      {"mutex_unlock", MutexUnlock},
      {"mutex_close", [](std::istringstream& in) { CloseNamed(g_mutexes, in); }},
      {"event_create", EventCreate},
      {"event_open", [](std::istringstream& in) { OpenNamed<NamedEvent>(g_events, in); }},
      {"event_set", [](std::istringstream& in) { EventSignal(in, true); }},
      {"event_reset", [](std::istringstream& in) { EventSignal(in, false); }},
      {"event_close", [](std::istringstream& in) { CloseNamed(g_events, in); }},
      {"wait_any", [](std::istringstream& in) { WaitEvents(in, false); }},
      {"wait_all", [](std::istringstream& in) { WaitEvents(in, true); }},
      {"section_create", SectionCreate},
      {"section_open", [](std::istringstream& in) { OpenNamed<SharedSection>(g_sections, in); }},
      {"section_close", [](std::istringstream& in) { CloseNamed(g_sections, in); }},
      {"shm_create", [](std::istringstream& in) { ShmAttach(in, true); }},
      {"shm_open", [](std::istringstream& in) { ShmAttach(in, false); }},
      {"shm_write", ShmWrite},
      {"shm_read", ShmRead},
      {"shm_counter", ShmCounter},
      {"shm_close", ShmClose},
  };
  return kVerbs;
}

}  // namespace

int main() {
  Say("ready " + std::to_string(getpid()));
  r7k_peers::RunVerbs(Verbs(), "exit", [](const std::string& verb) { Say("unknown " + verb); });
  return 0;
}
