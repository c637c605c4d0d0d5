/*
 * Tests the lazy loading of the dialog plug-in and the table that turns a failed PIN login into a
 * message, an error code and a dialog verdict. CUiPlugin is a process-wide singleton that loads
 * its plug-in on the first prompt. For that reason the first test checks that nothing is loaded
 * yet, and the cases that need a fresh load run the r7k_ui_peer program in child processes. The
 * fake plug-in takes its answers from a script file and writes a journal; the tests read that
 * journal for the prompt details and make sure no PIN digits appear in it. Reading /proc/self/maps
 * shows which libraries the process has mapped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "csp/pin_verdict.h"
#include "csp/ui_loader.h"
#include "support/test_support.h"

namespace r7k {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::ScopedRoot;

// Returns the whole file as one string; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each file mapped into this process appears in this text, so a library name that is absent here
// means that library is not loaded.
std::string MapsOfSelf() { return ReadFile("/proc/self/maps"); }

fs::path FakePlugin() { return test::BinaryDir() / "libr7k-fake-ui.so"; }

// A verifier for the tests: the PIN "2468" is right, anything else wrong with 2 tries left.
void CheckPin(void* context, const r7k_ui_event* event, r7k_ui_verdict* verdict) {
  // Counts every call through the int passed as context, so a test can see how many PIN attempts
  // reached the verifier.
  ++*static_cast<int*>(context);
  // The PIN arrives as UTF-16 with a length in code units, not as a terminated string.
  const std::u16string pin(reinterpret_cast<const char16_t*>(event->pin.text), event->pin.length);
  if (event->kind == R7K_UI_EVENT_LOGIN && pin == u"2468") {
    *verdict = MakeVerdict(event->kind, true, nullptr, 0);
    return;
  }
  // Any other PIN, or any event that is not a login, is treated as a wrong PIN with 2 tries left.
  // That produces the "Retry times : 2" text the scripted test looks for.
  const LoginFailure f = ClassifyLoginFailure(CKR_PIN_INCORRECT, 2, false, true);
  *verdict = MakeVerdict(event->kind, false, &f, 2);
}

// Each test gets a fresh root folder with a journal path and a script path inside it.
// R7K_NO_REAL_DEVICES is set for the whole process and is not unset afterwards.
class UiLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("R7K_NO_REAL_DEVICES", "1", 1);
    journal_ = root_.path() / "journal.txt";
    script_ = root_.path() / "script.txt";
  }
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before any prompt reads it.
  void Script(const std::string& text) { std::ofstream(script_) << text; }
  std::string Journal() { return ReadFile(journal_); }

  ScopedRoot root_;
  fs::path journal_, script_;
};

TEST_F(UiLoader, LoadsNothingBeforeTheFirstPromptAndFindsThePluginBesideTheModule) {
  // LoadTried belongs to the singleton, so this holds only while no earlier test in this process
  // has prompted.
  EXPECT_FALSE(CUiPlugin::Instance().LoadTried());
  const std::string maps = MapsOfSelf();
  // Neither Qt nor the plug-in may be mapped yet, because loading waits for the first prompt.
  EXPECT_EQ(maps.find("libQt6"), std::string::npos);
  EXPECT_EQ(maps.find(R7K_UI_PLUGIN_FILE), std::string::npos);
  // The module's code is linked into this program here, so "beside the module" is its folder.
  ScopedEnv none("R7K_UI_PLUGIN", nullptr);
  // With the override unset, PluginPath falls back to the default file name inside the module's
  // folder.
  EXPECT_EQ(fs::path(CUiPlugin::PluginPath()), test::BinaryDir() / R7K_UI_PLUGIN_FILE);
}

TEST_F(UiLoader, ScriptedPromptsThroughTheFakePlugin) {
  ScopedEnv plugin("R7K_UI_PLUGIN", FakePlugin().c_str());
  ScopedEnv journal("R7K_FAKE_UI_JOURNAL", journal_.c_str());
  ScopedEnv script("R7K_FAKE_UI_SCRIPT", script_.c_str());
  // The first PIN is wrong and the second is right; the slot line answers the selection that
  // follows.
  Script("pin 1357\npin 2468\nslot 7\n");
  // The first field is the struct's own size. The road, minimum 4 and maximum 12 come back in the
  // journal line checked below.
  r7k_ui_pin_prompt prompt{sizeof prompt, R7K_UI_ROAD_PLAIN, 4, 12, 0, 1, 0};
  int events = 0;
  EXPECT_EQ(CUiPlugin::Instance().VerifyPin(prompt, CheckPin, &events), R7K_UI_OK);
  // The verifier is called twice, once for 1357 and once for 2468; after the right PIN the fake
  // asks no more.
  EXPECT_EQ(events, 2);
  r7k_ui_token_row rows[1] = {};
  rows[0].slot_id = 7;
  uint32_t slot = 99;
  EXPECT_EQ(CUiPlugin::Instance().SelectToken(rows, 1, &slot), R7K_UI_OK);
  EXPECT_EQ(slot, 7u);
  const std::string j = Journal();
  EXPECT_NE(j.find("verify road=plain min=4 max=12"), std::string::npos) << j;
  // 20003 is the wrong-PIN message of the result table below, and the style is the one MakeVerdict
  // sets for a login.
  EXPECT_NE(j.find("message=20003 style=0x40030"), std::string::npos) << j;
  EXPECT_NE(j.find("text=User Pin is Wrong! Retry times : 2"), std::string::npos) << j;
  EXPECT_NE(j.find("caption=Initial Password Verfication"), std::string::npos) << j;
  EXPECT_NE(j.find("end 1"), std::string::npos) << j;
  // Neither PIN may appear in the journal, including the wrong one.
  EXPECT_EQ(j.find("1357"), std::string::npos) << "a PIN in the journal";
  EXPECT_EQ(j.find("2468"), std::string::npos) << "a PIN in the journal";
  // The module itself maps no Qt library, even with a plug-in loaded.
  EXPECT_EQ(MapsOfSelf().find("libQt6"), std::string::npos);
}

TEST_F(UiLoader, UnavailableAnswersCancelledAndIsLoggedOnce) {
  struct Case {
    const char* name;
    std::string plugin;
    const char* version;  // the version the fake claims, or null
  } cases[] = {
      {"missing plug-in", (test::BinaryDir() / "no-such-plugin.so").string(), nullptr},
      {"another interface version", FakePlugin().string(), "2"},
  };
  for (const Case& c : cases) {
    // Each case in a child process: the plug-in is loaded once per process.
    const std::string cmd = std::string("R7K_UI_PLUGIN='") + c.plugin + "' " +
                            (c.version ? std::string("R7K_FAKE_UI_VERSION=") + c.version + " " : "") +
                            "R7K_FAKE_UI_JOURNAL='" + journal_.string() + "' '" +
                            (test::BinaryDir() / "r7k_ui_peer").string() + "' verify 2 select";
    std::string out;
    ASSERT_EQ(test::RunCommand(cmd, out, std::chrono::seconds(20)), 0) << c.name << ": " << out;
    EXPECT_NE(out.find("verify 2"), std::string::npos) << c.name << ": " << out;
    // Both verify prompts print 2, so the unavailable state persists after the first failure
    // instead of being retried.
    EXPECT_NE(out.find("verify 2\nverify 2"), std::string::npos) << c.name << ": " << out;
    EXPECT_NE(out.find("select -1"), std::string::npos) << c.name << ": " << out;
    // Counts the occurrences of the message. It must appear exactly once, although several prompts
    // failed.
    size_t logged = 0;
    for (size_t at = out.find("dialogs unavailable"); at != std::string::npos;
         at = out.find("dialogs unavailable", at + 1))
      ++logged;
    EXPECT_EQ(logged, 1u) << c.name << ": " << out;
    // In neither case was a plug-in asked to show a prompt.
    EXPECT_EQ(Journal().find("verify road"), std::string::npos) << c.name;
  }
}

// Each row pairs a PKCS#11 result, the tries left and the two flags with the expected message id,
// smart-card error, slot event and the removed and blocked flags. For example, a wrong PIN with 0
// tries counts as blocked, but counts as removed when the PIN info was removed.
TEST(PinVerdict, ResultTable) {
  struct Case {
    CK_RV rv;
    uint32_t tries;
    bool pinInfoRemoved, hasDevice;
    uint32_t message, error, event;
    bool removed, blocked;
  } cases[] = {
      {CKR_PIN_INCORRECT, 3, false, true, 20003, capi::SCARD_W_CARD_NOT_AUTHENTICATED, 9, false, false},
      {CKR_PIN_INCORRECT, 0, true, true, 20007, capi::SCARD_W_REMOVED_CARD, 0, true, false},
      {CKR_PIN_INCORRECT, 0, false, true, 20002, capi::SCARD_W_CARD_NOT_AUTHENTICATED, 7, false, true},
      {CKR_PIN_INVALID, 3, false, true, 20005, capi::SCARD_E_INVALID_CHV, 0, false, false},
      {CKR_PIN_LEN_RANGE, 3, false, true, 20006, capi::SCARD_E_INVALID_CHV, 0, false, false},
      {CKR_PIN_LOCKED, 3, false, true, 20002, capi::SCARD_W_CARD_NOT_AUTHENTICATED, 7, false, true},
      {CKR_DEVICE_REMOVED, 3, false, false, 20007, capi::SCARD_W_REMOVED_CARD, 0, true, false},
      {CKR_DEVICE_ERROR, 3, false, true, 20008, capi::SCARD_W_REMOVED_CARD, 0, false, false},
  };
  for (const Case& c : cases) {
    const LoginFailure f = ClassifyLoginFailure(c.rv, c.tries, c.pinInfoRemoved, c.hasDevice);
    const std::string row = "rv 0x" + std::to_string(c.rv) + " tries " + std::to_string(c.tries);
    EXPECT_EQ(f.messageId, c.message) << row;
    EXPECT_EQ(f.error, c.error) << row;
    EXPECT_EQ(f.slotEvent, c.event) << row;
    EXPECT_EQ(f.removed, c.removed) << row;
    EXPECT_EQ(f.blocked, c.blocked) << row;
    // The plain road ends cancelled on removed and blocked after Login, with OK after a change.
    const r7k_ui_verdict login = MakeVerdict(R7K_UI_EVENT_LOGIN, false, &f, c.tries);
    const r7k_ui_verdict change = MakeVerdict(R7K_UI_EVENT_CHANGE, false, &f, c.tries);
    EXPECT_EQ(login.end, (c.removed || c.blocked) ? uint32_t{R7K_UI_CANCEL} : 0u) << row;
    EXPECT_EQ(change.end, (c.removed || c.blocked) ? uint32_t{R7K_UI_OK} : 0u) << row;
    EXPECT_EQ(login.message_style, 0x40030u) << row;
  }
  const LoginFailure wrong = ClassifyLoginFailure(CKR_PIN_INCORRECT, 3, false, true);
  EXPECT_EQ(LoginFailureText(wrong, 3), u"User Pin is Wrong! Retry times : 3");
  const LoginFailure other = ClassifyLoginFailure(CKR_GENERAL_ERROR, 3, false, true);
  // For a failure outside the table, the text contains the full-width comma U+FF0C.
  EXPECT_NE(LoginFailureText(other, 0).find(u'\uFF0C'), std::u16string::npos);
  EXPECT_EQ(LoginFailureCaption(), u"Initial Password Verfication");
  // A verified login has no message id and ends with OK.
  const r7k_ui_verdict ok = MakeVerdict(R7K_UI_EVENT_LOGIN, true, nullptr, 0);
  EXPECT_EQ(ok.verified, 1u);
  EXPECT_EQ(ok.end, uint32_t{R7K_UI_OK});
  EXPECT_EQ(ok.message_id, 0u);
}

}  // namespace
}  // namespace r7k

namespace r7k {
namespace {

// Inspects the built files with readelf and nm. The module must list needed libraries, but none
// whose name contains Qt. The plug-in must define exactly one dynamic symbol, r7k_ui_get_api, in
// its text section.
TEST(UiLoaderLinking, TheModuleNeedsNoQtAndThePluginExportsOneEntry) {
  std::string out;
  ASSERT_EQ(test::RunCommand("readelf -d '" + test::ModulePath().string() + "'", out), 0) << out;
  EXPECT_NE(out.find("NEEDED"), std::string::npos) << out;
  EXPECT_EQ(out.find("Qt"), std::string::npos) << out;
  const std::string plugin = (test::BinaryDir() / R7K_UI_PLUGIN_FILE).string();
  ASSERT_EQ(test::RunCommand("nm -D --defined-only '" + plugin + "'", out), 0) << out;
  EXPECT_NE(out.find(" T r7k_ui_get_api"), std::string::npos) << out;
  size_t lines = 0;
  // nm prints one line per defined symbol, so a count of one line means one export.
  for (char c : out) lines += c == '\n';
  EXPECT_EQ(lines, 1u) << out;
}

}  // namespace
}  // namespace r7k
