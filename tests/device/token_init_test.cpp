// Token initialisation against the virtual token's card engine: a blank card becomes the same
// token as the personalised preset, parameters are checked before anything is erased, and a
// refusal at any step ends the sequence without harm to the next initialisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "device/token_init.h"
#include "device/token_on_card.h"

namespace r7k {
namespace {

using Bytes = std::vector<uint8_t>;
using device::TokenInitParams;
using test::Card;

// Reads the whole file in binary mode, so saved card states can be compared byte for byte.
Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The parameters the personalised preset was made with.
TokenInitParams PresetParams() {
  // Every other field keeps its TokenInitParams default; each test starts from these and changes
  // one field at a time.
  TokenInitParams p;
  p.soPin = "87654321";
  p.userPin = "12345678";
  return p;
}

// The token-information header of the personalised preset (the store writes its own).
Bytes PresetHeader() {
  // Uses a fresh preset engine of its own, with no server or device, so reading the header sends
  // nothing to the cards under test.
  auto preset = vtoken::CardEngine::CreatePreset("personalised");
  // The fifth byte carries the name's length and the name follows it, so the command follows
  // kStoreName if that changes.
  Bytes application = {0x00, 0xA4, 0x04, 0x00, uint8_t(test::kStoreName.size())};
  application.insert(application.end(), test::kStoreName.begin(), test::kStoreName.end());
  preset->Process(application.data(), application.size());
  const uint8_t select[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x01};
  preset->Process(select, sizeof select);
  const uint8_t read[] = {0x80, 0xB0, 0x00, 0x00, 0x72};
  Bytes answer = preset->Process(read, sizeof read);
  // The answer is the header plus two trailing status bytes, which the resize below drops.
  EXPECT_EQ(answer.size(), device::kTokenInfoHeaderSize + 2);
  EXPECT_EQ(answer[0], 'Q');
  answer.resize(device::kTokenInfoHeaderSize);
  return answer;
}

// Each name gives its own file under the card's root directory, so several states of one card can
// be kept side by side.
Bytes SavedState(Card& card, const char* name) {
  const auto path = card.root.path() / name;
  EXPECT_TRUE(card.server->SaveState(path.string()));
  return ReadFile(path);
}

// The bool parameter is the featureMode handed to Card; the instantiation at the end names both
// modes.
class TokenInit : public ::testing::TestWithParam<bool> {};

TEST_P(TokenInit, BlankCardBecomesThePersonalisedToken) {
  Card blank("blank", GetParam());
  Card preset("personalised", GetParam());
  const Bytes header = PresetHeader();
  // The header is passed in because the store does not make it itself.
  ASSERT_EQ(blank.device->InitToken(PresetParams(), header.data()), CKR_OK);
  const Bytes made = SavedState(blank, "made.state");
  const Bytes expected = SavedState(preset, "preset.state");
  // Sizes are asserted equal first, so mismatch can walk `expected` in step with `made` without
  // running past its end.
  ASSERT_EQ(made.size(), expected.size());
  const auto diff = std::mismatch(made.begin(), made.end(), expected.begin());
  EXPECT_TRUE(diff.first == made.end()) << "first difference at byte " << (diff.first - made.begin());
  // Owner::DetectCardApplication answers 1 only when selecting kStoreName through the device
  // succeeds.
  EXPECT_EQ(blank.owner.DetectCardApplication(0), 1u);
  EXPECT_EQ(blank.device->VerifyPin(true, CKU_USER, reinterpret_cast<const uint8_t*>("12345678"), 8), CKR_OK);
}

TEST_P(TokenInit, UsedTokenIsInitialisedAgainWithNewPins) {
  Card card("personalised", GetParam());
  TokenInitParams p = PresetParams();
  p.soPin = "11112222";
  p.userPin = "333344445555";
  p.userMaxTries = 3;
  p.containers = 2;
  const Bytes header = PresetHeader();
  ASSERT_EQ(card.device->InitToken(p, header.data()), CKR_OK);
  EXPECT_EQ(card.device->VerifyPin(true, CKU_USER, reinterpret_cast<const uint8_t*>("12345678"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(card.device->VerifyPin(true, CKU_USER, reinterpret_cast<const uint8_t*>("333344445555"), 12), CKR_OK);
  EXPECT_EQ(card.device->VerifyPin(true, CKU_SO, reinterpret_cast<const uint8_t*>("11112222"), 8), CKR_OK);
  // The low nibble of the byte read for reference 0x00 must equal the userMaxTries of 3 set above.
  uint8_t retry = 0;
  ASSERT_EQ(card.device->GetPinRetryByte(0x00, retry), CKR_OK);
  EXPECT_EQ(retry & 0x0F, 3);
}

TEST_P(TokenInit, ContainersDecideTheDirectoryAndTheKeyFiles) {
  // Each count gets its own blank card, so the command log holds only that initialisation.
  for (uint8_t containers : {0, 2}) {
    Card card("blank", GetParam());
    TokenInitParams p = PresetParams();
    p.containers = containers;
    const Bytes header = PresetHeader();
    ASSERT_EQ(card.device->InitToken(p, header.data()), CKR_OK);
    // The APDU log callback appends under this lock, so the log is read while holding it.
    std::lock_guard<std::mutex> guard(card.lock);
    int writeKeys = 0;
    Bytes dfHeader;
    for (const Bytes& c : card.commands) {
      if (c.size() < 11 || c[0] != 0x84) continue;
      // bool adds 0 or 1. Worked: 0 containers gives 5 write-key commands, 2 gives 9.
      writeKeys += c[1] == 0xF0;
      // Bytes 5 to 10 of the create command for P1 0x01 are kept as the directory header; a later
      // matching command overwrites an earlier one.
      if (c[1] == 0xE0 && c[2] == 0x01) dfHeader.assign(c.begin() + 5, c.begin() + 11);
    }
    // Two key-file records per container, then keys 00, 0A, 0B and both PINs.
    EXPECT_EQ(writeKeys, 2 * containers + 5) << int(containers);
    // Worked: 0 containers gives 166, bytes 0x00 0xA6; 2 containers gives 2262, bytes 0x08 0xD6.
    const size_t size = containers * 1048 + 166;
    EXPECT_EQ(dfHeader, (Bytes{0x20, 0x01, 0x06, 0x01, uint8_t(size >> 8), uint8_t(size)})) << int(containers);
  }
}

// Bad parameters are refused before the first command: the card is exactly as before.
TEST(TokenInitParams, RefusedBeforeAnythingIsErased) {
  // Each case breaks one field of otherwise valid preset parameters and names the code that both
  // checks must return.
  struct Case {
    const char* name;
    void (*change)(TokenInitParams&);
    CK_RV rv;
  } cases[] = {
      {"user tries 0", [](TokenInitParams& p) { p.userMaxTries = 0; }, CKR_ARGUMENTS_BAD},
      {"SO tries 16", [](TokenInitParams& p) { p.soMaxTries = 16; }, CKR_ARGUMENTS_BAD},
      {"10 containers", [](TokenInitParams& p) { p.containers = 10; }, CKR_ARGUMENTS_BAD},
      {"public area 0", [](TokenInitParams& p) { p.publicAreaSize = 0; }, CKR_ARGUMENTS_BAD},
      {"private area 0x10000", [](TokenInitParams& p) { p.privateAreaSize = 0x10000; }, CKR_ARGUMENTS_BAD},
      {"store type 0x40001", [](TokenInitParams& p) { p.storeType = 0x40001; }, CKR_ARGUMENTS_BAD},
      {"user PIN of 7", [](TokenInitParams& p) { p.userPin = "1234567"; }, CKR_PIN_LEN_RANGE},
      {"SO PIN of 13", [](TokenInitParams& p) { p.soPin = "1234567890123"; }, CKR_PIN_LEN_RANGE},
  };
  Card card("personalised", false);
  const Bytes before = SavedState(card, "before.state");
  {
    std::lock_guard<std::mutex> guard(card.lock);
    // Clearing the log here makes the empty-log check at the end cover only the refused
    // initialisations.
    card.commands.clear();  // those of opening the device
  }
  const Bytes header = PresetHeader();
  for (const Case& c : cases) {
    TokenInitParams p = PresetParams();
    c.change(p);
    // The stand-alone check and InitToken must agree, which shows InitToken refuses through the
    // same rules.
    EXPECT_EQ(device::CheckTokenInitParams(p), c.rv) << c.name;
    EXPECT_EQ(card.device->InitToken(p, header.data()), c.rv) << c.name;
  }
  // A null header is refused as well, with the same guarantee that nothing is sent.
  EXPECT_EQ(card.device->InitToken(PresetParams(), nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(SavedState(card, "after.state"), before);
  std::lock_guard<std::mutex> guard(card.lock);
  EXPECT_TRUE(card.commands.empty());
}

TEST(TokenInitParams, OtherStoreLayoutsStopAfterThePins) {
  struct Case {
    uint32_t storeType;
    CK_RV rv;
  } cases[] = {
      {0x10001, CKR_FUNCTION_NOT_SUPPORTED}, {0x30001, CKR_FUNCTION_NOT_SUPPORTED}, {0x20002, CKR_GENERAL_ERROR}};
  for (const Case& c : cases) {
    Card card("blank", false);
    TokenInitParams p = PresetParams();
    p.storeType = c.storeType;
    const Bytes header = PresetHeader();
    EXPECT_EQ(card.device->InitToken(p, header.data()), c.rv) << std::hex << c.storeType;
    // The SO PIN from PresetParams verifies on what was a blank card, so the PINs were written
    // before these store types stopped the sequence.
    EXPECT_EQ(card.device->VerifyPin(true, CKU_SO, reinterpret_cast<const uint8_t*>("87654321"), 8), CKR_OK);
  }
}

// A refusal of the first command of each kind ends the sequence with a device error; the next
// initialisation starts over and succeeds.
TEST(TokenInitFaults, RefusedStepThenASuccessfulRetry) {
  // Erase, format code, create, update binary, write key.
  const uint8_t kinds[] = {0xEE, 0xEC, 0xE0, 0xD6, 0xF0};
  // Built once, because it reads a separate preset engine and is the same for every kind.
  const Bytes header = PresetHeader();
  for (uint8_t ins : kinds) {
    Card card("personalised", false);
    // Forces status 0x6A80 on the first command with this INS, once, so the second InitToken meets
    // an unforced card.
    card.card->ForceStatus(ins, 0x6A80, 1);
    EXPECT_EQ(card.device->InitToken(PresetParams(), header.data()), CKR_DEVICE_ERROR) << std::hex << int(ins);
    // The retry starts from a card already partly changed by the failed run and must still reach
    // CKR_OK.
    EXPECT_EQ(card.device->InitToken(PresetParams(), header.data()), CKR_OK) << std::hex << int(ins);
    EXPECT_EQ(card.device->VerifyPin(true, CKU_USER, reinterpret_cast<const uint8_t*>("12345678"), 8), CKR_OK);
  }
}

// Names each instantiation by its report mode so failures show which transport ran.
INSTANTIATE_TEST_SUITE_P(Modes, TokenInit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FeatureReports" : "OutputInputReports"; });

}  // namespace
}  // namespace r7k
