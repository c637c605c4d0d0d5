// Fuzzes the card engine's command parsing and handlers, and its state-file reader.
// Input: byte 0 picks the start (0 personalised card with the store application selected,
// 1 blank card, 2 the rest is a state file). Then commands: flags u8, length u16 big-endian, bytes.
// Flags bit 0: send under secure messaging (fetched challenge, MAC; bit 1 adds encryption);
// bits 2-3 pick the key (blank-card key, MF key, application key).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vtoken/engine/card.h"
#include "vtoken/engine/card_crypto.h"
#include "vtoken/engine/card_profile.h"

using namespace r7k::vtoken;

namespace {

std::vector<uint8_t> Wrap(CardEngine& card, uint8_t flags, const uint8_t* p, size_t n) {
  std::vector<uint8_t> cmd(p, p + n);
  if (!(flags & 1) || n < 4) return cmd;
  const uint8_t challengeApdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  std::vector<uint8_t> ch = card.Process(challengeApdu, sizeof challengeApdu);
  if (ch.size() != 10) return cmd;
  std::vector<uint8_t> key;
  switch ((flags >> 2) & 3) {
    case 0: key.assign(profile::kBlankKey.begin(), profile::kBlankKey.end()); break;
    case 1: key.assign(profile::kMfKey.begin(), profile::kMfKey.end()); break;
    default: key.assign(profile::kApplicationKey.begin(), profile::kApplicationKey.end()); break;
  }
  std::vector<uint8_t> body(p + 4, p + n);
  if (flags & 2) {
    std::vector<uint8_t> plain{static_cast<uint8_t>(body.size())};
    plain.insert(plain.end(), body.begin(), body.end());
    plain = crypto::PadM2(plain.data(), plain.size());
    body.resize(plain.size());
    crypto::EcbEncrypt(key.data(), key.size(), plain.data(), plain.size(), body.data());
  }
  if (body.size() > 251) body.resize(251);
  std::vector<uint8_t> out{0x84, p[1], p[2], p[3], static_cast<uint8_t>(body.size() + 4)};
  out.insert(out.end(), body.begin(), body.end());
  uint8_t mac[8];
  crypto::Mac(key.data(), key.size(), ch.data(), out.data(), out.size(), mac);
  out.insert(out.end(), mac, mac + 4);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  if (mode == 2) {
    auto image = Card::Deserialize(data + 1, size - 1);
    if (image) {
      Card card(std::move(*image));
      const uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
      card.Process(select, sizeof select);
    }
    return 0;
  }
  auto card = CardEngine::CreatePreset(mode == 0 ? "personalised" : "blank");
  card->SetRsaKeySource([](unsigned, RsaKeyMaterial&) { return false; });  // keep runs fast
  if (mode == 0) {
    const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x0E, 'Q', 'U', 'O', 'R', 'V',
                              'A',  'N',  'T',  'E',  '-',  'Q', 'V', 'P', 'K'};
    card->Process(select, sizeof select);
  }
  size_t pos = 1;
  while (pos + 3 <= size) {
    const uint8_t flags = data[pos];
    size_t length = static_cast<size_t>(data[pos + 1] << 8 | data[pos + 2]);
    pos += 3;
    if (length > size - pos) length = size - pos;
    std::vector<uint8_t> apdu = Wrap(*card, flags, data + pos, length);
    std::vector<uint8_t> answer = card->Process(apdu.data(), apdu.size());
    if (answer.size() < 2 && !(apdu.size() == 5 && std::memcmp(apdu.data(), profile::kRawReset.data(), 5) == 0))
      __builtin_trap();
    pos += length;
  }
  return 0;
}
