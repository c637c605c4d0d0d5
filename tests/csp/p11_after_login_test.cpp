// A PKCS#11 client that takes a private key's handle from the token's key container (as the
// provider does) signs and decrypts with it right after its login, before any search: the key is
// read from the token by that first call.
#include <gtest/gtest.h>

#include "pkcs11/impl.h"
#include "pkcs11/slot.h"
#include "support/csp_fixture.h"

namespace r7k {
namespace {

class PrivateKeyAfterLogin : public test::CspFixture {};

TEST_F(PrivateKeyAfterLogin, SignAndDecryptStartWithoutASearch) {
  StartTokens(1);
  ASSERT_EQ(C_InitializeImpl(nullptr), CKR_OK);
  struct Row {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    bool sign;
  };
  for (const Row& row : {Row{"sign", CKM_SHA1_RSA_PKCS, true}, Row{"decrypt", CKM_RSA_PKCS, false}}) {
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(C_OpenSessionImpl(SlotOf(1)->GetSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_OK);
    char pin[] = "12345678";
    ASSERT_EQ(C_LoginImpl(s, CKU_USER, reinterpret_cast<unsigned char*>(pin), 8), CKR_OK) << row.what;
    const CK_OBJECT_HANDLE key = ContainerHandle(1, test::kMainContainer, kKindExchangePrivate);
    ASSERT_NE(key, 0u);
    CK_MECHANISM mech{row.mechanism, nullptr, 0};
    EXPECT_EQ(row.sign ? C_SignInitImpl(s, &mech, key) : C_DecryptInitImpl(s, &mech, key), CKR_OK) << row.what;
    // Closing the process's last session logs the user out: the next row starts from scratch.
    ASSERT_EQ(C_CloseSessionImpl(s), CKR_OK);
  }
}

}  // namespace
}  // namespace r7k
