#pragma once
#include <cstddef>
#include <cstdint>

#include "device/apdu.h"
#include "runtime/pkcs11_types.h"

namespace r7k {

// Secure-messaging keys of the token.
inline constexpr uint8_t kBlankTokenKey[8] = {0x7C, 0x15, 0xE2, 0xA9, 0x4B, 0x0D, 0x3F, 0x68};
inline constexpr uint8_t kMfKey[16] = {0x3E, 0x91, 0xC4, 0xA7, 0x58, 0x2B, 0xD0, 0x6F,
                                       0x19, 0xE7, 0xA2, 0x4C, 0x85, 0xB0, 0x3D, 0xF2};
inline constexpr uint8_t kApplicationKey[16] = {0xA4, 0x6F, 0x0B, 0x92, 0xD3, 0x7C, 0x15, 0x8E,
                                                0x62, 0xF9, 0xB0, 0x4A, 0xC1, 0xE8, 0x35, 0x7D};

inline constexpr uint32_t kCommandTimeoutMs = 10000;
inline constexpr uint32_t kKeyGenerationTimeoutMs = 240000;

// Key ids of the PIN records (VERIFY, CHANGE REFERENCE DATA, retry byte).
inline constexpr uint8_t kUserPinId = 0x00;
inline constexpr uint8_t kSoPinId = 0x01;

// Key index table: indexes 0..8 name the key files with ids 0x01..0x09.
inline constexpr uint8_t kKeyIndexCount = 9;
// Id of a key index: 0 with the id, or CKR_GENERAL_ERROR 5 and id 0 for an index above the table.
CK_RV KeyIndexToId(uint8_t index, uint8_t& id);
// Index of a key id: 0 with the index, or 5 and index 0xFF for an id not in the table.
CK_RV KeyIdToIndex(uint8_t id, uint8_t& index);

// The 16 bytes a PIN is sent as: MD5 of the PIN bytes, every 0xFF byte replaced by 0xFE. Returns
// 16, or 0 (nothing written) for a null PIN.
size_t EncodePin(uint8_t out[16], const uint8_t* pin, size_t length);

// Vendor mechanisms of the token's own symmetric ciphers.
inline constexpr CK_MECHANISM_TYPE kMechToken16Cbc = 0x80000023UL;
inline constexpr CK_MECHANISM_TYPE kMechToken16Ecb = 0x80000024UL;
inline constexpr CK_MECHANISM_TYPE kMechToken32Cbc = 0x8000002AUL;
inline constexpr CK_MECHANISM_TYPE kMechToken32Ecb = 0x8000002BUL;

// A big-endian number handed to a key write (leading zero bytes allowed).
struct KeyComponent {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// An RSA private key as it is written to a key file. Keys below 1032 bits go as the private
// exponent; 2048-bit keys as the five CRT values. The modulus and public exponent are needed when
// the public part is written too.
struct RsaPrivateKeyComponents {
  KeyComponent modulus;
  KeyComponent publicExponent;
  KeyComponent privateExponent;
  KeyComponent prime1;
  KeyComponent prime2;
  KeyComponent exponent1;
  KeyComponent exponent2;
  KeyComponent coefficient;
};

// The token's command set over a transport: each operation builds its APDUs, sends them (with
// secure messaging where the token asks for it) and maps the status words to a CK_RV. The caller
// holds the device lock around each operation.
class CApduCommands {
 public:
  explicit CApduCommands(IApduTransport& transport) : m_transport(transport) {}

  // Chunk sizes of READ BINARY and UPDATE BINARY: the large ones (4096 / 2045) suit the report
  // exchange of the HID token, the small one (232) the feature-report exchange and mass storage.
  void SetLargeChunks(bool large) { m_largeChunks = large; }
  size_t ReadChunk() const { return m_largeChunks ? 4096 : 232; }
  size_t UpdateChunk() const { return m_largeChunks ? 2045 : 232; }

  // --- send path (status-word results) ---
  // One exchange and the status-word split. `answerLen`: capacity on entry, data length on return
  // (0xFFFD and nothing copied when the capacity is smaller); null answer: only the length.
  uint16_t TransmitRaw(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t* answerLen, uint32_t timeoutMs);
  // Builds and sends `apdu`; under secure messaging (a key and a non-zero mode) a challenge is
  // fetched first.
  uint16_t SendApdu(const CApdu& apdu, uint8_t* answer, size_t* answerLen, const uint8_t* key, uint8_t keyLen,
                    uint8_t mode, uint32_t timeoutMs);

  // --- commands (CK_RV results) ---
  CK_RV GetRandom(uint8_t* buf, size_t n);
  CK_RV SelectByName(const uint8_t* name, size_t length);
  CK_RV SelectFile(uint16_t fid, uint32_t* size);
  CK_RV SelectFileById(uint16_t fid) { return SelectFile(fid, nullptr); }
  CK_RV ReadBinary(uint32_t offset, uint8_t* buf, size_t n);
  CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t n);
  CK_RV GetSerialNumber(uint8_t serial[8]);
  // The 80 EA 00 02 device data: 0 with up to 5 bytes and their count, or 0x30.
  CK_RV ReadDeviceData(uint8_t data[5], size_t& length);
  CK_RV ReadFormatCode(uint8_t code[4]);
  // 0 with answer bytes 7 and 8; on a refusal the status word itself.
  CK_RV GetFirmwareVersion(uint8_t version[2]);
  CK_RV GetPinRetryByte(uint8_t kid, uint8_t& retryByte);
  CK_RV WriteVendorRecord(const uint8_t id[2], const uint8_t* data, size_t n);
  // Exponent and modulus of key file `index` (most significant byte first). Lengths: capacity on
  // entry, length on return; a null buffer asks for the length only; a short buffer gives 0x150
  // with both lengths and copies nothing. `keyFileCount` is the store's count of RSA key files.
  CK_RV ReadPublicKey(uint32_t keyFileCount, uint8_t index, uint8_t* exponent, size_t& exponentLen, uint8_t* modulus,
                      size_t& modulusLen);
  CK_RV ProbeCipher40() { return ProbeCipher(0x40); }
  CK_RV ProbeCipher42() { return ProbeCipher(0x42); }
  // userType 1: the user PIN, any other value: the SO PIN. `pinFlags` is the device's PIN flag word.
  CK_RV VerifyPin(bool encode, uint32_t userType, const uint8_t* pin, size_t length, uint32_t& pinFlags);
  CK_RV ChangePin(uint32_t userType, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin, size_t newLength,
                  uint32_t& pinFlags);
  // `outLen`: capacity on entry (when `out` is given), answer length on return.
  CK_RV GenerateKeyPair(uint8_t index, uint32_t bits, uint8_t* out, size_t* outLen);
  // Raw RSA with the private key of key file `index` on a whole modulus-length block.
  CK_RV RsaPrivateOperation(uint32_t keyFileCount, uint8_t index, const uint8_t* in, size_t n, uint8_t* out,
                            size_t* outLen);
  CK_RV WriteKeyBlock(uint8_t kid, uint8_t p1, const uint8_t* data, size_t n);
  // Modulus and exponent most significant byte first.
  CK_RV ImportRsaPublicKey(uint8_t index, const uint8_t* modulus, size_t modulusLen, const uint8_t* exponent,
                           size_t exponentLen);
  // Writes the private key of `bits` bits, and its public part when `writePublic` is set.
  CK_RV WriteRsaKey(uint8_t index, uint32_t bits, const RsaPrivateKeyComponents& key, bool writePublic);
  CK_RV ResetUserPin(const uint8_t* pin, size_t length);
  CK_RV WriteSecretKey(uint8_t kid, const uint8_t* key, size_t n);
  CK_RV WriteFormatCode(const uint8_t code[4]);
  CK_RV EraseCard(bool rewrite);
  CK_RV SelectAndErase();
  // A caller-built APDU, sent with the caller's secure messaging. `outLen` as for TransmitRaw.
  CK_RV TransmitApdu(const uint8_t* cmd, size_t n, uint8_t* out, size_t* outLen, uint8_t mode, const uint8_t* key,
                     uint8_t keyLen);
  // The token's symmetric ciphers. `in` is the key prefix (16 bytes for the INS 40 mechanisms, 32
  // for INS 42) followed by the data; `out` (optional, may equal `in + prefix`) receives the data.
  // The caller checks that the device offers the mechanism.
  CK_RV SymmetricCipher(uint8_t kid, CK_MECHANISM_TYPE mechanism, const uint8_t* in, uint8_t* out, size_t inLen,
                        bool encrypt);
  // A key given with the operation (key id 0xFF). `key` must have the mechanism's prefix length; the
  // CBC mechanisms take a 16-byte IV, the ECB ones none.
  CK_RV CipherWithKeyIv(CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
                        const uint8_t* in, uint8_t* out, size_t length, bool encrypt);

 private:
  CK_RV ProbeCipher(uint8_t ins);
  CK_RV Simple(const CApdu& apdu, uint8_t* answer, size_t expected);  // exact-length data, 0 / 0x30
  CK_RV ManageSecurityEnvironment(uint8_t p1, const uint8_t* data, size_t n);
  CK_RV WriteRsaPublicLarge(uint8_t kid, const uint8_t* modulus, const uint8_t* exponent, size_t exponentLen);
  CK_RV CipherChunks(uint8_t cla, uint8_t ins, uint8_t p1, size_t k, const uint8_t* prefix, const uint8_t* data,
                     uint8_t* out, size_t length, bool chain, bool encrypt, const uint8_t* iv);

  IApduTransport& m_transport;
  bool m_largeChunks = true;
};

}  // namespace r7k
