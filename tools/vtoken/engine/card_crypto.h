#pragma once
// The card's own cryptography: single and two-key triple DES, the MACs of secure messaging, AES for
// the token ciphers, raw RSA, MD5 for the preset PINs and the random generator.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vtoken/engine/card_engine.h"

namespace r7k::vtoken::crypto {

using Bytes = std::vector<uint8_t>;

// 0x80 then zeros up to the next multiple of 8 (always at least one byte added).
Bytes PadM2(const uint8_t* data, size_t length);
// Removes trailing 00* 80; false when the padding is not there.
bool UnpadM2(Bytes& data);

// ECB over whole blocks with an 8-byte (DES) or 16-byte (two-key triple DES, E-D-E) key; false
// for another key length or a length that is not a multiple of 8.
bool EcbEncrypt(const uint8_t* key, size_t keyLength, const uint8_t* in, size_t length, uint8_t* out);
bool EcbDecrypt(const uint8_t* key, size_t keyLength, const uint8_t* in, size_t length, uint8_t* out);

// CBC-MAC from the 8-byte IV over the data padded by PadM2: ISO 9797-1 algorithm 1 with an 8-byte
// key, algorithm 3 (retail MAC) with a 16-byte key. Writes the full 8-byte result.
bool Mac(const uint8_t* key, size_t keyLength, const uint8_t iv[8], const uint8_t* data, size_t length, uint8_t out[8]);

// AES-128 (16-byte key) or AES-256 (32-byte key), ECB or CBC with a zero IV, no padding.
bool Aes(const uint8_t* key, size_t keyLength, bool cbc, bool encrypt, const uint8_t* in, size_t length, uint8_t* out);

// MD5 of the data (16 bytes).
Bytes Md5(const uint8_t* data, size_t length);

void RandomBytes(uint8_t* out, size_t length);
bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t length);

// Raw RSA, numbers big-endian. The result is left-padded to the byte length of n. False on any
// arithmetic failure.
bool RsaPrivate(const Bytes& n, const Bytes& d, const Bytes& x, Bytes& out);
bool RsaPrivateCrt(const Bytes& n, const Bytes& p, const Bytes& q, const Bytes& dp, const Bytes& dq, const Bytes& qinv,
                   const Bytes& x, Bytes& out);
// Byte length of the number without leading zeros; 0 for zero.
size_t SignificantLength(const Bytes& bigEndian);
// a < b as unsigned big-endian numbers of any lengths.
bool LessThan(const Bytes& a, const Bytes& b);
Bytes Multiply(const Bytes& a, const Bytes& b);
// A fresh key with e = 65537.
bool RsaGenerate(unsigned bits, RsaKeyMaterial& key);

}  // namespace r7k::vtoken::crypto
