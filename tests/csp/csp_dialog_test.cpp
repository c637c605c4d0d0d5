// The provider's own prompts on the virtual token, through the dialog plug-in's interface (the
// scripted stand-in plug-in): wrong PINs then the right one before a signature, a cancel, the
// token choice among two tokens, and a process without any dialog.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "csp/csp_context.h"
#include "csp/csp_prompts.h"
#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "support/csp_fixture.h"
#include "support/settings_writer.h"
#include "vtoken/vtoken_server.h"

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
  EXPECT_TRUE(
      test::VerifyCapiSignature(test::PreparedCertificate(test::kMainContainer, false), EVP_sha1(), data_, sig));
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

// The selection rows are read slot by slot under each slot's lock while another process rebuilds
// one token's objects.
TEST_F(CspDialogTest, SelectionRowsWhileAnotherProcessChangesAToken) {
  StartTokens(2);
  const CK_SLOT_ID first = SlotOf(1)->GetSlotId();
  std::vector<std::string> lines(12, "slot " + std::to_string(first));
  Script(lines);
  test::Peer& peer = StartP11Peer();
  const std::string session = OpenPeerSession(peer, "rw", SlotOf(2)->GetSlotId());
  ASSERT_EQ(Ask(peer, "login " + session + " user 12345678"), "login rv=0x0");
  std::atomic<bool> done{false};
  std::atomic<int> chosen{0}, wrong{0};
  std::thread selecting([&] {
    for (int i = 0; i < 12; ++i) {
      HCRYPTPROV h = 0;
      if (CPAcquireContext(&h, nullptr, 0, nullptr)) {
        auto context = GetLibraryContext().GetCspContextRegistry().Find(h);
        (context && context->GetSlotId() == first ? chosen : wrong)++;
        CPReleaseContext(h, 0);
      } else {
        ++wrong;
      }
    }
    done = true;
  });
  while (!done) {
    const std::string made = Ask(peer, "genpair " + session + " Churn exchange");
    if (made.rfind("genpair rv=0x0 ", 0) != 0) break;
    Ask(peer, "destroy " + session + " " + test::AnswerField(made, "private"));
    Ask(peer, "destroy " + session + " " + test::AnswerField(made, "public"));
  }
  selecting.join();
  EXPECT_EQ(chosen.load(), 12);
  EXPECT_EQ(wrong.load(), 0);
}

// The prompt on one road or the other; the settings are read once, when the library starts.
class CspDialogRoadTest : public CspDialogTest, public ::testing::WithParamInterface<bool> {
 protected:
  void UseRoad() {
    const fs::path install = root_.path() / "install";
    test::SetInstallPath(install);
    test::WriteFile(install / "r7kcfg.ini",
                    test::EncipherSettings(
                        std::string("[Others]\r\nsave_log=-1\r\nslot_count_limit=-1\r\n") +
                        "[PIN]\r\nsoft_keyboard_mdwr=0\r\nsec_desktop_mdwr=" + (GetParam() ? "1" : "0") + "\r\n"));
  }
  // Signs with a fresh hash of the main container; the call's result.
  CspCall SignOnce(HCRYPTPROV h) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(CPCreateHash(h, CALG_SHA1, 0, 0, &hash));
    EXPECT_TRUE(CPHashData(h, hash, data_.data(), 4, 0));
    BYTE sig[256];
    DWORD len = sizeof sig;
    const CspCall call = Run(CPSignHash(h, hash, AT_SIGNATURE, nullptr, 0, sig, &len));
    CPDestroyHash(h, hash);
    return call;
  }
};

// The token goes while the PIN is being verified: the removal message, and the removed-card code on
// either road (the dialog ended itself; nobody cancelled).
using CspDialogRemovalTest = CspDialogRoadTest;

TEST_P(CspDialogRemovalTest, TheTokenGoneDuringTheVerification) {
  UseRoad();
  StartTokens(1);
  Script({"pin 12345678"});
  const HCRYPTPROV h = Acquire(test::kMainContainer, 0);
  ASSERT_NE(h, 0u);
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CPCreateHash(h, CALG_SHA1, 0, 0, &hash));
  ASSERT_TRUE(CPHashData(h, hash, data_.data(), 4, 0));
  // The next command the token gets is the PIN verification.
  Token(1).Server().InjectFault(vtoken::Fault::kVanish, 1);
  BYTE sig[256];
  DWORD len = sizeof sig;
  const CspCall call = Run(CPSignHash(h, hash, AT_SIGNATURE, nullptr, 0, sig, &len));
  EXPECT_FALSE(call.ok);
  EXPECT_EQ(call.error, SCARD_W_REMOVED_CARD) << std::hex << call.error;
  EXPECT_NE(Journal().find("The token has been removed!"), std::string::npos) << Journal();
  CPDestroyHash(h, hash);
  CPReleaseContext(h, 0);
}

// Each login result of the prompt as the provider's caller meets it: the message shown, the code the
// signature that needed the login ends with, and the slot event another process hears.
using CspDialogEndingTest = CspDialogRoadTest;

TEST_P(CspDialogEndingTest, EachLoginResultEndsWithItsCode) {
  UseRoad();
  StartTokens(1);
  test::Peer& peer = StartP11Peer();
  while (Ask(peer, "auxevent").rfind("auxevent rv=0x0 ", 0) == 0) {  // starts the peer's queue and drains it
  }
  const HCRYPTPROV h = Acquire(test::kMainContainer, 0);
  ASSERT_NE(h, 0u);
  struct Row {
    const char* name;
    int wrongBefore;  // wrong PINs given to the token first, past the prompt
    std::vector<std::string> script;
    DWORD error;
    const char* message;
    int event;  // 0: none
  } rows[] = {
      {"a wrong PIN, then cancelled",
       0,
       {"pin 11111111", "cancel"},
       SCARD_W_CANCELLED_BY_USER,
       "User Pin is Wrong! Retry times : 9",
       kSlotEventWrongPin},
      {"a PIN of a length out of range, then cancelled",
       0,
       {"pin 1234", "cancel"},
       SCARD_W_CANCELLED_BY_USER,
       "length is out of range",
       0},
      {"the last try blocks the PIN",
       8,
       {"pin 11111111"},
       SCARD_W_CARD_NOT_AUTHENTICATED,
       "USBKEY PIN has been blocked!",
       kSlotEventPinLocked},
      {"a blocked PIN",
       0,
       {"pin 12345678"},
       SCARD_W_CARD_NOT_AUTHENTICATED,
       "USBKEY PIN has been blocked!",
       kSlotEventPinLocked},
  };
  // The plug-in reads its script once: the rows' answers in order.
  std::vector<std::string> script;
  for (const Row& row : rows) script.insert(script.end(), row.script.begin(), row.script.end());
  Script(script);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < row.wrongBefore; ++i) {
      CSlotLockGuard lock(*SlotOf(1));
      ASSERT_EQ(SlotOf(1)->Login(CKU_USER, reinterpret_cast<const uint8_t*>("11111111"), 8), CKR_PIN_INCORRECT);
    }
    fs::remove(journal_);
    const CspCall call = SignOnce(h);
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, row.error) << std::hex << call.error;
    EXPECT_NE(Journal().find(row.message), std::string::npos) << Journal();
    if (row.event != 0) {
      const std::string want = "auxevent rv=0x0 slot=" + std::to_string(SlotOf(1)->GetSlotId()) +
                               " code=" + std::to_string(row.event) + " value=0";
      std::string last;
      for (int i = 0; i < 500 && last != want; ++i) {
        last = Ask(peer, "auxevent");
        if (last.rfind("auxevent rv=0x0 ", 0) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(last, want);
    }
  }
  CPReleaseContext(h, 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, CspDialogEndingTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });
INSTANTIATE_TEST_SUITE_P(Roads, CspDialogRemovalTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Secure" : "Plain"; });

}  // namespace
}  // namespace r7k
