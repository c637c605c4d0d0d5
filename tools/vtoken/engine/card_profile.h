#pragma once
// Fixed values of this card model: the factory key, the reset answer and the names and keys that
// a token initialisation writes (the personalised preset writes the same).
#include <array>
#include <cstdint>

namespace r7k::vtoken::profile {

// Secure-messaging key of a blank card (single DES): checks ERASE, the format-code write and the
// creation of the master file.
inline constexpr std::array<uint8_t, 8> kBlankKey{0x7C, 0x15, 0xE2, 0xA9, 0x4B, 0x0D, 0x3F, 0x68};
// Key of the master file, given at its creation (two-key triple DES).
inline constexpr std::array<uint8_t, 16> kMfKey{0x3E, 0x91, 0xC4, 0xA7, 0x58, 0x2B, 0xD0, 0x6F,
                                                0x19, 0xE7, 0xA2, 0x4C, 0x85, 0xB0, 0x3D, 0xF2};
// Application key: key 00 (WRITE KEY BLOCK), key 0A and the first half of key 0B.
inline constexpr std::array<uint8_t, 16> kApplicationKey{0xA4, 0x6F, 0x0B, 0x92, 0xD3, 0x7C, 0x15, 0x8E,
                                                         0x62, 0xF9, 0xB0, 0x4A, 0xC1, 0xE8, 0x35, 0x7D};

// The raw reset command; the card answers the reset bytes without a status word.
inline constexpr std::array<uint8_t, 5> kRawReset{0x57, 0x52, 0x53, 0x54, 0x00};
inline constexpr size_t kAtrLength = 17;

inline constexpr char kMfName[] = "1PAY.SYS.DDF01";
inline constexpr char kStoreDfName[] = "QUORVANTE-QVPK";
inline constexpr uint16_t kMfId = 0x3F00;
inline constexpr uint16_t kAtrFileId = 0x2F01;
inline constexpr uint16_t kApplicationDfId = 0x2001;
inline constexpr uint16_t kKeyFileId = 0xFFFD;
inline constexpr uint16_t kIndexFileId = 0xA001;
inline constexpr uint16_t kPublicAreaId = 0xA002;
inline constexpr uint16_t kPrivateAreaId = 0xA003;
inline constexpr uint16_t kIndexFileSize = 474;
// Key ids of the key files, by key index.
inline constexpr std::array<uint8_t, 9> kKeyIds{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

// Attribute byte 0 of a key file; attribute byte 3 marking a file readable and writable only
// after the user PIN.
inline constexpr uint8_t kKeyFileAttribute = 0x15;
inline constexpr uint8_t kUserOnlyAttribute = 0x34;

}  // namespace r7k::vtoken::profile
