#pragma once
// The mass-storage token: a CD-ROM drive that carries APDUs in a vendor SCSI command. Every token
// operation is the HID token's; the handle, the device mutex and the exchange are its own.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device/hid_token_device.h"
#include "platform/hid_device.h"

namespace r7k::device {

class CStorageTokenDevice : public CHidTokenDevice {
 public:
  explicit CStorageTokenDevice(std::string devicePath, ITokenDeviceOwner* owner = nullptr);
  ~CStorageTokenDevice() override;

  static constexpr uint32_t kDeviceKind = 13;
  static constexpr char kModelName[] = "Tavik2207Auto";
  uint32_t GetDeviceKind() const override { return kDeviceKind; }
  CK_RV GetModelName(char* name, size_t* length) override { return CopyModelName(kModelName, name, length); }

  // CKR_TOKEN_NOT_PRESENT for an empty path, 0 at once when open already, CKR_DEVICE_ERROR when the
  // drive cannot be opened (or held, when the caller holds the device lock), CKR_MUTEX_BAD when its device mutex cannot
  // be had (the drive is closed again). Probes the capabilities last.
  CK_RV Open() override;
  CK_RV Close() override;
  // One exchange under the device mutex: the command goes out in a send request, the answer comes
  // back from a receive request; 61 xx alone is completed by GET RESPONSE in the same hold.
  // answerLen: capacity on entry, answer length on return (the length needed with
  // CKR_BUFFER_TOO_SMALL). A null answer reports the length and gives CKR_ARGUMENTS_BAD.
  CK_RV Transceive(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen,
                   uint32_t timeoutMs) override;
  bool IsDriveOpen() const { return m_drive != nullptr; }

 protected:
  platform::DeviceHold* HeldHandle() override { return m_drive.get(); }

  // A send is repeated only while the request did not reach the drive; a receive after any failure
  // but the drive's disappearance. Both give up after this many tries.
  static constexpr int kTries = 5;
  static constexpr std::chrono::milliseconds kSendPause{200};
  static constexpr std::chrono::milliseconds kReceivePause{10};

 private:
  CK_RV Exchange(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen, uint32_t timeoutMs);
  CK_RV Failed(platform::Rc rc);

  std::unique_ptr<platform::ScsiHandle> m_drive;
  int m_getResponseDepth = 0;
};

}  // namespace r7k::device
