#pragma once
// The USB HID token: its device handle, the report or feature exchange and the automatic
// GET RESPONSE. The token operations that build APDUs sit on top of Transceive.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pkcs11/pkcs11_types.h"
#include "platform/hid_device.h"

namespace r7k::device {

class CHidTokenDevice {
 public:
  explicit CHidTokenDevice(std::string devicePath);
  virtual ~CHidTokenDevice();
  CHidTokenDevice(const CHidTokenDevice&) = delete;
  CHidTokenDevice& operator=(const CHidTokenDevice&) = delete;

  // Opens the device; 0 at once when it is open already. CKR_TOKEN_NOT_PRESENT for an empty path,
  // CKR_DEVICE_ERROR when the device cannot be opened (everything opened so far is closed again).
  virtual CK_RV Open();
  virtual CK_RV Close();
  // One exchange: `command` goes out, the answer comes back into `answer`. answerLen holds the
  // buffer's capacity on entry and the answer's length on return. An answer of 61 xx is completed
  // by GET RESPONSE within the same hold of the device lock.
  virtual CK_RV Transceive(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen,
                           uint32_t timeoutMs);

  // The device lock, held across every exchange and re-entered by the nested GET RESPONSE. Here
  // it serialises the threads of this process; the machine-wide device mutex replaces it.
  virtual CK_RV Lock();
  virtual CK_RV Unlock();

  // Run at the end of every successful Open (the result is ignored there).
  virtual CK_RV ProbeCapabilities() { return CKR_OK; }

  bool IsOpen() const { return m_device != nullptr; }
  bool ReportMode() const { return m_reportMode != 0; }
  uint16_t ProductId() const { return m_productId; }
  const std::string& DevicePath() const { return m_devicePath; }

  // Input-buffer counts tried at open, from the first down to the last.
  static constexpr uint32_t kInputBuffersWanted = 200;
  static constexpr uint32_t kInputBuffersLeast = 2;
  // GET RESPONSE rounds that one exchange may chain before the token counts as faulty.
  static constexpr int kMaxGetResponseChain = 16;

 protected:
  std::string m_devicePath;
  std::unique_ptr<platform::HidHandle> m_device;
  uint8_t m_reportMode = 0;
  uint16_t m_productId = 0;

 private:
  CK_RV Exchange(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen,
                 uint32_t timeoutMs);
  CK_RV DeviceFailed(platform::Rc rc);

  std::recursive_mutex m_localLock;
  int m_getResponseDepth = 0;
};

}  // namespace r7k::device
