// Selection, READ/UPDATE BINARY, device information and the presets.
#include "platform/bytes.h"
#include "card_test_support.h"

namespace r7k::vtoken::test {
namespace {

// Each case: commands run first (all must answer 9000), then the command under test.
struct Step {
  // The setup commands run in order on the same card before the command under test, each required
  // to answer 9000, so a case can first select a file or verify the PIN.
  const char* name;
  std::vector<const char*> setup;
  const char* apdu;
  uint16_t sw;
  const char* data;  // expected answer data, null when not checked
};

class PersonalisedCard : public ::testing::TestWithParam<Step> {};

// Each case gets a fresh personalised card. A failing setup command's text is attached to the
// failure to show which step broke.
TEST_P(PersonalisedCard, Answers) {
  auto card = Personalised();
  for (const char* s : GetParam().setup) ASSERT_EQ(Sw(*card, s), 0x9000) << s;
  Rsp r = Send(*card, H(GetParam().apdu));
  EXPECT_EQ(r.sw, GetParam().sw);
  // Answer data is compared only when the case gives a non-null string.
  if (GetParam().data) {
    EXPECT_EQ(r.data, H(GetParam().data));
  }
}

const char* const kUserPin = "00 20 00 00 10 25D55AD283AA400AF464C76D713C07AD";  // MD5("12345678")

// Each 9000 answer to a select by identifier is the 62 08 template: tag 83 with the identifier and
// tag 80 with a two-byte size, e.g. 01 DA = 474 for A0 01 and 00 0F = 15 for 2F 01. A0 01 is found
// from the application but gets 6A82 once the MF is current, so a lookup depends on the current
// DF. Selection by name (P1 04) takes up to 16 bytes, and a 17-byte name gets 6700. A one-byte
// identifier also gets 6700.
INSTANTIATE_TEST_SUITE_P(
    Select, PersonalisedCard,
    ::testing::Values(
        Step{"IndexFile", {}, "00 A4 00 00 02 A0 01", 0x9000, "62 08 83 02 A0 01 80 02 01 DA"},
        Step{"Mf", {}, "00 A4 00 00 02 3F 00", 0x9000, "62 08 83 02 3F 00 80 02 00 50"},
        Step{"CurrentDfItself", {}, "00 A4 00 00 02 20 01", 0x9000, "62 08 83 02 20 01 80 02 11 06"},
        Step{"ChildOfMf", {}, "00 A4 00 00 02 2F 01", 0x9000, "62 08 83 02 2F 01 80 02 00 0F"},
        Step{"KeyFile", {}, "00 A4 00 00 02 FF FD", 0x9000, "62 08 83 02 FF FD 80 02 09 BD"},
        Step{"AppFileFromMfNotFound", {"00 A4 00 00 02 3F 00"}, "00 A4 00 00 02 A0 01", 0x6A82, ""},
        Step{"UnknownId", {}, "00 A4 00 00 02 12 34", 0x6A82, ""},
        Step{"IdOfOneByte", {}, "00 A4 00 00 01 A0", 0x6700, ""},
        Step{"WrongP1", {}, "00 A4 08 00 02 A0 01", 0x6A86, ""},
        Step{"WrongP2", {}, "00 A4 00 0C 02 A0 01", 0x6A86, ""},
        Step{"NameWithoutTrailingZeros", {}, "00 A4 04 00 0E 51554F5256414E54452D5156504B", 0x9000, ""},
        Step{"MfName", {}, "00 A4 04 00 0E 315041592E5359532E4444463031", 0x9000, ""},
        Step{"OtherApplicationName", {}, "00 A4 04 00 10 A0000000038698070300000000000000", 0x6A82, ""},
        Step{"NameOfSeventeenBytes", {}, "00 A4 04 00 11 51554F5256414E54452D5156504B00000000", 0x6700, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// P1 P2 form one 16-bit offset into the 474-byte index file. 01 DB (475) is past the end (6B00),
// 01 DA (474) is exactly the end (6282), and 01 D6 (470) with Le 8 yields only the last four bytes
// plus 6282. UPDATE of two bytes at 01 D9 (473) would end at 475 and is refused. The key file FF
// FD gets 6981 for both read and update, and A0 03 needs the user PIN. UpdateThenRead writes three
// bytes at 0x100 and reads five from 0xFF, so one unwritten byte shows on each side.
INSTANTIATE_TEST_SUITE_P(
    Binary, PersonalisedCard,
    ::testing::Values(
        Step{"ReadWithoutEf", {}, "80 B0 00 00 10", 0x6986, ""},
        Step{"ReadKeyFile", {"00 A4 00 00 02 FF FD"}, "80 B0 00 00 10", 0x6981, ""},
        Step{"UpdateKeyFile", {"00 A4 00 00 02 FF FD"}, "80 D6 00 00 01 00", 0x6981, ""},
        Step{"ReadPrivateAreaWithoutUser", {"00 A4 00 00 02 A0 03"}, "80 B0 00 00 10", 0x6982, ""},
        Step{"UpdatePrivateAreaWithoutUser", {"00 A4 00 00 02 A0 03"}, "80 D6 00 00 01 00", 0x6982, ""},
        Step{"ReadPrivateAreaAfterUser", {kUserPin, "00 A4 00 00 02 A0 03"}, "80 B0 00 00 04", 0x9000, "00000000"},
        Step{"ReadOffsetPastEnd", {"00 A4 00 00 02 A0 01"}, "80 B0 01 DB 01", 0x6B00, ""},
        Step{"ReadAtEnd", {"00 A4 00 00 02 A0 01"}, "80 B0 01 DA 01", 0x6282, ""},
        Step{"ReadReachingPastEnd", {"00 A4 00 00 02 A0 01"}, "80 B0 01 D6 08", 0x6282, "00000000"},
        Step{"ReadHeaderMagic", {"00 A4 00 00 02 A0 01"}, "80 B0 00 00 06", 0x9000, "51564653 0100"},
        Step{"UpdatePastEnd", {"00 A4 00 00 02 A0 01"}, "80 D6 01 D9 02 01 02", 0x6B00, ""},
        Step{"UpdateWithoutData", {"00 A4 00 00 02 A0 01"}, "80 D6 00 00", 0x6700, ""},
        Step{"UpdateThenRead",
             {"00 A4 00 00 02 A0 02", "80 D6 01 00 03 0A 0B 0C"},
             "80 B0 00 FF 05",
             0x9000,
             "00 0A 0B 0C 00"},
        Step{"UpdateExtendedLc",
             {"00 A4 00 00 02 A0 02", "80 D6 00 00 00 00 02 0A 0B"},
             "80 B0 00 00 02",
             0x9000,
             "0A 0B"}),
    [](const auto& info) { return std::string(info.param.name); });

// P1 03 returns the same 17 bytes as the reset answer. A fresh card reads 0xAA as the retry byte
// of both PINs, and P2 02 names no PIN (6A88). In a vendor record, the third data byte must equal
// the count of bytes after it: 02 followed by AA BB passes, while 03 with the same two bytes gets
// 6700.
INSTANTIATE_TEST_SUITE_P(
    Information, PersonalisedCard,
    ::testing::Values(Step{"FormatCode", {}, "80 FC 02 00 04", 0x9000, "52 37 4B 01"},
                      Step{"VersionBlock", {}, "80 FC 03 00 11", 0x9000, "3B0F006B5664051003057137 4B01000000"},
                      Step{"UserRetryByte", {}, "80 FC 04 00 01", 0x9000, "AA"},
                      Step{"SoRetryByte", {}, "80 FC 04 01 01", 0x9000, "AA"},
                      Step{"RetryByteOfNoPin", {}, "80 FC 04 02 01", 0x6A88, ""},
                      Step{"UnknownInformation", {}, "80 FC 05 00 01", 0x6A86, ""},
                      Step{"Serial", {}, "80 EA 00 00 08", 0x9000, "52 37 4B 56 00 00 00 01"},
                      Step{"SerialWrongP1", {}, "80 EA 01 00 08", 0x6A86, ""},
                      Step{"DeviceDataUnknownP2", {}, "80 EA 00 01 05", 0x6A86, ""},
                      Step{"VendorRecord", {}, "80 52 4D 6B 05 01 02 02 AA BB", 0x9000, ""},
                      Step{"VendorRecordLengthMismatch", {}, "80 52 4D 6B 05 01 02 03 AA BB", 0x6700, ""},
                      Step{"VendorRecordTooShort", {}, "80 52 4D 6B 02 01 02", 0x6700, ""},
                      Step{"VendorRecordWrongP1P2", {}, "80 52 4D 6C 03 01 02 00", 0x6A86, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer is 01 00 00 and then free memory as two big-endian bytes. The free memory is 65536
// minus the file sizes, where the first three sizes are those the select cases report for 2F 01,
// FF FD and A0 01. used = 15 + 2493 + 474 + 16384 + 8192 = 27558, leaving 37978 = 0x945A.
TEST(CardFiles, DeviceDataIsCounterAndFreeMemory) {
  auto card = Personalised();
  Rsp r = Send(*card, H("80 EA 00 02 05"));
  ASSERT_EQ(r.sw, 0x9000);
  const uint32_t used = 15 + 0x09BD + 474 + 16384 + 8192;
  EXPECT_EQ(r.data, (Bytes{0x01, 0, 0, static_cast<uint8_t>((65536 - used) >> 8), static_cast<uint8_t>(65536 - used)}));
}

// The user PIN is verified, then the MF is selected and the application selected again. After
// this, A0 03 is locked again (6982), so leaving and re-entering a DF clears the PIN state.
TEST(CardFiles, SelectingAnotherDfEndsPinStates) {
  auto card = Personalised();
  ASSERT_EQ(VerifyUser(*card), 0x9000);
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 3F 00"), 0x9000);
  ASSERT_EQ(SelectApplication(*card), 0x9000);
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 A0 03"), 0x9000);
  EXPECT_EQ(Sw(*card, "80 B0 00 00 04"), 0x6982);
}

// With strict checks off, A0 03 can be read with no VERIFY at all.
TEST(CardFiles, LenientCardSkipsPinChecks) {
  auto card = Personalised();
  card->SetStrict(false);
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 A0 03"), 0x9000);
  EXPECT_EQ(Sw(*card, "80 B0 00 00 04"), 0x9000);
}

// The blank preset's reset bytes hold FF FF FF where the personalised ones hold 37 4B 01. It has
// no MF and no application (6A82), no current EF (6986) and no user PIN (6A88). The format code
// (all FF) and the serial are still answered.
TEST(CardPresets, BlankCardHasFactoryDataOnly) {
  auto card = CardEngine::CreatePreset("blank");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Atr(), H("3B 0F 00 6B 56 64 05 10 03 05 71 FF FF FF 00 00 00"));
  EXPECT_EQ(Sw(*card, "00 A4 00 00 02 3F 00"), 0x6A82);
  EXPECT_EQ(SelectApplication(*card), 0x6A82);
  EXPECT_EQ(Sw(*card, "80 B0 00 00 01"), 0x6986);
  EXPECT_EQ(VerifyUser(*card), 0x6A88);
  EXPECT_EQ(Send(*card, H("80 FC 02 00 04")).data, H("FF FF FF FF"));
  EXPECT_EQ(Send(*card, H("80 EA 00 00 08")).data, H("52 37 4B 56 00 00 00 01"));
}

// The options give an 8-byte serial, two containers and a label, and DF 2001 then reports 08 D6 =
// 2262 bytes. The 114-byte header (Le 0x72) is checked field by field: 4 magic bytes, 6 version
// and format bytes, and the label space-padded to 32. Then come a fixed 16-byte text, the serial
// as 16 hex digits, five little-endian words from offset 74, and finally 4 and 16 raw bytes.
TEST(CardPresets, PersonalisedCardCarriesTheStoreHeader) {
  PresetOptions o;
  o.serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  o.containers = 2;
  o.label = "Label";
  auto card = CardEngine::CreatePreset("personalised", o);
  ASSERT_TRUE(card);
  ASSERT_EQ(SelectApplication(*card), 0x9000);
  EXPECT_EQ(Send(*card, H("00 A4 00 00 02 20 01")).data, H("62 08 83 02 20 01 80 02 08 D6"));
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 A0 01"), 0x9000);
  Rsp h = Send(*card, H("80 B0 00 00 72"));
  ASSERT_EQ(h.sw, 0x9000);
  ASSERT_EQ(h.data.size(), 114u);
  EXPECT_EQ(std::string(h.data.begin(), h.data.begin() + 4), "QVFS");
  EXPECT_EQ(Bytes(h.data.begin() + 4, h.data.begin() + 10), H("0100 52374B01"));
  EXPECT_EQ(std::string(h.data.begin() + 10, h.data.begin() + 42), "Label" + std::string(27, ' '));
  EXPECT_EQ(std::string(h.data.begin() + 42, h.data.begin() + 58), "Tavik2207       ");
  EXPECT_EQ(std::string(h.data.begin() + 58, h.data.begin() + 74), "0123456789ABCDEF");
  EXPECT_EQ(platform::ByteReader::LoadU32Le(&h.data[74]), 0x0088040Cu);
  EXPECT_EQ(platform::ByteReader::LoadU32Le(&h.data[78]), 12u);
  EXPECT_EQ(platform::ByteReader::LoadU32Le(&h.data[82]), 8u);
  EXPECT_EQ(platform::ByteReader::LoadU32Le(&h.data[86]), 16384u);
  EXPECT_EQ(platform::ByteReader::LoadU32Le(&h.data[90]), 8192u);
  EXPECT_EQ(Bytes(h.data.begin() + 94, h.data.begin() + 98), H("3C 1E 02 00"));
  EXPECT_EQ(Bytes(h.data.begin() + 98, h.data.end()), H("00000000 01000100 0000000000000000"));
  // A0 02 now reports 40 00 = 16384 bytes, the same value as the word at offset 86.
  EXPECT_EQ(Send(*card, H("00 A4 00 00 02 A0 02")).data, H("62 08 83 02 A0 02 80 02 40 00"));
  // Key files exist for the two containers only.
  EXPECT_EQ(Sw(*card, "00 22 01 B8 04 83 02 02 2A"), 0x9000);
  EXPECT_EQ(Sw(*card, "00 22 01 B8 04 83 02 03 2A"), 0x6A88);
  // The reset-answer file holds reset bytes 2..16.
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 2F 01"), 0x9000);
  Bytes atr = card->Atr();
  EXPECT_EQ(Send(*card, H("80 B0 00 00 0F")).data, Bytes(atr.begin() + 2, atr.end()));
}

// Each refusal starts from default options with one field set out of range: 16 user tries, 0 SO
// tries or 10 containers. An unknown preset name also yields a null card.
TEST(CardPresets, RefusesUnknownNamesAndOptionsOutOfRange) {
  EXPECT_FALSE(CardEngine::CreatePreset("initialised"));
  PresetOptions o;
  o.userTries = 16;
  EXPECT_FALSE(CardEngine::CreatePreset("personalised", o));
  o = PresetOptions{};
  o.soTries = 0;
  EXPECT_FALSE(CardEngine::CreatePreset("personalised", o));
  o = PresetOptions{};
  o.containers = 10;
  EXPECT_FALSE(CardEngine::CreatePreset("personalised", o));
}

}  // namespace
}  // namespace r7k::vtoken::test
