// Which calls hold the token against other users: only a call that exchanges with the token takes
// the hold on the device (a flock); digests, ciphers with session keys, the token information from
// the caches and object searches take none. Counted in this process through the library itself.
#include <gtest/gtest.h>

#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "platform/lock_wait.h"
#include "slot_objects_fixture.h"

namespace r7k {
namespace {

using test::Bytes;
using test::Tmpl;

TEST(LockScope, OnlyCallsThatTalkToTheTokenHoldTheDevice) {
  test::ScopedRoot root;
  test::ScopedEnv noDevices{"R7K_NO_REAL_DEVICES", "1"};
  test::ObjectsToken token;
  const CK_SLOT_ID slot = test::InitialiseWithOneToken();
  ASSERT_NE(slot, 0u);
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(C_OpenSessionImpl(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
  Tmpl aesT = Tmpl()
                  .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                  .Ulong(CKA_KEY_TYPE, CKK_AES)
                  .Bytes(CKA_VALUE, Bytes(16, 3))
                  .Bool(CKA_PRIVATE, false);
  CK_OBJECT_HANDLE aes = 0;
  ASSERT_EQ(C_CreateObjectImpl(h, aesT.Data(), aesT.Count(), &aes), CKR_OK);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfoImpl(slot, &info), CKR_OK);  // the caches are filled

  unsigned char data[64] = {1, 2, 3};
  unsigned char out[128];
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  unsigned char iv[16] = {};
  CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, sizeof iv};
  const uint64_t before = platform::FlocksTaken();
  for (int i = 0; i < 1000; ++i) {
    CK_ULONG n = sizeof out;
    ASSERT_EQ(C_DigestInitImpl(h, &sha), CKR_OK);
    ASSERT_EQ(C_DigestImpl(h, data, sizeof data, out, &n), CKR_OK);
  }
  for (int i = 0; i < 100; ++i) {
    CK_ULONG n = sizeof out;
    ASSERT_EQ(C_EncryptInitImpl(h, &cbc, aes), CKR_OK);
    ASSERT_EQ(C_EncryptImpl(h, data, sizeof data, out, &n), CKR_OK);
    ASSERT_EQ(C_GetTokenInfoImpl(slot, &info), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(C_FindObjectsInitImpl(h, nullptr, 0), CKR_OK);
    ASSERT_EQ(C_FindObjectsImpl(h, found, 4, &count), CKR_OK);
    ASSERT_EQ(C_FindObjectsFinalImpl(h), CKR_OK);
  }
  EXPECT_EQ(platform::FlocksTaken(), before);

  // A call that talks to the token holds it once, for the whole of its exchange.
  const size_t commands = token.Commands();
  unsigned char random[32];
  ASSERT_EQ(GenerateRandomBody(h, random, sizeof random), CKR_OK);
  EXPECT_GT(token.Commands(), commands);
  EXPECT_EQ(platform::FlocksTaken(), before + 1);
  EXPECT_EQ(C_CloseSessionImpl(h), CKR_OK);
  EXPECT_EQ(C_FinalizeImpl(nullptr), CKR_OK);
}

}  // namespace
}  // namespace r7k
