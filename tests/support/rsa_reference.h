#pragma once
// RSA checks done with the cipher library, independent of the token code under test.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace r7k::test {

// Raw RSA with the public key: the check of what a token computed with the private one.
inline std::vector<uint8_t> PublicOperation(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e,
                                            const std::vector<uint8_t>& block) {
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM* bx = BN_bin2bn(block.data(), static_cast<int>(block.size()), nullptr);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* r = BN_new();
  BN_mod_exp(r, bx, be, bn, ctx);
  std::vector<uint8_t> out(n.size());
  BN_bn2binpad(r, out.data(), static_cast<int>(out.size()));
  for (BIGNUM* b : {bn, be, bx, r}) BN_free(b);
  BN_CTX_free(ctx);
  return out;
}

// A k-byte block below any k-byte modulus (it starts 00 01).
inline std::vector<uint8_t> RsaTestBlock(size_t k) {
  std::vector<uint8_t> b(k);
  for (size_t i = 0; i < k; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
  b[0] = 0x00;
  b[1] = 0x01;
  return b;
}

// One number of a key (OSSL_PKEY_PARAM_RSA_*), big-endian without leading zeros.
inline std::vector<uint8_t> BnBytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

}  // namespace r7k::test
