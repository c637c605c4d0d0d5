// The key blob parsers and builders alone: layouts written here field by field from OpenSSL keys,
// and every malformed or cut blob refused with its code before anything is read past its end.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <vector>

#include "csp/key_blobs.h"
#include "platform/capi.h"
#include "support/rsa_reference.h"

namespace r7k::csp {
namespace {

using namespace capi;
using Bytes = std::vector<uint8_t>;

// Appends v as four bytes, lowest first; for example 65537 becomes 01 00 01 00.
void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A big-endian number written little-endian into `size` bytes.
void PutNumber(Bytes& out, const Bytes& be, size_t size) {
  Bytes field(size, 0);
  std::reverse_copy(be.begin(), be.end(), field.begin());
  out.insert(out.end(), field.begin(), field.end());
}

// Left-pads a big-endian number with zeros to `size` bytes, the form the parsed parts are compared
// in.
Bytes Pad(const Bytes& be, size_t size) {
  Bytes out(size - be.size(), 0);
  out.insert(out.end(), be.begin(), be.end());
  return out;
}

template <class B>
Bytes Plain(const B& b) {
  return Bytes(b.begin(), b.end());
}

// Owns a freshly generated RSA key; Number returns one of its parameters as big-endian bytes.
struct OpenSslKey {
  explicit OpenSslKey(unsigned bits) : key(EVP_RSA_gen(bits)), bits(bits) {}
  ~OpenSslKey() { EVP_PKEY_free(key); }
  Bytes Number(const char* name) const { return test::BnBytes(key, name); }
  EVP_PKEY* key;
  unsigned bits;
};

// The private-key blob of an OpenSSL key, written here independently of the code under test.
Bytes PrivateBlobOf(const OpenSslKey& k, ALG_ID alg) {
  // The 8-byte header: type, version 2, two reserved zero bytes, then the algorithm. Magic, bit
  // length and exponent follow at offsets 8, 12 and 16, which the malformed rows below overwrite.
  Bytes b = {PRIVATEKEYBLOB, 2, 0, 0};
  PutLe32(b, alg);
  PutLe32(b, kRsaPrivateMagic);
  PutLe32(b, k.bits);
  PutLe32(b, 65537);
  // For 1024 bits the modulus and private exponent take 128 bytes and the five CRT fields 64 each,
  // so the blob is 20 + 2*128 + 5*64 = 596 bytes.
  const size_t full = k.bits / 8, half = k.bits / 16;
  // Fields go in this order: modulus, the two primes, the two CRT exponents, the coefficient, then
  // the private exponent.
  PutNumber(b, k.Number(OSSL_PKEY_PARAM_RSA_N), full);
  PutNumber(b, k.Number(OSSL_PKEY_PARAM_RSA_FACTOR1), half);
  PutNumber(b, k.Number(OSSL_PKEY_PARAM_RSA_FACTOR2), half);
  PutNumber(b, k.Number(OSSL_PKEY_PARAM_RSA_EXPONENT1), half);
  PutNumber(b, k.Number(OSSL_PKEY_PARAM_RSA_EXPONENT2), half);
  PutNumber(b, k.Number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1), half);
  PutNumber(b, k.Number(OSSL_PKEY_PARAM_RSA_D), full);
  return b;
}

// The same 20-byte prefix as the private blob followed only by the modulus: 148 bytes for a
// 1024-bit key.
Bytes PublicBlobOf(const OpenSslKey& k, ALG_ID alg) {
  Bytes b = {PUBLICKEYBLOB, 2, 0, 0};
  PutLe32(b, alg);
  PutLe32(b, kRsaPublicMagic);
  PutLe32(b, k.bits);
  PutLe32(b, 65537);
  PutNumber(b, k.Number(OSSL_PKEY_PARAM_RSA_N), k.bits / 8);
  return b;
}

// The algorithm at offset 4, the wrapping algorithm at offset 8, then 128 counting bytes as the
// wrapped key from offset 12.
Bytes SimpleBlob() {
  Bytes b = {SIMPLEBLOB, 2, 0, 0};
  PutLe32(b, CALG_3DES);
  PutLe32(b, CALG_RSA_KEYX);
  for (int i = 0; i < 128; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

// The length field at offset 8 is written apart from the key bytes that follow, so a blob can
// claim more than it carries. The bytes 0xA0, 0xA1, ... match the key used in the round trip
// below.
Bytes PlainBlob(uint32_t claimed, size_t actual) {
  Bytes b = {PLAINTEXTKEYBLOB, 2, 0, 0};
  PutLe32(b, CALG_AES_128);
  PutLe32(b, claimed);
  for (size_t i = 0; i < actual; ++i) b.push_back(static_cast<uint8_t>(0xA0 + i));
  return b;
}

// Runs every parser the blob's type has; the code of that parser.
uint32_t ParseAny(const Bytes& b, size_t length) {
  // An empty blob passes a null pointer and type 0, which lands in the plain-text parser.
  const uint8_t* data = b.empty() ? nullptr : b.data();
  const uint8_t type = b.empty() ? 0 : b[0];
  switch (type) {
    case PRIVATEKEYBLOB: {
      RsaPrivateKeyParts p;
      return ParsePrivateKeyBlob(data, length, p);
    }
    case PUBLICKEYBLOB: {
      RsaPublicKeyParts p;
      return ParsePublicKeyBlob(data, length, p);
    }
    case SIMPLEBLOB: {
      ALG_ID alg = 0;
      Bytes enc;
      return ParseSimpleBlob(data, length, alg, enc);
    }
    // Plain-text blobs and every unlisted type, opaque blobs included, reach this parser.
    default: {
      ALG_ID alg = 0;
      SecureBytes key;
      return ParsePlainTextKeyBlob(data, length, alg, key);
    }
  }
}

TEST(KeyBlobs, PrivateBlobsOfOpenSslKeysParseToTheirNumbersAndBuildBackTheSameBytes) {
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const OpenSslKey k(bits);
    const Bytes blob = PrivateBlobOf(k, CALG_RSA_SIGN);
    RsaPrivateKeyParts parts;
    ASSERT_EQ(ParsePrivateKeyBlob(blob.data(), blob.size(), parts), 0u);
    EXPECT_EQ(parts.algId, CALG_RSA_SIGN);
    EXPECT_EQ(parts.bitLength, bits);
    EXPECT_EQ(Plain(parts.modulus), Pad(k.Number(OSSL_PKEY_PARAM_RSA_N), bits / 8));
    EXPECT_EQ(Plain(parts.privateExponent), Pad(k.Number(OSSL_PKEY_PARAM_RSA_D), bits / 8));
    EXPECT_EQ(Plain(parts.prime1), Pad(k.Number(OSSL_PKEY_PARAM_RSA_FACTOR1), bits / 16));
    EXPECT_EQ(Plain(parts.prime2), Pad(k.Number(OSSL_PKEY_PARAM_RSA_FACTOR2), bits / 16));
    EXPECT_EQ(Plain(parts.exponent1), Pad(k.Number(OSSL_PKEY_PARAM_RSA_EXPONENT1), bits / 16));
    EXPECT_EQ(Plain(parts.exponent2), Pad(k.Number(OSSL_PKEY_PARAM_RSA_EXPONENT2), bits / 16));
    EXPECT_EQ(Plain(parts.coefficient), Pad(k.Number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1), bits / 16));
    // 65537 as four big-endian bytes.
    EXPECT_EQ(parts.publicExponent, (SecureBytes{0, 1, 0, 1}));
    EXPECT_EQ(Plain(BuildPrivateKeyBlob(parts)), blob);
    // 596 bytes for 1024 bits, as traced in PrivateBlobOf.
    EXPECT_EQ(PrivateKeyBlobSize(bits), blob.size());
  }
}

TEST(KeyBlobs, PublicBlobsRoundTripAndStateTheModulusLength) {
  const OpenSslKey k(1024);
  const Bytes n = k.Number(OSSL_PKEY_PARAM_RSA_N);
  const Bytes built = BuildPublicKeyBlob(CALG_RSA_KEYX, n.data(), n.size(), 65537);
  EXPECT_EQ(built, PublicBlobOf(k, CALG_RSA_KEYX));
  RsaPublicKeyParts parts;
  ASSERT_EQ(ParsePublicKeyBlob(built.data(), built.size(), parts), 0u);
  EXPECT_EQ(parts.modulus, n);
  EXPECT_EQ(parts.publicExponent, (Bytes{0, 1, 0, 1}));
  EXPECT_EQ(parts.bitLength, 1024u);
  // Bytes after the blob are not looked at.
  Bytes longer = built;
  longer.push_back(0xEE);
  EXPECT_EQ(ParsePublicKeyBlob(longer.data(), longer.size(), parts), 0u);
}

TEST(KeyBlobs, SimpleAndPlainTextBlobsRoundTrip) {
  const Bytes encrypted = {1, 2, 3, 4, 5};
  const Bytes simple = BuildSimpleBlob(CALG_RC2, encrypted.data(), encrypted.size());
  // The header, then the key's and the wrapping algorithm's identifiers as four little-endian
  // bytes each, then the encrypted bytes unchanged.
  EXPECT_EQ(simple, (Bytes{1, 2, 0, 0, 0x02, 0x66, 0, 0, 0x00, 0xA4, 0, 0, 1, 2, 3, 4, 5}));
  ALG_ID alg = 0;
  Bytes back;
  ASSERT_EQ(ParseSimpleBlob(simple.data(), simple.size(), alg, back), 0u);
  EXPECT_EQ(alg, CALG_RC2);
  EXPECT_EQ(back, encrypted);

  const uint8_t key[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  const SecureBytes plain = BuildPlainTextKeyBlob(CALG_AES_128, key, sizeof key);
  // The builder's output matches the hand-written blob claiming 16 bytes and carrying 16.
  EXPECT_EQ(Plain(plain), PlainBlob(16, 16));
  SecureBytes value;
  ASSERT_EQ(ParsePlainTextKeyBlob(plain.data(), plain.size(), alg, value), 0u);
  EXPECT_EQ(alg, CALG_AES_128);
  EXPECT_EQ(Plain(value), Bytes(key, key + 16));
}

TEST(KeyBlobs, MalformedBlobsAreRefusedWithTheirCodes) {
  const OpenSslKey k(1024);
  const Bytes priv = PrivateBlobOf(k, CALG_RSA_KEYX);
  const Bytes pub = PublicBlobOf(k, CALG_RSA_SIGN);
  const Bytes simple = SimpleBlob();
  const Bytes plain = PlainBlob(0, 0);
  // Returns a copy of b with `bytes` written at offset `at`, leaving the length unchanged.
  auto with = [](Bytes b, size_t at, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<ptrdiff_t>(at));
    return b;
  };
  struct Row {
    const char* what;
    Bytes blob;
    uint32_t code;
  };
  // Each row breaks one field of an otherwise good blob. The reserved row writes 0x0100 into bytes
  // 2 and 3. The zero-exponent rows clear the three low bytes of 65537, whose fourth byte is
  // already zero. The huge bit lengths are multiples of 16 and 8, so the divisibility checks alone
  // do not refuse them. The simple rows cut at 12 and 10 bytes, with the key and then part of the
  // wrapping algorithm gone.
  const Row rows[] = {
      {"short header", Bytes(priv.begin(), priv.begin() + 7), NTE_BAD_DATA},
      {"empty", Bytes{}, NTE_BAD_DATA},
      {"version 3", with(priv, 1, {3}), NTE_BAD_VER},
      {"reserved", with(pub, 2, {0, 1}), NTE_BAD_VER},
      {"private magic RSA1", with(priv, 8, {'R', 'S', 'A', '1'}), NTE_BAD_DATA},
      {"public magic RSA2", with(pub, 8, {'R', 'S', 'A', '2'}), NTE_BAD_DATA},
      {"private bitlen 1032", with(priv, 12, {0x08, 0x04}), NTE_BAD_DATA},
      {"private bitlen 1000 (not x16)", with(priv, 12, {0xE8, 0x03}), NTE_BAD_DATA},
      {"public bitlen 1020 (not x8)", with(pub, 12, {0xFC, 0x03}), NTE_BAD_DATA},
      {"public bitlen 0", with(pub, 12, {0, 0}), NTE_BAD_DATA},
      {"private exponent 0", with(priv, 16, {0, 0, 0}), NTE_BAD_DATA},
      {"public exponent 0", with(pub, 16, {0, 0, 0}), NTE_BAD_DATA},
      {"private bitlen huge", with(priv, 12, {0xF0, 0xFF, 0xFF, 0xFF}), NTE_BAD_DATA},
      {"public bitlen huge", with(pub, 12, {0xF8, 0xFF, 0xFF, 0xFF}), NTE_BAD_DATA},
      {"private DH algorithm", with(priv, 4, {0x02, 0xAA}), NTE_BAD_ALGID},
      {"public 3DES algorithm", with(pub, 4, {0x03, 0x66}), NTE_BAD_ALGID},
      {"simple wrapped by a signature key", with(simple, 8, {0x00, 0x24}), NTE_BAD_ALGID},
      {"simple without a key", Bytes(simple.begin(), simple.begin() + 12), NTE_BAD_DATA},
      {"simple without its wrapping algorithm", Bytes(simple.begin(), simple.begin() + 10), NTE_BAD_DATA},
      {"plain length beyond the blob", PlainBlob(17, 16), NTE_BAD_DATA},
      {"plain length far beyond", PlainBlob(0xFFFFFFFF, 16), NTE_BAD_DATA},
      {"plain without a length", Bytes(plain.begin(), plain.begin() + 11), NTE_BAD_DATA},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ParseAny(row.blob, row.blob.size()), row.code) << row.what;
  }
  // The parsers refuse a blob of another type.
  RsaPublicKeyParts p;
  EXPECT_EQ(ParsePublicKeyBlob(priv.data(), priv.size(), p), NTE_BAD_TYPE);
  SecureBytes key;
  ALG_ID alg = 0;
  // A good plain-text blob with only its type byte changed.
  const Bytes opaque = with(PlainBlob(16, 16), 0, {OPAQUEKEYBLOB});
  EXPECT_EQ(ParsePlainTextKeyBlob(opaque.data(), opaque.size(), alg, key), NTE_BAD_TYPE);
}

// Every cut of a good blob fails; the sanitizers see that none reads past the length it got.
TEST(KeyBlobs, EveryCutBlobIsRefused) {
  const OpenSslKey k(1024);
  // Each good blob must parse whole before its cuts are tried.
  for (const Bytes& full : {PrivateBlobOf(k, CALG_RSA_KEYX), PublicBlobOf(k, CALG_RSA_KEYX), PlainBlob(16, 16)}) {
    ASSERT_EQ(ParseAny(full, full.size()), 0u);
    for (size_t n = 0; n < full.size(); ++n) {
      // A copy of exactly n bytes, so that any read beyond them is caught.
      const Bytes cut(full.begin(), full.begin() + static_cast<ptrdiff_t>(n));
      // At n = 0 the cut is empty and would pass a null pointer with type 0. Passing the full blob
      // with length 0 keeps the type byte, so the blob's own parser sees zero bytes.
      ASSERT_EQ(ParseAny(cut.empty() ? full : cut, n), NTE_BAD_DATA) << int{full[0]} << " cut at " << n;
    }
  }
}

TEST(KeyBlobs, PublicExponentValues) {
  struct Row {
    Bytes be;
    bool ok;
    uint32_t value;
  };
  // Leading zero bytes are allowed. Five significant bytes exceed 32 bits and are refused. An
  // empty or all-zero exponent is refused.
  const Row rows[] = {{{0x01, 0x00, 0x01}, true, 65537},
                      {{0x00, 0x01, 0x00, 0x01}, true, 65537},
                      {{0x00, 0x00, 0x00, 0x00, 0x03}, true, 3},
                      {{0x01, 0x00, 0x00, 0x00, 0x01}, false, 0},
                      {{}, false, 0},
                      {{0x00, 0x00}, false, 0}};
  for (const Row& row : rows) {
    uint32_t v = 0;
    EXPECT_EQ(PublicExponentValue(row.be.data(), row.be.size(), v), row.ok);
    if (row.ok) {
      EXPECT_EQ(v, row.value);
    }
  }
}

TEST(KeyBlobs, PrivateBlobBuilderRefusesNumbersThatDoNotFit) {
  const OpenSslKey k(1024);
  const Bytes blob = PrivateBlobOf(k, CALG_RSA_KEYX);
  RsaPrivateKeyParts parts;
  ASSERT_EQ(ParsePrivateKeyBlob(blob.data(), blob.size(), parts), 0u);
  RsaPrivateKeyParts tooLong = parts;
  // For 1024 bits a prime now has 65 significant bytes against its 64-byte field.
  tooLong.prime1.insert(tooLong.prime1.begin(), 0x01);
  EXPECT_TRUE(BuildPrivateKeyBlob(tooLong).empty());
  RsaPrivateKeyParts odd = parts;
  // 1000 is not a multiple of 16, so the half-size fields have no whole byte count.
  odd.bitLength = 1000;
  EXPECT_TRUE(BuildPrivateKeyBlob(odd).empty());
  // Leading zero bytes do not count against a field.
  RsaPrivateKeyParts padded = parts;
  padded.modulus.insert(padded.modulus.begin(), {0, 0});
  EXPECT_EQ(Plain(BuildPrivateKeyBlob(padded)), blob);
}

}  // namespace
}  // namespace r7k::csp
