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
    const char* reason;  // what the failure's report says after the file's path
  };
  const Case cases[] = {
      {"missing file", "", nullptr, 0, true, "cannot open shared object file"},
      {"no C_GetFunctionList", "_nolist", nullptr, 0, false, " has no C_GetFunctionList"},
      {"C_GetFunctionList fails", "", "C_GetFunctionList", CKR_GENERAL_ERROR, false,
       ": C_GetFunctionList answered 0x00000005"},
      {"C_Initialize already initialised", "", "C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED, false,
       ": C_Initialize answered 0x00000191"},
      {"C_Initialize fails", "", "C_Initialize", CKR_DEVICE_ERROR, false, ": C_Initialize answered 0x00000030"},
      {"no E_GetAuxFunctionList", "_noaux", nullptr, 0, false, " has no E_GetAuxFunctionList"},
      {"E_GetAuxFunctionList fails", "", "E_GetAuxFunctionList", CKR_FUNCTION_FAILED, false,
       ": E_GetAuxFunctionList answered 0x00000006"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.variant);
    if (c.scriptFunction) fake_->Script(c.scriptFunction, c.scriptRv);
    auto& library = CPkcs11Library::Instance();
    if (c.missingFile) library.setFileName((BinaryDir() / "stand-in" / "no-such-module.so").string());
    EXPECT_FALSE(library.Load());
    // The report names the file tried and why it failed.
    EXPECT_NE(library.lastError().find(library.fileName()), std::string::npos) << library.lastError();
    EXPECT_NE(library.lastError().find(c.reason), std::string::npos) << library.lastError();
    // Start-up unloads after a failed load.
    library.Unload();
    EXPECT_EQ(library.FunctionList(), nullptr);
    EXPECT_EQ(manager::g_auxList, nullptr);
    std::string scripted = c.scriptFunction ? c.scriptFunction : "";
    bool initialised =
        !c.missingFile && c.variant != "_nolist" && scripted != "C_GetFunctionList" && scripted != "C_Initialize";
    if (!c.missingFile) {
      EXPECT_EQ(fake_->Calls("C_Finalize"), initialised ? 1 : 0);
    }
  }
}

TEST_F(FakeModuleTest, LoadBindsBothListsInOrderAndUnloadFinalisesOnce) {
  auto& library = CPkcs11Library::Instance();
  ASSERT_TRUE(library.Load());
  EXPECT_EQ(library.lastError(), "");
  EXPECT_NE(library.FunctionList(), nullptr);
  ASSERT_NE(manager::g_auxList, nullptr);
  EXPECT_EQ(manager::g_auxList->version.major, 1);
  EXPECT_EQ(fake_->Log(), (std::vector<std::string>{"C_GetFunctionList", "C_Initialize", "E_GetAuxFunctionList"}));
  EXPECT_TRUE(library.Unload());
  EXPECT_TRUE(library.Unload());
  EXPECT_EQ(fake_->Calls("C_Finalize"), 1);
  EXPECT_EQ(library.FunctionList(), nullptr);
}

// A bare name is looked for beside the program first (a build tree), then in the install's module
// folder; with neither, the system's search gets the bare name and the report says where it looked.
TEST_F(FakeModuleTest, ABareNameIsFoundBesideTheProgramOrInTheInstall) {
  auto& library = CPkcs11Library::Instance();
  library.setFileName(manager::kLibraryFileName);
  EXPECT_EQ(library.LibraryPath(), (BinaryDir() / manager::kLibraryFileName).string());
  library.setFileName("libno-such-module.so");
  EXPECT_EQ(library.LibraryPath(), "libno-such-module.so");
  EXPECT_FALSE(library.Load());
  EXPECT_NE(library.lastError().find("not beside the program in " + BinaryDir().string()), std::string::npos)
      << library.lastError();
  library.setFileName(FakeModulePath());
  EXPECT_EQ(library.LibraryPath(), FakeModulePath());
}

}  // namespace
}  // namespace r7k::test
