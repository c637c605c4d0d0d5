// The PIN prompt's flow in the module, with the fake plug-in as the view and a scripted token.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "csp/pin_prompt.h"
#include "platform/os_facts.h"
#include "support/test_support.h"

namespace r7k {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

// Stands in for the token. Login and ChangePin record what they were given and pop the next
// scripted answer. `lock` guards the answers, `loggedIn` and the login count for the two-thread
// test.
class FakeAuthority : public IPinAuthority {
 public:
  std::mutex lock;
  std::deque<PinLoginFacts> answers;
  std::vector<std::string> pins;  // what the token was given (UTF-8)
  std::vector<uint32_t> events;
  bool loggedIn = false;
  // Cleared, `bounds` makes the token's PIN length bounds unreadable. The secure road then reports
  // the token as removed without any login.
  bool slot = true;
  bool bounds = true;
  int logins = 0;

  bool SlotExists() override { return slot; }
  bool TokenBounds(uint32_t& minLen, uint32_t& maxLen) override {
    if (!bounds) return false;
    // These bounds appear in the journal as "min=4 max=12".
    minLen = 4;
    maxLen = 12;
    return true;
  }
  bool UserLoggedIn() override {
    std::lock_guard<std::mutex> l(lock);
    return loggedIn;
  }
  PinLoginFacts Next() {
    std::lock_guard<std::mutex> l(lock);
    ++logins;
    PinLoginFacts f;
    // An empty queue answers with default facts, as Right() does.
    if (!answers.empty()) {
      f = answers.front();
      answers.pop_front();
    }
    // Only a clean success marks the user as logged in. A later prompt sees that through
    // UserLoggedIn.
    if (f.kind == PinLoginFacts::kAnswered && f.rv == CKR_OK && !f.tokenCheckFailed) loggedIn = true;
    return f;
  }
  PinLoginFacts Login(std::string_view pin) override {
    pins.emplace_back(pin);
    return Next();
  }
  PinLoginFacts ChangePin(std::string_view oldPin, std::string_view newPin) override {
    // A change is recorded as "old>new", which the UTF-8 test reads back.
    pins.emplace_back(std::string(oldPin) + ">" + std::string(newPin));
    return Next();
  }
  void RaiseSlotEvent(uint32_t event) override { events.push_back(event); }
};

PinLoginFacts Wrong(uint32_t tries) {
  PinLoginFacts f;
  f.rv = CKR_PIN_INCORRECT;
  f.triesLeft = tries;
  return f;
}
PinLoginFacts Right() { return {}; }

class PinPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = root_.path() / "journal.txt";
    script_ = root_.path() / "script.txt";
  }
  void Script(const std::string& text) { std::ofstream(script_) << text; }
  std::string Journal() {
    std::ifstream in(journal_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The sleeper records each pause instead of sleeping, so the secure road's wait costs no time
  // and can be checked.
  PinPromptResult Run(bool secure, std::vector<int>* sleeps = nullptr) {
    PinPromptOptions options;
    options.road.secure = secure;
    options.sleeper = [sleeps](int ms) {
      if (sleeps) sleeps->push_back(ms);
    };
    CPinPrompt prompt(authority_, CUiPlugin::Instance(), options);
    return prompt.Run();
  }

  test::ScopedRoot root_;
  // These two variables last for the whole fixture. They keep real devices out and load the fake
  // plug-in as the view.
  ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
  ScopedEnv plugin_{"R7K_UI_PLUGIN", (test::BinaryDir() / "libr7k-fake-ui.so").c_str()};
  fs::path journal_, script_;
  std::unique_ptr<ScopedEnv> journalEnv_, scriptEnv_;
  FakeAuthority authority_;

  // The journal and script paths come from SetUp, so this runs inside a test.
  void Bind() {
    journalEnv_ = std::make_unique<ScopedEnv>("R7K_FAKE_UI_JOURNAL", journal_.c_str());
    scriptEnv_ = std::make_unique<ScopedEnv>("R7K_FAKE_UI_SCRIPT", script_.c_str());
  }
};

// Each case scripts the user's input and the token's answers. It checks the dialog result, the
// verdict, the error, the slot events raised and one journal line.
TEST_F(PinPrompt, PlainRoadResultTable) {
  Bind();
  struct Case {
    const char* name;
    std::vector<PinLoginFacts> answers;
    std::string script;
    int result;
    bool verified;
    uint32_t error;
    std::vector<uint32_t> events;
    const char* journal;  // a line the journal must hold
  } cases[] = {
      {"wrong then right",
       {Wrong(2), Right()},
       "pin 1111\npin 2468\n",
       R7K_UI_OK,
       true,
       0,
       {9},
       "text=User Pin is Wrong! Retry times : 2"},
      {"last try: blocked ends the prompt, not cancelled",
       {Wrong(0)},
       "pin 1111\npin 2468\n",
       R7K_UI_OK,
       false,
       capi::SCARD_W_CARD_NOT_AUTHENTICATED,
       {7},
       "text=USBKEY PIN has been blocked!"},
      {"removed ends the prompt, not cancelled",
       {[] {
         auto f = Wrong(0);
         f.pinInfoRemoved = true;
         return f;
       }()},
       "pin 1111\n",
       R7K_UI_OK,
       false,
       capi::SCARD_W_REMOVED_CARD,
       {},
       "text=The token has been removed!"},
      {"cancel", {}, "cancel\n", R7K_UI_CANCEL, false, 0, {}, "end 2"},
      {"a change of PIN verifies", {Right()}, "change 2468 13579\n", R7K_UI_OK, true, 0, {}, "event change"},
      {"security officer logged in: no message",
       {[] {
         PinLoginFacts f;
         f.kind = PinLoginFacts::kSoLoggedIn;
         return f;
       }()},
       "pin 2468\ncancel\n",
       R7K_UI_CANCEL,
       false,
       capi::SCARD_W_SECURITY_VIOLATION,
       {},
       "verdict verified=0 end=0 message=0"},
      {"token check failed",
       {[] {
         PinLoginFacts f;
         f.tokenCheckFailed = true;
         return f;
       }()},
       "pin 2468\ncancel\n",
       R7K_UI_CANCEL,
       false,
       capi::NTE_FAIL,
       {},
       "message=0"},
  };
  int round = 0;
  for (const Case& c : cases) {
    // A new script file and path for each case.
    script_ = root_.path() / ("script" + std::to_string(round++) + ".txt");
    scriptEnv_.reset();  // restore first, then set: the order of two live scopes would undo it
    scriptEnv_ = std::make_unique<ScopedEnv>("R7K_FAKE_UI_SCRIPT", script_.c_str());
    Script(c.script);
    // Removing the journal first means the checks below see only this case's lines.
    fs::remove(journal_);
    authority_.answers.assign(c.answers.begin(), c.answers.end());
    authority_.events.clear();
    // A success left over from the previous case would let the prompt find the user already logged
    // in.
    authority_.loggedIn = false;
    const PinPromptResult r = Run(false);
    EXPECT_EQ(r.dialogResult, c.result) << c.name;
    EXPECT_EQ(r.verified, c.verified) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(authority_.events, c.events) << c.name;
    EXPECT_NE(Journal().find(c.journal), std::string::npos) << c.name << "\n" << Journal();
    // The right PIN, 2468, must never be written to the journal.
    EXPECT_EQ(Journal().find("2468"), std::string::npos) << c.name;
  }
}

TEST_F(PinPrompt, SecureRoadLoopsWithAPauseAndShowsMessagesAfterEachAttempt) {
  Bind();
  Script("pin 1111\npin 2468\n");
  authority_.answers = {Wrong(2), Right()};
  std::vector<int> sleeps;
  const PinPromptResult r = Run(true, &sleeps);
  EXPECT_EQ(r.dialogResult, R7K_UI_OK);
  EXPECT_TRUE(r.verified);
  // One wrong PIN gives exactly one pause, of 800 ms, before the second attempt.
  EXPECT_EQ(sleeps, std::vector<int>{800});
  const std::string j = Journal();
  const size_t first = j.find("attempt road=secure min=4 max=12");
  const size_t message = j.find("message style=0x40030 caption=Initial Password Verfication text=User Pin is Wrong!");
  const size_t second = j.find("attempt road=secure", first + 1);
  ASSERT_NE(first, std::string::npos) << j;
  ASSERT_NE(message, std::string::npos) << j;
  ASSERT_NE(second, std::string::npos) << j;
  // The wrong-PIN message is shown after the first attempt and before the second.
  EXPECT_LT(first, message);
  EXPECT_LT(message, second);
}

TEST_F(PinPrompt, SecureRoadEndings) {
  Bind();
  struct Case {
    const char* name;
    std::vector<PinLoginFacts> answers;
    bool bounds;
    std::string script;
    int result;
    uint32_t error;
    int logins;
  } cases[] = {
      {"cancel in the first attempt", {}, true, "cancel\n", R7K_UI_CANCEL, 0, 0},
      {"blocked: 1 and not verified",
       {Wrong(0)},
       true,
       "pin 1111\n",
       R7K_UI_OK,
       capi::SCARD_W_CARD_NOT_AUTHENTICATED,
       1},
      {"token not readable: removed at once, no login",
       {},
       false,
       "pin 1111\n",
       R7K_UI_OK,
       capi::SCARD_W_REMOVED_CARD,
       0},
      {"the plug-in unavailable: cancelled", {}, true, "unavailable\n", R7K_UI_CANCEL, 0, 0},
      {"a change on the secure road", {Right()}, true, "change 2468 13579\n", R7K_UI_OK, 0, 1},
  };
  int round = 0;
  for (const Case& c : cases) {
    script_ = root_.path() / ("s" + std::to_string(round++) + ".txt");
    scriptEnv_.reset();  // restore first, then set: the order of two live scopes would undo it
    scriptEnv_ = std::make_unique<ScopedEnv>("R7K_FAKE_UI_SCRIPT", script_.c_str());
    Script(c.script);
    fs::remove(journal_);
    // A fresh authority for each case, so `logins` counts only that case's calls.
    FakeAuthority fresh;
    fresh.answers.assign(c.answers.begin(), c.answers.end());
    fresh.bounds = c.bounds;
    PinPromptOptions options;
    options.road.secure = true;
    options.sleeper = [](int) {};
    const PinPromptResult r = CPinPrompt(fresh, CUiPlugin::Instance(), options).Run();
    EXPECT_EQ(r.dialogResult, c.result) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(fresh.logins, c.logins) << c.name;
    // With unreadable bounds the prompt reports removal and never opens an attempt.
    if (!c.bounds) {
      EXPECT_NE(Journal().find("text=The token has been removed!"), std::string::npos) << Journal();
      EXPECT_EQ(Journal().find("attempt road"), std::string::npos) << Journal();
    }
  }
}

TEST_F(PinPrompt, PinsReachTheTokenAsUtf8WhateverTheAnsiCodePage) {
  Bind();
  ScopedEnv ansi("R7K_ANSI_CODEPAGE", "1251");
  // A Cyrillic PIN set through a change and then verified: the token gets the same UTF-8 bytes.
  CPinPrompt prompt(authority_, CUiPlugin::Instance(), {});
  authority_.answers = {Right(), Right()};
  r7k_ui_event e{};
  e.kind = R7K_UI_EVENT_CHANGE;
  // Each of the six Cyrillic letters takes two bytes in UTF-8, which gives the twelve escaped
  // bytes expected below before the final "1".
  const std::u16string oldPin = u"2468", newPin = u"\u041f\u0430\u0440\u043e\u043b\u044c1";
  std::copy(oldPin.begin(), oldPin.end(), reinterpret_cast<char16_t*>(e.pin.text));
  e.pin.length = static_cast<uint32_t>(oldPin.size());
  std::copy(newPin.begin(), newPin.end(), reinterpret_cast<char16_t*>(e.new_pin.text));
  e.new_pin.length = static_cast<uint32_t>(newPin.size());
  r7k_ui_verdict v{};
  prompt.OnEvent(e, v);
  EXPECT_EQ(v.verified, 1u);
  e.kind = R7K_UI_EVENT_LOGIN;
  // The login reuses the new PIN, so both records must carry the same bytes.
  e.pin = e.new_pin;
  prompt.OnEvent(e, v);
  ASSERT_EQ(authority_.pins.size(), 2u);
  EXPECT_EQ(authority_.pins[0],
            "2468>\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
            "1");
  EXPECT_EQ(authority_.pins[1],
            "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C"
            "1");
}

TEST_F(PinPrompt, OnePromptAtATimeAndTheSecondFindsTheUserLoggedIn) {
  Bind();
  Script("pin 2468\npin 2468\n");
  authority_.answers = {Right(), Right()};
  // Both threads run a prompt with two scripted PINs, but only one login reaches the token. The
  // second prompt finds the user logged in and shows no dialog of its own.
  PinPromptResult results[2];
  std::thread a([&] { results[0] = Run(false); });
  std::thread b([&] { results[1] = Run(false); });
  a.join();
  b.join();
  EXPECT_TRUE(results[0].verified);
  EXPECT_TRUE(results[1].verified);
  EXPECT_EQ(authority_.logins, 1);  // one dialog, one login
  const std::string j = Journal();
  // find and rfind agree only when "verify road" occurs once.
  EXPECT_EQ(j.find("verify road"), j.rfind("verify road")) << j;
}

TEST(PinRoad, ChoiceBySettingAndSystem) {
  // Reports fixed version facts, which stand in for an older system.
  struct OldSystem : platform::OsFactsSource {
    uint32_t major, minor, platformId;
    OldSystem(uint32_t ma, uint32_t mi, uint32_t p) : major(ma), minor(mi), platformId(p) {}
    std::optional<platform::OsVersionRecord> Version() override {
      platform::OsVersionRecord r;
      r.major = major;
      r.minor = minor;
      r.platformId = platformId;
      return r;
    }
    bool Native64() override { return false; }
    bool Remote() override { return false; }
    std::optional<std::u16string> ProductTypeValue() override { return std::nullopt; }
  };
  OldSystem nt4(4, 0, platform::kPlatformNt), win98(4, 10, platform::kPlatformWindows);
  struct Case {
    const char* name;
    platform::OsFactsSource* facts;  // null: the current system
    bool secureSetting, keyboardSetting;
    bool secure, keyboard, allowed;
  } cases[] = {
      {"current, both off", nullptr, false, false, false, false, true},
      {"current, secure", nullptr, true, false, true, false, true},
      {"current, keyboard", nullptr, false, true, false, true, true},
      {"NT 4, both on", &nt4, true, true, false, false, false},
      {"Windows 98, both on", &win98, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    // A null facts pointer means the system the test runs on, where the settings decide the road
    // and the keyboard stays allowed.
    const COsInfo os = c.facts ? COsInfo(*c.facts) : COsInfo();
    const PinRoadChoice r = ChoosePinRoad(c.secureSetting, c.keyboardSetting, os);
    EXPECT_EQ(r.secure, c.secure) << c.name;
    EXPECT_EQ(r.softKeyboard, c.keyboard) << c.name;
    EXPECT_EQ(r.keyboardAllowed, c.allowed) << c.name;
  }
}

}  // namespace
}  // namespace r7k
