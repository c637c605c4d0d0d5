// The wrap and unwrap templates that a key asks of the keys it wraps or unwraps.
#include <gtest/gtest.h>

#include <vector>

#include "pkcs11/attribute.h"
#include "pkcs11/impl.h"
#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/secret_key_objects.h"

namespace r7k {
namespace {

TEST(KeyTemplates, EveryEntryMustMatch) {
  CRsaPublicKeyObject wrapper(1);
  ASSERT_EQ(wrapper.InitDefaultAttributes(), CKR_OK);
  CAesObject key(1);
  ASSERT_EQ(key.InitDefaultAttributes(), CKR_OK);
  // Only the first byte is 1 and the other fifteen are zero; this 16-byte value and the label "k"
  // are what the template entries below compare against.
  const uint8_t value[16] = {1};
  CK_ATTRIBUTE set[] = {{CKA_VALUE, const_cast<uint8_t*>(value), sizeof value}, {CKA_LABEL, const_cast<char*>("k"), 1}};
  ASSERT_EQ(key.SetAttributeValue(set, 2), CKR_OK);

  // No template, or an empty one, passes.
  EXPECT_EQ(CheckKeyTemplate(&wrapper, &key, true), CKR_OK);
  // A missing wrapping key fails with CKR_OBJECT_HANDLE_INVALID, the same code as a template that
  // does not match.
  EXPECT_EQ(CheckKeyTemplate(nullptr, &key, true), CKR_OBJECT_HANDLE_INVALID);

  // These are named locals because each template entry holds a pointer to its value, and the
  // values must outlive the loop.
  CK_KEY_TYPE aes = CKK_AES, des = CKK_DES;
  struct Case {
    const char* name;
    std::vector<CK_ATTRIBUTE> entries;
    CK_RV rv;
  } cases[] = {
      {"key type and label", {{CKA_KEY_TYPE, &aes, sizeof aes}, {CKA_LABEL, const_cast<char*>("k"), 1}}, CKR_OK},
      {"another key type", {{CKA_KEY_TYPE, &des, sizeof des}}, CKR_OBJECT_HANDLE_INVALID},
      {"another label", {{CKA_LABEL, const_cast<char*>("x"), 1}}, CKR_OBJECT_HANDLE_INVALID},
      {"an attribute the key lacks", {{CKA_MODULUS, const_cast<char*>("x"), 1}}, CKR_OBJECT_HANDLE_INVALID},
  };
  for (const Case& c : cases) {
    // The template's value is the entry array itself, and its length is in bytes: two entries give
    // 2 * sizeof(CK_ATTRIBUTE).
    CK_ATTRIBUTE wrap{CKA_WRAP_TEMPLATE, const_cast<CK_ATTRIBUTE*>(c.entries.data()),
                      c.entries.size() * sizeof(CK_ATTRIBUTE)};
    ASSERT_EQ(wrapper.SetAttributeValue(&wrap, 1), CKR_OK) << c.name;
    // Passing true checks the wrap template that was just set.
    EXPECT_EQ(CheckKeyTemplate(&wrapper, &key, true), c.rv) << c.name;
    EXPECT_EQ(CheckKeyTemplate(&wrapper, &key, false), CKR_OK) << c.name;  // no unwrap template
  }
}

}  // namespace
}  // namespace r7k
