// The state file: the card's persistent image, written field by field, big-endian, and checked
// field by field when read back (any inconsistency makes the file unusable as a whole).
//
//   "R7KVCARD" u16 format version (1)
//   serial(8) version u8 formatCode(4) deviceCounter u8 memoryCapacity u32 flags u8
//   vendor record count u8, each {id0 id1 u8 length, data}
//   u8 MF present, then the MF as a file:
//   file: kind u8 fid u16 size u16, then
//     DF: header(9) name(16) key(16) u16 child count, children
//     EF: attributes(15) content(size)
//     key file: attributes(15) u16 entry count, entries
//   key entry: kid type header(9) retry form crtMask, then value e n d dExponent crt[5], each
//     u16 length + bytes
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "platform/bytes.h"
#include "vtoken/engine/card.h"
#include "vtoken/engine/card_profile.h"

namespace r7k::vtoken {
namespace {

using platform::ByteReader;
using platform::ByteWriter;

constexpr char kMagic[8] = {'R', '7', 'K', 'V', 'C', 'A', 'R', 'D'};
constexpr uint16_t kFormatVersion = 1;
// Limits that Deserialize enforces while reading, so a damaged file fails instead of recursing
// deeply or allocating without bound; the MF is at depth 0, and kMaxFiles counts every file read,
// the MF included.
constexpr size_t kMaxDepth = 8;
constexpr size_t kMaxChildren = 64;
constexpr size_t kMaxKeys = 64;
constexpr size_t kMaxFiles = 512;
constexpr size_t kMaxStateFile = 16 * 1024 * 1024;
// Longest value per key field: value, e, n, d, dExponent, crt components.
constexpr size_t kMaxValue = 64;
// kMaxNumber bounds n, d and each crt part; kMaxExponent bounds e and dExponent.
constexpr size_t kMaxNumber = 256;
constexpr size_t kMaxExponent = 255;

// Bits of the single flags byte; Deserialize rejects any value above 7, so a bit outside these
// three makes the file unusable.
enum Flag : uint8_t { kFlagCipher40 = 1, kFlagCipher42 = 2, kFlagStrict = 4 };

void WriteBlob(ByteWriter& w, const Bytes& b) {
  w.U16Be(static_cast<uint16_t>(b.size()));
  w.Bytes(b.data(), b.size());
}

// The length is checked against max before the resize, so a bad length cannot cause a large
// allocation; on a short read b stays resized and false is returned.
bool ReadBlob(ByteReader& r, Bytes& b, size_t max) {
  uint16_t n = 0;
  if (!r.U16Be(n) || n > max) return false;
  b.resize(n);
  return r.Bytes(b.data(), n);
}

// Pre-order and recursive: a DF writes its fixed fields and then each child in full. ReadFile
// reads exactly size bytes of EF content back, so content must hold size bytes for the image to
// read back.
void WriteFile(ByteWriter& w, const CardFile& f) {
  w.U8(static_cast<uint8_t>(f.kind));
  w.U16Be(f.fid);
  w.U16Be(f.size);
  if (f.IsDf()) {
    w.Bytes(f.header.data(), f.header.size());
    w.Bytes(f.name.data(), f.name.size());
    w.Bytes(f.key.data(), f.key.size());
    w.U16Be(static_cast<uint16_t>(f.children.size()));
    for (const auto& c : f.children) WriteFile(w, *c);
    return;
  }
  w.Bytes(f.attributes.data(), f.attributes.size());
  if (f.kind == FileKind::kEf) {
    w.Bytes(f.content.data(), f.content.size());
    return;
  }
  // Neither a DF nor an EF, so this is a key file and its entries follow.
  w.U16Be(static_cast<uint16_t>(f.keys.size()));
  for (const KeyEntry& k : f.keys) {
    w.U8(k.kid);
    w.U8(k.type);
    w.Bytes(k.header.data(), k.header.size());
    w.U8(k.retry);
    w.U8(static_cast<uint8_t>(k.form));
    w.U8(k.crtMask);
    // This blob order must match the ReadBlob order in ReadKey.
    for (const Bytes* b : {&k.value, &k.e, &k.n, &k.d, &k.dExponent}) WriteBlob(w, *b);
    for (const Bytes& b : k.crt) WriteBlob(w, b);
  }
}

bool ReadKey(ByteReader& r, KeyEntry& k) {
  uint8_t form = 0;
  if (!r.U8(k.kid) || !r.U8(k.type) || !r.Bytes(k.header.data(), k.header.size()) || !r.U8(k.retry) || !r.U8(form) ||
      !r.U8(k.crtMask))
    return false;
  // The range is checked before the cast, so k.form never holds a byte above kCrt's value; crtMask
  // may use only its low five bits.
  if (form > static_cast<uint8_t>(PrivateForm::kCrt) || k.crtMask > 0x1F) return false;
  k.form = static_cast<PrivateForm>(form);
  if (!ReadBlob(r, k.value, kMaxValue) || !ReadBlob(r, k.e, kMaxExponent) || !ReadBlob(r, k.n, kMaxNumber) ||
      !ReadBlob(r, k.d, kMaxNumber) || !ReadBlob(r, k.dExponent, kMaxExponent))
    return false;
  for (Bytes& b : k.crt)
    if (!ReadBlob(r, b, kMaxNumber)) return false;
  // Form-specific completeness: exponent form needs d, and CRT form needs every crt part, so a
  // kCrt key with one empty crt part fails.
  if (k.form == PrivateForm::kExponent && k.d.empty()) return false;
  if (k.form == PrivateForm::kCrt)
    for (const Bytes& b : k.crt)
      if (b.empty()) return false;
  return true;
}

// depth and files are shared across the recursion; files is bumped before anything is read. Any
// nullptr makes Deserialize reject the whole file. parent points at the owning DF, whose address
// stays the same when the unique_ptr is moved.
std::unique_ptr<CardFile> ReadFile(ByteReader& r, CardFile* parent, size_t depth, size_t& files) {
  if (depth > kMaxDepth || ++files > kMaxFiles) return nullptr;
  auto f = std::make_unique<CardFile>();
  uint8_t kind = 0;
  if (!r.U8(kind) || !r.U16Be(f->fid) || !r.U16Be(f->size)) return nullptr;
  if (kind < static_cast<uint8_t>(FileKind::kDf) || kind > static_cast<uint8_t>(FileKind::kKeyFile)) return nullptr;
  f->kind = static_cast<FileKind>(kind);
  f->parent = parent;
  if (f->IsDf()) {
    uint16_t count = 0;
    if (!r.Bytes(f->header.data(), f->header.size()) || !r.Bytes(f->name.data(), f->name.size()) ||
        !r.Bytes(f->key.data(), f->key.size()) || !r.U16Be(count) || count > kMaxChildren)
      return nullptr;
    // Within one DF, child fids are unique and never kMfId, and there is at most one key file.
    std::set<uint16_t> ids;
    bool keyFile = false;
    for (uint16_t i = 0; i < count; ++i) {
      auto child = ReadFile(r, f.get(), depth + 1, files);
      if (!child || child->fid == profile::kMfId || !ids.insert(child->fid).second) return nullptr;
      if (child->kind == FileKind::kKeyFile) {
        if (keyFile) return nullptr;
        keyFile = true;
      }
      f->children.push_back(std::move(child));
    }
    return f;
  }
  if (!r.Bytes(f->attributes.data(), f->attributes.size())) return nullptr;
  if (f->kind == FileKind::kEf) {
    // Content length comes from the header size, so a read EF always holds exactly size bytes.
    f->content.resize(f->size);
    if (!r.Bytes(f->content.data(), f->size)) return nullptr;
    return f;
  }
  uint16_t count = 0;
  if (!r.U16Be(count) || count > kMaxKeys) return nullptr;
  // Entries are unique by the (kid, type) pair, so one kid may appear once per type.
  std::set<std::pair<uint8_t, uint8_t>> refs;
  for (uint16_t i = 0; i < count; ++i) {
    KeyEntry k;
    if (!ReadKey(r, k) || !refs.insert({k.kid, k.type}).second) return nullptr;
    f->keys.push_back(std::move(k));
  }
  return f;
}

}  // namespace

Bytes Card::Serialize(const CardImage& image) {
  ByteWriter w;
  w.Bytes(reinterpret_cast<const uint8_t*>(kMagic), sizeof kMagic);
  w.U16Be(kFormatVersion);
  w.Bytes(image.serial.data(), image.serial.size());
  w.U8(image.version);
  w.Bytes(image.formatCode.data(), image.formatCode.size());
  w.U8(image.deviceCounter);
  w.U32Be(image.memoryCapacity);
  w.U8(static_cast<uint8_t>((image.cipher40 ? kFlagCipher40 : 0) | (image.cipher42 ? kFlagCipher42 : 0) |
                            (image.strict ? kFlagStrict : 0)));
  w.U8(static_cast<uint8_t>(image.vendorRecords.size()));
  for (const VendorRecord& v : image.vendorRecords) {
    w.U8(v.id0);
    w.U8(v.id1);
    w.U8(static_cast<uint8_t>(v.data.size()));
    w.Bytes(v.data.data(), v.data.size());
  }
  w.U8(image.mf ? 1 : 0);
  if (image.mf) WriteFile(w, *image.mf);
  return w.Take();
}

// Every check fails the whole image: exact magic and version, flags ≤ 7, at most 16 vendor records
// with distinct (id0, id1), an MF byte of 0 or 1, a root that is a DF with fid 3F00, and no
// trailing bytes.
std::optional<CardImage> Card::Deserialize(const uint8_t* data, size_t size) {
  ByteReader r(data, size);
  uint8_t magic[sizeof kMagic];
  uint16_t version = 0;
  if (!r.Bytes(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0 || !r.U16Be(version) ||
      version != kFormatVersion)
    return std::nullopt;
  CardImage image;
  uint8_t flags = 0, records = 0, hasMf = 0;
  if (!r.Bytes(image.serial.data(), image.serial.size()) || !r.U8(image.version) ||
      !r.Bytes(image.formatCode.data(), image.formatCode.size()) || !r.U8(image.deviceCounter) ||
      !r.U32Be(image.memoryCapacity) || !r.U8(flags) || flags > 7 || !r.U8(records) || records > 16)
    return std::nullopt;
  image.cipher40 = flags & kFlagCipher40;
  image.cipher42 = flags & kFlagCipher42;
  image.strict = flags & kFlagStrict;
  for (uint8_t i = 0; i < records; ++i) {
    VendorRecord v;
    uint8_t length = 0;
    if (!r.U8(v.id0) || !r.U8(v.id1) || !r.U8(length)) return std::nullopt;
    v.data.resize(length);
    if (!r.Bytes(v.data.data(), length)) return std::nullopt;
    for (const VendorRecord& other : image.vendorRecords)
      if (other.id0 == v.id0 && other.id1 == v.id1) return std::nullopt;
    image.vendorRecords.push_back(std::move(v));
  }
  if (!r.U8(hasMf) || hasMf > 1) return std::nullopt;
  if (hasMf) {
    size_t files = 0;
    image.mf = ReadFile(r, nullptr, 0, files);
    if (!image.mf || !image.mf->IsDf() || image.mf->fid != profile::kMfId) return std::nullopt;
  }
  // Bytes left after the tree mean the layout does not match, so the file is refused.
  if (r.Remaining() != 0) return std::nullopt;
  return image;
}

// The image is serialised under the mutex for a consistent snapshot, and the slow file I/O runs
// outside it. The data goes to path.tmp first and is then renamed, so on POSIX an existing state
// file is only replaced by a complete one.
bool Card::SaveState(const std::string& path) const {
  Bytes bytes;
  {
    std::lock_guard lock(m_mutex);
    bytes = Serialize(m_image);
  }
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose is checked because buffered data may only be flushed, and fail, at close.
  const bool closed = std::fclose(f) == 0;
  // On any failure the temporary file is removed and the old state file stays untouched.
  if (!written || !closed || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// Reads in 64 KiB chunks; a read error, more than kMaxStateFile bytes or an image Deserialize
// rejects all give nullptr.
std::unique_ptr<CardEngine> CardEngine::LoadState(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  Bytes bytes;
  uint8_t buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    bytes.insert(bytes.end(), buffer, buffer + got);
    // Stops early, so at most kMaxStateFile plus one chunk is held before the size check rejects
    // it.
    if (bytes.size() > kMaxStateFile) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || bytes.size() > kMaxStateFile) return nullptr;
  auto image = Card::Deserialize(bytes.data(), bytes.size());
  if (!image) return nullptr;
  return std::make_unique<Card>(std::move(*image));
}

}  // namespace r7k::vtoken
