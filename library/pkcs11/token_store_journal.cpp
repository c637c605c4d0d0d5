// The change journal of a flush that changes entries of both directories (the layout and the rules
// are in token_store.h): written into the header before the entries, settled by whoever reads the
// index from the token next.
#include <cstring>
#include <vector>

#include "pkcs11/token_store.h"

namespace r7k {

using namespace store_layout;

namespace {

constexpr uint32_t kNumberBits = 7;
constexpr uint32_t kEntryCheckBits = 9;
constexpr uint32_t kChecksAt = kNumberBits * kJournalSlots;                          // 21
constexpr uint32_t kDirectoryCheckAt = kChecksAt + kEntryCheckBits * kJournalSlots;  // 48

uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Fnv1a(const uint8_t* p, size_t n, uint32_t hash = 2166136261u) {
  for (size_t i = 0; i < n; ++i) hash = (hash ^ p[i]) * 16777619u;
  return hash;
}

// What an entry (0-89) holds, checked: 9 bits.
uint32_t EntryCheck(uint32_t entry, const uint8_t* value) {
  const uint8_t number = static_cast<uint8_t>(entry + 1);
  const uint32_t h = Fnv1a(value, kEntrySize, Fnv1a(&number, 1));
  return (h ^ (h >> 16)) & ((1u << kEntryCheckBits) - 1);
}

// Both directories of an index image, checked: 16 bits.
uint32_t DirectoryCheck(const uint8_t* index) {
  const uint32_t h = Fnv1a(index + kPublicDirectory, kIndexFileSize - kPublicDirectory);
  return (h ^ (h >> 16)) & 0xFFFF;
}

const uint8_t* Entry(const uint8_t* index, uint32_t e) { return index + kPublicDirectory + kEntrySize * e; }
uint8_t* Entry(uint8_t* index, uint32_t e) { return index + kPublicDirectory + kEntrySize * e; }

bool IsFree(const uint8_t* entry) { return LoadU16(entry) == 0 && LoadU16(entry + 2) == 0; }

}  // namespace

bool CTokenStore::HasJournal(const uint8_t* index) { return LoadU64Le(index + kJournal) != 0; }

bool CTokenStore::BuildJournal(const uint8_t* index, uint8_t journal[kJournalSize],
                               std::vector<uint32_t>& order) const {
  if (!m_tokenIndexKnown) return false;
  // Changed entries that were free on the token, and those that were in use.
  std::vector<uint32_t> wasFree, inUse;
  bool publicChanged = false, privateChanged = false;
  for (uint32_t e = 0; e < kJournalEntries; ++e) {
    const uint8_t* old = Entry(m_tokenIndex, e);
    if (std::memcmp(Entry(index, e), old, kEntrySize) == 0) continue;
    (IsFree(old) ? wasFree : inUse).push_back(e);
    (e < kPublicEntries ? publicChanged : privateChanged) = true;
  }
  if (!publicChanged || !privateChanged || wasFree.empty() || inUse.size() > 1 ||
      wasFree.size() + inUse.size() > kJournalSlots) {
    return false;
  }
  for (uint32_t e : wasFree) {
    if (LoadU16(Entry(index, e) + 2) == 0) return false;  // a free entry that changes is filled
  }
  if (!inUse.empty()) {
    // Written last, the entry in use stands for the whole change: its new record must not lie over
    // its old one, which the entry keeps referencing until then.
    const uint8_t* was = Entry(m_tokenIndex, inUse[0]);
    const uint8_t* now = Entry(index, inUse[0]);
    const uint32_t wasOff = LoadU16(was), wasEnd = wasOff + LoadU16(was + 2);
    const uint32_t nowOff = LoadU16(now), nowEnd = nowOff + LoadU16(now + 2);
    if (nowEnd > nowOff && nowOff < wasEnd && wasOff < nowEnd) return false;
  }
  uint64_t word = uint64_t{DirectoryCheck(m_tokenIndex)} << kDirectoryCheckAt;
  for (size_t i = 0; i < wasFree.size(); ++i) {
    word |= uint64_t{wasFree[i] + 1} << (kNumberBits * i);
    word |= uint64_t{EntryCheck(wasFree[i], Entry(index, wasFree[i]))} << (kChecksAt + kEntryCheckBits * i);
  }
  StoreU64Le(journal, word);
  order = wasFree;
  order.insert(order.end(), inUse.begin(), inUse.end());
  return true;
}

CK_RV CTokenStore::ApplyJournal(uint8_t* image) {
  const uint64_t word = LoadU64Le(image + kJournal);
  // The entries the change filled: each named entry holds what the write put there, or is free.
  std::vector<uint32_t> filled;
  bool applies = true;
  bool named = false;
  for (uint32_t i = 0; i < kJournalSlots && applies; ++i) {
    const uint32_t number = static_cast<uint32_t>(word >> (kNumberBits * i)) & ((1u << kNumberBits) - 1);
    if (number == 0) continue;
    named = true;
    if (number > kJournalEntries) {
      applies = false;
      break;
    }
    const uint32_t check =
        static_cast<uint32_t>(word >> (kChecksAt + kEntryCheckBits * i)) & ((1u << kEntryCheckBits) - 1);
    const uint8_t* entry = Entry(image, number - 1);
    if (IsFree(entry)) continue;
    if (EntryCheck(number - 1, entry) != check) applies = false;
    filled.push_back(number - 1);
  }
  uint8_t repaired[kIndexFileSize];
  std::memcpy(repaired, image, sizeof repaired);
  std::memset(repaired + kJournal, 0, kJournalSize);
  if (applies && named) {
    for (uint32_t e : filled) std::memset(Entry(repaired, e), 0, kEntrySize);
    // With them freed, the index must be the one the journal was written for.
    applies = DirectoryCheck(repaired) == (word >> kDirectoryCheckAt);
  } else {
    applies = false;
  }
  if (!applies) {
    // The change is whole, or the index is no longer the one the journal speaks of: nothing but
    // the journal goes.
    filled.clear();
    std::memcpy(repaired + kPublicDirectory, image + kPublicDirectory, kIndexFileSize - kPublicDirectory);
  }
  // The entries first: a write that stops here leaves the journal, and the next reader finds
  // those entries free and the directories as they were, and clears it.
  for (uint32_t e : filled) {
    const uint32_t at = kPublicDirectory + kEntrySize * e;
    if (CK_RV rv = m_device->UpdateBinary(at, repaired + at, kEntrySize); rv != CKR_OK) return rv;
  }
  if (CK_RV rv = m_device->UpdateBinary(0, repaired, kHeaderSize); rv != CKR_OK) return rv;
  std::memcpy(image, repaired, sizeof repaired);
  return CKR_OK;
}

}  // namespace r7k
