#pragma once
// The USB HID token: its device handle, the report or feature exchange with the automatic GET
// RESPONSE, and every token command on top of that exchange.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/apdu_commands.h"
#include "device/token_device.h"
#include "platform/device_mark.h"
#include "platform/hid_device.h"
#include "platform/named_mutex.h"
#include "runtime/pkcs11_types.h"
#include "runtime/worker_thread.h"

namespace r7k::device {

class CHidTokenDevice : public CTokenDevice, public IApduTransport {
 public:
  explicit CHidTokenDevice(std::string devicePath, ITokenDeviceOwner* owner = nullptr);
  ~CHidTokenDevice() override;

  uint32_t GetDeviceKind() const override { return kDeviceKindHid; }
  CK_RV GetSerialNumber(uint8_t serial[8]) override;
  // The device lock: the user's mutex of the device path, re-entered by the thread that holds it (the
  // nested GET RESPONSE, a caller's transaction over several commands). The hold on the open device
  // itself, which keeps every other process (of any user) off the token, is taken by the first
  // exchange with the token under the lock and kept until the outermost Unlock: a transaction that
  // never talks to the token takes none. The mutex is waited for as long as its holder runs (and
  // the lock limit behind a stopped one): CKR_FUNCTION_FAILED then, CKR_CANT_LOCK when it cannot be
  // made. The hold on the device waits until the lock deadline: an exchange that does not get it
  // fails with CKR_FUNCTION_FAILED (CKR_DEVICE_ERROR when the device cannot be held), and so does
  // every later exchange of the same transaction, without a second wait. A holder that dies lets go
  // at once.
  [[nodiscard]] CK_RV Lock() override;
  CK_RV Unlock() override;
  [[nodiscard]] CK_RV HoldForTransaction() override;
  CK_RV GetRandom(uint8_t* buf, size_t n) override;
  // Token initialisation comes with the initialisation commands; until then it is not offered.
  CK_RV InitToken(const TokenInitParams& params, const uint8_t* header) override;
  CK_RV SelectByName(const uint8_t* name, size_t length) override;
  CK_RV VerifyPin(bool encode, uint32_t userType, const uint8_t* pin, size_t length) override;
  CK_RV ResetUserPin(const uint8_t* pin, size_t length) override;
  CK_RV ChangePin(uint32_t userType, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                  size_t newLength) override;
  CK_RV GetPinInfo(TokenPinInfo* info) override;
  uint32_t GetRsaKeyFileCount() override;
  uint8_t ProbeKeySlots() override;
  CK_RV GenerateKeyPair(uint8_t index, uint32_t bits, uint8_t* out, size_t* outLen) override;
  CK_RV ImportRsaPublicKey(uint8_t index, const uint8_t* modulus, size_t modulusLen, const uint8_t* exponent,
                           size_t exponentLen) override;
  CK_RV SignWithPadding(uint8_t index, const uint8_t* in, size_t n, uint8_t* out, size_t* outLen) override;
  CK_RV WriteRsaKey(uint8_t index, uint32_t bits, const RsaPrivateKeyComponents& key, bool writePublic) override;
  CK_RV RsaPrivateOperation(uint8_t index, const uint8_t* in, size_t n, uint8_t* out, size_t* outLen) override;
  CK_RV ReadPublicKey(uint8_t index, uint8_t* exponent, size_t& exponentLen, uint8_t* modulus,
                      size_t& modulusLen) override;
  CK_RV GetModelName(char* name, size_t* length) override;
  CK_RV GetFirmwareVersion(uint8_t version[2]) override;
  // Opens the device; 0 at once when it is open already. CKR_TOKEN_NOT_PRESENT for an empty path,
  // CKR_DEVICE_ERROR when the device cannot be opened (everything opened so far is closed again),
  // CKR_FUNCTION_FAILED when another process kept the device past the lock deadline (closed again).
  CK_RV Open() override;
  // Run at the end of every successful Open (only a device that could not be held fails the Open):
  // adds the rows of the token ciphers that answer their probe and reads the firmware version.
  CK_RV ProbeCapabilities() override;
  void UseKnownOpenFacts(const OpenFacts& facts) override;
  bool GetProbedOpenFacts(OpenFacts& facts) const override;
  // Closes the handle under the device mutex, waited for while a thread of this process holds it
  // (so no exchange of this process is in flight). A mutex held by another process is not waited
  // for: its exchanges use their own handles. CKR_FUNCTION_FAILED and the handle kept when a
  // thread of this process that does not run keeps the mutex past the lock limit.
  CK_RV Close() override;
  CK_RV ReadFormatCode(uint8_t code[4]) override;
  CK_RV CipherEcb16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* in, uint8_t* out, size_t length,
                    bool encrypt) override;
  CK_RV CipherCbcEncrypt16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                           uint8_t* out, size_t length) override;
  CK_RV CipherCbcDecrypt16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                           uint8_t* out, size_t length) override;
  CK_RV CipherEcb32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* in, uint8_t* out, size_t length,
                    bool encrypt) override;
  CK_RV CipherCbcEncrypt32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                           uint8_t* out, size_t length) override;
  CK_RV CipherCbcDecrypt32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                           uint8_t* out, size_t length) override;
  CK_RV SignalRead() override;
  CK_RV ReadBinary(uint32_t offset, uint8_t* buf, size_t n) override;
  CK_RV UpdateBinary(uint32_t offset, const uint8_t* data, size_t n) override;
  CK_RV SelectFile(uint16_t fid, uint32_t* size) override;
  CK_RV SelectFileById(uint16_t fid) override;
  CK_RV SelectAndErase() override;
  CK_RV WriteVendorRecord(const uint8_t id[2], const uint8_t* data, size_t n) override;
  uint16_t MapObjectType(uint32_t type) override;
  CK_RV SelectApplicationMode(uint32_t mode) override;
  CK_RV TransmitApdu(const uint8_t* cmd, size_t n, uint8_t* out, size_t* outLen, uint8_t mode, const uint8_t* key,
                     uint8_t keyLen) override;
  CK_RV CipherWithIv16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                       uint8_t* out, size_t length, bool encrypt) override;
  CK_RV CipherWithKeyIv(uint8_t kid, CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                        size_t ivLen, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) override;
  CK_RV CipherWithIv32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                       uint8_t* out, size_t length, bool encrypt) override;
  CK_RV CipherWithKeyIv(CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen, const uint8_t* iv, size_t ivLen,
                        const uint8_t* in, uint8_t* out, size_t length, bool encrypt) override;
  CK_RV WriteSecretKey(uint8_t kid, const uint8_t* key, size_t n) override;
  // The mechanism must be one of the token's (CKR_MECHANISM_INVALID otherwise).
  CK_RV SymmetricCipher(uint8_t kid, CK_MECHANISM_TYPE mechanism, const uint8_t* in, uint8_t* out, size_t inLen,
                        bool encrypt) override;
  CK_RV GetPinRetryByte(uint8_t kid, uint8_t& retryByte) override;
  uint16_t SendApdu(const CApdu& apdu, uint8_t* answer, size_t* answerLen, const uint8_t* key, uint8_t keyLen,
                    uint8_t mode, uint32_t timeoutMs) override;
  CK_RV EraseCard(bool rewrite) override;
  CK_RV WriteFormatCode(const uint8_t code[4]) override;
  CK_RV ProbeCipher40() override;
  CK_RV ProbeCipher42() override;
  CK_RV BuildApdu(const CApdu& apdu, uint8_t* buf, size_t& len, const uint8_t* key, uint8_t keyLen,
                  const uint8_t* challenge, uint8_t mode) override;
  // One exchange: `command` goes out, the answer comes back into `answer`. answerLen holds the
  // buffer's capacity on entry and the answer's length on return. An answer of 61 xx is completed
  // by GET RESPONSE within the same hold of the device lock.
  CK_RV Transceive(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen,
                   uint32_t timeoutMs) override;
  uint16_t TransmitRaw(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t* answerLen,
                       uint32_t timeoutMs) override;

  bool IsOpen() const { return m_device != nullptr; }
  bool ReportMode() const { return m_reportMode != 0; }

  // Input-buffer counts tried at open, from the first down to the last.
  static constexpr uint32_t kInputBuffersWanted = platform::HidHandle::kPreferredInputBuffers;
  static constexpr uint32_t kInputBuffersLeast = 2;
  // GET RESPONSE rounds that one exchange may chain before the token counts as faulty.
  static constexpr int kMaxGetResponseChain = 16;

 protected:
  // The device mutex of the path, made on first use and kept for the life of the object (a thread
  // may hold it across a Close). False when it cannot be made.
  bool EnsureDeviceMutex();
  // The mutex alone: enough to keep this process's other threads away while the handle is closed.
  // True when taken (`locked`), or when another process holds it (see Close); false otherwise.
  [[nodiscard]] bool LockMutexForClose(bool& locked);
  // The open handle that the hold on the device is taken through; none while the device is closed.
  virtual platform::DeviceHold* HeldHandle() { return m_device.get(); }
  // Under the lock, before an exchange: the hold on the device for the rest of the transaction.
  [[nodiscard]] CK_RV HoldDevice();
  // The handle closes (or was closed): its hold, if any, went with it.
  void ForgetHold() { m_heldHandle = nullptr; }
  // An Open runs its probe and fails when the probe could not hold the device.
  [[nodiscard]] CK_RV ProbeOpened();
  CApduCommands& Commands() { return m_commands; }
  // Copies a model name without terminator: a null name reports the length, a short buffer gives
  // CKR_BUFFER_TOO_SMALL.
  static CK_RV CopyModelName(const char* model, char* name, size_t* length);
  // Runs a command operation under the device lock, with the hold on the device (every command
  // operation talks to the token); the code of the lock or the hold when either cannot be had.
  template <class F>
  CK_RV Locked(F&& operation) {
    if (const CK_RV rv = LockAndHold(); rv != CKR_OK) return rv;
    CK_RV rv = operation();
    Unlock();
    return rv;
  }
  // The same for a command that changes what the token holds: the device's change mark moves while
  // the hold lasts, whether or not the command went through (see platform/device_mark.h).
  template <class F>
  CK_RV LockedWrite(F&& operation) {
    return Locked([&] {
      const CK_RV rv = operation();
      platform::TouchDeviceMark(m_devicePath);
      return rv;
    });
  }
  static bool ApduMayWrite(const uint8_t* cmd, size_t n);
  [[nodiscard]] CK_RV LockAndHold() {
    if (const CK_RV rv = Lock(); rv != CKR_OK) return rv;
    const CK_RV rv = HoldDevice();
    if (rv != CKR_OK) Unlock();
    return rv;
  }

  std::unique_ptr<platform::HidHandle> m_device;
  uint8_t m_reportMode = 0;
  CAutoEvent m_signalEvent;

 private:
  CK_RV Exchange(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen, uint32_t timeoutMs);
  CK_RV DeviceFailed(platform::Rc rc);
  CK_RV CbcOverEcb(bool wide, uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv, const uint8_t* in,
                   uint8_t* out, size_t length, bool encrypt);

  CApduCommands m_commands;
  std::mutex m_mutexCreation;
  std::atomic<bool> m_mutexMade{false};  // set once m_deviceMutex holds the mutex, which it keeps
  platform::NamedMutex m_deviceMutex;
  int m_holdDepth = 0;  // Lock calls of the thread that owns the mutex, through this object
  // Under the mutex: the handle that holds the device in this transaction, and the code of a hold
  // that this transaction could not get (0: none refused).
  platform::DeviceHold* m_heldHandle = nullptr;
  CK_RV m_holdRefused = CKR_OK;
  uint64_t m_holdRefusals = 0;  // refused holds so far, for the Open that probes
  // Facts the next Open takes instead of probing, and those the last full probe found.
  bool m_useKnownFacts = false;
  bool m_probedFactsValid = false;
  OpenFacts m_knownFacts;
  OpenFacts m_probedFacts;
  int m_getResponseDepth = 0;
};

}  // namespace r7k::device
