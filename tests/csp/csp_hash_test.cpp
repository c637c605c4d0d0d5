// The provider's hash objects through the entry points: every algorithm against an independent
// digest, the rules of a hash's state and parameters, handles, and the HMAC over a secret key of
// the token.
#include <gtest/gtest.h>
#include <mbedtls/md2.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "csp/csp_context.h"
#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "support/csp_fixture.h"

namespace r7k {
namespace {

using namespace capi;
using test::CspCall;
using test::CspFixture;
using Bytes = std::vector<uint8_t>;

// Deterministic filler where byte i is (i*31+7) mod 256, so a run starts 7, 38, 69. Any length
// gives the same bytes on every run, and the pattern repeats only every 256 bytes, which makes
// cuts at block edges meaningful.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// The bytes of a C string without its terminating zero, so "abc" gives three bytes and "" gives
// none.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Reads two hex digits per byte, so "8350" gives {0x83, 0x50}; the i + 1 < size bound drops an odd
// trailing digit.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Reference digest from OpenSSL by algorithm name; the buffer is sized for the largest digest and
// then cut to the length EVP_Digest reports, for example 20 for "SHA1". A failed call is recorded
// as a test failure but the bytes are still returned.
Bytes EvpDigest(const char* name, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr), 1) << name;
  out.resize(n);
  return out;
}

// Reference MD2 through mbedTLS; the result is always 16 bytes.
Bytes Md2(const Bytes& data) {
  Bytes out(16);
  EXPECT_EQ(mbedtls_md2_ret(data.data(), data.size(), out.data()), 0);
  return out;
}

// HMAC of RFC 2104 over MD2, written out here: OpenSSL has no MD2 to check against.
Bytes HmacMd2(Bytes key, const Bytes& data) {
  // Keys longer than 64 bytes are first replaced by their 16-byte MD2 digest, and every key is
  // then zero-padded to 64. The 65-byte MD2 row of the HMAC test reaches this branch.
  if (key.size() > 64) key = Md2(key);
  key.resize(64, 0);
  // The key XORed with 0x36 and with 0x5C gives the inner and outer pads; the result is MD2(outer
  // pad || MD2(inner pad || data)).
  Bytes inner(64), outer(64);
  for (size_t i = 0; i < 64; ++i) {
    inner[i] = key[i] ^ 0x36;
    outer[i] = key[i] ^ 0x5C;
  }
  inner.insert(inner.end(), data.begin(), data.end());
  const Bytes innerHash = Md2(inner);
  outer.insert(outer.end(), innerHash.begin(), innerHash.end());
  return Md2(outer);
}

class CspHashTest : public CspFixture {
 protected:
  HCRYPTPROV VerifyContext() { return Context(nullptr, CRYPT_VERIFYCONTEXT); }

  // Creates a hash and reports a failure together with the algorithm and error code; the handle
  // starts at 0, which the caller sees if creation fails.
  HCRYPTHASH NewHash(HCRYPTPROV h, ALG_ID alg, HCRYPTKEY key = 0) {
    HCRYPTHASH hash = 0;
    const CspCall call = Run(CPCreateHash(h, alg, key, 0, &hash));
    EXPECT_TRUE(call.ok) << std::hex << alg << " " << call.error;
    return hash;
  }

  // HP_HASHVAL by the two-call rule; the error of the second call when it fails.
  static Bytes Value(HCRYPTPROV h, HCRYPTHASH hash, DWORD* error = nullptr) {
    // The first call passes a null buffer and only asks for the length.
    DWORD len = 0;
    if (!CPGetHashParam(h, hash, HP_HASHVAL, nullptr, &len, 0)) {
      if (error) *error = R7K_GetLastError();
      return {};
    }
    // The buffer is three bytes longer than asked and filled with 0xEE, and the length passed in
    // is the whole buffer. The call must therefore write back the true length: for SHA-1 it passes
    // 23 and expects 20, and the resize drops the padding.
    Bytes out(len + 3, 0xEE);
    len = static_cast<DWORD>(out.size());
    if (!CPGetHashParam(h, hash, HP_HASHVAL, out.data(), &len, 0)) {
      if (error) *error = R7K_GetLastError();
      return {};
    }
    out.resize(len);
    return out;
  }

  // Reads a four-byte parameter and assembles it little-endian, so bytes {0x10, 0x00, 0x00, 0x00}
  // give 16. b[3] is widened to DWORD before the 24-bit shift so that a high bit cannot land in an
  // int's sign bit.
  static DWORD DwordParam(HCRYPTPROV h, HCRYPTHASH hash, DWORD param) {
    BYTE b[4] = {};
    DWORD len = 4;
    EXPECT_TRUE(CPGetHashParam(h, hash, param, b, &len, 0));
    EXPECT_EQ(len, 4u);
    return b[0] | (b[1] << 8) | (b[2] << 16) | (DWORD(b[3]) << 24);
  }

  // A secret-key object of the slot, made as a PKCS#11 application of this process would.
  CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const Bytes& value) {
    // Builds a secret key with CKA_TOKEN and CKA_PRIVATE false. It is created directly on slot 1
    // under the slot lock, and its object handle is what CPCreateHash takes as the HMAC key. A
    // missing slot gives handle 0.
    CSlot* slot = SlotOf(1);
    EXPECT_NE(slot, nullptr);
    if (slot == nullptr) return 0;
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CSlotLockGuard guard(*slot);
    CK_OBJECT_HANDLE handle = 0;
    EXPECT_EQ(slot->CreateObject(templ, 5, &handle, 0, true), CKR_OK) << type;
    return handle;
  }

  // Fills HMAC_INFO and passes its address as the parameter bytes. Empty strings become null
  // pointers with zero length, so the default call sets only the inner algorithm.
  static CspCall SetHmacInfo(HCRYPTPROV h, HCRYPTHASH hash, ALG_ID inner, const Bytes& innerString = {},
                             const Bytes& outerString = {}) {
    HMAC_INFO info{};
    info.HashAlgid = inner;
    info.pbInnerString = innerString.empty() ? nullptr : const_cast<uint8_t*>(innerString.data());
    info.cbInnerString = static_cast<DWORD>(innerString.size());
    info.pbOuterString = outerString.empty() ? nullptr : const_cast<uint8_t*>(outerString.data());
    info.cbOuterString = static_cast<DWORD>(outerString.size());
    return Run(CPSetHashParam(h, hash, HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&info), 0));
  }

  // Counts the hashes the context owns, through the library registry's test accessor; h must name
  // a live context.
  static size_t HashCount(HCRYPTPROV h) {
    return GetLibraryContext().GetCspContextRegistry().Find(h)->HashCountForTesting();
  }
};

// Every plain algorithm, fed in pieces cut at block edges and odd places, against OpenSSL's digest
// of the whole data.
TEST_F(CspHashTest, DigestsMatchOpenSslWhateverTheSplit) {
  const HCRYPTPROV h = VerifyContext();
  const Bytes data = Pattern(1000);
  struct Row {
    ALG_ID alg;
    const char* name;
    DWORD size;
  };
  const Row rows[] = {{CALG_MD5, "MD5", 16},
                      {CALG_SHA1, "SHA1", 20},
                      {CALG_SHA_256, "SHA256", 32},
                      {CALG_SHA_384, "SHA384", 48},
                      {CALG_SHA_512, "SHA512", 64}};
  // Each list holds rising cut offsets. The data go in as the pieces between cuts plus the tail,
  // so {} is one call, {0} starts with an empty call, {63, 64} feeds 63, 1 and 936 bytes, and
  // {1000} ends with an empty call.
  const std::vector<std::vector<size_t>> splits = {{}, {0}, {1}, {63, 64}, {64}, {65, 129, 500}, {999}, {1000}};
  for (const Row& row : rows) {
    const Bytes expected = EvpDigest(row.name, data);
    for (const auto& cuts : splits) {
      const HCRYPTHASH hash = NewHash(h, row.alg);
      size_t at = 0;
      for (size_t cut : cuts) {
        ASSERT_TRUE(CPHashData(h, hash, data.data() + at, static_cast<DWORD>(cut - at), 0));
        at = cut;
      }
      ASSERT_TRUE(CPHashData(h, hash, data.data() + at, static_cast<DWORD>(data.size() - at), 0));
      // Reading HP_ALGID and HP_HASHSIZE comes before HP_HASHVAL; the value read is compared with
      // OpenSSL's single-pass digest.
      EXPECT_EQ(DwordParam(h, hash, HP_ALGID), row.alg);
      EXPECT_EQ(DwordParam(h, hash, HP_HASHSIZE), row.size);
      EXPECT_EQ(Value(h, hash), expected) << row.name << " cut in " << cuts.size() + 1;
      EXPECT_TRUE(CPDestroyHash(h, hash));
    }
    // Nothing hashed at all is the digest of no data.
    const HCRYPTHASH empty = NewHash(h, row.alg);
    EXPECT_EQ(Value(h, empty), EvpDigest(row.name, {})) << row.name;
  }
}

TEST_F(CspHashTest, Md2GivesTheValuesOfItsDefinition) {
  const HCRYPTPROV h = VerifyContext();
  // The known MD2 values for these strings, from the empty string up to an 80-byte text spanning
  // several 16-byte blocks.
  const std::pair<const char*, const char*> vectors[] = {
      {"", "8350e5a3e24c153df2275c9f80692773"},
      {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "d5976f79d83d3a0dc9806c3c66f3efd8"},
  };
  for (const auto& [text, hex] : vectors) {
    const Bytes data = Text(text);
    // Whole, and in two pieces cut at 17 (MD2's block is 16 bytes).
    for (size_t cut : {data.size(), std::min<size_t>(17, data.size())}) {
      const HCRYPTHASH hash = NewHash(h, CALG_MD2);
      ASSERT_TRUE(CPHashData(h, hash, data.data(), static_cast<DWORD>(cut), 0));
      ASSERT_TRUE(CPHashData(h, hash, data.data() + cut, static_cast<DWORD>(data.size() - cut), 0));
      EXPECT_EQ(Value(h, hash), Hex(hex)) << '"' << text << "\" cut at " << cut;
      EXPECT_EQ(DwordParam(h, hash, HP_HASHSIZE), 16u);
    }
  }
}

// Reading HP_HASHVAL finalises the hash. Further data, even an empty call, and setting HP_HASHVAL
// all give NTE_BAD_HASH_STATE, and a second read returns the same digest.
TEST_F(CspHashTest, AFixedValueTakesNoMoreDataAndStaysTheSame) {
  const HCRYPTPROV h = VerifyContext();
  const Bytes data = Pattern(100);
  const HCRYPTHASH hash = NewHash(h, CALG_SHA1);
  ASSERT_TRUE(CPHashData(h, hash, data.data(), 100, 0));
  const Bytes first = Value(h, hash);
  EXPECT_EQ(first, EvpDigest("SHA1", data));
  EXPECT_EQ(Run(CPHashData(h, hash, data.data(), 1, 0)).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Run(CPHashData(h, hash, nullptr, 0, 0)).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Run(CPSetHashParam(h, hash, HP_HASHVAL, Pattern(20).data(), 0)).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Value(h, hash), first);

  // HP_HASHVAL on a fresh hash is the value from then on, and no data follows it.
  const HCRYPTHASH set = NewHash(h, CALG_MD5);
  const Bytes chosen = Pattern(16);
  // Setting HP_HASHVAL on a hash that has taken no data fixes its value to these 16 bytes. Later
  // data are refused and the read returns exactly what was set.
  ASSERT_TRUE(CPSetHashParam(h, set, HP_HASHVAL, chosen.data(), 0));
  EXPECT_EQ(Run(CPHashData(h, set, data.data(), 5, 0)).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Value(h, set), chosen);
}

TEST_F(CspHashTest, ParametersFollowTheSizeRules) {
  const HCRYPTPROV h = VerifyContext();
  const HCRYPTHASH hash = NewHash(h, CALG_SHA_256);
  BYTE buffer[64];
  struct Row {
    DWORD param;
    DWORD given;
    DWORD expectedLen;
    DWORD error;  // 0: succeeds
  };
  // Each row gives the length passed in, the length expected back and the error. A short buffer
  // gives ERROR_MORE_DATA with the needed size (31 becomes 32 for SHA-256). A parameter that
  // cannot be read gives NTE_BAD_TYPE and leaves the length as passed, 64.
  const Row rows[] = {
      {HP_ALGID, 3, 4, ERROR_MORE_DATA},
      {HP_HASHSIZE, 0, 4, ERROR_MORE_DATA},
      {HP_HASHVAL, 31, 32, ERROR_MORE_DATA},
      {HP_ALGID, 64, 4, 0},
      {HP_HASHVAL, 64, 32, 0},
      {HP_HMAC_INFO, 64, 64, NTE_BAD_TYPE},
      {3, 64, 64, NTE_BAD_TYPE},
      {HP_TLS1PRF_LABEL, 64, 64, NTE_BAD_TYPE},
  };
  for (const Row& row : rows) {
    DWORD len = row.given;
    const CspCall call = Run(CPGetHashParam(h, hash, row.param, buffer, &len, 0));
    EXPECT_EQ(call.ok, row.error == 0) << row.param << "/" << row.given;
    if (row.error != 0) {
      EXPECT_EQ(call.error, row.error) << row.param << "/" << row.given;
    }
    EXPECT_EQ(len, row.expectedLen) << row.param << "/" << row.given;
  }
  // A short buffer does not fix the value: data are still taken after it.
  const HCRYPTHASH fresh = NewHash(h, CALG_SHA1);
  const Bytes five = Pattern(5);
  DWORD len = 5;
  // Five bytes is too short for SHA-1's 20. Neither this failure nor the null-buffer query below
  // finalises the hash, which is why both following data calls succeed.
  EXPECT_EQ(Run(CPGetHashParam(h, fresh, HP_HASHVAL, buffer, &len, 0)).error, ERROR_MORE_DATA);
  EXPECT_TRUE(CPHashData(h, fresh, five.data(), 5, 0));
  // A size query with a null buffer neither.
  EXPECT_TRUE(CPGetHashParam(h, fresh, HP_HASHVAL, nullptr, &len, 0));
  EXPECT_EQ(len, 20u);
  EXPECT_TRUE(CPHashData(h, fresh, five.data(), 5, 0));

  // HP_ALGID and unknown parameters cannot be set, and a null length pointer is refused before the
  // parameter is looked at.
  EXPECT_EQ(Run(CPSetHashParam(h, hash, HP_ALGID, buffer, 0)).error, NTE_BAD_TYPE);
  EXPECT_EQ(Run(CPSetHashParam(h, hash, 99, nullptr, 0)).error, NTE_BAD_TYPE);
  EXPECT_EQ(Run(CPGetHashParam(h, hash, HP_HASHVAL, buffer, nullptr, 0)).error, ERROR_INVALID_PARAMETER);
  // An HMAC's algorithm is not for a plain hash, whose running digest stays.
  EXPECT_EQ(SetHmacInfo(h, fresh, CALG_SHA1).error, NTE_BAD_TYPE);
  // The reference covers both five-byte calls, proving the refused HMAC setup did not reset or
  // finalise the running digest.
  Bytes twice = five;
  twice.insert(twice.end(), five.begin(), five.end());
  EXPECT_EQ(Value(h, fresh), EvpDigest("SHA1", twice));
}

// An SSL3 SHA-MD5 hash never takes data. Its 36-byte value exists only once set through
// HP_HASHVAL; reading it before that fails, and once set it cannot be set again.
TEST_F(CspHashTest, Ssl3ShaMd5TakesOnlyItsThirtySixBytes) {
  const HCRYPTPROV h = VerifyContext();
  const HCRYPTHASH hash = NewHash(h, CALG_SSL3_SHAMD5);
  const Bytes value = Pattern(36);
  EXPECT_EQ(Run(CPHashData(h, hash, value.data(), 36, 0)).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(DwordParam(h, hash, HP_HASHSIZE), 36u);
  DWORD error = 0;
  EXPECT_TRUE(Value(h, hash, &error).empty());
  EXPECT_EQ(error, NTE_BAD_HASH_STATE);
  ASSERT_TRUE(CPSetHashParam(h, hash, HP_HASHVAL, value.data(), 0));
  EXPECT_EQ(Value(h, hash), value);
  EXPECT_EQ(Run(CPSetHashParam(h, hash, HP_HASHVAL, Pattern(36).data(), 0)).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Run(CPHashData(h, hash, value.data(), 1, 0)).error, NTE_BAD_HASH_STATE);
}

TEST_F(CspHashTest, CreateHashRefusesWhatItCannotMakeWithNteFail) {
  const HCRYPTPROV h = VerifyContext();
  struct Row {
    ALG_ID alg;
    HCRYPTKEY key;
  };
  // Algorithms the provider will not create, and key arguments it rejects: a key with a plain hash
  // or SSL3 hash, and HMAC with no key, a public pseudo-key or an unknown handle.
  const Row rows[] = {{CALG_MAC, 0},
                      {CALG_MD4, 0},
                      {CALG_TLS1PRF, 0},
                      {0, 0},
                      {CALG_RC4, 0},
                      {CALG_SHA1, 5},
                      {CALG_SSL3_SHAMD5, 1},
                      {CALG_HMAC, 0},
                      {CALG_HMAC, kSignaturePublicPseudoKey},
                      {CALG_HMAC, kExchangePublicPseudoKey},
                      {CALG_HMAC, 7}};
  for (const Row& row : rows) {
    // The output is preset to 0x1234 to show that a failed create leaves it untouched, and the
    // count below shows no hash was registered.
    HCRYPTHASH hash = 0x1234;
    const CspCall call = Run(CPCreateHash(h, row.alg, row.key, 0, &hash));
    EXPECT_FALSE(call.ok) << std::hex << row.alg << "/" << row.key;
    EXPECT_EQ(call.error, NTE_FAIL) << std::hex << row.alg << "/" << row.key;
    EXPECT_EQ(hash, 0x1234u);
  }
  EXPECT_EQ(HashCount(h), 0u);
  HCRYPTHASH hash = 0;
  // An unknown provider handle answers NTE_BAD_UID instead of NTE_FAIL, so the handle is checked
  // before the algorithm.
  EXPECT_EQ(Run(CPCreateHash(0xBAD, CALG_SHA1, 0, 0, &hash)).error, NTE_BAD_UID);
}

// Hash handles are drawn from one counter of the process: never 0, never given twice, and known
// only to the context that made them.
TEST_F(CspHashTest, HandlesBelongToTheirContextAndNeverComeBack) {
  const HCRYPTPROV a = VerifyContext();
  const HCRYPTPROV b = VerifyContext();
  const HCRYPTHASH mine = NewHash(a, CALG_SHA1);
  const HCRYPTHASH dead = NewHash(a, CALG_MD5);
  ASSERT_TRUE(CPDestroyHash(a, dead));
  std::set<HCRYPTHASH> seen = {mine, dead};
  // Hashes alternate between the two contexts and each is destroyed at once. The set holds every
  // handle given so far, including the destroyed one, so any reuse fails the insert.
  for (int i = 0; i < 200; ++i) {
    const HCRYPTHASH fresh = NewHash(i % 2 ? a : b, CALG_MD5);
    EXPECT_NE(fresh, 0u);
    EXPECT_TRUE(seen.insert(fresh).second) << "handle given twice: " << fresh;
    EXPECT_TRUE(CPDestroyHash(i % 2 ? a : b, fresh));
  }
  const Bytes data = Pattern(8);
  BYTE buffer[64];
  DWORD len = sizeof buffer;
  DWORD sigLen = sizeof buffer;
  struct Row {
    const char* what;
    HCRYPTPROV prov;
    HCRYPTHASH hash;
  };
  // Each row is refused by every hash call with NTE_BAD_UID: a hash of the other context, a
  // destroyed hash, and handle 0.
  const Row rows[] = {{"another context's hash", b, mine}, {"a destroyed hash", a, dead}, {"handle 0", a, 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(Run(CPHashData(row.prov, row.hash, data.data(), 8, 0)).error, NTE_BAD_UID) << row.what;
    EXPECT_EQ(Run(CPGetHashParam(row.prov, row.hash, HP_ALGID, buffer, &len, 0)).error, NTE_BAD_UID) << row.what;
    EXPECT_EQ(Run(CPSetHashParam(row.prov, row.hash, HP_HASHVAL, buffer, 0)).error, NTE_BAD_UID) << row.what;
    EXPECT_EQ(Run(CPSignHash(row.prov, row.hash, AT_SIGNATURE, nullptr, 0, buffer, &sigLen)).error, NTE_BAD_UID)
        << row.what;
    EXPECT_EQ(Run(CPVerifySignature(row.prov, row.hash, buffer, 64, kSignaturePublicPseudoKey, nullptr, 0)).error,
              NTE_BAD_UID)
        << row.what;
    EXPECT_EQ(Run(CPDestroyHash(row.prov, row.hash)).error, NTE_BAD_UID) << row.what;
  }
  // The owner still has its hash, untouched by the other context's attempts.
  EXPECT_TRUE(CPHashData(a, mine, data.data(), 8, 0));
  EXPECT_EQ(Value(a, mine), EvpDigest("SHA1", data));
  EXPECT_EQ(HashCount(a), 1u);
  EXPECT_EQ(HashCount(b), 0u);
}

// ---- HMAC over a secret key of the token

class CspHmacTest : public CspHashTest {
 protected:
  // Starting one token makes slot 1 exist, so SecretKey can create the HMAC keys; the context
  // itself is a verify context.
  void SetUp() override {
    StartTokens(1);
    h = VerifyContext();
  }
  HCRYPTPROV h = 0;
};

TEST_F(CspHmacTest, MatchesTheReferenceForEveryInnerAlgorithmAndKeyLength) {
  const Bytes data = Text("what do ya want for nothing?");
  struct Row {
    ALG_ID inner;
    const char* name;  // OpenSSL's; null for MD2
    CK_KEY_TYPE type;
    size_t keyLength;
  };
  // Key lengths of 16, 64, 65 and 200 fall on both sides of the 64-byte threshold at which a key
  // is first hashed, for MD5, SHA-1 and MD2. The key type varies to show it does not change the
  // HMAC.
  const Row rows[] = {
      {CALG_MD5, "MD5", CKK_RC4, 16},  {CALG_SHA1, "SHA1", CKK_AES, 32}, {CALG_MD2, nullptr, CKK_DES3, 24},
      {CALG_MD5, "MD5", CKK_RC4, 64},  {CALG_SHA1, "SHA1", CKK_RC4, 65}, {CALG_MD2, nullptr, CKK_RC2, 65},
      {CALG_MD5, "MD5", CKK_RC4, 200}, {CALG_SHA1, "SHA1", CKK_DES, 8},
  };
  for (const Row& row : rows) {
    const Bytes key = Pattern(row.keyLength);
    const CK_OBJECT_HANDLE k = SecretKey(row.type, key);
    const HCRYPTHASH hash = NewHash(h, CALG_HMAC, k);
    ASSERT_TRUE(SetHmacInfo(h, hash, row.inner).ok);
    ASSERT_TRUE(CPHashData(h, hash, data.data(), static_cast<DWORD>(data.size()), 0));
    Bytes expected;
    // OpenSSL has no MD2 here, so MD2 rows use the reference written in this file.
    if (row.name == nullptr) {
      expected = HmacMd2(key, data);
    } else {
      expected.resize(EVP_MAX_MD_SIZE);
      unsigned int n = 0;
      // HMAC with an EVP digest from OpenSSL serves as the reference for MD5 and SHA-1.
      HMAC(EVP_get_digestbyname(row.name), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           expected.data(), &n);
      expected.resize(n);
    }
    EXPECT_EQ(Value(h, hash), expected) << std::hex << row.inner << " key " << std::dec << row.keyLength;
    EXPECT_EQ(DwordParam(h, hash, HP_ALGID), CALG_HMAC);
    // HP_ALGID stays CALG_HMAC while HP_HASHSIZE follows the inner algorithm, 16 or 20 bytes.
    EXPECT_EQ(DwordParam(h, hash, HP_HASHSIZE), expected.size());
  }
}

TEST_F(CspHmacTest, TakesItsDataInOneCallWithoutExtraStrings) {
  const Bytes key = Pattern(20);
  const CK_OBJECT_HANDLE k = SecretKey(CKK_RC4, key);
  const Bytes data = Pattern(50);
  unsigned char expected[20];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), 20, data.data(), data.size(), expected, &n);

  // A second data call is refused and the value stays.
  const HCRYPTHASH once = NewHash(h, CALG_HMAC, k);
  ASSERT_TRUE(SetHmacInfo(h, once, CALG_SHA1).ok);
  ASSERT_TRUE(CPHashData(h, once, data.data(), 50, 0));
  EXPECT_EQ(Run(CPHashData(h, once, data.data(), 50, 0)).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Value(h, once), Bytes(expected, expected + 20));
  // The algorithm cannot change under a computed value.
  EXPECT_EQ(SetHmacInfo(h, once, CALG_MD5).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Value(h, once), Bytes(expected, expected + 20));

  // An empty message is one call of no data.
  const HCRYPTHASH empty = NewHash(h, CALG_HMAC, k);
  ASSERT_TRUE(SetHmacInfo(h, empty, CALG_SHA1).ok);
  ASSERT_TRUE(CPHashData(h, empty, nullptr, 0, 0));
  HMAC(EVP_sha1(), key.data(), 20, nullptr, 0, expected, &n);
  EXPECT_EQ(Value(h, empty), Bytes(expected, expected + 20));

  // Inner or outer strings are refused when the data come; the hash then still takes a plain setup.
  const std::pair<Bytes, Bytes> strings[] = {{Text("inner"), {}}, {{}, Text("outer")}};
  // An inner or outer string is accepted by the setup but refused with NTE_BAD_ALGID when data
  // arrive. The same hash then accepts a plain setup and the data.
  for (const auto& [inner, outer] : strings) {
    const HCRYPTHASH hash = NewHash(h, CALG_HMAC, k);
    ASSERT_TRUE(SetHmacInfo(h, hash, CALG_SHA1, inner, outer).ok);
    EXPECT_EQ(Run(CPHashData(h, hash, data.data(), 50, 0)).error, NTE_BAD_ALGID);
    ASSERT_TRUE(SetHmacInfo(h, hash, CALG_SHA1).ok);
    ASSERT_TRUE(CPHashData(h, hash, data.data(), 50, 0));
  }
  // Only MD2, MD5 and SHA-1 go inside.
  const HCRYPTHASH other = NewHash(h, CALG_HMAC, k);
  for (ALG_ID inner : {CALG_SHA_256, CALG_SSL3_SHAMD5, CALG_HMAC, CALG_MD4}) {
    EXPECT_EQ(SetHmacInfo(h, other, inner).error, NTE_BAD_ALGID) << std::hex << inner;
  }
}

// Before HP_HMAC_INFO an HMAC has neither an algorithm nor a length: its value cannot be had and
// data are refused as for an algorithm it does not have.
TEST_F(CspHmacTest, WithoutItsAlgorithmItHasNoValue) {
  // Before HP_HMAC_INFO the size is 0 and a size query succeeds with 0. Reading or setting the
  // value fails with NTE_BAD_HASH_STATE, and data fail with NTE_BAD_ALGID.
  const CK_OBJECT_HANDLE k = SecretKey(CKK_AES, Pattern(16));
  const HCRYPTHASH hash = NewHash(h, CALG_HMAC, k);
  EXPECT_EQ(DwordParam(h, hash, HP_HASHSIZE), 0u);
  DWORD len = 99;
  EXPECT_TRUE(CPGetHashParam(h, hash, HP_HASHVAL, nullptr, &len, 0));
  EXPECT_EQ(len, 0u);
  BYTE buffer[64];
  len = sizeof buffer;
  EXPECT_EQ(Run(CPGetHashParam(h, hash, HP_HASHVAL, buffer, &len, 0)).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Run(CPSetHashParam(h, hash, HP_HASHVAL, buffer, 0)).error, NTE_BAD_HASH_STATE);
  EXPECT_EQ(Run(CPHashData(h, hash, buffer, 10, 0)).error, NTE_BAD_ALGID);
  // Nothing was lost: the algorithm can still be given and the HMAC computed.
  ASSERT_TRUE(SetHmacInfo(h, hash, CALG_MD5).ok);
  EXPECT_TRUE(CPHashData(h, hash, buffer, 10, 0));
  EXPECT_EQ(Value(h, hash).size(), 16u);
}

TEST_F(CspHmacTest, KeyMustBeASymmetricCipherKeyOfTheSlot) {
  struct Row {
    const char* what;
    CK_KEY_TYPE type;
    size_t length;
    bool accepted;
  };
  // RC2, RC4, DES, triple DES and AES keys are accepted; a generic secret is refused with
  // NTE_FAIL.
  const Row rows[] = {{"RC2", CKK_RC2, 16, true}, {"RC4", CKK_RC4, 16, true},
                      {"DES", CKK_DES, 8, true},  {"DES3", CKK_DES3, 24, true},
                      {"AES", CKK_AES, 16, true}, {"generic secret", CKK_GENERIC_SECRET, 32, false}};
  for (const Row& row : rows) {
    HCRYPTHASH hash = 0;
    const CspCall call = Run(CPCreateHash(h, CALG_HMAC, SecretKey(row.type, Pattern(row.length)), 0, &hash));
    EXPECT_EQ(call.ok != 0, row.accepted) << row.what;
    if (!row.accepted) {
      EXPECT_EQ(call.error, NTE_FAIL) << row.what;
    }
  }
  // The RSA public key of a container: an object of the slot, but not a cipher key.
  CSlot* slot = SlotOf(1);
  // The container's signature public-key handle is read under the slot lock; it names a real slot
  // object that is not a cipher key.
  CK_OBJECT_HANDLE rsa = 0;
  {
    CSlotLockGuard guard(*slot);
    std::shared_ptr<CContainerObject> container = slot->FindContainer(test::kMainContainer);
    ASSERT_TRUE(container);
    rsa = container->GetHandle(kKindSignaturePublic);
  }
  ASSERT_NE(rsa, 0u);
  HCRYPTHASH hash = 0;
  // An RSA key object and an unknown object handle are both refused with NTE_FAIL.
  EXPECT_EQ(Run(CPCreateHash(h, CALG_HMAC, rsa, 0, &hash)).error, NTE_FAIL);
  EXPECT_EQ(Run(CPCreateHash(h, CALG_HMAC, 0x7FFF1234, 0, &hash)).error, NTE_FAIL);
}

// The key is destroyed after the HMAC setup but before the data. The data call then fails with
// NTE_BAD_UID, showing the key object is looked up again when the data come.
TEST_F(CspHmacTest, AKeyGoneBeforeTheDataFailsTheData) {
  const CK_OBJECT_HANDLE k = SecretKey(CKK_RC4, Pattern(16));
  const HCRYPTHASH hash = NewHash(h, CALG_HMAC, k);
  ASSERT_TRUE(SetHmacInfo(h, hash, CALG_SHA1).ok);
  {
    CSlot* slot = SlotOf(1);
    CSlotLockGuard guard(*slot);
    ASSERT_EQ(slot->DestroyObject(k, true), CKR_OK);
  }
  const Bytes data = Pattern(4);
  EXPECT_EQ(Run(CPHashData(h, hash, data.data(), 4, 0)).error, NTE_BAD_UID);
}

}  // namespace
}  // namespace r7k
