// Certificates, containers and the container-name convention they share.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/certificate_object.h"
#include "pkcs11/container_object.h"
#include "pkcs11/data_object.h"
#include "pkcs11/object_source.h"
#include "pkcs11/stand_in_slot.h"
#include "support/test_certs.h"

namespace r7k {
namespace {

using Bytes = std::vector<uint8_t>;

using StandInSource = test::StandInSlot;

// Hashes the modulus with SHA-1 and writes each of the 20 digest bytes as two uppercase hex
// digits, high nibble first, then appends a NUL, giving 41 characters. For example, byte 0xA7
// gives 'A' from 0xA7 >> 4 and '7' from 0xA7 & 15.
std::string ExpectedName(const Bytes& modulus) {
  uint8_t digest[20];
  unsigned int length = 0;
  EVP_Digest(modulus.data(), modulus.size(), digest, &length, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string name;
  // SHA-1 yields 20 bytes, which exactly fills digest, so this loop covers the whole hash.
  for (uint8_t b : digest) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  // The terminator belongs to the expected value because NameOf keeps the attribute's trailing
  // NUL, just as std::string("AB", 3) does elsewhere.
  name.push_back('\0');
  return name;
}

// Copies the raw CKA_CONTAINER_NAME bytes, terminator included, into a string. A missing attribute
// and a zero-length one both give an empty string, so the two compare the same.
std::string NameOf(const Obj_base& obj) {
  const CAttribute* a = obj.FindAttribute(CKA_CONTAINER_NAME);
  return a && a->Length() ? std::string(reinterpret_cast<const char*>(a->Value()), a->Length()) : std::string();
}

// Creates a slot-1 container from its defaults, stores value as CKA_VALUE (the handle table),
// optionally sets the name, and sets the id last. The helper returns a value, so it uses EXPECT
// rather than ASSERT, since gtest's fatal assertions work only in void functions.
std::shared_ptr<CContainerObject> NewContainer(uint32_t id, const Bytes& value, const char* name) {
  auto c = std::make_shared<CContainerObject>(1);
  EXPECT_EQ(c->InitDefaultAttributes(), CKR_OK);
  std::vector<CK_ATTRIBUTE> set = {{CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
  // A null name keeps the default name; strlen + 1 stores the terminator, so "AB" becomes 3 bytes.
  if (name) set.push_back({CKA_CONTAINER_NAME, const_cast<char*>(name), std::strlen(name) + 1});
  EXPECT_EQ(c->SetAttributeValue(set.data(), set.size()), CKR_OK);
  EXPECT_EQ(c->SetId(id), CKR_OK);
  return c;
}

// Packs each 32-bit handle little-endian into four bytes, so 0x8001 becomes 01 80 00 00. The six
// handles the tests pass make a 24-byte value whose kinds 1..6 sit at offsets 0, 4, ..., 20.
Bytes Handles(std::initializer_list<uint32_t> six) {
  Bytes out;
  for (uint32_t h : six)
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(h >> (8 * i)));
  return out;
}

TEST(ContainerObject, TemplateIsAPublicTokenObject) {
  CContainerObject c(1);
  ASSERT_EQ(c.InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(c.GetClass(), CKO_VENDOR_KEY_CONTAINER);
  EXPECT_TRUE(c.IsTokenObject());
  EXPECT_FALSE(c.IsPrivate());
  EXPECT_EQ(c.GetClassName(), u"Container Object");
}

TEST(ContainerObject, HandleRules) {
  // Kinds 2 and 5 both hold 0x8001, kind 3 holds 0x10, and the other kinds are empty.
  auto c = NewContainer(0x20, Handles({0, 0x8001, 0x10, 0, 0x8001, 0}), "AB");
  EXPECT_EQ(c->GetHandle(2), 0x8001u);
  // Kinds run from 1 to 6, so kind 0 and kind 7 both read as 0 instead of failing.
  EXPECT_EQ(c->GetHandle(0), 0u);
  EXPECT_EQ(c->GetHandle(7), 0u);
  EXPECT_EQ(c->KindOfHandle(0x8001), 2);  // the first kind wins
  EXPECT_EQ(c->KindOfHandle(0x10), 3);
  EXPECT_EQ(c->KindOfHandle(0x99), 0);
  EXPECT_EQ(c->KindOfHandle(0), 0);  // an empty entry holds nothing
  EXPECT_TRUE(c->HasAnyHandle());
  // Clears the flag first, so the IsModified check below sees only the effect of SetHandle.
  c->ClearModified();
  EXPECT_EQ(c->SetHandle(6, 0x11), CKR_OK);
  EXPECT_EQ(c->GetHandle(6), 0x11u);
  EXPECT_FALSE(c->IsModified());  // changed in place
  // Kind 0 is answered with CKR_OK, while kind 7, one past the last entry, is refused.
  EXPECT_EQ(c->SetHandle(0, 0x11), CKR_OK);
  EXPECT_EQ(c->SetHandle(7, 0x11), CKR_ARGUMENTS_BAD);
  // 0x100000000 is 2^32, one more than a four-byte entry can hold.
  EXPECT_EQ(c->SetHandle(1, 0x100000000UL), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c->GetName(), u"AB");

  // Twenty-four zero bytes mean every entry is empty, so no handle is present.
  auto zero = NewContainer(0x21, Bytes(24, 0), "AB");
  EXPECT_FALSE(zero->HasAnyHandle());
  EXPECT_EQ(zero->KindOfHandle(0), 0);

  // The value is 20 bytes, shorter than the 24 that six entries need. SetHandle refuses to change
  // it, and the readers treat it as holding no handles even though each byte is 1.
  const Bytes twenty(20, 1);
  auto shortValue = NewContainer(0x22, twenty, "AB");
  EXPECT_EQ(shortValue->SetHandle(1, 5), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(NameOf(*shortValue), std::string("AB", 3));
  EXPECT_EQ(shortValue->GetHandle(1), 0u);
  EXPECT_FALSE(shortValue->HasAnyHandle());
  const CAttribute* v = shortValue->FindAttribute(CKA_VALUE);
  EXPECT_EQ(Bytes(v->Value(), v->Value() + v->Length()), twenty);  // nothing changed

  // A container loaded from a class-only template has no CKA_VALUE at all, which SetHandle reports
  // as incomplete rather than inconsistent.
  CContainerObject noValue(1);
  CTemplate only;
  only.Ulong(CKA_CLASS, CKO_VENDOR_KEY_CONTAINER);
  ASSERT_EQ(noValue.LoadTemplate(only), CKR_OK);
  EXPECT_EQ(noValue.SetHandle(1, 5), CKR_TEMPLATE_INCOMPLETE);
}

// The text of a name runs up to its first NUL. An empty name, a lone NUL, and a name that starts
// with NUL all have no text, while an unterminated "ab" still reads as "ab". HasContainerName
// agrees with GetName in every case.
TEST(ContainerObject, NamesWithoutTextCountAsNone) {
  struct Case {
    Bytes name;
    std::u16string text;
  } cases[] = {
      {{}, u""}, {{0}, u""}, {{0, 'A', 0}, u""}, {{'A', 0}, u"A"}, {{'A', 'B', 0}, u"AB"}, {{'a', 'b'}, u"ab"},
  };
  for (const Case& c : cases) {
    CContainerObject container(1);
    ASSERT_EQ(container.InitDefaultAttributes(), CKR_OK);
    CK_ATTRIBUTE name{CKA_CONTAINER_NAME, const_cast<uint8_t*>(c.name.data()), c.name.size()};
    ASSERT_EQ(container.SetAttributeValue(&name, 1), CKR_OK);
    // Streams the name's byte length so a failure shows which case broke.
    EXPECT_EQ(container.GetName(), c.text) << c.name.size();
    EXPECT_EQ(HasContainerName(container.FindAttribute(CKA_CONTAINER_NAME)), !c.text.empty());
  }
}

// GetKeyObject reads the handle stored for a kind and looks it up among the objects of the
// container's slot. An empty kind, an unlisted handle, or a slot with no source all give nullptr.
TEST(ContainerObject, GetKeyObjectGoesThroughTheSlot) {
  StandInSource source;
  auto key = std::make_shared<CDataObject>(1);
  ASSERT_EQ(key->InitDefaultAttributes(), CKR_OK);
  ASSERT_EQ(key->SetId(0x8003), CKR_OK);
  // Registering the key makes id 0x8003 resolvable, and kind 2 of the container below holds that
  // id.
  source.Add(key);
  auto c = NewContainer(0x20, Handles({0, 0x8003, 0, 0, 0, 0x44}), "AB");
  EXPECT_EQ(c->GetKeyObject(2), key);
  EXPECT_EQ(c->GetKeyObject(6), nullptr);  // an unknown handle
  EXPECT_EQ(c->GetKeyObject(1), nullptr);  // an empty kind
  CContainerObject elsewhere(9);           // a slot nobody knows
  ASSERT_EQ(elsewhere.InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(elsewhere.GetKeyObject(2), nullptr);
}

// Only a private key with CKA_DECRYPT or a public key with CKA_ENCRYPT gets a code: 2 or 1 when
// true, 5 or 4 when false. The wrong flag for the class, an 8-byte flag instead of one CK_BBOOL
// byte, and a secret key all give 0.
TEST(KeyUsageCode, FromClassAndFlag) {
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  const CK_ULONG wideTrue = 1;
  struct Case {
    CK_OBJECT_CLASS cls;
    CK_ATTRIBUTE_TYPE flag;
    const void* value;
    size_t length;
    int code;
  } cases[] = {
      {CKO_PRIVATE_KEY, CKA_DECRYPT, &yes, 1, 2}, {CKO_PRIVATE_KEY, CKA_DECRYPT, &no, 1, 5},
      {CKO_PUBLIC_KEY, CKA_ENCRYPT, &yes, 1, 1},  {CKO_PUBLIC_KEY, CKA_ENCRYPT, &no, 1, 4},
      {CKO_PRIVATE_KEY, CKA_ENCRYPT, &yes, 1, 0}, {CKO_PRIVATE_KEY, CKA_DECRYPT, &wideTrue, 8, 0},
      {CKO_SECRET_KEY, CKA_DECRYPT, &yes, 1, 0},
  };
  for (const Case& c : cases) {
    Obj_base key(1);
    CTemplate t;
    t.Ulong(CKA_CLASS, c.cls).Bytes(c.flag, c.value, c.length);
    ASSERT_EQ(key.LoadTemplate(t), CKR_OK);
    EXPECT_EQ(KeyUsageCode(key), c.code) << c.cls << " " << c.flag;
  }
}

// Builds one 1024-bit RSA certificate and one EC certificate once per suite. Every test shares
// them through static pointers, because SetUpTestSuite is static, and TearDownTestSuite frees
// them.
class CertificateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new test::TestCertificate(test::MakeCertificate("RSA", 1024));
    ec_ = new test::TestCertificate(test::MakeCertificate("EC"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }

  // Creates a token certificate from der and name through the create path and checks its return
  // code. The object is returned whatever the code, so callers can still inspect its name.
  static std::shared_ptr<CCertificateObject> Create(const Bytes& der, const Bytes& name, CK_RV expected) {
    auto cert = std::make_shared<CCertificateObject>(1);
    EXPECT_EQ(cert->InitDefaultAttributes(), CKR_OK);
    const CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> set = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                                     {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()},
                                     {CKA_CONTAINER_NAME, const_cast<uint8_t*>(name.data()), name.size()}};
    EXPECT_EQ(cert->SetAttributesOnCreate(set.data(), set.size()), expected);
    return cert;
  }

  static test::TestCertificate* rsa_;
  static test::TestCertificate* ec_;
};
test::TestCertificate* CertificateTest::rsa_ = nullptr;
test::TestCertificate* CertificateTest::ec_ = nullptr;

TEST_F(CertificateTest, ContainerNameOnCreate) {
  const std::string derived = ExpectedName(rsa_->modulus);
  // 40 hex digits plus the terminator.
  ASSERT_EQ(derived.size(), 41u);
  struct Case {
    const char* name;
    const Bytes* der;
    Bytes containerName;
    CK_RV rv;
    std::string result;
  } cases[] = {
      {"given name kept", &rsa_->der, {'A', 'B', 0}, CKR_OK, std::string("AB", 3)},
      {"no name: SHA-1 of the modulus", &rsa_->der, {}, CKR_OK, derived},
      {"one byte: SHA-1 of the modulus", &rsa_->der, {0}, CKR_OK, derived},
      {"empty text: SHA-1 of the modulus", &rsa_->der, {0, 'A', 0}, CKR_OK, derived},
      {"EC certificate without a name", &ec_->der, {}, CKR_TEMPLATE_INCONSISTENT, ""},
      {"EC certificate with a name", &ec_->der, {'X', 0}, CKR_OK, std::string("X", 2)},
  };
  for (const Case& c : cases) {
    auto cert = Create(*c.der, c.containerName, c.rv);
    // The name is checked only when creation succeeded; failing cases expect only their code.
    if (c.rv == CKR_OK) {
      EXPECT_EQ(NameOf(*cert), c.result) << c.name;
    }
  }
  // These bytes do not parse as a certificate, so no modulus can be read and creation is refused.
  const Bytes notACertificate = {0x30, 0x03, 0x02, 0x01, 0x01};
  Create(notACertificate, {}, CKR_TEMPLATE_INCONSISTENT);
  // With no value there is nothing to derive a name from, which is reported as incomplete rather
  // than inconsistent.
  Create({}, {}, CKR_TEMPLATE_INCOMPLETE);  // no value to make a name from

  // The store's path: an existing empty name is filled; an EC certificate cannot be.
  CCertificateObject store(1);
  ASSERT_EQ(store.InitDefaultAttributes(), CKR_OK);
  CK_ATTRIBUTE value{CKA_VALUE, const_cast<uint8_t*>(rsa_->der.data()), rsa_->der.size()};
  ASSERT_EQ(store.SetAttributeValue(&value, 1), CKR_OK);
  // No name was set on this object, so FillContainerName supplies the SHA-1 name derived from the
  // RSA modulus.
  EXPECT_EQ(store.FillContainerName(), CKR_OK);
  EXPECT_EQ(NameOf(store), derived);
  CCertificateObject ecStore(1);
  ASSERT_EQ(ecStore.InitDefaultAttributes(), CKR_OK);
  CK_ATTRIBUTE ecValue{CKA_VALUE, const_cast<uint8_t*>(ec_->der.data()), ec_->der.size()};
  ASSERT_EQ(ecStore.SetAttributeValue(&ecValue, 1), CKR_OK);
  // An EC certificate has no RSA modulus, so the fill fails and the name stays empty.
  EXPECT_EQ(ecStore.FillContainerName(), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(NameOf(ecStore), "");
}

TEST_F(CertificateTest, RecordLeavesOutNameTrustAndFlags) {
  auto cert = Create(rsa_->der, {'A', 'B', 0}, CKR_OK);
  ASSERT_EQ(cert->SetId(0x30), CKR_OK);
  const uint8_t* record = nullptr;
  size_t length = 0;
  // Serialize hands back a pointer to the record and its length through the two out-parameters.
  ASSERT_TRUE(cert->Serialize(&record, &length));
  // None of these attributes may appear in the stored record, yet the certificate's CKA_VALUE
  // must; std::hex prints a missing type readably.
  for (CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_PRIVATE, CKA_TRUSTED, CKA_CONTAINER_NAME, CKA_VENDOR_RESERVED}) {
    CK_ATTRIBUTE found{};
    EXPECT_FALSE(FindRecordAttribute(record, length, type, &found)) << std::hex << type;
  }
  CK_ATTRIBUTE found{};
  EXPECT_TRUE(FindRecordAttribute(record, length, CKA_VALUE, &found));
}

TEST_F(CertificateTest, LoadTakesNameAndTrustFromItsContainer) {
  StandInSource source;
  auto cert = Create(rsa_->der, {'A', 'B', 0}, CKR_OK);
  ASSERT_EQ(cert->SetId(0x30), CKR_OK);
  const uint8_t* p = nullptr;
  size_t n = 0;
  ASSERT_TRUE(cert->Serialize(&p, &n));
  const Bytes record(p, p + n);

  // No container holds it: the template's values stay (trusted, no name).
  CCertificateObject alone(1);
  ASSERT_EQ(alone.InitDefaultAttributes(), CKR_OK);
  ASSERT_EQ(alone.Deserialize(true, record.data(), record.size()), CKR_OK);
  EXPECT_TRUE(alone.IsTrue(CKA_TRUSTED));
  EXPECT_EQ(NameOf(alone), "");

  // Container 0x31 lists the certificate's id 0x30 as its kind-3 handle.
  source.Add(NewContainer(0x31, Handles({0, 0, 0x30, 0, 0, 0}), "CONTAINER"));
  CCertificateObject held(1);
  ASSERT_EQ(held.InitDefaultAttributes(), CKR_OK);
  const CK_BBOOL no = CK_FALSE;
  // Sets CKA_TRUSTED to false first, so the check below shows that loading overrides it from the
  // container.
  ASSERT_EQ(held.SetOneAttribute(CKA_TRUSTED, &no, 1), CKR_OK);
  ASSERT_EQ(held.Deserialize(true, record.data(), record.size()), CKR_OK);
  EXPECT_TRUE(held.IsTrue(CKA_TRUSTED));
  // 10 bytes: nine letters plus the terminator stored by NewContainer.
  EXPECT_EQ(NameOf(held), std::string("CONTAINER", 10));
  // The id comes from the record itself.
  EXPECT_EQ(held.GetId(), 0x30u);
}

// FindKeySpec looks for a key that is RSA, has the certificate's modulus, and is in the
// certificate's container. A matching private key without decrypt gives the signature kind, and a
// matching public key with encrypt gives the exchange kind.
TEST_F(CertificateTest, FindKeySpecFromTheKeyPair) {
  StandInSource source;
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  auto addKey = [&](CK_OBJECT_CLASS cls, CK_KEY_TYPE type, CK_ATTRIBUTE_TYPE flag, bool set, const Bytes& modulus,
                    const std::string& name) {
    auto key = std::make_shared<Obj_base>(1);
    CTemplate t;
    t.Ulong(CKA_CLASS, cls)
        .Ulong(CKA_KEY_TYPE, type)
        .Bytes(flag, set ? &yes : &no, 1)
        .Bytes(CKA_MODULUS, modulus.data(), modulus.size())
        .Bytes(CKA_CONTAINER_NAME, name.data(), name.size());
    EXPECT_EQ(key->LoadTemplate(t), CKR_OK);
    source.Add(key);
  };
  // The certificate is created without a name, so it carries this derived name, and the keys must
  // use the same name to match.
  const std::string name = ExpectedName(rsa_->modulus);
  auto cert = Create(rsa_->der, {}, CKR_OK);
  EXPECT_EQ(cert->FindKeySpec(), 0);  // no key yet
  Bytes otherModulus = rsa_->modulus;
  // Flipping the lowest bit gives a modulus of the same length that no longer matches.
  otherModulus.back() ^= 1;
  addKey(CKO_PUBLIC_KEY, CKK_RSA, CKA_ENCRYPT, true, otherModulus, name);      // another modulus
  addKey(CKO_PUBLIC_KEY, CKK_EC, CKA_ENCRYPT, true, rsa_->modulus, name);      // not RSA
  addKey(CKO_PUBLIC_KEY, CKK_RSA, CKA_ENCRYPT, true, rsa_->modulus, "OTHER");  // another container
  EXPECT_EQ(cert->FindKeySpec(), 0);
  addKey(CKO_PRIVATE_KEY, CKK_RSA, CKA_DECRYPT, false, rsa_->modulus, name);  // signature private key
  EXPECT_EQ(cert->FindKeySpec(), kKindSignatureCertificate);
  // Removes every key, so only the public key added next can match.
  source.objects.clear();
  addKey(CKO_PUBLIC_KEY, CKK_RSA, CKA_ENCRYPT, true, rsa_->modulus, name);
  EXPECT_EQ(cert->FindKeySpec(), kKindExchangeCertificate);
  auto ec = Create(ec_->der, {'X', 0}, CKR_OK);
  // An EC certificate has no RSA modulus to match a key by.
  EXPECT_EQ(ec->FindKeySpec(), 0);
}

TEST(DataAndMechanismObjects, TemplatesCreateAndLoad) {
  CMechObject mech(1);
  ASSERT_EQ(mech.InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(mech.GetClass(), CKO_MECHANISM);
  const CK_BBOOL yes = CK_TRUE;
  const CK_MECHANISM_TYPE type = CKM_SHA_1;
  CK_ATTRIBUTE set[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                        {CKA_MECHANISM_TYPE, const_cast<CK_MECHANISM_TYPE*>(&type), sizeof type}};
  ASSERT_EQ(mech.SetAttributeValue(set, 2), CKR_OK);
  EXPECT_EQ(mech.GetUlong(CKA_MECHANISM_TYPE), CKM_SHA_1);
  CDataObject data(1);
  ASSERT_EQ(data.InitDefaultAttributes(), CKR_OK);
  EXPECT_EQ(data.GetClass(), CKO_DATA);
  // A data object's default template holds eight attributes.
  EXPECT_EQ(data.Attributes().size(), 8u);
  EXPECT_EQ(data.GetClassName(), u"Data Object");
}

}  // namespace
}  // namespace r7k
