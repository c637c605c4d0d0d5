#pragma once
// The key blobs of the provider interface, read and written field by field (little-endian on the
// interface side, big-endian as PKCS#11 holds the numbers). Pure functions: no token, no context.
//
// Layouts (every blob starts with the 8-byte BLOBHEADER: type, version 2, reserved 0, ALG_ID):
//   private key (7): RSAPUBKEY {"RSA2", bitlen, public exponent}, then modulus (bitlen/8), prime 1,
//                    prime 2, exponent 1, exponent 2, coefficient (bitlen/16 each), private
//                    exponent (bitlen/8); all little-endian.
//   public key (6):  RSAPUBKEY {"RSA1", bitlen, public exponent}, then the modulus (bitlen/8).
//   simple (1):      the ALG_ID of the wrapping key (CALG_RSA_KEYX), then the RSA-encrypted key,
//                    little-endian (the rest of the blob).
//   plain text (8):  a 32-bit key length, then the key in the clear.
// Bytes after a blob's last field are not looked at. Every field is checked against the caller's
// length before it is read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkcs11/attribute.h"
#include "platform/capi.h"

namespace r7k::csp {

inline constexpr size_t kBlobHeaderSize = 8;
inline constexpr size_t kRsaPubKeySize = 12;

struct BlobHeader {
  uint8_t type = 0;
  uint8_t version = 0;
  uint16_t reserved = 0;
  capi::ALG_ID algId = 0;
};

// The header: NTE_BAD_DATA for fewer than 8 bytes, NTE_BAD_VER for a version other than 2 or a
// reserved field other than 0; else 0.
uint32_t ParseBlobHeader(const uint8_t* data, size_t length, BlobHeader& out);

// An RSA private key with every number big-endian at its blob field size (leading zero bytes
// kept): modulus and private exponent bitLength/8 bytes, the primes, exponents and coefficient
// bitLength/16 bytes, the public exponent 4 bytes.
struct RsaPrivateKeyParts {
  capi::ALG_ID algId = 0;
  uint32_t bitLength = 0;
  SecureBytes modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
};

// An RSA public key, big-endian: the modulus bitLength/8 bytes, the exponent 4 bytes.
struct RsaPublicKeyParts {
  capi::ALG_ID algId = 0;
  uint32_t bitLength = 0;
  std::vector<uint8_t> modulus, publicExponent;
};

// Parsers of whole blobs (header included). Each answers 0 or the provider's code:
// the header's codes; NTE_BAD_TYPE for another blob type; NTE_BAD_ALGID for an RSA blob whose
// ALG_ID is neither CALG_RSA_KEYX nor CALG_RSA_SIGN, or a simple blob not wrapped by CALG_RSA_KEYX;
// NTE_BAD_DATA for a wrong magic, a public exponent of 0, a bit length that is 0 or not a multiple of 16 (private) or 8
// (public), or any field that runs past `length`.
uint32_t ParsePrivateKeyBlob(const uint8_t* data, size_t length, RsaPrivateKeyParts& out);
uint32_t ParsePublicKeyBlob(const uint8_t* data, size_t length, RsaPublicKeyParts& out);
// The encrypted key as the blob holds it (little-endian), at least one byte.
uint32_t ParseSimpleBlob(const uint8_t* data, size_t length, capi::ALG_ID& keyAlg, std::vector<uint8_t>& encrypted);
// The key's ALG_ID and its bytes (any length, the caller judges it).
uint32_t ParsePlainTextKeyBlob(const uint8_t* data, size_t length, capi::ALG_ID& keyAlg, SecureBytes& key);

// Sizes of the blobs the builders write.
inline constexpr size_t PublicKeyBlobSize(size_t modulusBytes) {
  return kBlobHeaderSize + kRsaPubKeySize + modulusBytes;
}
inline constexpr size_t PlainTextKeyBlobSize(size_t keyBytes) { return kBlobHeaderSize + 4 + keyBytes; }
inline constexpr size_t SimpleBlobSize(size_t encryptedBytes) { return kBlobHeaderSize + 4 + encryptedBytes; }
inline constexpr size_t PrivateKeyBlobSize(uint32_t bitLength) {
  return kBlobHeaderSize + kRsaPubKeySize + size_t{9} * (bitLength / 16);
}

// The value of a big-endian public exponent (leading zeros allowed); false for an empty one or one
// above 32 bits.
bool PublicExponentValue(const uint8_t* exponent, size_t length, uint32_t& out);

// Builders. The public-key blob takes the big-endian modulus and states its length in bits
// (modulus bytes x 8). The simple blob takes the encrypted key already little-endian.
std::vector<uint8_t> BuildPublicKeyBlob(capi::ALG_ID algId, const uint8_t* modulus, size_t modulusLength,
                                        uint32_t publicExponent);
std::vector<uint8_t> BuildSimpleBlob(capi::ALG_ID keyAlg, const uint8_t* encryptedLe, size_t length);
SecureBytes BuildPlainTextKeyBlob(capi::ALG_ID keyAlg, const uint8_t* key, size_t length);
// From big-endian numbers of any length up to their field size (parts.bitLength a non-zero multiple
// of 16; shorter numbers are padded with leading zeros). Empty when a number does not fit.
SecureBytes BuildPrivateKeyBlob(const RsaPrivateKeyParts& parts);

}  // namespace r7k::csp
