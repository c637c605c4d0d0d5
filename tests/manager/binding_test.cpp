// The manager's binding of the token library: its load order and failure rules, and one finalisation.
#include "fake_module_fixture.h"

namespace r7k::test {
namespace {
using manager::CPkcs11Library;

TEST_F(FakeModuleTest, LoadFailuresLeaveTheBindingUnloadedAndFinaliseWhatWasInitialised) {
  struct Case {
    const char* name;
    std::string variant;
    const char* scriptFunction;  // answers scriptRv when set
    CK_RV scriptRv;
    bool missingFile;
  };
  const Case cases[] = {
      {"missing file", "", nullptr, 0, true},
      {"no C_GetFunctionList", "_nolist", nullptr, 0, false},
      {"C_GetFunctionList fails", "", "C_GetFunctionList", CKR_GENERAL_ERROR, false},
      {"C_Initialize already initialised", "", "C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED, false},
      {"C_Initialize fails", "", "C_Initialize", CKR_DEVICE_ERROR, false},
      {"no E_GetAuxFunctionList", "_noaux", nullptr, 0, false},
      {"E_GetAuxFunctionList fails", "", "E_GetAuxFunctionList", CKR_FUNCTION_FAILED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.variant);
    if (c.scriptFunction) fake_->Script(c.scriptFunction, c.scriptRv);
    auto& library = CPkcs11Library::Instance();
    if (c.missingFile) library.setFileName((BinaryDir() / "stand-in" / "no-such-module.so").string());
    EXPECT_FALSE(library.Load());
    // Start-up unloads after a failed load.
    library.Unload();
    EXPECT_EQ(library.FunctionList(), nullptr);
    EXPECT_EQ(manager::g_auxList, nullptr);
    std::string scripted = c.scriptFunction ? c.scriptFunction : "";
    bool initialised = !c.missingFile && c.variant != "_nolist" && scripted != "C_GetFunctionList" &&
                       scripted != "C_Initialize";
    if (!c.missingFile) {
      EXPECT_EQ(fake_->Calls("C_Finalize"), initialised ? 1 : 0);
    }
  }
}

TEST_F(FakeModuleTest, LoadBindsBothListsInOrderAndUnloadFinalisesOnce) {
  auto& library = CPkcs11Library::Instance();
  ASSERT_TRUE(library.Load());
  EXPECT_NE(library.FunctionList(), nullptr);
  ASSERT_NE(manager::g_auxList, nullptr);
  EXPECT_EQ(manager::g_auxList->version.major, 1);
  EXPECT_EQ(fake_->Log(), (std::vector<std::string>{"C_GetFunctionList", "C_Initialize", "E_GetAuxFunctionList"}));
  EXPECT_TRUE(library.Unload());
  EXPECT_TRUE(library.Unload());
  EXPECT_EQ(fake_->Calls("C_Finalize"), 1);
  EXPECT_EQ(library.FunctionList(), nullptr);
}

}  // namespace
}  // namespace r7k::test
