// Login, PINs, the idle time-out and token initialisation of a slot, against the virtual token
// served in process.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/token_device.h"
#include "pkcs11/aux_interface.h"
#include "pkcs11/slot.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k {
namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t* Pin(const std::string& pin) { return reinterpret_cast<const uint8_t*>(pin.data()); }

std::atomic<int64_t> g_now{1000};
int64_t FakeClock() { return g_now.load(); }
// The clock of the PIN-state reads, in ms; it stands still unless a test moves it.
std::atomic<int64_t> g_pinNow{1000000};
int64_t FakePinClock() { return g_pinNow.load(); }

struct Token {
  explicit Token(const char* preset, vtoken::PresetOptions options = {}, bool cdrom = false) {
    auto engine = vtoken::CardEngine::CreatePreset(preset, options);
    EXPECT_TRUE(engine);
    card = engine.get();
    engine->SetApduLog([this](const vtoken::ApduLogEntry&) { ++commands; });
    vtoken::ServerOptions serverOptions;
    serverOptions.cdrom = cdrom;
    server = std::make_unique<vtoken::VTokenServer>(std::move(engine), serverOptions);
    EXPECT_TRUE(server->Start());
    EXPECT_TRUE(server->Plug());
  }
  ~Token() { server->Stop(); }
  Bytes State(const char* name) {
    const auto path = root.path() / name;
    EXPECT_TRUE(server->SaveState(path.string()));
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  test::ScopedRoot root;
  test::ScopedEnv noReal{"R7K_NO_REAL_DEVICES", "1"};
  vtoken::CardEngine* card = nullptr;
  std::atomic<int> commands{0};
  std::unique_ptr<vtoken::VTokenServer> server;
};

class SlotLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    CTokenStore::SetPinClock(&FakePinClock);
    ASSERT_EQ(Attach(), CKR_OK);
  }
  void TearDown() override {
    slot.Detach(true);
    CSlot::SetIdleClock(nullptr);
    CTokenStore::SetPinClock(nullptr);
  }
  CK_RV Attach() { return slot.Attach(platform::Utf16(token.server->DevicePath()), device::kDeviceKindHid); }
  CK_RV Login(CK_USER_TYPE type, const std::string& pin) {
    CSlotLockGuard lock(slot);
    return slot.Login(type, Pin(pin), pin.size());
  }
  CK_TOKEN_INFO Info() {
    CSlotLockGuard lock(slot);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(slot.GetTokenStore()->GetTokenInfo(info), CKR_OK);
    return info;
  }

  Token token{"personalised"};
  CSlot slot{1, u"Virtual reader", true};
};

TEST_F(SlotLogin, LoginRules) {
  struct Case {
    const char* name;
    CK_USER_TYPE type;
    std::string pin;
    CK_RV rv;
    uint32_t state;
    bool sendsNothing;
  } cases[] = {
      {"user PIN of 7", CKU_USER, "1234567", CKR_PIN_LEN_RANGE, kSlotStateNobody, true},
      {"user PIN of 13", CKU_USER, "1234567890123", CKR_PIN_LEN_RANGE, kSlotStateNobody, true},
      {"unknown user type", 7, "12345678", CKR_ARGUMENTS_BAD, kSlotStateNobody, true},
      {"wrong user PIN", CKU_USER, "11111111", CKR_PIN_INCORRECT, kSlotStateNobody, false},
      {"context-specific keeps the state", CKU_CONTEXT_SPECIFIC, "12345678", CKR_OK, kSlotStateNobody, false},
      {"user", CKU_USER, "12345678", CKR_OK, kSlotStateUser, false},
      {"SO", CKU_SO, "87654321", CKR_OK, kSlotStateSo, false},
  };
  for (const Case& c : cases) {
    {
      CSlotLockGuard lock(slot);
      slot.Logout();
    }
    const int before = token.commands.load();
    EXPECT_EQ(Login(c.type, c.pin), c.rv) << c.name;
    EXPECT_EQ(slot.GetLoginState(), c.state) << c.name;
    if (c.sendsNothing) {
      // The slot lock's device transaction sends nothing either.
      EXPECT_EQ(token.commands.load(), before) << c.name;
    }
  }
}

TEST_F(SlotLogin, WrongPinsCountDownIntoTheFlagsAndTheSoUnblocks) {
  // 10 tries: the flags follow the counter, the state never changes.
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(Login(CKU_USER, "11111111"), CKR_PIN_INCORRECT) << i;
    const CK_FLAGS flags = Info().flags;
    if (i == 9) {
      EXPECT_TRUE(flags & CKF_USER_PIN_FINAL_TRY) << std::hex << flags;
    }
    if (i == 10) {
      EXPECT_TRUE(flags & CKF_USER_PIN_LOCKED) << std::hex << flags;
    }
    EXPECT_EQ(slot.GetLoginState(), kSlotStateNobody);
  }
  EXPECT_EQ(Login(CKU_USER, "12345678"), CKR_PIN_LOCKED);
  ASSERT_EQ(Login(CKU_SO, "87654321"), CKR_OK);
  {
    CSlotLockGuard lock(slot);
    ASSERT_EQ(slot.GetTokenDevice()->ResetUserPin(Pin("12345678"), 8), CKR_OK);
    slot.Logout();
  }
  ASSERT_EQ(Login(CKU_USER, "12345678"), CKR_OK);
  const CK_FLAGS flags = Info().flags;
  EXPECT_FALSE(flags & (CKF_USER_PIN_LOCKED | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW)) << std::hex << flags;
}

// The PIN-state bits are the token's last answer for that PIN, never a mix with older answers (a
// locked PIN is not also on its final try), and the other PIN's bits stay as they were. Reading the
// information asks the token only once after the attach: every later answer comes from the header
// that the PIN commands keep.
TEST_F(SlotLogin, PinStateBitsAreTheTokensLastAnswer) {
  int before = token.commands.load();
  EXPECT_EQ(Info().flags & 0x00770000, 0u);
  EXPECT_EQ(token.commands.load() - before, 2);  // both retry counters, once
  constexpr CK_FLAGS kUser = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
  constexpr CK_FLAGS kSo = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
  struct Step {
    CK_USER_TYPE type;
    const char* pin;
    CK_RV rv;
    CK_FLAGS flags;  // the PIN-state bits of both PINs afterwards
  };
  std::vector<Step> steps;
  for (int i = 1; i <= 8; ++i) steps.push_back({CKU_SO, "11111111", CKR_PIN_INCORRECT, CKF_SO_PIN_COUNT_LOW});
  steps.push_back({CKU_SO, "11111111", CKR_PIN_INCORRECT, CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY});
  steps.push_back({CKU_SO, "87654321", CKR_OK, 0});
  for (int i = 1; i <= 8; ++i) steps.push_back({CKU_USER, "11111111", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW});
  steps.push_back({CKU_USER, "11111111", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY});
  steps.push_back(
      {CKU_SO, "11111111", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW});
  steps.push_back({CKU_USER, "11111111", CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW});
  steps.push_back({CKU_USER, "12345678", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED | CKF_SO_PIN_COUNT_LOW});
  steps.push_back({CKU_SO, "87654321", CKR_OK, CKF_USER_PIN_LOCKED});
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "step " << ++n);
    {
      CSlotLockGuard lock(slot);
      slot.Logout();
    }
    EXPECT_EQ(Login(step.type, step.pin), step.rv);
    before = token.commands.load();
    EXPECT_EQ(Info().flags & (kUser | kSo), step.flags) << std::hex << Info().flags;
    EXPECT_EQ(token.commands.load(), before);  // from the header alone
  }
  // A new attach (the token may have been used elsewhere) reads the counters again.
  slot.Detach(true);
  ASSERT_EQ(Attach(), CKR_OK);
  before = token.commands.load();
  EXPECT_EQ(Info().flags & (kUser | kSo), CKF_USER_PIN_LOCKED);
  EXPECT_EQ(token.commands.load() - before, 2);
}

// Once the state is known, the information reads one retry counter when the last read is a second
// old, the user's and the SO's in turn; a PIN locked by a command outside the slot shows so.
TEST_F(SlotLogin, TheCountersAreReadAgainOneASecondInTurn) {
  Info();  // both counters, once after the attach
  struct Step {
    int64_t advanceMs;
    int commands;
  } steps[] = {{0, 0}, {999, 0}, {1, 1}, {500, 0}, {500, 1}, {5000, 1}, {0, 0}};
  for (const Step& step : steps) {
    g_pinNow += step.advanceMs;
    const int before = token.commands.load();
    Info();
    EXPECT_EQ(token.commands.load() - before, step.commands) << "at " << g_pinNow.load();
  }
  // Locked by ten wrong PINs that the slot never sees: shown by the next read of the user counter.
  const std::string wrong = "0020000010" + std::string(32, '0');
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> answer;
    ASSERT_TRUE(token.server->RunApdu(test::FromHex(wrong), answer));
  }
  EXPECT_FALSE(Info().flags & CKF_USER_PIN_LOCKED);
  g_pinNow += 1000;  // the SO's turn
  EXPECT_FALSE(Info().flags & CKF_USER_PIN_LOCKED);
  g_pinNow += 1000;
  EXPECT_TRUE(Info().flags & CKF_USER_PIN_LOCKED) << std::hex << Info().flags;
}

// A token that refuses to tell its counters is asked again a second later, not at every request.
TEST_F(SlotLogin, AFailedReadOfTheCountersIsTriedAgainASecondLater) {
  token.card->ForceStatus(0xFC, 0x6F00, 1000);
  struct Step {
    int64_t advanceMs;
    int commands;
  } steps[] = {{0, 1}, {0, 0}, {999, 0}, {1, 1}, {0, 0}};
  for (const Step& step : steps) {
    g_pinNow += step.advanceMs;
    const int before = token.commands.load();
    CSlotLockGuard lock(slot);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(slot.GetTokenStore()->GetTokenInfo(info), CKR_OK);
    EXPECT_EQ(token.commands.load() - before, step.commands) << "at " << g_pinNow.load();
  }
  token.card->ForceStatus(0xFC, 0, 0);
  g_pinNow += 1000;
  const int before = token.commands.load();
  Info();
  EXPECT_EQ(token.commands.load() - before, 2) << "both counters once they answer";
}

// A raw command that may change a PIN or its counter (whatever it answers) has both counters read
// at once; other raw commands do not.
TEST_F(SlotLogin, RawCommandsThatMayTouchAPinReadTheCounters) {
  Info();
  struct Case {
    const char* name;
    std::string apdu;
    int reads;  // commands after the raw one
  } cases[] = {
      {"VERIFY", "00200000", 2},
      {"CHANGE REFERENCE DATA", "00240000", 2},
      {"RESET RETRY COUNTER", "002C0000", 2},
      {"WRITE KEY", "84F00000", 2},
      {"WRITE KEY BLOCK (the PIN reset)", "84F40B00", 2},
      {"ERASE", "84EE0000", 2},
      {"GET CHALLENGE", "008400000008", 0},
      {"SELECT", "00A4000002A001", 0},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> apdu = test::FromHex(c.apdu);
    uint8_t out[258];
    size_t outLength = sizeof out;
    CSlotLockGuard lock(slot);
    const int before = token.commands.load();
    slot.TransmitApdu(apdu.data(), apdu.size(), out, &outLength, 0, nullptr, 0);
    EXPECT_EQ(token.commands.load() - before, 1 + c.reads) << c.name;
  }
}

TEST_F(SlotLogin, ChangePinWithinTheLimits) {
  CSlotLockGuard lock(slot);
  EXPECT_EQ(slot.ChangePin(CKU_USER, Pin("12345678"), 8, Pin("1234567"), 7), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(slot.ChangePin(CKU_USER, Pin("12345678"), 8, Pin("1234567890123"), 13), CKR_PIN_LEN_RANGE);
  EXPECT_EQ(slot.ChangePin(CKU_USER, Pin("11111111"), 8, Pin("123456789012"), 12), CKR_PIN_INCORRECT);
  ASSERT_EQ(slot.ChangePin(CKU_USER, Pin("12345678"), 8, Pin("123456789012"), 12), CKR_OK);
  EXPECT_EQ(slot.GetLoginState(), kSlotStateUser);  // logged in with the new PIN
  slot.Logout();
  EXPECT_EQ(slot.Login(CKU_USER, Pin("12345678"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(slot.Login(CKU_USER, Pin("123456789012"), 12), CKR_OK);
}

TEST_F(SlotLogin, IdleLoginEndsAtTheNextLockAfterTheTimeOut) {
  {
    CSlotLockGuard lock(slot);
    ASSERT_EQ(slot.GetTokenStore()->SetIdleTimeout(60000), CKR_OK);
    ASSERT_EQ(slot.GetTokenStore()->FlushDirectories(), CKR_OK);
  }
  CSlot::SetIdleClock(&FakeClock);
  ASSERT_EQ(Login(CKU_USER, "12345678"), CKR_OK);
  g_now += 60;  // exactly the time-out: still logged in
  {
    CSlotLockGuard lock(slot);
    EXPECT_EQ(slot.GetLoginState(), kSlotStateUser);
  }
  g_now += 61;  // since the last unlock
  {
    CSlotLockGuard lock(slot);
    EXPECT_EQ(slot.GetLoginState(), kSlotStateNobody);
    EXPECT_EQ(slot.CheckIdleTimeout(), IdleState::kNoTimeout);  // nobody logged in: no time-out runs
  }
}

TEST_F(SlotLogin, NoStoreMeansNotRecognised) {
  Token blank{"blank"};
  CSlot other{2, u"Blank reader", true};
  ASSERT_EQ(other.Attach(platform::Utf16(blank.server->DevicePath()), device::kDeviceKindHid),
            CKR_TOKEN_NOT_RECOGNIZED);
  CSlotLockGuard lock(other);
  EXPECT_EQ(other.Login(CKU_USER, Pin("12345678"), 8), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(other.ChangePin(CKU_USER, Pin("12345678"), 8, Pin("23456789"), 8), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_EQ(other.InitToken(Pin("87654321"), 8, Pin("                                ")), CKR_TOKEN_NOT_RECOGNIZED);
  EXPECT_FALSE(other.IsReady());
  other.Detach(true);
}

TEST_F(SlotLogin, InitTokenEmptiesTheStoreAndLeavesTheUserPinToTheSo) {
  const std::string label = "Relabelled                      ";  // exactly 32 bytes
  {
    CSlotLockGuard lock(slot);
    ASSERT_EQ(slot.InitToken(Pin("87654321"), 8, Pin(label)), CKR_OK);
  }
  const CK_TOKEN_INFO info = Info();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32), label);
  EXPECT_TRUE(info.flags & CKF_USER_PIN_TO_BE_CHANGED);
  EXPECT_EQ(Login(CKU_USER, "12345678"), CKR_PIN_INCORRECT);
}

// A CD-ROM token's device answers from the slot's store like a HID token's: its key files count.
TEST(SlotDevices, StorageTokenKnowsItsKeyFiles) {
  Token token{"personalised", {}, true};
  CSlot slot{1, u"CD-ROM reader", true};
  ASSERT_EQ(slot.Attach(platform::Utf16(token.server->DevicePath()), device::kDeviceKindStorage), CKR_OK);
  {
    CSlotLockGuard lock(slot);
    ASSERT_EQ(slot.CheckTokenPresent(), CKR_OK);
    EXPECT_EQ(slot.GetTokenDevice()->GetRsaKeyFileCount(), 4u);
    EXPECT_EQ(slot.Login(CKU_USER, Pin("12345678"), 8), CKR_OK);
    uint8_t id = 0;
    EXPECT_EQ(slot.GetTokenDevice()->KeyIndexToId(3, id), CKR_OK);  // refused without the count
  }
  slot.Detach(true);
}

// The vendor initialisation of a blank token gives the same token as the personalised preset.
TEST(SlotInitTokenEx, BlankTokenBecomesThePersonalisedOne) {
  Token blank{"blank"};
  Token preset{"personalised"};
  CSlot slot{1, u"Blank reader", true};
  ASSERT_EQ(slot.Attach(platform::Utf16(blank.server->DevicePath()), device::kDeviceKindHid), CKR_TOKEN_NOT_RECOGNIZED);
  TokenInitRecord record;
  record.label = "Virtual token";
  record.soPin = "87654321";
  record.userPin = "12345678";
  Bytes bytes(kInitRecordSize);
  ASSERT_TRUE(PackInitRecord(record, bytes.data()));
  {
    CSlotLockGuard lock(slot);
    ASSERT_EQ(slot.InitTokenEx(bytes.data(), bytes.size()), CKR_OK);
    EXPECT_TRUE(slot.IsReady());
    EXPECT_EQ(slot.CheckTokenPresent(), CKR_OK);
    EXPECT_EQ(slot.Login(CKU_USER, Pin("12345678"), 8), CKR_OK);
  }
  slot.Detach(true);
  const Bytes made = blank.State("made.state");
  const Bytes expected = preset.State("preset.state");
  ASSERT_EQ(made.size(), expected.size());
  const auto diff = std::mismatch(made.begin(), made.end(), expected.begin());
  EXPECT_TRUE(diff.first == made.end()) << "first difference at byte " << (diff.first - made.begin());
}

TEST(SlotInitTokenEx, BadRecordsChangeNothing) {
  Token token{"personalised"};
  CSlot slot{1, u"Reader", true};
  ASSERT_EQ(slot.Attach(platform::Utf16(token.server->DevicePath()), device::kDeviceKindHid), CKR_OK);
  const Bytes before = token.State("before.state");
  struct Case {
    const char* name;
    void (*change)(TokenInitRecord&);
    CK_RV rv;
  } cases[] = {
      {"tries 0", [](TokenInitRecord& r) { r.userTries = 0; }, CKR_ARGUMENTS_BAD},
      {"tries 16", [](TokenInitRecord& r) { r.soTries = 16; }, CKR_ARGUMENTS_BAD},
      {"10 containers", [](TokenInitRecord& r) { r.containers = 10; }, CKR_ARGUMENTS_BAD},
      {"area 0", [](TokenInitRecord& r) { r.publicAreaSize = 0; }, CKR_ARGUMENTS_BAD},
      {"area 0x10000", [](TokenInitRecord& r) { r.privateAreaSize = 0x10000; }, CKR_ARGUMENTS_BAD},
      {"store type 0x40001", [](TokenInitRecord& r) { r.storeType = 0x40001; }, CKR_ARGUMENTS_BAD},
      {"version 01 00", [](TokenInitRecord& r) { r.version = 0x0100; }, CKR_ARGUMENTS_BAD},
      {"user PIN of 7", [](TokenInitRecord& r) { r.userPin = "1234567"; }, CKR_PIN_LEN_RANGE},
  };
  for (const Case& c : cases) {
    TokenInitRecord record;
    record.label = "x";
    record.soPin = "87654321";
    record.userPin = "12345678";
    c.change(record);
    Bytes bytes(kInitRecordSize);
    ASSERT_TRUE(PackInitRecord(record, bytes.data()));
    CSlotLockGuard lock(slot);
    EXPECT_EQ(slot.InitTokenEx(bytes.data(), bytes.size()), c.rv) << c.name;
  }
  slot.Detach(true);
  EXPECT_EQ(token.State("after.state"), before);
}

}  // namespace
}  // namespace r7k
