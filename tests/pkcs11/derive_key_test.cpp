// C_DeriveKey through the library against a virtual token served in this process: a Diffie-Hellman
// key pair made by the module agrees with a peer made by OpenSSL on the same group, and the
// derived secret key holds exactly the agreed value; bad calls answer before anything is made.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

#include "pkcs11/impl.h"
#include "slot_objects_fixture.h"

namespace r7k {
namespace {

using test::Bytes;
using test::Tmpl;

// A deleter, so that a Pkey frees its key with EVP_PKEY_free when it goes out of scope.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads a named big-number parameter as minimal big-endian bytes, with no leading zeros, and
// returns an empty vector when the key lacks that parameter.
Bytes BigNumber(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// An OpenSSL key pair on the 2048-bit finite-field group.
Pkey PeerKey() {
  // If any step fails, key stays null and an empty Pkey is returned, which the test asserts
  // against.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* key = nullptr;
  char group[] = "ffdhe2048";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_end()};
  if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_params(ctx, params) == 1) {
    EVP_PKEY_generate(ctx, &key);
  }
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

// What OpenSSL's side agrees on with the public value `other`.
Bytes PeerSecret(EVP_PKEY* peer, const Bytes& other) {
  // Rebuilds the module's public value as an OpenSSL DH public key on the peer's own p and g, then
  // derives the shared secret from the peer's private key.
  const Bytes p = BigNumber(peer, OSSL_PKEY_PARAM_FFC_P), g = BigNumber(peer, OSSL_PKEY_PARAM_FFC_G);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_FFC_P, nullptr, 0),
                         OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_FFC_G, nullptr, 0),
                         OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0), OSSL_PARAM_construct_end()};
  // OSSL_PARAM BNs are native-endian; go through BIGNUMs to build them.
  BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
  BIGNUM* bg = BN_bin2bn(g.data(), static_cast<int>(g.size()), nullptr);
  BIGNUM* by = BN_bin2bn(other.data(), static_cast<int>(other.size()), nullptr);
  // ny is sized from p because a valid public value is below p and so fits in the same width.
  std::vector<unsigned char> np(p.size() + 1), ng(g.size() + 1), ny(p.size() + 1);
  BN_bn2nativepad(bp, np.data(), static_cast<int>(np.size()));
  BN_bn2nativepad(bg, ng.data(), static_cast<int>(ng.size()));
  BN_bn2nativepad(by, ny.data(), static_cast<int>(ny.size()));
  BN_free(bp);
  BN_free(bg);
  BN_free(by);
  // These parameters point into np, ng and ny, which must stay alive until EVP_PKEY_fromdata has
  // read them.
  params[0] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_FFC_P, np.data(), np.size());
  params[1] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_FFC_G, ng.data(), ng.size());
  params[2] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PUB_KEY, ny.data(), ny.size());
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* otherKey = nullptr;
  // Any failure returns an empty secret, which the test treats as a failed check.
  if (from == nullptr || EVP_PKEY_fromdata_init(from) != 1 ||
      EVP_PKEY_fromdata(from, &otherKey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    EVP_PKEY_CTX_free(from);
    return {};
  }
  EVP_PKEY_CTX_free(from);
  Bytes secret;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, peer, nullptr);
  size_t n = 0;
  // The first derive call only reports the size and the second fills the buffer. A failed fill
  // clears the secret, so callers see empty rather than a partial value.
  if (ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, otherKey) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &n) == 1) {
    secret.resize(n);
    if (EVP_PKEY_derive(ctx, secret.data(), &n) == 1) secret.resize(n);
    else secret.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(otherKey);
  return secret;
}

// Reads CKA_VALUE into a 512-byte buffer, enough for a 2048-bit value of 256 bytes. ulValueLen is
// updated to the real length, and any error gives an empty result.
Bytes ReadValue(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
  unsigned char buf[512];
  CK_ATTRIBUTE a{CKA_VALUE, buf, sizeof buf};
  if (C_GetAttributeValueImpl(s, h, &a, 1) != CKR_OK) return {};
  return Bytes(buf, buf + a.ulValueLen);
}

TEST(DeriveKey, AgreesWithOpenSslAndRefusesBadCalls) {
  test::ScopedRoot root;
  test::ScopedEnv noDevices{"R7K_NO_REAL_DEVICES", "1"};
  test::ObjectsToken token;
  const CK_SLOT_ID slot = test::InitialiseWithOneToken();
  ASSERT_NE(slot, 0u);
  CK_SESSION_HANDLE rw = 0;
  ASSERT_EQ(C_OpenSessionImpl(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  char pin[] = "12345678";
  ASSERT_EQ(C_LoginImpl(rw, CKU_USER, reinterpret_cast<unsigned char*>(pin), 8), CKR_OK);

  Pkey peer = PeerKey();
  ASSERT_TRUE(peer);
  const Bytes p = BigNumber(peer.get(), OSSL_PKEY_PARAM_FFC_P), g = BigNumber(peer.get(), OSSL_PKEY_PARAM_FFC_G);
  const Bytes peerPublic = BigNumber(peer.get(), OSSL_PKEY_PARAM_PUB_KEY);
  ASSERT_FALSE(p.empty());

  CK_MECHANISM gen{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // The module's pair uses the peer's p and g, so both sides work in the same group; the private
  // key is a session key that may derive, with a 256-bit private value.
  Tmpl pubT = Tmpl().Bool(CKA_TOKEN, false).Bytes(CKA_PRIME, p).Bytes(CKA_BASE, g);
  Tmpl privT = Tmpl().Bool(CKA_TOKEN, false).Bool(CKA_DERIVE, true).Ulong(CKA_VALUE_BITS, 256);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(C_GenerateKeyPairImpl(rw, &gen, pubT.Data(), pubT.Count(), privT.Data(), privT.Count(), &pub, &priv),
            CKR_OK);
  const Bytes ours = ReadValue(rw, pub);
  ASSERT_FALSE(ours.empty());

  Bytes peerValue = peerPublic;
  // CKM_DH_PKCS_DERIVE takes the peer's public value as its parameter bytes.
  CK_MECHANISM derive{CKM_DH_PKCS_DERIVE, peerValue.data(), peerValue.size()};
  Tmpl secretT = Tmpl()
                     .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                     .Ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET)
                     .Bool(CKA_TOKEN, false)
                     .Bool(CKA_SENSITIVE, false)
                     .Bool(CKA_EXTRACTABLE, true);
  CK_OBJECT_HANDLE secret = 0;
  ASSERT_EQ(C_DeriveKeyImpl(rw, &derive, priv, secretT.Data(), secretT.Count(), &secret), CKR_OK);
  // OpenSSL derives from the module's public value, so equality proves that both sides agreed on
  // the same secret.
  const Bytes agreed = PeerSecret(peer.get(), ours);
  ASSERT_FALSE(agreed.empty());
  EXPECT_EQ(ReadValue(rw, secret), agreed);

  // A second pair whose private key may not derive.
  CK_OBJECT_HANDLE noDerivePub = 0, noDerive = 0;
  Tmpl privT2 = Tmpl().Bool(CKA_TOKEN, false).Bool(CKA_DERIVE, false).Ulong(CKA_VALUE_BITS, 256);
  ASSERT_EQ(C_GenerateKeyPairImpl(rw, &gen, pubT.Data(), pubT.Count(), privT2.Data(), privT2.Count(), &noDerivePub,
                                  &noDerive),
            CKR_OK);

  // Bad calls: nothing is made.
  CK_MECHANISM wrongMech{CKM_SHA256, peerValue.data(), peerValue.size()};
  CK_MECHANISM noParam{CKM_DH_PKCS_DERIVE, nullptr, 0};
  unsigned char one = 1;
  // A one-byte peer value of 1 is refused with CKR_GENERAL_ERROR.
  CK_MECHANISM weakPeer{CKM_DH_PKCS_DERIVE, &one, 1};
  struct Row {
    const char* name;
    CK_SESSION_HANDLE session;
    CK_MECHANISM* mechanism;
    CK_OBJECT_HANDLE base;
    CK_RV want;
  };
  const Row rows[] = {
      {"another mechanism", rw, &wrongMech, priv, CKR_MECHANISM_INVALID},
      {"no mechanism", rw, nullptr, priv, CKR_MECHANISM_INVALID},
      {"no peer value", rw, &noParam, priv, CKR_ARGUMENTS_BAD},
      {"an unknown base key", rw, &derive, 0x7777, CKR_OBJECT_HANDLE_INVALID},
      {"a public key as the base", rw, &derive, pub, CKR_KEY_TYPE_INCONSISTENT},
      {"a private key that may not derive", rw, &derive, noDerive, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"a peer value of 1", rw, &weakPeer, priv, CKR_GENERAL_ERROR},
      {"a closed session", 0x7777, &derive, priv, CKR_SESSION_HANDLE_INVALID},
  };
  // Each bad call must return its own code and leave the output handle at 0.
  for (const Row& r : rows) {
    CK_OBJECT_HANDLE made = 0;
    EXPECT_EQ(C_DeriveKeyImpl(r.session, r.mechanism, r.base, secretT.Data(), secretT.Count(), &made), r.want)
        << r.name;
    EXPECT_EQ(made, 0u) << r.name;
  }
  // Searching for secret keys finds exactly one, the key from the successful derive, so no refused
  // call left an object behind.
  CK_OBJECT_HANDLE found[8];
  CK_ULONG count = 0;
  Tmpl secrets = Tmpl().Ulong(CKA_CLASS, CKO_SECRET_KEY);
  ASSERT_EQ(C_FindObjectsInitImpl(rw, secrets.Data(), secrets.Count()), CKR_OK);
  ASSERT_EQ(C_FindObjectsImpl(rw, found, 8, &count), CKR_OK);
  EXPECT_EQ(C_FindObjectsFinalImpl(rw), CKR_OK);
  EXPECT_EQ(count, 1u);
  // A null output handle is refused even with an otherwise valid call.
  EXPECT_EQ(C_DeriveKeyImpl(rw, &derive, priv, secretT.Data(), secretT.Count(), nullptr), CKR_ARGUMENTS_BAD);
  C_FinalizeImpl(nullptr);
}

}  // namespace
}  // namespace r7k
