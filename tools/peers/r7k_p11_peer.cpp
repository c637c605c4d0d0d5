// A PKCS#11 client process for the multi-process tests: loads the built module with dlopen and
// runs one command per stdin line, printing one line per result:
//   init                 -> "init rv=0x..."
//   finalize             -> "finalize rv=0x..."
//   slots [present]      -> "slots rv=0x... ID ID ..."
//   info ID              -> "info rv=0x... flags=0x... desc=READER"
//   wait                 -> "event rv=0x... slot=ID"   (blocking, on this thread)
//   waitnb               -> "event rv=0x... slot=ID"   (CKF_DONT_BLOCK)
//   waitbg N             -> "started N", then "bgevent rv=0x... slot=ID" from each of N threads
//   open ID [rw]         -> "open rv=0x... session=H"
//   login H user|so PIN  -> "login rv=0x..."
//   logout H             -> "logout rv=0x..."
//   state H              -> "state rv=0x... state=N"
//   setpin H OLD NEW     -> "setpin rv=0x..."
//   find H               -> "find rv=0x... count=N" (every object the session sees)
//   close H              -> "close rv=0x..."
//   exit                 -> "bye"
// Prints "ready" once the module is loaded. Module path: first argument.
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_out;
CK_FUNCTION_LIST_PTR g_p11 = nullptr;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_out);
  std::cout << line << std::endl;
}

std::string Hex(CK_RV rv) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

std::string Trim(const unsigned char* text, size_t n) {
  std::string s(reinterpret_cast<const char*>(text), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string Wait(CK_FLAGS flags) {
  CK_SLOT_ID slot = 0;
  CK_RV rv = g_p11->C_WaitForSlotEvent(flags, &slot, nullptr);
  return "rv=" + Hex(rv) + " slot=" + std::to_string(rv == CKR_OK ? slot : 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Say("error usage");
    return 2;
  }
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    Say(std::string("error dlopen ") + ::dlerror());
    return 1;
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
  if (!getList || getList(&g_p11) != CKR_OK) {
    Say("error function list");
    return 1;
  }
  Say("ready");
  std::vector<std::thread> waiters;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb >> arg;
    if (verb == "exit") break;
    if (verb == "init") {
      Say("init rv=" + Hex(g_p11->C_Initialize(nullptr)));
    } else if (verb == "finalize") {
      Say("finalize rv=" + Hex(g_p11->C_Finalize(nullptr)));
    } else if (verb == "slots") {
      CK_SLOT_ID ids[64];
      CK_ULONG count = 64;
      CK_RV rv = g_p11->C_GetSlotList(arg == "present" ? CK_TRUE : CK_FALSE, ids, &count);
      std::string out = "slots rv=" + Hex(rv);
      if (rv == CKR_OK)
        for (CK_ULONG i = 0; i < count; ++i) out += " " + std::to_string(ids[i]);
      Say(out);
    } else if (verb == "info") {
      CK_SLOT_INFO info{};
      CK_RV rv = g_p11->C_GetSlotInfo(std::stoul(arg.empty() ? "0" : arg), &info);
      Say("info rv=" + Hex(rv) + " flags=" + Hex(info.flags) + " desc=" +
          Trim(info.slotDescription, sizeof info.slotDescription));
    } else if (verb == "wait") {
      Say("event " + Wait(0));
    } else if (verb == "waitnb") {
      Say("event " + Wait(CKF_DONT_BLOCK));
    } else if (verb == "waitbg") {
      const int n = arg.empty() ? 1 : std::stoi(arg);
      for (int i = 0; i < n; ++i) waiters.emplace_back([] { Say("bgevent " + Wait(0)); });
      Say("started " + std::to_string(n));
    } else if (verb == "open") {
      std::string mode;
      in >> mode;
      CK_SESSION_HANDLE h = 0;
      const CK_FLAGS flags = CKF_SERIAL_SESSION | (mode == "rw" ? CKF_RW_SESSION : 0);
      const CK_RV rv = g_p11->C_OpenSession(std::stoul(arg.empty() ? "0" : arg), flags, nullptr, nullptr, &h);
      Say("open rv=" + Hex(rv) + " session=" + std::to_string(h));
    } else if (verb == "login") {
      std::string who, pin;
      in >> who >> pin;
      const CK_RV rv = g_p11->C_Login(std::stoul(arg), who == "so" ? CKU_SO : CKU_USER,
                                      reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
      Say("login rv=" + Hex(rv));
    } else if (verb == "logout") {
      Say("logout rv=" + Hex(g_p11->C_Logout(std::stoul(arg))));
    } else if (verb == "state") {
      CK_SESSION_INFO info{};
      const CK_RV rv = g_p11->C_GetSessionInfo(std::stoul(arg), &info);
      Say("state rv=" + Hex(rv) + " state=" + std::to_string(info.state));
    } else if (verb == "setpin") {
      std::string oldPin, newPin;
      in >> oldPin >> newPin;
      const CK_RV rv = g_p11->C_SetPIN(std::stoul(arg), reinterpret_cast<CK_UTF8CHAR*>(oldPin.data()), oldPin.size(),
                                       reinterpret_cast<CK_UTF8CHAR*>(newPin.data()), newPin.size());
      Say("setpin rv=" + Hex(rv));
    } else if (verb == "find") {
      const CK_SESSION_HANDLE h = std::stoul(arg);
      CK_RV rv = g_p11->C_FindObjectsInit(h, nullptr, 0);
      CK_ULONG total = 0;
      while (rv == CKR_OK) {
        CK_OBJECT_HANDLE found[16];
        CK_ULONG n = 0;
        rv = g_p11->C_FindObjects(h, found, 16, &n);
        if (rv != CKR_OK || n == 0) break;
        total += n;
      }
      g_p11->C_FindObjectsFinal(h);
      Say("find rv=" + Hex(rv) + " count=" + std::to_string(total));
    } else if (verb == "close") {
      Say("close rv=" + Hex(g_p11->C_CloseSession(std::stoul(arg))));
    } else {
      Say("error unknown command");
    }
  }
  for (std::thread& t : waiters) t.join();
  Say("bye");
  return 0;
}
