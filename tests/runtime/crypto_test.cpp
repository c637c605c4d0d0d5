// Host cryptographic helpers, checked against an independent DES (the cipher library's own) and
// published vectors.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/des.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/der.h"
#include "runtime/des.h"
#include "runtime/pkcs1.h"
#include "runtime/random.h"
#include "runtime/rc2.h"

using namespace r7k;

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps only hex digits, so spaces inside a vector are ignored, then reads the digits in pairs. A
// trailing odd digit is dropped: "01 2A F" gives digits "012AF" and the bytes {0x01, 0x2A}.
Bytes Hex(const std::string& s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Deterministic filler where byte i is start + 7*i truncated to 8 bits. Start 1 gives 1, 8, 15,
// 22, and the values wrap past 255.
Bytes Sequence(size_t n, uint8_t start = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

// The unchecked setter skips parity and weak-key checks, so any 8 bytes a test supplies serve as a
// key.
DES_key_schedule Schedule(const uint8_t* key) {
  DES_cblock k;
  std::memcpy(k, key, 8);
  DES_key_schedule ks;
  DES_set_key_unchecked(&k, &ks);
  return ks;
}

// Reference padding appends 0x80, then zeros up to the next multiple of 8, so an exact multiple
// still grows by a whole block: 0 bytes become 8, 8 become 16, and 13 become 16.
Bytes PadM2(Bytes b) {
  b.push_back(0x80);
  while (b.size() % 8) b.push_back(0);
  return b;
}

// ECB with the cipher library's DES: single DES for 8-byte keys, two-key EDE for 16.
Bytes RefEcb(const Bytes& key, const Bytes& in, bool encrypt) {
  // Each loop step reads a whole 8-byte block, so the input must already be a multiple of 8;
  // callers pad before calling.
  Bytes out(in.size());
  DES_key_schedule k1 = Schedule(key.data());
  // With an 8-byte key this copy of k1 is never used. With 16 bytes the EDE order is k1, k2, k1.
  DES_key_schedule k2 = key.size() == 16 ? Schedule(key.data() + 8) : k1;
  for (size_t i = 0; i < in.size(); i += 8) {
    // The library's block API takes non-const pointers, hence the cast; the input is only read.
    DES_cblock* src = reinterpret_cast<DES_cblock*>(const_cast<uint8_t*>(in.data() + i));
    DES_cblock* dst = reinterpret_cast<DES_cblock*>(out.data() + i);
    if (key.size() == 8) DES_ecb_encrypt(src, dst, &k1, encrypt ? DES_ENCRYPT : DES_DECRYPT);
    else DES_ecb3_encrypt(src, dst, &k1, &k2, &k1, encrypt ? DES_ENCRYPT : DES_DECRYPT);
  }
  return out;
}

// ISO 9797-1 MAC algorithm 1 (8-byte key) or 3 (16-byte key), padding method 2, first 4 bytes.
Bytes RefMac(const Bytes& key, const uint8_t* iv, const Bytes& data) {
  // The data is always padded here, so an empty message is MACed as one block of 0x80 followed by
  // zeros.
  Bytes padded = PadM2(data);
  DES_key_schedule k1 = Schedule(key.data());
  DES_cblock chain;
  std::memcpy(chain, iv, 8);
  Bytes cbc(padded.size());
  // CBC runs over the padded data starting from the given IV; only the final ciphertext block
  // feeds the MAC.
  DES_ncbc_encrypt(padded.data(), cbc.data(), static_cast<long>(padded.size()), &k1, &chain, DES_ENCRYPT);
  DES_cblock last;
  std::memcpy(last, cbc.data() + cbc.size() - 8, 8);
  // With a second key half, the last block is decrypted under the right half and re-encrypted
  // under the left. With 8 bytes the single-DES CBC result stands.
  if (key.size() == 16) {
    DES_key_schedule k2 = Schedule(key.data() + 8);
    DES_ecb_encrypt(&last, &last, &k2, DES_DECRYPT);
    DES_ecb_encrypt(&last, &last, &k1, DES_ENCRYPT);
  }
  return Bytes(last, last + 4);
}

}  // namespace

// Each vector is checked both ways: encryption must give the expected block, and decrypting that
// result must return the plaintext.
TEST(Des, PublishedSingleBlockVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
      {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},  // "Now is t"
  };
  for (const auto& c : cases) {
    Bytes key = Hex(c.key), plain = Hex(c.plain), out(8), back(8);
    DesEncryptBlock(plain.data(), key.data(), out.data());
    EXPECT_EQ(out, Hex(c.cipher)) << c.key;
    DesDecryptBlock(out.data(), key.data(), back.data());
    EXPECT_EQ(back, plain);
  }
}

// The buffer has 8 spare bytes of 0x11 so any leftover filler would show, and n is updated in
// place. A full 16-byte input grows to 24 and an empty one becomes 8, while 15 and 9 round up to
// 16.
TEST(Des, PadIso9797M2AddsAWholeBlockOnlyToFullBlocks) {
  struct Case {
    size_t in, out;
  };
  for (auto c : {Case{16, 24}, Case{15, 16}, Case{0, 8}, Case{9, 16}}) {
    Bytes b(c.in + 8, 0x11);
    size_t n = c.in;
    PadIso9797M2(b.data(), n);
    EXPECT_EQ(n, c.out);
    EXPECT_EQ(b[c.in], 0x80);
    for (size_t i = c.in + 1; i < n; ++i) EXPECT_EQ(b[i], 0);
  }
}

// Unlike PadIso9797M2, the ECB helpers pad only when n is not a multiple of 8: 13 becomes 16, but
// 8 and 128 stay as they are. The return value is the number of bytes written, and the output
// buffers keep 8 spare bytes for padding.
TEST(Des, EcbHelpersMatchTheCipherLibraryAndPadOnlyPartialInput) {
  const Bytes key8 = Hex("0123456789ABCDEF"), key16 = Hex("0123456789ABCDEF FEDCBA9876543210");
  for (size_t n : {8u, 13u, 16u, 127u, 128u}) {
    Bytes in = Sequence(n), out(n + 8);
    size_t done = DesEncryptEcb(out.data(), in.data(), n, key8.data());
    Bytes expected = RefEcb(key8, n % 8 ? PadM2(in) : in, true);
    ASSERT_EQ(done, expected.size()) << n;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + done), expected) << n;
  }
  // Sizes run up to 256, the largest triple-DES input accepted. Decryption returns the padded
  // plaintext as it is, so the padding bytes are not removed.
  for (size_t n : {8u, 13u, 248u, 255u, 256u}) {
    Bytes in = Sequence(n), out(n + 8), back(n + 8);
    size_t done = TripleDesEncryptEcb(out.data(), in.data(), n, key16.data());
    Bytes expected = RefEcb(key16, n % 8 ? PadM2(in) : in, true);
    ASSERT_EQ(done, expected.size()) << n;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + done), expected) << n;
    ASSERT_EQ(TripleDesDecryptEcb(back.data(), out.data(), done, key16.data()), done);
    Bytes padded = n % 8 ? PadM2(in) : in;
    EXPECT_EQ(Bytes(back.begin(), back.begin() + done), padded);
  }
}

// With K1 equal to K2, EDE computes E(D(E(x))) under a single key, which collapses to E(x), so
// both outputs must match.
TEST(Des, TwoKeyTripleDesWithEqualHalvesIsSingleDes) {
  const Bytes key8 = Hex("133457799BBCDFF1");
  Bytes key16 = key8;
  key16.insert(key16.end(), key8.begin(), key8.end());
  Bytes in = Sequence(32), a(32), b(32);
  DesEncryptEcb(a.data(), in.data(), 32, key8.data());
  TripleDesEncryptEcb(b.data(), in.data(), 32, key16.data());
  EXPECT_EQ(a, b);
}

// Single DES takes at most 128 bytes and triple DES 256, so 129 and 257 fail. Decryption also
// fails on 264, even though it is a whole number of blocks. A refusal returns 0 and must leave the
// 0xEE buffer untouched.
TEST(Des, OverlongEcbInputIsRefusedWithoutWriting) {
  const Bytes key16(16, 0x5A);
  Bytes in(300, 1), out(320, 0xEE);
  EXPECT_EQ(DesEncryptEcb(out.data(), in.data(), 129, key16.data()), 0u);
  EXPECT_EQ(TripleDesEncryptEcb(out.data(), in.data(), 257, key16.data()), 0u);
  EXPECT_EQ(TripleDesDecryptEcb(out.data(), in.data(), 264, key16.data()), 0u);
  EXPECT_EQ(out, Bytes(320, 0xEE));
}

// Lengths cover empty input, the block edges and 248, the largest accepted. Padding always adds at
// least one byte, so 248 bytes are MACed over 256.
TEST(Des, MacsMatchIndependentIso9797Computation) {
  const Bytes key8 = Hex("7C15E2A94B0D3F68"), key16 = Hex("3E91C4A7582BD06F19E7A24C85B03DF2");
  const uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 247u, 248u}) {
    Bytes data = Sequence(n, 0x33);
    uint8_t mac[4];
    ASSERT_TRUE(DesMac(key8.data(), iv, data.data(), n, mac));
    EXPECT_EQ(Bytes(mac, mac + 4), RefMac(key8, iv, data)) << n;
    ASSERT_TRUE(RetailMac(key16.data(), iv, data.data(), n, mac));
    EXPECT_EQ(Bytes(mac, mac + 4), RefMac(key16, iv, data)) << n;
  }
}

// Equal halves make the final decrypt-then-encrypt step cancel out, leaving the single-DES
// CBC-MAC.
TEST(Des, RetailMacWithEqualHalvesEqualsDesMac) {
  const Bytes key8 = Hex("0123456789ABCDEF");
  Bytes key16 = key8;
  key16.insert(key16.end(), key8.begin(), key8.end());
  const uint8_t iv[8] = {};
  Bytes data = Sequence(21);
  uint8_t a[4], b[4];
  DesMac(key8.data(), iv, data.data(), data.size(), a);
  RetailMac(key16.data(), iv, data.data(), data.size(), b);
  EXPECT_EQ(0, std::memcmp(a, b, 4));
}

// 249 is one byte over the limit. Both MAC functions return false and leave the output as it was,
// which the unchanged first byte shows.
TEST(Des, MacRefusesInputBeyondItsWorkArea) {
  const Bytes key(16, 1), data(249, 2);
  const uint8_t iv[8] = {};
  uint8_t mac[4] = {9, 9, 9, 9};
  EXPECT_FALSE(DesMac(key.data(), iv, data.data(), data.size(), mac));
  EXPECT_FALSE(RetailMac(key.data(), iv, data.data(), data.size(), mac));
  EXPECT_EQ(mac[0], 9);
}

// The bits field is the effective key length passed to SetKey, separate from the key's length in
// bytes.
TEST(Rc2, PublishedVectorsAndKeyLimits) {
  struct Case {
    const char* key;
    int bits;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"0000000000000000", 63, "0000000000000000", "EBB773F993278EFF"},
      {"FFFFFFFFFFFFFFFF", 64, "FFFFFFFFFFFFFFFF", "278B27E42E2F0D49"},
      {"88BCA90E90875A7F0F79C384627BAFB2", 128, "0000000000000000", "2269552AB0F85CA6"},
  };
  for (const auto& c : cases) {
    Rc2Key key;
    Bytes k = Hex(c.key), plain = Hex(c.plain), out(8), back(8);
    ASSERT_TRUE(key.SetKey(k.data(), k.size(), c.bits));
    key.EcbBlock(plain.data(), out.data(), true);
    EXPECT_EQ(out, Hex(c.cipher)) << c.key;
    key.EcbBlock(out.data(), back.data(), false);
    EXPECT_EQ(back, plain);
  }
  // Key lengths must be 1 to 128 bytes and the effective bits at most 1024; 0 bits is accepted.
  Rc2Key key;
  Bytes k(129, 1);
  EXPECT_FALSE(key.SetKey(k.data(), 129, 64));
  EXPECT_FALSE(key.SetKey(k.data(), 0, 64));
  EXPECT_FALSE(key.SetKey(k.data(), 8, 1025));
  EXPECT_TRUE(key.SetKey(k.data(), 128, 0));  // 0 means 1024
}

// Ten bytes encrypt into a 16-byte ciphertext, and the IV array is overwritten with its last block
// (bytes 8 to 15). Decryption therefore needs its own untouched copy, iv2.
TEST(Rc2, CbcPartialBlockConvention) {
  Rc2Key key;
  Bytes k = Hex("0011223344556677");
  ASSERT_TRUE(key.SetKey(k.data(), k.size(), 64));
  Bytes plain = Sequence(10), cipher(16, 0xEE), back(16, 0xEE);
  uint8_t iv[8] = {1, 1, 1, 1, 1, 1, 1, 1}, iv2[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  key.Cbc(plain.data(), cipher.data(), plain.size(), iv, true);
  EXPECT_EQ(0, std::memcmp(iv, cipher.data() + 8, 8));  // IV updated in place to the last block
  key.Cbc(cipher.data(), back.data(), 10, iv2, false);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 10), plain);
  EXPECT_EQ(back[10], 0xEE);  // decryption writes only the remaining bytes
}

// Traced forms: tag 16 constructed gives identifier 0x30, and length 200 = 0xC8 exceeds 127, so it
// takes the long form 0x81 0xC8. Tag 31 needs the high-tag form, 0x9F then 0x1F. Tag 255 = 1*128 +
// 127 encodes as 0x81 0x7F.
TEST(Der, WriteHeaderForms) {
  struct Case {
    uint8_t cls;
    bool constructed;
    uint32_t tag;
    size_t length;
    const char* header;
  };
  const Case cases[] = {
      {0x00, false, 2, 5, "02 05"},
      {0x00, true, 16, 200, "30 81 C8"},
      {0x80, false, 31, 1, "9F 1F 01"},
      {0x40, true, 128, 0, "7F 81 00 00"},
      {0xC0, false, 255, 0x10000, "DF 81 7F 83 01 00 00"},
  };
  for (const auto& c : cases) {
    Bytes content(c.length, 0xAB), out(c.length + 16);
    size_t outLength = out.size();
    // The return value is the header size plus the content length, for example 3 + 200 = 203 in
    // the second case.
    int64_t total = DerWriteHeader(content.data(), c.length, c.cls, c.constructed, c.tag, out.data(), outLength);
    Bytes header = Hex(c.header);
    ASSERT_EQ(total, static_cast<int64_t>(header.size() + c.length)) << c.header;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + header.size()), header);
    size_t none = 0;
    // With no buffer and zero room, the call still reports the total, which serves as a size
    // query.
    EXPECT_EQ(DerWriteHeader(content.data(), c.length, c.cls, c.constructed, c.tag, nullptr, none), total);
    size_t tooSmall = static_cast<size_t>(total - 1);
    // Room one byte short of the total is refused with -1.
    EXPECT_EQ(DerWriteHeader(content.data(), c.length, c.cls, c.constructed, c.tag, out.data(), tooSmall), -1);
    // and back
    uint8_t cls = 0;
    bool constructed = false;
    uint32_t tag = 0;
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    // Reading the written bytes back returns the content length, restores the class, constructed
    // bit and tag, and points body at the first content byte after the header.
    EXPECT_EQ(DerReadHeader(out.data(), static_cast<size_t>(total), cls, constructed, tag, body, bodyLength),
              static_cast<int64_t>(c.length));
    EXPECT_EQ(cls, c.cls);
    EXPECT_EQ(constructed, c.constructed);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(body, out.data() + header.size());
  }
  size_t n = 0;
  EXPECT_EQ(DerWriteHeader(nullptr, 0, 0, false, 256, nullptr, n), -1);  // tag numbers stay below 256
}

TEST(Der, ReadHeaderRefusals) {
  const char* refused[] = {
      "30",                    // too short
      "30 80 00 00",           // indefinite length
      "30 85 00 00 00 00 01",  // five length bytes
      "30 84 80 00 00 00",     // 2^31
      "30 03 01 02",           // content beyond the data
      "1F 80 01 00",           // high tag starting with 0x80
      "1F 00 00",              // high tag starting with 0x00
      "1F 82 00 00",           // tag number 256 does not fit
      "1F 81",                 // tag runs off the end
      "30 82 01",              // length bytes run off the end
  };
  // Every input must return -1. The output arguments are left uninitialised and are not examined
  // afterwards.
  for (const char* r : refused) {
    Bytes b = Hex(r);
    uint8_t cls;
    bool constructed;
    uint32_t tag;
    const uint8_t* body;
    size_t bodyLength;
    EXPECT_EQ(DerReadHeader(b.data(), b.size(), cls, constructed, tag, body, bodyLength), -1) << r;
  }
}

// For a 64-byte block holding 20 data bytes, the zero separator sits at 64 - 21 = 43. Bytes 2 to
// 42 are therefore 41 bytes of 0xFF in type 1, and nonzero filler in type 2.
TEST(Pkcs1, PaddingLayouts) {
  Bytes data = Sequence(20), out(64, 0);
  ASSERT_TRUE(Pkcs1PadType1(out.data(), 64, data.data(), data.size()));
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x01);
  for (size_t i = 2; i < 64 - 21; ++i) EXPECT_EQ(out[i], 0xFF);
  EXPECT_EQ(out[64 - 21], 0x00);
  EXPECT_EQ(Bytes(out.end() - 20, out.end()), data);

  ASSERT_TRUE(Pkcs1PadType2(out.data(), 64, data.data(), data.size()));
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0x02);
  for (size_t i = 2; i < 64 - 21; ++i) EXPECT_NE(out[i], 0x00);
  EXPECT_EQ(out[64 - 21], 0x00);
  Bytes back(64);
  // Unpadding takes the block without its leading zero (63 bytes from out+1) plus the modulus
  // length 64, and returns the data length, 20. A capacity of 19 is refused, as is a modulus
  // length of 65 for the 63-byte block.
  EXPECT_EQ(Pkcs1UnpadType2(back.data(), back.size(), out.data() + 1, 63, 64), 20);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 20), data);
  EXPECT_EQ(Pkcs1UnpadType2(back.data(), 19, out.data() + 1, 63, 64), -1);  // capacity
  EXPECT_EQ(Pkcs1UnpadType2(back.data(), 64, out.data() + 1, 63, 65), -1);  // modulus length
}

// Eleven bytes of overhead (two header bytes, eight padding bytes, one separator) cap the data at
// 64 - 11 = 53. Moduli under 11 are refused even for empty data, and exactly 11 accepts it.
TEST(Pkcs1, LengthLimitsIncludingTinyModuli) {
  Bytes data(64, 7), out(64);
  EXPECT_TRUE(Pkcs1PadType1(out.data(), 64, data.data(), 53));
  EXPECT_FALSE(Pkcs1PadType1(out.data(), 64, data.data(), 54));
  EXPECT_FALSE(Pkcs1PadType2(out.data(), 64, data.data(), 54));
  for (size_t modulus : {0u, 1u, 10u}) {
    EXPECT_FALSE(Pkcs1PadType1(out.data(), modulus, data.data(), 0)) << modulus;
    EXPECT_FALSE(Pkcs1PadType2(out.data(), modulus, data.data(), 0)) << modulus;
  }
  EXPECT_TRUE(Pkcs1PadType1(out.data(), 11, data.data(), 0));
}

// Each block is type byte 0x02, pad filler bytes, a zero separator and 3 data bytes, with a
// modulus length one more than the block. Seven filler bytes are refused, while eight yield the 3
// data bytes.
TEST(Pkcs1, UnpadNeedsEightPaddingBytes) {
  for (size_t pad : {7u, 8u}) {
    Bytes block = {0x02};
    block.insert(block.end(), pad, 0x5A);
    block.push_back(0x00);
    block.insert(block.end(), {1, 2, 3});
    Bytes out(16);
    EXPECT_EQ(Pkcs1UnpadType2(out.data(), out.size(), block.data(), block.size(), block.size() + 1), pad == 7 ? -1 : 3);
  }
  // No zero follows the type byte, so there is no separator and unpadding fails.
  Bytes noSeparator = {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  Bytes out(16);
  EXPECT_EQ(Pkcs1UnpadType2(out.data(), 16, noSeparator.data(), noSeparator.size(), noSeparator.size() + 1), -1);
  // The type-2 unpadder refuses type byte 0x01, even with eight filler bytes and a separator
  // present.
  Bytes wrongType = {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1};
  EXPECT_EQ(Pkcs1UnpadType2(out.data(), 16, wrongType.data(), wrongType.size(), wrongType.size() + 1), -1);
}

// Each fill returns the count written, and two 64-byte fills are expected to differ. A null buffer
// or a zero length returns 0.
TEST(Random, FillsAndRefusesEmptyRequests) {
  Bytes a(64, 0), b(64, 0);
  EXPECT_EQ(RandomBytes(a.data(), a.size()), 64u);
  EXPECT_EQ(RandomBytes(b.data(), b.size()), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomBytes(nullptr, 8), 0u);
  EXPECT_EQ(RandomBytes(a.data(), 0), 0u);
}
