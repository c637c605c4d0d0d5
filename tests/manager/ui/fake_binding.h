#pragma once
// For the manager's widget tests: binds the manager to the scripted module and resets the
// process-wide values between tests.
#include <QTest>

#include <algorithm>
#include <string>
#include <vector>

#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "platform/module.h"
#include "support/fake_token_module.h"
#include "support/test_support.h"

namespace r7k::test {

class FakeBinding {
 public:
  FakeBinding() {
    Reset();
    const std::string path = (BinaryDir() / "stand-in" / "fake-token" / "libfaketoken.so").string();
    module_ = platform::Module(path);
    if (module_.loaded()) {
      fake = reinterpret_cast<FakeTokenControlFn>(module_.Symbol("FakeToken_Control"))();
      fake->Reset();
    }
    manager::CPkcs11Library::Instance().setFileName(path);
  }
  ~FakeBinding() { Reset(); }
  bool Bind() { return fake && manager::CPkcs11Library::Instance().Load(); }

  // The calls since `mark` (a length of the log) without the window's monitor polls: they come from
  // its own thread every half second, whatever the test does.
  std::vector<std::string> CallsSince(size_t mark) const {
    std::vector<std::string> log = fake->Log();
    std::vector<std::string> out(log.begin() + static_cast<long>(std::min(mark, log.size())), log.end());
    std::erase(out, std::string("C_WaitForSlotEvent"));
    return out;
  }

  static void Reset() {
    manager::CSlotTokenMap::Instance().Free();
    manager::CPkcs11Library::Instance().Unload();
    manager::g_selectedSlot = 0;
    manager::g_currentSlot = 0;
    manager::g_lastEventSlot = 0;
    manager::g_loginSession = 0;
    manager::g_loggedIn = false;
    manager::g_defaultPageShown = false;
  }

  FakeTokenControl* fake = nullptr;

 private:
  platform::Module module_;
};

}  // namespace r7k::test
