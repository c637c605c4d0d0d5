// The state file: a saved card comes back the same; a damaged file gives no card.
#include <fstream>
#include <iterator>

#include "card_test_support.h"
#include "support/test_support.h"

namespace r7k::vtoken::test {
namespace {

Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

TEST(CardState, SavedCardComesBackWithFilesPinsKeysAndFactoryData) {
  r7k::test::ScopedRoot root;
  const auto path = (root.path() / "card.state").string();
  auto card = Personalised();
  // The generated key comes from the per-process cache, so the generation in this test is
  // deterministic.
  card->SetRsaKeySource([](unsigned bits, RsaKeyMaterial& k) {
    k = SharedKey(bits);
    return true;
  });
  // A wrong PIN answers 0x63C9.
  ASSERT_EQ(VerifyUser(*card, "00000000"), 0x63C9);
  ASSERT_EQ(VerifyUser(*card), 0x9000);
  ASSERT_EQ(Sw(*card, "00 22 01 B8 04 83 02 02 2A"), 0x9000);
  ASSERT_EQ(Sw(*card, "00 46 00 00 02 04 00"), 0x9000);
  ASSERT_EQ(Sw(*card, "00 A4 00 00 02 A0 02"), 0x9000);
  ASSERT_EQ(Sw(*card, "80 D6 00 10 03 0A 0B 0C"), 0x9000);
  ASSERT_EQ(Sw(*card, "80 52 4D 6B 05 01 02 02 AA BB"), 0x9000);
  // After the correct PIN was verified, a wrong PIN again answers 0x63C9. This shows that the
  // successful verify reset the retry counter that is saved below.
  ASSERT_EQ(VerifyUser(*card, "00000000"), 0x63C9);
  card->SetSerialNumber({1, 2, 3, 4, 5, 6, 7, 8});
  card->SetCipherCapabilities(true, false);
  // Kept so that the reloaded card can be checked to return the same public key.
  const Bytes publicKey = Send(*card, H("80 E6 2A 02")).data;
  ASSERT_TRUE(card->SaveState(path));

  auto loaded = CardEngine::LoadState(path);
  ASSERT_TRUE(loaded);
  // Saving the loaded card gives the same file.
  ASSERT_TRUE(loaded->SaveState(path + "2"));
  // A second save of the loaded card must match byte for byte, so nothing is lost or changed by a
  // load.
  EXPECT_EQ(ReadFile(path), ReadFile(path + "2"));
  EXPECT_EQ(loaded->Atr(), card->Atr());
  EXPECT_EQ(loaded->SerialNumber(), (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Power-up state: nothing selected, nothing verified.
  EXPECT_EQ(Sw(*loaded, "80 B0 00 00 01"), 0x6986);
  ASSERT_EQ(SelectApplication(*loaded), 0x9000);
  EXPECT_EQ(Send(*loaded, H("80 FC 04 00 01")).data, H("A9"));
  EXPECT_EQ(Send(*loaded, H("80 E6 2A 02")).data, publicKey);
  EXPECT_EQ(Sw(*loaded, "00 42 00 00 01"), 0x6D00);
  ASSERT_EQ(Sw(*loaded, "00 A4 00 00 02 A0 02"), 0x9000);
  // The three bytes written at offset 0x10 of A002 come back after the reload.
  EXPECT_EQ(Send(*loaded, H("80 B0 00 10 03")).data, H("0A 0B 0C"));
  ASSERT_EQ(VerifyUser(*loaded), 0x9000);
  ASSERT_EQ(Sw(*loaded, "00 22 41 B8 07 80 01 80 83 02 02 22"), 0x9000);
  EXPECT_EQ(Send(*loaded, Apdu(0x00, 0x2A, 0x86, 0x80, H("02"))).sw, 0x9000);
}

TEST(CardState, BlankCardRoundTrips) {
  r7k::test::ScopedRoot root;
  const auto path = (root.path() / "blank.state").string();
  auto card = CardEngine::CreatePreset("blank");
  ASSERT_TRUE(card->SaveState(path));
  auto loaded = CardEngine::LoadState(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(Sw(*loaded, "00 A4 00 00 02 3F 00"), 0x6A82);
  EXPECT_EQ(loaded->Atr(), card->Atr());
}

TEST(CardState, MissingOrUnwritablePathsFail) {
  r7k::test::ScopedRoot root;
  EXPECT_FALSE(CardEngine::LoadState((root.path() / "none.state").string()));
  // A directory is not a readable state file.
  EXPECT_FALSE(CardEngine::LoadState(root.path().string()));
  auto card = CardEngine::CreatePreset("blank");
  // The parent directories do not exist, so the save fails rather than creating them.
  EXPECT_FALSE(card->SaveState((root.path() / "no" / "such" / "dir").string()));
}

// Offsets in the file: magic 0-7, version 8-9, serial 10-17, version byte 18, format code 19-22,
// counter 23, capacity 24-27, flags 28, vendor records 29, MF present 30, MF kind 31, MF id 32-33.
struct Damage {
  const char* name;
  size_t offset;
  uint8_t value;
};
class DamagedStateFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedStateFile, GivesNoCard) {
  r7k::test::ScopedRoot root;
  const auto path = (root.path() / "card.state").string();
  ASSERT_TRUE(Personalised()->SaveState(path));
  Bytes b = ReadFile(path);
  // Ensures that the damaged offset lies inside the saved file.
  ASSERT_GT(b.size(), GetParam().offset);
  b[GetParam().offset] = GetParam().value;
  WriteFile(path, b);
  EXPECT_FALSE(CardEngine::LoadState(path));
}

INSTANTIATE_TEST_SUITE_P(Card, DamagedStateFile,
                         ::testing::Values(Damage{"Magic", 0, 'X'}, Damage{"FormatVersion", 9, 2},
                                           Damage{"UnknownFlags", 28, 0xF0}, Damage{"TooManyVendorRecords", 29, 17},
                                           Damage{"MfFlag", 30, 2}, Damage{"MfKind", 31, 9}, Damage{"MfNotAnEf", 31, 2},
                                           Damage{"MfId", 32, 0x20}, Damage{"ChildCountPastEnd", 78, 0xFF}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CardState, TruncatedOrExtendedFileGivesNoCard) {
  r7k::test::ScopedRoot root;
  const auto path = (root.path() / "card.state").string();
  auto card = Personalised();
  ASSERT_TRUE(card->SaveState(path));
  const Bytes whole = ReadFile(path);
  // Tries every prefix length up to 400 bytes, then every 997th length. Each prefix, including the
  // empty file, must be refused.
  for (size_t length = 0; length < whole.size(); length += (length < 400 ? 1 : 997)) {
    WriteFile(path, Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    EXPECT_FALSE(CardEngine::LoadState(path)) << length;
  }
  // One trailing byte beyond the image is refused as well.
  WriteFile(path, Cat(whole, H("00")));
  EXPECT_FALSE(CardEngine::LoadState(path));
  WriteFile(path, whole);
  // Restoring the full image loads again. This shows the refusals came from the length alone.
  EXPECT_TRUE(CardEngine::LoadState(path));
}

}  // namespace
}  // namespace r7k::vtoken::test
