#pragma once
// The library's handle on one token: it owns the device, serialises access to it between threads
// and processes, keeps the token's mechanism table and PIN state flags, and offers every token
// operation (PIN, key, file, cipher, information) as a virtual operation. The operations that need
// no transport live here; the transports and the command operations are in the derived classes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "device/apdu.h"
#include "device/apdu_commands.h"
#include "device/token_init.h"
#include "platform/device_mark.h"
#include "runtime/pkcs11_types.h"

namespace r7k::device {

// Device kinds as the device monitor reports them.
inline constexpr uint32_t kDeviceKindHid = 4;
inline constexpr uint32_t kDeviceKindStorage = 13;

// Format code that every token initialised by this system carries; its last three bytes are part
// of the answer-to-reset.
inline constexpr uint8_t kDefaultFormatCode[4] = {0x52, 0x37, 0x4B, 0x01};

// Length of the answer-to-reset that the device builds, and of the area that holds it.
inline constexpr size_t kAtrLength = 17;
inline constexpr size_t kAtrAreaSize = 32;

// Device-information record (auxiliary function): 76 bytes, integers little-endian.
inline constexpr size_t kDeviceInfoSize = 76;
namespace device_info {
inline constexpr size_t kVersion = 0;        // u8, must be 1
inline constexpr size_t kMode = 1;           // u8: 0 device data, 1 store type and device data, 2 store type
inline constexpr size_t kState = 2;          // u8: 1 application present, 4 none
inline constexpr size_t kCounter = 3;        // u8
inline constexpr size_t kFirmware = 4;       // 2 bytes
inline constexpr size_t kAtr = 6;            // 32 bytes
inline constexpr size_t kAtrLength = 38;     // u32
inline constexpr size_t kSerial = 48;        // 8 bytes
inline constexpr size_t kSerialLength = 64;  // u32 (8)
inline constexpr size_t kDeviceValue = 68;   // u32
inline constexpr size_t kStoreType = 72;     // u32
}  // namespace device_info

// Retry counters of both PINs and the PIN flags after they were read.
struct TokenPinInfo {
  uint8_t soMaxTries = 0;
  uint8_t soRemainingTries = 0;
  uint8_t userMaxTries = 0;
  uint8_t userRemainingTries = 0;
  uint32_t flags = 0;
};

// What a device needs of the slot that owns it: the slot's token store (RSA key-file count, token
// information, store type) and its card-application detection. A device without an owner answers
// as for a token without a store.
class ITokenDeviceOwner {
 public:
  virtual ~ITokenDeviceOwner() = default;
  virtual uint32_t GetRsaKeyFileCount() = 0;
  // False when there is no store (the information is then all zero).
  virtual bool GetTokenInfo(CK_TOKEN_INFO& info) = 0;
  // 0 without a store.
  virtual uint32_t GetStoreType() = 0;
  // The generation of the card application found on the token; 0 when none.
  virtual uint32_t DetectCardApplication(uint32_t readerType) = 0;
};

// The token went away under a call on this thread: the transports note it when the operating
// system says the device is gone (end of file, no such device) or the device was closed because
// it vanished. The PKCS#11 entry points clear the note before a call and, when it is set after a
// failed one, answer CKR_DEVICE_REMOVED instead of the code of a broken device.
void NoteDeviceRemoved();
// True when a removal was noted on this thread since the last call; clears the note.
bool TakeDeviceRemoved();

class CTokenDevice {
 public:
  CTokenDevice(ITokenDeviceOwner* owner, std::string devicePath);
  virtual ~CTokenDevice();
  CTokenDevice(const CTokenDevice&) = delete;
  CTokenDevice& operator=(const CTokenDevice&) = delete;

  virtual uint32_t GetDeviceKind() const = 0;
  virtual CK_RV GetSerialNumber(uint8_t serial[8]) = 0;
  // 0 and the id of key index 0..8; CKR_GENERAL_ERROR and id 0 above the table.
  virtual CK_RV KeyIndexToId(uint8_t index, uint8_t& id);
  // 0 and the index of a key id; CKR_GENERAL_ERROR and index 0xFF for an id not in the table.
  virtual CK_RV KeyIdToIndex(uint8_t id, uint8_t& index);
  virtual CK_RV SetCardType(const uint8_t type[2]);
  // The device lock: the user's own mutex of the device (shared by the user's processes, re-entered
  // by the thread that holds it), and from the first exchange with the token under it until the
  // outermost Unlock, the hold on the device that keeps other users' processes off the token.
  // Lock: 0 when acquired (also when its holder died); CKR_FUNCTION_FAILED when a holder that does
  // not run (stopped) kept it past the lock limit; CKR_CANT_LOCK when the mutex cannot be had at
  // all. Unlock: 0, or CKR_MUTEX_BAD when the caller does not hold it.
  [[nodiscard]] virtual CK_RV Lock() = 0;
  virtual CK_RV Unlock() = 0;
  // Takes the hold on the device now, without an exchange, for the rest of the caller's transaction
  // (the caller holds the device lock): no writer of another area, user or build can change the
  // token until the outermost Unlock. The code of the lock or the hold when either cannot be had.
  [[nodiscard]] virtual CK_RV HoldForTransaction() { return CKR_OK; }
  // The device's change mark (platform/device_mark.h); false when it cannot be read, and then
  // nobody can tell from it whether the token changed.
  bool ReadChangeMark(platform::DeviceMark& out) const {
    return !m_devicePath.empty() && platform::ReadDeviceMark(m_devicePath, out) == platform::kOk;
  }
  // The 16 bytes a PIN is sent as; returns 16, or 0 (nothing written) for a null PIN.
  virtual size_t EncodePin(uint8_t out[16], const uint8_t* pin, size_t length);
  // Keeps its place in the operation table so the later operations keep theirs; answers CKR_FUNCTION_NOT_SUPPORTED.
  virtual CK_RV Unused09();
  virtual CK_RV GetRandom(uint8_t* buf, size_t n) = 0;
  virtual CK_RV InitToken(const TokenInitParams& params, const uint8_t* header) = 0;
  virtual CK_RV SelectByName(const uint8_t* name, size_t length) = 0;
  // userType 1 (CKU_USER): the user PIN; any other value: the SO PIN.
  virtual CK_RV VerifyPin(bool encode, uint32_t userType, const uint8_t* pin, size_t length) = 0;
  virtual CK_RV ResetUserPin(const uint8_t* pin, size_t length) = 0;
  virtual CK_RV ChangePin(uint32_t userType, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                          size_t newLength) = 0;
  virtual CK_RV GetPinInfo(TokenPinInfo* info) = 0;
  virtual uint32_t GetRsaKeyFileCount() = 0;
  virtual uint32_t GetEcKeyFileCount();
  // The key index after the highest one that holds a public key (0: none found); cached.
  virtual uint8_t ProbeKeySlots() = 0;
  virtual CK_RV GenerateKeyPair(uint8_t index, uint32_t bits, uint8_t* out, size_t* outLen) = 0;
  virtual CK_RV ImportRsaPublicKey(uint8_t index, const uint8_t* modulus, size_t modulusLen, const uint8_t* exponent,
                                   size_t exponentLen) = 0;
  // The token signs by the raw private-key operation on a block the host pads; it has no signing
  // with padding of its own.
  virtual CK_RV SignWithPadding(uint8_t index, const uint8_t* in, size_t n, uint8_t* out, size_t* outLen) = 0;
  virtual CK_RV WriteRsaKey(uint8_t index, uint32_t bits, const RsaPrivateKeyComponents& key, bool writePublic) = 0;
  // EC keys: these tokens have none.
  virtual CK_RV GenerateEcKeyPair(uint8_t index, uint8_t* publicPoint, size_t* pointLen);
  virtual CK_RV WriteEcPrivateKey(uint8_t index, const uint8_t* value, size_t length);
  virtual CK_RV WriteEcPublicKey(uint8_t index, const uint8_t* point, size_t length);
  virtual CK_RV ReadEcPublicKey(uint8_t index, uint8_t* point, size_t* pointLen);
  virtual CK_RV EcSign(uint8_t index, const uint8_t* hash, size_t n, uint8_t* signature, size_t* signatureLen);
  virtual CK_RV RsaPrivateOperation(uint8_t index, const uint8_t* in, size_t n, uint8_t* out, size_t* outLen) = 0;
  virtual CK_RV ReadPublicKey(uint8_t index, uint8_t* exponent, size_t& exponentLen, uint8_t* modulus,
                              size_t& modulusLen) = 0;
  // Null list: the count. A count smaller than the table: the count and CKR_BUFFER_TOO_SMALL.
  virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
  virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);
  // The model name without terminator. `length`: capacity on entry, name length on return; a null
  // buffer asks for the length, a short one gives CKR_BUFFER_TOO_SMALL.
  virtual CK_RV GetModelName(char* name, size_t* length) = 0;
  virtual CK_RV GetFirmwareVersion(uint8_t version[2]) = 0;
  virtual CK_RV Open() = 0;
  virtual CK_RV ProbeCapabilities() = 0;
  // What the probe of an Open learns of the token: which cipher instructions it answers and its
  // firmware version. The user's processes share it while the token stays attached.
  struct OpenFacts {
    bool cipher40 = false;
    bool cipher42 = false;
    uint8_t firmware[2] = {};
  };
  // Before Open: the next Open takes these facts instead of probing the token (the first exchange
  // then takes the hold on the device). A device that cannot take them probes as usual.
  virtual void UseKnownOpenFacts(const OpenFacts&) {}
  // After an Open that probed the token in full: its facts; false when the probe was incomplete.
  virtual bool GetProbedOpenFacts(OpenFacts&) const { return false; }
  virtual CK_RV Close() = 0;
  virtual CK_RV ReadFormatCode(uint8_t code[4]) = 0;
  // The answer-to-reset (17 bytes). `length`: capacity on entry, 17 on return.
  virtual CK_RV GetAtr(uint8_t* atr, size_t* length);
  virtual uint32_t GetPinFlags();
  // The token ciphers on whole 16-byte blocks. The key of the 16-byte cipher is 16 bytes, that of
  // the 32-byte cipher 32; the CBC operations chain on the host over the ECB cipher.
  virtual CK_RV CipherEcb16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* in, uint8_t* out,
                            size_t length, bool encrypt) = 0;
  virtual CK_RV CipherCbcEncrypt16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                                   uint8_t* out, size_t length) = 0;
  virtual CK_RV CipherCbcDecrypt16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                                   uint8_t* out, size_t length) = 0;
  virtual CK_RV CipherEcb32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* in, uint8_t* out,
                            size_t length, bool encrypt) = 0;
  virtual CK_RV CipherCbcEncrypt32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                                   uint8_t* out, size_t length) = 0;
  virtual CK_RV CipherCbcDecrypt32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                                   uint8_t* out, size_t length) = 0;
  // Keeps its place in the operation table so the later operations keep theirs; answers CKR_FUNCTION_NOT_SUPPORTED.
  virtual CK_RV Unused47();
  // Sets the signal event: 0, or CKR_CANT_LOCK when the device has none (closed).
  virtual CK_RV SignalRead() = 0;
  virtual CK_RV ReadBinary(uint32_t offset, uint8_t* buf, size_t n) = 0;
  virtual CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t n) = 0;
  virtual CK_RV SelectFile(uint16_t fid, uint32_t* size) = 0;
  virtual CK_RV SelectFileById(uint16_t fid) = 0;
  // Keeps its place in the operation table so the later operations keep theirs; answers CKR_OK.
  virtual CK_RV Unused53();
  virtual CK_RV SelectAndErase() = 0;
  // Keeps its place in the operation table so the later operations keep theirs; answers CKR_OK.
  virtual CK_RV Unused55();
  virtual CK_RV WriteVendorRecord(const uint8_t id[2], const uint8_t* data, size_t n) = 0;
  // Index file id of an object type: 0, 1, 2 -> A001, A002, A003; others 0xFFFF.
  virtual uint16_t MapObjectType(uint32_t type) = 0;
  virtual CK_RV SelectApplicationMode(uint32_t mode) = 0;
  virtual CK_RV TransmitApdu(const uint8_t* cmd, size_t n, uint8_t* out, size_t* outLen, uint8_t mode,
                             const uint8_t* key, uint8_t keyLen) = 0;
  // Fills the 76-byte device-information record by the version and mode its caller set.
  virtual CK_RV GetDeviceInfo(uint8_t* record);
  // Erases a token that holds a card application; a token without one is left alone.
  virtual CK_RV EraseToken(const uint8_t* pin, size_t length);
  virtual CK_RV CipherWithIv16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                               uint8_t* out, size_t length, bool encrypt) = 0;
  // A key given with the operation (and the IV of the CBC mechanisms), sent with key id 0xFF.
  virtual CK_RV CipherWithKeyIv(uint8_t kid, CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen,
                                const uint8_t* iv, size_t ivLen, const uint8_t* in, uint8_t* out, size_t length,
                                bool encrypt) = 0;
  virtual CK_RV CipherWithIv32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                               uint8_t* out, size_t length, bool encrypt) = 0;
  virtual CK_RV CipherWithKeyIv(CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                                size_t ivLen, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) = 0;
  virtual CK_RV WriteSecretKey(uint8_t kid, const uint8_t* key, size_t n) = 0;
  virtual CK_RV SymmetricCipher(uint8_t kid, CK_MECHANISM_TYPE mechanism, const uint8_t* in, uint8_t* out, size_t inLen,
                                bool encrypt) = 0;
  virtual CK_RV GetPinRetryByte(uint8_t kid, uint8_t& retryByte) = 0;
  virtual uint16_t SendApdu(const CApdu& apdu, uint8_t* answer, size_t* answerLen, const uint8_t* key, uint8_t keyLen,
                            uint8_t mode, uint32_t timeoutMs) = 0;
  virtual CK_RV EraseCard(bool rewrite) = 0;
  virtual CK_RV WriteFormatCode(const uint8_t code[4]) = 0;
  virtual CK_RV ProbeCipher40() = 0;
  virtual CK_RV ProbeCipher42() = 0;
  virtual CK_RV BuildApdu(const CApdu& apdu, uint8_t* buf, size_t& len, const uint8_t* key, uint8_t keyLen,
                          const uint8_t* challenge, uint8_t mode) = 0;
  virtual CK_RV Transceive(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen,
                           uint32_t timeoutMs) = 0;
  virtual uint16_t TransmitRaw(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t* answerLen,
                               uint32_t timeoutMs) = 0;

  // Whether the token does the mechanism itself (in the table with CKF_HW).
  bool HasHardwareMechanism(CK_MECHANISM_TYPE type) const;
  // The device went away since it was last opened: every operation fails until a new Open.
  bool HasVanished() const { return m_vanished.load(); }

  ITokenDeviceOwner* Owner() const { return m_owner; }
  const std::string& DevicePath() const { return m_devicePath; }
  uint16_t ProductId() const { return m_productId; }
  void GetCardType(uint8_t type[2]) const;
  // The firmware version read at the last Open.
  void GetCachedFirmwareVersion(uint8_t version[2]) const;

 protected:
  void AddMechanism(CK_MECHANISM_TYPE type, CK_ULONG minKeySize, CK_ULONG maxKeySize, CK_FLAGS flags);
  // The base rows of the token's mechanisms.
  void AddBaseMechanisms();
  // The rows of the token cipher with INS 40 or INS 42.
  void AddCipherMechanisms(uint8_t ins);
  void ClearAtrCache();
  void SetPinFlags(uint32_t flags);
  void SetCachedFirmwareVersion(const uint8_t version[2]);
  // Updates one side of the PIN flags from a retry byte (maximum tries high nibble, remaining low).
  static uint32_t PinFlagsFromRetryByte(uint32_t flags, uint8_t retryByte, bool so);
  // The operating system says the device is gone (noted for the calling thread too); an Open
  // that succeeds clears it.
  void NoteVanished() {
    m_vanished = true;
    NoteDeviceRemoved();
  }
  void ClearVanished() { m_vanished = false; }

  ITokenDeviceOwner* m_owner;
  std::string m_devicePath;
  uint8_t m_keySlotProbe = 0;  // changed under the device lock
  uint16_t m_productId = 0;

 private:
  std::atomic<bool> m_vanished{false};
  mutable std::mutex m_stateLock;  // everything below
  uint8_t m_firmwareVersion[2] = {};
  uint8_t m_cardType[2] = {};
  uint32_t m_pinFlags = 0;
  std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> m_mechanisms;
  uint8_t m_atr[kAtrAreaSize] = {};
  uint32_t m_atrLength = kAtrAreaSize;
  bool m_atrValid = false;
};

}  // namespace r7k::device
