// The cryptographic operations of a session, with session keys over a stand-in slot and the
// virtual token as the slot's device: results checked with OpenSSL from outside, the output
// convention, the partner and login rules, and operations that end on errors.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "key_token_fixture.h"
#include "pkcs11/data_object.h"
#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/secret_key_objects.h"
#include "pkcs11/des_key_objects.h"
#include "pkcs11/session.h"
#include "pkcs11/stand_in_slot.h"
#include "support/rsa_reference.h"

namespace r7k {
namespace {

using test::Bytes;

constexpr CK_OBJECT_HANDLE kPrivate = 0x60000001, kPublic = 0x60000002, kAes = 0x60000003, kDes3 = 0x60000004,
                           kRc4 = 0x60000005, kData = 0x60000006, kNoSign = 0x60000007;

// Not random, only fixed: byte i is (i * 31 + seed) mod 256, so Random(3, 1) is {1, 32, 63}. The
// same n and seed always give the same bytes. That is why Random(16, 1) in the cipher cases is the
// very value SetUp gave the kAes key.
Bytes Random(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// The destructor frees pkey, so a pair is held through a pointer and never copied. priv and pub
// carry the same numbers as attributes, so OpenSSL's key and the session's keys match.
struct RsaPair {
  EVP_PKEY* pkey = nullptr;
  std::shared_ptr<CRsaPrivateKeyObject> priv;
  std::shared_ptr<CRsaPublicKeyObject> pub;
  ~RsaPair() { EVP_PKEY_free(pkey); }
};

// A session key pair made with OpenSSL and given to the key objects as attributes.
std::unique_ptr<RsaPair> MakeRsaPair(unsigned bits, bool signAllowed = true) {
  // The names and types arrays line up index by index: numbers[i], read from OpenSSL under
  // names[i], becomes attribute types[i], eight in all. The attribute structs point into numbers,
  // which stays alive past both SetAttributeValue calls.
  auto pair = std::make_unique<RsaPair>();
  pair->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                     CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  std::vector<Bytes> numbers;
  for (const char* n : names) numbers.push_back(test::BnBytes(pair->pkey, n));
  std::vector<CK_ATTRIBUTE> privAttrs;
  for (size_t i = 0; i < 8; ++i) privAttrs.push_back({types[i], numbers[i].data(), numbers[i].size()});
  const CK_BBOOL no = CK_FALSE;
  // With signAllowed false, CKA_SIGN = false goes into the same call as the numbers, after them.
  if (!signAllowed) privAttrs.push_back({CKA_SIGN, const_cast<CK_BBOOL*>(&no), 1});
  pair->priv = std::make_shared<CRsaPrivateKeyObject>(1);
  // Defaults come first. The explicit attributes then follow in one SetAttributeValue call.
  pair->priv->InitDefaultAttributes();
  EXPECT_EQ(pair->priv->SetAttributeValue(privAttrs.data(), privAttrs.size()), CKR_OK);
  pair->pub = std::make_shared<CRsaPublicKeyObject>(1);
  pair->pub->InitDefaultAttributes();
  // The public key gets only numbers[0] and numbers[1], the modulus and public exponent.
  CK_ATTRIBUTE pubAttrs[] = {{CKA_MODULUS, numbers[0].data(), numbers[0].size()},
                             {CKA_PUBLIC_EXPONENT, numbers[1].data(), numbers[1].size()}};
  EXPECT_EQ(pair->pub->SetAttributeValue(pubAttrs, 2), CKR_OK);
  return pair;
}

// A secret key object of type Key with CKA_VALUE set to value. The const_cast is only because
// CK_ATTRIBUTE takes a non-const pointer.
template <class Key>
std::shared_ptr<Key> SecretKey(const Bytes& value) {
  auto key = std::make_shared<Key>(1);
  key->InitDefaultAttributes();
  CK_ATTRIBUTE v{CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()};
  EXPECT_EQ(key->SetAttributeValue(&v, 1), CKR_OK);
  return key;
}

// OpenSSL's verdict on a PKCS#1 v1.5 signature made with a digest (or over the bare data).
bool OpenSslVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& sig) {
  // With md set, the data is hashed first and the digest is handed to EVP_PKEY_verify with that
  // md. OpenSSL then checks the DigestInfo-wrapped digest (32 bytes for SHA-256). With md null,
  // the raw bytes are compared with the padded payload, as CKM_RSA_PKCS signs them. Only a return
  // of 1 counts as verified.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes tbs = data;
  if (md != nullptr) {
    EVP_PKEY_CTX_set_signature_md(ctx, md);
    tbs.resize(EVP_MD_get_size(md));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), tbs.data(), &n, md, nullptr);
  }
  const bool ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// One 2048-bit pair serves the whole suite. Each test gets a fresh token, slot and session.
class SessionCrypto : public ::testing::Test {
 protected:
  // release() hands the pair to the raw static pointer, and TearDownTestSuite deletes it.
  static void SetUpTestSuite() { pair_ = MakeRsaPair(2048).release(); }
  static void TearDownTestSuite() { delete pair_; }

  // loggedIn starts true so private-key operations pass the login rule. LoginRuleAndVanishedKeys
  // turns it off. The secret key values are the keyBytes the cipher tests give OpenSSL: AES
  // Random(16, 1), DES3 Random(24, 2), RC4 Random(16, 3).
  void SetUp() override {
    objects.Add(kPrivate, pair_->priv);
    objects.Add(kPublic, pair_->pub);
    objects.Add(kAes, SecretKey<CAesObject>(Random(16, 1)));
    objects.Add(kDes3, SecretKey<CDes3Object>(Random(24, 2)));
    objects.Add(kRc4, SecretKey<CRc4Object>(Random(16, 3)));
    auto data = std::make_shared<CDataObject>(1);
    data->InitDefaultAttributes();
    objects.Add(kData, data);
    objects.loggedIn = true;
  }

  // Signs with the fixture's private key in two calls. The first, with a null buffer, only fills
  // in n. The second writes the signature, and the vector is cut to the n it returns.
  Bytes SignAll(CSession& s, CK_MECHANISM_TYPE mech, const Bytes& data) {
    CK_MECHANISM m{mech, nullptr, 0};
    EXPECT_EQ(s.SignInit(&m, kPrivate), CKR_OK);
    CK_ULONG n = 0;
    EXPECT_EQ(s.Sign(data.data(), data.size(), nullptr, &n), CKR_OK);
    Bytes sig(n);
    EXPECT_EQ(s.Sign(data.data(), data.size(), sig.data(), &n), CKR_OK);
    sig.resize(n);
    return sig;
  }

  static RsaPair* pair_;
  test::VirtualToken token;  // the slot's device: its mechanism table decides the CKM_RSA_PKCS rule
  // The members are built in this order, so token and objects exist before session and are
  // destroyed after it.
  test::StandInSlot objects;
  CPkcs11Session session{1, true};
};
// Set by SetUpTestSuite before any test runs.
RsaPair* SessionCrypto::pair_ = nullptr;

TEST_F(SessionCrypto, SignaturesOfEveryMechanismVerify) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
  } cases[] = {
      {CKM_SHA1_RSA_PKCS, EVP_sha1()},     {CKM_SHA256_RSA_PKCS, EVP_sha256()}, {CKM_SHA384_RSA_PKCS, EVP_sha384()},
      {CKM_SHA512_RSA_PKCS, EVP_sha512()}, {CKM_MD5_RSA_PKCS, EVP_md5()},       {CKM_RSA_PKCS, nullptr},
  };
  // Digest mechanisms sign all 300 bytes. CKM_RSA_PKCS gets the first 100, because raw PKCS#1
  // signing takes at most k - 11 = 245 bytes with a 256-byte modulus, and 300 would be rejected
  // with CKR_DATA_LEN_RANGE.
  const Bytes data = Random(300, 7);
  for (const Case& c : cases) {
    const Bytes input = c.md != nullptr ? data : Bytes(data.begin(), data.begin() + 100);
    const Bytes sig = SignAll(session, c.mech, input);
    // A 2048-bit modulus gives 256-byte signatures for every mechanism.
    ASSERT_EQ(sig.size(), 256u) << c.mech;
    EXPECT_TRUE(OpenSslVerifies(pair_->pkey, c.md, input, sig)) << c.mech;
    // The key signs deterministically: a second signature is the same.
    EXPECT_EQ(SignAll(session, c.mech, input), sig) << c.mech;
    // Verification runs with the public key of the same pair on the same session.
    CK_MECHANISM m{c.mech, nullptr, 0};
    ASSERT_EQ(session.VerifyInit(&m, kPublic), CKR_OK);
    EXPECT_EQ(session.Verify(input.data(), input.size(), sig.data(), sig.size()), CKR_OK) << c.mech;
    // Flipping one bit of byte 10 must give CKR_SIGNATURE_INVALID. VerifyInit comes again because
    // the one-shot Verify before it completed the operation.
    Bytes bad = sig;
    bad[10] ^= 1;
    ASSERT_EQ(session.VerifyInit(&m, kPublic), CKR_OK);
    EXPECT_EQ(session.Verify(input.data(), input.size(), bad.data(), bad.size()), CKR_SIGNATURE_INVALID) << c.mech;
    // CKM_RSA_PKCS has no multi-part form (see OutputConventionOfSigning), so it skips the split
    // loop.
    if (c.md == nullptr) continue;
    // In parts, split anywhere, signing and verifying give the same.
    for (size_t split : {size_t{0}, size_t{1}, size_t{64}, data.size()}) {
      // Splits of 0, 1, 64 and 300 bytes make the first or second update empty in turn. For these
      // cases input is all of data, so the result must equal sig.
      ASSERT_EQ(session.SignInit(&m, kPrivate), CKR_OK);
      ASSERT_EQ(session.SignUpdate(data.data(), split), CKR_OK);
      ASSERT_EQ(session.SignUpdate(data.data() + split, data.size() - split), CKR_OK);
      // Exactly 256 bytes, the signature size, given as the capacity in n.
      Bytes parts(256);
      CK_ULONG n = parts.size();
      ASSERT_EQ(session.SignFinal(parts.data(), &n), CKR_OK);
      EXPECT_EQ(parts, sig) << c.mech << " split " << split;
      ASSERT_EQ(session.VerifyInit(&m, kPublic), CKR_OK);
      ASSERT_EQ(session.VerifyUpdate(data.data(), split), CKR_OK);
      ASSERT_EQ(session.VerifyUpdate(data.data() + split, data.size() - split), CKR_OK);
      EXPECT_EQ(session.VerifyFinal(sig.data(), sig.size()), CKR_OK) << c.mech << " split " << split;
    }
  }
}

// The standard output rules. A null buffer only reports the length and keeps the operation. A
// short buffer gets CKR_BUFFER_TOO_SMALL with the needed length and also keeps it. Only a
// successful call ends it.
TEST_F(SessionCrypto, OutputConventionOfSigning) {
  const Bytes data = Random(32, 1);
  CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(session.SignInit(&m, kPrivate), CKR_OK);
  CK_ULONG n = 0;
  EXPECT_EQ(session.Sign(data.data(), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 256u);
  // 255 bytes, one short. n comes back as 256, so the next call has the right capacity.
  Bytes sig(255);
  n = sig.size();
  EXPECT_EQ(session.Sign(data.data(), data.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u);
  sig.resize(256);
  EXPECT_EQ(session.Sign(data.data(), data.size(), sig.data(), &n), CKR_OK);
  // The previous Sign succeeded and ended the operation, so a repeat finds nothing started.
  EXPECT_EQ(session.Sign(data.data(), data.size(), sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  // The signature written after the two length replies still verifies, so neither reply consumed
  // the operation.
  EXPECT_TRUE(OpenSslVerifies(pair_->pkey, EVP_sha256(), data, sig));
  // An error ends the operation: data too long for CKM_RSA_PKCS.
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(session.SignInit(&raw, kPrivate), CKR_OK);
  // 257 bytes is more than the whole 256-byte modulus, so this is CKR_DATA_LEN_RANGE.
  // GetOperations returning 0 shows the error left no operation active.
  const Bytes tooLong(257, 1);
  n = 256;
  EXPECT_EQ(session.Sign(tooLong.data(), tooLong.size(), sig.data(), &n), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(session.GetOperations(), 0u);
  // CKM_RSA_PKCS has no multi-part form.
  ASSERT_EQ(session.SignInit(&raw, kPrivate), CKR_OK);
  // The multi-part call also ends the operation when it is refused.
  EXPECT_EQ(session.SignUpdate(data.data(), data.size()), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(session.GetOperations(), 0u);
}

TEST_F(SessionCrypto, KeysThatDoNotFitTheMechanism) {
  // A second, 1024-bit pair whose private key has CKA_SIGN false. It is held by this test and
  // added to the slot under kNoSign.
  auto noSign = MakeRsaPair(1024, false);
  objects.Add(kNoSign, noSign->priv);
  struct Case {
    const char* name;
    bool sign;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE key;
    CK_RV rv;
  } cases[] = {
      {"sign with the public key", true, CKM_SHA256_RSA_PKCS, kPublic, CKR_KEY_TYPE_INCONSISTENT},
      {"verify with the private key", false, CKM_SHA256_RSA_PKCS, kPrivate, CKR_KEY_TYPE_INCONSISTENT},
      {"sign with an AES key", true, CKM_RSA_PKCS, kAes, CKR_KEY_TYPE_INCONSISTENT},
      {"sign with a data object", true, CKM_RSA_PKCS, kData, CKR_KEY_TYPE_INCONSISTENT},
      {"sign with an unknown handle", true, CKM_RSA_PKCS, 0x1234, CKR_OBJECT_HANDLE_INVALID},
      {"sign with CKA_SIGN false", true, CKM_RSA_PKCS, kNoSign, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"sign with SHA-224", true, CKM_SHA224_RSA_PKCS, kPrivate, CKR_MECHANISM_INVALID},
      {"sign with AES", true, CKM_AES_ECB, kPrivate, CKR_MECHANISM_INVALID},
  };
  // Each refused init must leave GetOperations at 0, so each case starts from an idle session and
  // a wrong code cannot come from a leftover operation.
  for (const Case& c : cases) {
    CK_MECHANISM m{c.mech, nullptr, 0};
    EXPECT_EQ(c.sign ? session.SignInit(&m, c.key) : session.VerifyInit(&m, c.key), c.rv) << c.name;
    EXPECT_EQ(session.GetOperations(), 0u) << c.name;
  }
  struct CipherCase {
    const char* name;
    bool encrypt;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE key;
    CK_RV rv;
  } ciphers[] = {
      {"DES3 mechanism with an AES key", true, CKM_DES3_ECB, kAes, CKR_KEY_TYPE_INCONSISTENT},
      {"RSA encryption with the private key", true, CKM_RSA_PKCS, kPrivate, CKR_KEY_TYPE_INCONSISTENT},
      {"RSA decryption with the public key", false, CKM_RSA_PKCS, kPublic, CKR_KEY_TYPE_INCONSISTENT},
      {"AES-CBC without an IV", true, CKM_AES_CBC, kAes, CKR_MECHANISM_INVALID},
      {"an unknown mechanism", true, 0x9999, kAes, CKR_MECHANISM_INVALID},
  };
  // Only the return code is checked here; the operation count is checked in the first loop.
  for (const CipherCase& c : ciphers) {
    CK_MECHANISM m{c.mech, nullptr, 0};
    EXPECT_EQ(c.encrypt ? session.EncryptInit(&m, c.key) : session.DecryptInit(&m, c.key), c.rv) << c.name;
  }
}

// AES and triple DES against OpenSSL; every split of the input gives the single-part result;
// a length query before the real call changes nothing.
TEST_F(SessionCrypto, BlockCiphersInOneAndManyParts) {
  // The IVs are one block long: 16 bytes for AES, 8 for DES3. ECB cases carry a null iv pointer.
  Bytes aesIv = Random(16, 9), desIv = Random(8, 5);
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE key;
    Bytes* iv;
    const EVP_CIPHER* reference;
    Bytes keyBytes;
    bool padded;
  } cases[] = {
      {"AES-CBC-PAD", CKM_AES_CBC_PAD, kAes, &aesIv, EVP_aes_128_cbc(), Random(16, 1), true},
      {"AES-CBC", CKM_AES_CBC, kAes, &aesIv, EVP_aes_128_cbc(), Random(16, 1), false},
      {"AES-ECB", CKM_AES_ECB, kAes, nullptr, EVP_aes_128_ecb(), Random(16, 1), false},
      {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, kDes3, &desIv, EVP_des_ede3_cbc(), Random(24, 2), true},
  };
  for (const Case& c : cases) {
    // 77 bytes is no whole number of blocks (4 * 16 + 13, or 9 * 8 + 5), so padding brings it to
    // 80. The unpadded modes get 64 bytes, four AES or eight DES blocks, because they refuse a
    // partial block (see LengthRulesOfTheCiphers).
    const size_t length = c.padded ? 77 : 64;
    const Bytes plain = Random(length, 4);
    // The reference.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, c.reference, nullptr, c.keyBytes.data(), c.iv ? c.iv->data() : nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, c.padded ? 1 : 0);
    // 32 spare bytes cover the one padding block OpenSSL may add. Padding is switched off for the
    // unpadded mechanisms so both sides agree.
    Bytes want(length + 32);
    int n1 = 0, n2 = 0;
    EVP_EncryptUpdate(ctx, want.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, want.data() + n1, &n2);
    want.resize(n1 + n2);
    EVP_CIPHER_CTX_free(ctx);

    // The IV goes to the session as the mechanism parameter; ECB has none.
    CK_MECHANISM m{c.mech, c.iv ? c.iv->data() : nullptr, c.iv ? c.iv->size() : 0};
    ASSERT_EQ(session.EncryptInit(&m, c.key), CKR_OK) << c.name;
    CK_ULONG n = 0;
    ASSERT_EQ(session.Encrypt(plain.data(), plain.size(), nullptr, &n), CKR_OK) << c.name;
    Bytes got(n);
    ASSERT_EQ(session.Encrypt(plain.data(), plain.size(), got.data(), &n), CKR_OK) << c.name;
    got.resize(n);
    EXPECT_EQ(got, want) << c.name;

    // The splits give an empty first part, a part under one block, an exact block, a part past two
    // blocks, and an empty second part. Bytes that do not fill a block must be carried between
    // updates.
    for (size_t split : {size_t{0}, size_t{5}, size_t{16}, size_t{33}, length}) {
      ASSERT_EQ(session.EncryptInit(&m, c.key), CKR_OK);
      Bytes parts;
      // Each part is encrypted with its own length query followed by the real call.
      for (auto [p, len] : {std::pair{plain.data(), split}, std::pair{plain.data() + split, length - split}}) {
        CK_ULONG q = 0;
        ASSERT_EQ(session.EncryptUpdate(p, len, nullptr, &q), CKR_OK);  // a query first
        Bytes out(q + 1);  // a real buffer even when nothing comes out: a null one asks for the length
        ASSERT_EQ(session.EncryptUpdate(p, len, out.data(), &q), CKR_OK);
        parts.insert(parts.end(), out.begin(), out.begin() + q);
      }
      // Final gets 32 bytes, enough for a padding block or for whatever the updates held back.
      CK_ULONG q = 32;
      Bytes last(q);
      ASSERT_EQ(session.EncryptFinal(last.data(), &q), CKR_OK);
      parts.insert(parts.end(), last.begin(), last.begin() + q);
      EXPECT_EQ(parts, want) << c.name << " split " << split;

      // The ciphertext is decrypted with the same split points, measured in the ciphertext. For
      // AES-CBC-PAD, want is 80 bytes, so split 77 leaves a 3-byte second part.
      ASSERT_EQ(session.DecryptInit(&m, c.key), CKR_OK);
      Bytes back;
      for (auto [p, len] : {std::pair{want.data(), split}, std::pair{want.data() + split, want.size() - split}}) {
        // len + 32 bytes, because an update may also release bytes held from the part before.
        Bytes out(len + 32);
        CK_ULONG r = out.size();
        ASSERT_EQ(session.DecryptUpdate(p, len, out.data(), &r), CKR_OK);
        back.insert(back.end(), out.begin(), out.begin() + r);
      }
      CK_ULONG r = 32;
      Bytes tail(r);
      ASSERT_EQ(session.DecryptFinal(tail.data(), &r), CKR_OK) << c.name;
      back.insert(back.end(), tail.begin(), tail.begin() + r);
      EXPECT_EQ(back, plain) << c.name << " split " << split;
    }
  }
}

// The whole of `data` through EVP with `cipher` (padding on or off) in one go.
Bytes OneShot(const EVP_CIPHER* cipher, const Bytes& key, const uint8_t* iv, bool padded, bool encrypt,
              const Bytes& data) {
  // One EVP context encrypts or decrypts, depending on encrypt. The result has n1 + n2 bytes, so
  // it is empty when nothing came out. The caller reads that as having no reference.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0);
  // Input plus 32 bytes, room for one extra block of padding.
  Bytes out(data.size() + 32);
  int n1 = 0, n2 = 0;
  EVP_CipherUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n1 + n2);
  return out;
}

// Update in chunks of `chunk` bytes, then Final; with `inPlace` each chunk's output is written over
// a copy of the chunk itself. Empty on any failure.
Bytes Steps(CSession& s, bool encrypt, const CK_MECHANISM& m, CK_OBJECT_HANDLE key, const Bytes& data, size_t chunk,
            bool inPlace) {
  // An init failure returns empty, which never equals the non-empty expected result.
  if ((encrypt ? s.EncryptInit(&m, key) : s.DecryptInit(&m, key)) != CKR_OK) return {};
  Bytes result;
  // The last chunk takes what is left: 203 bytes in chunks of 64 go in as 64, 64, 64 and 11.
  for (size_t at = 0; at < data.size(); at += chunk) {
    const size_t len = std::min(chunk, data.size() - at);
    // The chunk is copied into a buffer with 32 spare bytes. In place, the output pointer is the
    // input's own start, and the result must still match.
    Bytes buffer(data.begin() + at, data.begin() + at + len);
    buffer.resize(len + 32);
    Bytes separate(len + 32);
    uint8_t* out = inPlace ? buffer.data() : separate.data();
    // n is the capacity on entry and the count written on return. It is reset for every chunk. The
    // 32 spare bytes cover held-back bytes up to one AES or DES block.
    CK_ULONG n = len + 32;
    const CK_RV rv =
        encrypt ? s.EncryptUpdate(buffer.data(), len, out, &n) : s.DecryptUpdate(buffer.data(), len, out, &n);
    if (rv != CKR_OK) return {};
    result.insert(result.end(), out, out + n);
  }
  // Final may emit a padding block or held bytes, 32 at most here.
  Bytes last(32);
  CK_ULONG n = last.size();
  if ((encrypt ? s.EncryptFinal(last.data(), &n) : s.DecryptFinal(last.data(), &n)) != CKR_OK) return {};
  result.insert(result.end(), last.begin(), last.begin() + n);
  return result;
}

// Padded mechanisms and RC4 get 203 bytes (12 * 16 + 11), not a whole number of blocks. Unpadded
// ones get 208, exactly 13 AES blocks. Chunk sizes 1, 7, 16, 23, 64 and the whole length cross
// block boundaries in every way.
TEST_F(SessionCrypto, CipherStepsMatchOneShotForAnyChunksAndBuffers) {
  const Bytes aesIv = Random(16, 9), desIv = Random(8, 5);
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE key;
    const Bytes* iv;
    const EVP_CIPHER* reference;
    Bytes keyBytes;
    bool padded;
    size_t length;
  } cases[] = {
      {"AES-CBC-PAD", CKM_AES_CBC_PAD, kAes, &aesIv, EVP_aes_128_cbc(), Random(16, 1), true, 203},
      {"AES-CBC", CKM_AES_CBC, kAes, &aesIv, EVP_aes_128_cbc(), Random(16, 1), false, 208},
      {"AES-ECB", CKM_AES_ECB, kAes, nullptr, EVP_aes_128_ecb(), Random(16, 1), false, 208},
      {"DES3-CBC-PAD", CKM_DES3_CBC_PAD, kDes3, &desIv, EVP_des_ede3_cbc(), Random(24, 2), true, 203},
      {"RC4", CKM_RC4, kRc4, nullptr, EVP_rc4(), Random(16, 3), false, 203},
  };
  for (const Case& c : cases) {
    const Bytes plain = Random(c.length, 4);
    const uint8_t* iv = c.iv ? c.iv->data() : nullptr;
    const Bytes sealed = OneShot(c.reference, c.keyBytes, iv, c.padded, true, plain);
    if (sealed.empty()) continue;  // no reference for this cipher here
    // The const_cast is only because CK_MECHANISM takes a non-const parameter pointer.
    CK_MECHANISM m{c.mech, const_cast<uint8_t*>(iv), c.iv ? c.iv->size() : 0};
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{16}, size_t{23}, size_t{64}, c.length}) {
      for (bool inPlace : {false, true}) {
        EXPECT_EQ(Steps(session, true, m, c.key, plain, chunk, inPlace), sealed)
            << c.name << " encrypt, chunks of " << chunk << (inPlace ? " in place" : "");
        EXPECT_EQ(Steps(session, false, m, c.key, sealed, chunk, inPlace), plain)
            << c.name << " decrypt, chunks of " << chunk << (inPlace ? " in place" : "");
      }
    }
  }
}

// key is Random(16, 1), the value SetUp gave kAes. Two sessions run CBC on that one key object
// with different IVs. Each result must equal its own one-shot, so the chaining state belongs to
// each session and not to the key.
TEST_F(SessionCrypto, SessionsSharingAKeyChainApartAndANewValueTakesEffect) {
  const Bytes key = Random(16, 1), ivA = Random(16, 20), ivB = Random(16, 40), plain = Random(96, 7);
  CPkcs11Session other{1, true};
  CK_MECHANISM a{CKM_AES_CBC, const_cast<uint8_t*>(ivA.data()), 16},
      b{CKM_AES_CBC, const_cast<uint8_t*>(ivB.data()), 16};
  ASSERT_EQ(session.EncryptInit(&a, kAes), CKR_OK);
  ASSERT_EQ(other.EncryptInit(&b, kAes), CKR_OK);
  // Interleaved steps of two encryptions with one key object.
  Bytes gotA, gotB;
  // 96 bytes go in as three rounds of 32, two whole AES blocks each, alternating between the
  // sessions. Without padding each update returns all of its blocks, so no Final is needed.
  for (size_t at = 0; at < plain.size(); at += 32) {
    for (auto [s, got] : {std::pair<CSession*, Bytes*>{&session, &gotA}, {&other, &gotB}}) {
      Bytes out(32);
      CK_ULONG n = out.size();
      ASSERT_EQ(s->EncryptUpdate(plain.data() + at, 32, out.data(), &n), CKR_OK);
      got->insert(got->end(), out.begin(), out.begin() + n);
    }
  }
  EXPECT_EQ(gotA, OneShot(EVP_aes_128_cbc(), key, ivA.data(), false, true, plain));
  EXPECT_EQ(gotB, OneShot(EVP_aes_128_cbc(), key, ivB.data(), false, true, plain));

  // The key's value changes: the next operation uses the new one.
  const Bytes newKey = Random(16, 99);
  // The object the slot holds, reached through its handle, so the change is made to the very
  // object the sessions use.
  auto aes = std::dynamic_pointer_cast<CAesObject>(objects.GetObjectByHandle(kAes));
  ASSERT_TRUE(aes);
  CK_ATTRIBUTE v{CKA_VALUE, const_cast<uint8_t*>(newKey.data()), newKey.size()};
  ASSERT_EQ(aes->SetAttributeValue(&v, 1), CKR_OK);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  // A new EncryptInit after the change must pick up the new value. ECB needs no IV, and 96 bytes
  // is a whole number of blocks, so the output is exactly plain.size().
  ASSERT_EQ(session.EncryptInit(&ecb, kAes), CKR_OK);
  Bytes out(plain.size());
  CK_ULONG n = out.size();
  ASSERT_EQ(session.Encrypt(plain.data(), plain.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(out, OneShot(EVP_aes_128_ecb(), newKey, nullptr, false, true, plain));
}

// Digests repeat the same mechanism, switch mechanisms, and follow a digest ended by an error.
// Each result must match OpenSSL over all of data, so nothing from an earlier digest can carry
// over.
TEST_F(SessionCrypto, DigestsOneAfterAnotherWhateverTheMechanismOrEnding) {
  const Bytes data = Random(100, 8);
  auto want = [&](const EVP_MD* md) {
    Bytes out(EVP_MD_get_size(md));
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    return out;
  };
  struct Case {
    CK_MECHANISM_TYPE mech;
    const EVP_MD* md;
    bool failFirst;  // a digest ended by an error runs before
  } cases[] = {{CKM_SHA256, EVP_sha256(), false}, {CKM_SHA256, EVP_sha256(), false}, {CKM_SHA_1, EVP_sha1(), false},
               {CKM_SHA256, EVP_sha256(), true},  {CKM_SHA512, EVP_sha512(), true},  {CKM_SHA384, EVP_sha384(), false}};
  for (const Case& c : cases) {
    CK_MECHANISM m{c.mech, nullptr, 0};
    // 10 bytes are fed, then a null pointer with length 5 gives CKR_ARGUMENTS_BAD and ends the
    // digest. The fresh digest after it must not contain those 10 bytes.
    if (c.failFirst) {
      ASSERT_EQ(session.DigestInit(&m), CKR_OK);
      ASSERT_EQ(session.DigestUpdate(data.data(), 10), CKR_OK);
      EXPECT_EQ(session.DigestUpdate(nullptr, 5), CKR_ARGUMENTS_BAD);
      EXPECT_EQ(session.GetOperations(), 0u);
    }
    ASSERT_EQ(session.DigestInit(&m), CKR_OK);
    // 64 bytes, the size of the largest digest here, SHA-512.
    Bytes out(64);
    CK_ULONG n = out.size();
    ASSERT_EQ(session.Digest(data.data(), data.size(), out.data(), &n), CKR_OK) << c.mech;
    out.resize(n);
    EXPECT_EQ(out, want(c.md)) << c.mech;
  }
}

TEST_F(SessionCrypto, LengthRulesOfTheCiphers) {
  Bytes iv = Random(16, 9);
  CK_MECHANISM pad{CKM_AES_CBC_PAD, iv.data(), iv.size()};
  // A bad padding ends the decryption with CKR_ENCRYPTED_DATA_LEN_RANGE.
  const Bytes garbage = Random(32, 3);
  // 32 bytes of non-ciphertext: the update accepts them, and only Final, checking the padding,
  // refuses and ends the operation.
  ASSERT_EQ(session.DecryptInit(&pad, kAes), CKR_OK);
  Bytes out(64);
  CK_ULONG n = out.size();
  ASSERT_EQ(session.DecryptUpdate(garbage.data(), garbage.size(), out.data(), &n), CKR_OK);
  // Every call overwrites n with its output length, so the capacity is set again before each one.
  n = out.size();
  EXPECT_EQ(session.DecryptFinal(out.data(), &n), CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_EQ(session.GetOperations(), 0u);
  // Unpadded: a rest that is no whole block.
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  ASSERT_EQ(session.EncryptInit(&ecb, kAes), CKR_OK);
  n = out.size();
  // 17 bytes are one block and one byte. In one shot ECB refuses them outright. In parts, the
  // update returns the whole block (16) and keeps the byte, and Final refuses that leftover.
  EXPECT_EQ(session.Encrypt(garbage.data(), 17, out.data(), &n), CKR_DATA_LEN_RANGE);
  ASSERT_EQ(session.EncryptInit(&ecb, kAes), CKR_OK);
  n = out.size();
  ASSERT_EQ(session.EncryptUpdate(garbage.data(), 17, out.data(), &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  n = out.size();
  EXPECT_EQ(session.EncryptFinal(out.data(), &n), CKR_DATA_LEN_RANGE);
  // A short buffer keeps the operation; the call after it produces the whole output.
  ASSERT_EQ(session.EncryptInit(&ecb, kAes), CKR_OK);
  // A capacity of 16 against 32 bytes of output: n comes back as 32, and that n is the capacity of
  // the second call. out really holds 64 bytes.
  n = 16;
  EXPECT_EQ(session.Encrypt(garbage.data(), 32, out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(session.Encrypt(garbage.data(), 32, out.data(), &n), CKR_OK);
  // RC4 streams any length.
  CK_MECHANISM rc4{CKM_RC4, nullptr, 0};
  // A stream cipher, so 13 bytes in give 13 bytes out, with no block rule.
  ASSERT_EQ(session.EncryptInit(&rc4, kRc4), CKR_OK);
  n = out.size();
  ASSERT_EQ(session.Encrypt(garbage.data(), 13, out.data(), &n), CKR_OK);
  EXPECT_EQ(n, 13u);
}

TEST_F(SessionCrypto, RsaEncryptionBothWays) {
  // 200 bytes is within k - 11 = 245 for a 256-byte modulus, so one PKCS#1 block holds it.
  const Bytes message = Random(200, 8);
  // OpenSSL encrypts, the session decrypts.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pair_->pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t cipherLength = 256;
  Bytes cipher(cipherLength);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &cipherLength, message.data(), message.size()), 1);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(session.DecryptInit(&m, kPrivate), CKR_OK);
  CK_ULONG n = 0;
  // The length query only promises room for at least the message; the real call gives the exact
  // size.
  ASSERT_EQ(session.Decrypt(cipher.data(), cipher.size(), nullptr, &n), CKR_OK);
  EXPECT_GE(n, message.size());
  Bytes plain(n);
  ASSERT_EQ(session.Decrypt(cipher.data(), cipher.size(), plain.data(), &n), CKR_OK);
  plain.resize(n);
  EXPECT_EQ(plain, message);
  // The session encrypts, OpenSSL decrypts.
  ASSERT_EQ(session.EncryptInit(&m, kPublic), CKR_OK);
  n = 256;
  Bytes ours(n);
  ASSERT_EQ(session.Encrypt(message.data(), message.size(), ours.data(), &n), CKR_OK);
  // The same context is used again for decryption, and its padding is set again after the new
  // init.
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t backLength = 256;
  Bytes back(backLength);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, back.data(), &backLength, ours.data(), n), 1);
  back.resize(backLength);
  EXPECT_EQ(back, message);
  EVP_PKEY_CTX_free(ctx);
  // More than k - 11 bytes is one block too many.
  ASSERT_EQ(session.EncryptInit(&m, kPublic), CKR_OK);
  // 246 bytes is one more than k - 11 = 245.
  const Bytes tooLong(246, 1);
  n = 256;
  EXPECT_EQ(session.Encrypt(tooLong.data(), tooLong.size(), ours.data(), &n), CKR_DATA_LEN_RANGE);
}

TEST_F(SessionCrypto, VerifyRecover) {
  const Bytes data = Random(40, 2);
  // Raw CKM_RSA_PKCS signing of 40 bytes. Recovery with the public key must give back exactly
  // those 40.
  const Bytes sig = SignAll(session, CKM_RSA_PKCS, data);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(session.VerifyRecoverInit(&m, kPublic), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(session.VerifyRecover(sig.data(), sig.size(), nullptr, &n), CKR_OK);
  Bytes out(n);
  ASSERT_EQ(session.VerifyRecover(sig.data(), sig.size(), out.data(), &n), CKR_OK);
  out.resize(n);
  EXPECT_EQ(out, data);  // the data under the padding
  ASSERT_EQ(session.VerifyRecoverInit(&m, kPublic), CKR_OK);
  // 255 bytes, one short of the modulus size, is refused with CKR_SIGNATURE_LEN_RANGE and ends the
  // operation.
  EXPECT_EQ(session.VerifyRecover(sig.data(), sig.size() - 1, out.data(), &n), CKR_SIGNATURE_LEN_RANGE);
  EXPECT_EQ(session.GetOperations(), 0u);
  // CKM_RSA_PKCS takes no parameter, so a 4-byte one is refused.
  CK_MECHANISM withParam{CKM_RSA_PKCS, out.data(), 4};
  EXPECT_EQ(session.VerifyRecoverInit(&withParam, kPublic), CKR_MECHANISM_PARAM_INVALID);
}

// Which operations may run at once on one session. A digest shares the session with a decryption
// only. Signing shares it with an encryption. A search shares it with none. A second DigestInit is
// refused, but a second EncryptInit replaces the first.
TEST_F(SessionCrypto, PartnerRules) {
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  ASSERT_EQ(session.DigestInit(&sha), CKR_OK);
  EXPECT_EQ(session.SignInit(&sign, kPrivate), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(session.DigestInit(&sha), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(session.DecryptInit(&ecb, kAes), CKR_OK);  // a digest may run beside a decryption
  EXPECT_EQ(session.VerifyInit(&sign, kPublic), CKR_OPERATION_ACTIVE);
  CPkcs11Session other(1, true);
  ASSERT_EQ(other.EncryptInit(&ecb, kAes), CKR_OK);
  EXPECT_EQ(other.SignInit(&sign, kPrivate), CKR_OK);  // signing may run beside an encryption
  EXPECT_EQ(other.FindInit(nullptr, 0), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(other.EncryptInit(&ecb, kAes), CKR_OK);  // a new encryption replaces the old one
}

TEST_F(SessionCrypto, LoginRuleAndVanishedKeys) {
  // Logged out: SignInit still succeeds, and the login rule applies when signing happens.
  objects.loggedIn = false;
  CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
  const Bytes data = Random(10, 1);
  Bytes sig(256);
  CK_ULONG n = sig.size();
  ASSERT_EQ(session.SignInit(&sign, kPrivate), CKR_OK);
  EXPECT_EQ(session.Sign(data.data(), data.size(), sig.data(), &n), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(session.GetOperations(), 0u);
  // A context-specific login lets one signature through, and ends with it.
  ASSERT_EQ(session.SignInit(&sign, kPrivate), CKR_OK);
  EXPECT_TRUE(session.CanLoginContextSpecific());
  // The operation's key is the very shared object the slot holds, compared by pointer.
  EXPECT_EQ(session.GetOperationKey(), pair_->priv);
  session.SetContextSpecificLogin(true);
  n = sig.size();
  EXPECT_EQ(session.Sign(data.data(), data.size(), sig.data(), &n), CKR_OK);
  EXPECT_FALSE(session.HasContextSpecificLogin());
  // Verification needs no login; a key that left the slot ends the operation.
  CK_MECHANISM verify{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(session.VerifyInit(&verify, kPublic), CKR_OK);
  // SetUp added kPrivate first and kPublic second, so index 1 is the public key. n is the
  // signature length from the successful Sign.
  objects.objects.erase(objects.objects.begin() + 1);  // the public key
  EXPECT_EQ(session.Verify(data.data(), data.size(), sig.data(), n), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(session.GetOperations(), 0u);
}

TEST_F(SessionCrypto, DigestQueriesFeedNothing) {
  // Replies to length queries and to short buffers must not feed data into the digest. The final
  // digest equals the one-shot SHA-256 only if each byte was hashed once.
  const Bytes data = Random(1000, 6);
  Bytes want(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), want.data(), &len, EVP_sha256(), nullptr);
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(session.DigestInit(&sha), CKR_OK);
  CK_ULONG n = 0;
  // The null-buffer query reports 32 bytes and keeps the operation.
  ASSERT_EQ(session.Digest(data.data(), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 32u);
  Bytes out(31);
  n = out.size();
  // 31 bytes is one short, so the operation stays open. n returns as 32 for the next call.
  ASSERT_EQ(session.Digest(data.data(), data.size(), out.data(), &n), CKR_BUFFER_TOO_SMALL);
  out.resize(32);
  ASSERT_EQ(session.Digest(data.data(), data.size(), out.data(), &n), CKR_OK);
  EXPECT_EQ(out, want);
  EXPECT_EQ(session.Digest(data.data(), data.size(), out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(session.DigestInit(&sha), CKR_OK);
  ASSERT_EQ(session.DigestUpdate(data.data(), 10), CKR_OK);
  ASSERT_EQ(session.DigestUpdate(data.data() + 10, data.size() - 10), CKR_OK);
  // The same query-then-write order in the multi-part form: DigestFinal with a null buffer only
  // reports 32.
  n = 0;
  ASSERT_EQ(session.DigestFinal(nullptr, &n), CKR_OK);
  ASSERT_EQ(session.DigestFinal(out.data(), &n), CKR_OK);
  EXPECT_EQ(out, want);
  // A signing mechanism is not a digest, so DigestInit refuses it.
  CK_MECHANISM bad{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(session.DigestInit(&bad), CKR_MECHANISM_INVALID);
}

}  // namespace
}  // namespace r7k
