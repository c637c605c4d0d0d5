// The RSA key objects: session keys checked with OpenSSL from the outside, the refusals at key
// set-up, the templates and records, the container name, and token keys on a virtual token
// (import of keys with short numbers, signatures, loading from the key file, wiping).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

#include "key_token_fixture.h"
#include "pkcs11/certificate_object.h"
#include "pkcs11/container_object.h"
#include "pkcs11/rsa_key_objects.h"
#include "rsa_test_keys.h"
#include "runtime/pkcs1.h"

using namespace r7k;
using test::Bytes;
using test::RsaNumbers;

namespace {

// `kTrue` is a named `CK_BBOOL` so that `CKA_TOKEN` templates can point at it; `CK_ATTRIBUTE`
// holds a non-const pointer, hence the `const_cast` at each use.
const CK_BBOOL kTrue = CK_TRUE;
// Neither mechanism takes a parameter. `kPkcs` selects PKCS#1 v1.5 padding, and `kRaw` selects the
// unpadded operation used by `Decrypt` and the raw tests.
const CK_MECHANISM kPkcs{CKM_RSA_PKCS, nullptr, 0};
const CK_MECHANISM kRaw{CKM_RSA_X_509, nullptr, 0};

// The attribute points into `b` rather than holding its own bytes, so `b` must stay alive until
// the call that reads the attribute returns. Every caller here keeps the `RsaNumbers` or `Bytes`
// alive across that call.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const Bytes& b) { return {type, const_cast<uint8_t*>(b.data()), b.size()}; }

// For a session key the eight CRT numbers go in through `SetAttributeValue`. For a token key,
// `CKA_TOKEN` TRUE is appended and the whole template goes through `SetAttributesAndWrite`, which
// gives the key its key-file index. `slot` defaults to 1; the refusal test passes 7 for a slot
// with nobody behind it.
std::unique_ptr<CRsaPrivateKeyObject> PrivateKey(const RsaNumbers& k, bool token = false, uint32_t slot = 1) {
  auto key = std::make_unique<CRsaPrivateKeyObject>(slot);
  EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
  std::vector<CK_ATTRIBUTE> t = {Attr(CKA_MODULUS, k.n),          Attr(CKA_PUBLIC_EXPONENT, k.e),
                                 Attr(CKA_PRIVATE_EXPONENT, k.d), Attr(CKA_PRIME_1, k.p),
                                 Attr(CKA_PRIME_2, k.q),          Attr(CKA_EXPONENT_1, k.dp),
                                 Attr(CKA_EXPONENT_2, k.dq),      Attr(CKA_COEFFICIENT, k.qi)};
  if (token) t.push_back({CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1});
  // In the token case the ternary yields `CKR_OK` without calling `SetAttributeValue`. The numbers
  // are then set only once, by the write below, and this line checks only the session path.
  EXPECT_EQ(token ? CKR_OK : key->SetAttributeValue(t.data(), t.size()), CKR_OK);
  if (token) {
    EXPECT_EQ(key->SetAttributesAndWrite(t.data(), t.size()), CKR_OK);
  }
  return key;
}

// Only the modulus and public exponent are set, always in slot 1. Tests that need a token public
// key add `CKA_TOKEN` themselves.
std::unique_ptr<CRsaPublicKeyObject> PublicKey(const RsaNumbers& k) {
  auto key = std::make_unique<CRsaPublicKeyObject>(1);
  EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
  CK_ATTRIBUTE t[] = {Attr(CKA_MODULUS, k.n), Attr(CKA_PUBLIC_EXPONENT, k.e)};
  EXPECT_EQ(key->SetAttributeValue(t, 2), CKR_OK);
  return key;
}

// Builds the OpenSSL key from `n`, `e` and `d`. The caller releases it with `EVP_PKEY_free`.
EVP_PKEY* OpenSslKey(const RsaNumbers& k) { return test::RsaKeyFromNumbers(k.n, k.e, k.d); }

// OpenSSL's PKCS#1 v1.5 encryption (type 2) or signature (type 1) of raw data.
Bytes OpenSslPkcs1(const RsaNumbers& k, const Bytes& data, bool sign) {
  // The output buffer is `k.k()` bytes, the modulus length, which is the length of either PKCS#1
  // result; `len` receives the length written. No digest is set, so signing wraps `data` itself in
  // a type-1 block. Type-1 padding is deterministic and can be compared byte for byte, while
  // type-2 encryption draws random padding on every call.
  EVP_PKEY* key = OpenSslKey(k);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  Bytes out(k.k());
  size_t len = out.size();
  if (sign) {
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EXPECT_EQ(EVP_PKEY_sign(ctx, out.data(), &len, data.data(), data.size()), 1);
  } else {
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &len, data.data(), data.size()), 1);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  return out;
}

// Fills `n` bytes stepping by 29 modulo 256 from `seed`: seed 1 gives 1, 30, 59, 88 and so on.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 29);
  return b;
}

}  // namespace

TEST(RsaKeys, SessionKeyOperationsCheckedWithOpenSsl) {
  test::StandInKeySlot slot;  // a slot without a token: session keys need none
  test::ScopedKeySlot routed(&slot);
  for (unsigned bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    const RsaNumbers& k = test::GeneratedKey(bits);
    // `n` is the modulus length in bytes: 128 for 1024 bits, 256 for 2048.
    const size_t n = k.k();
    auto priv = PrivateKey(k);
    auto pub = PublicKey(k);
    // Each key is set up for a mechanism before any operation; the block size then reports `n`.
    ASSERT_EQ(priv->SetupKey(&kPkcs), CKR_OK);
    ASSERT_EQ(pub->SetupKey(&kPkcs), CKR_OK);
    CK_ULONG block = 0;
    ASSERT_EQ(priv->GetBlockSize(&block), CKR_OK);
    EXPECT_EQ(block, n);

    // Signature: at most k - 11 bytes; the length rule of the output.
    Bytes sig(n + 4, 0xEE);
    // `sig` is four bytes longer than a signature and filled with 0xEE. A write past `n`, or a
    // write made on a refusal, would show up when the buffer is compared.
    size_t len = 0;
    // A null output asks only for the length, which comes back as `n`.
    EXPECT_EQ(priv->SignPkcs1(Pattern(20, 1).data(), 20, nullptr, &len), CKR_OK);
    EXPECT_EQ(len, n);
    len = n - 1;
    EXPECT_EQ(priv->SignPkcs1(Pattern(20, 1).data(), 20, sig.data(), &len), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, n);
    EXPECT_EQ(sig, Bytes(n + 4, 0xEE));
    len = sig.size();
    // A type-1 block needs 11 bytes besides the data: 00 01, at least eight FF, then 00. So `n -
    // 10` bytes are out of range; for 1024 bits that is 118, as the next test pins.
    EXPECT_EQ(priv->SignPkcs1(Pattern(n - 10, 2).data(), n - 10, sig.data(), &len), CKR_DATA_LEN_RANGE);
    // The sizes are empty data, a hash-sized input, and the largest allowed, `n - 11` (117 for
    // 1024 bits).
    for (size_t size : {size_t{0}, size_t{20}, n - 11}) {
      const Bytes data = Pattern(size, 3);
      len = sig.size();
      ASSERT_EQ(priv->SignPkcs1(data.data(), data.size(), sig.data(), &len), CKR_OK) << size;
      ASSERT_EQ(len, n);
      const Bytes s(sig.begin(), sig.begin() + n);
      // Raising the signature to `e` must give the type-1 block of the data. OpenSSL's signature
      // of the same data must match byte for byte.
      EXPECT_EQ(test::PublicOperation(k.n, k.e, s), test::Type1Block(n, data)) << size;
      EXPECT_EQ(s, OpenSslPkcs1(k, data, true)) << size;  // deterministic: the same signature
      EXPECT_EQ(pub->VerifyPkcs1(data.data(), data.size(), s.data(), s.size()), CKR_OK) << size;
    }

    // Verification refusals.
    const Bytes data = Pattern(36, 4);
    // The signature comes from OpenSSL this time, so this key's verification is checked against an
    // outside signer.
    Bytes s = OpenSslPkcs1(k, data, true);
    EXPECT_EQ(pub->VerifyPkcs1(data.data(), data.size(), s.data(), s.size()), CKR_OK);
    Bytes other = data;
    // A one-bit change in the data makes the signature invalid rather than a length error.
    other[5] ^= 1;
    EXPECT_EQ(pub->VerifyPkcs1(other.data(), other.size(), s.data(), s.size()), CKR_SIGNATURE_INVALID);
    // With a stated data length of `n - 2`, too long for any type-1 block, the answer is
    // `CKR_GENERAL_ERROR`, not a signature mismatch.
    EXPECT_EQ(pub->VerifyPkcs1(data.data(), n - 2, s.data(), s.size()), CKR_GENERAL_ERROR);
    // A bit flipped in the middle of the signature changes the recovered block, so the signature
    // is invalid.
    s[n / 2] ^= 0x40;
    EXPECT_EQ(pub->VerifyPkcs1(data.data(), data.size(), s.data(), s.size()), CKR_SIGNATURE_INVALID);

    // Raw signature, raw verification and recovery.
    const Bytes raw = Pattern(n - 1, 5);
    len = sig.size();
    // `PrivateRaw` applies `d` with no padding. `raw` has `n - 1` bytes, so as a big-endian number
    // it is below any modulus that fills `n` bytes, whatever its content.
    ASSERT_EQ(priv->PrivateRaw(raw.data(), raw.size(), sig.data(), &len), CKR_OK);
    const Bytes rs(sig.begin(), sig.begin() + n);
    // The public operation returns `n` bytes, so the expected value is `raw` behind one leading
    // zero byte.
    Bytes aligned(n, 0);
    std::copy(raw.begin(), raw.end(), aligned.begin() + 1);
    EXPECT_EQ(test::PublicOperation(k.n, k.e, rs), aligned);
    EXPECT_EQ(pub->VerifyRaw(raw.data(), raw.size(), rs.data(), rs.size()), CKR_OK);
    EXPECT_EQ(pub->VerifyRaw(aligned.data(), aligned.size(), rs.data(), rs.size()), CKR_OK);  // zeros skipped
    // Data of `n - 2` bytes, with the first byte of `raw` dropped, answers `CKR_DATA_LEN_RANGE`
    // rather than a mismatch.
    EXPECT_EQ(pub->VerifyRaw(raw.data() + 1, raw.size() - 1, rs.data(), rs.size()), CKR_DATA_LEN_RANGE);
    Bytes wrong = raw;
    wrong.back() ^= 1;
    EXPECT_EQ(pub->VerifyRaw(wrong.data(), wrong.size(), rs.data(), rs.size()), CKR_SIGNATURE_INVALID);
    Bytes rec(n);
    len = 0;
    // With a null output and `false` as the last argument, the length needed is the full `n`.
    EXPECT_EQ(pub->VerifyRecover(rs.data(), rs.size(), nullptr, &len, false), CKR_OK);
    EXPECT_EQ(len, n);
    // With `true` the leading zero is left out, so `n - 1` bytes are needed. `n - 2` is refused,
    // and `len` reports `n - 1`.
    len = n - 2;
    EXPECT_EQ(pub->VerifyRecover(rs.data(), rs.size(), rec.data(), &len, true), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, n - 1);
    len = n;
    // `true` returns exactly `raw`; `false` below returns the whole `n`-byte block with its zero,
    // equal to `aligned`.
    ASSERT_EQ(pub->VerifyRecover(rs.data(), rs.size(), rec.data(), &len, true), CKR_OK);
    EXPECT_EQ(Bytes(rec.begin(), rec.begin() + len), raw);
    len = n;
    ASSERT_EQ(pub->VerifyRecover(rs.data(), rs.size(), rec.data(), &len, false), CKR_OK);
    EXPECT_EQ(rec, aligned);
    const Bytes tooLong(n + 1, 1);
    // A signature one byte longer than the modulus is refused by length before any arithmetic.
    EXPECT_EQ(pub->VerifyRecover(tooLong.data(), tooLong.size(), rec.data(), &len, false), CKR_SIGNATURE_LEN_RANGE);
    // `n` bytes of 0xFF are at least any `n`-byte modulus, so they cannot be a valid signature
    // value.
    const Bytes aboveModulus(n, 0xFF);
    len = n;
    EXPECT_EQ(pub->VerifyRecover(aboveModulus.data(), n, rec.data(), &len, false), CKR_SIGNATURE_INVALID);

    // Decryption of OpenSSL's PKCS#1 encryption; the caller removes the padding.
    const Bytes secret = Pattern(24, 6);
    // Type-2 padding is random, so only the secret recovered after unpadding can be compared.
    const Bytes cipher = OpenSslPkcs1(k, secret, false);
    // Under `kRaw`, `Decrypt` returns the whole `n`-byte block and leaves the padding to the
    // caller.
    ASSERT_EQ(priv->SetupKey(&kRaw), CKR_OK);
    Bytes plain(n);
    len = n;
    ASSERT_EQ(priv->Decrypt(cipher.data(), cipher.size(), plain.data(), &len), CKR_OK);
    // The block starts with a zero byte. `Pkcs1UnpadType2` gets the `n - 1` bytes after it and `n`
    // as the modulus length, and returns the message length, 24 here.
    ASSERT_EQ(plain[0], 0);
    Bytes unpadded(n);
    const int64_t got = Pkcs1UnpadType2(unpadded.data(), unpadded.size(), plain.data() + 1, n - 1, n);
    ASSERT_EQ(got, 24);
    EXPECT_EQ(Bytes(unpadded.begin(), unpadded.begin() + 24), secret);
    // A ciphertext longer than the modulus answers `CKR_ENCRYPTED_DATA_LEN_RANGE`.
    EXPECT_EQ(priv->Decrypt(tooLong.data(), tooLong.size(), plain.data(), &len), CKR_ENCRYPTED_DATA_LEN_RANGE);

    // Raw encryption, undone by OpenSSL's private key.
    Bytes enc(n);
    len = n;
    // `EncryptRaw` applies `e` without padding. The key's own `PrivateRaw` below, not OpenSSL,
    // undoes it, giving `raw` with its leading zero.
    ASSERT_EQ(pub->EncryptRaw(raw.data(), raw.size(), enc.data(), &len), CKR_OK);
    len = n;
    ASSERT_EQ(priv->PrivateRaw(enc.data(), enc.size(), plain.data(), &len), CKR_OK);
    EXPECT_EQ(plain, aligned);
    len = n;
    // A value at or above the modulus fails the operation (`CKR_FUNCTION_FAILED`), while a value
    // longer than `n` bytes is a length error.
    EXPECT_EQ(pub->EncryptRaw(aboveModulus.data(), n, enc.data(), &len), CKR_FUNCTION_FAILED);
    EXPECT_EQ(pub->EncryptRaw(tooLong.data(), tooLong.size(), enc.data(), &len), CKR_DATA_LEN_RANGE);
  }
}

// A 1024-bit modulus is 128 bytes, and 128 − 11 = 117 bytes is the largest signable input. 118 is
// refused.
TEST(RsaKeys, OneHundredSeventeenBytesOnA1024BitKey) {
  test::StandInKeySlot slot;
  test::ScopedKeySlot routed(&slot);
  const RsaNumbers& k = test::GeneratedKey(1024);
  auto priv = PrivateKey(k);
  ASSERT_EQ(priv->SetupKey(&kPkcs), CKR_OK);
  Bytes sig(128);
  size_t len = sig.size();
  EXPECT_EQ(priv->SignPkcs1(Pattern(118, 1).data(), 118, sig.data(), &len), CKR_DATA_LEN_RANGE);
  len = sig.size();
  EXPECT_EQ(priv->SignPkcs1(Pattern(117, 1).data(), 117, sig.data(), &len), CKR_OK);
}

TEST(RsaKeys, SetupRefusalsAndSoftwareGeneration) {
  test::StandInKeySlot slot;
  test::ScopedKeySlot routed(&slot);
  const RsaNumbers& k = test::GeneratedKey(1024);
  const RsaNumbers& big = test::GeneratedKey(3072);
  // A hashing mechanism; `SetupKey` of both key kinds refuses it.
  const CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  struct Case {
    const char* name;
    bool isPrivate;
    const RsaNumbers* numbers;
    CK_ATTRIBUTE_TYPE emptied;  // 0: none
    const CK_MECHANISM* mech;
    CK_RV expected;
  };
  // Each case builds a key, optionally empties one attribute, and compares `SetupKey`'s result.
  // The results pinned are: a missing number gives a general error, 3072 bits gives a size error,
  // and a null mechanism gives bad arguments.
  const Case cases[] = {
      {"private pkcs", true, &k, 0, &kPkcs, CKR_OK},
      {"private x509", true, &k, 0, &kRaw, CKR_OK},
      {"private other mechanism", true, &k, 0, &sha1Rsa, CKR_MECHANISM_INVALID},
      {"private no mechanism", true, &k, 0, nullptr, CKR_ARGUMENTS_BAD},
      {"private without coefficient", true, &k, CKA_COEFFICIENT, &kPkcs, CKR_GENERAL_ERROR},
      {"private without exponent", true, &k, CKA_PRIVATE_EXPONENT, &kPkcs, CKR_GENERAL_ERROR},
      {"private above 2048 bits", true, &big, 0, &kPkcs, CKR_KEY_SIZE_RANGE},
      {"public", false, &k, 0, &kRaw, CKR_OK},
      {"public other mechanism", false, &k, 0, &sha1Rsa, CKR_MECHANISM_INVALID},
      {"public without modulus", false, &k, CKA_MODULUS, &kPkcs, CKR_GENERAL_ERROR},
      {"public without exponent", false, &k, CKA_PUBLIC_EXPONENT, &kPkcs, CKR_GENERAL_ERROR},
      {"public above 2048 bits", false, &big, 0, &kPkcs, CKR_KEY_SIZE_RANGE},
  };
  for (const Case& c : cases) {
    // Both kinds convert to a `CRsaKeyBase` pointer, so one loop covers them.
    std::unique_ptr<CRsaKeyBase> key;
    if (c.isPrivate) {
      key = PrivateKey(*c.numbers);
    } else {
      key = PublicKey(*c.numbers);
    }
    if (c.emptied != 0) {
      // A null value with zero length empties the attribute.
      ASSERT_EQ(key->SetInternal(c.emptied, nullptr, 0), CKR_OK);
    }
    EXPECT_EQ(key->SetupKey(c.mech), c.expected) << c.name;
  }
  // A session key in an unknown slot has nobody to ask.
  auto lost = PrivateKey(k, false, 7);
  EXPECT_EQ(lost->SetupKey(&kPkcs), CKR_SLOT_ID_INVALID);

  // Host generation: 512 to 2048 bits, always exponent 65537.
  CRsaPrivateKeyObject gen(1);
  // 511 is below the lower bound, 2056 is just above the upper one, and 3072 is far above. A
  // refused size must leave no software key behind.
  for (uint32_t bits : {511u, 2056u, 3072u}) {
    EXPECT_FALSE(gen.GenerateSoftware(bits)) << bits;
    EXPECT_FALSE(gen.HasSoftwareKey());
  }
  ASSERT_TRUE(gen.GenerateSoftware(1024));
  // 65537 is 0x010001, so the exponent comes back as the three bytes 01 00 01.
  EXPECT_EQ(gen.GetSoftwareNumber(RsaNumber::kPublicExponent), SecureBytes({0x01, 0x00, 0x01}));
  RsaNumbers made;
  // `take` copies each number out of `SecureBytes` into `Bytes`. The aggregate below lists them in
  // `RsaNumbers` order: n, e, d, p, q, dp, dq, qi.
  auto take = [&](RsaNumber which) {
    SecureBytes v = gen.GetSoftwareNumber(which);
    return Bytes(v.begin(), v.end());
  };
  made = {take(RsaNumber::kModulus),   take(RsaNumber::kPublicExponent), take(RsaNumber::kPrivateExponent),
          take(RsaNumber::kPrime1),    take(RsaNumber::kPrime2),         take(RsaNumber::kExponent1),
          take(RsaNumber::kExponent2), take(RsaNumber::kCoefficient)};
  EXPECT_EQ(made.k(), 128u);
  // The generated numbers go back through the same template path as a test key. A signature made
  // with them must open with the generated `e` to the type-1 block.
  auto again = PrivateKey(made);
  ASSERT_EQ(again->SetupKey(&kPkcs), CKR_OK);
  Bytes sig(128);
  size_t len = sig.size();
  ASSERT_EQ(again->SignPkcs1(Pattern(20, 9).data(), 20, sig.data(), &len), CKR_OK);
  EXPECT_EQ(test::PublicOperation(made.n, made.e, sig), test::Type1Block(128, Pattern(20, 9)));
}

TEST(RsaKeys, TemplatesRecordsAndUsage) {
  const RsaNumbers& k = test::GeneratedKey(1024);
  auto priv = PrivateKey(k);
  auto pub = PublicKey(k);
  EXPECT_EQ(priv->GetClassName(), u"RSA Private Key Object");
  EXPECT_EQ(pub->GetClassName(), u"RSA Public Key Object");
  // The attribute counts pin both templates; adding or dropping an attribute fails here.
  EXPECT_EQ(priv->Attributes().size(), 30u);
  EXPECT_EQ(pub->Attributes().size(), 22u);
  // A key never written to a token carries index 0xFF, unlike the indexes from 0 that token writes
  // hand out below.
  EXPECT_EQ(priv->FindAttribute(CKA_REAL_KEY_INDEX)->GetByte(), uint8_t{0xFF});
  EXPECT_FALSE(priv->IsTrue(CKA_ALWAYS_AUTHENTICATE));
  EXPECT_TRUE(pub->HasAttribute(CKA_WRAP_TEMPLATE));
  // With default attributes both keys count as exchange keys. Turning off decrypt on the private
  // key and encrypt on the public one moves them to the signature kinds.
  EXPECT_EQ(priv->GetKeyUsageCode(), kKindExchangePrivate);
  EXPECT_EQ(pub->GetKeyUsageCode(), kKindExchangePublic);
  const CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE dec{CKA_DECRYPT, const_cast<CK_BBOOL*>(&no), 1}, enc{CKA_ENCRYPT, const_cast<CK_BBOOL*>(&no), 1};
  ASSERT_EQ(priv->SetAttributeValue(&dec, 1), CKR_OK);
  ASSERT_EQ(pub->SetAttributeValue(&enc, 1), CKR_OK);
  EXPECT_EQ(priv->GetKeyUsageCode(), kKindSignaturePrivate);
  EXPECT_EQ(pub->GetKeyUsageCode(), kKindSignaturePublic);

  // A record holds neither the numbers nor the name nor CKA_TRUSTED.
  const Bytes name = test::TextBytes("My container");
  // Each key becomes a token key named "My container" with id 9 before it is serialized.
  for (Obj_base* key : std::initializer_list<Obj_base*>{priv.get(), pub.get()}) {
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1}, Attr(CKA_CONTAINER_NAME, name)};
    ASSERT_EQ(key->SetAttributeValue(t, 2), CKR_OK);
    ASSERT_EQ(key->SetId(9), CKR_OK);
    const uint8_t* record = nullptr;
    size_t length = 0;
    ASSERT_TRUE(key->Serialize(&record, &length));
    CK_ATTRIBUTE found;
    // The numbers, the trust flag, the container name and `CKA_VENDOR_RESERVED` must be absent,
    // while the key index and key type are present. A loaded record thus takes its numbers from
    // the key file, as the token test shows.
    for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_COEFFICIENT,
                                   CKA_TRUSTED, CKA_CONTAINER_NAME, CKA_VENDOR_RESERVED}) {
      EXPECT_FALSE(FindRecordAttribute(record, length, type, &found)) << type;
    }
    EXPECT_TRUE(FindRecordAttribute(record, length, CKA_REAL_KEY_INDEX, &found));
    EXPECT_TRUE(FindRecordAttribute(record, length, CKA_KEY_TYPE, &found));
  }
}

TEST(RsaKeys, ContainerNameMatchesTheCertificateOfTheSameModulus) {
  const RsaNumbers& k = test::GeneratedKey(1024);
  // A self-signed certificate of the key.
  EVP_PKEY* pkey = OpenSslKey(k);
  // Version value 2 means X.509 v3. The certificate is valid from now for an hour, and issuer and
  // subject are both CN=key.
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, pkey);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("key"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  ASSERT_GT(X509_sign(x, pkey, EVP_sha256()), 0);
  unsigned char* der = nullptr;
  // `i2d_X509` allocates `der`; it is copied into `certDer` and then released with `OPENSSL_free`.
  const int derLen = i2d_X509(x, &der);
  const Bytes certDer(der, der + derLen);
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(pkey);

  CCertificateObject cert(1);
  ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
  CK_ATTRIBUTE value = Attr(CKA_VALUE, certDer);
  // Creating the certificate from its DER fills `CKA_CONTAINER_NAME`, 41 bytes long.
  ASSERT_EQ(cert.SetAttributesOnCreate(&value, 1), CKR_OK);
  const CAttribute* certName = cert.FindAttribute(CKA_CONTAINER_NAME);
  ASSERT_EQ(certName->Length(), 41u);

  // An absent name and a single zero byte both count as no name. `FillContainerName` replaces
  // either with the same 41 bytes as the certificate of the same modulus.
  for (const Bytes& initial : {Bytes{}, Bytes{0}}) {
    auto key = PublicKey(k);
    if (!initial.empty()) {
      CK_ATTRIBUTE n = Attr(CKA_CONTAINER_NAME, initial);
      ASSERT_EQ(key->SetAttributeValue(&n, 1), CKR_OK);
    }
    ASSERT_EQ(key->FillContainerName(), CKR_OK);
    const CAttribute* keyName = key->FindAttribute(CKA_CONTAINER_NAME);
    ASSERT_EQ(keyName->Length(), 41u);
    EXPECT_TRUE(keyName->Equals(certName->Value(), certName->Length()));
  }
  // A real name stays; no modulus, no name.
  auto named = PublicKey(k);
  const Bytes mine = test::TextBytes("AB");
  CK_ATTRIBUTE n = Attr(CKA_CONTAINER_NAME, mine);
  ASSERT_EQ(named->SetAttributeValue(&n, 1), CKR_OK);
  // A name already set, here "AB", is kept as it stands.
  ASSERT_EQ(named->FillContainerName(), CKR_OK);
  EXPECT_TRUE(named->FindAttribute(CKA_CONTAINER_NAME)->Equals(mine.data(), mine.size()));
  // Without a modulus there is nothing to derive a name from, so the template is incomplete.
  CRsaPrivateKeyObject bare(1);
  ASSERT_EQ(bare.InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(bare.FillContainerName(), CKR_TEMPLATE_INCOMPLETE);
}

namespace {

// A token key's record as the store would keep it, loaded into a fresh object.
template <class Key>
std::unique_ptr<Key> Reload(Key& written, bool isPublic) {
  // Serializes the written key and deserializes the record into a fresh slot-1 object after
  // `InitDefaultAttributes`. `isPublic` tells `Deserialize` which kind of record it reads.
  const uint8_t* record = nullptr;
  size_t length = 0;
  EXPECT_TRUE(written.Serialize(&record, &length));
  auto loaded = std::make_unique<Key>(1);
  EXPECT_EQ(loaded->InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(loaded->Deserialize(isPublic, record, length), CKR_OK);
  return loaded;
}

}  // namespace

TEST(RsaKeys, TokenKeysImportedWithShortNumbersSignLoadAndWipe) {
  test::VirtualToken token;
  ASSERT_TRUE(token.Login());
  struct Case {
    const char* name;
    const RsaNumbers* numbers;
  };
  // The last two keys have numbers shorter than their nominal length. The asserts below confirm
  // this: `d` at most 126 bytes against a 128-byte modulus, and `dp` and `qi` under the 128 bytes
  // of a 2048-bit key's halves.
  const Case cases[] = {{"1024 ordinary", &test::GeneratedKey(1024)},
                        {"1024 exponent two bytes short", &test::ShortExponentKey()},
                        {"2048 short exponent1 and coefficient", &test::ShortCrtKey()}};
  ASSERT_LE(test::ShortExponentKey().d.size(), 126u);
  ASSERT_LT(test::ShortCrtKey().dp.size(), 128u);
  ASSERT_LT(test::ShortCrtKey().qi.size(), 128u);
  // Each private key written takes the next key-file index: 0, 1, then 2.
  uint8_t expectedIndex = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RsaNumbers& k = *c.numbers;
    const size_t n = k.k();
    auto priv = PrivateKey(k, true);
    // Stops this case if the write inside `PrivateKey` failed, since every later check depends on
    // it.
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(priv->GetKeyIndex(), expectedIndex);
    EXPECT_EQ(priv->FindAttribute(CKA_REAL_KEY_INDEX)->GetByte(), expectedIndex);
    for (CK_ATTRIBUTE_TYPE type :
         {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
      EXPECT_EQ(priv->FindAttribute(type)->Length(), 0u) << type;  // the numbers stay on the token
    }
    // Registers this modulus with its index in the virtual token. The public key written below
    // must then land on the same index.
    token.slot.rsaKeys[k.n] = expectedIndex;

    // The public key of the same modulus goes into the same key file.
    auto pub = PublicKey(k);
    CK_ATTRIBUTE tok{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1};
    ASSERT_EQ(pub->SetAttributesAndWrite(&tok, 1), CKR_OK);
    EXPECT_EQ(pub->GetKeyIndex(), expectedIndex);
    // `CKA_MODULUS_BITS` is `8 * n`: 1024, or 2048 for the last case.
    EXPECT_EQ(pub->GetUlong(CKA_MODULUS_BITS), CK_ULONG{8 * n});

    // Loaded from records: the numbers come from the key file.
    ASSERT_EQ(priv->SetId(0x10 + expectedIndex), CKR_OK);
    ASSERT_EQ(pub->SetId(0x20 + expectedIndex), CKR_OK);
    auto loadedPriv = Reload(*priv, false);
    auto loadedPub = Reload(*pub, true);
    EXPECT_TRUE(loadedPriv->FindAttribute(CKA_MODULUS)->Equals(k.n.data(), n));
    EXPECT_TRUE(loadedPriv->FindAttribute(CKA_PUBLIC_EXPONENT)->Equals(k.e.data(), k.e.size()));
    EXPECT_TRUE(loadedPub->FindAttribute(CKA_MODULUS)->Equals(k.n.data(), n));
    EXPECT_EQ(loadedPub->GetUlong(CKA_MODULUS_BITS), CK_ULONG{8 * n});
    // The reloaded public key reports `CKA_TRUSTED` TRUE, although the record holds no
    // `CKA_TRUSTED`. The container name does not come back.
    EXPECT_TRUE(loadedPub->IsTrue(CKA_TRUSTED));
    EXPECT_EQ(loadedPriv->FindAttribute(CKA_CONTAINER_NAME)->Length(), 0u);
    EXPECT_EQ(loadedPriv->GetKeyIndex(), expectedIndex);

    // A signature by the token, checked with the public key read back.
    ASSERT_EQ(loadedPriv->SetupKey(&kPkcs), CKR_OK);
    ASSERT_EQ(loadedPub->SetupKey(&kPkcs), CKR_OK);
    Bytes sig(n);
    size_t len = n;
    // A token signature keeps the same `n - 11` limit as a session key.
    EXPECT_EQ(loadedPriv->SignPkcs1(Pattern(n - 10, 1).data(), n - 10, sig.data(), &len), CKR_DATA_LEN_RANGE);
    const Bytes data = Pattern(n - 11, 2);
    len = n;
    ASSERT_EQ(loadedPriv->SignPkcs1(data.data(), data.size(), sig.data(), &len), CKR_OK);
    EXPECT_EQ(loadedPub->VerifyPkcs1(data.data(), data.size(), sig.data(), sig.size()), CKR_OK);
    EXPECT_EQ(test::PublicOperation(k.n, k.e, sig), test::Type1Block(n, data));

    // Destroyed: the key file no longer makes the old key's signatures.
    EXPECT_EQ(loadedPriv->OnTokenDestroyed(), CKR_OK);
    len = n;
    const CK_RV after = loadedPriv->SignPkcs1(data.data(), data.size(), sig.data(), &len);
    if (after == CKR_OK) {
      EXPECT_EQ(loadedPub->VerifyPkcs1(data.data(), data.size(), sig.data(), sig.size()), CKR_SIGNATURE_INVALID);
    }
    ++expectedIndex;
  }
}

// No login per operation is asked for, so a key says FALSE; a creator's TRUE is kept in the
// token's record and read back with the key.
TEST(RsaKeys, AlwaysAuthenticateIsFalseUnlessTheCreatorSetsIt) {
  test::VirtualToken token;
  ASSERT_TRUE(token.Login());
  const RsaNumbers& k = test::GeneratedKey(1024);
  const CK_BBOOL no = CK_FALSE;
  struct Case {
    const char* name;
    const CK_BBOOL* given;  // null: not in the template
    bool expected;
  };
  // Absent, TRUE and FALSE; only an explicit TRUE may survive the write and reload.
  const Case cases[] = {{"default", nullptr, false}, {"given TRUE", &kTrue, true}, {"given FALSE", &no, false}};
  // Ids 0x30, 0x31 and 0x32, one per case, so the records do not share an id.
  uint16_t id = 0x30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto priv = PrivateKey(k);
    if (c.given != nullptr) {
      CK_ATTRIBUTE a{CKA_ALWAYS_AUTHENTICATE, const_cast<CK_BBOOL*>(c.given), 1};
      ASSERT_EQ(priv->SetAttributeValue(&a, 1), CKR_OK);
    }
    EXPECT_EQ(priv->IsTrue(CKA_ALWAYS_AUTHENTICATE), c.expected);
    CK_ATTRIBUTE tok{CKA_TOKEN, const_cast<CK_BBOOL*>(&kTrue), 1};
    ASSERT_EQ(priv->SetAttributesAndWrite(&tok, 1), CKR_OK);
    ASSERT_EQ(priv->SetId(id++), CKR_OK);
    auto loaded = Reload(*priv, false);
    // The attribute exists after reload even when the creator never set it.
    ASSERT_NE(loaded->FindAttribute(CKA_ALWAYS_AUTHENTICATE), nullptr);
    EXPECT_EQ(loaded->IsTrue(CKA_ALWAYS_AUTHENTICATE), c.expected);
  }
}

// A ciphertext is a number below the modulus: the modulus itself and anything above it are
// refused as invalid data by a session key and a token key alike; n - 1 decrypts (to itself, as
// the private exponent is odd).
TEST(RsaKeys, CiphertextNotBelowTheModulusIsInvalidData) {
  test::VirtualToken token;
  ASSERT_TRUE(token.Login());
  const RsaNumbers& k = test::GeneratedKey(1024);
  const size_t n = k.k();
  ASSERT_EQ(k.n.size(), n);
  // Computes `n − 1` by big-endian decrement with borrow. From the last byte, each 00 becomes FF,
  // and the loop stops after the first byte that was nonzero; for example …12 00 becomes …11 FF.
  Bytes modulusLess = k.n;
  for (size_t i = n; i-- > 0;) {
    if (modulusLess[i]-- != 0) break;
  }
  // Computes `n + 1` by increment with carry. A byte that wraps to 00 carries into the one before
  // it; for example …12 FF becomes …13 00.
  Bytes modulusMore = k.n;
  for (size_t i = n; i-- > 0;) {
    if (++modulusMore[i] != 0) break;
  }
  struct Case {
    const char* name;
    Bytes cipher;
    CK_RV expected;
  };
  const Case cases[] = {{"the modulus", k.n, CKR_ENCRYPTED_DATA_INVALID},
                        {"the modulus + 1", modulusMore, CKR_ENCRYPTED_DATA_INVALID},
                        {"all bits set", Bytes(n, 0xFF), CKR_ENCRYPTED_DATA_INVALID},
                        {"the modulus - 1", modulusLess, CKR_OK}};
  // The same cases run for a session key and for a token key written through `PrivateKey`.
  for (bool onToken : {false, true}) {
    auto priv = PrivateKey(k, onToken);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(priv->SetupKey(&kRaw), CKR_OK);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(onToken ? "token key, " : "session key, ") + c.name);
      Bytes out(n);
      size_t len = n;
      EXPECT_EQ(priv->Decrypt(c.cipher.data(), c.cipher.size(), out.data(), &len), c.expected);
      if (c.expected == CKR_OK) {
        EXPECT_EQ(out, c.cipher);
      }
    }
  }
}

TEST(RsaKeys, TokenWritesRefusedBeforeTheTokenIsTouched) {
  test::VirtualToken token;
  ASSERT_TRUE(token.Login());
  const RsaNumbers& k = test::GeneratedKey(1024);
  struct Case {
    const char* name;
    CK_ATTRIBUTE_TYPE emptied;
    Bytes privateExponent;
    CK_RV expected;
  };
  // 129 bytes, one more than the 128-byte modulus of a 1024-bit key.
  Bytes longD(129, 0x01);
  const Case cases[] = {
      {"no modulus", CKA_MODULUS, {}, CKR_TEMPLATE_INCONSISTENT},
      {"no public exponent", CKA_PUBLIC_EXPONENT, {}, CKR_TEMPLATE_INCONSISTENT},
      {"exponent longer than the modulus", 0, longD, CKR_TEMPLATE_INCONSISTENT},
  };
  for (const Case& c : cases) {
    auto priv = PrivateKey(k);
    if (c.emptied != 0) {
      ASSERT_EQ(priv->SetInternal(c.emptied, nullptr, 0), CKR_OK);
    }
    if (!c.privateExponent.empty()) {
      ASSERT_EQ(priv->SetInternal(CKA_PRIVATE_EXPONENT, c.privateExponent.data(), c.privateExponent.size()), CKR_OK);
    }
    // Every refusal leaves the key without an index, and `nextFree` stays 0, so nothing was
    // written to the token.
    EXPECT_EQ(priv->WriteToToken(), c.expected) << c.name;
    EXPECT_EQ(priv->GetKeyIndex(), kNoKeyIndex) << c.name;
    EXPECT_EQ(token.slot.nextFree, 0) << c.name;
  }
  // A key of 3072 bits is never sent.
  auto big = PrivateKey(test::GeneratedKey(3072));
  EXPECT_EQ(big->WriteToToken(), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(token.slot.nextFree, 0);
  // A slot without a device.
  token.slot.device = nullptr;
  auto priv = PrivateKey(k);
  EXPECT_EQ(priv->WriteToToken(), CKR_DEVICE_REMOVED);
  auto pub = PublicKey(k);
  EXPECT_EQ(pub->WriteToToken(), CKR_TOKEN_NOT_PRESENT);
  // Loading a token key needs the device and a key-file index.
  token.slot.device = token.device.get();
  // The same short record serves both loads. With the device back and `CKA_REAL_KEY_INDEX`
  // emptied, the private load is template incomplete; with the device gone, the public load
  // answers device removed.
  const uint8_t noIndexRecord[] = {0x01, 0x00};
  CRsaPrivateKeyObject empty(1);
  ASSERT_EQ(empty.InitDefaultAttributes(), CKR_OK);
  ASSERT_EQ(empty.SetInternal(CKA_REAL_KEY_INDEX, nullptr, 0), CKR_OK);
  EXPECT_EQ(empty.Deserialize(false, noIndexRecord, sizeof noIndexRecord), CKR_TEMPLATE_INCOMPLETE);
  token.slot.device = nullptr;
  CRsaPublicKeyObject noDevice(1);
  ASSERT_EQ(noDevice.InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(noDevice.Deserialize(true, noIndexRecord, sizeof noIndexRecord), CKR_DEVICE_REMOVED);
}

TEST(RsaKeys, SessionKeyInASlotWhoseTokenSignsStillSignsInSoftware) {
  // The token lists CKM_RSA_PKCS as hardware; a session key is not on the token and must load its
  // numbers all the same.
  test::VirtualToken token;
  // No login is made here, yet the session key's software signature must still succeed and open to
  // the type-1 block.
  ASSERT_TRUE(token.device->HasHardwareMechanism(CKM_RSA_PKCS));
  const RsaNumbers& k = test::GeneratedKey(1024);
  auto priv = PrivateKey(k);
  ASSERT_EQ(priv->SetupKey(&kPkcs), CKR_OK);
  const Bytes data = Pattern(20, 4);
  Bytes sig(128);
  size_t len = sig.size();
  ASSERT_EQ(priv->SignPkcs1(data.data(), data.size(), sig.data(), &len), CKR_OK);
  EXPECT_EQ(test::PublicOperation(k.n, k.e, sig), test::Type1Block(128, data));
}
