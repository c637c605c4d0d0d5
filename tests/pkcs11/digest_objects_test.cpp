// The digest objects: published vectors, the length each one answers, and the rules of Final and
// Update that the session's digest operation relies on.
#include <gtest/gtest.h>

#include <string>

#include "key_test_util.h"
#include "pkcs11/digest_objects.h"

using namespace r7k;
using test::Bytes;
using test::ToHex;

namespace {

// Runs one digest in a single update. The output buffer has 8 extra guard bytes of 0xEE, which
// must stay untouched, so exactly the announced length is written. An unknown mechanism gives an
// empty result.
Bytes Digest(CK_MECHANISM_TYPE mech, const std::string& text) {
  auto d = CreateDigestObject(mech);
  EXPECT_TRUE(d);
  if (!d) return {};
  EXPECT_EQ(d->Init(), CKR_OK);
  EXPECT_EQ(d->Update(reinterpret_cast<const uint8_t*>(text.data()), text.size()), CKR_OK);
  // For SHA-256 the buffer is 40 bytes, with the guard bytes at offsets 32 to 39.
  Bytes out(d->GetDigestLength() + 8, 0xEE);
  EXPECT_EQ(d->Final(out.data()), CKR_OK);
  // Exactly the announced length is written.
  for (size_t i = d->GetDigestLength(); i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << mech;
  out.resize(d->GetDigestLength());
  return out;
}

}  // namespace

TEST(DigestObjects, PublishedVectors) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    size_t length;
    const char* text;
    const char* digest;
  };
  // One million 'a' characters, the long message case for SHA-256.
  const std::string million(1000000, 'a');
  const Case cases[] = {
      // RFC 1319
      {CKM_MD2, 16, "", "8350e5a3e24c153df2275c9f80692773"},
      {CKM_MD2, 16, "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {CKM_MD2, 16, "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {CKM_MD2, 16, "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {CKM_MD2, 16, "abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
      {CKM_MD2, 16, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "d5976f79d83d3a0dc9806c3c66f3efd8"},
      // RFC 1321
      {CKM_MD5, 16, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {CKM_MD5, 16, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {CKM_MD5, 16, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      // FIPS 180
      {CKM_SHA_1, 20, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {CKM_SHA_1, 20, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CKM_SHA_1, 20, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {CKM_SHA224, 28, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {CKM_SHA224, 28, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {CKM_SHA256, 32, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {CKM_SHA256, 32, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {CKM_SHA256, 32, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {CKM_SHA256, 32, million.c_str(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {CKM_SHA384, 48, "",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {CKM_SHA384, 48, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {CKM_SHA512, 64, "",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f"
       "63b931bd47417a81a538327af927da3e"},
      {CKM_SHA512, 64, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters of the text go into the trace, so the million-character case
    // stays readable.
    SCOPED_TRACE(std::to_string(c.mech) + " \"" + std::string(c.text).substr(0, 20) + "\"");
    auto d = CreateDigestObject(c.mech);
    ASSERT_TRUE(d);
    // The announced length is checked on a fresh object, before any data is given.
    EXPECT_EQ(d->GetDigestLength(), c.length);
    EXPECT_EQ(ToHex(Digest(c.mech, c.text)), c.digest);
  }
}

TEST(DigestObjects, FactoryNamesAndUnknownMechanisms) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    const char16_t* name;
  };
  const Case cases[] = {{CKM_MD2, u"MD2 Object"},        {CKM_MD5, u"MD5 Object"},
                        {CKM_SHA_1, u"SHA-1 Object"},    {CKM_SHA224, u"SHA-224 Object"},
                        {CKM_SHA256, u"SHA-256 Object"}, {CKM_SHA384, u"SHA-384 Object"},
                        {CKM_SHA512, u"SHA-512 Object"}};
  for (const Case& c : cases) {
    auto d = CreateDigestObject(c.mech);
    ASSERT_TRUE(d) << c.mech;
    EXPECT_EQ(d->GetClassName(), c.name) << c.mech;
    EXPECT_TRUE(IsDigestMechanism(c.mech));
  }
  // HMAC, plain RSA, a combined hash-and-sign mechanism and RIPEMD-160 get no digest object, and
  // IsDigestMechanism agrees with the factory for each of them.
  for (CK_MECHANISM_TYPE m : {CKM_MD5_HMAC, CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RIPEMD160}) {
    EXPECT_FALSE(CreateDigestObject(m)) << m;
    EXPECT_FALSE(IsDigestMechanism(m)) << m;
  }
}

TEST(DigestObjects, FinalWithoutOutputEmptyUpdatesPartsAndReuse) {
  const std::string text = "The quick brown fox jumps over the lazy dog, again and again and again.";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (CK_MECHANISM_TYPE mech : {CKM_MD2, CKM_MD5, CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512}) {
    SCOPED_TRACE(mech);
    const Bytes whole = Digest(mech, text);
    auto d = CreateDigestObject(mech);
    // Nothing runs before Init.
    EXPECT_EQ(d->Update(bytes, 1), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(d->Init(), CKR_OK);
    // A null pointer with a non-zero length is refused.
    EXPECT_EQ(d->Update(nullptr, 3), CKR_ARGUMENTS_BAD);
    // Pieces of every size, empty updates and a Final without output in between change nothing.
    for (size_t at = 0, step = 1; at < text.size(); at += step, ++step) {
      const size_t n = std::min(step, text.size() - at);
      ASSERT_EQ(d->Update(bytes + at, n), CKR_OK);
      ASSERT_EQ(d->Update(bytes, 0), CKR_OK);
      ASSERT_EQ(d->Update(nullptr, 0), CKR_OK);
      // A Final without output is accepted mid-stream and leaves the digest running, as the
      // comparison with whole below shows.
      ASSERT_EQ(d->Final(nullptr), CKR_OK);
    }
    Bytes out(d->GetDigestLength());
    ASSERT_EQ(d->Final(out.data()), CKR_OK);
    EXPECT_EQ(out, whole);
    // Ended: a second Final has nothing to finish; Init starts afresh.
    EXPECT_EQ(d->Final(out.data()), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(d->Init(), CKR_OK);
    ASSERT_EQ(d->Update(bytes, 5), CKR_OK);
    ASSERT_EQ(d->Init(), CKR_OK);  // a running digest is dropped
    ASSERT_EQ(d->Update(bytes, text.size()), CKR_OK);
    ASSERT_EQ(d->Final(out.data()), CKR_OK);
    EXPECT_EQ(out, whole);
  }
}
