/*
 * Drives a token over HID. Each operation runs under a named mutex made from the device path,
 * counted in m_holdDepth so that calls nest. The first exchange of a transaction takes a hold on
 * the open handle, and the hold lasts until the outermost Unlock. Transceive frames a command into
 * reports, sends them as output or feature reports as Open decided, reassembles the answer and
 * chains GET RESPONSE on a 61 xx status. Open probes ciphers and firmware, or takes facts handed
 * in, and a vanished device's handle is dropped so the next Open starts afresh.
 */
#include "device/hid_token_device.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <thread>

#include "device/hid_report.h"
#include "platform/text.h"
#include "runtime/named_objects.h"

namespace r7k::device {
namespace {
using Clock = std::chrono::steady_clock;
using platform::Rc;

// Milliseconds left to the deadline: 0 once it has passed, and at most 2^30 so the count fits an
// int. Exchange hands this to each of its waits, so all of them share one deadline.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}
}  // namespace

CHidTokenDevice::CHidTokenDevice(std::string devicePath, ITokenDeviceOwner* owner)
    : CTokenDevice(owner, std::move(devicePath)), m_commands(*this) {
  AddBaseMechanisms();
}

CHidTokenDevice::~CHidTokenDevice() {
  m_device.reset();
  m_signalEvent.Close();
}

// The acquire load pairs with the release store below, so a thread that sees the flag also sees
// the mutex. Without a path, or when creation fails, the flag stays clear and the next call tries
// again under the creation lock.
bool CHidTokenDevice::EnsureDeviceMutex() {
  // Made once and kept for the object's life: after that no call needs the creation lock.
  if (m_mutexMade.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> g(m_mutexCreation);
  if (!m_deviceMutex && !m_devicePath.empty()) m_deviceMutex = CreateDeviceMutex(false, platform::Utf16(m_devicePath));
  if (m_deviceMutex) m_mutexMade.store(true, std::memory_order_release);
  return static_cast<bool>(m_deviceMutex);
}

// Each success adds one to m_holdDepth, so every nested Lock by a thread must be matched by its
// own Unlock. A time-out gives CKR_FUNCTION_FAILED and a failed wait gives CKR_CANT_LOCK; neither
// adds to the count.
CK_RV CHidTokenDevice::Lock() {
  if (!EnsureDeviceMutex()) return CKR_CANT_LOCK;
  switch (m_deviceMutex.LockWhileOwnerRuns()) {
    case platform::NamedMutex::Wait::Acquired: break;
    case platform::NamedMutex::Wait::Abandoned:
      // A thread of ours may have died holding it: its count and its hold mean nothing now.
      m_holdDepth = 0;
      if (m_heldHandle && m_heldHandle == HeldHandle()) m_heldHandle->Release();
      m_heldHandle = nullptr;
      m_holdRefused = CKR_OK;
      break;
    case platform::NamedMutex::Wait::TimedOut: return CKR_FUNCTION_FAILED;
    case platform::NamedMutex::Wait::Failed: return CKR_CANT_LOCK;
  }
  ++m_holdDepth;
  return CKR_OK;
}

CK_RV CHidTokenDevice::Unlock() {
  // A caller that does not hold the mutex gets CKR_MUTEX_BAD, and the depth is left alone.
  // Example: Lock, Lock, Unlock leaves depth 1 with the hold in place; the second Unlock brings
  // the depth to 0 and releases the hold.
  if (!m_deviceMutex || !m_deviceMutex.HeldByCaller()) return CKR_MUTEX_BAD;
  if (m_holdDepth > 0 && --m_holdDepth == 0) {
    // The transaction ends: the hold on the device goes with it (a handle closed meanwhile took
    // its hold along).
    if (m_heldHandle && m_heldHandle == HeldHandle()) m_heldHandle->Release();
    m_heldHandle = nullptr;
    // Clearing the refusal lets the next transaction try for a hold again instead of failing at
    // once.
    m_holdRefused = CKR_OK;
  }
  return m_deviceMutex.Unlock() == platform::kOk ? CKR_OK : CKR_MUTEX_BAD;
}

// A command given whole (a client's raw command, a counter read) counts as a write unless its
// instruction only reads or selects: select, read binary, get info, get challenge, get response,
// get data, serial data, verify (which touches PIN counters only).
bool CHidTokenDevice::ApduMayWrite(const uint8_t* cmd, size_t n) {
  // cmd[1] is the instruction byte, and a command shorter than 2 bytes is treated as read-only.
  // Example: 00 B0 … is a read binary, so false; 00 D6 … is not in the list, so true.
  if (cmd == nullptr || n < 2) return false;
  switch (cmd[1]) {
    case 0xA4: case 0xB0: case 0xFC: case 0x84: case 0xC0: case 0xCA: case 0xEA: case 0x20: return false;
    default: return true;
  }
}

CK_RV CHidTokenDevice::HoldForTransaction() {
  return Locked([] { return CKR_OK; });
}

CK_RV CHidTokenDevice::HoldDevice() {
  // When HeldHandle gives the handle already held, the transaction has its hold and nothing waits.
  platform::DeviceHold* handle = HeldHandle();
  if (!handle || handle == m_heldHandle) return CKR_OK;  // no handle: the exchange fails on its own
  if (m_holdRefused != CKR_OK) return m_holdRefused;     // one wait per transaction
  const Rc rc = handle->Hold(platform::LockDeadline());
  if (rc == platform::kOk) {
    m_heldHandle = handle;
    return CKR_OK;
  }
  // ProbeOpened and ProbeCapabilities compare this count before and after, which shows a refused
  // hold even inside calls whose own results do not. kUnavailable maps to CKR_FUNCTION_FAILED, and
  // any other failure maps to CKR_DEVICE_ERROR.
  ++m_holdRefusals;
  m_holdRefused = rc == platform::kUnavailable ? CKR_FUNCTION_FAILED : CKR_DEVICE_ERROR;
  return m_holdRefused;
}

// Returns whether Close may go on, and locked tells Close whether it must Unlock afterwards. A
// lock taken here adds to m_holdDepth as Lock does, so Close's Unlock balances it.
bool CHidTokenDevice::LockMutexForClose(bool& locked) {
  using Wait = platform::NamedMutex::Wait;
  locked = false;
  if (!EnsureDeviceMutex()) return true;  // no mutex: nobody can be inside an exchange
  Wait w = m_deviceMutex.TryLock();
  // Held by another process: its exchanges use its own handle, and none of ours is in flight on
  // this one (an exchange of ours would hold the mutex), so the handle closes without waiting.
  if (w == Wait::TimedOut && !m_deviceMutex.HeldByThisProcess()) return true;
  // The mutex is held by another thread of this process, which may be in an exchange on this very
  // handle, so this waits for it.
  if (w == Wait::TimedOut) w = m_deviceMutex.LockWhileOwnerRuns();
  locked = w == Wait::Acquired || w == Wait::Abandoned;
  if (locked) {
    ++m_holdDepth;
    return true;
  }
  // When the wait timed out and the holder is no longer this process, Close goes on without the
  // lock. Any other failure makes Close return CKR_FUNCTION_FAILED and leaves the handle open.
  return w == Wait::TimedOut && !m_deviceMutex.HeldByThisProcess();
}

CK_RV CHidTokenDevice::ProbeOpened() {
  if (m_useKnownFacts) {
    // Known from the user's other processes: no exchange, so no hold yet either.
    m_useKnownFacts = false;
    if (m_knownFacts.cipher40) AddCipherMechanisms(0x40);
    if (m_knownFacts.cipher42) AddCipherMechanisms(0x42);
    SetCachedFirmwareVersion(m_knownFacts.firmware);
    return CKR_OK;
  }
  // The result of ProbeCapabilities is not used. The open fails only when a device hold was
  // refused during the probe, as the refusal count shows, so a failed cipher probe leaves the open
  // standing.
  const uint64_t refusals = m_holdRefusals;
  ProbeCapabilities();
  return m_holdRefusals == refusals ? CKR_OK : CKR_FUNCTION_FAILED;
}

void CHidTokenDevice::UseKnownOpenFacts(const OpenFacts& facts) {
  // Only the next Open uses these facts, because ProbeOpened clears the flag when it takes them.
  m_knownFacts = facts;
  m_useKnownFacts = true;
}

bool CHidTokenDevice::GetProbedOpenFacts(OpenFacts& facts) const {
  // The flag is set only by a ProbeCapabilities that read the firmware version with no hold
  // refused, and each probe clears it first.
  if (!m_probedFactsValid) return false;
  facts = m_probedFacts;
  return true;
}

CK_RV CHidTokenDevice::Open() {
  if (m_devicePath.empty()) return CKR_TOKEN_NOT_PRESENT;
  if (m_device) return CKR_OK;
  std::unique_ptr<platform::HidHandle> device;
  if (const Rc rc = platform::OpenHidDevice(m_devicePath, device); rc != platform::kOk) {
    // kAbsent marks the device as vanished. Every failure in Open returns CKR_DEVICE_ERROR and
    // leaves no handle stored.
    if (rc == platform::kAbsent) NoteVanished();
    return CKR_DEVICE_ERROR;
  }
  bool buffersSet = false;
  // Asks for kInputBuffersWanted input buffers, then one fewer after each refusal down to
  // kInputBuffersLeast; kAbsent stops at once. If no count is accepted, the open fails.
  for (uint32_t n = kInputBuffersWanted; n >= kInputBuffersLeast && !buffersSet; --n) {
    Rc rc = device->SetInputBufferCount(n);
    if (rc == platform::kAbsent) break;
    buffersSet = rc == platform::kOk;
  }
  platform::HidReportLengths lengths;
  if (!buffersSet || device->GetReportLengths(lengths) != platform::kOk) return CKR_DEVICE_ERROR;
  // Output and input reports are used only when the feature, input and output reports are all 65
  // bytes; otherwise Exchange uses feature reports.
  m_reportMode =
      lengths.feature == kHidReportLength && lengths.input == kHidReportLength && lengths.output == kHidReportLength;
  m_signalEvent.Close();
  if (m_signalEvent.Create() != 0 || !EnsureDeviceMutex()) {
    m_signalEvent.Close();
    return CKR_DEVICE_ERROR;
  }
  platform::HidAttributes attr;
  if (device->GetAttributes(attr) == platform::kOk) m_productId = attr.productId;
  m_commands.SetLargeChunks(m_reportMode != 0);
  // The handle is stored before the probe because the probe's exchanges need it. A failed probe
  // drops the hold, the handle and the event again.
  m_device = std::move(device);
  ClearVanished();
  if (const CK_RV rv = ProbeOpened(); rv != CKR_OK) {
    ForgetHold();
    m_device.reset();
    m_signalEvent.Close();
    return rv;
  }
  return CKR_OK;
}

CK_RV CHidTokenDevice::Close() {
  // Never pull the handle from under an exchange in flight; closing it ends its hold, if any.
  bool locked = false;
  if (!LockMutexForClose(locked)) return CKR_FUNCTION_FAILED;
  // The hold is forgotten before the handle is released, and the ATR cache is cleared along with
  // it.
  ForgetHold();
  m_device.reset();
  m_signalEvent.Close();
  ClearAtrCache();
  if (locked) Unlock();
  return CKR_OK;
}

CK_RV CHidTokenDevice::Transceive(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen,
                                  uint32_t timeoutMs) {
  // Exchange calls back in here for GET RESPONSE while it is still inside the lock. HoldDevice
  // then finds the handle already held and does not wait again.
  return Locked([&] {
    if (const CK_RV rv = HoldDevice(); rv != CKR_OK) return rv;
    return Exchange(command, length, answer, answerLen, timeoutMs);
  });
}

// A vanished device is closed so that the next Open starts afresh; other failures leave it open.
CK_RV CHidTokenDevice::DeviceFailed(Rc rc) {
  if (rc == platform::kAbsent) {
    ForgetHold();
    m_device.reset();
    NoteVanished();
  }
  return CKR_DEVICE_ERROR;
}

CK_RV CHidTokenDevice::Exchange(const uint8_t* command, size_t length, uint8_t* answer, size_t& answerLen,
                                uint32_t timeoutMs) {
  // answerLen carries the buffer size in and the answer length out. It stays 0 on every failure
  // before the answer is complete.
  const size_t capacity = answerLen;
  answerLen = 0;
  // An empty command needs no pointer, and 0xFFFF bytes is the most that the length fields of a
  // report can carry.
  if ((length && !command) || (capacity && !answer) || length > kHidMessageMax) return CKR_ARGUMENTS_BAD;
  if (!m_device) {
    NoteDeviceRemoved();  // closed since it vanished (or by the slot that lost it)
    return CKR_DEVICE_ERROR;
  }
  // One deadline covers the writes, every read and every busy pause. A chained GET RESPONSE gets a
  // full timeoutMs of its own.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t report[kHidReportLength];
  const size_t reports = HidReportCount(length);
  HidReassembler reassembler(answer, capacity);
  Rc rc;

  if (m_reportMode) {
    // Whatever a timed-out exchange left behind must not be taken for this answer.
    if ((rc = m_device->FlushInput()) != platform::kOk) return DeviceFailed(rc);
    // Example: a 100-byte command goes out as two output reports, with chunks of 58 and 42 bytes.
    for (size_t i = 0; i < reports; ++i) {
      BuildHidReport(command, length, i, report);
      if ((rc = m_device->WriteOutputReport(report)) != platform::kOk) return DeviceFailed(rc);
    }
    for (;;) {
      rc = m_device->ReadInputReport(report, RemainingMs(deadline));
      if (rc == platform::kUnavailable) return CKR_DEVICE_ERROR;  // time-out: the device stays open
      if (rc != platform::kOk) return DeviceFailed(rc);
      HidReassembler::Step step = reassembler.Add(report);
      // A malformed report, or a total larger than the answer buffer, ends the exchange without
      // closing the device.
      if (step == HidReassembler::Step::kBad) return CKR_DEVICE_ERROR;
      if (step == HidReassembler::Step::kComplete) break;
      // Busy reports and partial answers: keep reading until the one deadline of the exchange.
    }
  } else {
    // Feature mode sends each report with SetFeature and flushes input after it, then polls
    // GetFeature for the answer.
    for (size_t i = 0; i < reports; ++i) {
      BuildHidReport(command, length, i, report);
      if ((rc = m_device->SetFeature(report, RemainingMs(deadline))) != platform::kOk ||
          (rc = m_device->FlushInput()) != platform::kOk)
        return DeviceFailed(rc);
    }
    for (;;) {
      // Busy replies can repeat, so the deadline is checked before every poll.
      if (Clock::now() >= deadline) return CKR_DEVICE_ERROR;
      std::fill(report, report + kHidReportLength, 0);
      rc = m_device->GetFeature(report, RemainingMs(deadline));
      if (rc == platform::kUnavailable) return CKR_DEVICE_ERROR;
      if (rc != platform::kOk) return DeviceFailed(rc);
      HidReassembler::Step step = reassembler.Add(report);
      if (step == HidReassembler::Step::kBad) return CKR_DEVICE_ERROR;
      if (step == HidReassembler::Step::kComplete) break;
      // On a busy reply, this pauses 1 ms, or less when the deadline is nearer, before polling
      // again.
      if (step == HidReassembler::Step::kBusy)
        std::this_thread::sleep_for(
            std::min(std::chrono::milliseconds(1), std::chrono::milliseconds(RemainingMs(deadline))));
    }
  }

  const size_t total = reassembler.Total();
  answerLen = total;
  // Report mode fetches only for an answer of exactly 61 xx; feature mode for any answer ending
  // in 61 xx, appending the fetched answer to the data received so far.
  const bool fetch = m_reportMode ? (total == 2 && answer[0] == 0x61) : (total >= 2 && answer[total - 2] == 0x61);
  if (!fetch) return CKR_OK;
  // kMaxGetResponseChain bounds a chain of 61 xx answers, each fetch running one level deeper.
  // Past the bound, the answer is dropped.
  if (m_getResponseDepth >= kMaxGetResponseChain) {
    answerLen = 0;
    return CKR_DEVICE_ERROR;
  }
  // A zero count byte asks for 0x80 bytes. Example in feature mode: a 20-byte answer ending in 61
  // 10 keeps its first 18 bytes and sends 00 C0 00 00 10. The fetched answer is read into answer +
  // 18 with capacity - 18 bytes left.
  const uint8_t le = answer[total - 1] ? answer[total - 1] : 0x80;
  const uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, le};
  const size_t kept = m_reportMode ? 0 : total - 2;
  // This cannot wrap, because the reassembler accepted a total only up to capacity and kept is at
  // most total.
  size_t nestedLen = capacity - kept;
  ++m_getResponseDepth;
  CK_RV rv = Transceive(getResponse, sizeof getResponse, answer + kept, nestedLen, timeoutMs);
  --m_getResponseDepth;
  // The length reported is the kept data plus whatever the fetch placed after it, and the result
  // is the fetch's own.
  answerLen = kept + nestedLen;
  return rv;
}

// ---------------------------------------------------------------------------------------------
// Token operations: each one holds the device lock across all of its commands, so that no other
// thread or process gets between a challenge and the command it protects.

namespace {
constexpr char kModelName[] = "Tavik2207";
constexpr uint8_t kFirstProbedKeyIndex = 8;
constexpr size_t kPublicKeyAnswer = 300;
constexpr size_t kCipherBlock = 16;
}  // namespace

CK_RV CHidTokenDevice::GetSerialNumber(uint8_t serial[8]) {
  return Locked([&] { return m_commands.GetSerialNumber(serial); });
}

CK_RV CHidTokenDevice::GetRandom(uint8_t* buf, size_t n) {
  return Locked([&] { return m_commands.GetRandom(buf, n); });
}

// Initialisation runs through RunTokenInitialisation with this device, not through a single locked
// command.
CK_RV CHidTokenDevice::InitToken(const TokenInitParams& params, const uint8_t* header) {
  return RunTokenInitialisation(*this, params, header);
}

CK_RV CHidTokenDevice::SelectByName(const uint8_t* name, size_t length) {
  return Locked([&] { return m_commands.SelectByName(name, length); });
}

CK_RV CHidTokenDevice::VerifyPin(bool encode, uint32_t userType, const uint8_t* pin, size_t length) {
  return Locked([&] {
    // The flags are read, updated by the command and stored back while the lock is held, so no
    // other locked call falls between the read and the store.
    uint32_t flags = GetPinFlags();
    CK_RV rv = m_commands.VerifyPin(encode, userType, pin, length, flags);
    SetPinFlags(flags);
    return rv;
  });
}

CK_RV CHidTokenDevice::ResetUserPin(const uint8_t* pin, size_t length) {
  return Locked([&] { return m_commands.ResetUserPin(pin, length); });
}

CK_RV CHidTokenDevice::ChangePin(uint32_t userType, const uint8_t* oldPin, size_t oldLength, const uint8_t* newPin,
                                 size_t newLength) {
  return Locked([&] {
    uint32_t flags = GetPinFlags();
    CK_RV rv = m_commands.ChangePin(userType, oldPin, oldLength, newPin, newLength, flags);
    SetPinFlags(flags);
    return rv;
  });
}

CK_RV CHidTokenDevice::GetPinInfo(TokenPinInfo* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  return Locked([&] {
    uint8_t user = 0, so = 0;
    // Both counters are read under one lock. The high nibble of a retry byte is the maximum and
    // the low nibble is what is left: 0xA3 gives 10 tries with 3 remaining.
    CK_RV rv = m_commands.GetPinRetryByte(kUserPinId, user);
    if (rv == CKR_OK) rv = m_commands.GetPinRetryByte(kSoPinId, so);
    if (rv != CKR_OK) return rv;
    uint32_t flags = PinFlagsFromRetryByte(GetPinFlags(), user, false);
    flags = PinFlagsFromRetryByte(flags, so, true);
    SetPinFlags(flags);
    info->soMaxTries = so >> 4;
    info->soRemainingTries = so & 0x0F;
    info->userMaxTries = user >> 4;
    info->userRemainingTries = user & 0x0F;
    info->flags = flags;
    return CKR_OK;
  });
}

uint32_t CHidTokenDevice::GetRsaKeyFileCount() { return m_owner ? m_owner->GetRsaKeyFileCount() : 0; }

uint8_t CHidTokenDevice::ProbeKeySlots() {
  // Returns 0 when LockAndHold fails, which callers cannot tell apart from "no slot found".
  if (LockAndHold() != CKR_OK) return 0;
  // Once a slot answers, the result is cached in m_keySlotProbe; while it is 0, every call probes
  // again. Indices run from 8 upward, and the first whose public-key read succeeds is kept as
  // index + 1, so a success at index 8 gives 9.
  if (m_keySlotProbe == 0) {
    for (uint8_t index = kFirstProbedKeyIndex; index < kKeyIndexCount; ++index) {
      uint8_t kid = 0;
      if (KeyIndexToId(index, kid) != CKR_OK) break;
      uint8_t answer[kPublicKeyAnswer];
      size_t len = sizeof answer;
      if (m_commands.SendApdu(CApdu(0x80, 0xE6, 0x2A, kid, 0, nullptr, 0), answer, &len, nullptr, 0, kSmNone,
                              kCommandTimeoutMs) == kSwSuccess) {
        m_keySlotProbe = static_cast<uint8_t>(index + 1);
        break;
      }
    }
  }
  const uint8_t result = m_keySlotProbe;
  Unlock();
  return result;
}

CK_RV CHidTokenDevice::GenerateKeyPair(uint8_t index, uint32_t bits, uint8_t* out, size_t* outLen) {
  return LockedWrite([&] { return m_commands.GenerateKeyPair(index, bits, out, outLen); });
}

CK_RV CHidTokenDevice::ImportRsaPublicKey(uint8_t index, const uint8_t* modulus, size_t modulusLen,
                                          const uint8_t* exponent, size_t exponentLen) {
  return LockedWrite([&] { return m_commands.ImportRsaPublicKey(index, modulus, modulusLen, exponent, exponentLen); });
}

// Signing goes through RsaPrivateOperation on a block the host has padded; an operation that
// produced no signature must not report one.
CK_RV CHidTokenDevice::SignWithPadding(uint8_t, const uint8_t*, size_t, uint8_t*, size_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CHidTokenDevice::WriteRsaKey(uint8_t index, uint32_t bits, const RsaPrivateKeyComponents& key, bool writePublic) {
  return LockedWrite([&] { return m_commands.WriteRsaKey(index, bits, key, writePublic); });
}

// The key-file count comes from the owner before the device lock is taken: the owner's locks come
// first in the lock order.
CK_RV CHidTokenDevice::RsaPrivateOperation(uint8_t index, const uint8_t* in, size_t n, uint8_t* out, size_t* outLen) {
  const uint32_t count = GetRsaKeyFileCount();
  return Locked([&] { return m_commands.RsaPrivateOperation(count, index, in, n, out, outLen); });
}

CK_RV CHidTokenDevice::ReadPublicKey(uint8_t index, uint8_t* exponent, size_t& exponentLen, uint8_t* modulus,
                                     size_t& modulusLen) {
  const uint32_t count = GetRsaKeyFileCount();
  return Locked([&] { return m_commands.ReadPublicKey(count, index, exponent, exponentLen, modulus, modulusLen); });
}

CK_RV CHidTokenDevice::CopyModelName(const char* model, char* name, size_t* length) {
  // Size query: *length always receives the size needed, and with no buffer only the size is
  // returned. No terminator is written, so kModelName yields 9 bytes.
  if (!length) return CKR_ARGUMENTS_BAD;
  const size_t needed = std::strlen(model);
  const size_t capacity = *length;
  *length = needed;
  if (!name) return CKR_OK;
  if (capacity < needed) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(name, model, needed);
  return CKR_OK;
}

CK_RV CHidTokenDevice::GetModelName(char* name, size_t* length) { return CopyModelName(kModelName, name, length); }

CK_RV CHidTokenDevice::GetFirmwareVersion(uint8_t version[2]) {
  if (!version) return CKR_ARGUMENTS_BAD;
  CK_RV rv = Locked([&] { return m_commands.GetFirmwareVersion(version); });
  if (rv == CKR_OK) SetCachedFirmwareVersion(version);
  return rv;
}

CK_RV CHidTokenDevice::ProbeCapabilities() {
  // The flag is cleared before the probe, so a failed probe leaves no facts from an earlier one.
  m_probedFactsValid = false;
  return Locked([&] {
    const uint64_t refusals = m_holdRefusals;
    OpenFacts facts;
    CK_RV rv = ProbeCipher40();
    facts.cipher40 = rv == CKR_OK;
    if (rv == CKR_OK) AddCipherMechanisms(0x40);
    // A cipher probe that fails with CKR_DEVICE_ERROR ends the whole probe; any other failure only
    // leaves that cipher out.
    if (rv == CKR_DEVICE_ERROR) return rv;
    rv = ProbeCipher42();
    facts.cipher42 = rv == CKR_OK;
    if (rv == CKR_OK) AddCipherMechanisms(0x42);
    if (rv == CKR_DEVICE_ERROR) return rv;
    rv = GetFirmwareVersion(facts.firmware);
    // Facts are kept only when the firmware was read and no hold was refused on the way.
    if (rv == CKR_OK && m_holdRefusals == refusals) {
      m_probedFacts = facts;
      m_probedFactsValid = true;
    }
    return rv;
  });
}

CK_RV CHidTokenDevice::ReadFormatCode(uint8_t code[4]) {
  return Locked([&] { return m_commands.ReadFormatCode(code); });
}

CK_RV CHidTokenDevice::CipherEcb16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* in, uint8_t* out,
                                   size_t length, bool encrypt) {
  // Exactly 16 key bytes are passed on: a longer key is cut and a shorter one is refused. ECB
  // takes no IV.
  if (!key || keyLen < 16) return CKR_ARGUMENTS_BAD;
  return CipherWithKeyIv(kid, kMechToken16Ecb, key, 16, nullptr, 0, in, out, length, encrypt);
}

CK_RV CHidTokenDevice::CipherEcb32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* in, uint8_t* out,
                                   size_t length, bool encrypt) {
  if (!key || keyLen < 32) return CKR_ARGUMENTS_BAD;
  return CipherWithKeyIv(kid, kMechToken32Ecb, key, 32, nullptr, 0, in, out, length, encrypt);
}

CK_RV CHidTokenDevice::CipherWithIv16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                                      const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  if (!key || keyLen < 16) return CKR_ARGUMENTS_BAD;
  return CipherWithKeyIv(kid, kMechToken16Cbc, key, 16, iv, kCipherBlock, in, out, length, encrypt);
}

CK_RV CHidTokenDevice::CipherWithIv32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                                      const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  if (!key || keyLen < 32) return CKR_ARGUMENTS_BAD;
  return CipherWithKeyIv(kid, kMechToken32Cbc, key, 32, iv, kCipherBlock, in, out, length, encrypt);
}

// CBC on the host over the token's ECB cipher, one block per command. The chaining block is kept
// apart from the output, so `in` and `out` may be the same buffer.
CK_RV CHidTokenDevice::CbcOverEcb(bool wide, uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                                  const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  // keyLen is checked only against 16 here, so the 32-byte forms refuse a shorter key on the first
  // block through CipherEcb32. The length must be whole blocks: 40 bytes give CKR_DATA_LEN_RANGE.
  if (!key || !in || !out || keyLen < 16) return CKR_ARGUMENTS_BAD;
  if (length % kCipherBlock) return CKR_DATA_LEN_RANGE;
  return Locked([&] {
    uint8_t chain[kCipherBlock] = {};
    uint8_t block[kCipherBlock];
    uint8_t work[kCipherBlock];
    // Without an IV, the chain starts at zero.
    if (iv) std::memcpy(chain, iv, sizeof chain);
    CK_RV rv = CKR_OK;
    // The loop stops at the first failed block, and the blocks before it are already written to
    // out.
    for (size_t at = 0; at < length && rv == CKR_OK; at += kCipherBlock) {
      std::memcpy(block, in + at, sizeof block);
      if (encrypt) {
        // Encrypt: the chain takes the plaintext XOR the previous ciphertext and is enciphered in
        // place. Copied out, it also serves as the next block's chain.
        for (size_t i = 0; i < kCipherBlock; ++i) chain[i] ^= block[i];
        rv = wide ? CipherEcb32(kid, key, keyLen, chain, chain, kCipherBlock, true)
                  : CipherEcb16(kid, key, keyLen, chain, chain, kCipherBlock, true);
        if (rv == CKR_OK) std::memcpy(out + at, chain, kCipherBlock);
      } else {
        // Decrypt: each plaintext block is the decrypted block XOR the previous ciphertext block,
        // which is saved in block before out is written.
        rv = wide ? CipherEcb32(kid, key, keyLen, block, work, kCipherBlock, false)
                  : CipherEcb16(kid, key, keyLen, block, work, kCipherBlock, false);
        if (rv == CKR_OK) {
          for (size_t i = 0; i < kCipherBlock; ++i) out[at + i] = work[i] ^ chain[i];
          std::memcpy(chain, block, sizeof chain);
        }
      }
    }
    // The plaintext and intermediate blocks are wiped before returning, whether or not a block
    // failed.
    mbedtls_platform_zeroize(chain, sizeof chain);
    mbedtls_platform_zeroize(block, sizeof block);
    mbedtls_platform_zeroize(work, sizeof work);
    return rv;
  });
}

CK_RV CHidTokenDevice::CipherCbcEncrypt16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                                          const uint8_t* in, uint8_t* out, size_t length) {
  return CbcOverEcb(false, kid, key, keyLen, iv, in, out, length, true);
}

CK_RV CHidTokenDevice::CipherCbcDecrypt16(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                                          const uint8_t* in, uint8_t* out, size_t length) {
  return CbcOverEcb(false, kid, key, keyLen, iv, in, out, length, false);
}

CK_RV CHidTokenDevice::CipherCbcEncrypt32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                                          const uint8_t* in, uint8_t* out, size_t length) {
  return CbcOverEcb(true, kid, key, keyLen, iv, in, out, length, true);
}

CK_RV CHidTokenDevice::CipherCbcDecrypt32(uint8_t kid, const uint8_t* key, size_t keyLen, const uint8_t* iv,
                                          const uint8_t* in, uint8_t* out, size_t length) {
  return CbcOverEcb(true, kid, key, keyLen, iv, in, out, length, false);
}

CK_RV CHidTokenDevice::SignalRead() { return m_signalEvent.Set() == 0 ? CKR_OK : CKR_CANT_LOCK; }

CK_RV CHidTokenDevice::ReadBinary(uint32_t offset, uint8_t* buf, size_t n) {
  return Locked([&] { return m_commands.ReadBinary(offset, buf, n); });
}

CK_RV CHidTokenDevice::UpdateBinary(uint32_t offset, const uint8_t* data, size_t n) {
  return LockedWrite([&] { return m_commands.UpdateBinary(offset, data, n); });
}

CK_RV CHidTokenDevice::SelectFile(uint16_t fid, uint32_t* size) {
  return Locked([&] { return m_commands.SelectFile(fid, size); });
}

CK_RV CHidTokenDevice::SelectFileById(uint16_t fid) { return SelectFile(fid, nullptr); }

CK_RV CHidTokenDevice::SelectAndErase() {
  return LockedWrite([&] { return m_commands.SelectAndErase(); });
}

CK_RV CHidTokenDevice::WriteVendorRecord(const uint8_t id[2], const uint8_t* data, size_t n) {
  return LockedWrite([&] { return m_commands.WriteVendorRecord(id, data, n); });
}

// Types 0 to 2 map to A001 to A003, and any other type gives 0xFFFF.
uint16_t CHidTokenDevice::MapObjectType(uint32_t type) {
  switch (type) {
    case 0: return 0xA001;
    case 1: return 0xA002;
    case 2: return 0xA003;
    default: return 0xFFFF;
  }
}

CK_RV CHidTokenDevice::SelectApplicationMode(uint32_t) { return CKR_OK; }

CK_RV CHidTokenDevice::TransmitApdu(const uint8_t* cmd, size_t n, uint8_t* out, size_t* outLen, uint8_t mode,
                                    const uint8_t* key, uint8_t keyLen) {
  // Read and select instructions take Locked. Everything else, including any instruction missing
  // from ApduMayWrite's list, goes through LockedWrite.
  if (!ApduMayWrite(cmd, n)) return Locked([&] { return m_commands.TransmitApdu(cmd, n, out, outLen, mode, key, keyLen); });
  return LockedWrite([&] { return m_commands.TransmitApdu(cmd, n, out, outLen, mode, key, keyLen); });
}

CK_RV CHidTokenDevice::CipherWithKeyIv(uint8_t, CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen,
                                       const uint8_t* iv, size_t ivLen, const uint8_t* in, uint8_t* out, size_t length,
                                       bool encrypt) {
  CK_MECHANISM_INFO info;
  // A mechanism that GetMechanismInfo does not know is refused before the lock is taken. The kid
  // argument is not used.
  if (GetMechanismInfo(mechanism, &info) != CKR_OK) return CKR_MECHANISM_INVALID;
  return Locked(
      [&] { return m_commands.CipherWithKeyIv(mechanism, key, keyLen, iv, ivLen, in, out, length, encrypt); });
}

CK_RV CHidTokenDevice::CipherWithKeyIv(CK_MECHANISM_TYPE mechanism, const uint8_t* key, size_t keyLen,
                                       const uint8_t* iv, size_t ivLen, const uint8_t* in, uint8_t* out, size_t length,
                                       bool encrypt) {
  return CipherWithKeyIv(0xFF, mechanism, key, keyLen, iv, ivLen, in, out, length, encrypt);
}

CK_RV CHidTokenDevice::WriteSecretKey(uint8_t kid, const uint8_t* key, size_t n) {
  return LockedWrite([&] { return m_commands.WriteSecretKey(kid, key, n); });
}

CK_RV CHidTokenDevice::SymmetricCipher(uint8_t kid, CK_MECHANISM_TYPE mechanism, const uint8_t* in, uint8_t* out,
                                       size_t inLen, bool encrypt) {
  CK_MECHANISM_INFO info;
  if (GetMechanismInfo(mechanism, &info) != CKR_OK) return CKR_MECHANISM_INVALID;
  return Locked([&] { return m_commands.SymmetricCipher(kid, mechanism, in, out, inLen, encrypt); });
}

CK_RV CHidTokenDevice::GetPinRetryByte(uint8_t kid, uint8_t& retryByte) {
  return Locked([&] { return m_commands.GetPinRetryByte(kid, retryByte); });
}

uint16_t CHidTokenDevice::SendApdu(const CApdu& apdu, uint8_t* answer, size_t* answerLen, const uint8_t* key,
                                   uint8_t keyLen, uint8_t mode, uint32_t timeoutMs) {
  // Returns a status word, not a CK_RV. Failure to lock or hold is reported as kSwTransportFailed,
  // and nothing is sent.
  if (LockAndHold() != CKR_OK) return kSwTransportFailed;
  const uint16_t sw = m_commands.SendApdu(apdu, answer, answerLen, key, keyLen, mode, timeoutMs);
  Unlock();
  return sw;
}

CK_RV CHidTokenDevice::EraseCard(bool rewrite) {
  return LockedWrite([&] { return m_commands.EraseCard(rewrite); });
}

CK_RV CHidTokenDevice::WriteFormatCode(const uint8_t code[4]) {
  return LockedWrite([&] { return m_commands.WriteFormatCode(code); });
}

CK_RV CHidTokenDevice::ProbeCipher40() {
  return Locked([&] { return m_commands.ProbeCipher40(); });
}

CK_RV CHidTokenDevice::ProbeCipher42() {
  return Locked([&] { return m_commands.ProbeCipher42(); });
}

CK_RV CHidTokenDevice::BuildApdu(const CApdu& apdu, uint8_t* buf, size_t& len, const uint8_t* key, uint8_t keyLen,
                                 const uint8_t* challenge, uint8_t mode) {
  return r7k::BuildApdu(apdu, buf, len, key, keyLen, challenge, mode);
}

uint16_t CHidTokenDevice::TransmitRaw(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t* answerLen,
                                      uint32_t timeoutMs) {
  // Follows the same pattern as SendApdu: the raw command goes out under the lock and hold, and
  // its status word comes back.
  if (LockAndHold() != CKR_OK) return kSwTransportFailed;
  const uint16_t sw = m_commands.TransmitRaw(cmd, cmdLen, answer, answerLen, timeoutMs);
  Unlock();
  return sw;
}

}  // namespace r7k::device
