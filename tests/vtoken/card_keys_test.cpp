// Key files: generation, writing and reading RSA keys, the private-key operation, secret keys and
// the two token ciphers.
#include "card_test_support.h"

namespace r7k::vtoken::test {
namespace {

// The key as read back, with both fields turned to big-endian so they compare directly with
// RsaKeyMaterial.
struct PublicKey {
  Bytes e, n;  // big-endian
};

// 80 E6 2A kid: 45 L e 4E 82 hh ll n, both least significant byte first.
PublicKey ReadPublic(CardEngine& card, uint8_t kid, size_t* answerLength = nullptr) {
  // Byte 1 is the exponent length el, followed by el exponent bytes, then 4E 82 and a two-byte
  // big-endian modulus length nl. With e = 01 00 01 and a 2048-bit key, the answer is 2 + 3 + 4 +
  // 256 = 265 bytes. A too-short answer or a missing 45 tag returns an empty key, which later size
  // checks catch.
  Rsp r = Send(card, Bytes{0x80, 0xE6, 0x2A, kid});
  EXPECT_EQ(r.sw, 0x9000);
  PublicKey k;
  if (answerLength) *answerLength = r.data.size();
  if (r.data.size() < 2 || r.data[0] != 0x45) return k;
  const size_t el = r.data[1];
  EXPECT_GE(r.data.size(), 2 + el + 4);
  if (r.data.size() < 2 + el + 4) return k;
  // Rev turns the card's least-significant-first order into big-endian.
  k.e = Rev(Bytes(r.data.begin() + 2, r.data.begin() + 2 + static_cast<long>(el)));
  const uint8_t* m = &r.data[2 + el];
  EXPECT_EQ(m[0], 0x4E);
  EXPECT_EQ(m[1], 0x82);
  const size_t nl = static_cast<size_t>(m[2] << 8 | m[3]);
  EXPECT_EQ(r.data.size(), 2 + el + 4 + nl);
  k.n = Rev(Bytes(m + 4, m + 4 + nl));
  return k;
}

// The private-key operation as the host sends it: whole input in the PSO below 256 bytes, else the
// first 64 bytes in the MSE and Le 256 in the three-byte form.
Rsp PrivateOp(CardEngine& card, uint8_t kid, const Bytes& in) {
  // The short MSE holds the algorithm tag 80 01 80 and the reference 83 02 kid 22, 7 bytes in all,
  // and the PSO carries the whole input.
  if (in.size() < 256) {
    EXPECT_EQ(Send(card, Bytes{0x00, 0x22, 0x41, 0xB8, 0x07, 0x80, 0x01, 0x80, 0x83, 0x02, kid, 0x22}).sw, 0x9000);
    return Send(card, Apdu(0x00, 0x2A, 0x86, 0x80, in));
  }
  // Lc 0x49 = 73 = the same 7 bytes + tag 89 40 + 64 input bytes. For a 256-byte block the PSO
  // then carries the other 192 bytes and ends in the three-byte Le 00 01 00, i.e. 256.
  Bytes mse{0x00, 0x22, 0x41, 0xB8, 0x49, 0x80, 0x01, 0x80, 0x83, 0x02, kid, 0x22, 0x89, 0x40};
  mse.insert(mse.end(), in.begin(), in.begin() + 64);
  EXPECT_EQ(Send(card, mse).sw, 0x9000);
  return Send(card, Cat(Apdu(0x00, 0x2A, 0x86, 0x80, Bytes(in.begin() + 64, in.end())), H("00 01 00")));
}

// A type-1 block of the modulus length, as the host forms it for a signature.
Bytes SignatureBlock(size_t k) {
  // For k bytes the layout is 00 01, then FF padding, a 00 at k-21, then 20 bytes each holding its
  // own index truncated to a byte. For k = 64 the zero is at 43 and bytes 44..63 hold 0x2C..0x3F.
  // k must be at least 23, or the zero overwrites the 01.
  Bytes b(k, 0xFF);
  b[0] = 0x00;
  b[1] = 0x01;
  b[k - 21] = 0x00;
  for (size_t i = k - 20; i < k; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

void ExpectValidPrivateOp(CardEngine& card, uint8_t kid, const PublicKey& pub) {
  // The card's result is raised to e modulo n with the read-back key and must give back the
  // original block, so no stored signature is needed.
  const Bytes block = SignatureBlock(pub.n.size());
  Rsp r = PrivateOp(card, kid, block);
  ASSERT_EQ(r.sw, 0x9000);
  ASSERT_EQ(r.data.size(), pub.n.size());
  EXPECT_EQ(PublicOp(pub.n, pub.e, r.data), block);
}

Bytes LeftPad(const Bytes& b, size_t width) {
  // width must be at least b.size(). Zeros go in front, e.g. a 127-byte d becomes 128 bytes before
  // it is reversed for the card.
  Bytes out(width - b.size(), 0);
  return Cat(out, b);
}

class CardKeys : public ::testing::Test {
 protected:
  // Asks for the 1024- and 2048-bit shared keys once, before any test of the suite runs.
  static void SetUpTestSuite() {
    SharedKey(1024);
    SharedKey(2048);
  }
  // Each test starts on a personalised card with the user PIN verified. Generation, component
  // writes and the PSO answer 6982 without it, as the KeyRefusal cases show.
  void SetUp() override {
    card = Personalised();
    ASSERT_EQ(VerifyUser(*card), 0x9000);
  }
  std::unique_ptr<CardEngine> card;
};

TEST_F(CardKeys, GeneratesWithItsOwnGenerator) {
  // 83 02 01 2A names key file 01 as a public reference, which generation requires. 02 00 asks for
  // 512 bits, giving a 64-byte modulus. The answer carries no data, so the public key is read back
  // with 80 E6.
  ASSERT_EQ(Sw(*card, "00 22 01 B8 04 83 02 01 2A"), 0x9000);
  Rsp r = Send(*card, H("00 46 00 00 02 02 00"));
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_TRUE(r.data.empty());
  PublicKey pub = ReadPublic(*card, 0x01);
  EXPECT_EQ(pub.e, H("01 00 01"));
  EXPECT_EQ(pub.n.size(), 64u);
  ExpectValidPrivateOp(*card, 0x01, pub);
}

TEST_F(CardKeys, Generates2048BitKeysFromTheKeySource) {
  // The key source hands over the known 2048-bit pair, so the read-back modulus can be compared
  // with it exactly.
  card->SetRsaKeySource([](unsigned bits, RsaKeyMaterial& k) {
    k = SharedKey(bits);
    return true;
  });
  ASSERT_EQ(Sw(*card, "00 22 01 B8 04 83 02 03 2A"), 0x9000);
  ASSERT_EQ(Sw(*card, "00 46 00 00 02 08 00"), 0x9000);
  size_t answer = 0;
  PublicKey pub = ReadPublic(*card, 0x03, &answer);
  EXPECT_EQ(answer, 265u);
  EXPECT_EQ(pub.n, SharedKey(2048).n);
  ExpectValidPrivateOp(*card, 0x03, pub);
  // Other key files are untouched.
  EXPECT_EQ(Send(*card, H("80 E6 2A 01")).sw, 0x6A88);
}

TEST_F(CardKeys, FailingGeneratorIsReported) {
  // A key source returning false makes GENERATE answer 6F00.
  card->SetRsaKeySource([](unsigned, RsaKeyMaterial&) { return false; });
  ASSERT_EQ(Sw(*card, "00 22 01 B8 04 83 02 01 2A"), 0x9000);
  EXPECT_EQ(Sw(*card, "00 46 00 00 02 04 00"), 0x6F00);
}

TEST_F(CardKeys, ImportsAKeyInExponentFormByEncryptedBlocks) {
  const RsaKeyMaterial& k = SharedKey(1024);
  // Both blocks are in card order, least significant byte first. d is padded to the 128-byte
  // modulus width before reversal, so the length field 00 80 holds. Each block is 00 00, tag 45
  // with the one-byte exponent length and the exponent, then 4E (public) or 44 (private), 82 00 80
  // and 128 bytes.
  const Bytes e = Rev(k.e), n = Rev(k.n), d = Rev(LeftPad(k.d, 128));
  Bytes pub = Cat(Cat(Cat(H("0000 45"), Bytes{static_cast<uint8_t>(e.size())}), e), Cat(H("4E 82 00 80"), n));
  Bytes priv = Cat(Cat(Cat(H("0000 45"), Bytes{static_cast<uint8_t>(e.size())}), e), Cat(H("44 82 00 80"), d));
  // P1 2A writes the public part and P1 22 the private part, each encrypted under the application
  // key through INS F4.
  ASSERT_EQ(SendSm(*card, 2, kAppKey, 0xF4, 0x2A, 0x02, pub).sw, 0x9000);
  // Without its private part the key file has no key to use yet.
  EXPECT_EQ(PrivateOp(*card, 0x02, SignatureBlock(128)).sw, 0x6A88);
  ASSERT_EQ(SendSm(*card, 2, kAppKey, 0xF4, 0x22, 0x02, priv).sw, 0x9000);
  PublicKey read = ReadPublic(*card, 0x02);
  EXPECT_EQ(read.n, k.n);
  EXPECT_EQ(read.e, k.e);
  ExpectValidPrivateOp(*card, 0x02, read);
  // Inputs that are not below n or longer than it.
  EXPECT_EQ(PrivateOp(*card, 0x02, k.n).sw, 0x6A80);
  EXPECT_EQ(PrivateOp(*card, 0x02, Cat(H("00"), SignatureBlock(128))).sw, 0x6A80);
  EXPECT_EQ(Sw(*card, "00 2A 86 80"), 0x6700);
  // A short input is a small number.
  Rsp r = PrivateOp(*card, 0x02, H("02"));
  ASSERT_EQ(r.sw, 0x9000);
  // The card answers 128 bytes, and raising them to e gives 2 back, left-padded to the modulus
  // width.
  EXPECT_EQ(PublicOp(k.n, k.e, r.data), LeftPad(H("02"), 128));
}

TEST_F(CardKeys, ImportsA2048BitKeyByComponentsAndParts) {
  const RsaKeyMaterial& k = SharedKey(2048);
  // Components are written with P1 1..5 in the order p, q, dp, dq, qinv, each padded to 128 bytes
  // (half of 256) and reversed. The 84 component MSE is sent again before each write.
  const Bytes* parts[5] = {&k.p, &k.q, &k.dp, &k.dq, &k.qinv};
  for (uint8_t i = 1; i <= 5; ++i) {
    ASSERT_EQ(Sw(*card, "00 22 01 B8 04 84 02 04 22"), 0x9000);
    ASSERT_EQ(Send(*card, Apdu(0x00, 0x46, i, 0x00, Rev(LeftPad(*parts[i - 1], 128)))).sw, 0x9000);
  }
  const Bytes n = Rev(k.n);
  // The modulus is split like a large PSO input. Lc 0x46 = 70 = 83 02 04 2A + 89 40 + the first 64
  // reversed bytes, which are the least significant ones. P1 0B then carries the remaining 192.
  // The exponent follows with P1 0D, after a public MSE without tag 89.
  ASSERT_EQ(Send(*card, Cat(H("00 22 01 B8 46 83 02 04 2A 89 40"), Bytes(n.begin(), n.begin() + 64))).sw, 0x9000);
  ASSERT_EQ(Send(*card, Apdu(0x00, 0x46, 0x0B, 0x00, Bytes(n.begin() + 64, n.end()))).sw, 0x9000);
  ASSERT_EQ(Sw(*card, "00 22 01 B8 04 83 02 04 2A"), 0x9000);
  ASSERT_EQ(Send(*card, Apdu(0x00, 0x46, 0x0D, 0x00, Rev(k.e))).sw, 0x9000);
  PublicKey read = ReadPublic(*card, 0x04);
  EXPECT_EQ(read.n, k.n);
  EXPECT_EQ(read.e, k.e);
  ExpectValidPrivateOp(*card, 0x04, read);
}

TEST_F(CardKeys, IncompleteComponentSetIsNoKey) {
  const RsaKeyMaterial& k = SharedKey(2048);
  const Bytes* parts[4] = {&k.p, &k.q, &k.dp, &k.dq};
  for (uint8_t i = 1; i <= 4; ++i) {
    ASSERT_EQ(Sw(*card, "00 22 01 B8 04 84 02 04 22"), 0x9000);
    ASSERT_EQ(Send(*card, Apdu(0x00, 0x46, i, 0x00, Rev(LeftPad(*parts[i - 1], 128)))).sw, 0x9000);
  }
  // With qinv missing the component set is incomplete, so the PSO finds no usable key (6A88).
  EXPECT_EQ(PrivateOp(*card, 0x04, H("02")).sw, 0x6A88);
}

// user says whether the user PIN is verified before the setup commands run.
struct KeyStep {
  const char* name;
  bool user;
  std::vector<const char*> setup;
  const char* apdu;
  uint16_t sw;
};
class KeyRefusal : public ::testing::TestWithParam<KeyStep> {};

TEST_P(KeyRefusal, Refused) {
  auto card = Personalised();
  if (GetParam().user) {
    ASSERT_EQ(VerifyUser(*card), 0x9000);
  }
  for (const char* s : GetParam().setup) ASSERT_EQ(Sw(*card, s), 0x9000) << s;
  EXPECT_EQ(Sw(*card, GetParam().apdu), GetParam().sw);
}

// kMsePrivate carries the algorithm tag and reference 83 with 22, kMsePublic reference 83 with 2A,
// and kMseComponent reference 84 with 22, all for key file 01.
const char* const kMsePrivate = "00 22 41 B8 07 80 01 80 83 02 01 22";
const char* const kMsePublic = "00 22 01 B8 04 83 02 01 2A";
const char* const kMseComponent = "00 22 01 B8 04 84 02 01 22";

// GENERATE takes the size in bits as two bytes. 01 F8 (504), 08 08 (2056) and 03 FC (1020) get
// 6A80, while 02 00, 04 00 and 08 00 are accepted in other tests. The read command 80 E6 runs
// without a PIN and gets 6A88 both for an empty key file 01 and for 0C, which names no key file.
INSTANTIATE_TEST_SUITE_P(
    Card, KeyRefusal,
    ::testing::Values(KeyStep{"PsoWithoutMse", true, {}, "00 2A 86 80 02 0102", 0x6985},
                      KeyStep{"PsoOnPublicKey", true, {kMsePublic}, "00 2A 86 80 02 0102", 0x6985},
                      KeyStep{"PsoWithoutUser", false, {kMsePrivate}, "00 2A 86 80 02 0102", 0x6982},
                      KeyStep{"PsoOnEmptyKeyFile", true, {kMsePrivate}, "00 2A 86 80 02 0102", 0x6A88},
                      KeyStep{"PsoWrongP1P2", true, {kMsePrivate}, "00 2A 9E 9A 02 0102", 0x6A86},
                      KeyStep{"MseUnknownTag", true, {}, "00 22 41 B8 03 99 01 00", 0x6A80},
                      KeyStep{"MseOtherAlgorithm", true, {}, "00 22 41 B8 07 80 01 02 83 02 01 22", 0x6A80},
                      KeyStep{"MseUnknownKey", true, {}, "00 22 41 B8 04 83 02 0C 22", 0x6A88},
                      KeyStep{"MseWrongP2", true, {}, "00 22 41 B6 04 83 02 01 22", 0x6A86},
                      KeyStep{"MseWrongP1", true, {}, "00 22 81 B8 04 83 02 01 22", 0x6A86},
                      KeyStep{"MseTruncatedTlv", true, {}, "00 22 41 B8 03 83 02 01", 0x6A80},
                      KeyStep{"GenerateWithoutMse", true, {}, "00 46 00 00 02 04 00", 0x6985},
                      KeyStep{"GenerateOnPrivateReference", true, {kMsePrivate}, "00 46 00 00 02 04 00", 0x6985},
                      KeyStep{"GenerateWithoutUser", false, {kMsePublic}, "00 46 00 00 02 04 00", 0x6982},
                      KeyStep{"GenerateTooSmall", true, {kMsePublic}, "00 46 00 00 02 01 F8", 0x6A80},
                      KeyStep{"GenerateTooLarge", true, {kMsePublic}, "00 46 00 00 02 08 08", 0x6A80},
                      KeyStep{"GenerateOddBits", true, {kMsePublic}, "00 46 00 00 02 03 FC", 0x6A80},
                      KeyStep{"GenerateWrongLength", true, {kMsePublic}, "00 46 00 00 03 00 04 00", 0x6700},
                      KeyStep{"GenerateWrongP2", true, {kMsePublic}, "00 46 00 01 02 04 00", 0x6A86},
                      KeyStep{"ComponentWithoutUser", false, {kMseComponent}, "00 46 01 00 02 0102", 0x6982},
                      KeyStep{"ComponentOnPublicReference", true, {kMsePublic}, "00 46 01 00 02 0102", 0x6985},
                      KeyStep{"ComponentEmpty", true, {kMseComponent}, "00 46 01 00", 0x6700},
                      KeyStep{"UnknownKeyOperation", true, {kMseComponent}, "00 46 07 00 01 00", 0x6A86},
                      KeyStep{"ModulusPartOnPrivateReference", true, {kMseComponent}, "00 46 0B 00 01 00", 0x6985},
                      KeyStep{"ExponentEmpty", true, {kMsePublic}, "00 46 0D 00", 0x6700},
                      KeyStep{"ReadPublicKeyWithoutModulus", false, {}, "80 E6 2A 01", 0x6A88},
                      KeyStep{"ReadPublicKeyOfNoKeyFile", false, {}, "80 E6 2A 0C", 0x6A88},
                      KeyStep{"ReadPublicKeyWrongP1", false, {}, "80 E6 22 01", 0x6A86}),
    [](const auto& info) { return std::string(info.param.name); });

// p1 picks the block type and kid the target entry. Every payload starts with the two bytes 00 00
// ahead of the block body.
struct BlockCase {
  const char* name;
  uint8_t p1, kid;
  const char* payload;
  uint16_t sw;
};
class KeyBlockRefusal : public ::testing::TestWithParam<BlockCase> {};

TEST_P(KeyBlockRefusal, Refused) {
  auto card = Personalised();
  // Each block goes encrypted under the application key with INS F4, on a card where no PIN is
  // verified.
  EXPECT_EQ(SendSm(*card, 2, kAppKey, 0xF4, GetParam().p1, GetParam().kid, H(GetParam().payload)).sw, GetParam().sw);
}

// A public block needs the 4E modulus and nothing after it. A private block (P1 22) needs 44
// instead of 4E and all of its announced length, here 128 against one byte. P1 30 refuses a
// two-byte secret with 6700 and entry 0B with 6A88. P1 32 refuses 16 bytes for 0B with 6700.
INSTANTIATE_TEST_SUITE_P(
    Card, KeyBlockRefusal,
    ::testing::Values(BlockCase{"UnknownBlock", 0x55, 0x01, "0000", 0x6A86},
                      BlockCase{"PublicOfNoKeyFile", 0x2A, 0x0C, "0000 45 01 03 4E 01 05", 0x6A88},
                      BlockCase{"PublicWithoutModulus", 0x2A, 0x01, "0000 45 01 03", 0x6A80},
                      BlockCase{"PublicTrailingBytes", 0x2A, 0x01, "0000 45 01 03 4E 01 05 00", 0x6A80},
                      BlockCase{"PrivateWithModulusTag", 0x22, 0x01, "0000 45 01 03 4E 01 05", 0x6A80},
                      BlockCase{"PrivateLengthPastData", 0x22, 0x01, "0000 45 01 03 44 82 00 80 05", 0x6A80},
                      BlockCase{"SecretShort", 0x30, 0x0A, "0000 0102", 0x6700},
                      BlockCase{"SecretOfNoEntry", 0x30, 0x0B, "0000 00000000000000000000000000000000", 0x6A88},
                      BlockCase{"LongSecretShort", 0x32, 0x0B, "0000 00000000000000000000000000000000", 0x6700}),
    [](const auto& info) { return std::string(info.param.name); });

// FIPS-197 vectors.
const char* const kAesPlain = "00112233445566778899AABBCCDDEEFF";
const char* const kAes128Key = "000102030405060708090A0B0C0D0E0F";
const char* const kAes128Cipher = "69C4E0D86A7B0430D8CDB78070B4C55A";
const char* const kAes256Key = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
const char* const kAes256Cipher = "8EA2B7CA516745BFEAFC49904B496089";

// P1 29 and 2A both carry 0x0A, the entry just written, in their upper six bits, with 01 and 10 in
// the low two for encrypt and decrypt. P2 01 means one 16-byte block. The 16-byte key field stays
// in the command even when the stored key is used.
TEST(CardCiphers, StoredKeyEncryptsWithAes128) {
  auto card = Personalised();
  ASSERT_EQ(SendSm(*card, 2, kAppKey, 0xF4, 0x30, 0x0A, Cat(H("0000"), H(kAes128Key))).sw, 0x9000);
  Rsp r = Send(*card, Cat(H("00 40 29 01 20"), Cat(Bytes(16, 0xEE), H(kAesPlain))));  // key field ignored
  ASSERT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, H(kAes128Cipher));
  r = Send(*card, Cat(H("00 40 2A 01 20"), Cat(Bytes(16, 0), H(kAes128Cipher))));
  EXPECT_EQ(r.data, H(kAesPlain));
}

TEST(CardCiphers, KeyInCommandWithAes256AndCbcChaining) {
  auto card = Personalised();
  // INS 42 takes a 32-byte key: Lc 0x30 = 32 + one block. P1 FD and FE take the key from the
  // command, to encrypt and decrypt.
  Rsp r = Send(*card, Cat(H("00 42 FD 01 30"), Cat(H(kAes256Key), H(kAesPlain))));
  ASSERT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, H(kAes256Cipher));
  // CBC with a zero IV: the second block is chained on the first.
  Bytes two = Cat(H(kAesPlain), H(kAesPlain));
  // Two blocks means P2 02 and Lc 0x40 = 32 + 32.
  r = Send(*card, Cat(H("C0 42 FD 02 40"), Cat(H(kAes256Key), two)));
  ASSERT_EQ(r.sw, 0x9000);
  ASSERT_EQ(r.data.size(), 32u);
  EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + 16), H(kAes256Cipher));
  // Encrypting plain XOR the first cipher block on its own must give the second block, as CBC with
  // a zero IV does.
  Bytes chained = H(kAesPlain);
  for (size_t i = 0; i < 16; ++i) chained[i] ^= r.data[i];
  Rsp second = Send(*card, Cat(H("00 42 FD 01 30"), Cat(H(kAes256Key), chained)));
  EXPECT_EQ(Bytes(r.data.begin() + 16, r.data.end()), second.data);
  // Decrypting both blocks with P1 FE undoes the chaining and returns the two plain blocks.
  Rsp back = Send(*card, Cat(H("C0 42 FE 02 40"), Cat(H(kAes256Key), r.data)));
  EXPECT_EQ(back.data, two);
}

TEST(CardCiphers, ProbesFollowTheCapabilities) {
  auto card = Personalised();
  // By default a one-byte probe to INS 40 answers a single 00 and INS 42 answers 9000. Clearing
  // the first flag of SetCipherCapabilities turns INS 40 into an unknown instruction (6D00), while
  // INS 42 still answers.
  EXPECT_EQ(Send(*card, H("00 40 00 00 01")).data, H("00"));
  EXPECT_EQ(Sw(*card, "00 42 00 00 01"), 0x9000);
  card->SetCipherCapabilities(false, true);
  EXPECT_EQ(Sw(*card, "00 40 00 00 01"), 0x6D00);
  EXPECT_EQ(Sw(*card, "00 42 00 00 01"), 0x9000);
}

struct CipherCase {
  const char* name;
  std::string apdu;
  uint16_t sw;
};
class CipherKeyChoice : public ::testing::TestWithParam<CipherCase> {};

TEST_P(CipherKeyChoice, Answers) {
  auto card = Personalised();
  // Entry 0A holds a 16-byte key before each case, so a stored entry can be picked as well as a
  // missing one.
  ASSERT_EQ(SendSm(*card, 2, kAppKey, 0xF4, 0x30, 0x0A, Cat(H("0000"), H(kAes128Key))).sw, 0x9000);
  EXPECT_EQ(Sw(*card, GetParam().apdu), GetParam().sw);
}

// The 16-byte key field followed by one plaintext block, 32 bytes, matching Lc 20.
const std::string kBlock = std::string(kAes128Key) + kAesPlain;
// P1 0x15 puts 5 in the key bits, an entry the card lacks (6A88). With INS 42, 0x29 picks the
// 16-byte entry 0A, too short for that cipher (6985), while 0x2D picks 0B and passes. Lc 20 cannot
// hold a key and two blocks (6700). FC and FF set neither or both operation bits (6A86).
INSTANTIATE_TEST_SUITE_P(Card, CipherKeyChoice,
                         ::testing::Values(CipherCase{"LcNotKeyPlusBlocks", "00 40 FD 02 20" + kBlock, 0x6700},
                                           CipherCase{"NoOperation", "00 40 FC 01 20" + kBlock, 0x6A86},
                                           CipherCase{"BothOperations", "00 40 FF 01 20" + kBlock, 0x6A86},
                                           CipherCase{"UnknownKeyNumber", "00 40 15 01 20" + kBlock, 0x6A88},
                                           CipherCase{"StoredKeyTooShort", "00 42 29 01 30" + kBlock + kAes128Key,
                                                      0x6985},
                                           CipherCase{"LongStoredKey", "00 42 2D 01 30" + kBlock + kAes128Key, 0x9000},
                                           CipherCase{"OtherClass", "80 40 FD 01 20" + kBlock, 0x6E00}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace r7k::vtoken::test
