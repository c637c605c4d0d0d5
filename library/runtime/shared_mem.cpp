/*
 * Maps a named block of shared memory per terminal session behind a named mutex, and from Vista on
 * (m_replicate) copies it between the sessions' copies. Open and Create find or make the mutex and
 * the mapping, and Attach checks the header and sets the data pointers. Lock comes before
 * MarkChanged, Replicate and SyncFromNewest, and CNamedMutexHolder releases it. The counter at
 * header offset 4 is what processes compare to notice changes, and m_counter holds the last value
 * this object read or wrote. Close resets every member, so Open or Create can run again.
 */
#include "runtime/shared_mem.h"

#include <cstring>

#include "platform/bytes.h"
#include "platform/session.h"
#include "platform/text.h"
#include "runtime/worker_thread.h"

namespace r7k {

using platform::SharedSection;

namespace {

// For session 3 and name "X" this gives "Session\3\X_shm".
std::u16string SessionName(uint32_t session, std::u16string_view name) {
  return u"Session\\" + platform::Utf16(std::to_string(session)) + u"\\" + std::u16string(name) + u"_shm";
}

// The data size stored in a mapping, when the mapping is big enough to hold it.
bool StoredSize(std::span<const uint8_t> bytes, uint32_t& size) {
  if (bytes.size() < CSharedMem::kHeaderSize) return false;
  size = platform::ByteReader::LoadU32Le(bytes.data());
  // Widening to 64 bits keeps size + 8 from wrapping near 0xFFFFFFFF. A stored size of 0 is
  // refused.
  return size > 0 && uint64_t{size} + CSharedMem::kHeaderSize <= bytes.size();
}

uint32_t CounterOf(const uint8_t* header) { return platform::ByteReader::LoadU32Le(header + 4); }

}  // namespace

CSharedMem::CSharedMem()
    : m_replicate(COsInfo::Process().IsVistaOrLater()), m_sessionId(platform::CurrentSessionId()) {}

CSharedMem::~CSharedMem() { Close(); }

uint32_t CSharedMem::GetCounter() const { return m_header ? CounterOf(m_header) : 0; }

int CSharedMem::Attach(SharedSection section, bool resetCounter) {
  uint32_t size = 0;
  // Nothing is changed in this object when the header does not fit its mapping.
  if (!StoredSize(section.Bytes(), size)) return 4;
  m_section = std::move(section);
  m_header = m_section.Bytes().data();
  m_data = m_header + kHeaderSize;
  m_dataSize = size;
  if (resetCounter) {
    // Raise the counter rather than write an older value over it: other processes compare counters
    // to notice changes, and a counter that goes back would hide the next ones.
    if (Lock() != 0) return 4;
    CNamedMutexHolder hold(&m_mutex);
    m_counter = CounterOf(m_header);
    MarkChanged();
    Replicate(false);
  } else {
    m_counter = CounterOf(m_header);
  }
  return 0;
}

int CSharedMem::Open(std::u16string_view name, bool resetCounter, int64_t session) {
  if (name.empty()) return 3;
  // An open object returns 0 without comparing names.
  if (m_header) return 0;
  // The session must fit in 32 bits. A negative session means this process's own session.
  if (session > 0xFFFFFFFFll) return 3;
  std::u16string base(name);
  m_name = base;
  if (m_mutex.Open(base + u"_mtx") != 0) {
    Close();
    return 4;
  }
  std::u16string mapping =
      session < 0 ? GetSessionObjectPrefix() + base + u"_shm" : SessionName(static_cast<uint32_t>(session), base);
  auto [rc, section] = SharedSection::Open(mapping);
  int r = section ? Attach(std::move(section), resetCounter) : 4;
  if (r != 0) Close();
  return r;
}

int CSharedMem::Create(std::u16string_view name, uint32_t dataSize, bool resetCounter, OnChange onChange) {
  m_onChange = std::move(onChange);
  // dataSize + 8 must still fit in a u32, so the stored size and header always agree.
  if (name.empty() || dataSize == 0 || dataSize > 0xFFFFFFFFu - kHeaderSize) return 3;
  // An already open block is accepted only at the same data size.
  if (m_header) return m_dataSize == dataSize ? 0 : 4;
  std::u16string base(name);
  m_name = base;
  if (m_mutex.OpenOrCreate(base + u"_mtx") != 0) {
    Close();
    return 4;
  }
  std::u16string mapping = GetSessionObjectPrefix() + base + u"_shm";
  int r = 4;
  if (auto [rc, section] = SharedSection::Open(mapping); section) {
    uint32_t size = 0;
    // An existing mapping is used only when its stored size matches dataSize.
    r = StoredSize(section.Bytes(), size) && size == dataSize ? Attach(std::move(section), resetCounter) : 4;
  } else if (Lock() == 0) {
    CNamedMutexHolder hold(&m_mutex);
    auto [crc, created] = SharedSection::Create(mapping, size_t{dataSize} + kHeaderSize);
    if (crc == platform::kExisted) {
      // Another process of this session made it between our look and our lock.
      uint32_t size = 0;
      r = StoredSize(created.Bytes(), size) && size == dataSize ? Attach(std::move(created), resetCounter) : 4;
    } else if (crc == platform::kOk) {
      m_section = std::move(created);
      m_header = m_section.Bytes().data();
      m_data = m_header + kHeaderSize;
      m_dataSize = dataSize;
      m_counter = 0;
      // The header is written before the pull, so Replicate compares counter 0 with the other
      // copies. Any copy whose counter differs then overwrites this new block.
      platform::StoreU32Le(m_header, dataSize);
      platform::StoreU32Le(m_header + 4, m_counter);
      Replicate(true);
      // This reads back the counter a pull may have copied in.
      m_counter = CounterOf(m_header);
      r = 0;
    } else if (crc == platform::kFull) {
      r = 6;  // the file system under the area is full (said on standard error)
    }
  }
  if (r != 0) Close();
  return r;
}

int CSharedMem::Lock() { return m_mutex.Lock() == 0 ? 0 : 4; }

uint32_t CSharedMem::MarkChanged() {
  if (!m_header) return 0;
  // The base is the header's counter, not m_counter, so increments made by other processes are
  // kept.
  m_counter = CounterOf(m_header) + 1;
  platform::StoreU32Le(m_header + 4, m_counter);
  if (m_onChange) m_onChange(m_counter, m_header);
  return m_counter;
}

SharedSection CSharedMem::OpenCopy(uint32_t session) const {
  auto [rc, section] = SharedSection::Open(SessionName(session, m_name));
  uint32_t size = 0;
  // The size is compared only while this block is open. Before that, any valid copy is accepted.
  if (!section || !StoredSize(section.Bytes(), size) || (m_header && size != m_dataSize)) return SharedSection();
  return std::move(section);
}

void CSharedMem::CopyBlock(const uint8_t* from, uint8_t* to) const {
  if (from != to) std::memmove(to, from, size_t{m_dataSize} + kHeaderSize);
}

int CSharedMem::Replicate(bool pull) {
  if (!m_replicate) return 0;
  if (!m_header) return 4;
  bool copied = false;
  // This session's own copy is skipped, as is any copy that maps to this block's address.
  for (uint32_t session : platform::SessionFolders()) {
    if (session == m_sessionId) continue;
    SharedSection copy = OpenCopy(session);
    if (!copy) continue;
    uint8_t* other = copy.Bytes().data();
    if (other == m_header) continue;
    if (pull) {
      // A pull stops at the first copy whose counter differs. When none differs, the result is 5.
      if (CounterOf(other) != CounterOf(m_header)) {
        CopyBlock(other, m_header);
        m_counter = CounterOf(m_header);
        return 0;
      }
    } else {
      CopyBlock(m_header, other);
      copied = true;
    }
  }
  // A push returns 5 when no other session had a copy.
  return copied ? 0 : 5;
}

uint32_t CSharedMem::FindNewestSession(uint32_t& counter) {
  counter = 0;
  if (!m_replicate || m_name.empty()) return 0;
  uint32_t newest = 0;
  for (uint32_t session : platform::EnumerateSessions()) {
    if (session == 0) continue;
    SharedSection copy = OpenCopy(session);
    if (!copy) continue;
    uint32_t c = CounterOf(copy.Bytes().data());
    // The first copy found is always taken. After that, `>=` lets a later session win a tie:
    // counters 7 in session 1 and 7 in session 2 give session 2.
    if (newest == 0 || c >= counter) {
      newest = session;
      counter = c;
    }
  }
  return newest;
}

int CSharedMem::SyncFromNewest() {
  if (!m_replicate) return 0;
  if (!m_header) return 4;
  uint32_t counter = 0;
  uint32_t newest = FindNewestSession(counter);
  if (newest == 0) return 5;
  SharedSection source = OpenCopy(newest);
  if (!source) return 5;
  const uint8_t* from = source.Bytes().data();
  // Only the newest session is skipped, so this process's copy is overwritten too, and m_counter
  // is read again below.
  for (uint32_t session : platform::EnumerateSessions()) {
    if (session == newest) continue;
    SharedSection copy = OpenCopy(session);
    if (copy) CopyBlock(from, copy.Bytes().data());
  }
  m_counter = CounterOf(m_header);
  return 0;
}

int CSharedMem::Close() {
  m_section.Close();
  m_header = nullptr;
  m_data = nullptr;
  m_dataSize = 0;
  m_counter = 0;
  m_name.clear();
  m_mutex.Close();
  return 0;
}

}  // namespace r7k
