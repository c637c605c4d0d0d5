#pragma once
// Binds the manager's model to the scripted module (or one of its variants) and puts every
// process-wide value of the manager back between tests.
#include <gtest/gtest.h>

#include <string>

#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "platform/module.h"
#include "support/fake_token_module.h"
#include "support/test_support.h"

namespace r7k::test {

inline std::string FakeModulePath(const std::string& variant = "") {
  return (BinaryDir() / "stand-in" / "fake-token" / ("libfaketoken" + variant + ".so")).string();
}

inline void ResetManagerValues() {
  manager::CSlotTokenMap::Instance().Free();
  manager::CPkcs11Library::Instance().Unload();
  manager::CPkcs11Library::Instance().setFileName(manager::kLibraryFileName);
  manager::g_auxList = nullptr;
  manager::g_selectedSlot = 0;
  manager::g_currentSlot = 0;
  manager::g_lastEventSlot = 0;
  manager::g_loginSession = 0;
  manager::g_loggedIn = false;
  manager::g_defaultPageShown = false;
}

class FakeModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { Use(""); }
  void TearDown() override { ResetManagerValues(); }

  // Points the binding at a variant of the module and resets the module's script.
  void Use(const std::string& variant) {
    ResetManagerValues();
    module_ = platform::Module(FakeModulePath(variant));
    ASSERT_TRUE(module_.loaded()) << module_.error();
    auto control = reinterpret_cast<FakeTokenControlFn>(module_.Symbol("FakeToken_Control"));
    ASSERT_NE(control, nullptr);
    fake_ = control();
    fake_->Reset();
    manager::CPkcs11Library::Instance().setFileName(FakeModulePath(variant));
  }
  // Binds the library (and checks that it bound).
  void Bind() { ASSERT_TRUE(manager::CPkcs11Library::Instance().Load()); }

  platform::Module module_;
  FakeTokenControl* fake_ = nullptr;
};

}  // namespace r7k::test
