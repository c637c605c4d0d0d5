#include "vtoken/engine/card.h"

#include <algorithm>
#include <cstring>

#include "vtoken/engine/card_crypto.h"
#include "vtoken/engine/card_profile.h"

namespace r7k::vtoken {
namespace {

// Status words of the card.
enum Sw : uint16_t {
  kSwOk = 0x9000,
  kSwEndReached = 0x6282,        // READ BINARY: fewer bytes than asked, the file ends
  kSwWrongLength = 0x6700,       // malformed APDU, Lc/Le not what the command takes
  kSwFileIncompatible = 0x6981,  // READ/UPDATE BINARY of a key file
  kSwSecurity = 0x6982,          // PIN not verified, or a protected command without CLA 84
  kSwPinBlocked = 0x6983,
  kSwConditions = 0x6985,  // no fresh challenge, no or wrong key reference, nothing pending
  kSwNoCurrentEf = 0x6986,
  kSwSmData = 0x6988,  // wrong MAC, bad cipher text or padding
  kSwWrongData = 0x6A80,
  kSwFileNotFound = 0x6A82,
  kSwNoMemory = 0x6A84,
  kSwWrongP1P2 = 0x6A86,
  kSwRefNotFound = 0x6A88,  // key or PIN absent
  kSwExists = 0x6A89,
  kSwWrongOffset = 0x6B00,
  kSwInsUnknown = 0x6D00,
  kSwClaUnknown = 0x6E00,
  kSwNoDiagnosis = 0x6F00,  // the key generator failed
};

constexpr size_t kMaxAnswerData = 4096;  // the host's answer buffer holds 4096 data bytes + SW
constexpr size_t kMaxRsaBytes = 256;     // 2048-bit keys
constexpr size_t kMaxVendorRecords = 16;

Answer Status(uint16_t sw) { return Answer{{}, sw}; }

Bytes Reversed(const Bytes& b) { return Bytes(b.rbegin(), b.rend()); }

// Name comparison of SELECT by name: trailing zero bytes do not count on either side.
size_t TrimmedLength(const uint8_t* p, size_t n) {
  while (n && p[n - 1] == 0) --n;
  return n;
}

CardFile* FindDfByName(CardFile* df, const uint8_t* name, size_t length) {
  if (!df || !df->IsDf()) return nullptr;
  const size_t own = TrimmedLength(df->name.data(), df->name.size());
  if (own == length && std::memcmp(df->name.data(), name, length) == 0) return df;
  for (const auto& c : df->children)
    if (CardFile* hit = FindDfByName(c.get(), name, length)) return hit;
  return nullptr;
}

uint32_t SumEfSizes(const CardFile* f) {
  if (!f) return 0;
  uint32_t total = f->IsDf() ? 0 : f->size;
  for (const auto& c : f->children) total += SumEfSizes(c.get());
  return total;
}

// Tag-length-value reading of key blocks and MSE data (lengths 0..7F, 81 xx, 82 xx xx).
struct Tlv {
  uint8_t tag = 0;
  const uint8_t* value = nullptr;
  size_t length = 0;
};
bool NextTlv(const Bytes& d, size_t& pos, Tlv& out) {
  if (pos + 2 > d.size()) return false;
  out.tag = d[pos++];
  size_t len = d[pos++];
  if (len == 0x81 || len == 0x82) {
    const size_t bytes = len - 0x80;
    if (pos + bytes > d.size()) return false;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | d[pos++];
  } else if (len > 0x80) {
    return false;
  }
  if (len > d.size() - pos) return false;
  out.value = d.data() + pos;
  out.length = len;
  pos += len;
  return true;
}

bool IsRawReset(const uint8_t* apdu, size_t length) {
  return length == profile::kRawReset.size() && std::memcmp(apdu, profile::kRawReset.data(), length) == 0;
}

}  // namespace

// Accepted command forms (every length checked against the bytes received):
//   CLA INS P1 P2                      no data, no Le
//   CLA INS P1 P2 P3                   Le = P3 (00 = 256)
//   CLA INS P1 P2 Lc data [Le]         Lc 01..FF; Le as one byte, two bytes, or 00 hi lo
//   CLA INS P1 P2 00 hi lo data [Le]   extended Lc; Le as two bytes or 00 hi lo
//   CLA INS P1 P2 00 hi lo             extended Le only (00 00 = 65536)
bool ParseCommand(const uint8_t* p, size_t n, Command& c) {
  c = Command{};
  if (!p || n < 4) return false;
  c.cla = p[0];
  c.ins = p[1];
  c.p1 = p[2];
  c.p2 = p[3];
  if (n == 4) return true;
  auto setLe = [&c](size_t v, size_t zeroMeans) {
    c.hasLe = true;
    c.le = v ? v : zeroMeans;
  };
  if (n == 5) {
    setLe(p[4], 256);
    return true;
  }
  size_t dataAt = 0;
  if (p[4] != 0) {
    c.lc = p[4];
    dataAt = 5;
  } else {
    if (n < 7) return false;
    const size_t ext = (static_cast<size_t>(p[5]) << 8) | p[6];
    if (ext != 0 && 7 + ext <= n) {
      c.lc = ext;
      c.extendedLc = true;
      dataAt = 7;
    } else if (n == 7) {
      setLe(ext, 65536);
      return true;
    } else {
      return false;
    }
  }
  if (c.lc > n - dataAt) return false;
  c.data = p + dataAt;
  const uint8_t* tail = p + dataAt + c.lc;
  const size_t tailLength = n - dataAt - c.lc;
  if (tailLength == 0) return true;
  if (tailLength == 1 && !c.extendedLc) {
    setLe(tail[0], 256);
    return true;
  }
  if (tailLength == 2) {
    setLe((static_cast<size_t>(tail[0]) << 8) | tail[1], 65536);
    return true;
  }
  if (tailLength == 3 && tail[0] == 0) {
    setLe((static_cast<size_t>(tail[1]) << 8) | tail[2], 65536);
    return true;
  }
  return false;
}

// The command set. For each INS: the class bytes taken, the secure messaging and the key that checks
// it, and the handler. Before a handler runs the dispatcher answers:
//   6700 unparsable APDU; 6D00 unknown INS (also INS 40/42 on a card without that cipher);
//   6982 a secure-messaging INS sent with CLA 00 or 80; 6E00 any other class byte;
//   secure messaging: 6985 no challenge fetched by the command just before (a challenge serves
//   one command and is used up by it, whatever its outcome), 6700 Lc below 4 or extended,
//   6A82 no current DF for a DF key, 6A88 no application key, 6988 wrong MAC, cipher text not in
//   whole blocks, bad padding or a length byte that disagrees.
// Each handler documents its own status words.
const Card::Row Card::kCommands[] = {
    {0x84, {0x00, 0x00}, Sm::kNone, SmKey::kNone, &Card::GetChallenge},
    {0xA4, {0x00, 0x00}, Sm::kNone, SmKey::kNone, &Card::Select},
    {0xB0, {0x80, 0x00}, Sm::kNone, SmKey::kNone, &Card::ReadBinary},
    {0xD6, {0x80, 0x00}, Sm::kNone, SmKey::kNone, &Card::UpdateBinary},
    {0x20, {0x00, 0x00}, Sm::kNone, SmKey::kNone, &Card::Verify},
    {0x24, {0x00, 0x00}, Sm::kNone, SmKey::kNone, &Card::ChangeReferenceData},
    {0xFC, {0x80, 0x80}, Sm::kNone, SmKey::kNone, &Card::GetInfo},
    {0xEA, {0x80, 0x80}, Sm::kNone, SmKey::kNone, &Card::GetSerialData},
    {0x52, {0x80, 0x80}, Sm::kNone, SmKey::kNone, &Card::WriteVendorRecord},
    {0xEC, {0x84, 0x84}, Sm::kMac, SmKey::kBlank, &Card::WriteFormatCode},
    {0xEE, {0x84, 0x84}, Sm::kMac, SmKey::kBlank, &Card::Erase},
    {0xE0, {0x84, 0x84}, Sm::kMac, SmKey::kBlankOrDf, &Card::CreateFile},
    {0xF0, {0x84, 0x84}, Sm::kMac, SmKey::kDf, &Card::WriteKey},
    {0xF4, {0x84, 0x84}, Sm::kEncryptMac, SmKey::kApplication, &Card::WriteKeyBlock},
    {0x22, {0x00, 0x00}, Sm::kNone, SmKey::kNone, &Card::ManageSecurityEnvironment},
    {0x2A, {0x00, 0x00}, Sm::kNone, SmKey::kNone, &Card::PerformSecurityOperation},
    {0x46, {0x00, 0x00}, Sm::kNone, SmKey::kNone, &Card::GenerateOrLoadKey},
    {0xE6, {0x80, 0x80}, Sm::kNone, SmKey::kNone, &Card::ReadPublicKey},
    {0x40, {0x00, 0xC0}, Sm::kNone, SmKey::kNone, &Card::Cipher},
    {0x42, {0x00, 0xC0}, Sm::kNone, SmKey::kNone, &Card::Cipher},
    {0xC0, {0x00, 0x00}, Sm::kNone, SmKey::kNone, &Card::GetResponse},
};

Card::Card(CardImage image) : m_image(std::move(image)) { ClearVolatile(); }

std::vector<uint8_t> Card::Atr() const {
  std::lock_guard lock(m_mutex);
  const auto& f = m_image.formatCode;
  return {0x3B, 0x0F, 0x00, 0x6B, 0x56, 0x64, 0x05, m_image.version, 0x03, 0x05, 0x71, f[1], f[2], f[3], 0, 0, 0};
}

void Card::PowerReset() {
  std::lock_guard lock(m_mutex);
  ClearVolatile();
}

std::array<uint8_t, 8> Card::SerialNumber() const {
  std::lock_guard lock(m_mutex);
  return m_image.serial;
}
void Card::SetSerialNumber(const std::array<uint8_t, 8>& serial) {
  std::lock_guard lock(m_mutex);
  m_image.serial = serial;
}
void Card::SetApduLog(std::function<void(const ApduLogEntry&)> log) {
  std::lock_guard lock(m_mutex);
  m_log = std::move(log);
}
void Card::SetRsaKeySource(std::function<bool(unsigned, RsaKeyMaterial&)> source) {
  std::lock_guard lock(m_mutex);
  m_keySource = std::move(source);
}
void Card::SetRandomSource(std::function<void(uint8_t*, size_t)> source) {
  std::lock_guard lock(m_mutex);
  m_random = std::move(source);
}
void Card::ForceStatus(uint8_t ins, uint16_t sw, unsigned count, unsigned skip) {
  std::lock_guard lock(m_mutex);
  if (count == 0) m_forced.erase(ins);
  else m_forced[ins] = Forced{sw, count, skip};
}
void Card::SetStrict(bool strict) {
  std::lock_guard lock(m_mutex);
  m_image.strict = strict;
}
void Card::SetCipherCapabilities(bool ins40, bool ins42) {
  std::lock_guard lock(m_mutex);
  m_image.cipher40 = ins40;
  m_image.cipher42 = ins42;
}
void Card::SetMemoryCapacity(uint32_t bytes) {
  std::lock_guard lock(m_mutex);
  m_image.memoryCapacity = bytes;
}
void Card::SetGetResponseChunk(size_t chunk) {
  std::lock_guard lock(m_mutex);
  m_responseChunk = std::min<size_t>(chunk, 256);
}

void Card::Random(uint8_t* out, size_t length) {
  if (m_random) m_random(out, length);
  else crypto::RandomBytes(out, length);
}

void Card::ClearVolatile() {
  m_currentDf = m_image.mf.get();
  m_currentEf = nullptr;
  m_userVerified = m_soVerified = false;
  m_challengeFresh = false;
  std::memset(m_challenge, 0, sizeof m_challenge);
  m_mse = Environment{};
  m_pendingAnswer.clear();
  m_pendingSw = kSwOk;
}

// Entering another DF ends the PIN states and the key reference, which belong to the DF.
void Card::SetCurrentDf(CardFile* df) {
  if (df != m_currentDf) {
    m_userVerified = m_soVerified = false;
    m_mse = Environment{};
  }
  m_currentDf = df;
  m_currentEf = nullptr;
}

KeyEntry* Card::FindKey(uint8_t kid, uint8_t type) {
  CardFile* kf = m_currentDf ? m_currentDf->KeyFile() : nullptr;
  return kf ? kf->Key(kid, type) : nullptr;
}

// The key that the last MSE named, when it is of the given type.
KeyEntry* Card::TargetKey(uint8_t type, uint16_t& sw) {
  if (!m_mse.hasTarget || m_mse.type != type) {
    sw = kSwConditions;
    return nullptr;
  }
  KeyEntry* k = FindKey(m_mse.kid, type);
  if (!k) sw = kSwRefNotFound;
  return k;
}

uint32_t Card::UsedMemory() const { return SumEfSizes(m_image.mf.get()); }

std::vector<uint8_t> Card::Process(const uint8_t* apdu, size_t length) {
  std::lock_guard lock(m_mutex);
  return ProcessLocked(apdu, length);
}

std::vector<uint8_t> Card::ProcessLocked(const uint8_t* apdu, size_t length) {
  ApduLogEntry entry;
  if (m_log && apdu) entry.command.assign(apdu, apdu + length);
  Answer answer;
  Bytes plain;
  if (apdu && IsRawReset(apdu, length)) {
    ClearVolatile();
    const auto& f = m_image.formatCode;
    Bytes atr{0x3B, 0x0F, 0x00, 0x6B, 0x56, 0x64, 0x05, m_image.version, 0x03, 0x05, 0x71, f[1], f[2], f[3], 0, 0, 0};
    if (m_log) {
      entry.answer = atr;
      m_log(entry);
    }
    return atr;
  }
  Command c;
  // A challenge serves the one command that follows it, whatever that command is.
  const bool challengeFresh = m_challengeFresh;
  m_challengeFresh = false;
  if (!ParseCommand(apdu, length, c)) {
    answer = Status(kSwWrongLength);
  } else {
    if (c.ins != 0xC0) m_pendingAnswer.clear(), m_pendingSw = 0;
    auto forced = m_forced.find(c.ins);
    if (forced != m_forced.end() && forced->second.skip > 0) {
      --forced->second.skip;
      forced = m_forced.end();
    }
    if (forced != m_forced.end()) {
      answer = Status(forced->second.sw);
      if (--forced->second.count == 0) m_forced.erase(forced);
    } else {
      answer = Dispatch(c, challengeFresh, plain);
      if (m_responseChunk && c.ins != 0xC0 && !answer.data.empty()) {
        m_pendingAnswer = std::move(answer.data);
        m_pendingSw = answer.sw;
        answer = Status(static_cast<uint16_t>(0x6100 | (std::min(m_pendingAnswer.size(), m_responseChunk) & 0xFF)));
      }
    }
  }
  std::vector<uint8_t> out = answer.data;
  out.push_back(static_cast<uint8_t>(answer.sw >> 8));
  out.push_back(static_cast<uint8_t>(answer.sw));
  if (m_log) {
    entry.plainData = std::move(plain);
    entry.answer = out;
    entry.sw = answer.sw;
    m_log(entry);
  }
  return out;
}

Answer Card::Dispatch(const Command& c, bool challengeFresh, Bytes& plain) {
  const Row* row = nullptr;
  for (const Row& r : kCommands)
    if (r.ins == c.ins) row = &r;
  if (!row) return Status(kSwInsUnknown);
  if ((c.ins == 0x40 && !m_image.cipher40) || (c.ins == 0x42 && !m_image.cipher42)) return Status(kSwInsUnknown);
  if (c.cla != row->cla[0] && c.cla != row->cla[1])
    return Status(row->sm != Sm::kNone && (c.cla == 0x00 || c.cla == 0x80) ? kSwSecurity : kSwClaUnknown);
  if (row->sm == Sm::kNone) {
    if (c.lc) plain.assign(c.data, c.data + c.lc);
  } else {
    Answer refused = Unwrap(*row, c, challengeFresh, plain);
    if (refused.sw != kSwOk) return refused;
  }
  return (this->*(row->handler))(c, plain);
}

bool Card::SmKeyFor(const Row& row, const Command& c, Bytes& key, uint16_t& sw) {
  SmKey which = row.key;
  if (which == SmKey::kBlankOrDf) which = c.p1 == 0 ? SmKey::kBlank : SmKey::kDf;
  switch (which) {
    case SmKey::kBlank: key.assign(profile::kBlankKey.begin(), profile::kBlankKey.end()); return true;
    case SmKey::kDf:
      if (!m_currentDf) {
        sw = kSwFileNotFound;
        return false;
      }
      key.assign(m_currentDf->key.begin(), m_currentDf->key.end());
      return true;
    case SmKey::kApplication: {
      KeyEntry* k = FindKey(0x00, kKeySmApplication);
      if (!k || (k->value.size() != 8 && k->value.size() != 16)) {
        sw = kSwRefNotFound;
        return false;
      }
      key = k->value;
      return true;
    }
    default: sw = kSwConditions; return false;
  }
}

// Secure messaging as the card checks it. Mode 1: the data ends with 4 MAC bytes over
// CLA INS P1 P2 Lc data (padded 80 00.., CBC from the challenge). Mode 2: the data before the MAC is
// the ECB cipher text of {length, payload} padded 80 00... No answer MAC, no answer encryption.
Answer Card::Unwrap(const Row& row, const Command& c, bool challengeFresh, Bytes& plain) {
  if (!challengeFresh) return Status(kSwConditions);
  if (c.lc < 4 || c.extendedLc) return Status(kSwWrongLength);
  uint16_t sw = kSwOk;
  Bytes key;
  if (!SmKeyFor(row, c, key, sw)) return Status(sw);
  const size_t bodyLength = c.lc - 4;
  Bytes macInput{c.cla, c.ins, c.p1, c.p2, static_cast<uint8_t>(c.lc)};
  macInput.insert(macInput.end(), c.data, c.data + bodyLength);
  uint8_t mac[8];
  if (!crypto::Mac(key.data(), key.size(), m_challenge, macInput.data(), macInput.size(), mac) ||
      !crypto::ConstantTimeEqual(mac, c.data + bodyLength, 4))
    return Status(kSwSmData);
  if (row.sm == Sm::kMac) {
    plain.assign(c.data, c.data + bodyLength);
    return Status(kSwOk);
  }
  if (bodyLength == 0 || bodyLength % 8 != 0) return Status(kSwSmData);
  Bytes clear(bodyLength);
  if (!crypto::EcbDecrypt(key.data(), key.size(), c.data, bodyLength, clear.data())) return Status(kSwSmData);
  if (!crypto::UnpadM2(clear) || clear.empty() || clear[0] != clear.size() - 1) return Status(kSwSmData);
  plain.assign(clear.begin() + 1, clear.end());
  return Status(kSwOk);
}

// 00 84 00 00 Le: Le 1..8 random bytes (00 gives 8); the 8-byte challenge serves the next command.
// 6A86 P1/P2 not 00; 6700 no Le or Le above 8.
Answer Card::GetChallenge(const Command& c, const Bytes&) {
  if (c.p1 || c.p2) return Status(kSwWrongP1P2);
  if (!c.hasLe) return Status(kSwWrongLength);
  const size_t n = (c.le == 256 || c.le == 65536) ? 8 : c.le;
  if (n > 8) return Status(kSwWrongLength);
  Random(m_challenge, sizeof m_challenge);
  m_challengeFresh = true;
  return Answer{Bytes(m_challenge, m_challenge + n), kSwOk};
}

// 00 A4 00 00 02 fid: 3F00 is the MF; otherwise a child of the current DF, the current DF itself, a
// child of the MF, in that order. The answer is the FCP 62 08 83 02 fid 80 02 size (size last).
// A DF becomes the current DF, an EF the current EF (its DF the current DF).
// 00 A4 04 00 Lc name: a DF whose 16-byte name equals the name, trailing 00 ignored on both sides;
// no answer data. 6A86 other P1/P2; 6700 wrong Lc; 6A82 not found (the selection stays).
Answer Card::Select(const Command& c, const Bytes& data) {
  if (c.p2 != 0) return Status(kSwWrongP1P2);
  if (c.p1 == 0x04) {
    if (data.empty() || data.size() > 16) return Status(kSwWrongLength);
    CardFile* df = FindDfByName(m_image.mf.get(), data.data(), TrimmedLength(data.data(), data.size()));
    if (!df) return Status(kSwFileNotFound);
    SetCurrentDf(df);
    return Status(kSwOk);
  }
  if (c.p1 != 0x00) return Status(kSwWrongP1P2);
  if (data.size() != 2) return Status(kSwWrongLength);
  const uint16_t fid = static_cast<uint16_t>(data[0] << 8 | data[1]);
  CardFile* mf = m_image.mf.get();
  CardFile* hit = nullptr;
  if (mf && fid == profile::kMfId) hit = mf;
  if (!hit && m_currentDf) hit = m_currentDf->Child(fid);
  if (!hit && m_currentDf && m_currentDf->fid == fid) hit = m_currentDf;
  if (!hit && mf) hit = mf->Child(fid);
  if (!hit) return Status(kSwFileNotFound);
  if (hit->IsDf()) {
    SetCurrentDf(hit);
  } else {
    SetCurrentDf(hit->parent);
    m_currentEf = hit;
  }
  return Answer{{0x62, 0x08, 0x83, 0x02, data[0], data[1], 0x80, 0x02, static_cast<uint8_t>(hit->size >> 8),
                 static_cast<uint8_t>(hit->size)},
                kSwOk};
}

// 80 B0 off-hi off-lo Le: from the current EF. 6986 none selected; 6981 a key file; 6982 a
// user-only file (attribute byte 3 = 34) before the user PIN; 6700 no Le or Le above 4096;
// 6B00 offset beyond the end; 6282 with the bytes up to the end when Le reaches past it.
Answer Card::ReadBinary(const Command& c, const Bytes&) {
  CardFile* ef = m_currentEf;
  if (!ef) return Status(kSwNoCurrentEf);
  if (ef->kind == FileKind::kKeyFile) return Status(kSwFileIncompatible);
  if (ef->attributes[3] == profile::kUserOnlyAttribute && !UserAllowed()) return Status(kSwSecurity);
  if (!c.hasLe || c.le > kMaxAnswerData) return Status(kSwWrongLength);
  const size_t offset = static_cast<size_t>(c.p1) << 8 | c.p2;
  if (offset > ef->content.size()) return Status(kSwWrongOffset);
  const size_t n = std::min(c.le, ef->content.size() - offset);
  Answer a{Bytes(ef->content.begin() + offset, ef->content.begin() + offset + n), kSwOk};
  if (n < c.le) a.sw = kSwEndReached;
  return a;
}

// 80 D6 off-hi off-lo Lc data: same checks as READ BINARY; 6700 no data; 6B00 when the data would
// run past the end (nothing written).
Answer Card::UpdateBinary(const Command& c, const Bytes& data) {
  CardFile* ef = m_currentEf;
  if (!ef) return Status(kSwNoCurrentEf);
  if (ef->kind == FileKind::kKeyFile) return Status(kSwFileIncompatible);
  if (ef->attributes[3] == profile::kUserOnlyAttribute && !UserAllowed()) return Status(kSwSecurity);
  if (data.empty()) return Status(kSwWrongLength);
  const size_t offset = static_cast<size_t>(c.p1) << 8 | c.p2;
  if (offset > ef->content.size() || data.size() > ef->content.size() - offset) return Status(kSwWrongOffset);
  std::copy(data.begin(), data.end(), ef->content.begin() + offset);
  return Status(kSwOk);
}

namespace {
bool& PinState(uint8_t kid, bool& user, bool& so) { return kid == 0 ? user : so; }
uint16_t TriesLeft(uint8_t retry) { return static_cast<uint16_t>(0x63C0 | (retry & 0x0F)); }
// A wrong PIN: one try less, the PIN's state ends.
uint16_t PinMismatch(KeyEntry& pin, bool& state) {
  state = false;
  const uint8_t left = static_cast<uint8_t>((pin.retry & 0x0F) - 1);
  pin.retry = static_cast<uint8_t>((pin.retry & 0xF0) | left);
  return TriesLeft(pin.retry);
}
void PinMatch(KeyEntry& pin, bool& state) {
  pin.retry = static_cast<uint8_t>((pin.retry & 0xF0) | (pin.retry >> 4));
  state = true;
}
}  // namespace

// 00 20 00 kid [Lc PIN]: kid 00 user PIN, 01 SO PIN (entries of type 8B in the current DF's key
// file). The retry byte holds the maximum in the high nibble and the tries left in the low one.
// Without data: 9000 when verified, else 63Cx. A PIN of any other value or length costs one try:
// 63Cx with x tries left (63C0 at the last one); with none left 6983 whatever the PIN. A match
// restores the maximum. 6A86 P1 not 00; 6A88 no such PIN.
Answer Card::Verify(const Command& c, const Bytes& data) {
  if (c.p1 != 0) return Status(kSwWrongP1P2);
  KeyEntry* pin = c.p2 <= 1 ? FindKey(c.p2, kKeyPin) : nullptr;
  if (!pin) return Status(kSwRefNotFound);
  bool& state = PinState(c.p2, m_userVerified, m_soVerified);
  if ((pin->retry & 0x0F) == 0) {
    state = false;
    return Status(kSwPinBlocked);
  }
  if (data.empty()) return Status(state ? static_cast<uint16_t>(kSwOk) : TriesLeft(pin->retry));
  if (data.size() != pin->value.size() || !crypto::ConstantTimeEqual(data.data(), pin->value.data(), data.size()))
    return Status(PinMismatch(*pin, state));
  PinMatch(*pin, state);
  return Status(kSwOk);
}

// 00 24 00 kid 20 old(16) new(16): 6700 Lc not 32; then as VERIFY for the old PIN; on a match the
// new value is stored, the tries restored and the PIN counts as verified.
Answer Card::ChangeReferenceData(const Command& c, const Bytes& data) {
  if (c.p1 != 0) return Status(kSwWrongP1P2);
  if (data.size() != 32) return Status(kSwWrongLength);
  KeyEntry* pin = c.p2 <= 1 ? FindKey(c.p2, kKeyPin) : nullptr;
  if (!pin) return Status(kSwRefNotFound);
  bool& state = PinState(c.p2, m_userVerified, m_soVerified);
  if ((pin->retry & 0x0F) == 0) {
    state = false;
    return Status(kSwPinBlocked);
  }
  if (pin->value.size() != 16 || !crypto::ConstantTimeEqual(data.data(), pin->value.data(), 16))
    return Status(PinMismatch(*pin, state));
  pin->value.assign(data.begin() + 16, data.end());
  PinMatch(*pin, state);
  return Status(kSwOk);
}

// 80 FC 02 00: format code (4 bytes). 80 FC 03 00: the 17 reset bytes (firmware version in bytes
// 7-8). 80 FC 04 kid: the retry byte of PIN kid (6A88 when absent). 6A86 anything else. Le is not
// looked at.
Answer Card::GetInfo(const Command& c, const Bytes&) {
  if (c.p1 == 0x02 && c.p2 == 0) return Answer{Bytes(m_image.formatCode.begin(), m_image.formatCode.end()), kSwOk};
  if (c.p1 == 0x03 && c.p2 == 0) {
    const auto& f = m_image.formatCode;
    return Answer{
        {0x3B, 0x0F, 0x00, 0x6B, 0x56, 0x64, 0x05, m_image.version, 0x03, 0x05, 0x71, f[1], f[2], f[3], 0, 0, 0},
        kSwOk};
  }
  if (c.p1 == 0x04) {
    KeyEntry* pin = c.p2 <= 1 ? FindKey(c.p2, kKeyPin) : nullptr;
    if (!pin) return Status(kSwRefNotFound);
    return Answer{{pin->retry}, kSwOk};
  }
  return Status(kSwWrongP1P2);
}

// 80 EA 00 00: serial number (8 bytes). 80 EA 00 02: device data {counter, free memory in bytes
// u32 big-endian}. 6A86 anything else.
Answer Card::GetSerialData(const Command& c, const Bytes&) {
  if (c.p1 != 0) return Status(kSwWrongP1P2);
  if (c.p2 == 0x00) return Answer{Bytes(m_image.serial.begin(), m_image.serial.end()), kSwOk};
  if (c.p2 == 0x02) {
    const uint32_t used = UsedMemory();
    const uint32_t free = used < m_image.memoryCapacity ? m_image.memoryCapacity - used : 0;
    return Answer{{m_image.deviceCounter, static_cast<uint8_t>(free >> 24), static_cast<uint8_t>(free >> 16),
                   static_cast<uint8_t>(free >> 8), static_cast<uint8_t>(free)},
                  kSwOk};
  }
  return Status(kSwWrongP1P2);
}

// 80 52 4D 6B Lc {id0 id1 n data(n)}: stores (replaces) vendor record id0 id1. 6A86 other P1/P2;
// 6700 Lc below 3 or n not Lc - 3; 6A84 more than 16 records.
Answer Card::WriteVendorRecord(const Command& c, const Bytes& data) {
  if (c.p1 != 0x4D || c.p2 != 0x6B) return Status(kSwWrongP1P2);
  if (data.size() < 3 || data[2] != data.size() - 3) return Status(kSwWrongLength);
  for (auto& r : m_image.vendorRecords)
    if (r.id0 == data[0] && r.id1 == data[1]) {
      r.data.assign(data.begin() + 3, data.end());
      return Status(kSwOk);
    }
  if (m_image.vendorRecords.size() >= kMaxVendorRecords) return Status(kSwNoMemory);
  m_image.vendorRecords.push_back(VendorRecord{data[0], data[1], Bytes(data.begin() + 3, data.end())});
  return Status(kSwOk);
}

// 84 EC 02 00 (MAC, blank-card key) {code(4)}: the format code. 6A86 other P1/P2; 6700 not 4 bytes.
Answer Card::WriteFormatCode(const Command& c, const Bytes& data) {
  if (c.p1 != 0x02 || c.p2 != 0) return Status(kSwWrongP1P2);
  if (data.size() != 4) return Status(kSwWrongLength);
  std::copy(data.begin(), data.end(), m_image.formatCode.begin());
  return Status(kSwOk);
}

// 84 EE 00 00 (MAC, blank-card key) {3F 00}: removes the MF with everything below it (files, keys,
// PINs) and the volatile state; the factory data and the format code stay. A blank card answers
// 9000 as well. 6A86 other P1/P2; 6700 not 2 bytes; 6A82 another file id.
Answer Card::Erase(const Command& c, const Bytes& data) {
  if (c.p1 || c.p2) return Status(kSwWrongP1P2);
  if (data.size() != 2) return Status(kSwWrongLength);
  if ((data[0] << 8 | data[1]) != profile::kMfId) return Status(kSwFileNotFound);
  m_image.mf.reset();
  ClearVolatile();
  return Status(kSwOk);
}

// 84 E0 P1 00, MAC:
//   P1 00 (blank-card key) {header(9) name(16) key(16)}: the MF (header bytes 0-1 must be 3F 00,
//     bytes 4-5 its size); it becomes the current DF. 6A89 an MF exists; 6A80 another file id.
//   P1 01 (current DF's key) {header(9) name(16) key(16)}: a DF under the current DF with id
//     header 0-1, size header 4-5; it becomes the current DF. 6A89 the id is taken.
//   P1 02 (current DF's key) {fid(2) size(2) attributes(15)}: an EF under the current DF, a key
//     file when attribute byte 0 is 15; zero-filled; it becomes the current EF. 6A89 the id is taken
//     (or a second key file); 6A84 the EF sizes would pass the card's memory.
// The attribute bytes are recorded but not enforced as access rules (see READ BINARY for the one
// rule the card applies). 6700 wrong data length; 6A86 other P1/P2.
Answer Card::CreateFile(const Command& c, const Bytes& data) {
  if (c.p2 != 0) return Status(kSwWrongP1P2);
  if (c.p1 == 0x00 || c.p1 == 0x01) {
    if (data.size() != 41) return Status(kSwWrongLength);
    const uint16_t fid = static_cast<uint16_t>(data[0] << 8 | data[1]);
    auto df = std::make_unique<CardFile>();
    df->kind = FileKind::kDf;
    df->fid = fid;
    df->size = static_cast<uint16_t>(data[4] << 8 | data[5]);
    std::copy_n(data.begin(), 9, df->header.begin());
    std::copy_n(data.begin() + 9, 16, df->name.begin());
    std::copy_n(data.begin() + 25, 16, df->key.begin());
    if (c.p1 == 0x00) {
      if (m_image.mf) return Status(kSwExists);
      if (fid != profile::kMfId) return Status(kSwWrongData);
      m_image.mf = std::move(df);
      m_currentDf = nullptr;
      SetCurrentDf(m_image.mf.get());
      return Status(kSwOk);
    }
    if (fid == profile::kMfId || m_currentDf->Child(fid)) return Status(kSwExists);
    df->parent = m_currentDf;
    CardFile* made = df.get();
    m_currentDf->children.push_back(std::move(df));
    SetCurrentDf(made);
    return Status(kSwOk);
  }
  if (c.p1 != 0x02) return Status(kSwWrongP1P2);
  if (data.size() != 19) return Status(kSwWrongLength);
  const uint16_t fid = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const uint16_t size = static_cast<uint16_t>(data[2] << 8 | data[3]);
  const bool keyFile = data[4] == profile::kKeyFileAttribute;
  if (fid == profile::kMfId || m_currentDf->Child(fid) || (keyFile && m_currentDf->KeyFile())) return Status(kSwExists);
  if (static_cast<uint64_t>(UsedMemory()) + size > m_image.memoryCapacity) return Status(kSwNoMemory);
  auto ef = std::make_unique<CardFile>();
  ef->kind = keyFile ? FileKind::kKeyFile : FileKind::kEf;
  ef->fid = fid;
  ef->size = size;
  std::copy_n(data.begin() + 4, 15, ef->attributes.begin());
  if (!keyFile) ef->content.assign(size, 0);
  ef->parent = m_currentDf;
  m_currentEf = ef.get();
  m_currentDf->children.push_back(std::move(ef));
  return Status(kSwOk);
}

// 84 F0 00 kid (MAC, current DF's key) {header(9) material}: creates or replaces entry (kid,
// header byte 2) of the current DF's key file. Material by type: 8B PIN 16 bytes (retry byte =
// header byte 7; its verified state ends), 03 an 8- or 16-byte key, 30 16 bytes, 31 32 bytes,
// 22/2A the creation data of a key file (no key yet). 6A82 no key file; 6A80 unknown type;
// 6700 wrong material length; 6A86 P1 not 00.
Answer Card::WriteKey(const Command& c, const Bytes& data) {
  if (c.p1 != 0) return Status(kSwWrongP1P2);
  if (data.size() < 9) return Status(kSwWrongLength);
  CardFile* kf = m_currentDf->KeyFile();
  if (!kf) return Status(kSwFileNotFound);
  const uint8_t type = data[2];
  const size_t material = data.size() - 9;
  switch (type) {
    case kKeyPin:
    case kKeyCipher16:
      if (material != 16) return Status(kSwWrongLength);
      break;
    case kKeySmApplication:
      if (material != 8 && material != 16) return Status(kSwWrongLength);
      break;
    case kKeyCipher32:
      if (material != 32) return Status(kSwWrongLength);
      break;
    case kKeyRsaPrivate:
    case kKeyRsaPublic:
      if (material > 64) return Status(kSwWrongLength);
      break;
    default: return Status(kSwWrongData);
  }
  KeyEntry fresh;
  fresh.kid = c.p2;
  fresh.type = type;
  std::copy_n(data.begin(), 9, fresh.header.begin());
  fresh.value.assign(data.begin() + 9, data.end());
  if (type == kKeyPin) {
    fresh.retry = data[7];
    if (c.p2 <= 1) PinState(c.p2, m_userVerified, m_soVerified) = false;
  }
  if (KeyEntry* old = kf->Key(c.p2, type)) *old = std::move(fresh);
  else kf->keys.push_back(std::move(fresh));
  return Status(kSwOk);
}

// 84 F4 P1 kid (encrypted and MAC'd with the application key, entry (00,03)): payload by P1
//   22 {00 00 45 L e 44 L d}: private exponent of (kid,22), least significant byte first (the
//      exponent bytes are kept as given, never used)
//   2A {00 00 45 L e 4E L n}: public part of (kid,2A), both least significant byte first
//   0B {retry 00 value(16)}: rewrites the user PIN (kid 00) with this retry byte and ends its
//      verified state; needs the SO PIN verified (6982); the SO PIN cannot be set this way (6985)
//   30 {00 00 key(16)}: (kid,30)     32 {00 00 key(32)}: (kid,31)
// 6A88 the entry does not exist; 6A80 malformed TLVs or a number longer than 256 bytes; 6700 wrong
// payload length; 6A86 another P1.
Answer Card::WriteKeyBlock(const Command& c, const Bytes& p) {
  auto rsaPart = [&](uint8_t type, uint8_t secondTag) -> Answer {
    KeyEntry* k = FindKey(c.p2, type);
    if (!k) return Status(kSwRefNotFound);
    size_t pos = 2;
    Tlv e, second;
    if (p.size() < 2 || !NextTlv(p, pos, e) || e.tag != 0x45 || e.length == 0 || e.length > 255 ||
        !NextTlv(p, pos, second) || second.tag != secondTag || second.length == 0 || second.length > kMaxRsaBytes ||
        pos != p.size())
      return Status(kSwWrongData);
    if (type == kKeyRsaPublic) {
      k->e.assign(e.value, e.value + e.length);
      k->n.assign(second.value, second.value + second.length);
    } else {
      k->dExponent.assign(e.value, e.value + e.length);
      k->d.assign(second.value, second.value + second.length);
      k->form = PrivateForm::kExponent;
      k->crtMask = 0;
    }
    return Status(kSwOk);
  };
  auto secret = [&](uint8_t type, size_t length) -> Answer {
    KeyEntry* k = FindKey(c.p2, type);
    if (!k) return Status(kSwRefNotFound);
    if (p.size() != length + 2) return Status(kSwWrongLength);
    k->value.assign(p.begin() + 2, p.end());
    return Status(kSwOk);
  };
  switch (c.p1) {
    case 0x22: return rsaPart(kKeyRsaPrivate, 0x44);
    case 0x2A: return rsaPart(kKeyRsaPublic, 0x4E);
    case 0x30: return secret(kKeyCipher16, 16);
    case 0x32: return secret(kKeyCipher32, 32);
    case 0x0B: {
      KeyEntry* pin = FindKey(c.p2, kKeyPin);
      if (!pin) return Status(kSwRefNotFound);
      if (c.p2 != 0x00) return Status(kSwConditions);
      if (m_image.strict && !m_soVerified) return Status(kSwSecurity);
      if (p.size() != 18) return Status(kSwWrongLength);
      pin->retry = p[0];
      pin->value.assign(p.begin() + 2, p.end());
      m_userVerified = false;
      return Status(kSwOk);
    }
    default: return Status(kSwWrongP1P2);
  }
}

// 00 22 01|41 B8 {TLVs}: sets the key reference for PSO and INS 46. Tags: 80 01 alg (only 80, raw
// RSA), 83 02 {kid type} or 84 02 {kid type} the key, 89 L data the first part of the next data.
// Every MSE replaces the previous one. 6A86 other P1/P2; 6A80 unknown tag, bad length or algorithm;
// 6A88 the named key does not exist.
Answer Card::ManageSecurityEnvironment(const Command& c, const Bytes& data) {
  if ((c.p1 != 0x01 && c.p1 != 0x41) || c.p2 != 0xB8) return Status(kSwWrongP1P2);
  Environment env;
  size_t pos = 0;
  while (pos < data.size()) {
    Tlv t;
    if (!NextTlv(data, pos, t)) return Status(kSwWrongData);
    switch (t.tag) {
      case 0x80:
        if (t.length != 1 || t.value[0] != 0x80) return Status(kSwWrongData);
        env.algorithm = t.value[0];
        break;
      case 0x83:
      case 0x84:
        if (t.length != 2) return Status(kSwWrongData);
        env.hasTarget = true;
        env.kid = t.value[0];
        env.type = t.value[1];
        break;
      case 0x89:
        if (t.length > kMaxRsaBytes) return Status(kSwWrongData);
        env.pending.assign(t.value, t.value + t.length);
        break;
      default: return Status(kSwWrongData);
    }
  }
  if (env.hasTarget && !FindKey(env.kid, env.type)) return Status(kSwRefNotFound);
  m_mse = std::move(env);
  return Status(kSwOk);
}

// 00 2A 86 80 Lc data [Le]: raw RSA with the private key (kid,22) that the MSE named. The input is
// the MSE's first part followed by the data (the first part is used up), a big-endian number below
// n of at most k bytes; the answer is x^d mod n, big-endian, k bytes. n is the public part of
// (kid,2A) for an exponent-form key and P*Q for a CRT key. 6A86 other P1/P2; 6985 no private key
// named; 6982 user PIN not verified; 6A88 no usable key; 6700 no input; 6A80 input too long or not
// below n.
Answer Card::PerformSecurityOperation(const Command& c, const Bytes& data) {
  if (c.p1 != 0x86 || c.p2 != 0x80) return Status(kSwWrongP1P2);
  Bytes input = std::move(m_mse.pending);
  m_mse.pending.clear();
  input.insert(input.end(), data.begin(), data.end());
  uint16_t sw = kSwOk;
  KeyEntry* key = TargetKey(kKeyRsaPrivate, sw);
  if (!key) return Status(sw);
  if (!UserAllowed()) return Status(kSwSecurity);
  Bytes n;
  if (key->form == PrivateForm::kCrt) {
    n = crypto::Multiply(Reversed(key->crt[0]), Reversed(key->crt[1]));
  } else if (key->form == PrivateForm::kExponent) {
    KeyEntry* pub = FindKey(key->kid, kKeyRsaPublic);
    if (pub) n = Reversed(pub->n);
  }
  const size_t k = crypto::SignificantLength(n);
  if (k == 0) return Status(kSwRefNotFound);
  if (input.empty()) return Status(kSwWrongLength);
  if (input.size() > k || !crypto::LessThan(input, n)) return Status(kSwWrongData);
  Bytes out;
  bool ok = key->form == PrivateForm::kCrt
                ? crypto::RsaPrivateCrt(n, Reversed(key->crt[0]), Reversed(key->crt[1]), Reversed(key->crt[2]),
                                        Reversed(key->crt[3]), Reversed(key->crt[4]), input, out)
                : crypto::RsaPrivate(n, Reversed(key->d), input, out);
  if (!ok) return Status(kSwRefNotFound);
  return Answer{std::move(out), kSwOk};
}

// 00 46 P1 00 on the key the MSE named:
//   P1 00 {bits(2) big-endian}: generates an RSA key (e = 65537) into (kid,2A) and (kid,22)
//     (CRT form); no answer data. Needs the user PIN; bits 512..2048 in steps of 8 (6A80); 6A88
//     when (kid,22) is missing; 6F00 when the generator fails.
//   P1 01..05 {component}: P, Q, DP, DQ, QInv of (kid,22), least significant byte first; P1 01
//     starts a new set and the set becomes the key when all five are in. Needs the user PIN.
//   P1 0B {part}: modulus of (kid,2A) = the MSE's first part followed by this part (LSB first).
//   P1 0D {e}: exponent of (kid,2A), LSB first.
// 6985 the MSE named no key of the right type; 6700 no data (or not 2 bytes for P1 00); 6A80 a
// number longer than 256 bytes; 6A86 another P1/P2.
Answer Card::GenerateOrLoadKey(const Command& c, const Bytes& data) {
  if (c.p2 != 0) return Status(kSwWrongP1P2);
  uint16_t sw = kSwOk;
  if (c.p1 == 0x00) {
    KeyEntry* pub = TargetKey(kKeyRsaPublic, sw);
    if (!pub) return Status(sw);
    if (!UserAllowed()) return Status(kSwSecurity);
    if (data.size() != 2) return Status(kSwWrongLength);
    const unsigned bits = static_cast<unsigned>(data[0] << 8 | data[1]);
    if (bits < 512 || bits > 2048 || bits % 8) return Status(kSwWrongData);
    if (!FindKey(pub->kid, kKeyRsaPrivate)) return Status(kSwRefNotFound);
    RsaKeyMaterial key;
    const bool made = m_keySource ? m_keySource(bits, key) : crypto::RsaGenerate(bits, key);
    if (!made || key.n.empty() || key.n.size() > kMaxRsaBytes || key.p.empty() || key.q.empty() || key.dp.empty() ||
        key.dq.empty() || key.qinv.empty() || key.e.empty() || key.e.size() > 255)
      return Status(kSwNoDiagnosis);
    pub->e = Reversed(key.e);
    pub->n = Reversed(key.n);
    KeyEntry* priv = FindKey(pub->kid, kKeyRsaPrivate);
    const Bytes* parts[5] = {&key.p, &key.q, &key.dp, &key.dq, &key.qinv};
    for (int i = 0; i < 5; ++i) priv->crt[i] = Reversed(*parts[i]);
    priv->crtMask = 0x1F;
    priv->form = PrivateForm::kCrt;
    priv->d.clear();
    priv->dExponent.clear();
    return Status(kSwOk);
  }
  if (c.p1 >= 0x01 && c.p1 <= 0x05) {
    KeyEntry* priv = TargetKey(kKeyRsaPrivate, sw);
    if (!priv) return Status(sw);
    if (!UserAllowed()) return Status(kSwSecurity);
    if (data.empty()) return Status(kSwWrongLength);
    if (data.size() > kMaxRsaBytes) return Status(kSwWrongData);
    if (c.p1 == 0x01) {
      priv->crtMask = 0;
      if (priv->form == PrivateForm::kCrt) priv->form = PrivateForm::kNone;
    }
    priv->crt[c.p1 - 1] = data;
    priv->crtMask = static_cast<uint8_t>(priv->crtMask | (1u << (c.p1 - 1)));
    if (priv->crtMask == 0x1F) priv->form = PrivateForm::kCrt;
    return Status(kSwOk);
  }
  if (c.p1 == 0x0B || c.p1 == 0x0D) {
    KeyEntry* pub = TargetKey(kKeyRsaPublic, sw);
    if (!pub) return Status(sw);
    if (data.empty()) return Status(kSwWrongLength);
    if (c.p1 == 0x0D) {
      if (data.size() > 255) return Status(kSwWrongData);
      pub->e = data;
      return Status(kSwOk);
    }
    Bytes n = std::move(m_mse.pending);
    m_mse.pending.clear();
    n.insert(n.end(), data.begin(), data.end());
    if (n.size() > kMaxRsaBytes) return Status(kSwWrongData);
    pub->n = std::move(n);
    return Status(kSwOk);
  }
  return Status(kSwWrongP1P2);
}

// 80 E6 2A kid: the public part of (kid,2A) as 45 L e 4E 82 hh ll n, both least significant byte
// first. 6A86 P1 not 2A; 6A88 no such entry or no modulus yet.
Answer Card::ReadPublicKey(const Command& c, const Bytes&) {
  if (c.p1 != kKeyRsaPublic) return Status(kSwWrongP1P2);
  KeyEntry* k = FindKey(c.p2, kKeyRsaPublic);
  if (!k || k->n.empty()) return Status(kSwRefNotFound);
  Answer a;
  a.data.push_back(0x45);
  a.data.push_back(static_cast<uint8_t>(k->e.size()));
  a.data.insert(a.data.end(), k->e.begin(), k->e.end());
  a.data.insert(a.data.end(), {0x4E, 0x82, static_cast<uint8_t>(k->n.size() >> 8), static_cast<uint8_t>(k->n.size())});
  a.data.insert(a.data.end(), k->n.begin(), k->n.end());
  return a;
}

// The two token ciphers: INS 40 is AES-128 (16-byte keys), INS 42 AES-256 (32-byte keys); CLA 00
// ECB, CLA C0 CBC with a zero IV for each command (chaining across commands is the host's).
//   CLA INS 00 xx without data: the probe, answers 00.
//   CLA INS P1 P2 Lc {key(k) blocks(16 * P2)}: P1 bits 0-1 the operation (1 encrypt, 2 decrypt),
//     bits 2-7 the key: 3F the key in the command, 0A entry (0A,30), 0B entry (0B,31) of the
//     current DF (the key field of the command is then ignored; a stored key longer than k is
//     used by its first k bytes).
// 6A86 another operation; 6700 Lc not k + 16 * P2; 6A88 stored key absent or another key number;
// 6985 a stored key shorter than k.
Answer Card::Cipher(const Command& c, const Bytes& data) {
  if (c.p1 == 0 && data.empty()) return Answer{{0x00}, kSwOk};
  const int op = c.p1 & 3;
  if (op != 1 && op != 2) return Status(kSwWrongP1P2);
  const size_t k = c.ins == 0x40 ? 16 : 32;
  if (data.size() != k + 16 * static_cast<size_t>(c.p2)) return Status(kSwWrongLength);
  const uint8_t ref = c.p1 >> 2;
  const uint8_t* key = data.data();
  if (ref != 0x3F) {
    KeyEntry* stored = ref == 0x0A ? FindKey(0x0A, kKeyCipher16) : ref == 0x0B ? FindKey(0x0B, kKeyCipher32) : nullptr;
    if (!stored) return Status(kSwRefNotFound);
    if (stored->value.size() < k) return Status(kSwConditions);
    key = stored->value.data();
  }
  Answer a{Bytes(data.size() - k), kSwOk};
  if (!crypto::Aes(key, k, c.cla == 0xC0, op == 1, data.data() + k, a.data.size(), a.data.data()))
    return Status(kSwWrongData);
  return a;
}

// 00 C0 00 00 Le: the next Le bytes (00: 256) of an answer the card announced with 61xx; 61yy while
// more remains, else the answer's own status. 6985 nothing pending; 6A86 P1/P2 not 00.
Answer Card::GetResponse(const Command& c, const Bytes&) {
  if (c.p1 || c.p2) return Status(kSwWrongP1P2);
  if (m_pendingAnswer.empty()) return Status(kSwConditions);
  const size_t n = std::min(c.hasLe ? c.le : 256, m_pendingAnswer.size());
  Answer a{Bytes(m_pendingAnswer.begin(), m_pendingAnswer.begin() + static_cast<long>(n)), m_pendingSw};
  m_pendingAnswer.erase(m_pendingAnswer.begin(), m_pendingAnswer.begin() + static_cast<long>(n));
  if (!m_pendingAnswer.empty())
    a.sw = static_cast<uint16_t>(0x6100 |
                                 (std::min(m_pendingAnswer.size(), m_responseChunk ? m_responseChunk : 256) & 0xFF));
  return a;
}

}  // namespace r7k::vtoken
