// The two preset cards. "personalised" is the image that a complete token initialisation leaves
// on the card, written here directly: MF with the reset-answer file, the store application with
// its key file (key files, keys, PINs), the index file with its token-information header and the
// two empty object areas.
#include <cstring>

#include "platform/bytes.h"
#include "vtoken/engine/card.h"
#include "vtoken/engine/card_crypto.h"
#include "vtoken/engine/card_profile.h"

namespace r7k::vtoken {
namespace {

// Values written into the token-information header by TokenHeader.
constexpr char kModelName[] = "Tavik2207";
constexpr uint32_t kInitialTokenFlags = 0x0088040C;
constexpr uint8_t kMaxPinLength = 12;
constexpr uint8_t kMinPinLength = 8;
constexpr uint8_t kPublicEntries = 60;
constexpr uint8_t kPrivateEntries = 30;

// Zero-fills the array and then copies the list into it; the list must not be longer than N.
template <size_t N>
std::array<uint8_t, N> Arr(std::initializer_list<uint8_t> bytes) {
  std::array<uint8_t, N> a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

// The host sends PINs as MD5 of the PIN text with every FF byte made FE.
Bytes EncodedPin(const std::string& pin) {
  Bytes d = crypto::Md5(reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
  for (uint8_t& b : d)
    if (b == 0xFF) b = 0xFE;
  return d;
}

// Takes the type from header byte 2 and, for a PIN, the retry byte from header byte 7; the header
// is stored unchanged.
KeyEntry Key(uint8_t kid, std::array<uint8_t, 9> header, Bytes value) {
  KeyEntry k;
  k.kid = kid;
  k.type = header[2];
  k.header = header;
  k.value = std::move(value);
  if (k.type == kKeyPin) k.retry = header[7];
  return k;
}

// Returns a raw pointer that stays valid while df owns the file. A plain EF starts as size zero
// bytes; a key file keeps its content empty and holds its entries in keys.
CardFile* AddEf(CardFile& df, uint16_t fid, uint16_t size, std::array<uint8_t, 15> attributes, bool keyFile = false) {
  auto ef = std::make_unique<CardFile>();
  ef->kind = keyFile ? FileKind::kKeyFile : FileKind::kEf;
  ef->fid = fid;
  ef->size = size;
  ef->attributes = attributes;
  if (!keyFile) ef->content.assign(size, 0);
  ef->parent = &df;
  df.children.push_back(std::move(ef));
  return df.children.back().get();
}

// Fills the field with spaces and copies the text into it, truncated at width, with no terminator.
void PutPadded(uint8_t* out, size_t width, const std::string& text) {
  std::memset(out, ' ', width);
  std::memcpy(out, text.data(), std::min(width, text.size()));
}

// The 114-byte token-information header at the start of the index file.
Bytes TokenHeader(const PresetOptions& o, uint8_t version) {
  // Field offsets: the magic and version at 0..5, the format code at 6, the label at 10, the model
  // at 42, the serial as 16 uppercase hex characters at 58 (a byte 0x0A becomes "0A"), 32-bit
  // little-endian fields from 74 to 101, and the version nibbles at 102..105.
  Bytes h(114, 0);
  std::memcpy(h.data(), "QVFS", 4);
  h[4] = 1;
  h[5] = 0;
  std::copy(o.formatCode.begin(), o.formatCode.end(), h.begin() + 6);
  PutPadded(h.data() + 10, 32, o.label);
  PutPadded(h.data() + 42, 16, kModelName);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < 8; ++i) {
    h[58 + 2 * i] = static_cast<uint8_t>(kHex[o.serial[i] >> 4]);
    h[59 + 2 * i] = static_cast<uint8_t>(kHex[o.serial[i] & 0x0F]);
  }
  platform::StoreU32Le(h.data() + 74, kInitialTokenFlags);
  platform::StoreU32Le(h.data() + 78, kMaxPinLength);
  platform::StoreU32Le(h.data() + 82, kMinPinLength);
  platform::StoreU32Le(h.data() + 86, o.publicAreaSize);
  platform::StoreU32Le(h.data() + 90, o.privateAreaSize);
  h[94] = kPublicEntries;
  h[95] = kPrivateEntries;
  h[96] = o.containers;
  h[97] = 0;
  platform::StoreU32Le(h.data() + 98, 0);
  h[102] = version >> 4;  // hardware version
  h[103] = version & 0x0F;
  h[104] = version >> 4;  // firmware version
  h[105] = version & 0x0F;
  return h;
}

// Builds the tree: the MF holds the reset-answer EF and the application DF, and the DF holds the
// key file, the index file and both object areas. Every child points back to its DF through
// parent.
std::unique_ptr<CardFile> PersonalisedMf(const PresetOptions& o, uint8_t version) {
  auto mf = std::make_unique<CardFile>();
  mf->kind = FileKind::kDf;
  mf->fid = profile::kMfId;
  mf->header = Arr<9>({0x3F, 0x00, 0x04, 0x10, 0x00, 0x50, 0xC0, 0xC0, 0x10});
  mf->size = 0x0050;
  std::memcpy(mf->name.data(), profile::kMfName, sizeof profile::kMfName - 1);
  mf->key = profile::kMfKey;

  // Reset-answer file: bytes 2..16 of the reset answer.
  CardFile* atr = AddEf(*mf, profile::kAtrFileId, 15,
                        Arr<15>({0x00, 0x80, 0x00, 0xC0, 0xC0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0, 0}));
  // Stores the version at offset 5 and format-code bytes 1..3 at offsets 9..11; format-code byte 0
  // is not stored here.
  atr->content = {
      0x00, 0x6B, 0x56, 0x64, 0x05, version, 0x03, 0x05, 0x71, o.formatCode[1], o.formatCode[2], o.formatCode[3],
      0x00, 0x00, 0x00};

  auto df = std::make_unique<CardFile>();
  df->kind = FileKind::kDf;
  df->fid = profile::kApplicationDfId;
  // The size is containers·1048 + 166, so 4 containers give 4358 = 0x1106, written big-endian into
  // header bytes 4 and 5. The largest value, 9598, fits in 16 bits because CreatePreset limits
  // containers to 9.
  df->size = static_cast<uint16_t>(o.containers * 1048 + 166);
  df->header = Arr<9>(
      {0x20, 0x01, 0x06, 0x01, static_cast<uint8_t>(df->size >> 8), static_cast<uint8_t>(df->size), 0xC0, 0xC0, 0x10});
  std::memcpy(df->name.data(), profile::kStoreDfName, sizeof profile::kStoreDfName - 1);
  df->key = profile::kMfKey;
  df->parent = mf.get();

  CardFile* kf =
      AddEf(*df, profile::kKeyFileId, 0x09BD,
            Arr<15>({0x15, 0x80, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0, 0}), true);
  const Bytes exponentTlv{0x45, 0x04, 0x01, 0x00, 0x01, 0x00};
  // Each container gets a private entry (type 22) and a public entry (type 2A) under the same kid.
  // They hold only creation data, so their form stays kNone.
  for (uint8_t i = 0; i < o.containers; ++i) {
    const uint8_t kid = profile::kKeyIds[i];
    Bytes priv = exponentTlv, pub = exponentTlv;
    priv.insert(priv.end(), {0xE9, 0x82, 0x04, 0x00});
    pub.insert(pub.end(), {0x4E, 0x82, 0x01, 0x00});
    kf->keys.push_back(Key(kid, {0x04, 0x0A, 0x22, 0x34, 0x04, 0x34, 0x40, 0x00, 0x00}, priv));
    kf->keys.push_back(Key(kid, {0x01, 0x0A, 0x2A, 0x10, 0x04, 0x10, 0x40, 0x00, 0x00}, pub));
  }
  // Key 0B's value is the application key followed by the MF key.
  const Bytes app(profile::kApplicationKey.begin(), profile::kApplicationKey.end());
  Bytes both = app;
  both.insert(both.end(), profile::kMfKey.begin(), profile::kMfKey.end());
  kf->keys.push_back(Key(0x00, {0x00, 0x10, 0x03, 0x10, 0x10, 0xC0, 0x01, 0x00, 0x00}, app));
  kf->keys.push_back(Key(0x0A, {0x00, 0x10, 0x30, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00}, app));
  kf->keys.push_back(Key(0x0B, {0x00, 0x20, 0x31, 0x10, 0x10, 0x34, 0x01, 0x00, 0x00}, both));
  // Both nibbles of the retry byte receive the tries, as the maximum and the remaining count: 10
  // gives 0xAA and 15 gives 0xFF.
  const uint8_t userRetry = static_cast<uint8_t>(o.userTries * 0x11);
  const uint8_t soRetry = static_cast<uint8_t>(o.soTries * 0x11);
  kf->keys.push_back(Key(0x00, {0x00, 0x10, 0x8B, 0x10, 0x04, 0x38, 0x01, userRetry, 0x00}, EncodedPin(o.userPin)));
  kf->keys.push_back(Key(0x01, {0x00, 0x10, 0x8B, 0x10, 0x08, 0xC0, 0x01, soRetry, 0x00}, EncodedPin(o.soPin)));

  const auto open = Arr<15>({0x00, 0x00, 0x00, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0, 0});
  const auto userOnly = Arr<15>({0x00, 0x00, 0x00, 0x34, 0x34, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0, 0});
  // The index EF is zero-filled to kIndexFileSize before the 114-byte header is copied to its
  // start, so that size must be at least 114.
  CardFile* index = AddEf(*df, profile::kIndexFileId, profile::kIndexFileSize, open);
  const Bytes header = TokenHeader(o, version);
  std::copy(header.begin(), header.end(), index->content.begin());
  AddEf(*df, profile::kPublicAreaId, o.publicAreaSize, open);
  // The private area differs from the other EFs only in attribute bytes 3 and 4.
  AddEf(*df, profile::kPrivateAreaId, o.privateAreaSize, userOnly);
  mf->children.push_back(std::move(df));
  return mf;
}

}  // namespace

std::unique_ptr<CardEngine> CardEngine::CreatePreset(std::string_view preset) {
  return CreatePreset(preset, PresetOptions{});
}

std::unique_ptr<CardEngine> CardEngine::CreatePreset(std::string_view preset, const PresetOptions& o) {
  CardImage image;
  image.serial = o.serial;
  // A blank card takes only the serial from the options and ignores the rest, keeping the image
  // defaults: format code FF FF FF FF and no file system. The options are range-checked only for
  // the personalised preset.
  if (preset == "blank") return std::make_unique<Card>(std::move(image));
  if (preset != "personalised") return nullptr;
  if (o.userTries < 1 || o.userTries > 15 || o.soTries < 1 || o.soTries > 15 || o.containers > 9 ||
      o.publicAreaSize == 0 || o.privateAreaSize == 0 || o.userPin.empty() || o.soPin.empty())
    return nullptr;
  image.formatCode = o.formatCode;
  image.mf = PersonalisedMf(o, image.version);
  // Adds up the EF sizes: 15 for the reset-answer file, 0x09BD = 2493 for the key file, the index
  // file and both areas. The defaults give 2508 + kIndexFileSize + 16384 + 8192. The capacity is
  // raised to this total only when it exceeds 64 KiB, for example with two 65535-byte areas.
  const uint32_t used = 15u + 0x09BD + profile::kIndexFileSize + o.publicAreaSize + o.privateAreaSize;
  if (used > image.memoryCapacity) image.memoryCapacity = used;
  return std::make_unique<Card>(std::move(image));
}

}  // namespace r7k::vtoken
