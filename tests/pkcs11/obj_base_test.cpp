// The attribute store and the object base: the rules for setting, reading and matching
// attributes, and the token object record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pkcs11/attribute.h"
#include "pkcs11/certificate_object.h"
#include "pkcs11/container_object.h"
#include "pkcs11/data_object.h"
#include "pkcs11/obj_base.h"
#include "pkcs11/object_source.h"
#include "support/test_certs.h"

namespace r7k {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes v as 4 bytes, lowest byte first: Le32(0x0102) gives {0x02, 0x01, 0, 0}, the form every
// type and length field in a record takes.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Builds a record: id, then (type, length, value) triples as given.
struct RecordBuilder {
  // The record so far: the 2-byte id, then each triple as it is appended.
  Bytes bytes;
  // The id is stored low byte first, so RecordBuilder(0x0102) starts with {0x02, 0x01}.
  explicit RecordBuilder(uint16_t id) : bytes{uint8_t(id), uint8_t(id >> 8)} {}
  // The length field is always the value's real size, so each triple takes 8 header bytes plus the
  // value.
  RecordBuilder& Add(uint32_t type, const Bytes& value) { return Raw(type, uint32_t(value.size()), value); }
  // Unlike Add, the length field may disagree with the bytes that follow, which the corrupt-record
  // cases use to build lengths that run past the end.
  RecordBuilder& Raw(uint32_t type, uint32_t length, const Bytes& value) {
    // Appends the type, then the length, then the value, so the header is always 8 bytes ahead of
    // its value.
    for (const Bytes& b : {Le32(type), Le32(length), value}) bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

// The EXPECT reports a failed template load but still hands back the object, so the calling test
// goes on and fails at its own checks.
std::unique_ptr<CDataObject> NewData() {
  auto obj = std::make_unique<CDataObject>(1);
  EXPECT_EQ(obj->InitDefaultAttributes(), CKR_OK);
  return obj;
}

// Gives an empty vector both when the attribute is absent and when its length is 0, so comparisons
// through this helper treat those two cases as equal.
Bytes ValueOf(const Obj_base& obj, CK_ATTRIBUTE_TYPE type) {
  const CAttribute* a = obj.FindAttribute(type);
  if (a == nullptr || a->Length() == 0) return {};
  return Bytes(a->Value(), a->Value() + a->Length());
}

// On failure the EXPECT is reported and an empty vector comes back when no record was given, so a
// byte comparison against it fails instead of reading a null pointer.
Bytes SerializeOrDie(Obj_base& obj) {
  const uint8_t* record = nullptr;
  size_t length = 0;
  EXPECT_TRUE(obj.Serialize(&record, &length));
  return record ? Bytes(record, record + length) : Bytes{};
}

TEST(CAttribute, SetValueKeepsTheBufferAndMarksTheOwner) {
  CDataObject owner(1);
  // Built from 6 bytes, so its buffer starts with exactly 6 bytes of capacity.
  CAttribute a(CKA_LABEL, "abcdef", 6, &owner);
  EXPECT_EQ(a.Capacity(), 6u);
  // Clearing the flag first makes IsModified below reflect only the SetValue call.
  owner.ClearModified();
  EXPECT_EQ(a.SetValue("xy", 2), CKR_OK);
  EXPECT_TRUE(owner.IsModified());
  EXPECT_EQ(a.Capacity(), 6u);  // a shorter value reuses the buffer
  EXPECT_TRUE(a.Equals(reinterpret_cast<const uint8_t*>("xy"), 2));
  // The bytes past the new length are wiped, not left behind.
  EXPECT_EQ(a.Value()[2], 0);
  EXPECT_EQ(a.Value()[5], 0);
  owner.ClearModified();
  // A null pointer with a nonzero length is refused, and the refusal leaves the value (length 2)
  // and the owner's modified flag as they were.
  EXPECT_EQ(a.SetValue(nullptr, 3), CKR_ARGUMENTS_BAD);
  EXPECT_FALSE(owner.IsModified());
  EXPECT_EQ(a.Length(), 2u);
  // A null pointer with length 0 is the one null that is accepted: it empties the value but keeps
  // the 6-byte buffer.
  EXPECT_EQ(a.SetValue(nullptr, 0), CKR_OK);
  EXPECT_EQ(a.Length(), 0u);
  EXPECT_EQ(a.Capacity(), 6u);
  EXPECT_FALSE(a.GetByte().has_value());  // an empty value has no first byte
  // A value longer than the buffer grows the capacity to exactly its length, 10 here, and GetByte
  // then returns its first byte.
  EXPECT_EQ(a.SetValue("0123456789", 10), CKR_OK);
  EXPECT_EQ(a.Capacity(), 10u);
  EXPECT_EQ(a.GetByte(), uint8_t('0'));
}

TEST(ObjBase, BaseHasNoTemplateAndTemplatesRefuseDuplicates) {
  Obj_base base(1);
  // A bare Obj_base has no default template, so it has nothing to set and no id it can take.
  EXPECT_EQ(base.InitDefaultAttributes(), CKR_FUNCTION_NOT_SUPPORTED);
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
  EXPECT_EQ(base.SetAttributeValue(&label, 1), CKR_TEMPLATE_INCOMPLETE);  // no template loaded
  EXPECT_EQ(base.SetId(5), CKR_GENERAL_ERROR);
  // A null template and a zero count are both refused before anything is read.
  EXPECT_EQ(base.LoadTemplate(nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(base.LoadTemplate(&label, 0), CKR_ARGUMENTS_BAD);
  CK_ATTRIBUTE twice[] = {{CKA_LABEL, nullptr, 0}, {CKA_LABEL, nullptr, 0}};
  // Two entries of the same type in one template are refused.
  EXPECT_EQ(base.LoadTemplate(twice, 2), CKR_GENERAL_ERROR);
}

TEST(ObjBase, FlagsFollowTokenAndPrivate) {
  Obj_base obj(1);
  // With no template loaded, a bare object reports itself private and not a token object.
  EXPECT_TRUE(obj.IsPrivate());  // before any template
  EXPECT_FALSE(obj.IsTokenObject());
  auto data = NewData();
  // A data object's default template makes it public.
  EXPECT_FALSE(data->IsPrivate());
  const CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE set[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1}, {CKA_PRIVATE, const_cast<CK_BBOOL*>(&yes), 1}};
  EXPECT_EQ(data->SetAttributeValue(set, 2), CKR_OK);
  EXPECT_TRUE(data->IsTokenObject());
  EXPECT_TRUE(data->IsPrivate());
  // 0xFFFE is the last id accepted; the refused 0xFFFF leaves the id at 0xFFFE.
  EXPECT_EQ(data->SetId(0xFFFE), CKR_OK);
  EXPECT_EQ(data->SetId(0xFFFF), CKR_ARGUMENTS_BAD);  // the private id range ends at 0xFFFE
  EXPECT_EQ(data->GetId(), 0xFFFEu);
}

// The create setter and the modify setter, one row per rule.
TEST(ObjBase, AttributeRules) {
  // The values the rows point at; each row's length field, not the variable's type, decides how
  // the setter reads it.
  const CK_ULONG certType = CKC_X_509;
  // Fits only where CK_ULONG is 64 bits, giving a CK_ULONG whose value does not fit in 32 bits.
  const CK_ULONG wide = 0x100000000UL;
  const CK_ULONG category = 2;
  // A 4-byte integer, used where an 8-byte CK_ULONG or a 1-byte CK_BBOOL is expected, so the size
  // alone is wrong.
  const uint32_t four = 1;
  const CK_BBOOL yes = CK_TRUE;
  const uint8_t vendorValue[] = {9, 9};
  const uint8_t checkValue[] = {1, 2, 3};
  const uint8_t index = 3;
  // One row: the setter to call, the attribute given to it, and the code it must return.
  struct Case {
    const char* name;
    bool create;  // the create setter (SetAttributeValue) or the modify setter (SetAttributes)
    CK_ATTRIBUTE attr;
    CK_RV rv;
  } cases[] = {
      {"token of length 4 at creation", true, {CKA_TOKEN, const_cast<uint32_t*>(&four), 4}, CKR_ARGUMENTS_BAD},
      {"class of length 4 at creation", true, {CKA_CLASS, const_cast<uint32_t*>(&four), 4}, CKR_ARGUMENTS_BAD},
      {"certificate type of 8 bytes", true, {CKA_CERTIFICATE_TYPE, const_cast<CK_ULONG*>(&certType), 8}, CKR_OK},
      {"CK_ULONG above 32 bits",
       true,
       {CKA_CERTIFICATE_TYPE, const_cast<CK_ULONG*>(&wide), 8},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"standard type the class lacks",
       true,
       {CKA_MODULUS, const_cast<uint8_t*>(checkValue), 3},
       CKR_TEMPLATE_INCONSISTENT},
      {"extension type at creation", true, {CKA_CHECK_VALUE, const_cast<uint8_t*>(checkValue), 3}, CKR_OK},
      {"vendor type at creation", true, {0x80001234UL, const_cast<uint8_t*>(vendorValue), 2}, CKR_OK},
      {"type above 32 bits", true, {0x180000000UL, const_cast<uint8_t*>(vendorValue), 2}, CKR_ATTRIBUTE_TYPE_INVALID},
      {"category after creation",
       false,
       {CKA_CERTIFICATE_CATEGORY, const_cast<CK_ULONG*>(&category), 8},
       CKR_ATTRIBUTE_READ_ONLY},
      {"token after creation", false, {CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1}, CKR_ATTRIBUTE_READ_ONLY},
      {"private after creation", false, {CKA_PRIVATE, const_cast<CK_BBOOL*>(&yes), 1}, CKR_ATTRIBUTE_READ_ONLY},
      {"class after creation", false, {CKA_CLASS, const_cast<CK_ULONG*>(&certType), 8}, CKR_ATTRIBUTE_READ_ONLY},
      {"key index after creation",
       false,
       {CKA_REAL_KEY_INDEX, const_cast<uint8_t*>(&index), 1},
       CKR_ATTRIBUTE_READ_ONLY},
      {"container name after creation",
       false,
       {CKA_CONTAINER_NAME, const_cast<char*>("AB"), 3},
       CKR_ATTRIBUTE_READ_ONLY},
      {"label after creation", false, {CKA_LABEL, const_cast<char*>("new"), 3}, CKR_OK},
      {"type the object lacks", false, {CKA_MODULUS, const_cast<uint8_t*>(checkValue), 3}, CKR_TEMPLATE_INCOMPLETE},
      {"CK_ULONG above 32 bits after creation",
       false,
       {CKA_CERTIFICATE_TYPE, const_cast<CK_ULONG*>(&wide), 8},
       CKR_ATTRIBUTE_VALUE_INVALID},
      {"CK_ULONG of 4 bytes after creation",
       false,
       {CKA_CERTIFICATE_TYPE, const_cast<uint32_t*>(&four), 4},
       CKR_ATTRIBUTE_VALUE_INVALID},
  };
  // Each row gets a fresh certificate with only its defaults, so no row sees what an earlier one
  // set.
  for (const Case& c : cases) {
    CCertificateObject cert(1);
    ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
    // Counted so that a refused row can be shown to have added no attribute.
    const size_t before = cert.Attributes().size();
    CK_ATTRIBUTE attr = c.attr;
    const CK_RV rv = c.create ? cert.SetAttributeValue(&attr, 1) : cert.SetAttributes(&attr, 1);
    EXPECT_EQ(rv, c.rv) << c.name;
    // Any refusal must leave no partial change: the attribute count is unchanged and the object
    // has not become a token object.
    if (rv != CKR_OK) {
      EXPECT_EQ(cert.Attributes().size(), before) << c.name;
      EXPECT_FALSE(cert.IsTokenObject()) << c.name;
    }
  }
}

TEST(ObjBase, ExtensionAttributeMovesIntoTheRecordOnceItHasAValue) {
  CCertificateObject cert(1);
  ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
  const CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE token{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1};
  // Making it a token object is what lets Serialize produce a record at all.
  ASSERT_EQ(cert.SetAttributeValue(&token, 1), CKR_OK);
  CK_ATTRIBUTE found{};
  Bytes record = SerializeOrDie(cert);
  // Before they have values, neither CKA_CHECK_VALUE nor CKA_CERTIFICATE_CATEGORY appears in the
  // record.
  EXPECT_FALSE(FindRecordAttribute(record.data(), record.size(), CKA_CHECK_VALUE, &found));
  EXPECT_FALSE(FindRecordAttribute(record.data(), record.size(), CKA_CERTIFICATE_CATEGORY, &found));
  const uint8_t check[] = {0xAA, 0xBB, 0xCC};
  CK_ATTRIBUTE checkValue{CKA_CHECK_VALUE, const_cast<uint8_t*>(check), 3};
  // Setting the extension attribute puts it among Attributes(), and from then on the record
  // carries it.
  ASSERT_EQ(cert.SetAttributeValue(&checkValue, 1), CKR_OK);
  EXPECT_EQ(cert.Attributes().count(CKA_CHECK_VALUE), 1u);
  record = SerializeOrDie(cert);
  ASSERT_TRUE(FindRecordAttribute(record.data(), record.size(), CKA_CHECK_VALUE, &found));
  EXPECT_EQ(found.ulValueLen, 3u);
  EXPECT_EQ(std::memcmp(found.pValue, check, 3), 0);
  // Loaded back into a fresh object, it is in m_attrs again, so the next rewrite keeps it.
  CCertificateObject loaded(1);
  ASSERT_EQ(loaded.InitDefaultAttributes(), CKR_OK);
  // With no resolver the certificate cannot find its slot, so Deserialize stops with
  // CKR_DEVICE_REMOVED, but only after every attribute has been read.
  SetObjectSourceResolver(nullptr);
  EXPECT_EQ(loaded.Deserialize(true, record.data(), record.size()), CKR_DEVICE_REMOVED);  // no slot
  EXPECT_EQ(loaded.Attributes().count(CKA_CHECK_VALUE), 1u);
  // Serializing the loaded object gives back the same bytes, extension attribute included.
  EXPECT_EQ(SerializeOrDie(loaded), record);
}

TEST(ObjBase, GetAttributeValueProcessesEveryEntry) {
  auto data = NewData();
  CK_ATTRIBUTE label{CKA_LABEL, const_cast<char*>("label"), 5};
  ASSERT_EQ(data->SetAttributeValue(&label, 1), CKR_OK);
  char small[2];
  CK_ULONG cls = 99;
  char value[8];
  // Five entries, one per case the call must handle, all in a single call.
  CK_ATTRIBUTE get[] = {
      {CKA_MODULUS, value, sizeof value},      // missing
      {CKA_LABEL, small, sizeof small},        // short
      {CKA_CLASS, &cls, sizeof cls},           // fits
      {CKA_LABEL, nullptr, 0},                 // length query
      {CKA_APPLICATION, value, sizeof value},  // present and empty
  };
  // Every entry is still processed; when both a missing and a short entry occur, the missing one
  // decides the return code.
  EXPECT_EQ(data->GetAttributeValue(get, 5), CKR_ATTRIBUTE_TYPE_INVALID);  // missing wins over short
  // The missing entry gets CK_UNAVAILABLE_INFORMATION as its length.
  EXPECT_EQ(get[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // The short entry gets the length it needs, 5 for "label".
  EXPECT_EQ(get[1].ulValueLen, 5u);
  // The class comes back at the full CK_ULONG size of this platform.
  EXPECT_EQ(get[2].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(cls, CKO_DATA);
  // A null pointer is a length query: it gets 5 and the call does not count it as an error.
  EXPECT_EQ(get[3].ulValueLen, 5u);
  EXPECT_EQ(get[4].ulValueLen, 0u);
  // With no missing entry in the call, the short one makes the return code CKR_BUFFER_TOO_SMALL.
  CK_ATTRIBUTE shortOnly{CKA_LABEL, small, sizeof small};
  EXPECT_EQ(data->GetAttributeValue(&shortOnly, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortOnly.ulValueLen, 5u);
  // A null template with count 0 is accepted and does nothing.
  EXPECT_EQ(data->GetAttributeValue(nullptr, 0), CKR_OK);
}

// A data object with a label and a value, as a token object with id 0x0102.
std::unique_ptr<CDataObject> GoldenData() {
  auto data = NewData();
  const CK_BBOOL yes = CK_TRUE;
  const uint8_t value[] = {1, 2};
  CK_ATTRIBUTE set[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                        {CKA_LABEL, const_cast<char*>("ab"), 2},
                        {CKA_VALUE, const_cast<uint8_t*>(value), 2}};
  EXPECT_EQ(data->SetAttributeValue(set, 3), CKR_OK);
  // 0x0102 is stored low byte first, as {0x02, 0x01}.
  EXPECT_EQ(data->SetId(0x0102), CKR_OK);
  return data;
}

TEST(TokenObjectRecord, GoldenBytes) {
  auto data = GoldenData();
  // The record is 2 + 12 + 10 + 10 + 9 = 43 bytes; CKA_TOKEN and CKA_PRIVATE are set on the object
  // but are not written as triples.
  const Bytes want = RecordBuilder(0x0102)
                         .Add(CKA_CLASS, Le32(CKO_DATA))  // 4 bytes in the record, 8 in memory
                         .Add(CKA_LABEL, {'a', 'b'})
                         .Add(CKA_VALUE, {1, 2})
                         .Add(CKA_MODIFIABLE, {1})
                         .bytes;
  EXPECT_EQ(SerializeOrDie(*data), want);
  // A session object has no record.
  auto session = NewData();
  const uint8_t* record = nullptr;
  size_t length = 0;
  // A session object gives no record, and Serialize reports that as false.
  EXPECT_FALSE(session->Serialize(&record, &length));
  // A null output pointer is refused even for a token object.
  EXPECT_FALSE(data->Serialize(nullptr, &length));
}

TEST(TokenObjectRecord, RoundTripOfEveryClass) {
  const test::TestCertificate cert = test::MakeCertificate("RSA");
  std::vector<std::unique_ptr<Obj_base>> objects;
  // One object of each class, so every class's template and record form is covered.
  objects.push_back(std::make_unique<CDataObject>(1));
  objects.push_back(std::make_unique<CCertificateObject>(1));
  objects.push_back(std::make_unique<CMechObject>(1));
  objects.push_back(std::make_unique<CContainerObject>(1));
  const CK_BBOOL yes = CK_TRUE;
  const CK_MECHANISM_TYPE mech = CKM_SHA256;
  // A 24-byte value for the container, with the bytes past the first six left zero.
  const uint8_t handles[24] = {5, 0, 0, 0, 0, 0x80};
  for (auto& obj : objects) {
    ASSERT_EQ(obj->InitDefaultAttributes(), CKR_OK);
    std::vector<CK_ATTRIBUTE> set = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1}};
    // Each class gets attributes that its own template takes, next to CKA_TOKEN.
    switch (obj->GetClass()) {
      case CKO_DATA: set.push_back({CKA_VALUE, const_cast<char*>("data"), 4}); break;
      case CKO_CERTIFICATE:
        set.push_back({CKA_VALUE, const_cast<uint8_t*>(cert.der.data()), cert.der.size()});
        set.push_back({CKA_ID, const_cast<char*>("id"), 2});
        break;
      case CKO_MECHANISM:
        set.push_back({CKA_MECHANISM_TYPE, const_cast<CK_MECHANISM_TYPE*>(&mech), sizeof mech});
        break;
      default:
        set.push_back({CKA_VALUE, const_cast<uint8_t*>(handles), 24});
        set.push_back({CKA_CONTAINER_NAME, const_cast<char*>("AB"), 3});
        break;
    }
    ASSERT_EQ(obj->SetAttributeValue(set.data(), set.size()), CKR_OK);
    // Every object gets id 0x10, which the loaded copy must report back.
    ASSERT_EQ(obj->SetId(0x10), CKR_OK);
  }
  // No resolver, so the certificate's slot lookup fails after its attributes are read.
  SetObjectSourceResolver(nullptr);
  for (auto& obj : objects) {
    const Bytes record = SerializeOrDie(*obj);
    std::unique_ptr<Obj_base> loaded;
    // The loaded object is of the same class, so it starts from the same default template.
    switch (obj->GetClass()) {
      case CKO_DATA: loaded = std::make_unique<CDataObject>(1); break;
      case CKO_CERTIFICATE: loaded = std::make_unique<CCertificateObject>(1); break;
      case CKO_MECHANISM: loaded = std::make_unique<CMechObject>(1); break;
      default: loaded = std::make_unique<CContainerObject>(1); break;
    }
    ASSERT_EQ(loaded->InitDefaultAttributes(), CKR_OK);
    const CK_RV rv = loaded->Deserialize(true, record.data(), record.size());
    // A certificate needs its slot to look for its container; every attribute is read before that.
    EXPECT_EQ(rv, obj->GetClass() == CKO_CERTIFICATE ? CKR_DEVICE_REMOVED : CKR_OK);
    EXPECT_EQ(loaded->GetId(), 0x10u);
    EXPECT_TRUE(loaded->IsTokenObject());
    EXPECT_FALSE(loaded->IsPrivate());
    // Every attribute of the original must come back with the same bytes; through ValueOf, an
    // absent value and an empty one count as equal.
    for (const auto& [type, attr] : obj->Attributes()) {
      EXPECT_EQ(ValueOf(*loaded, type), ValueOf(*obj, type)) << std::hex << "type 0x" << type;
    }
    // The class is 4 bytes in the record but must read back as this platform's CK_ULONG.
    EXPECT_EQ(loaded->GetUlong(CKA_CLASS), obj->GetClass());
    // A second round trip must give exactly the same record bytes.
    EXPECT_EQ(SerializeOrDie(*loaded), record);
  }
}

TEST(TokenObjectRecord, TwoByteRecordLoadsTheTemplate) {
  // Only an id, 0x8001 low byte first, with no triples: the object keeps its template defaults.
  const Bytes record = {0x01, 0x80};
  // The area the record was read from, public or not, sets CKA_PRIVATE and IsPrivate; CKA_TOKEN is
  // true either way.
  for (bool isPublic : {true, false}) {
    CDataObject data(1);
    ASSERT_EQ(data.InitDefaultAttributes(), CKR_OK);
    ASSERT_EQ(data.Deserialize(isPublic, record.data(), record.size()), CKR_OK);
    EXPECT_EQ(data.GetId(), 0x8001u);
    EXPECT_TRUE(data.IsTrue(CKA_TOKEN));
    EXPECT_EQ(data.IsTrue(CKA_PRIVATE), !isPublic);
    EXPECT_EQ(data.IsPrivate(), !isPublic);
    // CKA_MODIFIABLE is true by the default template, since the record does not carry it.
    EXPECT_TRUE(data.IsTrue(CKA_MODIFIABLE));
    EXPECT_EQ(data.GetClass(), CKO_DATA);
  }
}

TEST(TokenObjectRecord, AreaDecidesTokenAndPrivate) {
  // A record that claims the flags itself does not change them: the area it lies in decides.
  const Bytes record = RecordBuilder(0x8001).Add(CKA_TOKEN, {0}).Add(CKA_PRIVATE, {0}).Add(CKA_LABEL, {'x'}).bytes;
  CDataObject data(1);
  ASSERT_EQ(data.InitDefaultAttributes(), CKR_OK);
  // Read as not public, so the object becomes a private token object even though the record gives
  // 0 for both flags; its label still loads.
  ASSERT_EQ(data.Deserialize(false, record.data(), record.size()), CKR_OK);
  EXPECT_TRUE(data.IsTokenObject());
  EXPECT_TRUE(data.IsPrivate());
  EXPECT_TRUE(data.IsTrue(CKA_PRIVATE));
  EXPECT_EQ(ValueOf(data, CKA_LABEL), Bytes{'x'});
}

TEST(TokenObjectRecord, AttributeCountAndSizeLimits) {
  // With 8 attributes already present, 246 and 247 extras make 254 and 255 in all.
  for (size_t extra : {254u - 8u, 255u - 8u}) {  // a data object carries 8 attributes
    auto data = NewData();
    const CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE token{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1};
    ASSERT_EQ(data->SetAttributeValue(&token, 1), CKR_OK);
    for (size_t i = 0; i < extra; ++i) {
      // Each extra gets its own vendor type, 0x80000000 + i, so none is a duplicate.
      CK_ATTRIBUTE vendor{0x80000000UL + i, nullptr, 0};  // empty: the count alone decides
      ASSERT_EQ(data->SetAttributeValue(&vendor, 1), CKR_OK);
    }
    const uint8_t* record = nullptr;
    size_t length = 0;
    // The expected result is worked out from the actual count, so the check follows 254 as the
    // highest count that still serializes.
    EXPECT_EQ(data->Serialize(&record, &length), data->Attributes().size() <= 254) << data->Attributes().size();
  }
  auto big = NewData();
  const CK_BBOOL yes = CK_TRUE;
  // 0xFFFF - 31 = 65504 bytes; the record is then 2 + 12 (class) + 9 (modifiable) + 8 + 65504 =
  // 65535 bytes.
  Bytes value(0xFFFF - 2 - 12 - 9 - 8);  // id, class, modifiable and the value's header
  CK_ATTRIBUTE set[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1}, {CKA_VALUE, value.data(), value.size()}};
  ASSERT_EQ(big->SetAttributeValue(set, 2), CKR_OK);
  // A record of exactly 0xFFFF bytes is accepted.
  EXPECT_EQ(SerializeOrDie(*big).size(), 0xFFFFu);
  // One byte more makes the record 0x10000 bytes.
  value.push_back(0);
  CK_ATTRIBUTE longer{CKA_VALUE, value.data(), value.size()};
  // Setting the value succeeds; only the later Serialize refuses the oversized record.
  ASSERT_EQ(big->SetAttributes(&longer, 1), CKR_OK);
  const uint8_t* record = nullptr;
  size_t length = 0;
  EXPECT_FALSE(big->Serialize(&record, &length));
}

// Damaged records: refused, never read past (the sanitizer build runs this).
TEST(TokenObjectRecord, CorruptRecordsAreRefused) {
  // The 43-byte golden record that the truncation loop cuts.
  const Bytes good = SerializeOrDie(*GoldenData());
  struct Case {
    const char* name;
    Bytes record;
  } cases[] = {
      {"one byte", {0x01}},
      {"header cut after the type", {0x01, 0x00, 0x03, 0, 0, 0}},
      {"length 0xFFFFFFF8", RecordBuilder(1).Raw(CKA_LABEL, 0xFFFFFFF8u, {'a'}).bytes},
      {"length running past the end", RecordBuilder(1).Raw(CKA_LABEL, 5, {'a', 'b'}).bytes},
      {"CK_ULONG of 1 byte", RecordBuilder(1).Add(CKA_CLASS, {0}).bytes},
      {"CK_ULONG of 8 bytes", RecordBuilder(1).Add(CKA_CLASS, Bytes(8, 0)).bytes},
      {"damaged wrap template", RecordBuilder(1).Add(CKA_WRAP_TEMPLATE, {1, 0, 0, 0, 9, 0, 0, 0}).bytes},
  };
  // Cuts from 3 bytes up to 42; a 2-byte cut would be a valid id-only record and is left out.
  for (size_t cut = 3; cut < good.size(); ++cut) {
    // Every truncation of a good record that does not end on a triple boundary.
    Bytes prefix(good.begin(), good.begin() + cut);
    CDataObject data(1);
    ASSERT_EQ(data.InitDefaultAttributes(), CKR_OK);
    const CK_RV rv = data.Deserialize(true, prefix.data(), prefix.size());
    // The cuts at 14, 24 and 34 end just after the class, label and value triples, so what is left
    // is a valid shorter record.
    const bool boundary = cut == 2 + 12 || cut == 2 + 12 + 10 || cut == 2 + 12 + 10 + 10;
    EXPECT_EQ(rv, boundary ? CKR_OK : kRvCorruptRecord) << "cut at " << cut;
  }
  for (const Case& c : cases) {
    CDataObject data(1);
    ASSERT_EQ(data.InitDefaultAttributes(), CKR_OK);
    EXPECT_EQ(data.Deserialize(true, c.record.data(), c.record.size()), kRvCorruptRecord) << c.name;
    CDataObject update(1);
    ASSERT_EQ(update.InitDefaultAttributes(), CKR_OK);
    // UpdateFromRecords takes the triples without the 2-byte id, so the one-byte case has nothing
    // to give it.
    if (c.record.size() > 2) {
      EXPECT_NE(update.UpdateFromRecords(c.record.data() + 2, c.record.size() - 2), CKR_OK) << c.name;
    }
    CK_ATTRIBUTE found{};
    // A damaged record is refused as a whole even when the label triple lies before the damage,
    // and found.pValue stays null.
    EXPECT_FALSE(FindRecordAttribute(c.record.data(), c.record.size(), CKA_LABEL, &found)) << c.name;
    EXPECT_EQ(found.pValue, nullptr) << c.name;
  }
  CDataObject data(1);
  ASSERT_EQ(data.InitDefaultAttributes(), CKR_OK);
  // A null record is refused with CKR_ARGUMENTS_BAD, not treated as corrupt.
  EXPECT_EQ(data.Deserialize(true, nullptr, 0), CKR_ARGUMENTS_BAD);
}

TEST(TokenObjectRecord, RecordHelpers) {
  const Bytes record = SerializeOrDie(*GoldenData());
  uint32_t id = 0;
  EXPECT_TRUE(ReadRecordObjectId(record.data(), record.size(), &id));
  EXPECT_EQ(id, 0x0102u);
  // One byte is too short to hold the 2-byte id.
  EXPECT_FALSE(ReadRecordObjectId(record.data(), 1, &id));
  // A null output pointer is refused.
  EXPECT_FALSE(ReadRecordObjectId(record.data(), record.size(), nullptr));
  CK_ATTRIBUTE found{};
  ASSERT_TRUE(FindRecordAttribute(record.data(), record.size(), CKA_VALUE, &found));
  EXPECT_EQ(found.ulValueLen, 2u);
  EXPECT_EQ(static_cast<const uint8_t*>(found.pValue)[1], 2);
  ASSERT_TRUE(FindRecordAttribute(record.data(), record.size(), CKA_CLASS, &found));
  // The class is returned as stored in the record, 4 bytes, not widened.
  EXPECT_EQ(found.ulValueLen, 4u);  // the record's own form
  EXPECT_FALSE(FindRecordAttribute(record.data(), record.size(), CKA_ID, &found));
  // When the type is not found, found is left as it was given, zeroed.
  EXPECT_EQ(found.type, 0u);
  const Bytes emptyValue = RecordBuilder(1).Add(CKA_LABEL, {}).bytes;
  ASSERT_TRUE(FindRecordAttribute(emptyValue.data(), emptyValue.size(), CKA_LABEL, &found));
  // A present attribute with an empty value is found, with a null pointer.
  EXPECT_EQ(found.pValue, nullptr);
  CK_ATTRIBUTE templ[] = {{CKA_LABEL, nullptr, 1}, {CKA_ID, nullptr, 2}, {CKA_ID, nullptr, 3}};
  // With two CKA_ID entries, the first one is returned, the one with length 2.
  ASSERT_TRUE(FindTemplateEntry(templ, 3, CKA_ID, &found));
  EXPECT_EQ(found.ulValueLen, 2u);
  EXPECT_FALSE(FindTemplateEntry(templ, 3, CKA_VALUE, &found));
}

TEST(TokenObjectRecord, UpdateFromRecordsRules) {
  auto data = NewData();
  const Bytes records = RecordBuilder(0).Add(CKA_LABEL, {'n', 'e', 'w'}).bytes;
  // The 2-byte id is skipped; the label triple replaces the data object's label.
  ASSERT_EQ(data->UpdateFromRecords(records.data() + 2, records.size() - 2), CKR_OK);
  EXPECT_EQ(ValueOf(*data, CKA_LABEL), (Bytes{'n', 'e', 'w'}));
  // After the update the object reports itself a token object, while the private flag keeps its
  // old value.
  EXPECT_TRUE(data->IsTokenObject());
  EXPECT_FALSE(data->IsPrivate());  // left as it was
  const Bytes unknown = RecordBuilder(0).Add(CKA_MODULUS, {1}).bytes;
  // A type outside the data object's template is refused.
  EXPECT_EQ(data->UpdateFromRecords(unknown.data() + 2, unknown.size() - 2), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(data->UpdateFromRecords(nullptr, 0), CKR_ARGUMENTS_BAD);
}

TEST(ObjBase, MatchTemplate) {
  // A certificate whose serial number is 0x01020304.
  const test::TestCertificate rsa = test::MakeCertificate("RSA", 1024, 0x01020304);
  CCertificateObject cert(1);
  ASSERT_EQ(cert.InitDefaultAttributes(), CKR_OK);
  // The serial as a DER INTEGER (tag 0x02, length 4, then the four bytes), next to the same serial
  // without its tag and length.
  const Bytes derSerial = {0x02, 0x04, 0x01, 0x02, 0x03, 0x04};
  const Bytes bareSerial = {0x01, 0x02, 0x03, 0x04};
  const CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE set[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                        {CKA_SERIAL_NUMBER, const_cast<uint8_t*>(derSerial.data()), derSerial.size()},
                        {CKA_ID, const_cast<char*>("id1"), 3}};
  ASSERT_EQ(cert.SetAttributeValue(set, 3), CKR_OK);
  ASSERT_EQ(cert.SetId(7), CKR_OK);
  // The same object after a trip through its record: CK_ULONG values came back from 4 bytes.
  CCertificateObject loaded(1);
  ASSERT_EQ(loaded.InitDefaultAttributes(), CKR_OK);
  const Bytes record = SerializeOrDie(cert);
  SetObjectSourceResolver(nullptr);
  // The return code is not checked here: the certificate stops at its slot lookup, but only after
  // every attribute has been loaded.
  loaded.Deserialize(true, record.data(), record.size());

  const CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  const CK_OBJECT_CLASS dataClass = CKO_DATA;
  // The class as a 4-byte value, for the refusal at the end of the test.
  const uint32_t narrowClass = CKO_CERTIFICATE;
  struct Case {
    const char* name;
    std::vector<CK_ATTRIBUTE> templ;
    bool match;
  } cases[] = {
      {"empty template", {}, true},
      {"class and id",
       {{CKA_CLASS, const_cast<CK_ULONG*>(&certClass), 8}, {CKA_ID, const_cast<char*>("id1"), 3}},
       true},
      {"other id", {{CKA_ID, const_cast<char*>("id2"), 3}}, false},
      {"other class", {{CKA_CLASS, const_cast<CK_ULONG*>(&dataClass), 8}}, false},
      {"DER serial", {{CKA_SERIAL_NUMBER, const_cast<uint8_t*>(derSerial.data()), derSerial.size()}}, true},
      {"bare serial", {{CKA_SERIAL_NUMBER, const_cast<uint8_t*>(bareSerial.data()), bareSerial.size()}}, true},
      {"bare serial cut", {{CKA_SERIAL_NUMBER, const_cast<uint8_t*>(bareSerial.data()), 3}}, false},
      {"extension attribute", {{CKA_CHECK_VALUE, nullptr, 0}}, false},
      {"token object", {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1}}, true},
  };
  // Each row's template is held in a bare Obj_base and matched against both the original and the
  // loaded copy, which must agree.
  for (const Case& c : cases) {
    Obj_base templ(1);
    // An empty row passes null with count 0; a template with no entries matches any object.
    ASSERT_EQ(templ.ReplaceAttributes(c.templ.empty() ? nullptr : c.templ.data(), c.templ.size()), CKR_OK) << c.name;
    EXPECT_EQ(cert.MatchTemplate(templ), c.match) << c.name;
    EXPECT_EQ(loaded.MatchTemplate(templ), c.match) << c.name << " (loaded)";
  }
  // A 4-byte CK_ULONG in a search template is not a value of this platform.
  CK_ATTRIBUTE narrow{CKA_CLASS, const_cast<uint32_t*>(&narrowClass), 4};
  Obj_base templ(1);
  // ReplaceAttributes refuses a 4-byte CK_ULONG, so no such search template can be built.
  EXPECT_EQ(templ.ReplaceAttributes(&narrow, 1), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST(ObjBase, WrapTemplateIsHeldWithoutTheCallersPointers) {
  CCertificateObject holder(1);  // any class that takes a vendor or extension type serves; use a vendor copy
  ASSERT_EQ(holder.InitDefaultAttributes(), CKR_OK);
  // Give the object a wrap template through its extension map.
  CTemplate ext;
  // An empty CKA_WRAP_TEMPLATE entry, loaded as an extension, is what lets SetAttributeValue take
  // that type on this certificate.
  ext.Empty(CKA_WRAP_TEMPLATE);
  ASSERT_EQ(holder.LoadExtensionTemplate(ext), CKR_OK);
  CK_ULONG keyType = CKK_AES;
  std::vector<uint8_t> label = {'w', 'k'};
  CK_ATTRIBUTE inner[] = {{CKA_KEY_TYPE, &keyType, sizeof keyType}, {CKA_LABEL, label.data(), label.size()}};
  // The value is an array of CK_ATTRIBUTE, and its length is the array's size in bytes.
  CK_ATTRIBUTE wrap{CKA_WRAP_TEMPLATE, inner, sizeof inner};
  ASSERT_EQ(holder.SetAttributeValue(&wrap, 1), CKR_OK);
  // The caller's memory changes and goes; the object keeps its copy.
  keyType = CKK_DES;
  label.assign({'x', 'x'});
  CK_ULONG gotType = 0;
  char gotLabel[2] = {};
  CK_ATTRIBUTE out[] = {{CKA_KEY_TYPE, &gotType, sizeof gotType}, {CKA_LABEL, gotLabel, sizeof gotLabel}};
  // A null pointer asks for the length, which is the byte size of the two-entry array.
  CK_ATTRIBUTE get{CKA_WRAP_TEMPLATE, nullptr, 0};
  ASSERT_EQ(holder.GetAttributeValue(&get, 1), CKR_OK);
  EXPECT_EQ(get.ulValueLen, sizeof out);
  // The second call writes into the caller's entries: the key type and the label copied at set
  // time.
  get.pValue = out;
  ASSERT_EQ(holder.GetAttributeValue(&get, 1), CKR_OK);
  EXPECT_EQ(gotType, CKK_AES);
  EXPECT_EQ(std::string(gotLabel, 2), "wk");
  // The inner entry's length is set to what was written.
  EXPECT_EQ(out[0].ulValueLen, sizeof(CK_ULONG));
  // A short inner buffer answers its length.
  char tiny[1];
  // The first inner entry is a length query and the second has 1 byte for a 2-byte label; both get
  // their needed lengths.
  CK_ATTRIBUTE shortOut[] = {{CKA_KEY_TYPE, nullptr, 0}, {CKA_LABEL, tiny, 1}};
  CK_ATTRIBUTE getShort{CKA_WRAP_TEMPLATE, shortOut, sizeof shortOut};
  EXPECT_EQ(holder.GetAttributeValue(&getShort, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortOut[0].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(shortOut[1].ulValueLen, 2u);
  // An entry pointing nowhere is refused before anything changes.
  CK_ATTRIBUTE bad[] = {{CKA_LABEL, nullptr, 5}};
  CK_ATTRIBUTE badWrap{CKA_WRAP_TEMPLATE, bad, sizeof bad};
  EXPECT_EQ(holder.SetAttributes(&badWrap, 1), CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace
}  // namespace r7k
