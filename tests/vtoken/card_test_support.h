/*
 * Provides the byte-level helpers the card tests are built on. H turns spaced hex into bytes, Send
 * runs an APDU through CardEngine::Process and splits off the two-byte status word, and Apdu
 * builds short commands. SmCommand wraps a command for secure messaging by MAC'ing the header, Lc
 * and body with the card's challenge as the chaining value, after first encrypting the body in
 * mode 2. SendSm gets that challenge with GET CHALLENGE immediately before, which the card
 * requires because a challenge serves only the next command. EncodePin, SharedKey and PublicOp use
 * OpenSSL for PIN digests, RSA key material and public-key checks.
 */
#pragma once
// Helpers of the card tests: hex APDUs, exchanges, and an independent secure-messaging wrapper
// (DES from mbedTLS, assembled here) so that commands are built byte by byte on the test side.
#include <gtest/gtest.h>
#include <mbedtls/des.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vtoken/engine/card_engine.h"

namespace r7k::vtoken::test {

using Bytes = std::vector<uint8_t>;

// Each pair of hex digits becomes one byte, with whitespace skipped. A trailing odd digit is
// dropped: "0A B" gives {0x0A}. Characters that are not hex digits are not rejected.
inline Bytes H(const std::string& hex) {
  Bytes out;
  int hi = -1;
  for (char ch : hex) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : std::toupper(ch) - 'A' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Rsp {
  Bytes data;
  uint16_t sw = 0;
};

// Treats the last two reply bytes as the status word. For example, 01 02 90 00 gives data 01 02
// and sw 0x9000. A reply shorter than two bytes is kept whole as data with sw 0.
inline Rsp Send(CardEngine& card, const Bytes& apdu) {
  Bytes out = card.Process(apdu.data(), apdu.size());
  Rsp r;
  if (out.size() < 2) {
    r.data = out;
    return r;
  }
  r.sw = static_cast<uint16_t>(out[out.size() - 2] << 8 | out.back());
  r.data.assign(out.begin(), out.end() - 2);
  return r;
}
inline uint16_t Sw(CardEngine& card, const std::string& hex) { return Send(card, H(hex)).sw; }

// Short APDU with Lc (when data is given) and no Le.
inline Bytes Apdu(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
  Bytes a{cla, ins, p1, p2};
  if (!data.empty()) {
    a.push_back(static_cast<uint8_t>(data.size()));
    a.insert(a.end(), data.begin(), data.end());
  }
  return a;
}

// Keys of the card model.
inline const Bytes kBlankKey = H("7C15E2A94B0D3F68");
inline const Bytes kMfKey = H("3E91C4A7582BD06F19E7A24C85B03DF2");
inline const Bytes kAppKey = H("A46737D3987B843F48F459ECAD4E2B3B");

// Transforms one 8-byte block in place with a fresh DES context on each call. The key must point
// to 8 bytes.
inline void DesBlock(const uint8_t* key, bool encrypt, uint8_t block[8]) {
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  encrypt ? mbedtls_des_setkey_enc(&ctx, key) : mbedtls_des_setkey_dec(&ctx, key);
  mbedtls_des_crypt_ecb(&ctx, block, block);
  mbedtls_des_free(&ctx);
}

// Always appends 0x80, then zeros up to a multiple of 8. For example, 3 bytes become 8, and 8
// bytes become 16.
inline Bytes Pad80(Bytes d) {
  d.push_back(0x80);
  while (d.size() % 8) d.push_back(0);
  return d;
}

// ISO 9797-1 MAC algorithm 1 (8-byte key) or 3 (16-byte key), padding method 2, first 4 bytes.
inline Bytes TestMac(const Bytes& key, const Bytes& iv, const Bytes& data) {
  Bytes p = Pad80(data);
  uint8_t h[8];
  // The IV must be at least 8 bytes. SmCommand passes the card's 8-byte challenge.
  std::memcpy(h, iv.data(), 8);
  for (size_t i = 0; i < p.size(); i += 8) {
    for (int j = 0; j < 8; ++j) h[j] ^= p[i + j];
    DesBlock(key.data(), true, h);
  }
  // With a 16-byte key, the last chaining block is additionally decrypted under the second half of
  // the key and encrypted under the first.
  if (key.size() == 16) {
    DesBlock(key.data() + 8, false, h);
    DesBlock(key.data(), true, h);
  }
  return Bytes(h, h + 4);
}

// ECB, single DES or E(K1) D(K2) E(K1).
inline Bytes TestEcb(const Bytes& key, Bytes d) {
  // The data length must be a multiple of 8, because each step transforms a full block in place.
  for (size_t i = 0; i < d.size(); i += 8) {
    DesBlock(key.data(), true, &d[i]);
    if (key.size() == 16) {
      DesBlock(key.data() + 8, false, &d[i]);
      DesBlock(key.data(), true, &d[i]);
    }
  }
  return d;
}

// A secure-messaging command for the given challenge: mode 1 MAC, mode 2 encrypt then MAC.
inline Bytes SmCommand(const Bytes& challenge, int mode, const Bytes& key, uint8_t ins, uint8_t p1, uint8_t p2,
                       const Bytes& data) {
  Bytes body = data;
  if (mode == 2) {
    // Mode 2 prefixes the plain length, then pads and encrypts. For example, 2 data bytes make 3
    // plain bytes, padded to 8, which gives Lc 12.
    Bytes plain{static_cast<uint8_t>(data.size())};
    plain.insert(plain.end(), data.begin(), data.end());
    body = TestEcb(key, Pad80(plain));
  }
  // Lc counts the body plus the 4-byte MAC. The MAC covers CLA 84, INS, P1, P2, this Lc and the
  // body.
  Bytes cmd{0x84, ins, p1, p2, static_cast<uint8_t>(body.size() + 4)};
  cmd.insert(cmd.end(), body.begin(), body.end());
  return Cat(cmd, TestMac(key, challenge, cmd));
}

// GET CHALLENGE then the wrapped command.
inline Rsp SendSm(CardEngine& card, int mode, const Bytes& key, uint8_t ins, uint8_t p1, uint8_t p2,
                  const Bytes& data) {
  Rsp ch = Send(card, H("00 84 00 00 08"));
  EXPECT_EQ(ch.sw, 0x9000);
  return Send(card, SmCommand(ch.data, mode, key, ins, p1, p2, data));
}

inline Bytes EncodePin(const std::string& pin) {
  Bytes d(16);
  unsigned int n = 0;
  // The PIN is hashed with MD5 into 16 bytes, and every 0xFF byte is then replaced by 0xFE.
  EVP_Digest(pin.data(), pin.size(), d.data(), &n, EVP_md5(), nullptr);
  for (auto& b : d)
    if (b == 0xFF) b = 0xFE;
  return d;
}

inline uint16_t VerifyUser(CardEngine& card, const std::string& pin = "12345678") {
  return Send(card, Apdu(0x00, 0x20, 0x00, 0x00, EncodePin(pin))).sw;
}
// The SO PIN is verified with P2 1, the user PIN with P2 0.
inline uint16_t VerifySo(CardEngine& card, const std::string& pin = "87654321") {
  return Send(card, Apdu(0x00, 0x20, 0x00, 0x01, EncodePin(pin))).sw;
}
inline uint16_t SelectApplication(CardEngine& card) {
  // Selects by name (P1 04) with 14 ASCII letters followed by two zero bytes, 16 bytes in all.
  return Send(card, Apdu(0x00, 0xA4, 0x04, 0x00,
                         Cat(Bytes{'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'T', 'E', '-', 'Q', 'V', 'P', 'K'}, Bytes(2, 0))))
      .sw;
}

// A personalised card with the store application selected.
inline std::unique_ptr<CardEngine> Personalised() {
  auto card = CardEngine::CreatePreset("personalised");
  // EXPECT does not stop the test, so the card is returned even if the select failed.
  EXPECT_EQ(SelectApplication(*card), 0x9000);
  return card;
}

// RSA keys made once per test program with OpenSSL, big-endian parts.
inline const RsaKeyMaterial& SharedKey(unsigned bits) {
  // Caches one key per size for the whole process. The returned reference points into this map.
  static std::map<unsigned, RsaKeyMaterial> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  RsaKeyMaterial k;
  EVP_PKEY* pkey = EVP_RSA_gen(bits);
  const std::pair<const char*, Bytes*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, &k.n},          {OSSL_PKEY_PARAM_RSA_E, &k.e},
      {OSSL_PKEY_PARAM_RSA_D, &k.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &k.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &k.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &k.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &k.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k.qinv}};
  for (const auto& [name, out] : parts) {
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &v);
    out->resize(static_cast<size_t>(BN_num_bytes(v)));
    BN_bn2bin(v, out->data());
    BN_free(v);
  }
  EVP_PKEY_free(pkey);
  return keys[bits] = k;
}

// x^e mod n, big-endian, padded to the length of n.
inline Bytes PublicOp(const Bytes& n, const Bytes& e, const Bytes& x) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr),
         *be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr),
         *bx = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr), *r = BN_new();
  BN_mod_exp(r, bx, be, bn, ctx);
  Bytes out(n.size());
  // Left-pads the result with zeros to the length of n.
  BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
  BN_free(bn);
  BN_free(be);
  BN_free(bx);
  BN_free(r);
  BN_CTX_free(ctx);
  return out;
}

// Returns a copy of b with its bytes in reverse order.
inline Bytes Rev(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

}  // namespace r7k::vtoken::test
