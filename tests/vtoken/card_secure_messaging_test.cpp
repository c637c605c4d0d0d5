// Secure messaging on the card side: known-answer commands, refusals, and a whole token
// initialisation done command by command.
#include <fstream>
#include <iterator>

#include "card_test_support.h"
#include "support/test_support.h"

namespace r7k::vtoken::test {
namespace {

// Makes the card's random source fill each buffer with 01 02 03 and so on, so that GET CHALLENGE
// returns 01..08 and the hard-coded MACs below match.
void FixedChallenge(CardEngine& card) {
  card.SetRandomSource([](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i + 1);
  });
}

// Commands computed independently for the challenge 01 02 .. 08.
TEST(CardSecureMessaging, KnownAnswerFormatCodeWrite) {
  auto card = Personalised();
  FixedChallenge(*card);
  ASSERT_EQ(Send(*card, H("00 84 00 00 08")).data, H("01 02 03 04 05 06 07 08"));
  // Lc 0x08 is the 4-byte format code FF FF FF FF plus the 4-byte MAC. The read-back that follows
  // shows the write took effect.
  EXPECT_EQ(Sw(*card, "84 EC 02 00 08 FF FF FF FF 17 37 AA 32"), 0x9000);
  EXPECT_EQ(Send(*card, H("80 FC 02 00 04")).data, H("FF FF FF FF"));
}

// Erasing the MF removes the file tree, so both the application and 3F00 now answer 0x6A82. The
// format code stays at the personalised value that the initialisation test writes.
TEST(CardSecureMessaging, KnownAnswerEraseKeepsFormatCode) {
  auto card = Personalised();
  FixedChallenge(*card);
  Send(*card, H("00 84 00 00 08"));
  EXPECT_EQ(Sw(*card, "84 EE 00 00 06 3F 00 47 DC D2 6B"), 0x9000);
  EXPECT_EQ(SelectApplication(*card), 0x6A82);
  EXPECT_EQ(Sw(*card, "00 A4 00 00 02 3F 00"), 0x6A82);
  EXPECT_EQ(Send(*card, H("80 FC 02 00 04")).data, H("52 37 4B 01"));
  // Erasing a blank card succeeds as well.
  Send(*card, H("00 84 00 00 08"));
  EXPECT_EQ(Sw(*card, "84 EE 00 00 06 3F 00 47 DC D2 6B"), 0x9000);
}

TEST(CardSecureMessaging, KnownAnswerCreateFileWithTheMfKey) {
  auto card = CardEngine::CreatePreset("blank");
  // The MF is created first, because the file creation under test needs the MF key, and a blank
  // card has no MF.
  ASSERT_EQ(SendSm(*card, 1, kBlankKey, 0xE0, 0x00, 0x00,
                   Cat(Cat(H("3F 00 04 10 00 50 C0 C0 10"), H("315041592E5359532E444446303100 00")), kMfKey))
                .sw,
            0x9000);
  FixedChallenge(*card);
  Send(*card, H("00 84 00 00 08"));
  // Lc 0x17 = 23 is 19 bytes of file description plus the 4-byte MAC. Selecting 2F01 afterwards
  // shows size 00 0F in its control parameters.
  EXPECT_EQ(Sw(*card, "84 E0 02 00 17 2F 01 00 0F 00 80 00 C0 C0 10 10 10 10 10 10 10 10 00 00 E6 57 DA 1F"), 0x9000);
  EXPECT_EQ(Send(*card, H("00 A4 00 00 02 2F 01")).data, H("62 08 83 02 2F 01 80 02 00 0F"));
  // The same MAC'd command without data: accepted MAC, then refused for its length.
  Send(*card, H("00 84 00 00 08"));
  // Lc 4 is the MAC alone. The MAC passes, but an empty file description fails the length check
  // with 0x6700.
  EXPECT_EQ(Sw(*card, "84 E0 02 00 04 10 2F 9F 45"), 0x6700);
}

TEST(CardSecureMessaging, KnownAnswerEncryptedPinReset) {
  auto card = Personalised();
  // The encrypted PIN reset is sent only after the SO PIN is verified. The new user PIN it sets is
  // the one verified at the end of the test.
  ASSERT_EQ(VerifySo(*card), 0x9000);
  FixedChallenge(*card);
  Send(*card, H("00 84 00 00 08"));
  // Lc 0x1C = 28 is three 8-byte cipher blocks plus the 4-byte MAC.
  EXPECT_EQ(
      Sw(*card, "84 F4 0B 00 1C F7 E8 B7 EE 91 F7 A2 B4 56 50 CA AA A5 D7 A6 8A 73 E2 D6 0D 3F 79 A8 0B B9 07 A6 94"),
      0x9000);
  EXPECT_EQ(VerifyUser(*card, "10000002"), 0x9000);
}

TEST(CardSecureMessaging, KnownAnswerEncryptedBlockIsDecrypted) {
  auto card = Personalised();
  FixedChallenge(*card);
  Send(*card, H("00 84 00 00 08"));
  // MAC and padding check out; the seven plain bytes are no public-key block.
  EXPECT_EQ(Sw(*card, "84 F4 2A 01 14 16 6C BF F9 B3 C6 79 A2 80 BD E9 B2 B3 9C 3F EA DB FE 8A C7"), 0x6A80);
}

struct Refusal {
  const char* name;
  uint16_t sw;
  // Builds the command from the fresh challenge.
  Bytes (*build)(const Bytes& challenge);
};

class SecureMessagingRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SecureMessagingRefusal, Refused) {
  auto card = Personalised();
  Rsp ch = Send(*card, H("00 84 00 00 08"));
  // The card keeps its own random challenge here, and each case builds its command from it (or
  // ignores it) and expects the refusal status.
  EXPECT_EQ(Send(*card, GetParam().build(ch.data)).sw, GetParam().sw);
  // The format code read back is unchanged, so no refused command had any effect.
  EXPECT_EQ(Send(*card, H("80 FC 02 00 04")).data, H("52 37 4B 01"));
}

INSTANTIATE_TEST_SUITE_P(
    Card, SecureMessagingRefusal,
    ::testing::Values(
        Refusal{"WrongMac", 0x6988,
                [](const Bytes& ch) {
                  Bytes c = SmCommand(ch, 1, kBlankKey, 0xEC, 0x02, 0x00, H("01020304"));
                  // Flips the lowest bit of the last MAC byte, so only the MAC is wrong.
                  c.back() ^= 1;
                  return c;
                }},
        Refusal{"WrongKey", 0x6988,
                [](const Bytes& ch) { return SmCommand(ch, 1, kMfKey, 0xEC, 0x02, 0x00, H("01020304")); }},
        Refusal{"MacOverAnotherChallenge", 0x6988,
                [](const Bytes&) { return SmCommand(H("0102030405060708"), 1, kBlankKey, 0xEC, 0x02, 0x00, H("01")); }},
        Refusal{"LcBelowMacLength", 0x6700, [](const Bytes&) { return H("84 EC 02 00 03 01 02 03"); }},
        Refusal{"ExtendedLc", 0x6700,
                [](const Bytes& ch) {
                  Bytes c = SmCommand(ch, 1, kBlankKey, 0xEC, 0x02, 0x00, H("01020304"));
                  // Inserts 00 00 after P2, which turns the length into the extended form 00 00
                  // 08. That form is refused for secure messaging.
                  c.insert(c.begin() + 4, {0x00, 0x00});
                  return c;
                }},
        Refusal{"CipherTextNotWholeBlocks", 0x6988,
                [](const Bytes& ch) {
                  // Lc 9 is 5 bytes of "ciphertext" plus the MAC. Five bytes is not a whole number
                  // of 8-byte blocks.
                  Bytes c = H("84 F4 30 0A 09 0102030405");
                  return Cat(c, TestMac(kAppKey, ch, c));
                }},
        Refusal{"LengthByteDisagrees", 0x6988,
                [](const Bytes& ch) {
                  Bytes c = H("84 F4 30 0A 0C");
                  // The plaintext's leading length byte says 5, but only 2 data bytes follow
                  // before the padding.
                  c = Cat(c, TestEcb(kAppKey, Pad80(H("05 0102"))));
                  return Cat(c, TestMac(kAppKey, ch, c));
                }},
        Refusal{"PaddingMissing", 0x6988,
                [](const Bytes& ch) {
                  Bytes c = H("84 F4 30 0A 0C");
                  // The length byte 02 matches the data, but there is no 0x80 marker before the
                  // zero fill.
                  c = Cat(c, TestEcb(kAppKey, H("02 0102 0000000000")));
                  return Cat(c, TestMac(kAppKey, ch, c));
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CardSecureMessaging, ChallengeServesOnlyTheNextCommand) {
  auto card = Personalised();
  Rsp ch = Send(*card, H("00 84 00 00 08"));
  // Any command after GET CHALLENGE uses the challenge up, even a plain one. The MAC'd command
  // that follows is therefore refused with 0x6985.
  ASSERT_EQ(Sw(*card, "80 FC 02 00 04"), 0x9000);
  EXPECT_EQ(Send(*card, SmCommand(ch.data, 1, kBlankKey, 0xEC, 0x02, 0x00, H("01020304"))).sw, 0x6985);
  ch = Send(*card, H("00 84 00 00 08"));
  EXPECT_EQ(Sw(*card, "00"), 0x6700);  // even an unparsable command uses the challenge up
  EXPECT_EQ(Send(*card, SmCommand(ch.data, 1, kBlankKey, 0xEC, 0x02, 0x00, H("01020304"))).sw, 0x6985);
  ch = Send(*card, H("00 84 00 00 08"));
  Bytes cmd = SmCommand(ch.data, 1, kBlankKey, 0xEC, 0x02, 0x00, H("01020304"));
  ASSERT_EQ(Send(*card, cmd).sw, 0x9000);
  // Sending the identical bytes a second time fails, because the challenge is single-use.
  EXPECT_EQ(Send(*card, cmd).sw, 0x6985);  // replay
}

TEST(CardSecureMessaging, KeyChoiceByCommand) {
  auto card = Personalised();
  // WRITE KEY checks the current DF's key; the blank-card key does not pass.
  EXPECT_EQ(SendSm(*card, 1, kBlankKey, 0xF0, 0x00, 0x0A, Cat(H("00 10 30 10 10 34 01 00 00"), kAppKey)).sw, 0x6988);
  EXPECT_EQ(SendSm(*card, 1, kMfKey, 0xF0, 0x00, 0x0A, Cat(H("00 10 30 10 10 34 01 00 00"), kAppKey)).sw, 0x9000);
  // WRITE KEY BLOCK checks the application key; mode 1 is not enough.
  EXPECT_EQ(SendSm(*card, 1, kAppKey, 0xF4, 0x30, 0x0A, Cat(H("0000"), kAppKey)).sw, 0x6988);
  EXPECT_EQ(SendSm(*card, 2, kAppKey, 0xF4, 0x30, 0x0A, Cat(H("0000"), kAppKey)).sw, 0x9000);
  // On a card whose DF has no key file there is no application key.
  auto blank = CardEngine::CreatePreset("blank");
  // Creates an MF with 16 zero bytes in place of a name. No key file is created, so no application
  // key exists.
  ASSERT_EQ(
      SendSm(*blank, 1, kBlankKey, 0xE0, 0x00, 0x00, Cat(Cat(H("3F00 0410 0050 C0C010"), Bytes(16, 0)), kMfKey)).sw,
      0x9000);
  EXPECT_EQ(SendSm(*blank, 2, kAppKey, 0xF4, 0x30, 0x0A, Cat(H("0000"), kAppKey)).sw, 0x6A88);
  EXPECT_EQ(SendSm(*blank, 1, kMfKey, 0xF0, 0x00, 0x0A, Cat(H("00 10 30 10 10 34 01 00 00"), kAppKey)).sw, 0x6A82);
  // Without an MF there is no DF key.
  auto empty = CardEngine::CreatePreset("blank");
  // This card has no MF yet, so creating an EF under the MF key fails with 0x6A82.
  EXPECT_EQ(SendSm(*empty, 1, kMfKey, 0xE0, 0x02, 0x00, H("2F01000F 008000C0C0 1010101010101010 0000")).sw, 0x6A82);
}

struct CreateCase {
  const char* name;
  int mode;
  uint8_t ins, p1, p2;
  const char* data;
  uint16_t sw;
};
class PersonalisedCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(PersonalisedCreate, Answers) {
  auto card = Personalised();
  const CreateCase& c = GetParam();
  // FORMAT CODE WRITE, ERASE and the MF creation (E0 with P1 0) are checked against the blank-card
  // key. Every other command here uses the MF key, matching the initialisation sequence below.
  const Bytes& key = c.ins == 0xEC || c.ins == 0xEE || (c.ins == 0xE0 && c.p1 == 0) ? kBlankKey : kMfKey;
  EXPECT_EQ(SendSm(*card, c.mode, key, c.ins, c.p1, c.p2, H(c.data)).sw, c.sw);
}

INSTANTIATE_TEST_SUITE_P(
    Card, PersonalisedCreate,
    ::testing::Values(
        CreateCase{"SecondMf", 1, 0xE0, 0x00, 0x00,
                   "3F0004100050C0C010 00000000000000000000000000000000 00000000000000000000000000000000", 0x6A89},
        CreateCase{"ExistingEf", 1, 0xE0, 0x02, 0x00, "A001 0010 000000101010101010101010100000", 0x6A89},
        CreateCase{"SecondKeyFile", 1, 0xE0, 0x02, 0x00, "FFFE 0010 158000101010101010101010100000", 0x6A89},
        CreateCase{"EfBeyondMemory", 1, 0xE0, 0x02, 0x00, "B001 FFFF 000000101010101010101010100000", 0x6A84},
        CreateCase{"EfShortData", 1, 0xE0, 0x02, 0x00, "B001 0010 0000001010101010101010101000", 0x6700},
        CreateCase{"EfFits", 1, 0xE0, 0x02, 0x00, "B001 0100 000000101010101010101010100000", 0x9000},
        CreateCase{"DfWithExistingId", 1, 0xE0, 0x01, 0x00,
                   "A00106010100C0C010 00000000000000000000000000000000 00000000000000000000000000000000", 0x6A89},
        CreateCase{"UnknownCreate", 1, 0xE0, 0x03, 0x00, "00", 0x6A86},
        CreateCase{"FormatCodeShort", 1, 0xEC, 0x02, 0x00, "010203", 0x6700},
        CreateCase{"FormatCodeWrongP1", 1, 0xEC, 0x01, 0x00, "01020304", 0x6A86},
        CreateCase{"EraseOtherFile", 1, 0xEE, 0x00, 0x00, "2001", 0x6A82},
        CreateCase{"EraseNoData", 1, 0xEE, 0x00, 0x00, "", 0x6700},
        CreateCase{"WriteKeyUnknownType", 1, 0xF0, 0x00, 0x05, "00 10 77 10 10 34 01 00 00 00", 0x6A80},
        CreateCase{"WriteKeyPinShort", 1, 0xF0, 0x00, 0x00, "00 10 8B 10 04 38 01 AA 00 0102", 0x6700},
        CreateCase{"WriteKeyHeaderShort", 1, 0xF0, 0x00, 0x00, "00 10 8B 10", 0x6700},
        CreateCase{"WriteKeyWrongP1", 1, 0xF0, 0x01, 0x00,
                   "00 10 30 10 10 34 01 00 00 00000000000000000000000000000000", 0x6A86}),
    [](const auto& info) { return std::string(info.param.name); });

Bytes ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the whole file in binary mode. A file that cannot be opened gives an empty result.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A blank card taken through the whole initialisation, command by command, ends up with the same
// persistent image as the personalised preset.
TEST(CardSecureMessaging, InitialisationByCommandsGivesThePersonalisedImage) {
  auto card = CardEngine::CreatePreset("blank");
  const Bytes name16 = H("51554F5256414E54452D5156504B 0000");
  auto mac = [&](const Bytes& key, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
    EXPECT_EQ(SendSm(*card, 1, key, ins, p1, p2, data).sw, 0x9000) << std::hex << int(ins) << " " << int(p2);
  };
  // Erasing the MF succeeds even on a blank card, as the known-answer erase test shows.
  mac(kBlankKey, 0xEE, 0x00, 0x00, H("3F00"));
  mac(kBlankKey, 0xEC, 0x02, 0x00, H("52374B01"));
  // The reply to this 5-byte command is asserted to be 17 bytes. Its last 15 bytes are written
  // into 2F01 below.
  const Bytes atr = card->Process(H("5752535400").data(), 5);
  ASSERT_EQ(atr.size(), 17u);
  mac(kBlankKey, 0xE0, 0x00, 0x00, Cat(Cat(H("3F0004100050C0C010"), H("315041592E5359532E444446303100 00")), kMfKey));
  // Creates 2F01 with size 000F = 15, which is the 17-byte reply minus its first two bytes.
  mac(kMfKey, 0xE0, 0x02, 0x00, H("2F01000F 008000C0C0 1010101010101010 0000"));
  ASSERT_EQ(Send(*card, Apdu(0x80, 0xD6, 0, 0, Bytes(atr.begin() + 2, atr.end()))).sw, 0x9000);
  mac(kMfKey, 0xE0, 0x01, 0x00, Cat(Cat(H("200106011106C0C010"), name16), kMfKey));
  mac(kMfKey, 0xE0, 0x02, 0x00, H("FFFD09BD 15800010101010101010101010 0000"));
  for (uint8_t kid = 1; kid <= 4; ++kid) {
    mac(kMfKey, 0xF0, 0x00, kid, H("040A22340434400000 450401000100 E9820400"));
    mac(kMfKey, 0xF0, 0x00, kid, H("010A2A1004104000 00 450401000100 4E820100"));
  }
  // H skips whitespace, so where the hex is split has no effect on the bytes.
  mac(kMfKey, 0xF0, 0x00, 0x00, Cat(H("001003101 0C0010000"), kAppKey));
  mac(kMfKey, 0xF0, 0x00, 0x0A, Cat(H("0010301010340100 00"), kAppKey));
  mac(kMfKey, 0xF0, 0x00, 0x0B, Cat(Cat(H("0020311010340100 00"), kAppKey), kMfKey));
  mac(kMfKey, 0xF0, 0x00, 0x00, Cat(H("00108B10043801AA00"), EncodePin("12345678")));
  mac(kMfKey, 0xF0, 0x00, 0x01, Cat(H("00108B1008C001AA00"), EncodePin("87654321")));
  mac(kMfKey, 0xE0, 0x02, 0x00, H("A00101DA 00000010101010101010101010 0000"));
  // Uses the extended-length form: 00 01 DA gives Lc = 474, exactly the 0x01DA-byte file just
  // created. The short Apdu helper cannot express a length this large.
  ASSERT_EQ(Send(*card, Cat(H("80 D6 00 00 00 01 DA"), Bytes(474, 0))).sw, 0x9000);
  mac(kMfKey, 0xE0, 0x02, 0x00, H("A0024000 00000010101010101010101010 0000"));
  mac(kMfKey, 0xE0, 0x02, 0x00, H("A0032000 0000003434 1010101010101010 0000"));
  // The token-information header is the host's data: take the preset's.
  auto preset = Personalised();
  ASSERT_EQ(Sw(*preset, "00 A4 00 00 02 A0 01"), 0x9000);
  // Reads 0x72 = 114 bytes of the token-information header from the preset's A001.
  const Bytes header = Send(*preset, H("80 B0 00 00 72")).data;
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 A0 01"), 0x9000);
  ASSERT_EQ(Send(*card, Apdu(0x80, 0xD6, 0, 0, header)).sw, 0x9000);

  r7k::test::ScopedRoot root;
  ASSERT_TRUE(card->SaveState((root.path() / "init.state").string()));
  ASSERT_TRUE(preset->SaveState((root.path() / "preset.state").string()));
  const Bytes made = ReadAll(root.path() / "init.state"), expected = ReadAll(root.path() / "preset.state");
  // The sizes are compared before std::mismatch, so it never reads past the end of the expected
  // data.
  ASSERT_EQ(made.size(), expected.size());
  const auto diff = std::mismatch(made.begin(), made.end(), expected.begin());
  // Reports the offset of the first differing byte of the two saved images.
  EXPECT_TRUE(diff.first == made.end()) << "first difference at byte " << (diff.first - made.begin());
  ASSERT_EQ(SelectApplication(*card), 0x9000);
  EXPECT_EQ(VerifyUser(*card), 0x9000);
  EXPECT_EQ(VerifySo(*card), 0x9000);
}

}  // namespace
}  // namespace r7k::vtoken::test
