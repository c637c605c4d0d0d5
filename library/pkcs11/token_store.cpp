#include "pkcs11/token_store.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "pkcs11/certificate_object.h"
#include "pkcs11/container_object.h"
#include "pkcs11/object_factory.h"
#include "pkcs11/slot_events.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "runtime/named_objects.h"
#include "runtime/worker_thread.h"

namespace r7k {

using namespace store_layout;

namespace {

constexpr char kManufacturer[] = "Halvorn";
constexpr uint8_t kMagic[4] = {'Q', 'V', 'F', 'S'};

uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void StoreU16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint32_t LoadU32(const uint8_t* p) { return platform::ByteReader::LoadU32Le(p); }

bool Lock(CSharedMem& cache, CNamedMutexHolder& holder) {
  if (!cache.IsOpen() || cache.Lock() != 0) return false;
  holder.Set(&cache.GetMutex());
  return true;
}

// Used ranges merged where they touch, in ascending offset.
std::vector<std::pair<uint32_t, uint32_t>> Merge(const std::map<uint32_t, uint32_t>& ranges) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const auto& [off, len] : ranges) {
    if (len == 0) continue;
    if (!out.empty() && out.back().first + out.back().second == off) out.back().second += len;
    else out.emplace_back(off, len);
  }
  return out;
}

// The used entries of a directory: offset -> length.
std::map<uint32_t, uint32_t> DirectoryRanges(const uint8_t* dir, uint32_t entries) {
  std::map<uint32_t, uint32_t> out;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint16_t len = LoadU16(dir + 4 * i + 2);
    if (len != 0) out[LoadU16(dir + 4 * i)] = len;
  }
  return out;
}

void PadText(uint8_t* field, size_t width, const char* text, size_t length) {
  std::memset(field, ' ', width);
  std::memcpy(field, text, std::min(width, length));
}

// The label bytes of a text of `length` bytes (at most `max`, as strnlen found them): a character
// that the limit splits is left out. Only the bytes before the limit are looked at.
size_t Utf8Cut(const char* text, size_t length, size_t max) {
  if (length < max) return length;
  size_t lead = length;
  while (lead > 0 && (static_cast<uint8_t>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return 0;
  --lead;  // the last character's first byte
  const uint8_t b = static_cast<uint8_t>(text[lead]);
  const size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return lead + need > length ? lead : length;
}

}  // namespace

const uint8_t CTokenStore::kReinitUserPin[16] = {0x52, 0x37, 0x4B, 0x2D, 0x72, 0x65, 0x69, 0x6E,
                                                 0x69, 0x74, 0x2D, 0x70, 0x69, 0x6E, 0x30, 0x31};

// What a change operation puts back when it fails: the caches and the store's state as they were
// when the first change since the last flush began, and the undo steps of the object map.
class CTokenStore::Transaction {
 public:
  explicit Transaction(CTokenStore& store) : m_store(store) {
    ++store.m_writing;  // confirmed before it began: nothing is reloaded under a write
    if (store.m_pending) {
      // A rewrite not flushed yet: a failure now puts back the state from before it.
      m_snapshot = std::move(*store.m_pending);
      store.m_pending.reset();
    } else {
      store.TakeSnapshot(m_snapshot);
      store.m_directoryWriteAttempted = false;
    }
  }
  ~Transaction() {
    --m_store.m_writing;
    if (m_committed) return;
    m_store.RollBack(m_snapshot);
    for (auto it = m_undo.rbegin(); it != m_undo.rend(); ++it) (*it)();
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit() { m_committed = true; }
  // Done, but only on the token once the next flush is through.
  void CommitPending() {
    m_store.m_pending = std::make_unique<Snapshot>(std::move(m_snapshot));
    m_committed = true;
  }
  void OnRollBack(std::function<void()> step) { m_undo.push_back(std::move(step)); }

 private:
  CTokenStore& m_store;
  Snapshot m_snapshot;
  std::vector<std::function<void()>> m_undo;
  bool m_committed = false;
};

CTokenStore::CTokenStore(ITokenStoreHost& host, device::CTokenDevice* device, bool reset)
    : m_host(host), m_device(device), m_reset(reset) {
  m_area[0].isPublic = true;
  m_area[1].isPublic = false;
}

CTokenStore::~CTokenStore() { Release(); }

std::u16string CTokenStore::CacheName(uint32_t slotId, uint32_t n) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%X_%X", slotId, n);
  return std::u16string(kObjectNameBase) + platform::Utf16(suffix);
}

uint16_t CTokenStore::FileId(uint32_t type) const {
  const uint16_t fid = m_device ? m_device->MapObjectType(type) : 0xFFFF;
  return fid != 0xFFFF ? fid : static_cast<uint16_t>(0xA001 + type);
}

// ---------------------------------------------------------------------------------------------
// Token information and header

void CTokenStore::BuildInfo() {
  CK_TOKEN_INFO info{};
  const uint32_t headerFlags = LoadU32(m_header + kFlags);
  CK_FLAGS flags = headerFlags | kStoreBaseFlags;
  const uint32_t publicSize = LoadU32(m_header + kPublicSize);
  const uint32_t privateSize = LoadU32(m_header + kPrivateSize);
  if (publicSize == 0 || privateSize == 0 || std::memcmp(m_header, kMagic, 4) != 0) flags = 0;
  std::memcpy(info.label, m_header + kLabel, kLabelSize);
  PadText(info.manufacturerID, sizeof info.manufacturerID, kManufacturer, sizeof kManufacturer - 1);
  std::memcpy(info.model, m_header + kModel, kModelSize);
  std::memcpy(info.serialNumber, m_header + kSerial, kSerialSize);
  info.flags = flags;
  info.ulMaxPinLen = LoadU32(m_header + kMaxPin);
  info.ulMinPinLen = LoadU32(m_header + kMinPin);
  info.ulTotalPublicMemory = publicSize;
  info.ulFreePublicMemory = m_area[0].freeBytes;
  info.ulTotalPrivateMemory = privateSize;
  info.ulFreePrivateMemory = m_area[1].freeBytes;
  info.hardwareVersion = {m_header[kHardwareVersion], m_header[kHardwareVersion + 1]};
  info.firmwareVersion = {m_header[kFirmwareVersion], m_header[kFirmwareVersion + 1]};
  m_info = info;
}

CK_RV CTokenStore::GetTokenInfo(CK_TOKEN_INFO& info) {
  if (!IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  RefreshPinState();  // stores the header when the token's answer changes it
  BuildInfo();
  if (!IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  info = m_info;
  return CKR_OK;
}

CK_RV CTokenStore::WriteHeaderToCache(bool lock) {
  CSharedMem& index = m_cache[0];
  if (!index.IsOpen() || index.GetDataSize() < kIndexFileSize) return CKR_TOKEN_NOT_RECOGNIZED;
  CNamedMutexHolder holder;
  if (lock) Lock(index, holder);  // a failing lock is not reported: the slot lock serialises writers
  std::memcpy(index.GetData(), m_header, kHeaderSize);
  m_headerDirty = true;
  return CKR_OK;
}

CK_RV CTokenStore::ChangeHeader(const std::function<void(uint8_t*)>& change, bool lock) {
  if (!IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (CK_RV rv = ConfirmImage(); rv != CKR_OK) return rv;
  if (!IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  change(m_header);
  if (CK_RV rv = WriteHeaderToCache(lock); rv != CKR_OK) return rv;
  const CK_RV rv = FlushDirectories();
  if (rv != CKR_OK) {
    // A failed write-back keeps the new value (the flush put the old header back): the next
    // successful flush writes it.
    change(m_header);
    WriteHeaderToCache(lock);
  }
  BuildInfo();
  return rv;
}

CK_RV CTokenStore::SetLabel(const char* text) {
  if (text == nullptr) return CKR_ARGUMENTS_BAD;
  const size_t length = Utf8Cut(text, strnlen(text, kLabelSize), kLabelSize);
  return ChangeHeader([&](uint8_t* h) { PadText(h + kLabel, kLabelSize, text, length); }, false);
}

CK_RV CTokenStore::SetTokenFlags(uint32_t flags) {
  return ChangeHeader([flags](uint8_t* h) { platform::StoreU32Le(h + kFlags, flags); }, true);
}

CK_RV CTokenStore::SetTokenFlagsUnlocked(uint32_t flags) {
  return ChangeHeader([flags](uint8_t* h) { platform::StoreU32Le(h + kFlags, flags); }, false);
}

CK_RV CTokenStore::SetIdleTimeout(uint32_t ms) {
  return ChangeHeader([ms](uint8_t* h) { platform::StoreU32Le(h + kIdleTimeout, ms); }, false);
}

CK_RV CTokenStore::GetIdleTimeout(uint32_t* ms) const {
  if (ms == nullptr) return CKR_ARGUMENTS_BAD;
  *ms = LoadU32(m_header + kIdleTimeout);
  return CKR_OK;
}

std::u16string CTokenStore::GetLabel() {
  if (m_label.empty()) {
    CK_TOKEN_INFO info{};
    if (!GetCachedTokenInfo(info)) return {};
    size_t n = sizeof info.label;
    while (n > 0 && info.label[n - 1] == ' ') --n;
    m_label = platform::Utf16(std::string_view(reinterpret_cast<const char*>(info.label), n));
  }
  return m_label;
}

std::u16string CTokenStore::GetSerial() {
  if (m_serial.empty()) {
    CK_TOKEN_INFO info{};
    if (!GetCachedTokenInfo(info)) return {};
    for (uint8_t c : info.serialNumber) m_serial.push_back(static_cast<char16_t>(c));
  }
  return m_serial;
}

// ---------------------------------------------------------------------------------------------
// Caches

bool CTokenStore::ValidateIndex(const uint8_t* index, size_t size) {
  if (index == nullptr || size < kIndexFileSize) return false;
  if (std::memcmp(index, kMagic, 4) != 0) return false;
  for (int a = 0; a < 2; ++a) {
    const uint32_t areaSize = LoadU32(index + (a == 0 ? kPublicSize : kPrivateSize));
    if (areaSize == 0 || areaSize > kMaxAreaSize) return false;
    const uint8_t* dir = index + (a == 0 ? kPublicDirectory : kPrivateDirectory);
    const uint32_t entries = a == 0 ? kPublicEntries : kPrivateEntries;
    std::vector<std::pair<uint32_t, uint32_t>> used;
    for (uint32_t i = 0; i < entries; ++i) {
      const uint32_t off = LoadU16(dir + 4 * i);
      const uint32_t len = LoadU16(dir + 4 * i + 2);
      if (len == 0) continue;
      if (len < 2 || off + len > areaSize) return false;
      used.emplace_back(off, len);
    }
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); ++i) {
      if (used[i].first < used[i - 1].first + used[i - 1].second) return false;  // overlap or repeated offset
    }
  }
  return true;
}

CK_RV CTokenStore::OpenIndexCache(uint32_t* selectedSize) {
  *selectedSize = 0;
  CSharedMem& index = m_cache[0];
  if (index.IsOpen()) return CKR_OK;
  const std::u16string name = CacheName(m_host.GetSlotId(), 0);
  if (index.Open(name, m_reset) != 0) {
    uint32_t size = 0;
    if (CK_RV rv = m_device->SelectFile(FileId(0), &size); rv != CKR_OK) return rv;
    if (size < kIndexFileSize) return CKR_TOKEN_NOT_RECOGNIZED;
    const int r = index.Create(name, size, m_reset);
    if (r == 4) return CKR_TOKEN_NOT_RECOGNIZED;  // a block of another size
    if (r != 0) return CKR_HOST_MEMORY;
    m_remembered0 = 0;
    *selectedSize = size;
  }
  if (index.GetDataSize() < kIndexFileSize) {
    index.Close();
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  return CKR_OK;
}

CK_RV CTokenStore::OpenAreaCache(bool isPublic) {
  CSharedMem& cache = Cache(isPublic);
  AreaState& a = Area(isPublic);
  if (a.size == 0 || a.size > kMaxAreaSize) return CKR_TOKEN_NOT_RECOGNIZED;
  if (cache.IsOpen()) return cache.GetDataSize() == a.size ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
  const int r = cache.Create(CacheName(m_host.GetSlotId(), isPublic ? 1 : 2), a.size, m_reset);
  if (r == 4) return CKR_TOKEN_NOT_RECOGNIZED;
  if (r != 0) return CKR_HOST_MEMORY;
  a.remembered = 0;
  if (cache.GetDataSize() != a.size) {
    cache.Close();
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  return CKR_OK;
}

CK_RV CTokenStore::SelectIndex(uint32_t selectedSize, uint32_t* fileSize) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  *fileSize = selectedSize;
  if (*fileSize == 0) {
    if (CK_RV rv = m_device->SelectFile(FileId(0), fileSize); rv != CKR_OK) return rv;
  }
  return *fileSize < kIndexFileSize ? CKR_TOKEN_NOT_RECOGNIZED : CKR_OK;
}

CK_RV CTokenStore::ReadTokenIndex(uint8_t* image, uint32_t selectedSize) {
  uint32_t fileSize = 0;
  if (CK_RV rv = SelectIndex(selectedSize, &fileSize); rv != CKR_OK) return rv;
  return m_device->ReadBinary(0, image, kIndexFileSize);
}

CK_RV CTokenStore::CompareWithToken(uint32_t selectedSize, bool* same) {
  *same = false;
  uint8_t image[kIndexFileSize];
  if (CK_RV rv = ReadTokenIndex(image, selectedSize); rv != CKR_OK) return rv;
  CSharedMem& index = m_cache[0];
  CNamedMutexHolder holder;
  if (!Lock(index, holder)) return CKR_CANT_LOCK;
  if (index.GetDataSize() < kIndexFileSize) return CKR_TOKEN_NOT_RECOGNIZED;
  const uint8_t* cached = index.GetData();
  // A header this process changed but could not write yet (the next flush writes it) is not a change
  // made elsewhere: the token then still holds the header this process last knew there.
  const bool headerSame = std::memcmp(image, cached, kHeaderSize) == 0 ||
                          (m_headerDirty && m_tokenIndexKnown && std::memcmp(image, m_tokenIndex, kHeaderSize) == 0);
  *same = headerSame && std::memcmp(image + kHeaderSize, cached + kHeaderSize, kIndexFileSize - kHeaderSize) == 0;
  // A cache made for a token (its magic is there) whose serial is not this token's: every fact the
  // user's processes share about the slot belongs to another token.
  if (!*same && std::memcmp(cached, kMagic, 4) == 0 &&
      std::memcmp(cached + kSerial, image + kSerial, kSerialSize) != 0) {
    m_replaced = true;
  }
  return CKR_OK;
}

CK_RV CTokenStore::ReadIndexFromToken(uint32_t selectedSize) {
  CSharedMem& index = m_cache[0];
  uint32_t fileSize = 0;
  if (CK_RV rv = SelectIndex(selectedSize, &fileSize); rv != CKR_OK) return rv;
  const uint32_t n = std::min(fileSize, index.GetDataSize());
  std::vector<uint8_t> image(n);
  if (CK_RV rv = m_device->ReadBinary(0, image.data(), n); rv != CKR_OK) return rv;
  // A change between its entry writes when its writer died or the token went: settled first, but
  // only on an index of this layout whose directories hold together.
  if (HasJournal(image.data()) && ValidateIndex(image.data(), image.size()) && image[kVersion] == 1 &&
      image[kVersion + 1] == 0) {
    if (CK_RV rv = ApplyJournal(image.data()); rv != CKR_OK) return rv;
  }
  std::memcpy(index.GetData(), image.data(), n);
  std::memcpy(m_tokenIndex, image.data(), kIndexFileSize);
  m_tokenIndexKnown = true;
  index.MarkChanged();
  return CKR_OK;
}

CK_RV CTokenStore::FillArea(bool isPublic) {
  CSharedMem& cache = Cache(isPublic);
  const AreaState& a = Area(isPublic);
  const auto ranges = Merge(a.space);
  if (!ranges.empty()) {
    uint32_t fileSize = 0;
    if (CK_RV rv = m_device->SelectFile(FileId(isPublic ? 1 : 2), &fileSize); rv != CKR_OK) return rv;
    const uint32_t limit = std::min(fileSize, cache.GetDataSize());
    for (const auto& [off, len] : ranges) {
      if (uint64_t{off} + len > limit) return CKR_TOKEN_NOT_RECOGNIZED;
    }
    std::vector<uint8_t> image(cache.GetDataSize());
    for (const auto& [off, len] : ranges) {
      if (CK_RV rv = m_device->ReadBinary(off, image.data() + off, len); rv != CKR_OK) return rv;
    }
    // The cache takes the bytes only once every range was read: a failed fill leaves it fresh.
    for (const auto& [off, len] : ranges) std::memcpy(cache.GetData() + off, image.data() + off, len);
  }
  cache.MarkChanged();
  return CKR_OK;
}

void CTokenStore::ForgetArea(bool isPublic) {
  CSharedMem& cache = Cache(isPublic);
  if (!cache.IsOpen()) return;
  CNamedMutexHolder holder;
  Lock(cache, holder);  // a failing lock is not reported: the slot lock serialises writers
  std::memset(cache.GetData(), 0, cache.GetDataSize());
  cache.MarkChanged();
  cache.Replicate(false);
}

bool CTokenStore::AreaUnfilled(const AreaState& a, const CSharedMem& cache) const {
  for (const auto& [off, len] : a.space) {
    if (uint64_t{off} + 2 > cache.GetDataSize()) return false;  // refused by the load itself
    const uint8_t* p = cache.GetData() + off;
    if (p[0] == 0 && p[1] == 0) return true;
  }
  return false;
}

CK_RV CTokenStore::LoadIndex(bool force, bool* changed) {
  if (changed) *changed = false;
  CSharedMem& index = m_cache[0];
  CNamedMutexHolder holder;
  if (!Lock(index, holder)) return CKR_OK;
  uint32_t counter = index.GetCounter();
  if (!force && counter == m_remembered0 && !(counter == 0 && m_remembered0 == 0)) return CKR_OK;
  uint8_t* data = index.GetData();
  if (std::memcmp(data, kMagic, 4) != 0) {
    // A fresh cache, or one marked stale after a failed write: the token holds the truth.
    if (!m_device) return CKR_TOKEN_NOT_PRESENT;
    if (CK_RV rv = ReadIndexFromToken(); rv != CKR_OK) {
      std::memset(&m_info, 0, sizeof m_info);
      return rv;
    }
    counter = index.GetCounter();
  }
  if (changed) *changed = true;
  m_remembered0 = counter;
  if (!ValidateIndex(data, index.GetDataSize())) {
    std::memset(&m_info, 0, sizeof m_info);
    for (AreaState& a : m_area) {
      a.space.clear();
      a.records.clear();
      a.dirty.clear();
      a.freeBytes = 0;
      a.dirDirty = false;
    }
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  std::memcpy(m_header, data, kHeaderSize);
  std::memcpy(m_tokenIndex + kHeaderSize, data + kHeaderSize, kIndexFileSize - kHeaderSize);
  if (!m_tokenIndexKnown) std::memcpy(m_tokenIndex, data, kHeaderSize);
  m_tokenIndexKnown = true;
  m_headerDirty = false;
  for (AreaState& a : m_area) {
    a.size = LoadU32(m_header + (a.isPublic ? kPublicSize : kPrivateSize));
    a.space = DirectoryRanges(data + DirectoryOffset(a.isPublic), EntryCount(a.isPublic));
    uint32_t used = 0;
    for (const auto& [off, len] : a.space) used += len;
    a.freeBytes = a.size - used;  // validated: the ranges do not overlap and lie inside the area
    a.dirty.clear();
    a.dirDirty = false;
  }
  BuildInfo();
  return CKR_OK;
}

CK_RV CTokenStore::LoadArea(bool isPublic, bool force, bool* changed) {
  if (changed) *changed = false;
  CSharedMem& cache = Cache(isPublic);
  AreaState& a = Area(isPublic);
  CNamedMutexHolder holder;
  if (!Lock(cache, holder)) return CKR_OK;
  uint32_t counter = cache.GetCounter();
  if (!force && counter == a.remembered && !(counter == 0 && a.remembered == 0)) return CKR_OK;
  if (cache.GetDataSize() != a.size) return CKR_TOKEN_NOT_RECOGNIZED;
  if ((counter == 0 && a.remembered == 0) || AreaUnfilled(a, cache)) {
    // Never filled (an earlier fill failed), or emptied since: its bytes are not the token's yet.
    if (!m_device) return CKR_TOKEN_NOT_PRESENT;
    if (CK_RV rv = FillArea(isPublic); rv != CKR_OK) return rv;
    counter = cache.GetCounter();
  }
  std::map<uint32_t, std::vector<uint8_t>> records;
  try {
    for (const auto& [off, len] : a.space) {
      const uint8_t* p = cache.GetData() + off;
      records.emplace(off, std::vector<uint8_t>(p, p + len));
    }
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  a.records.swap(records);
  a.remembered = counter;
  if (changed) *changed = true;
  return CKR_OK;
}

CK_RV CTokenStore::Open() {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  m_pinStateKnown = false;  // the token may come from another computer
  return OpenPublicCache(false);
}

CK_RV CTokenStore::OpenPublicCache(bool reload) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  uint32_t selectedSize = 0;
  if (CK_RV rv = OpenIndexCache(&selectedSize); rv != CKR_OK) return rv;
  CSharedMem& index = m_cache[0];
  bool same = true;
  // Whatever the open reads or trusts, it does under the hold on the device.
  platform::DeviceMark mark;
  bool markReadable = false;
  if (CK_RV rv = HoldAndReadMark(mark, &markReadable); rv != CKR_OK) return rv;
  {
    CNamedMutexHolder holder;
    if (!Lock(index, holder)) return CKR_CANT_LOCK;
    const bool fresh = index.GetCounter() == 0 && m_remembered0 == 0;
    if (fresh) {
      // A failed read leaves the cache fresh (counter 0): the next attempt reads again. The index
      // file the cache's creation selected is still selected: the token talked to no one since.
      if (CK_RV rv = ReadIndexFromToken(selectedSize); rv != CKR_OK) return rv;
    } else {
      // Made by another process, perhaps for another token under the same device, or before a
      // writer that shares no caches with it: trusted only when the device's mark is the one the
      // caches were confirmed at (a device without a mark: when the token's own index matches).
      platform::DeviceMark confirmed;
      if (markReadable) {
        same = ReadConfirmedMark(confirmed) && confirmed == mark;
      } else if (CK_RV rv = CompareWithToken(selectedSize, &same); rv != CKR_OK) {
        return rv;
      }
      if (same && reload) index.MarkChanged();
    }
    if (same) {
      if (CK_RV rv = LoadIndex(true, nullptr); rv != CKR_OK) return rv;
    }
  }
  if (!same) {
    if (CK_RV rv = ReloadFromToken(); rv != CKR_OK) return rv;
  }
  if (CK_RV rv = OpenAreaCache(true); rv != CKR_OK) return rv;
  CSharedMem& cache = Cache(true);
  CNamedMutexHolder areaHolder;
  if (!Lock(cache, areaHolder)) return CKR_CANT_LOCK;
  if (cache.GetCounter() == 0 && Area(true).remembered == 0) {
    // A failed fill touches neither the index cache nor the token: the area cache stays fresh.
    if (CK_RV rv = FillArea(true); rv != CKR_OK) return rv;
  }
  if (CK_RV rv = LoadArea(true, true, nullptr); rv != CKR_OK) return rv;
  {
    CNamedMutexHolder holder;
    if (Lock(index, holder)) index.Replicate(false);
  }
  cache.Replicate(false);
  if (markReadable) StoreConfirmedMark(&mark);
  m_confirmedHold = m_host.LockHold();
  return CKR_OK;
}

CK_RV CTokenStore::OpenPrivateCache() {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  if (!IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (CK_RV rv = OpenAreaCache(false); rv != CKR_OK) return rv;
  CSharedMem& cache = Cache(false);
  CNamedMutexHolder holder;
  if (!Lock(cache, holder)) return CKR_CANT_LOCK;
  if (cache.GetCounter() == 0 && Area(false).remembered == 0) {
    if (CK_RV rv = FillArea(false); rv != CKR_OK) return rv;
  }
  if (CK_RV rv = LoadArea(false, true, nullptr); rv != CKR_OK) return rv;
  Area(false).reload = true;
  cache.Replicate(false);
  return CKR_OK;
}

void CTokenStore::Release() {
  for (CSharedMem& c : m_cache) c.Close();
  m_pinClock.Close();
  m_markBlock.Close();
}

void CTokenStore::Close() {
  std::memset(&m_info, 0, sizeof m_info);
  m_pinStateKnown = false;
  Release();
  for (AreaState& a : m_area) {
    const bool isPublic = a.isPublic;
    a = AreaState{};
    a.isPublic = isPublic;
  }
  m_entries.clear();
  m_remembered0 = 0;
  m_headerDirty = false;
  m_tokenIndexKnown = false;
}

void CTokenStore::OnLogout() { Area(false).reload = true; }

CK_RV CTokenStore::RecoverFromToken() {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  ForgetPinState();                         // a holder died, perhaps inside a PIN command
  if (!m_cache[0].IsOpen()) return CKR_OK;  // nothing shared yet: the next open reads the token
  return ReloadFromToken();
}

CK_RV CTokenStore::ReloadFromToken() {
  {
    CNamedMutexHolder holder;
    if (!Lock(m_cache[0], holder)) return CKR_CANT_LOCK;
    // A cache made for a token (its magic is there) whose serial is not this token's: every fact
    // the user's processes share about the slot belongs to another token.
    uint8_t before[kHeaderSize] = {};
    if (m_cache[0].GetDataSize() >= kHeaderSize) std::memcpy(before, m_cache[0].GetData(), kHeaderSize);
    if (CK_RV rv = ReadIndexFromToken(); rv != CKR_OK) {
      MarkIndexStale();
      return rv;
    }
    if (std::memcmp(before, kMagic, 4) == 0 &&
        std::memcmp(before + kSerial, m_cache[0].GetData() + kSerial, kSerialSize) != 0) {
      m_replaced = true;
    }
    if (CK_RV rv = LoadIndex(true, nullptr); rv != CKR_OK) return rv;
  }
  BumpKeyGeneration();  // key files may hold other keys under records that read the same
  if (m_replaced) {
    ForgetPinState();  // the counters were another token's
    m_label.clear();
    m_serial.clear();
  }
  for (bool isPublic : {true, false}) {
    // An area cache of another size belongs to another token and stays unusable while others hold it.
    if (OpenAreaCache(isPublic) != CKR_OK) continue;
    CSharedMem& cache = Cache(isPublic);
    CNamedMutexHolder holder;
    if (!Lock(cache, holder)) continue;
    // The private area is readable only after a login: until then its cache is emptied, and the
    // first load of a logged-in process reads it.
    const bool readable = isPublic || m_host.IsUserLoggedIn();
    if (!readable || FillArea(isPublic) != CKR_OK) ForgetArea(isPublic);
    Area(isPublic).reload = true;
    if (readable) LoadArea(isPublic, true, nullptr);
    cache.Replicate(false);
  }
  return CKR_OK;
}

void CTokenStore::MarkIndexStale() {
  CSharedMem& index = m_cache[0];
  if (!index.IsOpen()) return;
  CNamedMutexHolder holder;
  Lock(index, holder);
  std::memset(index.GetData(), 0, 4);
  index.MarkChanged();
  index.Replicate(false);
  m_tokenIndexKnown = false;
  m_remembered0 = 0xFFFFFFFFu;  // never equal: the next load reads the token
  for (AreaState& a : m_area) a.reload = true;
}

// ---------------------------------------------------------------------------------------------
// Refresh

CK_RV CTokenStore::Refresh() {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  if (!m_cache[0].IsOpen() || !m_cache[1].IsOpen()) {
    if (CK_RV rv = OpenPublicCache(true); rv != CKR_OK) return rv;
    m_area[0].reload = true;
    m_area[1].reload = true;
  }
  if (m_writing == 0) {
    if (CK_RV rv = ConfirmMark(); rv != CKR_OK) return rv;
  }
  bool indexChanged = false;
  if (CK_RV rv = LoadIndex(false, &indexChanged); rv != CKR_OK) return rv;
  if (!IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  // Key objects built before the key generation moved are built again from their key files.
  m_walkKeyGeneration = KeyGeneration();
  for (AreaState& a : m_area) {
    if (a.keyGeneration != m_walkKeyGeneration) a.reload = true;
  }
  bool publicChanged = false;
  if (CK_RV rv = LoadArea(true, indexChanged, &publicChanged); rv != CKR_OK) return rv;
  const bool publicReloaded = publicChanged || m_area[0].reload;
  bool privateReloaded = false;
  if (m_host.IsUserLoggedIn()) {
    // Opened at login; a login whose open failed gets another try here (a private area that
    // still cannot be read leaves the private objects out, as for a user not logged in).
    if (!Cache(false).IsOpen()) OpenPrivateCache();
    bool privateChanged = false;
    if (CK_RV rv = LoadArea(false, indexChanged, &privateChanged); rv != CKR_OK) return rv;
    privateReloaded = privateChanged || m_area[1].reload;
  }
  if (!publicReloaded && !privateReloaded) return CKR_OK;
  const CK_RV rv = RefreshWalk(publicReloaded, privateReloaded);
  if (rv == CKR_OK) {
    if (publicReloaded) m_area[0].reload = false;
    if (privateReloaded) m_area[1].reload = false;
    if (publicReloaded) m_area[0].keyGeneration = m_walkKeyGeneration;
    if (privateReloaded) m_area[1].keyGeneration = m_walkKeyGeneration;
  } else {
    // The walk stopped part-way: the next refresh walks again rather than answer with objects missing.
    if (publicReloaded) m_area[0].reload = true;
    if (privateReloaded) m_area[1].reload = true;
  }
  return rv;
}

CK_RV CTokenStore::RefreshWalk(bool publicReloaded, bool privateReloaded) {
  std::lock_guard<std::recursive_mutex> mapGuard(m_host.ObjectMapLock());
  DropVanishedObjects(publicReloaded, privateReloaded);
  // The containers' records first, then the others'.
  for (const bool containers : {true, false}) {
    for (AreaState* a : {&m_area[0], &m_area[1]}) {
      if (a->isPublic ? !publicReloaded : !privateReloaded) continue;
      for (const auto& [off, rec] : a->records) {
        if (CK_RV rv = LoadRecord(*a, off, rec, containers); rv != CKR_OK) return rv;
      }
    }
  }
  return CKR_OK;
}

void CTokenStore::DropVanishedObjects(bool publicReloaded, bool privateReloaded) {
  // The ids of the records of every reloaded area.
  std::map<uint32_t, bool> collected;  // id -> public
  for (AreaState* a : {&m_area[0], &m_area[1]}) {
    if (a->isPublic ? !publicReloaded : !privateReloaded) continue;
    for (const auto& [off, rec] : a->records) {
      uint32_t id = 0;
      if (ReadRecordObjectId(rec.data(), rec.size(), &id)) collected.emplace(id, a->isPublic);
    }
  }
  // Token objects of a reloaded area whose record is gone leave the map.
  for (const auto& object : m_host.SnapshotObjects()) {
    if (!object->IsTokenObject()) continue;
    const bool isPublic = !object->IsPrivate();
    if (isPublic ? !publicReloaded : !privateReloaded) continue;
    auto it = collected.find(object->GetId());
    if (it == collected.end() || it->second != isPublic) {
      m_host.RemoveObject(object->GetId());
      m_entries.erase(object->GetId());
    }
  }
}

CK_RV CTokenStore::LoadRecord(const AreaState& a, uint32_t off, const std::vector<uint8_t>& rec, bool containers) {
  CK_ATTRIBUTE clsAttr{};
  if (!FindRecordAttribute(rec.data(), rec.size(), CKA_CLASS, &clsAttr) || clsAttr.ulValueLen != 4) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  const CK_ULONG cls = LoadU32(static_cast<const uint8_t*>(clsAttr.pValue));
  if ((cls == CKO_VENDOR_KEY_CONTAINER) != containers) return CKR_OK;
  uint32_t id = 0;
  if (!ReadRecordObjectId(rec.data(), rec.size(), &id) || id == 0) return CKR_GENERAL_ERROR;
  std::shared_ptr<Obj_base> existing = m_host.FindObject(id);
  auto entry = m_entries.find(id);
  const bool keyAgain = a.keyGeneration != m_walkKeyGeneration && (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY);
  if (!keyAgain && existing && existing->IsTokenObject() && existing->GetClass() == cls && entry != m_entries.end() &&
      entry->second.isPublic == a.isPublic && entry->second.bytes == rec) {
    // Unchanged record: the object stays as it is.
    entry->second.offset = off;
    entry->second.length = static_cast<uint32_t>(rec.size());
    return CKR_OK;
  }
  RecordObject made = MakeObjectForRecord(m_host.GetSlotId(), rec.data(), rec.size());
  if (made.kind == RecordKind::kSkip) return CKR_OK;
  CK_RV rv = made.kind == RecordKind::kRefused ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
  if (rv == CKR_OK && !made.object) rv = CKR_HOST_MEMORY;
  if (rv == CKR_OK) rv = made.object->InitDefaultAttributes();
  if (rv == CKR_OK) rv = made.object->Deserialize(a.isPublic, rec.data(), rec.size());
  if (rv == CKR_OK && made.object->GetId() != id) rv = CKR_GENERAL_ERROR;
  if (rv != CKR_OK) return containers ? CKR_OK : rv;  // a damaged container is dropped; the walk goes on
  StoreEntry e;
  e.isPublic = a.isPublic;
  e.offset = off;
  e.length = static_cast<uint32_t>(rec.size());
  e.bytes = rec;
  if (existing) {
    // A changed record: the object is rebuilt from its class's defaults; whoever still holds
    // the old one keeps it, detached from the map.
    m_host.ReplaceObject(id, made.object);
  } else if (!m_host.InsertObject(made.object)) {
    return CKR_GENERAL_ERROR;
  }
  m_entries[id] = std::move(e);
  return CKR_OK;
}

// ---------------------------------------------------------------------------------------------
// Placing and freeing records

bool CTokenStore::FindGap(const AreaState& a, uint32_t length, std::optional<uint32_t> ownOffset,
                          uint32_t* offset) const {
  // Occupied: the cache's directory and the token's directory (ranges freed since the last
  // directory write are still referenced on the token).
  std::vector<std::pair<uint32_t, uint32_t>> used(a.space.begin(), a.space.end());
  if (m_tokenIndexKnown) {
    for (const auto& r : DirectoryRanges(m_tokenIndex + DirectoryOffset(a.isPublic), EntryCount(a.isPublic))) {
      if (r.first + r.second <= a.size) used.push_back(r);
    }
  }
  if (ownOffset) {
    used.erase(std::remove_if(used.begin(), used.end(), [&](const auto& r) { return r.first == *ownOffset; }),
               used.end());
  }
  return FirstFit(used, a.size, length, offset);
}

bool FirstFit(std::vector<std::pair<uint32_t, uint32_t>> used, uint32_t areaSize, uint32_t length, uint32_t* offset) {
  std::sort(used.begin(), used.end());
  // The first gap between two used ranges (or before the first, or after the last) that takes it.
  uint32_t cursor = 0;
  for (const auto& [off, len] : used) {
    if (off > cursor && off - cursor >= length) break;
    cursor = std::max(cursor, off + len);
  }
  if (cursor > areaSize || areaSize - cursor < length) return false;
  *offset = cursor;
  return true;
}

CK_RV CTokenStore::Place(bool isPublic, const uint8_t* record, uint32_t length, std::optional<uint32_t> ownOffset,
                         uint32_t* offset) {
  AreaState& a = Area(isPublic);
  CSharedMem& cache = Cache(isPublic);
  if (length < 2 || length > a.size) return CKR_DEVICE_MEMORY;
  if (!ownOffset && a.freeBytes < length) return CKR_DEVICE_MEMORY;
  if (!cache.IsOpen()) return isPublic ? CKR_CANT_LOCK : CKR_USER_NOT_LOGGED_IN;
  CNamedMutexHolder areaHolder, indexHolder;
  if (!Lock(cache, areaHolder) || !Lock(m_cache[0], indexHolder)) return CKR_CANT_LOCK;
  uint8_t* dir = m_cache[0].GetData() + DirectoryOffset(isPublic);
  // The entry: a rewrite keeps its own, a new record takes the first free one.
  int slot = -1;
  uint32_t oldLength = 0;
  for (uint32_t i = 0; i < EntryCount(isPublic); ++i) {
    const uint16_t off = LoadU16(dir + 4 * i);
    const uint16_t len = LoadU16(dir + 4 * i + 2);
    if (ownOffset ? (len != 0 && off == *ownOffset) : len == 0) {
      slot = static_cast<int>(i);
      oldLength = len;
      break;
    }
  }
  if (slot < 0) return ownOffset ? CKR_GENERAL_ERROR : CKR_DEVICE_MEMORY;
  uint32_t where = 0;
  // A rewrite goes elsewhere when it can, so that the old record stays whole until the directory
  // points at the new one; only when nothing else fits does it go over its own old range.
  if (!FindGap(a, length, std::nullopt, &where) && !(ownOffset && FindGap(a, length, ownOffset, &where))) {
    return CKR_DEVICE_MEMORY;
  }
  std::memcpy(cache.GetData() + where, record, length);
  StoreU16(dir + 4 * slot, where);
  StoreU16(dir + 4 * slot + 2, length);
  a.remembered = cache.MarkChanged();
  m_remembered0 = m_cache[0].MarkChanged();
  if (ownOffset) {
    a.space.erase(*ownOffset);
    a.records.erase(*ownOffset);
    a.dirty.erase(*ownOffset);
    a.freeBytes += oldLength;
  }
  a.records[where].assign(record, record + length);
  a.freeBytes -= length;
  a.space[where] = length;
  uint32_t& d = a.dirty[where];
  d = std::max(d, length);
  a.dirDirty = true;
  BuildInfo();
  *offset = where;
  return CKR_OK;
}

CK_RV CTokenStore::FreeRecord(bool isPublic, uint32_t offset) {
  AreaState& a = Area(isPublic);
  if (a.space.count(offset) == 0) return CKR_OBJECT_HANDLE_INVALID;
  CNamedMutexHolder areaHolder, indexHolder;
  Lock(Cache(isPublic), areaHolder);
  if (!Lock(m_cache[0], indexHolder)) return CKR_CANT_LOCK;
  uint8_t* dir = m_cache[0].GetData() + DirectoryOffset(isPublic);
  for (uint32_t i = 0; i < EntryCount(isPublic); ++i) {
    const uint16_t len = LoadU16(dir + 4 * i + 2);
    if (len == 0 || LoadU16(dir + 4 * i) != offset) continue;
    StoreU16(dir + 4 * i, 0);
    StoreU16(dir + 4 * i + 2, 0);
    // The range leaves the space map only now that its entry is cleared.
    a.space.erase(offset);
    a.records.erase(offset);
    a.dirty.erase(offset);
    a.freeBytes += len;
    if (Cache(isPublic).IsOpen()) a.remembered = Cache(isPublic).MarkChanged();
    m_remembered0 = m_cache[0].MarkChanged();
    a.dirDirty = true;
    BuildInfo();
    return CKR_OK;
  }
  return CKR_OBJECT_HANDLE_INVALID;
}

// ---------------------------------------------------------------------------------------------
// Transactions

void CTokenStore::TakeSnapshot(Snapshot& s) {
  if (m_cache[0].IsOpen()) s.index.assign(m_cache[0].GetData(), m_cache[0].GetData() + m_cache[0].GetDataSize());
  for (int i = 0; i < 2; ++i) {
    CSharedMem& c = m_cache[i + 1];
    if (c.IsOpen()) s.area[i].assign(c.GetData(), c.GetData() + c.GetDataSize());
    s.state[i] = m_area[i];
  }
  std::memcpy(s.header, m_header, kHeaderSize);
  s.headerDirty = m_headerDirty;
  s.remembered0 = m_remembered0;
  s.entries = m_entries;
  s.info = m_info;
}

void CTokenStore::RollBack(const Snapshot& s) {
  if (m_directoryWriteAttempted) {
    // The token's directories may be old, new or a mix of both entry by entry; every record either
    // state references is on the token and in the area caches. Read the index back.
    m_directoryWriteAttempted = false;
    for (AreaState& a : m_area) a.dirty.clear();
    // The records as they were before: whatever the token now holds under an id that differs from
    // them (a change the journal left whole) is rebuilt by the next refresh, not kept as written.
    m_entries = s.entries;
    CNamedMutexHolder holder;
    if (!Lock(m_cache[0], holder) || ReadIndexFromToken() != CKR_OK) {
      MarkIndexStale();
      return;
    }
    LoadIndex(true, nullptr);
    for (bool isPublic : {true, false}) {
      CSharedMem& cache = Cache(isPublic);
      CNamedMutexHolder areaHolder;
      if (!Lock(cache, areaHolder)) continue;
      cache.MarkChanged();
      LoadArea(isPublic, true, nullptr);
      Area(isPublic).reload = true;
      cache.Replicate(false);
    }
    m_cache[0].Replicate(false);
    return;
  }
  // Nothing of the directories reached the token: put the caches back as they were.
  for (int i = 0; i < 2; ++i) {
    CSharedMem& c = m_cache[i + 1];
    if (c.IsOpen() && s.area[i].size() == c.GetDataSize()) {
      CNamedMutexHolder holder;
      Lock(c, holder);
      std::memcpy(c.GetData(), s.area[i].data(), s.area[i].size());
      m_area[i] = s.state[i];
      m_area[i].remembered = c.MarkChanged();
      c.Replicate(false);
    } else {
      m_area[i] = s.state[i];
    }
  }
  if (m_cache[0].IsOpen() && s.index.size() == m_cache[0].GetDataSize()) {
    CNamedMutexHolder holder;
    Lock(m_cache[0], holder);
    std::memcpy(m_cache[0].GetData(), s.index.data(), s.index.size());
    m_remembered0 = m_cache[0].MarkChanged();
    m_cache[0].Replicate(false);
  }
  std::memcpy(m_header, s.header, kHeaderSize);
  m_headerDirty = s.headerDirty;
  m_entries = s.entries;
  m_info = s.info;
}

// ---------------------------------------------------------------------------------------------
// Objects

CK_RV CTokenStore::AllocObjectId(Obj_base& object) {
  if (object.GetId() != 0) return CKR_OK;
  // The ids in use are the token's: the objects written since by anybody count.
  if (CK_RV rv = ConfirmImage(); rv != CKR_OK) return rv;
  std::lock_guard<std::recursive_mutex> guard(m_host.ObjectMapLock());
  const bool priv = object.IsPrivate();
  const uint32_t first = priv ? kFirstPrivateId : kFirstPublicId;
  const uint32_t last = priv ? kLastPrivateId : kLastPublicId;
  std::vector<bool> used(last - first + 1, false);
  uint32_t highest = 0;
  auto take = [&](uint32_t id) {
    if (id < first || id > last) return;
    used[id - first] = true;
    highest = std::max(highest, id);
  };
  for (const auto& o : m_host.SnapshotObjects()) take(static_cast<uint32_t>(o->GetId()));
  // Records not loaded as objects (key records without their classes, a store not refreshed yet)
  // keep their ids too.
  for (const AreaState& a : m_area) {
    for (const auto& [off, rec] : a.records) {
      uint32_t id = 0;
      if (ReadRecordObjectId(rec.data(), rec.size(), &id)) take(id);
    }
  }
  uint32_t id = 0;
  if (highest == 0) {
    id = first;
  } else if (highest < last) {
    id = highest + 1;
  } else {
    for (uint32_t i = 0; i < used.size(); ++i) {
      if (!used[i]) {
        id = first + i;
        break;
      }
    }
    if (id == 0) return CKR_GENERAL_ERROR;
  }
  return object.SetId(id);
}

CK_RV CTokenStore::FillContainerName(Obj_base& object) {
  const std::u16string& name = object.GetClassName();
  if (name == u"Certificate Object") {
    auto* cert = dynamic_cast<CCertificateObject*>(&object);
    return cert ? cert->FillContainerName() : CKR_GENERAL_ERROR;
  }
  if (name == u"RSA Private Key Object" || name == u"RSA Public Key Object") {
    // The key classes fill their name from the modulus when they are created.
    const CAttribute* attr = object.FindAttribute(CKA_CONTAINER_NAME);
    if (HasContainerName(attr)) return CKR_OK;
    const CAttribute* modulus = object.FindAttribute(CKA_MODULUS);
    if (modulus == nullptr || modulus->Length() == 0) return CKR_TEMPLATE_INCONSISTENT;
    const std::string made = ContainerNameOfModulus(modulus->Value(), modulus->Length());
    if (made.empty()) return CKR_TEMPLATE_INCONSISTENT;
    return object.SetInternal(CKA_CONTAINER_NAME, made.data(), made.size());
  }
  return CKR_OK;
}

CK_RV CTokenStore::AddRecordNoFlush(Obj_base& object) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  const uint8_t* record = nullptr;
  size_t length = 0;
  if (!object.Serialize(&record, &length)) return CKR_GENERAL_ERROR;
  if (length > kMaxAreaSize) return CKR_DEVICE_MEMORY;
  std::vector<uint8_t> bytes(record, record + length);
  const bool isPublic = !object.IsPrivate();
  uint32_t offset = 0;
  if (CK_RV rv = Place(isPublic, bytes.data(), static_cast<uint32_t>(length), std::nullopt, &offset); rv != CKR_OK) {
    return rv;
  }
  StoreEntry& e = m_entries[object.GetId()];
  e.isPublic = isPublic;
  e.offset = offset;
  e.length = static_cast<uint32_t>(length);
  e.bytes = std::move(bytes);
  return CKR_OK;
}

CK_RV CTokenStore::AddRecord(const std::shared_ptr<Obj_base>& object) {
  if (!object) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = ConfirmImage(); rv != CKR_OK) return rv;
  Transaction txn(*this);
  if (CK_RV rv = AddRecordNoFlush(*object); rv != CKR_OK) return rv;
  if (CK_RV rv = FlushNow(); rv != CKR_OK) return rv;
  txn.Commit();
  m_host.BroadcastStoreEvent(kSlotEventObjectCreated, object->GetId());
  return CKR_OK;
}

CK_RV CTokenStore::WriteObjectNoFlush(Obj_base& object) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  const uint8_t* record = nullptr;
  size_t length = 0;
  if (!object.Serialize(&record, &length)) return CKR_GENERAL_ERROR;
  auto it = m_entries.find(object.GetId());
  if (it == m_entries.end()) return CKR_GENERAL_ERROR;
  StoreEntry& e = it->second;
  // The area is the one the record lies in, whatever the object's attributes say now.
  AreaState& a = Area(e.isPublic);
  if (a.space.count(e.offset) == 0) return CKR_GENERAL_ERROR;
  const uint32_t oldLength = a.space[e.offset];
  if (uint64_t{oldLength} + a.freeBytes < length) return CKR_DEVICE_MEMORY;
  std::vector<uint8_t> bytes(record, record + length);
  uint32_t offset = 0;
  if (CK_RV rv = Place(e.isPublic, bytes.data(), static_cast<uint32_t>(length), e.offset, &offset); rv != CKR_OK) {
    return rv;
  }
  e.offset = offset;
  e.length = static_cast<uint32_t>(length);
  e.bytes = std::move(bytes);
  return CKR_OK;
}

CK_RV CTokenStore::WriteObject(Obj_base& object) {
  const std::shared_ptr<Obj_base> mapped = m_host.FindObject(object.GetId());
  if (CK_RV rv = ConfirmImage(); rv != CKR_OK) return rv;
  // Changed or removed on the token meanwhile: the write would undo what was done there. The
  // object as the token holds it is in the map now (the calls of the PKCS#11 list confirm before
  // they look the object up, so they never meet this). Gone: its handle is invalid; changed: the
  // write is refused without a word to the token, and the object reads as the token holds it.
  if (mapped.get() == &object) {
    const std::shared_ptr<Obj_base> now = m_host.FindObject(object.GetId());
    if (!now) return CKR_OBJECT_HANDLE_INVALID;
    if (now != mapped) return CKR_FUNCTION_FAILED;
  }
  // Not flushed here: the caller flushes (its failure then puts the old record back).
  Transaction txn(*this);
  const CK_RV rv = WriteObjectNoFlush(object);
  if (rv == CKR_OK) txn.CommitPending();
  return rv;
}

CK_RV CTokenStore::CreateObject(const std::shared_ptr<Obj_base>& object) {
  if (!object) return CKR_ARGUMENTS_BAD;
  return CreateObjects({object});
}

CK_RV CTokenStore::CreateObjects(const std::vector<std::shared_ptr<Obj_base>>& objects) {
  for (const auto& object : objects) {
    if (!object) return CKR_ARGUMENTS_BAD;
  }
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  for (size_t i = 0; i < objects.size(); ++i) {
    if (CK_RV rv = FillContainerName(*objects[i]); rv != CKR_OK) return rv;
    if (CK_RV rv = AllocObjectId(*objects[i]); rv != CKR_OK) return rv;
    for (size_t j = 0; j < i; ++j) {
      if (objects[j]->GetId() == objects[i]->GetId()) return CKR_ARGUMENTS_BAD;  // not in the map: one id twice
    }
  }
  Transaction txn(*this);
  for (const auto& object : objects) {
    if (CK_RV rv = StageObject(object, txn); rv != CKR_OK) return rv;
  }
  for (const auto& object : objects)
    m_host.BroadcastStoreEvent(kSlotEventCreateBegin, static_cast<uint32_t>(object->GetClass()));
  const CK_RV rv = FlushNow();
  for (const auto& object : objects) {
    m_host.BroadcastStoreEvent(rv == CKR_OK ? kSlotEventCreateOk : kSlotEventCreateFailed,
                               static_cast<uint32_t>(object->GetClass()));
  }
  if (rv != CKR_OK) return rv;
  txn.Commit();
  for (const auto& object : objects) m_host.BroadcastStoreEvent(kSlotEventObjectCreated, object->GetId());
  return CKR_OK;
}

CK_RV CTokenStore::StageObject(const std::shared_ptr<Obj_base>& object, Transaction& txn) {
  const CK_OBJECT_CLASS cls = object->GetClass();
  int kind = kKindNone;
  if (cls == CKO_CERTIFICATE) {
    auto* cert = dynamic_cast<CCertificateObject*>(object.get());
    kind = cert ? cert->FindKeySpec() : kKindNone;
    if (kind == kKindNone) kind = kKindExchangeCertificate;
  } else if ((cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) && object->GetUlong(CKA_KEY_TYPE) == CK_ULONG{CKK_RSA}) {
    kind = KeyUsageCode(*object);
    if (kind == kKindNone) kind = cls == CKO_PRIVATE_KEY ? kKindExchangePrivate : kKindExchangePublic;
  }
  if (m_host.FindObject(object->GetId()) != object) {
    if (!m_host.InsertObject(object)) return CKR_GENERAL_ERROR;
    const CK_OBJECT_HANDLE id = object->GetId();
    txn.OnRollBack([this, id]() { m_host.RemoveObject(id); });
  }
  std::shared_ptr<CContainerObject> container;
  bool newContainer = false;
  if (kind != kKindNone) {
    const CAttribute* name = object->FindAttribute(CKA_CONTAINER_NAME);
    // An empty name (or one whose text before its NUL is empty) never links into any container.
    if (!HasContainerName(name)) return CKR_TEMPLATE_INCONSISTENT;
    std::string text;
    for (size_t i = 0; i < name->Length() && name->Value()[i] != 0; ++i)
      text.push_back(static_cast<char>(name->Value()[i]));
    std::lock_guard<std::recursive_mutex> mapGuard(m_host.ObjectMapLock());
    container = m_host.FindContainerByName(text);
    if (container) {
      const CAttribute* value = container->FindAttribute(CKA_VALUE);
      std::vector<uint8_t> old =
          value ? std::vector<uint8_t>(value->Value(), value->Value() + value->Length()) : std::vector<uint8_t>();
      if (CK_RV rv = container->SetHandle(kind, object->GetId()); rv != CKR_OK) return rv;
      txn.OnRollBack([container, old]() { container->SetInternal(CKA_VALUE, old.data(), old.size()); });
    } else {
      container = std::shared_ptr<CContainerObject>(new (std::nothrow) CContainerObject(m_host.GetSlotId()));
      if (!container) return CKR_HOST_MEMORY;
      if (CK_RV rv = container->InitDefaultAttributes(); rv != CKR_OK) return rv;
      uint8_t value[kContainerValueLength] = {};
      platform::StoreU32Le(value + 4 * (kind - 1), static_cast<uint32_t>(object->GetId()));
      if (CK_RV rv = container->SetInternal(CKA_VALUE, value, sizeof value); rv != CKR_OK) return rv;
      if (CK_RV rv = container->SetInternal(CKA_CONTAINER_NAME, name->Value(), name->Length()); rv != CKR_OK) {
        return rv;
      }
      if (AllocObjectId(*container) != CKR_OK || !m_host.InsertObject(container)) return CKR_GENERAL_ERROR;
      const CK_OBJECT_HANDLE id = container->GetId();
      txn.OnRollBack([this, id]() { m_host.RemoveObject(id); });
      newContainer = true;
      if (CK_RV rv = AddRecordNoFlush(*container); rv != CKR_OK) return rv;
    }
  }
  if (CK_RV rv = AddRecordNoFlush(*object); rv != CKR_OK) {
    m_host.BroadcastStoreEvent(kSlotEventCreateFailed, static_cast<uint32_t>(cls));
    return rv;
  }
  if (container && !newContainer) {
    if (CK_RV rv = WriteObjectNoFlush(*container); rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CTokenStore::DestroyObject(const std::shared_ptr<Obj_base>& given) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  if (!given || m_host.FindObject(given->GetId()) != given) return CKR_OBJECT_HANDLE_INVALID;
  if (CK_RV rv = ConfirmImage(); rv != CKR_OK) return rv;
  // The object as the token holds it now (gone when somebody else removed it meanwhile).
  const std::shared_ptr<Obj_base> object = m_host.FindObject(given->GetId());
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  auto it = m_entries.find(object->GetId());
  if (it == m_entries.end()) return CKR_GENERAL_ERROR;
  Transaction txn(*this);
  const bool isPublic = it->second.isPublic;
  if (CK_RV rv = FreeRecord(isPublic, it->second.offset); rv != CKR_OK) return rv;
  m_entries.erase(object->GetId());
  std::shared_ptr<CContainerObject> container;
  {
    std::lock_guard<std::recursive_mutex> mapGuard(m_host.ObjectMapLock());
    for (const auto& o : m_host.SnapshotObjects()) {
      auto c = std::dynamic_pointer_cast<CContainerObject>(o);
      if (c && c->KindOfHandle(object->GetId()) != kKindNone) {
        container = c;
        break;
      }
    }
  }
  if (container) {
    const int kind = container->KindOfHandle(object->GetId());
    const CAttribute* value = container->FindAttribute(CKA_VALUE);
    std::vector<uint8_t> old =
        value ? std::vector<uint8_t>(value->Value(), value->Value() + value->Length()) : std::vector<uint8_t>();
    txn.OnRollBack([container, old]() { container->SetInternal(CKA_VALUE, old.data(), old.size()); });
    container->SetHandle(kind, 0);
    if (container->HasAnyHandle()) {
      if (CK_RV rv = WriteObjectNoFlush(*container); rv != CKR_OK) return rv;
    } else {
      auto ce = m_entries.find(container->GetId());
      if (ce == m_entries.end()) return CKR_GENERAL_ERROR;
      if (CK_RV rv = FreeRecord(ce->second.isPublic, ce->second.offset); rv != CKR_OK) return rv;
      m_entries.erase(ce);
      const CK_OBJECT_HANDLE id = container->GetId();
      m_host.RemoveObject(id);
      txn.OnRollBack([this, container]() { m_host.InsertObject(container); });
    }
  }
  if (CK_RV rv = FlushNow(); rv != CKR_OK) return rv;
  txn.Commit();
  // Its key file may take another key under a record that reads the same.
  if (object->GetClass() == CKO_PUBLIC_KEY || object->GetClass() == CKO_PRIVATE_KEY) BumpKeyGeneration();
  return CKR_OK;
}

CK_RV CTokenStore::RemoveContainer(const std::shared_ptr<CContainerObject>& given) {
  if (!given) return CKR_OK;
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  if (m_host.FindObject(given->GetId()) != given) return CKR_OBJECT_HANDLE_INVALID;
  if (CK_RV rv = ConfirmImage(); rv != CKR_OK) return rv;
  const auto container = std::dynamic_pointer_cast<CContainerObject>(m_host.FindObject(given->GetId()));
  if (!container) return CKR_OBJECT_HANDLE_INVALID;
  Transaction txn(*this);
  std::vector<std::shared_ptr<Obj_base>> removed;
  for (int kind = 1; kind <= kContainerKinds; ++kind) {
    const CK_OBJECT_HANDLE handle = container->GetHandle(kind);
    if (handle == 0) continue;
    std::shared_ptr<Obj_base> o = m_host.FindObject(handle);
    if (!o) continue;
    auto e = m_entries.find(o->GetId());
    if (!o->IsTokenObject() || e == m_entries.end()) return CKR_GENERAL_ERROR;
    if (CK_RV rv = FreeRecord(e->second.isPublic, e->second.offset); rv != CKR_OK) return rv;
    m_entries.erase(e);
    m_host.RemoveObject(handle);
    txn.OnRollBack([this, o]() { m_host.InsertObject(o); });
    removed.push_back(o);
  }
  auto ce = m_entries.find(container->GetId());
  if (ce == m_entries.end()) return CKR_GENERAL_ERROR;
  if (CK_RV rv = FreeRecord(ce->second.isPublic, ce->second.offset); rv != CKR_OK) return rv;
  m_entries.erase(ce);
  m_host.RemoveObject(container->GetId());
  txn.OnRollBack([this, container]() { m_host.InsertObject(container); });
  if (CK_RV rv = FlushNow(); rv != CKR_OK) return rv;
  txn.Commit();
  if (!removed.empty()) BumpKeyGeneration();
  for (const auto& o : removed) {
    o->OnTokenDestroyed();
    m_host.BroadcastStoreEvent(kSlotEventObjectDestroyed, o->GetId());
  }
  m_host.BroadcastStoreEvent(kSlotEventObjectDestroyed, container->GetId());
  return CKR_OK;
}

// ---------------------------------------------------------------------------------------------
// Write-back

CK_RV CTokenStore::FlushArea(bool isPublic) {
  AreaState& a = Area(isPublic);
  CSharedMem& cache = Cache(isPublic);
  CNamedMutexHolder holder;
  if (!Lock(cache, holder)) return CKR_CANT_LOCK;
  uint32_t size = 0;
  if (CK_RV rv = m_device->SelectFile(FileId(isPublic ? 1 : 2), &size); rv != CKR_OK) return rv;
  for (const auto& [off, len] : Merge(a.dirty)) {
    if (uint64_t{off} + len > cache.GetDataSize()) return CKR_GENERAL_ERROR;
    // A failure keeps the dirty ranges; the transaction puts the caches back.
    if (CK_RV rv = m_device->UpdateBinary(off, cache.GetData() + off, len); rv != CKR_OK) return rv;
  }
  a.dirty.clear();
  a.remembered = cache.MarkChanged();
  cache.Replicate(false);
  return CKR_OK;
}

CK_RV CTokenStore::FlushDirectories() {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  Transaction txn(*this);
  const CK_RV rv = FlushNow();
  if (rv == CKR_OK) txn.Commit();
  return rv;
}

CK_RV CTokenStore::FlushNow() {
  const CK_RV rv = FlushToToken();
  if (rv == CKR_OK) RecordMarkAfterWrite();
  return rv;
}

CK_RV CTokenStore::FlushToToken() {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  for (bool isPublic : {true, false}) {
    if (Area(isPublic).dirty.empty()) continue;
    if (CK_RV rv = FlushArea(isPublic); rv != CKR_OK) return rv;
  }
  if (!m_headerDirty && !m_area[0].dirDirty && !m_area[1].dirDirty) return CKR_OK;
  CSharedMem& index = m_cache[0];
  CNamedMutexHolder holder;
  if (!Lock(index, holder)) return CKR_CANT_LOCK;
  uint32_t size = 0;
  if (CK_RV rv = m_device->SelectFile(FileId(0), &size); rv != CKR_OK) return rv;
  const uint8_t* data = index.GetData();
  struct Part {
    bool* mark;
    uint32_t offset;
    uint32_t length;
  };
  const Part parts[3] = {{&m_headerDirty, 0, kHeaderSize},
                         {&m_area[0].dirDirty, kPublicDirectory, kPublicEntries * kEntrySize},
                         {&m_area[1].dirDirty, kPrivateDirectory, kPrivateEntries * kEntrySize}};
  uint8_t journal[kJournalSize];
  std::vector<uint32_t> order;
  if (BuildJournal(data, journal, order)) {
    // Both directories change: the header with the journal, the changed entries one by one (the
    // entry that was in use last), then the header without it. A failure on the way leaves the
    // journal; the roll-back's read of the index (or, when the token is gone, the next reader's)
    // settles it.
    uint8_t header[kHeaderSize];
    std::memcpy(header, data, kHeaderSize);
    std::memcpy(header + kJournal, journal, kJournalSize);
    m_directoryWriteAttempted = true;
    if (CK_RV rv = m_device->UpdateBinary(0, header, kHeaderSize); rv != CKR_OK) return rv;
    std::memcpy(m_tokenIndex, header, kHeaderSize);
    for (uint32_t e : order) {
      const uint32_t at = kPublicDirectory + kEntrySize * e;
      if (CK_RV rv = m_device->UpdateBinary(at, data + at, kEntrySize); rv != CKR_OK) return rv;
      std::memcpy(m_tokenIndex + at, data + at, kEntrySize);
    }
    m_area[0].dirDirty = m_area[1].dirDirty = false;
    if (CK_RV rv = m_device->UpdateBinary(0, data, kHeaderSize); rv != CKR_OK) return rv;
    std::memcpy(m_tokenIndex, data, kHeaderSize);
    m_headerDirty = false;
    m_remembered0 = index.MarkChanged();
    index.Replicate(false);
    return CKR_OK;
  }
  // A part refused after earlier parts of this flush went through puts those back, so that a
  // private object and the public container that links it land on the token together or not at
  // all. When that fails too (the token is gone), each object is left as before or as after.
  uint8_t previous[kIndexFileSize];
  std::memcpy(previous, m_tokenIndex, sizeof previous);
  std::vector<const Part*> written;
  for (const Part& p : parts) {
    if (!*p.mark) continue;
    if (p.offset != 0) m_directoryWriteAttempted = true;
    if (CK_RV rv = m_device->UpdateBinary(p.offset, data + p.offset, p.length); rv != CKR_OK) {
      for (auto it = written.rbegin(); it != written.rend(); ++it) {
        const Part& w = **it;
        if (m_device->UpdateBinary(w.offset, previous + w.offset, w.length) != CKR_OK) break;
        std::memcpy(m_tokenIndex + w.offset, previous + w.offset, w.length);
      }
      return rv;
    }
    std::memcpy(m_tokenIndex + p.offset, data + p.offset, p.length);
    *p.mark = false;
    written.push_back(&p);
  }
  m_remembered0 = index.MarkChanged();
  index.Replicate(false);
  return CKR_OK;
}

// ---------------------------------------------------------------------------------------------
// Re-initialisation

CK_RV CTokenStore::Reinitialise(const uint8_t* soPin, size_t soPinLength, const uint8_t* label) {
  uint8_t newLabel[kLabelSize];
  std::memset(newLabel, ' ', sizeof newLabel);
  if (label != nullptr) std::memcpy(newLabel, label, kLabelSize);  // exactly 32 bytes, no terminator
  if (!IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  // The header written below is the token's own as it is now, not as this process last knew it.
  if (CK_RV rv = ConfirmImage(); rv != CKR_OK) return rv;
  if (!IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (CK_RV rv = m_device->VerifyPin(true, CKU_SO, soPin, soPinLength); rv != CKR_OK) return rv;
  CSharedMem& index = m_cache[0];
  CNamedMutexHolder holder;
  if (!Lock(index, holder)) return CKR_CANT_LOCK;
  uint32_t size = 0;
  if (CK_RV rv = m_device->SelectFile(FileId(0), &size); rv != CKR_OK) return rv;
  uint8_t image[kIndexFileSize] = {};
  std::memcpy(image, m_header, kHeaderSize);
  platform::StoreU32Le(image + kFlags, CKF_USER_PIN_TO_BE_CHANGED);
  std::memcpy(image + kLabel, newLabel, kLabelSize);
  m_directoryWriteAttempted = true;
  if (CK_RV rv = m_device->UpdateBinary(0, image, sizeof image); rv != CKR_OK) {
    // The token's index is unknown now: read it back, or have the next holder do so.
    if (ReadIndexFromToken() != CKR_OK) MarkIndexStale();
    m_directoryWriteAttempted = false;
    return rv;
  }
  m_directoryWriteAttempted = false;
  std::memcpy(index.GetData(), image, sizeof image);
  std::memcpy(m_tokenIndex, image, sizeof image);
  m_tokenIndexKnown = true;
  index.MarkChanged();
  for (bool isPublic : {true, false}) {
    CSharedMem& cache = Cache(isPublic);
    CNamedMutexHolder areaHolder;
    if (!Lock(cache, areaHolder)) continue;
    std::memset(cache.GetData(), 0, cache.GetDataSize());
    cache.MarkChanged();
  }
  LoadIndex(true, nullptr);
  for (AreaState& a : m_area) {
    a.records.clear();
    a.reload = true;
  }
  m_entries.clear();
  const CK_RV rv = m_device->ResetUserPin(kReinitUserPin, sizeof kReinitUserPin);
  if (rv == CKR_OK) {
    for (CSharedMem& c : m_cache) {
      CNamedMutexHolder h;
      if (Lock(c, h)) c.Replicate(false);
    }
  }
  RecordMarkAfterWrite();
  return rv;
}

CK_RV CTokenStore::LoadFromImages(const uint8_t* index, size_t indexLength, const uint8_t* publicArea,
                                  size_t publicLength, const uint8_t* privateArea, size_t privateLength) {
  std::memset(&m_info, 0, sizeof m_info);
  if (!ValidateIndex(index, indexLength)) return CKR_TOKEN_NOT_RECOGNIZED;
  std::memcpy(m_header, index, kHeaderSize);
  std::memcpy(m_tokenIndex, index, kIndexFileSize);
  m_tokenIndexKnown = true;
  const uint8_t* images[2] = {publicArea, privateArea};
  const size_t lengths[2] = {publicLength, privateLength};
  for (int i = 0; i < 2; ++i) {
    AreaState& a = m_area[i];
    a.size = LoadU32(m_header + (a.isPublic ? kPublicSize : kPrivateSize));
    a.space = DirectoryRanges(index + DirectoryOffset(a.isPublic), EntryCount(a.isPublic));
    std::vector<uint8_t> image(a.size, 0);
    if (images[i] != nullptr) std::memcpy(image.data(), images[i], std::min<size_t>(lengths[i], a.size));
    uint32_t used = 0;
    a.records.clear();
    for (const auto& [off, len] : a.space) {
      used += len;
      a.records.emplace(off, std::vector<uint8_t>(image.begin() + off, image.begin() + off + len));
    }
    a.freeBytes = a.size - used;
    a.dirty.clear();
    a.dirDirty = false;
  }
  BuildInfo();
  return RefreshWalk(true, true);
}

std::optional<StoreEntry> CTokenStore::GetStoreEntry(uint32_t id) const {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace r7k
