// The provider's own prompts on the virtual token, through the dialog plug-in's interface (the
// scripted stand-in plug-in): wrong PINs then the right one before a signature, a cancel, the
// token choice among two tokens, and a process without any dialog.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "csp/csp_context.h"
#include "csp/csp_prompts.h"
#include "pkcs11/slot.h"
#include "runtime/library_context.h"
#include "support/csp_fixture.h"

namespace r7k {
namespace {

using namespace capi;
using test::CspCall;
using test::CspFixture;
using test::ScopedEnv;
namespace fs = std::filesystem;

class CspDialogTest : public CspFixture {
 protected:
  CspDialogTest() {
    // The module's own prompts, not the fixture's scripted ones.
    SetCspPromptsForTesting(nullptr);
  }
  ~CspDialogTest() override { SetCspPromptsForTesting(&prompts); }

  void Script(const std::vector<std::string>& lines) {
    std::ofstream out(script_);
    for (const auto& l : lines) out << l << "\n";
  }
  std::string Journal() {
    std::ifstream in(journal_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Signs "data" with the signature key; the little-endian signature, or empty with the code.
  std::vector<uint8_t> Sign(HCRYPTPROV h, DWORD* error) {
    HCRYPTHASH hash = 0;
    std::vector<uint8_t> sig(256);
    DWORD len = static_cast<DWORD>(sig.size());
    const bool ok = CPCreateHash(h, CALG_SHA1, 0, 0, &hash) && CPHashData(h, hash, data_.data(), 4, 0) &&
                    CPSignHash(h, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &len);
    *error = ok ? 0 : R7K_GetLastError();
    if (hash) CPDestroyHash(h, hash);
    sig.resize(ok ? len : 0);
    return sig;
  }

  const fs::path journal_ = root_.path() / "journal.txt";
  const fs::path script_ = root_.path() / "script.txt";
  ScopedEnv plugin_{"R7K_UI_PLUGIN", (test::BinaryDir() / "libr7k-fake-ui.so").c_str()};
  ScopedEnv journalEnv_{"R7K_FAKE_UI_JOURNAL", journal_.c_str()};
  ScopedEnv scriptEnv_{"R7K_FAKE_UI_SCRIPT", script_.c_str()};
  const std::vector<uint8_t> data_ = {'d', 'a', 't', 'a'};
};

TEST_F(CspDialogTest, WrongPinsThenTheRightOneBeforeTheSignature) {
  StartTokens(1);
  Script({"pin 11111111", "pin 22222222", "pin 12345678"});
  const HCRYPTPROV h = Acquire(test::kMainContainer, 0);
  ASSERT_NE(h, 0u) << R7K_GetLastError();
  DWORD error = 0;
  const std::vector<uint8_t> sig = Sign(h, &error);
  ASSERT_FALSE(sig.empty()) << std::hex << error << "\n" << Journal();
  EXPECT_TRUE(test::VerifyCapiSignature(test::PreparedCertificate(test::kMainContainer, false), EVP_sha1(), data_, sig));
  const std::string journal = Journal();
  EXPECT_NE(journal.find("User Pin is Wrong! Retry times : 9"), std::string::npos) << journal;
  EXPECT_NE(journal.find("User Pin is Wrong! Retry times : 8"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("12345678"), std::string::npos) << "the journal holds a PIN";
  EXPECT_TRUE(CPReleaseContext(h, 0));
}

TEST_F(CspDialogTest, ACancelledPromptAndAProcessWithoutDialogs) {
  StartTokens(1);
  Script({"cancel", "unavailable"});
  const HCRYPTPROV h = Acquire(test::kMainContainer, 0);
  ASSERT_NE(h, 0u);
  for (int i = 0; i < 2; ++i) {
    DWORD error = 0;
    EXPECT_TRUE(Sign(h, &error).empty());
    EXPECT_EQ(error, SCARD_W_CANCELLED_BY_USER) << i;
  }
  EXPECT_TRUE(CPReleaseContext(h, 0));
}

TEST_F(CspDialogTest, TheTokenChosenInTheSelectionDialog) {
  StartTokens(2);
  const CK_SLOT_ID second = SlotOf(2)->GetSlotId();
  Script({"slot " + std::to_string(second), "cancel"});
  const HCRYPTPROV chosen = Acquire(nullptr, 0);
  ASSERT_NE(chosen, 0u) << std::hex << R7K_GetLastError();
  EXPECT_EQ(GetLibraryContext().GetCspContextRegistry().Find(chosen)->GetSlotId(), second);
  CspCall call;
  EXPECT_EQ(Acquire(nullptr, 0, &call), 0u);
  EXPECT_EQ(call.error, NTE_FAIL);
  EXPECT_NE(Journal().find("select"), std::string::npos);
  EXPECT_TRUE(CPReleaseContext(chosen, 0));
}

}  // namespace
}  // namespace r7k
