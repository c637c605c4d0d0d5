// The EC P-256 keys (ECDSA verification against OpenSSL's signatures, the refusals, the token's
// answers) and the DH keys (a pair and its agreement against OpenSSL's DH with the same group),
// and the key factory of the store.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "key_token_fixture.h"
#include "pkcs11/dh_key_object.h"
#include "pkcs11/ec_key_objects.h"
#include "pkcs11/object_factory.h"
#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/secret_key_objects.h"
#include "pkcs11/token_cipher_keys.h"

using namespace r7k;
using test::Bytes;

namespace {

// The curve's encoded object identifier, copied into a Bytes value so that Attr can point at it
// and it can serve as the default CKA_EC_PARAMS.
const Bytes kOid(kP256Oid, kP256Oid + sizeof kP256Oid);

// Builds a template entry that points into b rather than copying it, so b must outlive every use
// of the attribute.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const Bytes& b) { return {type, const_cast<uint8_t*>(b.data()), b.size()}; }

struct EcReference {
  EcReference() {
    key = EVP_EC_gen("P-256");
    uint8_t buf[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len);
    // CKA_EC_POINT holds the point wrapped as a DER OCTET STRING: tag 0x04, length 0x41 (65), then
    // the 65 bytes OpenSSL gave, which are 0x04, X (32 bytes) and Y (32 bytes).
    point = Bytes{0x04, 0x41};
    point.insert(point.end(), buf, buf + len);
  }
  ~EcReference() { EVP_PKEY_free(key); }
  // r || s of OpenSSL's signature of the hash.
  Bytes Sign(const Bytes& hash) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_sign_init(ctx);
    // The DER form of a P-256 signature is at most 72 bytes, so 80 bytes is enough.
    uint8_t der[80];
    size_t derLen = sizeof der;
    EXPECT_EQ(EVP_PKEY_sign(ctx, der, &derLen, hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char* p = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    // Each of r and s is left-padded with zeros to 32 bytes, so the result is always 64 bytes even
    // when a value is short, as the token's format expects.
    Bytes out(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + 32, 32);
    ECDSA_SIG_free(sig);
    return out;
  }
  EVP_PKEY* key;
  Bytes point;  // 04 41 04 X Y
};

// Makes a public key on slot 1 with default attributes, then sets the curve parameters and the
// point; SetupKey is not called, so bad points are only refused later.
std::unique_ptr<CEcPublicKeyObject> EcPublic(const Bytes& point, const Bytes& params = kOid) {
  auto key = std::make_unique<CEcPublicKeyObject>(1);
  EXPECT_EQ(key->InitDefaultAttributes(), CKR_OK);
  CK_ATTRIBUTE t[] = {Attr(CKA_EC_PARAMS, params), Attr(CKA_EC_POINT, point)};
  EXPECT_EQ(key->SetAttributeValue(t, 2), CKR_OK);
  return key;
}

}  // namespace

TEST(EcKeys, VerifiesOpenSslSignaturesAndRefusesBadInput) {
  const EcReference ref;
  // A 20-byte hash: Verify takes only this length, as the "32-byte hash" case below shows.
  const Bytes hash = test::FromHex("a9993e364706816aba3e25717850c26c9cd0d89d");
  auto key = EcPublic(ref.point);
  CK_ULONG block = 0;
  ASSERT_EQ(key->GetBlockSize(&block), CKR_OK);
  // The block size is the P-256 field size in bytes.
  EXPECT_EQ(block, 32u);
  for (int i = 0; i < 4; ++i) {
    // Each pass signs again with a fresh random nonce, so four different valid signatures are
    // checked.
    const Bytes sig = ref.Sign(hash);
    EXPECT_EQ(key->Verify(hash.data(), hash.size(), sig.data(), sig.size()), CKR_OK);
    Bytes bad = sig;
    // Flips the low bit of bytes 10 to 13, which all lie in r.
    bad[10 + i] ^= 0x01;
    EXPECT_EQ(key->Verify(hash.data(), hash.size(), bad.data(), bad.size()), CKR_SIGNATURE_INVALID);
    Bytes otherHash = hash;
    // Flips the top bit of one of the first four hash bytes, so a valid signature no longer
    // matches.
    otherHash[i] ^= 0x80;
    EXPECT_EQ(key->Verify(otherHash.data(), otherHash.size(), sig.data(), sig.size()), CKR_SIGNATURE_INVALID);
  }
  const Bytes sig = ref.Sign(hash);
  const Bytes hash32(32, 1), zero(64, 0);
  struct Case {
    const char* name;
    const uint8_t* hash;
    size_t hashLength;
    const uint8_t* sig;
    size_t sigLength;
    CK_RV expected;
  };
  // Wrong lengths and null pointers give CKR_ARGUMENTS_BAD; only a well-formed but wrong
  // signature, here all zeros, reaches CKR_SIGNATURE_INVALID.
  const Case cases[] = {
      {"32-byte hash", hash32.data(), 32, sig.data(), 64, CKR_ARGUMENTS_BAD},
      {"odd signature", hash.data(), 20, sig.data(), 63, CKR_ARGUMENTS_BAD},
      {"long signature", hash.data(), 20, sig.data(), 66, CKR_ARGUMENTS_BAD},
      {"no hash", nullptr, 20, sig.data(), 64, CKR_ARGUMENTS_BAD},
      {"no signature", hash.data(), 20, nullptr, 64, CKR_ARGUMENTS_BAD},
      {"zero signature", hash.data(), 20, zero.data(), 64, CKR_SIGNATURE_INVALID},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key->Verify(c.hash, c.hashLength, c.sig, c.sigLength), c.expected) << c.name;
  }

  // Points: the bare 65-byte point, a wrong prefix, a point off the curve, another curve.
  const Bytes bare(ref.point.begin() + 2, ref.point.end());
  Bytes offCurve = ref.point;
  // Flipping the lowest bit of Y leaves the encoding well formed, but the point is no longer on
  // the curve.
  offCurve.back() ^= 1;
  Bytes compressedTag = ref.point;
  // Byte 2 is the point's own format tag; 0x02 marks a compressed point, yet the length still says
  // 65 bytes.
  compressedTag[2] = 0x02;
  const Bytes p384Oid = test::FromHex("06052b81040022");
  struct PointCase {
    const char* name;
    Bytes point, params;
    CK_RV expected;
  };
  // Malformed encodings and the other curve give CKR_GENERAL_ERROR, while a well-formed point off
  // the curve gets the module's own kRvEcPointRefused.
  const PointCase points[] = {{"bare point", bare, kOid, CKR_GENERAL_ERROR},
                              {"wrong tag", compressedTag, kOid, CKR_GENERAL_ERROR},
                              {"off the curve", offCurve, kOid, kRvEcPointRefused},
                              {"other curve", ref.point, p384Oid, CKR_GENERAL_ERROR}};
  for (const PointCase& c : points) {
    auto k = EcPublic(c.point, c.params);
    EXPECT_EQ(k->SetupKey(nullptr), c.expected) << c.name;
    // Verify is expected to fail with the same code as SetupKey, so a bad point is refused on
    // first use too.
    EXPECT_EQ(k->Verify(hash.data(), hash.size(), sig.data(), sig.size()), c.expected) << c.name;
  }
  auto other = EcPublic(ref.point, p384Oid);
  // A key on any curve but P-256 has no block size to give.
  EXPECT_EQ(other->GetBlockSize(&block), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(other->CheckParams(), CKR_GENERAL_ERROR);
  // A key without its key-file attribute.
  auto noIndex = EcPublic(ref.point);
  // Sets CKA_REAL_KEY_INDEX to an empty value, so SetupKey has no key file to refer to.
  ASSERT_EQ(noIndex->SetInternal(CKA_REAL_KEY_INDEX, nullptr, 0), CKR_OK);
  EXPECT_EQ(noIndex->SetupKey(nullptr), CKR_TEMPLATE_INCONSISTENT);
  // The private value is not part of the record.
  EXPECT_FALSE(key->IsStoredAttribute(CKA_VALUE));
  EXPECT_TRUE(key->IsStoredAttribute(CKA_EC_POINT));
}

TEST(EcKeys, TheTokenHasNoEcKeys) {
  test::VirtualToken token;
  ASSERT_TRUE(token.Login());
  const EcReference ref;
  CEcPrivateKeyObject priv(1);
  ASSERT_EQ(priv.InitDefaultAttributes(), CKR_OK);
  const Bytes id = test::TextBytes("k1"), value(32, 7);
  CK_ATTRIBUTE t[] = {Attr(CKA_EC_PARAMS, kOid), Attr(CKA_ID, id), Attr(CKA_VALUE, value)};
  ASSERT_EQ(priv.SetAttributeValue(t, 3), CKR_OK);
  // The default attributes allow signing but not decryption.
  EXPECT_TRUE(priv.IsTrue(CKA_SIGN));
  EXPECT_FALSE(priv.IsTrue(CKA_DECRYPT));
  const Bytes hash(20, 3);
  uint8_t sig[64];
  size_t sigLen = sizeof sig;
  // Signing is refused while a device is present; once it is gone the same call gives
  // CKR_DEVICE_REMOVED, so the device is checked first.
  EXPECT_EQ(priv.Sign(hash.data(), hash.size(), sig, &sigLen), CKR_FUNCTION_NOT_SUPPORTED);
  // No EC key file is ever free.
  EXPECT_EQ(priv.WriteToToken(), CKR_DEVICE_MEMORY);
  auto pub = EcPublic(ref.point);
  EXPECT_EQ(pub->WriteToToken(), CKR_TEMPLATE_INCOMPLETE);  // no CKA_ID
  CK_ATTRIBUTE a = Attr(CKA_ID, id);
  ASSERT_EQ(pub->SetAttributeValue(&a, 1), CKR_OK);
  // With CKA_ID set the only refusal left is the lack of a free key file.
  EXPECT_EQ(pub->WriteToToken(), CKR_DEVICE_MEMORY);
  // Removing the device makes both calls fail on the token check before anything else.
  token.slot.device = nullptr;
  EXPECT_EQ(priv.Sign(hash.data(), hash.size(), sig, &sigLen), CKR_DEVICE_REMOVED);
  EXPECT_EQ(pub->WriteToToken(), CKR_TOKEN_NOT_PRESENT);
}

TEST(DhKeys, PairAndAgreementMatchOpenSsl) {
  // The 2048-bit MODP group of RFC 3526 with generator 2.
  BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
  // The prime is 256 bytes, big-endian.
  Bytes prime(static_cast<size_t>(BN_num_bytes(p)));
  BN_bn2bin(p, prime.data());
  const Bytes generator{0x02};

  // The second argument picks the class: true makes a private key, false a public one (checked on
  // noValue below).
  CDhKeyObject ours(1, true);
  ASSERT_EQ(ours.InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(ours.GetClassName(), u"DH Private Key Object");
  EXPECT_TRUE(ours.IsTrue(CKA_DERIVE));
  CK_ATTRIBUTE t[] = {Attr(CKA_PRIME, prime), Attr(CKA_BASE, generator)};
  ASSERT_EQ(ours.SetAttributeValue(t, 2), CKR_OK);
  ASSERT_TRUE(ours.GenerateKeyPair());
  // The private value has the fixed length kDhPrivateValueLength, not the length of the prime.
  EXPECT_EQ(ours.GetPrivateValue().size(), kDhPrivateValueLength);
  EXPECT_EQ(Bytes(ours.GetPrime().begin(), ours.GetPrime().end()), prime);
  // GX = G^X mod P, checked with plain big-number arithmetic.
  {
    BN_CTX* ctx = BN_CTX_new();
    // The private value is read as a big-endian number.
    BIGNUM* x = BN_bin2bn(ours.GetPrivateValue().data(), static_cast<int>(kDhPrivateValueLength), nullptr);
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    BIGNUM* gx = BN_new();
    BN_mod_exp(gx, g, x, p, ctx);
    Bytes expect(static_cast<size_t>(BN_num_bytes(gx)));
    BN_bn2bin(gx, expect.data());
    // BN_bn2bin writes the shortest big-endian form, so this holds only if the stored public value
    // has no leading zero bytes.
    EXPECT_EQ(Bytes(ours.GetPublicValue().begin(), ours.GetPublicValue().end()), expect);
    for (BIGNUM* b : {x, g, gx}) BN_free(b);
    BN_CTX_free(ctx);
  }

  // OpenSSL's own key pair in the same group.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* g = BN_new();
  BN_set_word(g, 2);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* domain = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  // Only the domain parameters are loaded; EVP_PKEY_generate then makes OpenSSL's own pair in that
  // group.
  ASSERT_EQ(EVP_PKEY_fromdata(pctx, &domain, EVP_PKEY_KEY_PARAMETERS, params), 1);
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, domain, nullptr);
  EVP_PKEY* theirs = nullptr;
  EVP_PKEY_keygen_init(kctx);
  ASSERT_EQ(EVP_PKEY_generate(kctx, &theirs), 1);
  BIGNUM* ty = nullptr;
  EVP_PKEY_get_bn_param(theirs, OSSL_PKEY_PARAM_PUB_KEY, &ty);
  Bytes theirPublic(static_cast<size_t>(BN_num_bytes(ty)));
  BN_bn2bin(ty, theirPublic.data());

  // Our agreement with their public value equals theirs with ours.
  CDhKeyObject base(1, true);
  ASSERT_EQ(base.InitDefaultAttributes(), CKR_OK);
  // A second object built from attributes alone, carrying our private value, shows that Derive
  // works from CKA_VALUE and not from a pair generated in the same object.
  CK_ATTRIBUTE v[] = {Attr(CKA_PRIME, prime),
                      Attr(CKA_BASE, generator),
                      {CKA_VALUE, const_cast<uint8_t*>(ours.GetPrivateValue().data()), ours.GetPrivateValue().size()}};
  ASSERT_EQ(base.SetAttributeValue(v, 3), CKR_OK);
  SecureBytes secret;
  ASSERT_EQ(CDhKeyObject::Derive(base, theirPublic.data(), theirPublic.size(), secret), CKR_OK);

  BIGNUM* oy = BN_bin2bn(ours.GetPublicValue().data(), static_cast<int>(ours.GetPublicValue().size()), nullptr);
  OSSL_PARAM_BLD* pb = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(pb, OSSL_PKEY_PARAM_FFC_P, p);
  OSSL_PARAM_BLD_push_BN(pb, OSSL_PKEY_PARAM_FFC_G, g);
  OSSL_PARAM_BLD_push_BN(pb, OSSL_PKEY_PARAM_PUB_KEY, oy);
  OSSL_PARAM* peerParams = OSSL_PARAM_BLD_to_param(pb);
  EVP_PKEY* ourPublic = nullptr;
  // pctx is set up again for import, this time of our public value as a public key.
  EVP_PKEY_fromdata_init(pctx);
  ASSERT_EQ(EVP_PKEY_fromdata(pctx, &ourPublic, EVP_PKEY_PUBLIC_KEY, peerParams), 1);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, theirs, nullptr);
  EVP_PKEY_derive_init(dctx);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(dctx, ourPublic), 1);
  // 512 bytes is more than a 2048-bit secret needs; the buffer is then cut to the length OpenSSL
  // reports.
  Bytes expected(512);
  size_t expectedLen = expected.size();
  ASSERT_EQ(EVP_PKEY_derive(dctx, expected.data(), &expectedLen), 1);
  expected.resize(expectedLen);
  EXPECT_EQ(Bytes(secret.begin(), secret.end()), expected);
  EXPECT_LE(secret.size(), prime.size());  // its own length, no fixed buffer

  // Refusals: peer values out of range, a base key without its value.
  const Bytes one{0x01};
  Bytes pMinus1 = prime;
  // The prime is odd, so its last byte is at least 1 and lowering it by one gives p - 1 without a
  // borrow.
  pMinus1.back() -= 1;
  // A peer value of 1, p - 1 or p is refused, so accepted values lie strictly between 1 and p - 1.
  for (const Bytes& bad : {one, pMinus1, prime}) {
    EXPECT_EQ(CDhKeyObject::Derive(base, bad.data(), bad.size(), secret), CKR_MECHANISM_PARAM_INVALID);
    // A refused derivation leaves the output empty, not holding the previous secret.
    EXPECT_TRUE(secret.empty());
  }
  EXPECT_EQ(CDhKeyObject::Derive(base, nullptr, 0, secret), CKR_MECHANISM_PARAM_INVALID);
  CDhKeyObject noValue(1, false);
  ASSERT_EQ(noValue.InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(noValue.GetClass(), CKO_PUBLIC_KEY);
  // The public key has the group but no CKA_VALUE, so it cannot derive.
  ASSERT_EQ(noValue.SetAttributeValue(t, 2), CKR_OK);
  EXPECT_EQ(CDhKeyObject::Derive(noValue, theirPublic.data(), theirPublic.size(), secret), CKR_TEMPLATE_INCOMPLETE);
  CDhKeyObject noGroup(1, true);
  ASSERT_EQ(noGroup.InitDefaultAttributes(), CKR_OK);
  // Without a prime and base no pair can be made, yet the calls below still report success.
  EXPECT_FALSE(noGroup.GenerateKeyPair());
  CK_ULONG size = 7;
  EXPECT_EQ(noGroup.SetupKey(nullptr), CKR_OK);
  EXPECT_EQ(noGroup.GetBlockSize(&size), CKR_OK);
  EXPECT_EQ(noGroup.WriteToToken(), CKR_OK);

  // This g is the one made for OpenSSL's parameters; the one in the block above was already freed.
  for (BIGNUM* b : {p, g, ty, oy}) BN_free(b);
  OSSL_PARAM_free(params);
  OSSL_PARAM_free(peerParams);
  OSSL_PARAM_BLD_free(bld);
  OSSL_PARAM_BLD_free(pb);
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(domain);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(ourPublic);
}

TEST(KeyFactory, EveryKeyClassAndType) {
  struct Case {
    CK_OBJECT_CLASS cls;
    CK_KEY_TYPE type;
    bool made;
    const char16_t* name;
  };
  // The EC, AES and token cipher keys report the base name "Obj_base"; the DH public key reports
  // the DH private name.
  const Case cases[] = {
      {CKO_PRIVATE_KEY, CKK_RSA, true, u"RSA Private Key Object"},
      {CKO_PUBLIC_KEY, CKK_RSA, true, u"RSA Public Key Object"},
      {CKO_PRIVATE_KEY, CKK_EC, true, u"Obj_base"},
      {CKO_PUBLIC_KEY, CKK_EC, true, u"Obj_base"},
      {CKO_PRIVATE_KEY, CKK_DH, true, u"DH Private Key Object"},
      {CKO_PUBLIC_KEY, CKK_DH, true, u"DH Private Key Object"},
      {CKO_SECRET_KEY, CKK_DES, true, u"DES Object"},
      {CKO_SECRET_KEY, CKK_DES3, true, u"3DES Object"},
      {CKO_SECRET_KEY, CKK_AES, true, u"Obj_base"},
      {CKO_SECRET_KEY, CKK_RC2, true, u"RC2 Object"},
      {CKO_SECRET_KEY, CKK_RC4, true, u"RC4 Object"},
      {CKO_SECRET_KEY, CKK_GENERIC_SECRET, true, u"General Secret Object"},
      {CKO_SECRET_KEY, CKK_TOKEN_CIPHER16, true, u"Obj_base"},
      {CKO_SECRET_KEY, CKK_TOKEN_CIPHER32, true, u"Obj_base"},
      {CKO_SECRET_KEY, CKK_RSA, false, nullptr},
      {CKO_PUBLIC_KEY, CKK_AES, false, nullptr},
      {CKO_PRIVATE_KEY, CKK_DSA, false, nullptr},
      {CKO_CERTIFICATE, CKK_RSA, false, nullptr},
      {CKO_DATA, 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cls) + "/" + std::to_string(c.type));
    // Pairs of class and type not in this table give nullptr.
    auto obj = CreateKeyObject(3, c.cls, c.type);
    // ASSERT stops the test at the first pair whose result differs.
    ASSERT_EQ(obj != nullptr, c.made);
    if (!obj) continue;
    EXPECT_EQ(obj->GetClassName(), c.name);
    // The slot id passed to the factory is kept in the object.
    EXPECT_EQ(obj->GetSlotId(), 3u);
    ASSERT_EQ(obj->InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(obj->GetClass(), c.cls);
    EXPECT_EQ(obj->GetUlong(CKA_KEY_TYPE), c.type);
  }
}
