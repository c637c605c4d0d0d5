#include "device/storage_token_device.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "device/scsi_request.h"
#include "platform/text.h"
#include "runtime/named_objects.h"

namespace r7k::device {
namespace {
using platform::Rc;
}  // namespace

CStorageTokenDevice::CStorageTokenDevice(std::string devicePath, ITokenDeviceOwner* owner)
    : CHidTokenDevice(std::move(devicePath), owner) {}

CStorageTokenDevice::~CStorageTokenDevice() {
  ForgetHold();
  m_drive.reset();  // the object goes: nobody can be inside an exchange on it any more
}

CK_RV CStorageTokenDevice::Open() {
  if (m_devicePath.empty()) return CKR_TOKEN_NOT_PRESENT;
  if (m_drive) return CKR_OK;
  std::unique_ptr<platform::ScsiHandle> drive;
  if (const Rc rc = platform::OpenScsiDevice(m_devicePath, drive); rc != platform::kOk) {
    if (rc == platform::kAbsent) NoteVanished();
    return CKR_DEVICE_ERROR;
  }
  // The device mutex of the path (recursive), so that the user's processes take turns.
  if (!EnsureDeviceMutex()) return CKR_MUTEX_BAD;  // the drive handle closes with `drive`
  // Mass storage carries at most 232 bytes of file data per command.
  Commands().SetLargeChunks(false);
  m_drive = std::move(drive);
  ClearVanished();
  if (const CK_RV rv = ProbeOpened(); rv != CKR_OK) {
    ForgetHold();
    m_drive.reset();
    return rv;
  }
  return CKR_OK;
}

CK_RV CStorageTokenDevice::Close() {
  // Never pull the handle from under an exchange in flight; closing it ends its hold, if any.
  bool locked = false;
  if (!LockMutexForClose(locked)) return CKR_FUNCTION_FAILED;
  ForgetHold();
  m_drive.reset();
  const CK_RV rv = CHidTokenDevice::Close();
  if (locked) Unlock();
  return rv;
}

CK_RV CStorageTokenDevice::Transceive(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen,
                                      uint32_t timeoutMs) {
  return Locked([&] {
    if (const CK_RV rv = HoldDevice(); rv != CKR_OK) return rv;
    return Exchange(command, length, answer, answerLen, timeoutMs);
  });
}

// A drive that is gone is closed, so that the next Open starts afresh.
CK_RV CStorageTokenDevice::Failed(Rc rc) {
  if (rc == platform::kAbsent) {
    ForgetHold();
    m_drive.reset();
    NoteVanished();
  }
  return CKR_DEVICE_ERROR;
}

CK_RV CStorageTokenDevice::Exchange(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen,
                                    uint32_t timeoutMs) {
  const size_t capacity = answerLen;
  if ((length && !command) || length > kScsiReceiveLength) return CKR_ARGUMENTS_BAD;
  if (!m_drive) {
    NoteDeviceRemoved();  // closed since it vanished (or by the slot that lost it)
    return CKR_DEVICE_ERROR;
  }

  // Send. A request that reached the drive is never sent again: the token may have run it.
  std::vector<uint8_t> block = BuildScsiRequest(false, command, length, timeoutMs);
  Rc rc = platform::kFailure;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    rc = IssueScsiRequest(*m_drive, block);
    if (rc != platform::kUnavailable || attempt == kTries) break;
    std::this_thread::sleep_for(kSendPause);
  }
  if (rc != platform::kOk) return Failed(rc);

  // Receive.
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    block = BuildScsiRequest(true, nullptr, 0, timeoutMs);
    rc = IssueScsiRequest(*m_drive, block);
    if (rc == platform::kOk || rc == platform::kAbsent || attempt == kTries) break;
    std::this_thread::sleep_for(kReceivePause);
  }
  if (rc != platform::kOk) return Failed(rc);

  if (!answer) {
    uint8_t le;
    answerLen = 0;  // capacity 0: only the length comes back
    ReadScsiAnswer(block.data(), block.size(), nullptr, answerLen, le);
    return CKR_ARGUMENTS_BAD;
  }
  uint8_t le = 0;
  answerLen = capacity;
  switch (ReadScsiAnswer(block.data(), block.size(), answer, answerLen, le)) {
    case ScsiAnswer::kCopied: return CKR_OK;
    case ScsiAnswer::kTooSmall: return CKR_BUFFER_TOO_SMALL;
    case ScsiAnswer::kBad: answerLen = 0; return CKR_DEVICE_ERROR;
    case ScsiAnswer::kGetResponse: break;
  }
  if (m_getResponseDepth >= kMaxGetResponseChain) {
    answerLen = 0;
    return CKR_DEVICE_ERROR;
  }
  const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, le};
  size_t nestedLen = capacity;
  ++m_getResponseDepth;
  CK_RV rv = Transceive(getResponse, sizeof getResponse, answer, nestedLen, timeoutMs);
  --m_getResponseDepth;
  if (rv != CKR_OK) {
    answerLen = 0;
    return CKR_DEVICE_ERROR;
  }
  answerLen = nestedLen;
  return CKR_OK;
}

}  // namespace r7k::device
