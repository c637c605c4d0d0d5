#pragma once
// The object store of one recognised token: token object records in two object areas on the token,
// found through an index file whose first 114 bytes are the token-information header, and three
// caches of those files in shared memory that every process using the token shares.
//
// On the token (file ids through CTokenDevice::MapObjectType 0, 1, 2):
//   A001 index file, 474 bytes: header (0-113), public directory of 60 entries (114-353), private
//        directory of 30 entries (354-473). An entry is u16 LE offset, u16 LE length; length 0 is free.
//   A002 public area, A003 private area: records at the offsets their directory gives.
// Header (little-endian): 0 "QVFS", 4 version 01 00, 6 format code, 10 label (32, blank-padded, no
// NUL), 42 model (16), 58 serial (16 hex characters), 74 token flags, 78 max PIN length, 82 min PIN
// length, 86 public area size, 90 private area size, 94 public entries (60), 95 private entries (30),
// 96 and 97 initialisation record bytes 20 and 21, 98 idle time-out (ms), 102 hardware version,
// 104 firmware version, 106 eight bytes of the change journal (zero when no change is under way;
// hosts that keep this layout without the journal leave them zero or copy them with the header).
//
// Caches: kObjectNameBase + "_<slot id hex>_<n hex>"; 0 the index file, 1 the public area, 2 the
// private area. Every writer bumps a cache's change counter; the other processes compare counters at
// their next refresh and rebuild their objects from the caches, not from the token. Beside them,
// "_<slot id hex>_3" is the PIN clock (token_store_pin.cpp): when a retry counter was last read, and
// "_<slot id hex>_4" the confirmed mark (token_store_mark.cpp).
//
// Keeping the token consistent whatever fails or whoever dies:
// - a flush writes the area ranges first, then the header, the public directory and the private
//   directory, each as its own write, so that chunked writes end on entry boundaries;
// - a new record never goes over a range that the token's directory still references (a range
//   freed since the last directory write stays reserved), so every directory state the token can be
//   in between two commands points at complete records. The one exception: a rewrite that fits
//   nowhere else goes over its own old range and the free bytes next to it; a torn write there can
//   damage that object, never another;
// - a record that moves keeps its directory entry, changed in place;
// - a flush that changes entries of both directories (a key pair: the public key and its container
//   in one, the private key in the other) first writes the header with a journal of the change,
//   then each entry that was free, then the one entry that was in use (a rewritten container), each
//   as its own write, then the header without the journal. The journal (bytes 106-113, a u64 LE):
//   bits 0-20 the numbers (1-90: the public entries, then the private ones; 0 none) of up to three
//   entries that were free, in the order they are written; bits 21-47 a 9-bit check of what the
//   write puts into each of them; bits 48-63 a 16-bit check of both directories as they were before.
//   Whoever reads an index with a journal from the token, once its magic, version and directories
//   are valid and before anything else, undoes the change if the index is still the one it was
//   written for: every named entry is free or holds what the write put there, and with those freed
//   the directories are as they were before. Then the entries are freed on the token and the
//   journal cleared. Otherwise (the entry in use was written too, so the change is whole; or
//   another writer changed the index since, perhaps a host that copied the journal with the
//   header) only the journal is cleared and every entry stays as it is. So a writer that died (or
//   a token pulled) between the entry writes leaves all of the change or none of it, and an undo
//   never frees an entry another writer filled. Tokens with the eight bytes zero load as always;
// - every write operation is a transaction: on failure the caches and the objects are put back as
//   they were, or, once a directory write was attempted (the token's directory is then unknown), the
//   index is read back from the token; when that fails too the index cache is marked stale (its magic
//   cleared), so that whoever loads it next reads the token first;
// - a slot lock found abandoned (a writer died inside its operation) makes the next holder read the
//   index and the areas back from the token before anything else (RecoverFromToken);
// - the caches are trusted only while the device's change mark (platform/device_mark.h) is the one
//   they were confirmed at (token_store_mark.cpp): every writer moves the mark under the hold on the
//   device and, when it shares the caches, confirms the new mark with its write. Every call that
//   uses the caches compares the marks first (no token command); a write compares them again under
//   the hold, which it keeps to its end, before its ids or key files are chosen. When they differ
//   (a writer that shares no caches with this process: another user, an area of this user that is
//   not ours, a build of another layout, another computer while the token was away; or another node
//   under the device name: a token unplugged and plugged again, or swapped), the token's index and
//   public area replace the caches and the private area's cache is emptied (a record with object id
//   0, which no record has, is read from the token by the next logged-in load). A device whose mark
//   cannot be read has its index compared instead.
// Everything read from the token or a cache is validated before use; an invalid index leaves the
// store not open (CKR_TOKEN_NOT_RECOGNIZED).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/token_device.h"
#include "platform/bytes.h"
#include "pkcs11/obj_base.h"
#include "runtime/pkcs11_types.h"
#include "runtime/shared_mem.h"

namespace r7k {

class CContainerObject;
struct TokenInitRecord;

namespace store_layout {
inline constexpr uint32_t kIndexFileSize = 474;
inline constexpr uint32_t kHeaderSize = 114;
inline constexpr uint32_t kPublicDirectory = 114;
inline constexpr uint32_t kPrivateDirectory = 354;
inline constexpr uint32_t kPublicEntries = 60;
inline constexpr uint32_t kPrivateEntries = 30;
inline constexpr uint32_t kEntrySize = 4;
inline constexpr size_t kLabel = 10;
inline constexpr size_t kLabelSize = 32;
inline constexpr size_t kModel = 42;
inline constexpr size_t kModelSize = 16;
inline constexpr size_t kSerial = 58;
inline constexpr size_t kSerialSize = 16;
inline constexpr size_t kFlags = 74;
inline constexpr size_t kMaxPin = 78;
inline constexpr size_t kMinPin = 82;
inline constexpr size_t kPublicSize = 86;
inline constexpr size_t kPrivateSize = 90;
inline constexpr size_t kRecordByte20 = 96;
inline constexpr size_t kRecordByte21 = 97;
inline constexpr size_t kIdleTimeout = 98;
inline constexpr size_t kHardwareVersion = 102;
inline constexpr size_t kFirmwareVersion = 104;
inline constexpr size_t kVersion = 4;  // 01 00
inline constexpr size_t kReserved = 106;
inline constexpr size_t kJournal = 106;
inline constexpr size_t kJournalSize = 8;
inline constexpr uint32_t kJournalEntries = kPublicEntries + kPrivateEntries;
inline constexpr uint32_t kJournalSlots = 3;
inline constexpr uint32_t kMaxAreaSize = 0xFFFF;
inline constexpr uint32_t kFirstPublicId = 0x0001;
inline constexpr uint32_t kLastPublicId = 0x8000;
inline constexpr uint32_t kFirstPrivateId = 0x8001;
inline constexpr uint32_t kLastPrivateId = 0xFFFE;  // 0xFFFF is no token object id

// The 64-bit little-endian fields (the journal, the PIN clock's time).
inline uint64_t LoadU64Le(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void StoreU64Le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace store_layout

inline constexpr uint32_t kTokenStoreType = 0x20001;
inline constexpr CK_FLAGS kStoreBaseFlags = 0x40D;  // RNG, login required, user PIN and token initialised

// First fit over used ranges {offset, length} (in any order, overlapping allowed) of an area: the
// lowest offset where `length` bytes fit; false when none does.
bool FirstFit(std::vector<std::pair<uint32_t, uint32_t>> used, uint32_t areaSize, uint32_t length, uint32_t* offset);

// What the store needs of its slot: the object map, the login state and the slot's events.
class ITokenStoreHost {
 public:
  virtual ~ITokenStoreHost() = default;
  virtual uint32_t GetSlotId() const = 0;
  virtual bool IsUserLoggedIn() const = 0;
  // The object map; the lock is recursive and guards the map and the id allocation.
  virtual std::recursive_mutex& ObjectMapLock() = 0;
  virtual std::shared_ptr<Obj_base> FindObject(CK_OBJECT_HANDLE handle) = 0;
  virtual std::vector<std::shared_ptr<Obj_base>> SnapshotObjects() = 0;
  // Inserts under the object's id (false when the id is taken).
  virtual bool InsertObject(const std::shared_ptr<Obj_base>& object) = 0;
  // Replaces or removes the object of a handle (the object itself lives on while others hold it).
  virtual void ReplaceObject(CK_OBJECT_HANDLE handle, const std::shared_ptr<Obj_base>& object) = 0;
  virtual void RemoveObject(CK_OBJECT_HANDLE handle) = 0;
  // The first container (handle order) whose name text equals `name` ignoring ASCII case.
  virtual std::shared_ptr<CContainerObject> FindContainerByName(const std::string& name) = 0;
  virtual void BroadcastStoreEvent(uint32_t code, uint32_t value) = 0;
  // Which hold of the slot lock the caller is in: a new number for every outermost lock. 0 when
  // unknown, and then every write confirms the token's index again.
  virtual uint64_t LockHold() const { return 0; }
};

// Where a token object's record lies: its area, offset and length, and the bytes it was loaded
// from or written as (to tell an unchanged record at the next refresh).
struct StoreEntry {
  bool isPublic = true;
  uint32_t offset = 0;
  uint32_t length = 0;
  std::vector<uint8_t> bytes;
};

class CTokenStore {
 public:
  // `reset`: the slot's first-process flag, passed as the reset-counter argument of every cache.
  CTokenStore(ITokenStoreHost& host, device::CTokenDevice* device, bool reset);
  virtual ~CTokenStore();
  CTokenStore(const CTokenStore&) = delete;
  CTokenStore& operator=(const CTokenStore&) = delete;

  uint32_t GetStoreType() const { return kTokenStoreType; }

  // Token information and header.
  //
  // The PIN-state bits (count low, final try, locked, for each PIN) live in the header's flags,
  // which every process shares through the index cache: each PIN command of this library sets the
  // bits of its PIN to the token's answer and other processes read them at their next refresh. The
  // token is asked for both retry counters when the state is unknown: after this process's store
  // opened (the token may have been used elsewhere meanwhile), and, in every process, after a raw
  // command that may have touched a PIN, a recovery, or a PIN command whose outcome is unknown.
  // Besides, GetTokenInfo reads one counter when the last read (by any of the user's processes) is
  // older than kPinStateMaxAgeMs, the two PINs in turn (token_store_pin.cpp): a PIN used outside
  // the user's processes shows within about two seconds, at one token command a second at most.
  static constexpr int64_t kPinStateMaxAgeMs = 1000;
  // The clock of those reads in ms (monotonic, the same for every process). Tests replace it.
  using PinClock = int64_t (*)();
  static PinClock SetPinClock(PinClock clock);
  bool IsOpen() const { return m_info.flags != 0; }
  CK_RV GetTokenInfo(CK_TOKEN_INFO& info);
  // Sets the header's bits of `mask` among the PIN-state bits to `bits` (stored when they change).
  CK_RV SetPinState(uint32_t bits, uint32_t mask);
  // Reads both PINs' retry counters from the token into the header's PIN-state bits.
  CK_RV ReadPinState();
  // The PIN state is unknown, for every process: the next GetTokenInfo reads it from the token.
  void ForgetPinState();
  // The information as last built, without asking the device; false when not open.
  bool GetCachedTokenInfo(CK_TOKEN_INFO& info) const {
    info = m_info;
    return IsOpen();
  }
  // At most 32 bytes of the text, cut at a UTF-8 character boundary, blank-padded.
  CK_RV SetLabel(const char* text);
  CK_RV SetTokenFlags(uint32_t flags);
  CK_RV SetTokenFlagsUnlocked(uint32_t flags);
  CK_RV SetIdleTimeout(uint32_t ms);
  CK_RV GetIdleTimeout(uint32_t* ms) const;
  // The same, read by every locked call of a logged-in slot.
  uint32_t IdleTimeoutMs() const { return platform::ByteReader::LoadU32Le(m_header + store_layout::kIdleTimeout); }
  // Cached at the first call for the life of the store.
  std::u16string GetLabel();
  std::u16string GetSerial();
  uint8_t GetRecordByte20() const { return m_header[store_layout::kRecordByte20]; }
  uint8_t GetReservedByte() const { return m_header[store_layout::kReserved]; }

  // Caches.
  CK_RV Open();
  CK_RV OpenCache(bool isPublic) { return isPublic ? OpenPublicCache(false) : OpenPrivateCache(); }
  CK_RV OpenPublicCache(bool reload);
  CK_RV OpenPrivateCache();
  // Clears the open mark, closes the caches and forgets everything loaded.
  void Close();
  // Closes the caches only.
  void Release();
  // Brings the host's token objects up to date with the caches.
  CK_RV Refresh();
  // The user logged out: the next refresh rebuilds the private objects.
  void OnLogout();
  // A holder of the slot lock died inside an operation: read the index and the areas back from the
  // token and make every process reload.
  CK_RV RecoverFromToken();
  // The token is the truth: once per hold of the slot lock, takes the hold on the device for the
  // rest of it and compares the device's change mark with the confirmed one. When they differ
  // (another token under the same device, or a writer whose caches are not ours), the token's files
  // replace the caches for every process first. Then this process's objects are brought up to date.
  // Every write, and every choice a write depends on, comes after it.
  CK_RV ConfirmImage();
  // Before every call that uses the caches: when the device's change mark is not the one the caches
  // were confirmed at (a writer that shares no caches with this process, another token under the
  // device, a token that was away), the token's files replace the caches, under the hold on the
  // device. No token command when the mark is unchanged.
  CK_RV ConfirmMark();
  // After a write of this process under the hold it confirmed in: the device's mark, which the
  // write moved, becomes the confirmed one.
  void RecordMarkAfterWrite();
  // The last confirmation found another token than the one the caches were made for.
  bool TokenReplaced() const { return m_replaced; }

  // Objects.
  CK_RV AllocObjectId(Obj_base& object);
  // The object is in the host's map already (with its id); creates its record and links it into its
  // key container. On failure nothing of it is left on the token, in the caches or in the containers.
  CK_RV CreateObject(const std::shared_ptr<Obj_base>& object);
  // Several objects in one write (the halves of a key pair, public key first): all of them reach
  // the token with their containers, or none. The objects are in the host's map already.
  CK_RV CreateObjects(const std::vector<std::shared_ptr<Obj_base>>& objects);
  CK_RV AddRecord(const std::shared_ptr<Obj_base>& object);
  CK_RV FillContainerName(Obj_base& object);
  // Removes the container and the objects it links (each object's OnTokenDestroyed runs).
  CK_RV RemoveContainer(const std::shared_ptr<CContainerObject>& container);
  CK_RV WriteObject(Obj_base& object);
  // Frees the object's record, unlinks it from its container (a container left empty goes too) and
  // flushes. The object stays in the host's map: the caller removes it.
  CK_RV DestroyObject(const std::shared_ptr<Obj_base>& object);
  CK_RV FlushDirectories();
  // The vendor token initialisation (token_store_init.cpp): waits until no other process holds the
  // caches (Reconnect), builds the header, has the device initialise the token and opens the fresh
  // caches. Parameters are checked before anything is erased.
  CK_RV InitToken(const TokenInitRecord& record);
  CK_RV Reconnect();
  // The store side of C_InitToken: label exactly 32 bytes.
  CK_RV Reinitialise(const uint8_t* soPin, size_t soPinLength, const uint8_t* label);

  // Loads the header, the directories and the host's objects from images of the three files instead
  // of the caches, with every check of a load from the token (the fuzz target; nothing is read
  // from or written to the token). An area image shorter than its area counts as zero-filled.
  CK_RV LoadFromImages(const uint8_t* index, size_t indexLength, const uint8_t* publicArea, size_t publicLength,
                       const uint8_t* privateArea, size_t privateLength);
  static bool IsValidIndex(const uint8_t* index, size_t size) { return ValidateIndex(index, size); }

  // Inspection (tests, benchmarks, the slot).
  std::optional<StoreEntry> GetStoreEntry(uint32_t id) const;
  uint32_t GetFreeBytes(bool isPublic) const { return Area(isPublic).freeBytes; }
  uint32_t GetAreaSize(bool isPublic) const { return Area(isPublic).size; }
  const uint8_t* Header() const { return m_header; }
  device::CTokenDevice* Device() const { return m_device; }
  static std::u16string CacheName(uint32_t slotId, uint32_t n);

  // The user PIN that Reinitialise sets (the SO sets the real one with C_InitPIN).
  static const uint8_t kReinitUserPin[16];

 private:
  struct AreaState {
    bool isPublic = true;
    uint32_t size = 0;
    uint32_t freeBytes = 0;
    std::map<uint32_t, uint32_t> space;  // used ranges of the cache's directory: offset -> length
    std::map<uint32_t, uint32_t> dirty;  // ranges written since the last flush
    std::map<uint32_t, std::vector<uint8_t>> records;
    uint32_t remembered = 0;
    uint32_t keyGeneration = 0;  // the key generation its key objects were built at
    bool reload = true;
    bool dirDirty = false;
  };
  // What a write operation may have to put back.
  struct Snapshot {
    std::vector<uint8_t> index;
    std::vector<uint8_t> area[2];
    AreaState state[2];
    uint8_t header[store_layout::kHeaderSize];
    bool headerDirty = false;
    uint32_t remembered0 = 0;
    std::map<uint32_t, StoreEntry> entries;
    CK_TOKEN_INFO info{};
  };
  class Transaction;

  AreaState& Area(bool isPublic) { return m_area[isPublic ? 0 : 1]; }
  const AreaState& Area(bool isPublic) const { return m_area[isPublic ? 0 : 1]; }
  CSharedMem& Cache(bool isPublic) { return m_cache[isPublic ? 1 : 2]; }
  uint32_t DirectoryOffset(bool isPublic) const {
    return isPublic ? store_layout::kPublicDirectory : store_layout::kPrivateDirectory;
  }
  uint32_t EntryCount(bool isPublic) const {
    return isPublic ? store_layout::kPublicEntries : store_layout::kPrivateEntries;
  }
  uint16_t FileId(uint32_t type) const;

  void BuildInfo();
  // The PIN clock (token_store_pin.cpp): opened on first use; false when it cannot be.
  bool OpenPinClock();
  void StampPinClock(int64_t when, uint8_t next, bool failed);
  // Reads the counter of one PIN into its PIN-state bits.
  CK_RV ReadOnePinState(bool so);
  // Reads what the PIN clock asks for: both counters when the state is unknown, one when old.
  void RefreshPinState();
  // Validates the index image (header and both directories) against its own area sizes.
  static bool ValidateIndex(const uint8_t* index, size_t size);
  // Loads from cache n; `changed` tells whether anything was reloaded. A stale or invalid index
  // leaves the store not open.
  CK_RV LoadIndex(bool force, bool* changed);
  CK_RV LoadArea(bool isPublic, bool force, bool* changed);
  // selectedSize: the index file's size when the open had to select it (it stays selected), else 0.
  CK_RV OpenIndexCache(uint32_t* selectedSize);
  CK_RV OpenAreaCache(bool isPublic);
  // selectedSize: the size of an index file selected just before under the same device hold, else 0.
  CK_RV ReadIndexFromToken(uint32_t selectedSize = 0);
  // The journal of a flush from the token's index to `index`, and the changed entries (0-89) in the
  // order they are to be written: false when the change needs none or is more than a journal holds.
  bool BuildJournal(const uint8_t* index, uint8_t journal[store_layout::kJournalSize],
                    std::vector<uint32_t>& order) const;
  // An index read from the token with a journal, checked valid: the change undone on the token when
  // the index is the one the journal was written for, the journal cleared there either way, and
  // `image` becomes what the token then holds.
  CK_RV ApplyJournal(uint8_t* image);
  static bool HasJournal(const uint8_t* index);
  CK_RV FillArea(bool isPublic);
  // Empties an area's cache for every process: each referenced range then reads as a record with
  // object id 0, which no record has, and the next load that may read the area fills it first.
  void ForgetArea(bool isPublic);
  bool AreaUnfilled(const AreaState& a, const CSharedMem& cache) const;
  // Selects the index file unless `selectedSize` tells it is selected; its size into `fileSize`.
  CK_RV SelectIndex(uint32_t selectedSize, uint32_t* fileSize);
  // Reads the token's index into `image` (selecting it unless `selectedSize` tells it is selected).
  CK_RV ReadTokenIndex(uint8_t* image, uint32_t selectedSize);
  // The confirmed mark (token_store_mark.cpp): the device's change mark at which the caches last
  // agreed with the token, shared by the user's processes.
  bool OpenMarkBlock();
  bool ReadConfirmedMark(platform::DeviceMark& out);
  // nullptr: nothing is confirmed, the next call of any process reads the token.
  void StoreConfirmedMark(const platform::DeviceMark* mark);
  uint32_t KeyGeneration();
  void BumpKeyGeneration();
  // Takes the hold on the device for the rest of the slot lock's hold and reads the mark under it
  // (`readable` false when the device has none).
  CK_RV HoldAndReadMark(platform::DeviceMark& mark, bool* readable);
  // The marks differ: the token's files replace the caches (a failed header write of this process
  // kept), and `mark`, read under the hold, becomes the confirmed one.
  CK_RV ReloadAtMark(const platform::DeviceMark& mark);
  // `same`: the device's mark is the confirmed one (no hold, no token command).
  CK_RV CheckMark(bool* same);
  // Compares the token's index with the index cache; `same` false when they differ. Notes a token
  // that is not the one the cache was made for.
  CK_RV CompareWithToken(uint32_t selectedSize, bool* same);
  // The token's index and areas replace the caches, for every process.
  CK_RV ReloadFromToken();
  CK_RV WriteHeaderToCache(bool lock);
  CK_RV ChangeHeader(const std::function<void(uint8_t*)>& change, bool lock);
  // Writes what changed and confirms the device's mark the write moved (FlushToToken: the write alone).
  CK_RV FlushNow();
  CK_RV FlushToToken();

  CK_RV Place(bool isPublic, const uint8_t* record, uint32_t length, std::optional<uint32_t> ownOffset,
              uint32_t* offset);
  CK_RV FreeRecord(bool isPublic, uint32_t offset);
  bool FindGap(const AreaState& a, uint32_t length, std::optional<uint32_t> ownOffset, uint32_t* offset) const;
  CK_RV AddRecordNoFlush(Obj_base& object);
  // The record of a new object and its link into its key container, inside `txn`.
  CK_RV StageObject(const std::shared_ptr<Obj_base>& object, Transaction& txn);
  CK_RV WriteObjectNoFlush(Obj_base& object);
  CK_RV FlushArea(bool isPublic);
  CK_RV RefreshWalk(bool publicReloaded, bool privateReloaded);
  // The steps of RefreshWalk: the objects whose records left a reloaded area leave the map; then each
  // record of the kind the pass takes (containers or the others) is kept, rebuilt or added as an object.
  void DropVanishedObjects(bool publicReloaded, bool privateReloaded);
  CK_RV LoadRecord(const AreaState& a, uint32_t off, const std::vector<uint8_t>& rec, bool containers);

  void TakeSnapshot(Snapshot& s);
  void RollBack(const Snapshot& s);
  void MarkIndexStale();

  ITokenStoreHost& m_host;
  device::CTokenDevice* m_device;
  bool m_reset;
  CSharedMem m_cache[3];
  CSharedMem m_pinClock;
  CSharedMem m_markBlock;
  uint32_t m_walkKeyGeneration = 0;  // the key generation the walk under way builds at
  uint64_t m_markHold = 0;  // the hold of the slot lock in which the device's mark was read under the hold
  uint8_t m_header[store_layout::kHeaderSize] = {};
  // The index as the token holds it (last read or written): ranges it references stay reserved.
  uint8_t m_tokenIndex[store_layout::kIndexFileSize] = {};
  bool m_tokenIndexKnown = false;
  CK_TOKEN_INFO m_info{};
  bool m_pinStateKnown = false;  // the header's PIN-state bits were read from or set by this process
  AreaState m_area[2];
  uint32_t m_remembered0 = 0;
  bool m_headerDirty = false;
  bool m_directoryWriteAttempted = false;
  std::map<uint32_t, StoreEntry> m_entries;  // by object id
  std::unique_ptr<Snapshot> m_pending;       // the state before a rewrite that is not flushed yet
  std::u16string m_label;
  std::u16string m_serial;
  uint64_t m_confirmedHold = ~uint64_t{0};  // the hold of the slot lock whose confirmation holds
  bool m_replaced = false;
  int m_writing = 0;  // transactions under way
};

}  // namespace r7k
