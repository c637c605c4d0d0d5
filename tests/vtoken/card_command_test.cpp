// Command parsing and the dispatcher's generic answers.
#include "card_test_support.h"

namespace r7k::vtoken::test {
namespace {

struct FormCase {
  const char* name;
  const char* apdu;
  uint16_t sw;
  size_t dataLength;
};

class CommandForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(CommandForms, AnswerAsExpected) {
  auto card = Personalised();
  Rsp r = Send(*card, H(GetParam().apdu));
  EXPECT_EQ(r.sw, GetParam().sw) << GetParam().apdu;
  EXPECT_EQ(r.data.size(), GetParam().dataLength);
}

INSTANTIATE_TEST_SUITE_P(
    Card, CommandForms,
    ::testing::Values(FormCase{"OneByte", "00", 0x6700, 0}, FormCase{"ThreeBytes", "00 A4 00", 0x6700, 0},
                      FormCase{"SixBytesZeroP3", "80 B0 00 00 00 10", 0x6700, 0},
                      FormCase{"LcLongerThanData", "00 A4 00 00 05 A0 01", 0x6700, 0},
                      FormCase{"FourTrailingBytes", "00 A4 00 00 02 A0 01 00 00 00 00", 0x6700, 0},
                      FormCase{"ThreeTrailingBytesNotExtendedLe", "00 A4 00 00 02 A0 01 01 02 03", 0x6700, 0},
                      FormCase{"ExtendedLcLongerThanData", "00 A4 00 00 00 00 05 A0 01", 0x6700, 0},
                      FormCase{"ShortLcNoLe", "00 A4 00 00 02 A0 01", 0x9000, 10},
                      FormCase{"ShortLcShortLe", "00 A4 00 00 02 A0 01 00", 0x9000, 10},
                      FormCase{"ShortLcTwoByteLe", "00 A4 00 00 02 A0 01 01 00", 0x9000, 10},
                      FormCase{"ShortLcThreeByteLe", "00 A4 00 00 02 A0 01 00 01 00", 0x9000, 10},
                      FormCase{"ExtendedLc", "00 A4 00 00 00 00 02 A0 01", 0x9000, 10},
                      FormCase{"ExtendedLcExtendedLe", "00 A4 00 00 00 00 02 A0 01 00 00", 0x9000, 10},
                      FormCase{"UnknownIns", "00 99 00 00", 0x6D00, 0},
                      FormCase{"UnknownClass", "A0 A4 00 00 02 A0 01", 0x6E00, 0},
                      FormCase{"ProtectedInsPlainClass", "00 EE 00 00 06 3F 00 00 00 00 00", 0x6982, 0},
                      FormCase{"ProtectedInsProprietaryClass", "80 E0 02 00 04 00 00 00 00", 0x6982, 0},
                      FormCase{"ProtectedInsWithoutChallenge", "84 EE 00 00 06 3F 00 47 DC D2 6B", 0x6985, 0},
                      FormCase{"GetChallengeCaseOne", "00 84 00 00", 0x6700, 0},
                      FormCase{"GetChallengeLeNine", "00 84 00 00 09", 0x6700, 0},
                      FormCase{"GetChallengeLeZeroMeansEight", "00 84 00 00 00", 0x9000, 8},
                      FormCase{"GetChallengeLeThree", "00 84 00 00 03", 0x9000, 3},
                      FormCase{"GetChallengeWrongP1", "00 84 01 00 08", 0x6A86, 0},
                      FormCase{"GetResponseNothingPending", "00 C0 00 00 10", 0x6985, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// READ BINARY takes every Le form the host sends, including an extended Le alone.
struct ReadCase {
  const char* name;
  const char* apdu;
  uint16_t sw;
  size_t dataLength;
};
class ReadBinaryLe : public ::testing::TestWithParam<ReadCase> {};

// The index file A0 01 is selected first, because READ BINARY with no current EF is refused (6986
// in the files cases).
TEST_P(ReadBinaryLe, ReturnsAsked) {
  auto card = Personalised();
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 A0 01"), 0x9000);
  Rsp r = Send(*card, H(GetParam().apdu));
  EXPECT_EQ(r.sw, GetParam().sw);
  EXPECT_EQ(r.data.size(), GetParam().dataLength);
}

// Extended Le 00 01 DA asks for 474 bytes, the whole index file. 00 10 00 asks for 4096, so the
// card returns all 474 with 6282. 00 10 01 is 4097, above the limit, and gets 6700. A short Le of
// 00 means 256 bytes. The IsoClass case reads 4 bytes from offset 0x0010 under class 00.
INSTANTIATE_TEST_SUITE_P(Card, ReadBinaryLe,
                         ::testing::Values(ReadCase{"ShortLe", "80 B0 00 00 10", 0x9000, 16},
                                           ReadCase{"ShortLeZeroIs256", "80 B0 00 00 00", 0x9000, 256},
                                           ReadCase{"ExtendedLeWholeFile", "80 B0 00 00 00 01 DA", 0x9000, 474},
                                           ReadCase{"ExtendedLePastEnd", "80 B0 00 00 00 10 00", 0x6282, 474},
                                           ReadCase{"ExtendedLeAbove4096", "80 B0 00 00 00 10 01", 0x6700, 0},
                                           ReadCase{"NoLe", "80 B0 00 00", 0x6700, 0},
                                           ReadCase{"IsoClass", "00 B0 00 10 04", 0x9000, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// The five-byte raw command is answered with the reset bytes alone, with no status word after
// them, and they equal Atr(). The user PIN verified before it is lost, so after reselecting the
// application an empty VERIFY reports 63CA instead of 9000.
TEST(CardCommands, RawResetAnswersResetBytesWithoutStatusAndEndsSecurityState) {
  auto card = Personalised();
  ASSERT_EQ(VerifyUser(*card), 0x9000);
  Bytes atr = card->Process(H("57 52 53 54 00").data(), 5);
  EXPECT_EQ(atr, H("3B 0F 00 6B 56 64 05 10 03 05 71 37 4B 01 00 00 00"));
  EXPECT_EQ(atr, card->Atr());
  ASSERT_EQ(SelectApplication(*card), 0x9000);
  EXPECT_EQ(Sw(*card, "00 20 00 00"), 0x63CA);
}

// ForceStatus answers instruction A4 with 6F00 for the next two matching commands only. The third
// SELECT reaches the real handler again and gets 9000.
TEST(CardCommands, ForcedStatusAnswersInsteadOfTheCommandForTheGivenCount) {
  auto card = Personalised();
  card->ForceStatus(0xA4, 0x6F00, 2);
  EXPECT_EQ(Sw(*card, "00 A4 00 00 02 A0 01"), 0x6F00);
  EXPECT_EQ(Sw(*card, "00 A4 00 00 02 A0 01"), 0x6F00);
  EXPECT_EQ(Sw(*card, "00 A4 00 00 02 A0 01"), 0x9000);
}

// With a chunk size of 100, each answer waits for GET RESPONSE and the command itself returns
// 61xx, where xx is the bytes offered. The 8-byte serial gives 6108 and the 10-byte select answer
// gives 610A. The 474-byte read gives 6164, which is 100, because 474 is above the chunk size.
TEST(CardCommands, AnswersGoOutThroughGetResponseWhenChunked) {
  auto card = Personalised();
  card->SetGetResponseChunk(100);
  Rsp r = Send(*card, H("80 EA 00 00 08"));
  EXPECT_EQ(r.sw, 0x6108);
  r = Send(*card, H("00 C0 00 00 08"));
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, H("52 37 4B 56 00 00 00 01"));
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 A0 01"), 0x610A);
  ASSERT_EQ(Sw(*card, "00 C0 00 00 0A"), 0x9000);
  ASSERT_EQ(Sw(*card, "80 B0 00 00 00 01 DA"), 0x6164);
  // Each GET RESPONSE asks for 100 bytes. The loop adds whatever comes back and stops at the first
  // status that is not 61xx. The sum must reach exactly 474 (4 × 100 + 74), with 9000 as the last
  // status.
  size_t total = 0;
  for (;;) {
    r = Send(*card, H("00 C0 00 00 64"));
    total += r.data.size();
    if ((r.sw & 0xFF00) != 0x6100) break;
  }
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_EQ(total, 474u);
}

// The callback sees each processed command, and SendSm produces two entries. In the second entry,
// plainData equals the 4-byte payload given to SendSm, while command holds the 13 bytes as sent,
// more than a 5-byte header plus that payload.
TEST(CardCommands, LogShowsCommandPlainDataAndStatus) {
  auto card = Personalised();
  std::vector<ApduLogEntry> log;
  card->SetApduLog([&log](const ApduLogEntry& e) { log.push_back(e); });
  SendSm(*card, 1, kBlankKey, 0xEC, 0x02, 0x00, H("01 02 03 04"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].plainData, H("01 02 03 04"));
  EXPECT_EQ(log[1].sw, 0x9000);
  EXPECT_EQ(log[1].command.size(), 13u);
}

}  // namespace
}  // namespace r7k::vtoken::test
