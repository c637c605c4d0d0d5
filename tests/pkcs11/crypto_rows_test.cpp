// The cryptographic functions of the list through the library itself (its context, slot manager and
// session table) against a virtual token served in this process: one table of function, login state
// and expected code. The library context is one per process, so the whole table is one test.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "slot_objects_fixture.h"

namespace r7k {
namespace {

using test::Bytes;
using test::Tmpl;

TEST(CryptoRows, FunctionStateAndCode) {
  test::ScopedRoot root;
  test::ScopedEnv noDevices{"R7K_NO_REAL_DEVICES", "1"};
  test::ObjectsToken token;
  const CK_SLOT_ID slot0 = test::InitialiseWithOneToken();
  ASSERT_NE(slot0, 0u);
  const CK_SLOT_ID slots[1] = {slot0};
  const CK_SLOT_ID slot = slots[0];
  CK_SESSION_HANDLE rw = 0, so = 0;
  ASSERT_EQ(C_OpenSessionImpl(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  char pin[] = "12345678", soPin[] = "87654321";
  ASSERT_EQ(C_LoginImpl(rw, CKU_USER, reinterpret_cast<unsigned char*>(pin), 8), CKR_OK);

  // A token key pair (a pre-made key in a key file) and a public AES session key.
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  Tmpl pubT = Tmpl().Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024);
  Tmpl privT = Tmpl().Bool(CKA_TOKEN, true);
  CK_OBJECT_HANDLE pub = 0, priv = 0, aes = 0;
  ASSERT_EQ(C_GenerateKeyPairImpl(rw, &gen, pubT.Data(), pubT.Count(), privT.Data(), privT.Count(), &pub, &priv),
            CKR_OK);
  Tmpl aesT = Tmpl()
                  .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                  .Ulong(CKA_KEY_TYPE, CKK_AES)
                  .Bytes(CKA_VALUE, Bytes(16, 3))
                  .Bool(CKA_PRIVATE, false);
  ASSERT_EQ(C_CreateObjectImpl(rw, aesT.Data(), aesT.Count(), &aes), CKR_OK);

  unsigned char data[32] = {1, 2, 3};
  unsigned char out[256];
  CK_ULONG outLen = sizeof out;
  CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};

  // Logged in, a signature; its verification works without a login later.
  ASSERT_EQ(C_SignInitImpl(rw, &sign, priv), CKR_OK);
  ASSERT_EQ(C_SignImpl(rw, data, sizeof data, out, &outLen), CKR_OK);
  const Bytes signature(out, out + outLen);
  ASSERT_EQ(C_LogoutImpl(rw), CKR_OK);

  struct Row {
    const char* name;
    CK_RV rv;
    CK_RV want;
  };
  const auto reset = [&] {
    outLen = sizeof out;
    return CKR_OK;
  };
  const Row rows[] = {
      {"SignInit with a token key, nobody logged in", C_SignInitImpl(rw, &sign, priv), CKR_USER_NOT_LOGGED_IN},
      {"DecryptInit with a token key, nobody logged in", C_DecryptInitImpl(rw, &pkcs, priv), CKR_USER_NOT_LOGGED_IN},
      {"VerifyInit without a login", C_VerifyInitImpl(rw, &sign, pub), CKR_OK},
      {"Verify without a login",
       C_VerifyImpl(rw, data, sizeof data, const_cast<unsigned char*>(signature.data()), signature.size()), CKR_OK},
      {"EncryptInit with a public key, no login", C_EncryptInitImpl(rw, &ecb, aes), CKR_OK},
      {"Encrypt without a login", (reset(), C_EncryptImpl(rw, data, sizeof data, out, &outLen)), CKR_OK},
      {"DigestInit without a login", C_DigestInitImpl(rw, &sha), CKR_OK},
      {"Digest without a login", (reset(), C_DigestImpl(rw, data, sizeof data, out, &outLen)), CKR_OK},
      {"Sign with nothing started", (reset(), C_SignImpl(rw, data, sizeof data, out, &outLen)), CKR_USER_NOT_LOGGED_IN},
      {"a closed session", C_EncryptInitImpl(0x7777, &ecb, aes), CKR_SESSION_HANDLE_INVALID},
      {"WrapKey with AES-ECB", C_WrapKeyImpl(rw, &ecb, pub, aes, out, &outLen), CKR_MECHANISM_INVALID},
      {"GenerateRandom", GenerateRandomBody(rw, out, 16), CKR_OK},
      {"GenerateRandom of a closed session", GenerateRandomBody(0x7777, out, 16), CKR_SESSION_HANDLE_INVALID},
  };
  for (const Row& r : rows) EXPECT_EQ(r.rv, r.want) << r.name;

  // An SO session may neither decrypt nor sign.
  ASSERT_EQ(C_OpenSessionImpl(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &so), CKR_OK);
  ASSERT_EQ(C_LoginImpl(so, CKU_SO, reinterpret_cast<unsigned char*>(soPin), 8), CKR_OK);
  EXPECT_EQ(C_SignInitImpl(so, &sign, priv), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(C_DecryptInitImpl(so, &pkcs, priv), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(C_LogoutImpl(so), CKR_OK);

  // The cryptographic steps do not ask for C_Initialize: a session outlives C_Finalize.
  ASSERT_EQ(C_LoginImpl(rw, CKU_USER, reinterpret_cast<unsigned char*>(pin), 8), CKR_OK);
  ASSERT_EQ(C_FinalizeImpl(nullptr), CKR_OK);
  ASSERT_EQ(C_SignInitImpl(rw, &sign, priv), CKR_OK);
  outLen = sizeof out;
  EXPECT_EQ(C_SignImpl(rw, data, sizeof data, out, &outLen), CKR_OK);
  EXPECT_EQ(Bytes(out, out + outLen), signature);
}

}  // namespace
}  // namespace r7k
