/*
 * Computes Diffie-Hellman values with OpenSSL bignums and EVP keys. GenerateKeyPair reads
 * CKA_PRIME and CKA_BASE from the object itself and keeps its results in members for the getters.
 * The static Derive reads everything from the base key it is given and writes only the secret.
 * Big-endian attribute bytes become BIGNUMs through ToBn, and results come back as minimal
 * big-endian bytes through FromBn.
 */
#include "pkcs11/dh_key_object.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <memory>

#include "runtime/random.h"

namespace r7k {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn ToBn(const uint8_t* p, size_t n, bool secret) {
  // Secret values are allocated in OpenSSL's secure heap, and BnFree clears both kinds when it
  // frees them.
  BIGNUM* b = secret ? BN_secure_new() : BN_new();
  if (b != nullptr && BN_bin2bn(p, static_cast<int>(n), b) == nullptr) {
    BN_clear_free(b);
    b = nullptr;
  }
  return Bn(b);
}

SecureBytes FromBn(const BIGNUM* b) {
  // The output is minimal big-endian: leading zeros are not kept, and zero gives an empty buffer.
  SecureBytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

const CAttribute* Present(const Obj_base& key, CK_ATTRIBUTE_TYPE type) {
  const CAttribute* a = key.FindAttribute(type);
  // A missing attribute and an empty one are treated alike.
  return a != nullptr && a->Length() != 0 ? a : nullptr;
}

// A DH key of the library from the group and one of the values.
EVP_PKEY* MakeKey(const BIGNUM* p, const BIGNUM* g, const char* valueName, const BIGNUM* value, int selection) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return nullptr;
  OSSL_PARAM* params = nullptr;
  if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, valueName, value) == 1) {
    params = OSSL_PARAM_BLD_to_param(bld);
  }
  OSSL_PARAM_BLD_free(bld);
  if (params == nullptr) return nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* key = nullptr;
  // The selection tells OpenSSL whether the params carry a key pair (our private value) or only a
  // public value (the peer's).
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return key;
}

}  // namespace

CDhKeyObject::CDhKeyObject(uint32_t slotId, bool isPrivate) : CAsymKeyBase(slotId, 0xFF), m_isPrivate(isPrivate) {
  SetClassName(u"DH Private Key Object");
}

CK_RV CDhKeyObject::InitDefaultAttributes() {
  // Both halves of a DH pair carry the private key's attributes, private and extractable.
  CKeyDefaults d(CKO_PRIVATE_KEY, CKK_DH);
  d.Ulong(CKA_CLASS, m_isPrivate ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY)
      .Bool(CKA_DERIVE, true)
      .Bool(CKA_SENSITIVE, false)
      .Bool(CKA_UNWRAP, false)
      .Bool(CKA_EXTRACTABLE, true)
      .Empty(CKA_PRIME)
      .Empty(CKA_BASE)
      .Empty(CKA_VALUE)
      .Empty(CKA_VALUE_BITS);
  return d.LoadInto(*this);
}

bool CDhKeyObject::GenerateKeyPair() {
  // The outputs are emptied first so a failure leaves no stale pair behind; m_p and m_g are
  // replaced only on success.
  m_x.clear();
  m_gx.clear();
  const CAttribute* prime = Present(*this, CKA_PRIME);
  const CAttribute* base = Present(*this, CKA_BASE);
  if (prime == nullptr || base == nullptr) return false;
  Bn p = ToBn(prime->Value(), prime->Length(), false), g = ToBn(base->Value(), base->Length(), false);
  SecureBytes x(kDhPrivateValueLength);
  // A prime of 0 or 1 gives no usable group, and a short random read fails the whole call.
  if (!p || !g || BN_is_zero(p.get()) || BN_is_one(p.get()) || RandomBytes(x.data(), x.size()) != x.size())
    return false;
  Bn bx = ToBn(x.data(), x.size(), true);
  Bn gx(BN_new());
  BN_CTX* ctx = BN_CTX_secure_new();
  // Constant-time exponentiation on a secure context keeps the timing independent of the private
  // value.
  const bool ok = bx && gx && ctx && BN_mod_exp_mont_consttime(gx.get(), g.get(), bx.get(), p.get(), ctx, nullptr) == 1;
  BN_CTX_free(ctx);
  if (!ok) return false;
  // Prime and base are stored in minimal form, so any leading zero bytes of the attributes are
  // dropped.
  m_p = FromBn(p.get());
  m_g = FromBn(g.get());
  m_x = std::move(x);
  m_gx = FromBn(gx.get());
  return true;
}

CK_RV CDhKeyObject::Derive(const Obj_base& baseKey, const uint8_t* peer, size_t peerLength, SecureBytes& secret) {
  secret.clear();
  if (peer == nullptr || peerLength == 0) return CKR_MECHANISM_PARAM_INVALID;
  const CAttribute* prime = Present(baseKey, CKA_PRIME);
  const CAttribute* base = Present(baseKey, CKA_BASE);
  const CAttribute* value = Present(baseKey, CKA_VALUE);
  if (prime == nullptr || base == nullptr || value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  Bn p = ToBn(prime->Value(), prime->Length(), false), g = ToBn(base->Value(), base->Length(), false),
     x = ToBn(value->Value(), value->Length(), true), y = ToBn(peer, peerLength, false);
  // Any failed conversion is reported as a memory failure, not as a bad value.
  if (!p || !g || !x || !y) return CKR_HOST_MEMORY;
  EVP_PKEY* own = MakeKey(p.get(), g.get(), OSSL_PKEY_PARAM_PRIV_KEY, x.get(), EVP_PKEY_KEYPAIR);
  EVP_PKEY* other = MakeKey(p.get(), g.get(), OSSL_PKEY_PARAM_PUB_KEY, y.get(), EVP_PKEY_PUBLIC_KEY);
  CK_RV rv = CKR_FUNCTION_FAILED;
  EVP_PKEY_CTX* ctx = own != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr) : nullptr;
  if (own != nullptr && other != nullptr && ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1) {
    // The peer value is range-checked here.
    if (EVP_PKEY_derive_set_peer(ctx, other) != 1) {
      rv = CKR_MECHANISM_PARAM_INVALID;
    } else {
      size_t length = 0;
      // The first call asks for the largest length and the second writes the secret; the buffer is
      // then trimmed to what was written.
      if (EVP_PKEY_derive(ctx, nullptr, &length) == 1) {
        SecureBytes out(length);
        if (EVP_PKEY_derive(ctx, out.data(), &length) == 1) {
          out.resize(length);
          secret = std::move(out);
          rv = CKR_OK;
        }
      }
    }
  }
  // The OpenSSL free functions accept null, so every path ends here whatever failed.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(own);
  EVP_PKEY_free(other);
  return rv;
}

}  // namespace r7k
