// r7k-token: a few token operations from the command line, through the HID transport.
//
//   r7k-token [--device PATH] COMMAND [ARG] [COMMAND [ARG]]...
//
// Without --device the first virtual token of the root ($R7K_ROOT/dev) is used. Commands run in
// the order given; the program stops at the first failure (exit status 1).
//   info             device information: answer-to-reset, serial number, firmware, device data
//   serial           serial number
//   firmware         firmware version
//   random N         N random bytes from the token (1..256)
//   app              selects the card application of the token store
//   verify user|so PIN
//                    verifies a PIN (the application must be selected)
//   pin-info         tries left for both PINs and the PIN flags
//   init LABEL SO-PIN USER-PIN
//                    initialises the token (blank or used) for the token store: 10 tries for each
//                    PIN, 4 key containers, 16384 and 8192 bytes of public and private objects;
//                    everything on the token is erased (the only command of its run)
// The whole command line is checked before a token is looked for: a wrong use prints the usage
// (exit status 2), a label or PIN of the wrong length says which (exit status 1).
#include <mbedtls/platform_util.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_token_device.h"
#include "device/token_init.h"
#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "pkcs11/slot_mgr.h"
#include "pkcs11/aux_interface.h"
#include "pkcs11/slot.h"
#include "platform/hid_device.h"
#include "platform/root.h"
#include "platform/text.h"

using namespace r7k;
using device::CHidTokenDevice;

namespace {

int Usage(FILE* out = stderr) {
  std::fprintf(out,
               "usage: r7k-token [--device PATH] COMMAND [ARG]...\n"
               "commands: info | serial | firmware | random N | app | verify user|so PIN | pin-info\n"
               "          init LABEL SO-PIN USER-PIN\n");
  return 2;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

bool Check(const char* what, CK_RV rv) {
  if (rv == CKR_OK) return true;
  std::fprintf(stderr, "r7k-token: %s failed (CKR 0x%lX)\n", what, static_cast<unsigned long>(rv));
  return false;
}

uint32_t U32Le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool Info(CHidTokenDevice& dev) {
  uint8_t record[device::kDeviceInfoSize] = {1, 0};
  if (!Check("device information", dev.GetDeviceInfo(record))) return false;
  namespace f = device::device_info;
  std::printf("atr: %s\n", Hex(record + f::kAtr, U32Le(record + f::kAtrLength)).c_str());
  std::printf("serial: %s\n", Hex(record + f::kSerial, U32Le(record + f::kSerialLength)).c_str());
  std::printf("firmware: %s\n", Hex(record + f::kFirmware, 2).c_str());
  std::printf("device data: counter %u, value 0x%08X\n", record[f::kCounter], U32Le(record + f::kDeviceValue));
  return true;
}

// The application directories of the token store types, tried in turn.
bool SelectApplication(CHidTokenDevice& dev) {
  static const std::vector<std::pair<const char*, std::vector<uint8_t>>> kNames = {
      {"A0 00 00 00 03 86 98 07 03", {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03}},
      {"QUORVANTE-QVPK", {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'T', 'E', '-', 'Q', 'V', 'P', 'K'}},
      {"A0 00 00 00 63 PKCS-15", {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C', 'S', '-', '1', '5'}},
  };
  for (const auto& [label, name] : kNames) {
    if (dev.SelectByName(name.data(), name.size()) == CKR_OK) {
      std::printf("application: %s\n", label);
      return true;
    }
  }
  std::fprintf(stderr, "r7k-token: no card application on the token\n");
  return false;
}

// The slot whose token is the device at `path`; null when no slot shows it.
CSlot* SlotOfDevice(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(path, ec);
  CK_ULONG count = 0;
  if (C_GetSlotListImpl(CK_FALSE, nullptr, &count) != CKR_OK) return nullptr;
  std::vector<CK_SLOT_ID> ids(count);
  if (C_GetSlotListImpl(CK_FALSE, ids.data(), &count) != CKR_OK) return nullptr;
  for (CK_ULONG i = 0; i < count; ++i) {
    CSlot* slot = GetLibraryContext().GetSlotMgr().GetSlotById(ids[i]);
    if (slot == nullptr) continue;
    const std::string device = platform::Utf8(slot->GetDevicePath());
    if (!device.empty() && (device == path || std::filesystem::weakly_canonical(device, ec) == wanted)) return slot;
  }
  return nullptr;
}

// Ctrl-C (or SIGTERM) while the initialisation waits for the token ends the program at once: nothing
// has been done. Once it has the token, the initialisation runs to its end first.
std::atomic<bool> g_working{false};
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  if (!g_working.load()) {
    static const char kSaid[] = "r7k-token: interrupted while waiting; the token was not changed\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    _exit(130);
  }
  g_interrupted = 1;
}

// "pid N (name)" of the process whose thread `tid` is, or "" when it cannot be told.
std::string DescribeThread(int tid) {
  if (tid <= 0) return "";
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  std::string line, pid;
  while (std::getline(status, line)) {
    if (line.rfind("Tgid:", 0) == 0) {
      pid = line.substr(line.find_first_not_of(" \t", 5));
      break;
    }
  }
  if (pid.empty()) return "";
  std::ifstream commFile("/proc/" + pid + "/comm");
  std::string comm;
  std::getline(commFile, comm);
  return "pid " + pid + (comm.empty() ? "" : " (" + comm + ")");
}

// While the slot's lock is being waited for: after a moment, says once on standard error that
// another program holds the token, and which one where it can be told.
class HoldNotice {
 public:
  explicit HoldNotice(CSlot& slot)
      : m_thread([this, &slot] {
          std::unique_lock lock(m_lock);
          if (m_changed.wait_for(lock, std::chrono::milliseconds(300), [this] { return m_done; })) return;
          const std::string holder = DescribeThread(slot.LockHolderThread());
          std::fprintf(stderr, "r7k-token: another program%s holds the token; waiting for it to let go (Ctrl-C to give up)\n",
                       holder.empty() ? "" : (", " + holder + ",").c_str());
          std::fflush(stderr);
        }) {}
  ~HoldNotice() { Done(); }
  void Done() {
    {
      std::lock_guard lock(m_lock);
      m_done = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_done = false;
  std::thread m_thread;
};

int InitialiseSlot(const std::string& path, std::vector<uint8_t>& bytes) {
  CSlot* slot = SlotOfDevice(path);
  if (slot == nullptr) {
    std::fprintf(stderr, "r7k-token: no slot shows a token at %s (%s)\n", path.c_str(),
                 platform::OpenFailureReason(path).c_str());
    return 1;
  }
  // The token is had first (the initialisation then runs within this hold), so that the wait for
  // another program can be told and interrupted.
  struct sigaction interrupt {};
  interrupt.sa_handler = OnInterrupt;
  sigemptyset(&interrupt.sa_mask);
  sigaction(SIGINT, &interrupt, nullptr);
  sigaction(SIGTERM, &interrupt, nullptr);
  HoldNotice notice(*slot);
  CSlotLockGuard hold(*slot);
  notice.Done();
  g_working = true;
  if (hold.Result() != CKR_OK) {
    std::fprintf(stderr,
                 "r7k-token: another program holds the token (CKR 0x%lX); end its work with the token "
                 "or close it, then try again\n",
                 static_cast<unsigned long>(hold.Result()));
    return 1;
  }
  CK_TOKEN_INFO info{};
  const CK_RV known = C_GetTokenInfoImpl(slot->GetSlotId(), &info);
  std::printf("initialising %s token in slot %lu...\n", known == CKR_OK ? "a used" : "a blank",
              static_cast<unsigned long>(slot->GetSlotId()));
  void* list = nullptr;
  if (GetAuxFunctionListImpl(&list) != CKR_OK) return 1;
  const CK_RV rv = static_cast<AuxFunctionList*>(list)->InitTokenEx(slot->GetSlotId(), bytes.data(), bytes.size());
  switch (rv) {
    case CKR_OK:
      std::printf("init: ok\n");
      if (g_interrupted) std::fprintf(stderr, "r7k-token: interrupted; the initialisation was finished first\n");
      return g_interrupted ? 130 : 0;
    case CKR_CANT_LOCK:
    case CKR_FUNCTION_FAILED:
    case CKR_SESSION_EXISTS:
      std::fprintf(stderr,
                   "r7k-token: another program holds the token (CKR 0x%lX); end its work with the token "
                   "or close it, then try again\n",
                   static_cast<unsigned long>(rv));
      return 1;
    case CKR_PIN_LEN_RANGE:
      std::fprintf(stderr, "r7k-token: a PIN must have %u to %u characters\n",
                   static_cast<unsigned>(device::kMinPinLength), static_cast<unsigned>(device::kMaxPinLength));
      return 1;
    default:
      Check("initialisation", rv);
      return 1;
  }
}

// The vendor token initialisation of the device, as the library runs it for its programs. The
// label and the PINs have been checked (CheckUse).
int Initialise(const std::string& path, const char* label, char* soPin, char* userPin) {
  TokenInitRecord record;
  record.label = label;
  record.soPin = soPin;
  record.userPin = userPin;
  mbedtls_platform_zeroize(soPin, std::strlen(soPin));
  mbedtls_platform_zeroize(userPin, std::strlen(userPin));
  std::vector<uint8_t> bytes(kInitRecordSize);
  if (!PackInitRecord(record, bytes.data())) {
    std::fprintf(stderr, "r7k-token: the initialisation record cannot be made\n");
    return 1;
  }
  // The module's own vendor initialisation, in the slot that shows this device: its lock, its checks,
  // and the slot events that make every running program of the user attach the new token.
  if (const CK_RV rv = C_InitializeImpl(nullptr); rv != CKR_OK) {
    std::fprintf(stderr, "r7k-token: the token library did not start (CKR 0x%lX)\n", static_cast<unsigned long>(rv));
    return 1;
  }
  const int status = InitialiseSlot(path, bytes);
  mbedtls_platform_zeroize(bytes.data(), bytes.size());
  C_FinalizeImpl(nullptr);
  return status;
}

// N of "random N": a whole number from 1 to 256; 0 otherwise.
size_t RandomCount(const char* text) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  return end != text && *end == '\0' && n >= 1 && n <= 256 ? static_cast<size_t>(n) : 0;
}

// A PIN of init: its length is said before any token is looked for.
bool PinLengthFits(const char* who, const char* pin) {
  const size_t n = std::strlen(pin);
  if (n >= device::kMinPinLength && n <= device::kMaxPinLength) return true;
  std::fprintf(stderr, "r7k-token: the %s must have %u to %u characters\n", who,
               static_cast<unsigned>(device::kMinPinLength), static_cast<unsigned>(device::kMaxPinLength));
  return false;
}

// The commands from argv[i] on, checked whole before anything runs: 0 when they may run, else the
// exit status after saying what is wrong.
int CheckUse(int i, int argc, char** argv) {
  if (i >= argc) return Usage();
  if (std::strcmp(argv[i], "init") == 0) {
    if (i + 4 != argc) return Usage();
    if (std::strlen(argv[i + 1]) > init_record::kLabelSize) {
      std::fprintf(stderr, "r7k-token: the label has more than %u bytes\n",
                   static_cast<unsigned>(init_record::kLabelSize));
      return 1;
    }
    return PinLengthFits("SO PIN", argv[i + 2]) && PinLengthFits("user PIN", argv[i + 3]) ? 0 : 1;
  }
  for (; i < argc; ++i) {
    const std::string cmd = argv[i];
    if (cmd == "info" || cmd == "serial" || cmd == "firmware" || cmd == "app" || cmd == "pin-info") continue;
    if (cmd == "random" && i + 1 < argc && RandomCount(argv[i + 1]) != 0) {
      ++i;
    } else if (cmd == "verify" && i + 2 < argc &&
               (std::strcmp(argv[i + 1], "user") == 0 || std::strcmp(argv[i + 1], "so") == 0)) {
      i += 2;
    } else {
      return Usage();
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The device line and the results come in order with the messages on standard error.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string path;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--device") == 0) {
    if (i + 1 >= argc) return Usage();
    path = argv[i + 1];
    i += 2;
  }
  if (i < argc &&
      (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "help") == 0)) {
    Usage(stdout);
    return 0;
  }
  if (const int status = CheckUse(i, argc, argv); status != 0) return status;
  if (path.empty()) {
    auto tokens = platform::VirtualDeviceBackend().Enumerate(platform::DeviceClass::kHid);
    if (tokens.empty()) {
      std::fprintf(stderr, "r7k-token: no virtual token found in %s\n",
                   platform::CurrentRoots().devices.string().c_str());
      return 1;
    }
    path = tokens.front();
  }
  if (std::strcmp(argv[i], "init") == 0) return Initialise(path, argv[i + 1], argv[i + 2], argv[i + 3]);
  CHidTokenDevice dev(path);
  if (const CK_RV rv = dev.Open(); rv != CKR_OK) {
    std::fprintf(stderr, "r7k-token: cannot open %s (CKR 0x%lX)\n", platform::OpenFailureReason(path).c_str(),
                 static_cast<unsigned long>(rv));
    return 1;
  }
  std::printf("device: %s (%s)\n", path.c_str(), dev.ReportMode() ? "output and input reports" : "feature reports");

  for (; i < argc; ++i) {
    const std::string cmd = argv[i];
    bool ok = false;
    if (cmd == "info") {
      ok = Info(dev);
    } else if (cmd == "serial") {
      uint8_t serial[8];
      if ((ok = Check("serial number", dev.GetSerialNumber(serial))))
        std::printf("serial: %s\n", Hex(serial, 8).c_str());
    } else if (cmd == "firmware") {
      uint8_t fw[2];
      if ((ok = Check("firmware version", dev.GetFirmwareVersion(fw))))
        std::printf("firmware: %s\n", Hex(fw, 2).c_str());
    } else if (cmd == "random") {
      std::vector<uint8_t> bytes(RandomCount(argv[++i]));
      if ((ok = Check("random", dev.GetRandom(bytes.data(), bytes.size()))))
        std::printf("random: %s\n", Hex(bytes.data(), bytes.size()).c_str());
    } else if (cmd == "app") {
      ok = SelectApplication(dev);
    } else if (cmd == "verify") {
      const std::string who = argv[++i];
      std::string pin = argv[++i];
      mbedtls_platform_zeroize(argv[i], pin.size());
      const CK_RV rv = dev.VerifyPin(true, who == "user" ? CKU_USER : CKU_SO,
                                     reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
      mbedtls_platform_zeroize(pin.data(), pin.size());
      if ((ok = Check("PIN verification", rv))) std::printf("verify %s: ok\n", who.c_str());
    } else if (cmd == "pin-info") {
      device::TokenPinInfo info;
      if ((ok = Check("PIN information", dev.GetPinInfo(&info))))
        std::printf("pins: user %u of %u tries left, SO %u of %u, flags 0x%08X\n", info.userRemainingTries,
                    info.userMaxTries, info.soRemainingTries, info.soMaxTries, info.flags);
    }
    if (!ok) return 1;
  }
  dev.Close();
  return 0;
}
