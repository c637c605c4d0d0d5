#pragma once
// The provider's symmetric algorithms: one row per ALG_ID, holding everything the key calls and
// the cipher calls need to know about it (its PKCS#11 key type, how a key of it is generated, the
// key lengths it takes, its IV and block sizes, and the session mechanisms that encrypt and decrypt
// with it in CBC and ECB). Nothing else in the provider keeps a copy of these values.
//
// A key type may have several rows (AES has one per key length); a lookup by key type answers the
// first, and AlgIdForKeyType picks the row by the key's length.
#include <cstddef>
#include <cstdint>

#include "platform/capi.h"
#include "runtime/pkcs11_types.h"

namespace r7k::csp {

// The parameter a CBC mechanism of the row takes (ECB mechanisms and RC4 take none).
enum class CipherParam : uint8_t {
  kNone,       // RC4: a stream without a parameter
  kIv,         // the key record's IV, ivBytes long
  kRc2Params,  // CK_RC2_CBC_PARAMS in the native layout: CK_ULONG effective bits, then the 8-byte IV
  kIdeaIv,     // 16 bytes: encryption the record's 16 IV bytes; decryption its first 8 and 8 zero bytes
};

struct AlgInfo {
  capi::ALG_ID algId;
  CK_KEY_TYPE keyType;
  const char* name;                // for logs and the command-line tool, e.g. "AES-128"
  CK_MECHANISM_TYPE genMechanism;  // key generation on the token (CPGenKey)
  // Key length of CPGenKey without a length in its flags, in bits (RC2 40, 3DES 168, ...), and
  // the key value length that stands for it, in bytes (3DES: 24).
  uint32_t defaultBits;
  uint32_t defaultBytes;
  // Whether CPGenKey takes the length from the high 16 bits of its flags (RC2, RC4, AES); the
  // other rows always generate defaultBytes.
  bool lengthFromFlags;
  // The key length CPDeriveKey makes, in bits. The salted rows (RC2, RC4) take it from the high
  // 16 bits of the flags and use this as the default (RC4 derives 128 bits, not 40); every other
  // row always derives this length (3DES 192: the whole 24-byte value).
  uint32_t deriveDefaultBits;
  // Key value lengths accepted from bytes (import, derivation, generation): minBytes to maxBytes
  // in steps of stepBytes (AES 16, 24, 32; the 32-byte token cipher 16 or 32).
  uint16_t minBytes, maxBytes, stepBytes;
  // KP_IV length in bytes; 0 for a stream cipher (KP_IV refused).
  uint32_t ivBytes;
  // The cipher block in bytes for the length checks and the PKCS#5 padding; 1 for a stream.
  uint32_t blockBytes;
  // KP_BLOCKLEN in bits (0 for a stream).
  uint32_t blockLenBits;
  // Session mechanisms: CBC encryption pads on the token (the _PAD mechanism); CBC decryption
  // runs the plain CBC mechanism and the host strips the padding; ECB is the same both ways.
  // RC4 uses its one stream mechanism in all four places.
  CK_MECHANISM_TYPE encryptCbc, encryptEcb, decryptCbc, decryptEcb;
  CipherParam cbcParam;
  // A token cipher: offered only when the token device has this mechanism (0 for the others).
  CK_MECHANISM_TYPE deviceMechanism;
  // RC2 and RC4 keep a salt: KP_SALT/KP_SALT_EX and CRYPT_CREATE_SALT apply.
  bool takesSalt;
  // A key of this row cannot be made by the engine (kept for completeness, never reached).
  bool unreachable;
};

// Every row, in table order.
const AlgInfo* AlgTable(size_t* count);

// The row of an ALG_ID; null for one the provider has no session key for (RSA, hashes, unknown).
const AlgInfo* FindAlg(capi::ALG_ID algId);
// The first row of a PKCS#11 key type; null for a type without a row (RSA, generic secrets).
const AlgInfo* FindAlgByKeyType(CK_KEY_TYPE keyType);
// The ALG_ID a key of this type and value length stands for: AES by length (32 0x6610, 24
// 0x660F, else 0x660E); for RC2 and RC4 pass the length without the salt. 0 without a row.
capi::ALG_ID AlgIdForKeyType(CK_KEY_TYPE keyType, size_t valueBytes);

// Whether a key value of `bytes` bytes suits the row (minBytes..maxBytes in steps of stepBytes).
bool KeyLengthAllowed(const AlgInfo& alg, size_t bytes);

// The cipher block size of a key type for length checks and padding: 8 (RC2, DES, 3DES), 16
// (IDEA, AES, the token ciphers), 1 for anything else (RC4, RSA, unknown).
uint32_t BlockSizeForKeyType(CK_KEY_TYPE keyType);

// The mechanism of a key type for a direction and mode (ecb: CRYPT_MODE_ECB is set on the
// context); 0 when the key type has no row.
CK_MECHANISM_TYPE CipherMechanism(CK_KEY_TYPE keyType, bool encrypt, bool ecb);

}  // namespace r7k::csp
