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

// Largest inputs of the ECB helpers and the MACs (their work areas hold the padded data).
inline constexpr size_t kMaxDesEcbInput = 128;
inline constexpr size_t kMaxTripleDesEcbInput = 256;
inline constexpr size_t kMaxMacInput = 248;

// Single DES ECB over at most 128 bytes (padded when the length is no multiple of 8); returns the
// processed length. `out` needs room for the padded length. A longer input is refused: nothing is
// written and 0 is returned.
size_t DesEncryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[8]);

// Two-key triple DES ECB over at most 256 bytes (padded when the length is no multiple of 8).
// Encryption E(K1) D(K2) E(K1), decryption D(K1) E(K2) D(K1). Return the processed length; a
// longer input is refused with 0 and nothing written.
size_t TripleDesEncryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]);
size_t TripleDesDecryptEcb(uint8_t* out, const uint8_t* in, size_t length, const uint8_t key[16]);

// ISO/IEC 9797-1 MAC algorithm 1 with padding method 2 (always padded): single-DES CBC from `iv`;
// the MAC is the first 4 bytes of the last block. False (and nothing written) for more than 248
// bytes of data.
bool DesMac(const uint8_t key[8], const uint8_t iv[8], const uint8_t* data, size_t length, uint8_t mac[4]);

// ISO/IEC 9797-1 MAC algorithm 3 ("retail MAC") with padding method 2: single-DES CBC with K1
// over all blocks, the last one finished with D(K2) E(K1). Same limits as `DesMac`.
bool RetailMac(const uint8_t key[16], const uint8_t iv[8], const uint8_t* data, size_t length, uint8_t mac[4]);

}  // namespace r7k
