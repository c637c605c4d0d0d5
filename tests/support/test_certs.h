/*
 * Makes a self-signed X.509 v3 certificate with a freshly generated RSA or P-256 key and returns
 * its DER bytes, plus the modulus when the key is RSA, read through BnBytes.
 */
#pragma once
// Self-signed X.509 certificates made with the cipher library, for tests of certificate objects.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/rsa_reference.h"

namespace r7k::test {

struct TestCertificate {
  std::vector<uint8_t> der;
  std::vector<uint8_t> modulus;  // big-endian, minimal; empty for a non-RSA key
};

// `keyType` "RSA" (with `bits`) or "EC" (P-256).
inline TestCertificate MakeCertificate(const char* keyType, unsigned bits = 1024, long serial = 0x1234) {
  // Stays empty, with no DER and no modulus, when key generation fails.
  TestCertificate out;
  EVP_PKEY* key = nullptr;
  if (std::string_view(keyType) == "RSA") {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  } else {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  }
  if (key == nullptr) return out;
  X509* cert = X509_new();
  // The version is zero-based, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from now for one hour (3600 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, which makes it self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  // The first call with no buffer gives the length; the second writes the bytes and moves p past
  // them.
  const int length = i2d_X509(cert, nullptr);
  out.der.resize(static_cast<size_t>(length));
  unsigned char* p = out.der.data();
  i2d_X509(cert, &p);
  if (std::string_view(keyType) == "RSA") out.modulus = BnBytes(key, "n");
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace r7k::test
