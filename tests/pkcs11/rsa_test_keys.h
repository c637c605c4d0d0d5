#pragma once
// RSA keys for the key-object tests, made with OpenSSL once per process: ordinary keys, and keys
// whose private numbers are shorter than their usual length (a private exponent two bytes short,
// a CRT exponent and a coefficient one byte short), which a key writer must still take.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <map>
#include <vector>

#include "key_test_util.h"
#include "support/rsa_reference.h"

namespace r7k::test {

struct RsaNumbers {
  Bytes n, e, d, p, q, dp, dq, qi;
  size_t k() const { return n.size(); }
};

inline Bytes BnToBytes(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

inline RsaNumbers NumbersOf(const EVP_PKEY* key) {
  return {BnBytes(key, OSSL_PKEY_PARAM_RSA_N),         BnBytes(key, OSSL_PKEY_PARAM_RSA_E),
          BnBytes(key, OSSL_PKEY_PARAM_RSA_D),         BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
          BnBytes(key, OSSL_PKEY_PARAM_RSA_FACTOR2),   BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
          BnBytes(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), BnBytes(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

inline const RsaNumbers& GeneratedKey(unsigned bits) {
  static std::map<unsigned, RsaNumbers> cache;  // entries stay where they are
  auto it = cache.find(bits);
  if (it != cache.end()) return it->second;
  EVP_PKEY* key = EVP_RSA_gen(bits);
  RsaNumbers& numbers = cache[bits];
  numbers = NumbersOf(key);
  EVP_PKEY_free(key);
  return numbers;
}

// All numbers of the key of p, q and e (D = e^-1 mod (p-1)(q-1)); false when e is no exponent.
inline bool CompleteKey(const BIGNUM* p, const BIGNUM* q, const BIGNUM* e, RsaNumbers& out) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *n = BN_new(), *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(), *d = BN_new(), *dp = BN_new(), *dq = BN_new(),
         *qi = BN_new();
  BN_mul(n, p, q, ctx);
  BN_sub(p1, p, BN_value_one());
  BN_sub(q1, q, BN_value_one());
  BN_mul(phi, p1, q1, ctx);
  const bool ok = BN_mod_inverse(d, e, phi, ctx) != nullptr && BN_mod(dp, d, p1, ctx) && BN_mod(dq, d, q1, ctx) &&
                  BN_mod_inverse(qi, q, p, ctx) != nullptr;
  if (ok) {
    out = {BnToBytes(n), BnToBytes(e),  BnToBytes(d),  BnToBytes(p),
           BnToBytes(q), BnToBytes(dp), BnToBytes(dq), BnToBytes(qi)};
  }
  for (BIGNUM* b : {n, p1, q1, phi, d, dp, dq, qi}) BN_free(b);
  BN_CTX_free(ctx);
  return ok;
}

// A 1024-bit key whose private exponent is two bytes shorter than the modulus: the public
// exponent is searched upwards from 65537 until its inverse is that short.
inline const RsaNumbers& ShortExponentKey() {
  static RsaNumbers key = [] {
    BIGNUM *p = BN_new(), *q = BN_new(), *e = BN_new();
    BN_generate_prime_ex(p, 512, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(q, 512, 0, nullptr, nullptr, nullptr);
    RsaNumbers out;
    for (BN_set_word(e, 65537);; BN_add_word(e, 2)) {
      if (CompleteKey(p, q, e, out) && out.k() == 128 && out.d.size() <= 126) break;
    }
    BN_free(p);
    BN_free(q);
    BN_free(e);
    return out;
  }();
  return key;
}

// A 2048-bit key whose coefficient and first CRT exponent are one byte short: q is made as the
// inverse of a short coefficient modulo p, and e is searched until D mod (p-1) is short.
inline const RsaNumbers& ShortCrtKey() {
  static RsaNumbers key = [] {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *p = BN_new(), *q = BN_new(), *x = BN_new(), *e = BN_new(), *floor = BN_new();
    // Both primes at least 1.5 * 2^1023, so that the modulus has 2048 bits.
    BN_set_word(floor, 3);
    BN_lshift(floor, floor, 1022);
    do {
      BN_generate_prime_ex(p, 1024, 0, nullptr, nullptr, nullptr);
    } while (BN_cmp(p, floor) < 0);
    for (;;) {
      BN_rand(x, 127 * 8, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY);
      if (BN_mod_inverse(q, x, p, ctx) == nullptr || BN_cmp(q, floor) < 0 || !BN_is_odd(q)) continue;
      if (BN_check_prime(q, ctx, nullptr) == 1) break;
    }
    RsaNumbers out;
    for (BN_set_word(e, 65537);; BN_add_word(e, 2)) {
      if (CompleteKey(p, q, e, out) && out.k() == 256 && out.dp.size() < 128 && out.qi.size() < 128) break;
    }
    for (BIGNUM* b : {p, q, x, e, floor}) BN_free(b);
    BN_CTX_free(ctx);
    return out;
  }();
  return key;
}

// The PKCS#1 type-1 block of k bytes around the data.
inline Bytes Type1Block(size_t k, const Bytes& data) {
  Bytes b(k, 0xFF);
  b[0] = 0;
  b[1] = 1;
  b[k - data.size() - 1] = 0;
  std::copy(data.begin(), data.end(), b.end() - data.size());
  return b;
}

}  // namespace r7k::test
