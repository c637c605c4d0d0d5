// PIN rules: counting down, the last try, blocking, unblocking by the SO, changing.
#include "card_test_support.h"

namespace r7k::vtoken::test {
namespace {

// Reads the retry byte of PIN kid and returns 0 on an empty answer. The low nibble is the tries
// left, e.g. 0xA1 after nine wrong tries, 0xA0 when blocked.
uint8_t RetryByte(CardEngine& card, uint8_t kid) {
  Rsp r = Send(card, Bytes{0x80, 0xFC, 0x04, kid, 0x01});
  EXPECT_EQ(r.sw, 0x9000);
  return r.data.empty() ? 0 : r.data[0];
}

// Rewrites the user PIN with full tries through WRITE KEY BLOCK (encrypted, application key).
uint16_t ResetUserPin(CardEngine& card, const std::string& pin, uint8_t kid = 0x00) {
  // The block opens with AA, the retry byte the rewritten PIN gets, as RetryByte reads back
  // afterwards. kid picks which PIN entry is written.
  return SendSm(card, 2, kAppKey, 0xF4, 0x0B, kid, Cat(H("AA 00"), EncodePin(pin))).sw;
}

TEST(CardPins, WrongPinCountsDownToBlocked) {
  auto card = Personalised();
  // Ten tries in all: the status 63Cx holds the tries left, 9 down to 1 here.
  for (int left = 9; left >= 1; --left) EXPECT_EQ(VerifyUser(*card, "00000000"), 0x63C0 | left);
  EXPECT_EQ(RetryByte(*card, 0x00), 0xA1);
  EXPECT_EQ(VerifyUser(*card, "00000000"), 0x63C0);  // the last try
  EXPECT_EQ(RetryByte(*card, 0x00), 0xA0);
  EXPECT_EQ(VerifyUser(*card), 0x6983);  // blocked, even for the right PIN
  EXPECT_EQ(Sw(*card, "00 20 00 00"), 0x6983);
  EXPECT_EQ(RetryByte(*card, 0x01), 0xAA);  // the SO PIN has its own counter
}

TEST(CardPins, RightPinRestoresTheTries) {
  auto card = Personalised();
  EXPECT_EQ(VerifyUser(*card, "00000000"), 0x63C9);
  // Four bytes sent without EncodePin count as a wrong try, so the count falls from 9 to 8.
  EXPECT_EQ(Send(*card, Apdu(0x00, 0x20, 0x00, 0x00, H("31323334"))).sw, 0x63C8);  // raw PIN of another length
  EXPECT_EQ(VerifyUser(*card), 0x9000);
  EXPECT_EQ(RetryByte(*card, 0x00), 0xAA);
}

TEST(CardPins, VerifyWithoutDataTellsTheState) {
  auto card = Personalised();
  // VERIFY with no data only reports: 63CA before verifying and 9000 after. P2 01 asks about the
  // SO PIN, which stays unverified.
  EXPECT_EQ(Sw(*card, "00 20 00 00"), 0x63CA);
  ASSERT_EQ(VerifyUser(*card), 0x9000);
  EXPECT_EQ(Sw(*card, "00 20 00 00"), 0x9000);
  EXPECT_EQ(Sw(*card, "00 20 00 01"), 0x63CA);
}

TEST(CardPins, WrongPinEndsTheVerifiedState) {
  auto card = Personalised();
  ASSERT_EQ(VerifyUser(*card), 0x9000);
  // A wrong try after a right one drops the verified state, so A0 03 is locked again.
  ASSERT_EQ(VerifyUser(*card, "00000000"), 0x63C9);
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 A0 03"), 0x9000);
  EXPECT_EQ(Sw(*card, "80 B0 00 00 01"), 0x6982);
}

TEST(CardPins, SoUnblocksTheUserPin) {
  auto card = Personalised();
  // The answers to the ten wrong tries are ignored; only the blocked state that follows matters.
  for (int i = 0; i < 10; ++i) VerifyUser(*card, "00000000");
  ASSERT_EQ(VerifyUser(*card), 0x6983);
  // Rewriting needs the SO PIN. Afterwards the old PIN fails and the new one verifies with full
  // tries.
  EXPECT_EQ(ResetUserPin(*card, "11112222"), 0x6982);  // SO PIN not verified
  ASSERT_EQ(VerifySo(*card), 0x9000);
  ASSERT_EQ(ResetUserPin(*card, "11112222"), 0x9000);
  EXPECT_EQ(RetryByte(*card, 0x00), 0xAA);
  EXPECT_EQ(VerifyUser(*card), 0x63C9);
  EXPECT_EQ(VerifyUser(*card, "11112222"), 0x9000);
}

TEST(CardPins, SoPinCannotBeRewrittenByKeyBlock) {
  auto card = Personalised();
  ASSERT_EQ(VerifySo(*card), 0x9000);
  // Entry 01 is the SO PIN and cannot be rewritten this way (6985), and 02 names no PIN (6A88).
  EXPECT_EQ(ResetUserPin(*card, "11112222", 0x01), 0x6985);
  EXPECT_EQ(ResetUserPin(*card, "11112222", 0x02), 0x6A88);
}

TEST(CardPins, BlockedSoPinStaysBlocked) {
  auto card = Personalised();
  for (int i = 0; i < 10; ++i) VerifySo(*card, "00000000");
  EXPECT_EQ(VerifySo(*card), 0x6983);
  EXPECT_EQ(RetryByte(*card, 0x01), 0xA0);
}

struct ChangeCase {
  const char* name;
  const char* apdu;
  uint16_t sw;
};
class ChangePin : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangePin, Refused) {
  auto card = Personalised();
  EXPECT_EQ(Sw(*card, GetParam().apdu), GetParam().sw);
}

// CHANGE takes the old and new encoded PINs, 16 bytes each (Lc 20), and 16 bytes alone get 6700. A
// wrong old PIN costs a try, leaving 9.
INSTANTIATE_TEST_SUITE_P(
    Card, ChangePin,
    ::testing::Values(
        ChangeCase{"ShortData", "00 24 00 00 10 25D55AD283AA400AF464C76D713C07AD", 0x6700},
        ChangeCase{"UnknownPin", "00 24 00 02 20 25D55AD283AA400AF464C76D713C07AD 25D55AD283AA400AF464C76D713C07AD",
                   0x6A88},
        ChangeCase{"WrongP1", "00 24 01 00 20 25D55AD283AA400AF464C76D713C07AD 25D55AD283AA400AF464C76D713C07AD",
                   0x6A86},
        ChangeCase{"WrongOldPin", "00 24 00 00 20 00000000000000000000000000000000 25D55AD283AA400AF464C76D713C07AD",
                   0x63C9}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CardPins, ChangeReplacesThePin) {
  auto card = Personalised();
  ASSERT_EQ(VerifyUser(*card, "00000000"), 0x63C9);
  // The earlier wrong try left 9. A successful change restores 0xAA and leaves the user PIN
  // verified.
  ASSERT_EQ(Send(*card, Apdu(0x00, 0x24, 0x00, 0x00, Cat(EncodePin("12345678"), EncodePin("99998888")))).sw, 0x9000);
  EXPECT_EQ(RetryByte(*card, 0x00), 0xAA);
  EXPECT_EQ(Sw(*card, "00 20 00 00"), 0x9000);  // verified by the change
  EXPECT_EQ(VerifyUser(*card), 0x63C9);
  EXPECT_EQ(VerifyUser(*card, "99998888"), 0x9000);
}

TEST(CardPins, ChangeOnABlockedPinIsRefused) {
  auto card = Personalised();
  for (int i = 0; i < 10; ++i) VerifyUser(*card, "00000000");
  // After ten wrong tries even the right old PIN cannot change a blocked PIN.
  EXPECT_EQ(Send(*card, Apdu(0x00, 0x24, 0x00, 0x00, Cat(EncodePin("12345678"), EncodePin("99998888")))).sw, 0x6983);
}

}  // namespace
}  // namespace r7k::vtoken::test
