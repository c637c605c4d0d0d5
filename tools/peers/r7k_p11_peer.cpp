// A PKCS#11 client process for the multi-process tests: loads the built module with dlopen and
// runs one command per stdin line, printing one line per result:
//   init                 -> "init rv=0x..."
//   finalize             -> "finalize rv=0x..."
//   slots [present]      -> "slots rv=0x... ID ID ..."
//   info ID              -> "info rv=0x... flags=0x... desc=READER"
//   wait                 -> "event rv=0x... slot=ID"   (blocking, on this thread)
//   waitnb               -> "event rv=0x... slot=ID"   (CKF_DONT_BLOCK)
//   waitbg N             -> "started N", then "bgevent rv=0x... slot=ID" from each of N threads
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
    } else {
      Say("error unknown command");
    }
  }
  for (std::thread& t : waiters) t.join();
  Say("bye");
  return 0;
}
