/*
 * Wraps mbedtls single and two-key triple DES into the block, ECB and MAC helpers, all padding
 * with ISO/IEC 9797-1 method 2. The ECB functions copy the input into a stack buffer, pad it only
 * when its length is no multiple of 8, run it block by block into the caller's output and wipe the
 * copy. Both MACs share one CBC chain under the first 8 key bytes and return its first 4 bytes.
 */
#include "runtime/des.h"

#include <mbedtls/des.h>
#include <mbedtls/platform_util.h>

#include <cstring>

namespace r7k {
namespace {

// Copies the input into a work buffer and pads it when its length is no multiple of 8.
size_t PrepareBlocks(uint8_t* work, const uint8_t* in, size_t length) {
  if (length) std::memcpy(work, in, length);
  // PadIso9797M2 advances the local length, so the padded size is returned. For example, 13 bytes
  // gain 0x80 and two zeros and give 16, while 16 or 0 bytes stay as they are.
  if (length % 8 != 0) PadIso9797M2(work, length);
  return length;
}

// CBC chaining value over the data padded with method 2, single DES with `key` (K1). Returns
// false for over-long input.
bool CbcMacChain(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, size_t length, uint8_t chain[8]) {
  if (length > kMaxMacInput || (length && !data)) return false;
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  mbedtls_des_setkey_enc(&ctx, key);
  std::memcpy(chain, iv, 8);
  // full covers whole blocks only. The last block, partial or empty, is built below with its 0x80
  // marker, so the MAC always pads. A 16-byte input is chained over three blocks, the third being
  // 80 00 00 00 00 00 00 00.
  size_t full = length / 8 * 8;
  for (size_t i = 0; i < full; i += 8) {
    for (size_t j = 0; j < 8; ++j) chain[j] ^= data[i + j];
    mbedtls_des_crypt_ecb(&ctx, chain, chain);
  }
  uint8_t last[8] = {};
  size_t rest = length - full;
  if (rest) std::memcpy(last, data + full, rest);
  last[rest] = 0x80;
  for (size_t j = 0; j < 8; ++j) chain[j] ^= last[j];
  mbedtls_des_crypt_ecb(&ctx, chain, chain);
  mbedtls_des_free(&ctx);
  return true;
}

}  // namespace

void DesEncryptBlock(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]) {
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  mbedtls_des_setkey_enc(&ctx, key);
  mbedtls_des_crypt_ecb(&ctx, in, out);
  mbedtls_des_free(&ctx);
}

void DesDecryptBlock(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]) {
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  mbedtls_des_setkey_dec(&ctx, key);
  mbedtls_des_crypt_ecb(&ctx, in, out);
  mbedtls_des_free(&ctx);
}

void PadIso9797M2(uint8_t* buffer, size_t& length) {
  buffer[length++] = 0x80;
  while (length % 8 != 0) buffer[length++] = 0x00;
}

size_t DesEncryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[8]) {
  if (length > kMaxDesEcbInput) return 0;
  uint8_t work[kMaxDesEcbInput + 8];
  size_t n = PrepareBlocks(work, in, length);
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  mbedtls_des_setkey_enc(&ctx, key);
  // out must hold n bytes, up to 7 more than length. A return of 0 means the input was empty or
  // longer than kMaxDesEcbInput.
  for (size_t i = 0; i < n; i += 8) mbedtls_des_crypt_ecb(&ctx, work + i, out + i);
  mbedtls_des_free(&ctx);
  mbedtls_platform_zeroize(work, sizeof work);
  return n;
}

namespace {
// Two-key triple DES over the padded copy of the input, one direction.
size_t TripleDesEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16], bool encrypt) {
  if (length > kMaxTripleDesEcbInput) return 0;
  uint8_t work[kMaxTripleDesEcbInput + 8];
  size_t n = PrepareBlocks(work, in, length);
  mbedtls_des3_context ctx;
  mbedtls_des3_init(&ctx);
  if (encrypt) mbedtls_des3_set2key_enc(&ctx, key);
  else mbedtls_des3_set2key_dec(&ctx, key);
  // Each 8-byte block is handled on its own with no chaining, so equal input blocks give equal
  // output blocks.
  for (size_t i = 0; i < n; i += 8) mbedtls_des3_crypt_ecb(&ctx, work + i, out + i);
  mbedtls_des3_free(&ctx);
  mbedtls_platform_zeroize(work, sizeof work);
  return n;
}
}  // namespace

size_t TripleDesEncryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]) {
  return TripleDesEcb(out, in, length, key, true);
}

size_t TripleDesDecryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]) {
  return TripleDesEcb(out, in, length, key, false);
}

bool DesMac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, size_t length, uint8_t mac[4]) {
  uint8_t chain[8];
  if (!CbcMacChain(key, iv, data, length, chain)) return false;
  // Only the first 4 of the 8 chain bytes form the MAC.
  std::memcpy(mac, chain, 4);
  return true;
}

bool RetailMac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, size_t length, uint8_t mac[4]) {
  uint8_t chain[8];
  if (!CbcMacChain(key, iv, data, length, chain)) return false;
  // The last block is already E(K1); finish it with D(K2) and E(K1).
  DesDecryptBlock(chain, key + 8, chain);
  // key, not key + 8, is K1 again, so the 16-byte key gives the E(K1), D(K2), E(K1) sequence on
  // the final block.
  DesEncryptBlock(chain, key, chain);
  std::memcpy(mac, chain, 4);
  return true;
}

}  // namespace r7k
