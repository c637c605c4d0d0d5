/*
 * Helpers shared by the provider's key tests. Small builders make byte patterns and text. RAII
 * wrappers hold OpenSSL keys and certificates, and free functions move RSA keys between OpenSSL
 * and the provider's blob formats. OpenSSL also signs, verifies, decrypts and digests here as an
 * independent check, and a throwaway EC CA issues X.509 certificates. The CspKeysTest fixture
 * wraps the CP* entry points in two-call length patterns that return a CspCall. Each wrapper takes
 * an optional CspCall pointer: with it the caller checks an expected failure, without it the
 * wrapper expects success. The object helpers lock a slot to reach PKCS#11 containers, handles and
 * attributes directly.
 */
#pragma once
// What the provider's key tests share: OpenSSL's side of the blobs, signatures and certificates, a
// throwaway CA, and the fixture with the prepared tokens.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csp/csp_context.h"
#include "csp/key_blobs.h"
#include "module/library_context.h"
#include "pkcs11/session.h"
#include "pkcs11/slot.h"
#include "platform/bytes.h"
#include "support/csp_fixture.h"
#include "support/rsa_reference.h"
#include "support/settings_writer.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k::keytest {

using namespace capi;
using test::CspCall;
using test::CspFixture;
using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(size_t n, uint8_t seed = 3) {
  Bytes b(n);
  // Each byte is i * 31 + seed, wrapped to 8 bits; for example Pattern(3, 9) is {9, 40, 71}.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

inline Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

template <class B>
inline Bytes Plain(const B& b) {
  return Bytes(b.begin(), b.end());
}

inline Bytes Text(const std::string& s, bool nul) {
  Bytes b(s.begin(), s.end());
  // `nul` adds the terminating zero that ids and container names carry; labels are compared
  // without it.
  if (nul) b.push_back(0);
  return b;
}

// ---- OpenSSL's side

struct PKey {
  explicit PKey(EVP_PKEY* k = nullptr) : key(k) {}
  PKey(PKey&& o) noexcept : key(o.key) { o.key = nullptr; }
  PKey& operator=(PKey&& o) noexcept {
    // The move assignment swaps rather than frees, so the key this object held before is freed
    // when `o` is destroyed.
    std::swap(key, o.key);
    return *this;
  }
  ~PKey() { EVP_PKEY_free(key); }
  EVP_PKEY* key;
};

struct Cert {
  explicit Cert(X509* c = nullptr) : x509(c) {}
  Cert(Cert&& o) noexcept : x509(o.x509) { o.x509 = nullptr; }
  ~Cert() { X509_free(x509); }
  Bytes Der() const {
    // The first i2d_X509 call, with a null output, only measures the encoding. The second writes
    // it and moves `p` past the end, so `der` itself still points at the start.
    Bytes der(static_cast<size_t>(i2d_X509(x509, nullptr)));
    unsigned char* p = der.data();
    i2d_X509(x509, &p);
    return der;
  }
  X509* x509;
};

// The blob of an OpenSSL RSA key, made with the provider's builder (checked on its own elsewhere).
inline Bytes PrivateBlobOf(const PKey& k, ALG_ID alg) {
  csp::RsaPrivateKeyParts parts;
  parts.algId = alg;
  // Each RSA number is read from OpenSSL by parameter name and copied into SecureBytes; the
  // provider's own builder then lays out the blob.
  parts.bitLength = static_cast<uint32_t>(EVP_PKEY_get_bits(k.key));
  auto number = [&](const char* name) {
    const Bytes b = test::BnBytes(k.key, name);
    return SecureBytes(b.begin(), b.end());
  };
  parts.modulus = number(OSSL_PKEY_PARAM_RSA_N);
  parts.publicExponent = number(OSSL_PKEY_PARAM_RSA_E);
  parts.privateExponent = number(OSSL_PKEY_PARAM_RSA_D);
  parts.prime1 = number(OSSL_PKEY_PARAM_RSA_FACTOR1);
  parts.prime2 = number(OSSL_PKEY_PARAM_RSA_FACTOR2);
  parts.exponent1 = number(OSSL_PKEY_PARAM_RSA_EXPONENT1);
  parts.exponent2 = number(OSSL_PKEY_PARAM_RSA_EXPONENT2);
  parts.coefficient = number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  return Plain(csp::BuildPrivateKeyBlob(parts));
}

inline Bytes PublicBlobOf(const PKey& k, ALG_ID alg) {
  const Bytes n = test::BnBytes(k.key, OSSL_PKEY_PARAM_RSA_N);
  // The exponent passed is a fixed 65537, not the key's own, so the blob is right only for keys
  // with that exponent.
  return csp::BuildPublicKeyBlob(alg, n.data(), n.size(), 65537);
}

// The RSA public key of a public-key blob.
inline PKey KeyOfPublicBlob(const Bytes& blob) {
  csp::RsaPublicKeyParts parts;
  // A nonzero parse result gives an empty PKey whose key is null; callers assert on that.
  if (csp::ParsePublicKeyBlob(blob.data(), blob.size(), parts) != 0) return PKey();
  EVP_PKEY* key = test::RsaKeyFromNumbers(parts.modulus, parts.publicExponent);
  return PKey(key);
}

inline bool OpenSslVerifies(const PKey& key, const EVP_MD* md, const Bytes& data, const Bytes& signatureLe) {
  // CryptoAPI returns signatures least significant byte first and OpenSSL expects the reverse, so
  // the bytes are reversed before verifying.
  const Bytes sig = Reversed(signatureLe);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key.key) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

inline Bytes OpenSslSign(const PKey& key, const EVP_MD* md, const Bytes& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The buffer starts at the key's maximum signature size and is trimmed to the length
  // EVP_DigestSign reports. The result stays in OpenSSL's big-endian order.
  size_t length = static_cast<size_t>(EVP_PKEY_get_size(key.key));
  Bytes sig(length);
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key.key);
  EVP_DigestSign(ctx, sig.data(), &length, data.data(), data.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(length);
  return sig;
}

inline Bytes OpenSslDecrypt(const PKey& key, const Bytes& block) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.key, nullptr);
  Bytes out(block.size());
  size_t length = out.size();
  // PKCS#1 v1.5 padding. The block is taken as it is, with no byte reversal, and any failure gives
  // an empty result.
  const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_decrypt(ctx, out.data(), &length, block.data(), block.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return {};
  out.resize(length);
  return out;
}

inline Bytes Digest(const EVP_MD* md, const Bytes& data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// A throwaway CA and the certificates it issues.
struct Ca {
  // The CA's key is a P-256 EC key, so its signature differs in kind from the RSA keys it
  // certifies.
  Ca() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  Cert Issue(EVP_PKEY* subjectKey, const std::string& subjectCn, const Bytes& serial) const {
    X509* cert = X509_new();
    // Version value 2 means an X.509 v3 certificate. The serial bytes are read as an unsigned
    // big-endian number, so a high first bit still gives a positive INTEGER.
    X509_set_version(cert, 2);
    BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    // The certificate is valid from one hour ago to one day ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    // An empty CN leaves the subject name empty, which is what the empty-subject refusal test
    // relies on.
    if (!subjectCn.empty()) {
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(subjectCn.c_str()), -1, -1, 0);
    }
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Throwaway CA"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, issuer);
    X509_NAME_free(issuer);
    X509_set_pubkey(cert, subjectKey);
    X509_sign(cert, key.key, EVP_sha256());
    return Cert(cert);
  }
  PKey key;
};

inline Cert SelfSigned(const PKey& k) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("Myself"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, which is what makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, k.key);
  X509_sign(cert, k.key, EVP_sha256());
  return Cert(cert);
}

// ---- The fixture

class CspKeysTest : public CspFixture {
 protected:
  static HCRYPTKEY Gen(HCRYPTPROV h, ALG_ID alg, DWORD flags, CspCall* call = nullptr) {
    HCRYPTKEY key = 0;
    // If `call` is given, a failure goes back to the caller and raises no test failure; in both
    // cases the handle is 0 when the call fails.
    const CspCall c = Run(CPGenKey(h, alg, flags, &key));
    if (call != nullptr) *call = c;
    else EXPECT_TRUE(c.ok) << std::hex << alg << " " << flags << " " << c.error;
    return c.ok ? key : 0;
  }

  static Bytes Export(HCRYPTPROV h, HCRYPTKEY key, HCRYPTKEY pub, DWORD type, CspCall* call = nullptr) {
    // The first call, with no buffer, asks only for the length. The buffer is filled with 0xEE and
    // trimmed to the length of the second call, so bytes the provider never wrote stay visible.
    DWORD length = 0;
    CspCall c = Run(CPExportKey(h, key, pub, type, 0, nullptr, &length));
    Bytes out;
    if (c.ok) {
      out.assign(length, 0xEE);
      c = Run(CPExportKey(h, key, pub, type, 0, out.data(), &length));
      out.resize(length);
    }
    if (call != nullptr) *call = c;
    else EXPECT_TRUE(c.ok) << std::hex << c.error;
    return c.ok ? out : Bytes();
  }

  static HCRYPTKEY Import(HCRYPTPROV h, const Bytes& blob, HCRYPTKEY pub = 0, CspCall* call = nullptr) {
    HCRYPTKEY key = 0;
    // The copy is compared after the call to catch any write into the caller's blob.
    const Bytes before = blob;
    const CspCall c = Run(CPImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), pub, 0, &key));
    // The caller's blob is never written to, whatever the outcome.
    EXPECT_EQ(blob, before);
    if (call != nullptr) *call = c;
    else EXPECT_TRUE(c.ok) << std::hex << c.error;
    return c.ok ? key : 0;
  }

  // The key value of a session key, from its plain-text blob.
  static Bytes KeyValue(HCRYPTPROV h, HCRYPTKEY key) {
    const Bytes blob = Export(h, key, 0, PLAINTEXTKEYBLOB);
    // A plain-text key blob is a BLOBHEADER (8 bytes) and a 4-byte key length; the key bytes
    // follow, including any salt. Shorter output gives an empty value.
    if (blob.size() < 12) return {};
    return Bytes(blob.begin() + 12, blob.end());
  }

  static CspCall Param(HCRYPTPROV h, HCRYPTKEY key, DWORD param, Bytes& out) {
    DWORD length = 0;
    // When the size query fails, `out` keeps whatever it held before, and the error goes back as
    // it is.
    CspCall c = Run(CPGetKeyParam(h, key, param, nullptr, &length, 0));
    if (!c.ok) return c;
    out.assign(length, 0xEE);
    c = Run(CPGetKeyParam(h, key, param, out.data(), &length, 0));
    out.resize(length);
    return c;
  }

  static DWORD Dword(HCRYPTPROV h, HCRYPTKEY key, DWORD param) {
    Bytes out;
    const CspCall c = Param(h, key, param, out);
    EXPECT_TRUE(c.ok) << "param " << param << " " << std::hex << c.error;
    EXPECT_EQ(out.size(), 4u);
    // A value that is not 4 bytes long comes back as 0xFFFFFFFF, so a wrong size also fails the
    // comparison.
    return out.size() == 4 ? platform::ByteReader::LoadU32Le(out.data()) : 0xFFFFFFFF;
  }

  static CspCall SetDword(HCRYPTPROV h, HCRYPTKEY key, DWORD param, DWORD value) {
    uint8_t bytes[4];
    platform::StoreU32Le(bytes, value);
    return Run(CPSetKeyParam(h, key, param, bytes, 0));
  }

  static HCRYPTHASH HashOf(HCRYPTPROV h, ALG_ID alg, const Bytes& data) {
    HCRYPTHASH hash = 0;
    // The caller owns the returned hash; Sign destroys the one it makes.
    EXPECT_TRUE(CPCreateHash(h, alg, 0, 0, &hash)) << std::hex << alg;
    EXPECT_TRUE(CPHashData(h, hash, data.data(), static_cast<DWORD>(data.size()), 0));
    return hash;
  }

  static Bytes Sign(HCRYPTPROV h, ALG_ID alg, const Bytes& data, DWORD keySpec, CspCall* call = nullptr) {
    const HCRYPTHASH hash = HashOf(h, alg, data);
    // 512 bytes hold a signature of up to 4096 bits; on failure the result is empty.
    Bytes sig(512);
    DWORD length = static_cast<DWORD>(sig.size());
    const CspCall c = Run(CPSignHash(h, hash, keySpec, nullptr, 0, sig.data(), &length));
    CPDestroyHash(h, hash);
    if (call != nullptr) *call = c;
    else EXPECT_TRUE(c.ok) << std::hex << c.error;
    sig.resize(c.ok ? length : 0);
    return sig;
  }

  std::shared_ptr<CContainerObject> ContainerOf(int token, const char* name) {
    CSlot* slot = SlotOf(token);
    if (slot == nullptr) return nullptr;
    // The slot lock is held only for the lookup. The shared_ptr keeps the container alive after
    // the lock is released.
    CSlotLockGuard guard(*slot);
    return slot->FindContainer(name);
  }
  CK_OBJECT_HANDLE Handle(int token, const char* container, int kind) {
    std::shared_ptr<CContainerObject> c = ContainerOf(token, container);
    // 0 stands for a missing container or a kind it does not hold, and the tests compare handles
    // against 0.
    return c ? c->GetHandle(kind) : 0;
  }
  std::shared_ptr<Obj_base> Object(int token, CK_OBJECT_HANDLE handle) {
    CSlot* slot = SlotOf(token);
    if (slot == nullptr || handle == 0) return nullptr;
    CSlotLockGuard guard(*slot);
    return slot->GetObjectByHandle(handle);
  }
  Bytes Attribute(int token, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    std::shared_ptr<Obj_base> o = Object(token, handle);
    const CAttribute* a = o ? o->FindAttribute(type) : nullptr;
    // A missing object or attribute gives an empty value, the same as an attribute that is empty.
    return a ? Bytes(a->Value(), a->Value() + a->Length()) : Bytes();
  }
  // Counts the commands the token's server has received so far; a test compares two counts to
  // prove the token was not asked.
  uint64_t Commands(int token = 1) { return Token(token).Server().Stats().commands; }
};

}  // namespace r7k::keytest
