#pragma once
// The card's persistent image: factory data that survives ERASE and the file system with its keys.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace r7k::vtoken {

using Bytes = std::vector<uint8_t>;

// Key types: byte 2 of a key header.
enum KeyType : uint8_t {
  kKeySmApplication = 0x03,  // secure-messaging key of the application (WRITE KEY BLOCK)
  kKeyRsaPrivate = 0x22,
  kKeyRsaPublic = 0x2A,
  kKeyCipher16 = 0x30,
  kKeyCipher32 = 0x31,
  kKeyPin = 0x8B,
};

enum class PrivateForm : uint8_t { kNone = 0, kExponent = 1, kCrt = 2 };

// One entry of a key file, addressed by (kid, type): kid 00 and 01 are both PINs and keys.
struct KeyEntry {
  uint8_t kid = 0;
  uint8_t type = 0;
  std::array<uint8_t, 9> header{};
  Bytes value;        // SM key, cipher key, PIN value; for RSA entries the creation data as written
  uint8_t retry = 0;  // PIN: maximum tries << 4 | remaining tries
  // RSA public part, least significant byte first.
  Bytes e, n;
  // RSA private part, least significant byte first. d-form: d (with the exponent bytes as the
  // writer gave them, kept but never used); CRT form: P, Q, DP, DQ, QInv.
  Bytes d, dExponent;
  std::array<Bytes, 5> crt;
  uint8_t crtMask = 0;  // components received since the last component 1
  PrivateForm form = PrivateForm::kNone;
};

enum class FileKind : uint8_t { kDf = 1, kEf = 2, kKeyFile = 3 };

struct CardFile {
  FileKind kind = FileKind::kEf;
  uint16_t fid = 0;
  uint16_t size = 0;  // EF: its size; DF: the size it was created with (recorded, not a limit)
  // DF
  std::array<uint8_t, 9> header{};
  std::array<uint8_t, 16> name{};
  std::array<uint8_t, 16> key{};
  std::vector<std::unique_ptr<CardFile>> children;
  // EF
  std::array<uint8_t, 15> attributes{};
  Bytes content;
  std::vector<KeyEntry> keys;  // key file only
  CardFile* parent = nullptr;

  bool IsDf() const { return kind == FileKind::kDf; }
  CardFile* Child(uint16_t id) const {
    for (const auto& c : children)
      if (c->fid == id) return c.get();
    return nullptr;
  }
  CardFile* KeyFile() const {
    for (const auto& c : children)
      if (c->kind == FileKind::kKeyFile) return c.get();
    return nullptr;
  }
  KeyEntry* Key(uint8_t kid, uint8_t type) {
    for (auto& k : keys)
      if (k.kid == kid && k.type == type) return &k;
    return nullptr;
  }
};

struct VendorRecord {
  uint8_t id0 = 0, id1 = 0;
  Bytes data;
};

struct CardImage {
  // Factory data (kept by ERASE).
  std::array<uint8_t, 8> serial{};
  uint8_t version = 0x10;  // hardware/firmware version nibbles, byte 7 of the reset answer
  std::array<uint8_t, 4> formatCode{0xFF, 0xFF, 0xFF, 0xFF};
  uint8_t deviceCounter = 1;
  uint32_t memoryCapacity = 64 * 1024;
  bool cipher40 = true;
  bool cipher42 = true;
  bool strict = true;
  std::vector<VendorRecord> vendorRecords;
  // File system: none on a blank card.
  std::unique_ptr<CardFile> mf;
};

}  // namespace r7k::vtoken
