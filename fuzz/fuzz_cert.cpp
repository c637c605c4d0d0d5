// Certificates from the token or from a caller: the decoder, every question and the store.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/cert.h"
#include "platform/cert_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using r7k::platform::Certificate;
  // The length check runs on the raw bytes before decoding, so it is fuzzed even when the decode
  // fails.
  r7k::platform::CertificateEncodedLength(data, size);
  std::optional<Certificate> cert = Certificate::Decode(data, size);
  if (!cert) return 0;
  // A decoded certificate's encoded length may be below the input size but never above it, and Der
  // must hold exactly that many bytes.
  if (cert->EncodedLength() > size || cert->Der().size() != cert->EncodedLength()) __builtin_trap();
  cert->SimpleDisplayName();
  cert->SimpleDisplayNameUtf16();
  cert->IssuerDisplayName();
  cert->IssuerDisplayNameUtf16();
  cert->IssuerDer();
  cert->SubjectDer();
  cert->SerialDer();
  std::vector<uint8_t> modulus;
  cert->RsaModulus(modulus);
  cert->IsSelfSigned();
  cert->EnhancedKeyUsage();
  cert->SubjectAltNames();
  cert->SubjectAltNamesUtf16();
  cert->NotBefore();
  cert->NotAfter();
  r7k::platform::CertStore store;
  size_t index = 0;
  // The store must accept any bytes the decoder accepted and keep exactly the certificate's
  // encoded length at the index it returns.
  if (!store.AddEncoded(data, size, &index) || store.DerAt(index).size() != cert->EncodedLength()) __builtin_trap();
  // Setting the key provider info and then removing the entry both act on the index the add
  // returned.
  store.SetKeyProvInfo(index, {u"container", u"provider", 1, 0, 1});
  store.Remove(index);
  return 0;
}
