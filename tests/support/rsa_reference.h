#pragma once
// RSA checks done with the cipher library, independent of the token code under test.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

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

// An RSA key of the cipher library from its numbers (big-endian): a public key, or a key pair when
// the private exponent is given. The caller frees it; null when the numbers make no key.
inline EVP_PKEY* RsaKeyFromNumbers(const std::vector<uint8_t>& n, const std::vector<uint8_t>& e,
                                   const std::vector<uint8_t>& d = {}) {
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BIGNUM* bd = d.empty() ? nullptr : BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  if (bd) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, bd);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) <= 0 ||
      EVP_PKEY_fromdata(ctx, &key, bd ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  BN_free(bd);
  return key;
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
