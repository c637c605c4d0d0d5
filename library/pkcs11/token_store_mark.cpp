// Whether the token changed since the caches were made: the device's change mark (see
// platform/device_mark.h) against the mark the caches were confirmed at.
//
// The confirmed mark, a small shared block beside the caches (kObjectNameBase + "_<slot id hex>_4",
// little-endian): u64 the node's device, u64 its inode, i64 its change time, i64 the mark's
// modification time and i64 its change time (ns), u8 1 when the block holds a mark (0: nothing confirmed, the next call reads
// the token). It is written by whoever made the caches agree with the token while holding the
// device: after reading the token's files into them, and after each write of its own.
//
// Every call that uses the caches compares the device's mark with it first (two stat calls, no
// token command): equal, the caches are the token's; different, somebody that shares no caches with
// this process wrote to the token (another user, an area of this user that is not ours, a build of
// another layout, another computer while the token was away), or the node is another one (a token
// unplugged and plugged again, or swapped): the token's files replace the caches under the hold on
// the device. A write compares again under the hold, which it keeps until its end, so that nobody
// comes between what it read and what it writes.
#include <cstring>

#include "pkcs11/token_store.h"
#include "platform/bytes.h"
#include "platform/kobj.h"
#include "runtime/worker_thread.h"

namespace r7k {

using namespace store_layout;

namespace {

constexpr uint32_t kMarkBlockSize = 48;
constexpr size_t kMarkDevice = 0;
constexpr size_t kMarkInode = 8;
constexpr size_t kMarkMade = 16;
constexpr size_t kMarkModified = 24;
constexpr size_t kMarkChanged = 32;
constexpr size_t kMarkValid = 40;
constexpr size_t kMarkKeyGeneration = 44;

}  // namespace

bool CTokenStore::OpenMarkBlock() {
  if (m_markBlock.IsOpen()) return m_markBlock.GetDataSize() >= kMarkBlockSize;
  if (m_markBlock.Create(CacheName(m_host.GetSlotId(), 4), kMarkBlockSize, false) != 0) return false;
  if (m_markBlock.GetDataSize() >= kMarkBlockSize) return true;
  m_markBlock.Close();
  return false;
}

bool CTokenStore::ReadConfirmedMark(platform::DeviceMark& out) {
  if (!OpenMarkBlock() || m_markBlock.Lock() != 0) return false;
  CNamedMutexHolder holder(&m_markBlock.GetMutex());
  const uint8_t* p = m_markBlock.GetData();
  if (p[kMarkValid] != 1) return false;
  out.device = LoadU64Le(p + kMarkDevice);
  out.inode = LoadU64Le(p + kMarkInode);
  out.made = static_cast<int64_t>(LoadU64Le(p + kMarkMade));
  out.modified = static_cast<int64_t>(LoadU64Le(p + kMarkModified));
  out.changed = static_cast<int64_t>(LoadU64Le(p + kMarkChanged));
  return true;
}

void CTokenStore::StoreConfirmedMark(const platform::DeviceMark* mark) {
  if (!OpenMarkBlock() || m_markBlock.Lock() != 0) return;
  CNamedMutexHolder holder(&m_markBlock.GetMutex());
  uint8_t* p = m_markBlock.GetData();
  std::memset(p, 0, kMarkValid + 1);
  if (mark != nullptr) {
    StoreU64Le(p + kMarkDevice, mark->device);
    StoreU64Le(p + kMarkInode, mark->inode);
    StoreU64Le(p + kMarkMade, static_cast<uint64_t>(mark->made));
    StoreU64Le(p + kMarkModified, static_cast<uint64_t>(mark->modified));
    StoreU64Le(p + kMarkChanged, static_cast<uint64_t>(mark->changed));
    p[kMarkValid] = 1;
  }
  m_markBlock.MarkChanged();
  m_markBlock.Replicate(false);
}

uint32_t CTokenStore::KeyGeneration() {
  if (!OpenMarkBlock() || m_markBlock.Lock() != 0) return 0;
  CNamedMutexHolder holder(&m_markBlock.GetMutex());
  return platform::ByteReader::LoadU32Le(m_markBlock.GetData() + kMarkKeyGeneration);
}

void CTokenStore::BumpKeyGeneration() {
  if (!OpenMarkBlock() || m_markBlock.Lock() != 0) return;
  CNamedMutexHolder holder(&m_markBlock.GetMutex());
  uint8_t* p = m_markBlock.GetData() + kMarkKeyGeneration;
  platform::StoreU32Le(p, platform::ByteReader::LoadU32Le(p) + 1);
  m_markBlock.MarkChanged();
  m_markBlock.Replicate(false);
}

CK_RV CTokenStore::HoldAndReadMark(platform::DeviceMark& mark, bool* readable) {
  *readable = false;
  if (CK_RV rv = m_device->HoldForTransaction(); rv != CKR_OK) return rv;
  *readable = m_device->ReadChangeMark(mark);
  m_markHold = m_host.LockHold();
  return CKR_OK;
}

void CTokenStore::RecordMarkAfterWrite() {
  platform::DeviceMark mark, confirmed;
  if (!m_device || !m_device->ReadChangeMark(mark)) return;
  if (ReadConfirmedMark(confirmed) && confirmed == mark) return;  // nothing was written
  // Only a write that began from caches confirmed under this very hold leaves them equal to the
  // token; otherwise the mark stays unconfirmed and the next call reads the token.
  const uint64_t hold = m_host.LockHold();
  if (hold != 0 && hold == m_markHold) StoreConfirmedMark(&mark);
}

CK_RV CTokenStore::CheckMark(bool* same) {
  *same = false;
  platform::DeviceMark now, confirmed;
  if (!m_device || !m_device->ReadChangeMark(now)) return CKR_OK;
  *same = ReadConfirmedMark(confirmed) && confirmed == now;
  return CKR_OK;
}

CK_RV CTokenStore::ConfirmMark() {
  if (!m_device || !m_cache[0].IsOpen()) return CKR_OK;
  bool same = false;
  if (CK_RV rv = CheckMark(&same); rv != CKR_OK || same) return rv;
  platform::DeviceMark mark;
  bool readable = false;
  if (CK_RV rv = HoldAndReadMark(mark, &readable); rv != CKR_OK) return rv;
  if (!readable) return CKR_OK;  // nothing tells: the writes compare the token's index instead
  platform::DeviceMark confirmed;
  if (ReadConfirmedMark(confirmed) && confirmed == mark) return CKR_OK;  // read by another process meanwhile
  return ReloadAtMark(mark);
}

CK_RV CTokenStore::ReloadAtMark(const platform::DeviceMark& mark) {
  if (m_headerDirty) {
    // A header change of this process whose write failed (the mark moved with it) is no change
    // made elsewhere when the token holds what this process last knew there: kept for the next flush.
    bool same = false;
    if (CK_RV rv = CompareWithToken(0, &same); rv != CKR_OK) return rv;
    if (same) {
      StoreConfirmedMark(&mark);
      return CKR_OK;
    }
  }
  if (CK_RV rv = ReloadFromToken(); rv != CKR_OK) return rv;
  StoreConfirmedMark(&mark);
  return CKR_OK;
}

CK_RV CTokenStore::ConfirmImage() {
  const uint64_t hold = m_host.LockHold();
  if (m_writing != 0 || (hold != 0 && hold == m_confirmedHold)) return CKR_OK;
  // Nothing shared to confirm (no device, or not opened): the write itself reports what is missing.
  if (!m_device || !m_cache[0].IsOpen()) return CKR_OK;
  platform::DeviceMark mark;
  bool readable = false;
  if (CK_RV rv = HoldAndReadMark(mark, &readable); rv != CKR_OK) return rv;
  platform::DeviceMark confirmed;
  bool same = readable && ReadConfirmedMark(confirmed) && confirmed == mark;
  if (!readable || (same && platform::kobj::EarlierLayoutInUse())) {
    // A device without a mark, or a program of an earlier build beside this one, which writes
    // without moving it: the token's index is compared (it cannot tell every change).
    if (CK_RV rv = CompareWithToken(0, &same); rv != CKR_OK) return rv;
  }
  if (!same && readable) {
    if (CK_RV rv = ReloadAtMark(mark); rv != CKR_OK) return rv;
  } else if (!same) {
    if (CK_RV rv = ReloadFromToken(); rv != CKR_OK) return rv;
  }
  if (CK_RV rv = Refresh(); rv != CKR_OK) return rv;
  m_confirmedHold = hold;
  return CKR_OK;
}

}  // namespace r7k
