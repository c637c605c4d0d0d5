// Key blobs from a caller: every parser over the same bytes, and what parses builds back into a
// blob that parses to the same numbers.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "csp/key_blobs.h"

using namespace r7k;
using namespace r7k::csp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BlobHeader header;
  // The header result is not used; the parse runs only so that its bounds checks see every input.
  ParseBlobHeader(data, size, header);

  RsaPrivateKeyParts priv;
  if (ParsePrivateKeyBlob(data, size, priv) == 0) {
    // A private blob that parses (returns 0) has a modulus of bitLength/8 bytes and a prime1 of
    // half that, for example 128 and 64 bytes for a bitLength of 1024.
    if (priv.modulus.size() != priv.bitLength / 8 || priv.prime1.size() != priv.bitLength / 16) __builtin_trap();
    // Building a blob again and parsing it must give back the same modulus, private exponent and
    // coefficient.
    const SecureBytes rebuilt = BuildPrivateKeyBlob(priv);
    RsaPrivateKeyParts again;
    if (rebuilt.empty() || ParsePrivateKeyBlob(rebuilt.data(), rebuilt.size(), again) != 0 ||
        again.modulus != priv.modulus || again.privateExponent != priv.privateExponent ||
        again.coefficient != priv.coefficient) {
      __builtin_trap();
    }
  }
  RsaPublicKeyParts pub;
  if (ParsePublicKeyBlob(data, size, pub) == 0) {
    if (pub.modulus.size() != pub.bitLength / 8) __builtin_trap();
    uint32_t e = 0;
    // The rebuild takes the exponent as a 32-bit number, so only blobs whose exponent
    // PublicExponentValue accepts are round-tripped.
    if (PublicExponentValue(pub.publicExponent.data(), pub.publicExponent.size(), e)) {
      const std::vector<uint8_t> rebuilt = BuildPublicKeyBlob(pub.algId, pub.modulus.data(), pub.modulus.size(), e);
      RsaPublicKeyParts again;
      if (ParsePublicKeyBlob(rebuilt.data(), rebuilt.size(), again) != 0 || again.modulus != pub.modulus) {
        __builtin_trap();
      }
    }
  }
  capi::ALG_ID alg = 0;
  std::vector<uint8_t> encrypted;
  // A simple blob's encrypted part must be everything after its first 12 bytes, while a plain-text
  // key may be shorter than the rest.
  if (ParseSimpleBlob(data, size, alg, encrypted) == 0 && encrypted.size() + 12 != size) __builtin_trap();
  SecureBytes key;
  if (ParsePlainTextKeyBlob(data, size, alg, key) == 0 && key.size() + 12 > size) __builtin_trap();
  return 0;
}
