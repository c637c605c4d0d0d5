#pragma once
#include <cstddef>
#include <cstdint>

namespace r7k {

// The DES family as the token and the settings file use it: 8-byte blocks, keys whose parity bits
// are ignored, ISO 9797-1 padding method 2 where a length is no multiple of 8.
void DesEncryptBlock(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]);
void DesDecryptBlock(const uint8_t in[8], const uint8_t key[8], uint8_t out[8]);

// Appends 0x80 and zero bytes up to the next multiple of 8; the buffer must have room for 8 more.
void PadIso9797M2(uint8_t* buffer, size_t& length);

// Single DES ECB over at most 128 bytes (padded when the length is no multiple of 8); returns the
// processed length. `out` needs room for the padded length.
size_t DesEncryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[8]);

// Two-key triple DES ECB over at most 256 bytes (padded when the length is no multiple of 8).
// Encryption E(K1) D(K2) E(K1), decryption D(K1) E(K2) D(K1). Return the processed length.
size_t TripleDesEncryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]);
size_t TripleDesDecryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]);

}  // namespace r7k
