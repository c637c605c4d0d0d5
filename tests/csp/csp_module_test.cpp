// The built module as a provider host sees it: loaded with dlopen through CspHost, exactly as the
// r7k-csp tool loads it, and reached only through its exports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "csphost/csp_host.h"
#include "support/test_support.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k {
namespace {

using namespace capi;
using csphost::CspHost;
using csphost::CspResult;

TEST(CspModuleExports, ExactlyThePkcs11AndProviderEntryPoints) {
  std::string out;
  // Runs nm over the module's dynamic symbol table, listing only the symbols it defines; a nonzero
  // result fails the test and prints the tool's output.
  ASSERT_EQ(test::RunCommand("nm -D --defined-only '" + test::ModulePath().string() + "'", out), 0) << out;
  std::set<std::string> exported;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Each nm line ends with the symbol name after its last space; everything from the first @ is
    // then cut off, so the set holds bare names.
    const std::string name = line.substr(line.rfind(' ') + 1);
    exported.insert(name.substr(0, name.find('@')));
  }
  // The full PKCS#11 function set plus the module's own extras; any export that is missing or
  // added makes the set comparison below fail.
  std::set<std::string> want = {"C_Initialize",
                                "C_Finalize",
                                "C_GetInfo",
                                "C_GetFunctionList",
                                "C_GetSlotList",
                                "C_GetSlotInfo",
                                "C_GetTokenInfo",
                                "C_GetMechanismList",
                                "C_GetMechanismInfo",
                                "C_InitToken",
                                "C_InitPIN",
                                "C_SetPIN",
                                "C_OpenSession",
                                "C_CloseSession",
                                "C_CloseAllSessions",
                                "C_GetSessionInfo",
                                "C_GetOperationState",
                                "C_SetOperationState",
                                "C_Login",
                                "C_Logout",
                                "C_CreateObject",
                                "C_CopyObject",
                                "C_DestroyObject",
                                "C_GetObjectSize",
                                "C_GetAttributeValue",
                                "C_SetAttributeValue",
                                "C_FindObjectsInit",
                                "C_FindObjects",
                                "C_FindObjectsFinal",
                                "C_EncryptInit",
                                "C_Encrypt",
                                "C_EncryptUpdate",
                                "C_EncryptFinal",
                                "C_DecryptInit",
                                "C_Decrypt",
                                "C_DecryptUpdate",
                                "C_DecryptFinal",
                                "C_DigestInit",
                                "C_Digest",
                                "C_DigestUpdate",
                                "C_DigestKey",
                                "C_DigestFinal",
                                "C_SignInit",
                                "C_Sign",
                                "C_SignUpdate",
                                "C_SignFinal",
                                "C_SignRecoverInit",
                                "C_SignRecover",
                                "C_VerifyInit",
                                "C_Verify",
                                "C_VerifyUpdate",
                                "C_VerifyFinal",
                                "C_VerifyRecoverInit",
                                "C_VerifyRecover",
                                "C_DigestEncryptUpdate",
                                "C_DecryptDigestUpdate",
                                "C_SignEncryptUpdate",
                                "C_DecryptVerifyUpdate",
                                "C_GenerateKey",
                                "C_GenerateKeyPair",
                                "C_WrapKey",
                                "C_UnwrapKey",
                                "C_DeriveKey",
                                "C_SeedRandom",
                                "C_GenerateRandom",
                                "C_GetFunctionStatus",
                                "C_CancelFunction",
                                "C_WaitForSlotEvent",
                                "E_GetAuxFunctionList",
                                "eb_service",
                                "eb_RunNoElevated",
                                "R7K_GetLastError"};
  // Adds every provider entry point name the host knows, so the module's provider exports must
  // match the host's list exactly.
  want.insert(std::begin(csphost::kEntryPointNames), std::end(csphost::kEntryPointNames));
  // The certificate-store accessors come as a set.
  const std::set<std::string> store = {"R7K_CertStoreCount", "R7K_CertStoreGet", "R7K_CertStoreClose"};
  // The store accessors are optional but all-or-none. If the count accessor is exported, all three
  // are required; if it is not, none may appear, so a partial set fails.
  if (exported.count("R7K_CertStoreCount") != 0) want.insert(store.begin(), store.end());
  EXPECT_EQ(exported, want);

  // readelf -d prints the dynamic section, including the libraries the module needs; no "Qt"
  // anywhere in it means the module links no Qt library.
  ASSERT_EQ(test::RunCommand("readelf -d '" + test::ModulePath().string() + "'", out), 0) << out;
  EXPECT_EQ(out.find("Qt"), std::string::npos) << out;
}

// Each case must fail to load, with an error text containing its reason: a file that does not
// exist, and a shared library that loads but lacks the two context entry points.
TEST(CspModuleLoad, RefusesWhatIsNotAProvider) {
  const struct {
    std::string path;
    const char* reason;
  } cases[] = {
      {(test::BinaryDir() / "no-such-module.so").string(), "cannot load"},
      {(test::BinaryDir() / "libr7k-fake-ui.so").string(), "lacks CPAcquireContext CPReleaseContext"},
  };
  for (const auto& c : cases) {
    std::string error;
    // Load returns null on refusal and writes the reason into error.
    EXPECT_EQ(CspHost::Load(c.path, &error), nullptr) << c.path;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.path << ": " << error;
  }
}

// An empty root without real devices: no token anywhere. One root for the whole process: once
// loaded, the module stays with the root it saw first, and its threads run until the process ends.
const std::filesystem::path& ModuleRoot() { return test::ProcessRoot(); }

// Every test gets a freshly loaded host over the module. root_ and devices_ are members, so they
// are set in the constructor before SetUp loads the module; host_ is declared after them, so it is
// destroyed first, before the environment is restored.
class CspModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    host_ = CspHost::Load(test::ModulePath().string(), &error);
    ASSERT_NE(host_, nullptr) << error;
  }
  // Reads PP_NAME through host_; a failed read is recorded as a test failure and yields an empty
  // string.
  std::string Name(HCRYPTPROV prov) {
    std::string name;
    EXPECT_TRUE(host_->ProvParamString(prov, PP_NAME, &name));
    return name;
  }

  test::ScopedEnv root_{"R7K_ROOT", ModuleRoot().c_str()};
  test::ScopedEnv devices_{"R7K_NO_REAL_DEVICES", "1"};
  std::unique_ptr<CspHost> host_;
};

TEST_F(CspModuleTest, VerifyContextWithoutATokenAnswers) {
  // Snapshot of the host's count of image-verification callbacks, compared again at the end.
  const uint64_t imageChecks = CspHost::VerifyImageCalls();
  HCRYPTPROV prov = 0;
  // A verify context needs no container and no token, so it succeeds on the empty root.
  ASSERT_TRUE(host_->AcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(Name(prov), "Brisca R7K CSP v1.0");
  DWORD version = 0;
  EXPECT_TRUE(host_->ProvParamDword(prov, PP_VERSION, &version));
  EXPECT_EQ(version, 0x20060704u);

  // Two 32-byte draws must differ, and neither may be all zeros; a zero-length request must
  // succeed and leave the buffer byte as it was.
  std::vector<uint8_t> first(32), second(32), zeros(32);
  ASSERT_TRUE(host_->GenRandom(prov, 32, first.data()));
  ASSERT_TRUE(host_->GenRandom(prov, 32, second.data()));
  EXPECT_NE(first, second);
  EXPECT_NE(first, zeros);
  uint8_t untouched = 0x5A;
  EXPECT_TRUE(host_->GenRandom(prov, 0, &untouched));
  EXPECT_EQ(untouched, 0x5A);

  // A CspResult converts to false on failure; its error field holds the code the module reported.
  const CspResult notImplemented = host_->HashSessionKey(prov, 0, 0, 0);
  EXPECT_FALSE(notImplemented);
  EXPECT_EQ(notImplemented.error, E_NOTIMPL);

  EXPECT_TRUE(host_->ReleaseContext(prov));
  // Releasing an already released handle is refused with NTE_BAD_UID, so a handle is valid only
  // until its first release.
  const CspResult again = host_->ReleaseContext(prov);
  EXPECT_FALSE(again);
  EXPECT_EQ(again.error, NTE_BAD_UID);
  // An unchanged count shows the provider never called back into the host to verify an image
  // during any of these calls.
  EXPECT_EQ(CspHost::VerifyImageCalls(), imageChecks) << "the provider asked the host to check an image";
}

// A CspHost built from a caller's table calls exactly those pointers. A null entry gives E_NOTIMPL
// with the call's name and never reaches the module.
TEST_F(CspModuleTest, ACallersTableIsUsedAsGiven) {
  csphost::CspFunctions table = host_->Functions();
  table.CPGenKey = nullptr;
  table.R7K_CertStoreCount = nullptr;
  // given and host_ hold the same function pointers into one loaded module, so a context acquired
  // through given can be read through host_ by Name.
  CspHost given(table);
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(given.AcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(Name(prov), "Brisca R7K CSP v1.0");
  HCRYPTKEY key = 0;
  const CspResult missing = given.GenKey(prov, CALG_RC4, 0, &key);
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error, E_NOTIMPL);
  EXPECT_EQ(missing.call, std::string("CPGenKey"));
  // Nulling only the count accessor is enough for the host to report no certificate store, and
  // listing user certificates then fails with E_NOTIMPL.
  EXPECT_FALSE(given.HasCertStore());
  std::vector<csphost::UserCertificate> certificates;
  EXPECT_EQ(given.UserCertificates(prov, &certificates).error, E_NOTIMPL);
  EXPECT_TRUE(given.ReleaseContext(prov));
}

TEST_F(CspModuleTest, LastErrorBelongsToTheCallingThread) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(host_->AcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT));
  // Leaves E_NOTIMPL as this thread's last error, which the success check further down reads back.
  EXPECT_EQ(host_->HashSessionKey(prov, 0, 0, 0).error, E_NOTIMPL);
  DWORD fresh = 0xFFFFFFFF, afterFailure = 0;
  std::thread other([&] {
    // A thread that has made no call into the module yet reads 0.
    fresh = host_->LastError();
    // prov + 1000 is a handle the module never gave out, so the call fails with NTE_BAD_UID on the
    // other thread only.
    afterFailure = host_->GenRandom(prov + 1000, 1, nullptr).error;
  });
  other.join();
  EXPECT_EQ(fresh, 0u);
  EXPECT_EQ(afterFailure, NTE_BAD_UID);
  // Neither the other thread's failure nor a later success changes this thread's code.
  uint8_t byte = 0;
  // The result's error field carries the thread's last error after the call. It is still the
  // E_NOTIMPL left by HashSessionKey, so neither the other thread's NTE_BAD_UID nor this success
  // overwrote it.
  const CspResult success = host_->GenRandom(prov, 1, &byte);
  EXPECT_TRUE(success);
  EXPECT_EQ(success.error, E_NOTIMPL);
  EXPECT_TRUE(host_->ReleaseContext(prov));
}

// Calls CPAcquireContext directly rather than through the host, so the test owns the start
// structure and the name and can destroy them itself.
TEST_F(CspModuleTest, NothingOfTheStartStructureIsUsedAfterTheAcquire) {
  // The structure and the name it points to live on the heap and are poisoned and freed as soon
  // as the acquire returns: a pointer the provider kept would read garbage, fault, or be caught by
  // the address sanitizer.
  auto name = std::make_unique<char[]>(sizeof CspHost::kProviderName);
  // The name is copied to a heap buffer of its exact size, terminator included, so that freeing it
  // really takes the bytes away.
  std::memcpy(name.get(), CspHost::kProviderName, sizeof CspHost::kProviderName);
  auto table = std::make_unique<VTableProvStruc>();
  CspHost::FillStartStructure(table.get(), name.get());
  HCRYPTPROV prov = 0;
  ASSERT_EQ(host_->Functions().CPAcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT, table.get()), kTrue);
  // Poison first, then free both; the reads after this pass only if the provider copied what it
  // needed during the acquire.
  CspHost::PoisonStartStructure(table.get());
  table.reset();
  name.reset();

  EXPECT_EQ(Name(prov), "Brisca R7K CSP v1.0");
  std::vector<uint8_t> digest;
  const uint8_t abc[] = {'a', 'b', 'c'};
  // Hashing still works with the start structure gone; the expected bytes are the SHA-1 digest of
  // "abc".
  ASSERT_TRUE(host_->HashBuffer(prov, CALG_SHA1, abc, &digest));
  const std::vector<uint8_t> want = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                     0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
  EXPECT_EQ(digest, want);
  EXPECT_TRUE(host_->ReleaseContext(prov));
}

TEST_F(CspModuleTest, HostReleasesTheContextOfADeletedContainer) {
  // Starts an in-process token server from a preset engine and plugs its token so the module can
  // find it.
  auto engine = vtoken::CardEngine::CreatePreset("personalised");
  ASSERT_NE(engine, nullptr);
  vtoken::VTokenServer server(std::move(engine), vtoken::ServerOptions{});
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(server.Plug());
  // Log in once the module sees the token (the login belongs to the token, not to the context).
  bool loggedIn = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The module finds the plugged token on its own time, so login is retried through fresh verify
  // contexts every 50 ms for up to 10 seconds.
  while (!loggedIn && std::chrono::steady_clock::now() < deadline) {
    HCRYPTPROV login = 0;
    ASSERT_TRUE(host_->AcquireContext(&login, nullptr, CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
    loggedIn = static_cast<bool>(host_->Login(login, "12345678"));
    EXPECT_TRUE(host_->ReleaseContext(login));
    if (!loggedIn) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(loggedIn) << "the token did not appear";

  HCRYPTPROV prov = 0;
  // Creates the container that the delete below removes.
  ASSERT_TRUE(host_->AcquireContext(&prov, "Host test", CRYPT_NEWKEYSET | CRYPT_SILENT));
  EXPECT_TRUE(host_->ReleaseContext(prov));

  std::vector<std::string> calls;
  // Records each call the host makes during the delete as its name, outcome and arguments.
  host_->SetTrace([&](const char* call, const std::string& arguments, const CspResult& r) {
    calls.push_back(std::string(call) + (r ? " TRUE " : " FALSE ") + arguments);
  });
  // A nonzero value in prov shows that a successful delete writes 0 back.
  prov = 0x77;
  const CspResult deleted = host_->AcquireContext(&prov, "Host test", CRYPT_DELETEKEYSET | CRYPT_SILENT);
  host_->SetTrace(nullptr);
  ASSERT_TRUE(deleted) << csphost::ErrorText(deleted.error);
  EXPECT_EQ(deleted.call, std::string("CPAcquireContext"));
  EXPECT_EQ(prov, 0u);
  // Exactly two traced calls: the acquire itself, and a release the host made on its own, which
  // must have succeeded.
  ASSERT_EQ(calls.size(), 2u);
  // rfind at position 0 checks that the trace line starts with this prefix.
  EXPECT_EQ(calls[1].rfind("CPReleaseContext TRUE ", 0), 0u) << calls[1];

  // Once deleted, the container cannot be opened again, so the acquire fails with NTE_BAD_KEYSET.
  const CspResult reopened = host_->AcquireContext(&prov, "Host test", CRYPT_SILENT);
  EXPECT_FALSE(reopened);
  EXPECT_EQ(reopened.error, NTE_BAD_KEYSET);
  server.Unplug();
  server.Stop();
}

}  // namespace
}  // namespace r7k
