#include "runtime/des.h"

#include <mbedtls/des.h>

#include <algorithm>
#include <cstring>

namespace r7k {
namespace {

constexpr size_t kMaxDesInput = 128;
constexpr size_t kMaxTripleDesInput = 256;

// Copies the input into a work buffer and pads it when its length is no multiple of 8.
size_t PrepareBlocks(uint8_t* work, const uint8_t* in, size_t length, size_t maxInput) {
  length = std::min(length, maxInput);
  if (length) std::memcpy(work, in, length);
  if (length % 8 != 0) PadIso9797M2(work, length);
  return length;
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
  uint8_t work[kMaxDesInput + 8];
  size_t n = PrepareBlocks(work, in, length, kMaxDesInput);
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  mbedtls_des_setkey_enc(&ctx, key);
  for (size_t i = 0; i < n; i += 8) mbedtls_des_crypt_ecb(&ctx, work + i, out + i);
  mbedtls_des_free(&ctx);
  return n;
}

size_t TripleDesEncryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]) {
  uint8_t work[kMaxTripleDesInput + 8];
  size_t n = PrepareBlocks(work, in, length, kMaxTripleDesInput);
  mbedtls_des3_context ctx;
  mbedtls_des3_init(&ctx);
  mbedtls_des3_set2key_enc(&ctx, key);
  for (size_t i = 0; i < n; i += 8) mbedtls_des3_crypt_ecb(&ctx, work + i, out + i);
  mbedtls_des3_free(&ctx);
  return n;
}

size_t TripleDesDecryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]) {
  uint8_t work[kMaxTripleDesInput + 8];
  size_t n = PrepareBlocks(work, in, length, kMaxTripleDesInput);
  mbedtls_des3_context ctx;
  mbedtls_des3_init(&ctx);
  mbedtls_des3_set2key_dec(&ctx, key);
  for (size_t i = 0; i < n; i += 8) mbedtls_des3_crypt_ecb(&ctx, work + i, out + i);
  mbedtls_des3_free(&ctx);
  return n;
}

}  // namespace r7k
