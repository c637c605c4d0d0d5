/*
 * Builds OpenSSL keys, certificates, PKCS#7 bundles and PKCS#12 files in memory, and writes them
 * to disk for tests that need a file. Each key is held in a function-local static, so every call
 * in the program gets the same key object. Key and Cert are shared_ptr owners that release through
 * the OpenSSL free functions. MakeCert takes those keys and an optional issuer, and Der, Pem,
 * Pkcs7Bundle and Pkcs12 serialise the results. CorruptRsa and KeyNumber read an RSA key's numbers
 * through the provider parameter interface.
 */
#pragma once
// Keys, certificates, PKCS#7 bundles and PKCS#12 files made at run time with OpenSSL for the
// certificate import and the certificate page. Keys are made once per program and reused.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace r7k::test::certs {

// Lets shared_ptr release keys and certificates with OpenSSL's own free functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;
using Bytes = std::vector<uint8_t>;

// Takes ownership of the raw key; a null pointer gives an empty Key.
inline Key Wrap(EVP_PKEY* k) { return Key(k, KeyFree{}); }

// One key of each kind, made on first use.
inline Key RsaKey(unsigned bits) {
  // One key per bit size, kept for the life of the program.
  static std::map<unsigned, Key> keys;
  auto& k = keys[bits];
  // A failed generation leaves the entry empty, so the next call for that size tries again.
  if (!k) k = Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
  return k;
}
inline Key EcKey() {
  static Key k = Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  return k;
}
inline Key Ed25519Key() {
  static Key k = Wrap(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  return k;
}
inline Key DsaKey() {
  // Makes DSA domain parameters (1024-bit p, 160-bit q) first, then a key from them; both contexts
  // and the parameters are freed before the key is wrapped.
  static Key k = [] {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* params = nullptr;
    EVP_PKEY_paramgen_init(pctx);
    EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024);
    EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160);
    EVP_PKEY_paramgen(pctx, &params);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_free(params);
    return Wrap(key);
  }();
  return k;
}

struct CertSpec {
  std::string commonName = "Import Test";
  // Days are relative to now; the default -1 makes the certificate valid from one day ago.
  long notBeforeDays = -1;  // from now
  long notAfterDays = 365;
  bool extensions = true;
  long serial = 1;
};

// A certificate for `key`, signed by `issuerKey` under `issuer`'s name (self-signed without one).
inline Cert MakeCert(const Key& key, const CertSpec& spec = {}, const Cert& issuer = nullptr,
                     const Key& issuerKey = nullptr) {
  X509* x = X509_new();
  // The version field counts from zero: 2 is an X.509 v3 certificate with room for extensions, 0
  // is v1 without them.
  X509_set_version(x, spec.extensions ? 2 : 0);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  // Days become seconds; for example -1 moves notBefore 86400 seconds into the past.
  X509_gmtime_adj(X509_getm_notBefore(x), spec.notBeforeDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), spec.notAfterDays * 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(spec.commonName.c_str()),
                             -1, -1, 0);
  // Without an issuer the subject name doubles as the issuer name, making the certificate
  // self-signed.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer.get()) : name);
  if (spec.extensions) {
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer.get() : x, x, nullptr, nullptr, 0);
    // Only a certificate with neither an issuer nor an issuer key is marked as a CA.
    const bool ca = issuerKey == nullptr && issuer == nullptr;
    X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "CA:TRUE" : "CA:FALSE");
    X509_add_ext(x, bc, -1);
    X509_EXTENSION_free(bc);
    X509_EXTENSION* ku = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, "digitalSignature,keyCertSign");
    X509_add_ext(x, ku, -1);
    X509_EXTENSION_free(ku);
  }
  const EVP_PKEY* signer = issuerKey ? issuerKey.get() : key.get();
  // Ed25519 signs without a separate digest, so it gets a null digest; every other key signs with
  // SHA-256.
  const bool edwards = EVP_PKEY_get_base_id(signer) == EVP_PKEY_ED25519;
  X509_sign(x, const_cast<EVP_PKEY*>(signer), edwards ? nullptr : EVP_sha256());
  return Cert(x, CertFree{});
}

inline Bytes Der(const Cert& c) {
  // The first call with a null output only measures; the second writes and moves `p`, which is why
  // a copy of the pointer is used.
  int n = i2d_X509(c.get(), nullptr);
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_X509(c.get(), &p);
  return out;
}

inline std::string Pem(const Cert& c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c.get());
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data points into the BIO's memory, so it is copied out before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Certificates only, as a "degenerate" signed-data; DER or PEM.
inline Bytes Pkcs7Bundle(const std::vector<Cert>& list, bool pem) {
  PKCS7* p7 = PKCS7_new();
  // A signed-data with empty data content and no signers, only the certificates.
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (const auto& c : list) PKCS7_add_certificate(p7, c.get());
  Bytes out;
  if (pem) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS7(b, p7);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    out.assign(data, data + n);
    BIO_free(b);
  } else {
    int n = i2d_PKCS7(p7, nullptr);
    out.resize(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PKCS7(p7, &p);
  }
  PKCS7_free(p7);
  return out;
}

// kNone leaves the file without a MAC; kNullPassword adds a MAC made with no password.
enum class Mac { kPassword, kNone, kNullPassword };

struct P12Spec {
  std::string password = "secret";
  bool nullPassword = false;  // made with no password at all (MAC and encryption)
  Mac mac = Mac::kPassword;
  int keyNid = NID_aes_256_cbc;   // -1: a plain key bag
  int certNid = NID_aes_256_cbc;  // -1: the certificates in plain data
  bool localKeyId = true;
  bool withKey = true;
  std::vector<Cert> extraCerts;  // written before the pair's certificate
};

inline Bytes Pkcs12(const Key& key, const Cert& cert, const P12Spec& spec = {}) {
  const char* pass = spec.nullPassword ? nullptr : spec.password.c_str();
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  // The pair's certificate and key share kId so they can be matched; extra certificates get
  // kOtherId, which matches neither.
  static const unsigned char kId[] = {0x11, 0x22, 0x33, 0x44};
  static const unsigned char kOtherId[] = {0x55};
  for (const auto& extra : spec.extraCerts) {
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, extra.get());
    if (spec.localKeyId) PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(kOtherId), sizeof kOtherId);
  }
  if (cert) {
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, cert.get());
    if (spec.localKeyId) PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(kId), sizeof kId);
  }
  if (spec.withKey) {
    // Shrouded with keyNid under `pass` after 2048 iterations; keyNid -1 gives a plain key bag.
    PKCS12_SAFEBAG* bag = PKCS12_add_key(&keyBags, key.get(), 0, 2048, spec.keyNid, pass);
    if (spec.localKeyId) PKCS12_add_localkeyid(bag, const_cast<unsigned char*>(kId), sizeof kId);
  }
  STACK_OF(PKCS7)* safes = nullptr;
  // The certificate safe is encrypted with certNid, while the key safe below goes in as plain
  // data.
  if (certBags) PKCS12_add_safe(&safes, certBags, spec.certNid, 2048, pass);
  if (keyBags) PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  // A length of -1 means the password's own length; with no password the length is 0.
  if (spec.mac == Mac::kPassword) PKCS12_set_mac(p12, pass, pass ? -1 : 0, nullptr, 0, 2048, nullptr);
  else if (spec.mac == Mac::kNullPassword) PKCS12_set_mac(p12, nullptr, 0, nullptr, 0, 2048, nullptr);
  int n = i2d_PKCS12(p12, nullptr);
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_PKCS12(p12, &p);
  PKCS12_free(p12);
  // Clears whatever errors OpenSSL queued while building, so the code under test does not read
  // them later.
  ERR_clear_error();
  return out;
}

// An RSA key like `key` whose private exponent is D + 2 (and, when asked, whose first CRT exponent
// is off by 2 as well): it fails OpenSSL's key check.
inline Key CorruptRsa(const Key& key, bool crtToo) {
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> bns;
  for (const char* name : names) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key.get(), name, &bn);
    // Names are compared as strings, not as pointers. Only D, and with crtToo the first CRT
    // exponent, are raised by 2.
    if (name == std::string(OSSL_PKEY_PARAM_RSA_D) || (crtToo && name == std::string(OSSL_PKEY_PARAM_RSA_EXPONENT1)))
      BN_add_word(bn, 2);
    OSSL_PARAM_BLD_push_BN(bld, name, bn);
    bns.push_back(bn);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* out = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // The builder refers to these BIGNUMs until OSSL_PARAM_BLD_to_param has run, so they are freed
  // only afterwards.
  for (BIGNUM* bn : bns) BN_free(bn);
  return Wrap(out);
}

// The key's number as big-endian bytes of minimal length.
inline Bytes KeyNumber(const Key& key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key.get(), name, &bn);
  // Worked: the public exponent 65537 gives the three bytes 01 00 01.
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

inline void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
  // The temporary stream truncates an existing file and closes when the statement ends.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  // Text such as PEM is written byte for byte through the Bytes overload.
  WriteFile(path, Bytes(text.begin(), text.end()));
}

}  // namespace r7k::test::certs
