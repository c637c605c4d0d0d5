#include "device/hid_token_device.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "device/hid_report.h"

namespace r7k::device {
namespace {
using Clock = std::chrono::steady_clock;
using platform::Rc;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}
}  // namespace

CHidTokenDevice::CHidTokenDevice(std::string devicePath) : m_devicePath(std::move(devicePath)) {}

CHidTokenDevice::~CHidTokenDevice() { m_device.reset(); }

CK_RV CHidTokenDevice::Lock() {
  m_localLock.lock();
  return CKR_OK;
}

CK_RV CHidTokenDevice::Unlock() {
  m_localLock.unlock();
  return CKR_OK;
}

CK_RV CHidTokenDevice::Open() {
  if (m_devicePath.empty()) return CKR_TOKEN_NOT_PRESENT;
  if (m_device) return CKR_OK;
  std::unique_ptr<platform::HidHandle> device;
  if (platform::OpenHidDevice(m_devicePath, device) != platform::kOk) return CKR_DEVICE_ERROR;
  bool buffersSet = false;
  for (uint32_t n = kInputBuffersWanted; n >= kInputBuffersLeast && !buffersSet; --n) {
    Rc rc = device->SetInputBufferCount(n);
    if (rc == platform::kAbsent) break;
    buffersSet = rc == platform::kOk;
  }
  platform::HidReportLengths lengths;
  if (!buffersSet || device->GetReportLengths(lengths) != platform::kOk) return CKR_DEVICE_ERROR;
  m_reportMode = lengths.feature == kHidReportLength && lengths.input == kHidReportLength &&
                 lengths.output == kHidReportLength;
  platform::HidAttributes attr;
  if (device->GetAttributes(attr) == platform::kOk) m_productId = attr.productId;
  m_device = std::move(device);
  ProbeCapabilities();
  return CKR_OK;
}

CK_RV CHidTokenDevice::Close() {
  bool locked = Lock() == CKR_OK;  // never pull the handle from under an exchange in flight
  m_device.reset();
  if (locked) Unlock();
  return CKR_OK;
}

CK_RV CHidTokenDevice::Transceive(const uint8_t* command, size_t length, uint8_t* answer,
                                  size_t& answerLen, uint32_t timeoutMs) {
  if (Lock() != CKR_OK) return CKR_CANT_LOCK;
  CK_RV rv = Exchange(command, length, answer, answerLen, timeoutMs);
  Unlock();
  return rv;
}

// A vanished device is closed so that the next Open starts afresh; other failures leave it open.
CK_RV CHidTokenDevice::DeviceFailed(Rc rc) {
  if (rc == platform::kAbsent) m_device.reset();
  return CKR_DEVICE_ERROR;
}

CK_RV CHidTokenDevice::Exchange(const uint8_t* command, size_t length, uint8_t* answer,
                                size_t& answerLen, uint32_t timeoutMs) {
  const size_t capacity = answerLen;
  answerLen = 0;
  if ((length && !command) || (capacity && !answer) || length > kHidMessageMax)
    return CKR_ARGUMENTS_BAD;
  if (!m_device) return CKR_DEVICE_ERROR;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t report[kHidReportLength];
  const size_t reports = HidReportCount(length);
  HidReassembler reassembler(answer, capacity);
  Rc rc;

  if (m_reportMode) {
    // Whatever a timed-out exchange left behind must not be taken for this answer.
    if ((rc = m_device->FlushInput()) != platform::kOk) return DeviceFailed(rc);
    for (size_t i = 0; i < reports; ++i) {
      BuildHidReport(command, length, i, report);
      if ((rc = m_device->WriteOutputReport(report)) != platform::kOk) return DeviceFailed(rc);
    }
    for (;;) {
      rc = m_device->ReadInputReport(report, RemainingMs(deadline));
      if (rc == platform::kUnavailable) return CKR_DEVICE_ERROR;  // time-out: the device stays open
      if (rc != platform::kOk) return DeviceFailed(rc);
      HidReassembler::Step step = reassembler.Add(report);
      if (step == HidReassembler::Step::kBad) return CKR_DEVICE_ERROR;
      if (step == HidReassembler::Step::kComplete) break;
      // Busy reports and partial answers: keep reading until the one deadline of the exchange.
    }
  } else {
    for (size_t i = 0; i < reports; ++i) {
      BuildHidReport(command, length, i, report);
      if ((rc = m_device->SetFeature(report, RemainingMs(deadline))) != platform::kOk ||
          (rc = m_device->FlushInput()) != platform::kOk)
        return DeviceFailed(rc);
    }
    for (;;) {
      if (Clock::now() >= deadline) return CKR_DEVICE_ERROR;
      std::fill(report, report + kHidReportLength, 0);
      rc = m_device->GetFeature(report, RemainingMs(deadline));
      if (rc == platform::kUnavailable) return CKR_DEVICE_ERROR;
      if (rc != platform::kOk) return DeviceFailed(rc);
      HidReassembler::Step step = reassembler.Add(report);
      if (step == HidReassembler::Step::kBad) return CKR_DEVICE_ERROR;
      if (step == HidReassembler::Step::kComplete) break;
      if (step == HidReassembler::Step::kBusy)
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(1),
                                             std::chrono::milliseconds(RemainingMs(deadline))));
    }
  }

  const size_t total = reassembler.Total();
  answerLen = total;
  // Report mode fetches only for an answer of exactly 61 xx; feature mode for any answer ending
  // in 61 xx, appending the fetched answer to the data received so far.
  const bool fetch = m_reportMode ? (total == 2 && answer[0] == 0x61)
                                  : (total >= 2 && answer[total - 2] == 0x61);
  if (!fetch) return CKR_OK;
  if (m_getResponseDepth >= kMaxGetResponseChain) {
    answerLen = 0;
    return CKR_DEVICE_ERROR;
  }
  const uint8_t le = answer[total - 1] ? answer[total - 1] : 0x80;
  const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, le};
  const size_t kept = m_reportMode ? 0 : total - 2;
  size_t nestedLen = capacity - kept;
  ++m_getResponseDepth;
  CK_RV rv = Transceive(getResponse, sizeof getResponse, answer + kept, nestedLen, timeoutMs);
  --m_getResponseDepth;
  answerLen = kept + nestedLen;
  return rv;
}

}  // namespace r7k::device
