#pragma once
// A named block of shared memory guarded by a named mutex and carrying a change counter. Mappings
// live per terminal session, so the block keeps one copy per session and copies itself between them.
//
// Layout of every copy (little-endian): u32 data size S, u32 change counter, S data bytes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/shared_section.h"
#include "runtime/named_objects.h"

namespace r7k {

class CSharedMem {
 public:
  // Results: 0 success, 2 replication unavailable, 3 bad argument, 4 lock, mutex or mapping failure,
  // 5 nothing copied or open failure, 6 no space for a new block.
  using OnChange = std::function<void(uint32_t counter, uint8_t* header)>;
  static constexpr uint32_t kHeaderSize = 8;

  CSharedMem();
  virtual ~CSharedMem();
  CSharedMem(const CSharedMem&) = delete;
  CSharedMem& operator=(const CSharedMem&) = delete;

  // Opens an existing block (the own session's copy, or that of `session`). With `resetCounter` the
  // counter is raised (marked changed and pushed to the other sessions), so that every process sees
  // a change; a counter never goes back.
  int Open(std::u16string_view name, bool resetCounter, int64_t session = -1);
  // Opens the block, or creates it with `dataSize` data bytes (a new copy takes the contents of the
  // newest other session's copy). An existing block of another size is refused with 4.
  int Create(std::u16string_view name, uint32_t dataSize, bool resetCounter, OnChange onChange = {});

  // Takes the block's mutex (4 on failure); release it with CNamedMutexHolder(&GetMutex()).
  int Lock();
  CNamedMutex& GetMutex() { return m_mutex; }

  uint8_t* GetData() const { return m_data; }
  uint32_t GetDataSize() const { return m_dataSize; }
  uint32_t GetCounter() const;
  const std::u16string& GetName() const { return m_name; }
  bool IsOpen() const { return m_header != nullptr; }

  // Under the lock: counter + 1, the on-change callback, returns the counter.
  uint32_t MarkChanged();
  // Under the lock. Pull: take the first other session's copy whose counter differs. Push: copy this
  // block over every other session's copy. 0 when something was copied, else 5.
  int Replicate(bool pull);
  // The session (never 0) whose copy has the greatest counter, a later session winning a tie; 0 when
  // none. `counter` receives that counter.
  uint32_t FindNewestSession(uint32_t& counter);
  // Under the lock: copies the newest session's block over every other copy, this one included.
  int SyncFromNewest();

  // Unmaps, forgets the block and drops the mutex (unlocking only what this object locked).
  int Close();
  int Release() { return Close(); }

 private:
  int Attach(platform::SharedSection section, bool resetCounter);
  // Another session's copy: the section only (never the mutex), checked against the real mapping
  // and, when this block is open, of the same size.
  platform::SharedSection OpenCopy(uint32_t session) const;
  void CopyBlock(const uint8_t* from, uint8_t* to) const;

  CNamedMutex m_mutex;
  platform::SharedSection m_section;
  std::u16string m_name;
  uint8_t* m_header = nullptr;
  uint8_t* m_data = nullptr;
  uint32_t m_dataSize = 0;
  uint32_t m_counter = 0;
  OnChange m_onChange;
  bool m_replicate = false;
  uint32_t m_sessionId = 0;
};

}  // namespace r7k
