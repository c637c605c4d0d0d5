/*
 * Provides the card's symmetric and RSA primitives on two libraries: mbedtls for single and
 * two-key triple DES, and OpenSSL for AES, MD5, big-number RSA arithmetic and key generation, with
 * the kernel's getrandom supplying random bytes. A private BlockCipher holds one DES or 3DES
 * context keyed for one direction; Ecb and Mac both drive it block by block, and Mac pads the data
 * with PadM2 first. Big numbers pass between big-endian byte vectors and BIGNUMs through ToBn and
 * FromBn, and FromBn's width argument sets the left zero padding of every RSA result. No state is
 * kept between calls: each function creates and frees its own contexts.
 */
#include "vtoken/engine/card_crypto.h"

#include <mbedtls/des.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace r7k::vtoken::crypto {
namespace {

// Zeroes the number before freeing it, so private exponents and factors do not stay in freed
// memory.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// Reads the bytes as an unsigned big-endian number, so an empty vector gives zero; the pointer is
// null only when OpenSSL cannot allocate.
Bn ToBn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }

// Writes v big-endian into exactly width bytes, with zeros on the left. It returns false when v
// needs more bytes, for example 129 bytes for width 128, and out is then left untouched.
bool FromBn(const BIGNUM* v, size_t width, Bytes& out) {
  if (static_cast<size_t>(BN_num_bytes(v)) > width) return false;
  out.assign(width, 0);
  return BN_bn2binpad(v, out.data(), static_cast<int>(width)) == static_cast<int>(width);
}

// One DES or two-key triple-DES block operation.
class BlockCipher {
 public:
  // A 16-byte key selects two-key triple DES; any other length is keyed as single DES from the
  // first 8 bytes, so callers check the length before constructing.
  BlockCipher(const uint8_t* key, size_t keyLength, bool encrypt) : m_triple(keyLength == 16) {
    mbedtls_des_init(&m_des);
    mbedtls_des3_init(&m_des3);
    if (m_triple) {
      encrypt ? mbedtls_des3_set2key_enc(&m_des3, key) : mbedtls_des3_set2key_dec(&m_des3, key);
    } else {
      encrypt ? mbedtls_des_setkey_enc(&m_des, key) : mbedtls_des_setkey_dec(&m_des, key);
    }
  }
  // Frees both contexts, which is valid because the constructor initialised both whichever one it
  // keyed.
  ~BlockCipher() {
    mbedtls_des_free(&m_des);
    mbedtls_des3_free(&m_des3);
  }
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;
  // Processes one 8-byte block in the direction chosen at construction; Mac passes the same buffer
  // as in and out.
  void Block(const uint8_t in[8], uint8_t out[8]) {
    m_triple ? mbedtls_des3_crypt_ecb(&m_des3, in, out) : mbedtls_des_crypt_ecb(&m_des, in, out);
  }

 private:
  bool m_triple;
  mbedtls_des_context m_des;
  mbedtls_des3_context m_des3;
};

// Rejects key lengths other than 8 or 16, and data that is not whole blocks, before writing any
// output. Zero-length data passes and writes nothing. Each block is processed on its own, without
// chaining.
bool Ecb(const uint8_t* key, size_t keyLength, const uint8_t* in, size_t length, uint8_t* out, bool encrypt) {
  if ((keyLength != 8 && keyLength != 16) || length % 8 != 0) return false;
  BlockCipher cipher(key, keyLength, encrypt);
  for (size_t i = 0; i < length; i += 8) cipher.Block(in + i, out + i);
  return true;
}

}  // namespace

// Always appends 0x80 and then zeros up to a multiple of 8: 5 bytes become 8, 8 bytes become 16,
// and empty input becomes the single block 80 00 00 00 00 00 00 00.
Bytes PadM2(const uint8_t* data, size_t length) {
  Bytes out(data, data + length);
  out.push_back(0x80);
  while (out.size() % 8) out.push_back(0);
  return out;
}

// Strips trailing zeros, then requires an 0x80 and removes it, so 41 00 80 00 00 becomes 41 00.
// When it returns false, the trailing zeros have already been removed from data.
bool UnpadM2(Bytes& data) {
  while (!data.empty() && data.back() == 0) data.pop_back();
  if (data.empty() || data.back() != 0x80) return false;
  data.pop_back();
  return true;
}

// Fixes the direction of Ecb; the key-length and block-length checks are those of Ecb.
bool EcbEncrypt(const uint8_t* key, size_t keyLength, const uint8_t* in, size_t length, uint8_t* out) {
  return Ecb(key, keyLength, in, length, out, true);
}
bool EcbDecrypt(const uint8_t* key, size_t keyLength, const uint8_t* in, size_t length, uint8_t* out) {
  return Ecb(key, keyLength, in, length, out, false);
}

// Runs a CBC chain from the caller's IV over the padded data. With a 16-byte key, the final block
// is then put through the extra steps below. Empty data still yields a MAC over one padding block.
bool Mac(const uint8_t* key, size_t keyLength, const uint8_t iv[8], const uint8_t* data, size_t length,
         uint8_t out[8]) {
  if (keyLength != 8 && keyLength != 16) return false;
  const Bytes padded = PadM2(data, length);
  // Keys only the first 8 bytes, even for a 16-byte key, so the chain itself is always single DES.
  BlockCipher k1(key, 8, true);
  uint8_t chain[8];
  std::memcpy(chain, iv, 8);
  for (size_t i = 0; i < padded.size(); i += 8) {
    for (int j = 0; j < 8; ++j) chain[j] ^= padded[i + j];
    k1.Block(chain, chain);
  }
  if (keyLength == 16) {  // retail MAC: the last block further through D(K2) then E(K1)
    BlockCipher k2(key + 8, 8, false);
    k2.Block(chain, chain);
    k1.Block(chain, chain);
  }
  std::memcpy(out, chain, 8);
  return true;
}

// The key length picks the variant, 16 or 32 bytes, so a 24-byte key returns false. Padding is
// switched off, so the data must be whole 16-byte blocks and the output has the input's length.
// Zero-length input returns true before any context is created.
bool Aes(const uint8_t* key, size_t keyLength, bool cbc, bool encrypt, const uint8_t* in, size_t length, uint8_t* out) {
  if (length % 16 != 0) return false;
  const EVP_CIPHER* type = nullptr;
  if (keyLength == 16) type = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  if (keyLength == 32) type = cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  if (!type) return false;
  if (length == 0) return true;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // CBC always starts from this zero IV; ECB passes no IV.
  static const uint8_t kZeroIv[16] = {};
  int produced = 0, tail = 0;
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), type, nullptr, key, cbc ? kZeroIv : nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out, &produced, in, static_cast<int>(length)) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out + produced, &tail) == 1;
  // The update and final calls must together produce exactly the input length.
  return ok && static_cast<size_t>(produced + tail) == length;
}

// Any digest failure gives 16 zero bytes rather than an empty vector, so callers always receive 16
// bytes.
Bytes Md5(const uint8_t* data, size_t length) {
  Bytes out(16);
  unsigned int size = 0;
  if (EVP_Digest(data, length, out.data(), &size, EVP_md5(), nullptr) != 1 || size != 16) out.assign(16, 0);
  return out;
}

// Loops because getrandom may return fewer bytes than asked for. EINTR is retried; any other error
// aborts the process, since a void return cannot report failure.
void RandomBytes(uint8_t* out, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = getrandom(out + done, length - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel has no entropy source: nothing sensible to answer with
    }
    done += static_cast<size_t>(got);
  }
}

// Returns true for length 0.
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

// Computes x^d mod n with constant-time Montgomery exponentiation, which needs an odd modulus, so
// a zero or even n returns false. The result width ignores leading zero bytes of n: an n given as
// 129 bytes starting with 00 yields 128 bytes.
bool RsaPrivate(const Bytes& n, const Bytes& d, const Bytes& x, Bytes& out) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn bn = ToBn(n), bd = ToBn(d), bx = ToBn(x), r(BN_new());
  if (!ctx || !bn || !bd || !bx || !r || BN_is_zero(bn.get()) || !BN_is_odd(bn.get())) return false;
  if (!BN_mod_exp_mont_consttime(r.get(), bx.get(), bd.get(), bn.get(), ctx.get(), nullptr)) return false;
  return FromBn(r.get(), SignificantLength(n), out);
}

// Uses Garner recombination of the CRT parts, with n used only for the output width. For example,
// p=5, q=3, dp=3, dq=1, qinv=2 and x=7 give m1=3, m2=1, h=2·(3−1) mod 5=4 and a result of
// 1+4·3=13, which equals 7^3 mod 15.
bool RsaPrivateCrt(const Bytes& n, const Bytes& p, const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv,
                   const Bytes& x, Bytes& out) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn bp = ToBn(p), bq = ToBn(q), bdp = ToBn(dp), bdq = ToBn(dq), bqi = ToBn(qinv), bx = ToBn(x);
  Bn m1(BN_new()), m2(BN_new()), h(BN_new()), t(BN_new());
  if (!ctx || !bp || !bq || !bdp || !bdq || !bqi || !bx || !m1 || !m2 || !h || !t) return false;
  // p and q must be odd and different from 1.
  if (!BN_is_odd(bp.get()) || !BN_is_odd(bq.get()) || BN_is_one(bp.get()) || BN_is_one(bq.get())) return false;
  // m1 = x^dp mod p, m2 = x^dq mod q, h = qinv (m1 - m2) mod p, result = m2 + h q
  if (!BN_nnmod(t.get(), bx.get(), bp.get(), ctx.get()) ||
      !BN_mod_exp_mont_consttime(m1.get(), t.get(), bdp.get(), bp.get(), ctx.get(), nullptr) ||
      !BN_nnmod(t.get(), bx.get(), bq.get(), ctx.get()) ||
      !BN_mod_exp_mont_consttime(m2.get(), t.get(), bdq.get(), bq.get(), ctx.get(), nullptr) ||
      !BN_mod_sub(t.get(), m1.get(), m2.get(), bp.get(), ctx.get()) ||
      !BN_mod_mul(h.get(), t.get(), bqi.get(), bp.get(), ctx.get()) || !BN_mul(t.get(), h.get(), bq.get(), ctx.get()) ||
      !BN_add(m1.get(), t.get(), m2.get()))
    return false;
  // m2 + h·q is below p·q, so it fits n's width when n = p·q; otherwise FromBn returns false.
  return FromBn(m1.get(), SignificantLength(n), out);
}

// 00 00 01 02 gives 2; an empty or all-zero vector gives 0.
size_t SignificantLength(const Bytes& v) {
  size_t i = 0;
  while (i < v.size() && v[i] == 0) ++i;
  return v.size() - i;
}

// Compares the significant lengths first and then the significant bytes, so 00 FF < 01 00 because
// 1 byte < 2 bytes. Two zeros compare as not less.
bool LessThan(const Bytes& a, const Bytes& b) {
  const size_t la = SignificantLength(a), lb = SignificantLength(b);
  if (la != lb) return la < lb;
  return std::memcmp(a.data() + (a.size() - la), b.data() + (b.size() - lb), la) < 0;
}

// Returns the product at its minimal byte length. The result is empty on failure and also for a
// zero product, because BN_num_bytes of zero is 0.
Bytes Multiply(const Bytes& a, const Bytes& b) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn ba = ToBn(a), bb = ToBn(b), r(BN_new());
  Bytes out;
  if (ctx && ba && bb && r && BN_mul(r.get(), ba.get(), bb.get(), ctx.get()))
    FromBn(r.get(), static_cast<size_t>(BN_num_bytes(r.get())), out);
  return out;
}

// Generates the key through the EVP provider API, leaving the public exponent at the library
// default. Each parameter is read as a BIGNUM and copied big-endian at its minimal width; when a
// read fails, the fields already filled keep their values.
bool RsaGenerate(unsigned bits, RsaKeyMaterial& key) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  struct Part {
    const char* name;
    Bytes* out;
  } parts[] = {{OSSL_PKEY_PARAM_RSA_N, &key.n},          {OSSL_PKEY_PARAM_RSA_E, &key.e},
               {OSSL_PKEY_PARAM_RSA_D, &key.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &key.p},
               {OSSL_PKEY_PARAM_RSA_FACTOR2, &key.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &key.dp},
               {OSSL_PKEY_PARAM_RSA_EXPONENT2, &key.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &key.qinv}};
  for (const Part& part : parts) {
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(pkey.get(), part.name, &v) != 1) return false;
    // Owning the copy clears and frees it on every path, including the early return below.
    Bn owned(v);
    if (!FromBn(v, static_cast<size_t>(BN_num_bytes(v)), *part.out)) return false;
  }
  return true;
}

}  // namespace r7k::vtoken::crypto
