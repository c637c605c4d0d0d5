// The slot-token map, the slot objects' reads and the object enumeration, against the scripted module.
#include <cstring>

#include "fake_module_fixture.h"

namespace r7k::test {
namespace {
using manager::CSlotTokenMap;

// Packs a CK_ULONG into its raw bytes, in host byte order and at full width, which is the form the
// fake module's attribute tables take. On a 64-bit CK_ULONG, Ulong(CKO_CERTIFICATE) gives eight
// bytes.
std::vector<uint8_t> Ulong(CK_ULONG v) {
  std::vector<uint8_t> out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}
// Copies the string's characters as bytes with no terminator, so Bytes("") is empty and
// Bytes("\x01\x02") is two bytes.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Refresh must make the chosen slot both the selected and the current one, and create one object
// per slot. With tokens in slots 1 and 3, slot 3 wins. With no token at all, the first slot, 4, is
// chosen. With no slot, both ids stay 0 and the map is empty.
TEST_F(FakeModuleTest, RefreshChoosesTheSlotsAndCreatesTheirObjects) {
  struct Case {
    const char* name;
    std::vector<FakeSlot> slots;
    CK_SLOT_ID expectSelected;
    size_t expectObjects;
  };
  const Case cases[] = {
      {"no slot", {}, 0, 0},
      {"two tokens: the later one", {{1, true}, {2, false}, {3, true}}, 3, 3},
      {"no token: the first slot", {{4, false}, {5, false}}, 4, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rescripts the module from Use("") before setting its slots and binding, so no case
    // sees the previous case's slots.
    Use("");
    fake_->SetSlots(c.slots);
    Bind();
    ASSERT_TRUE(CSlotTokenMap::Instance().Refresh());
    EXPECT_EQ(manager::g_selectedSlot.load(), c.expectSelected);
    EXPECT_EQ(manager::g_currentSlot.load(), c.expectSelected);
    EXPECT_EQ(CSlotTokenMap::Instance().size(), c.expectObjects);
  }
}

TEST_F(FakeModuleTest, RefreshFailsWhenTheListFailsOrItsCountChanges) {
  fake_->SetSlots({{1, true}, {2, true}});
  // Successive C_GetSlotList answers: one slot, then two. The count changes between calls, so
  // Refresh must fail rather than use a list of the wrong length.
  fake_->SetSlotListSequence({{1}, {1, 2}});
  Bind();
  EXPECT_FALSE(CSlotTokenMap::Instance().Refresh());
  Use("");
  fake_->Script("C_GetSlotList", CKR_GENERAL_ERROR);
  Bind();
  EXPECT_FALSE(CSlotTokenMap::Instance().Refresh());
}

TEST_F(FakeModuleTest, SlotsThatCannotBeReadOrOpenedGetNoObject) {
  fake_->SetSlots({{1, true}, {2, true}, {3, true}});
  // Slot 1's info fails in UpdateSlot's own read; slot 2's object fails in Open's read (call 3).
  fake_->Script("C_GetSlotInfo", CKR_DEVICE_ERROR, 1);
  // Script's last argument picks which call, counted across all slots, returns the error. Call 2,
  // slot 2's own read, still succeeds.
  fake_->Script("C_GetSlotInfo", CKR_DEVICE_ERROR, 3);
  Bind();
  // A slot whose read fails is left without an object; the refresh as a whole still succeeds.
  ASSERT_TRUE(CSlotTokenMap::Instance().Refresh());
  EXPECT_EQ(CSlotTokenMap::Instance().Find(1), nullptr);
  EXPECT_EQ(CSlotTokenMap::Instance().Find(2), nullptr);
  ASSERT_NE(CSlotTokenMap::Instance().Find(3), nullptr);
  auto* token = CSlotTokenMap::Instance().Find(3);
  // The surviving object's fields come from the fake module's slot and token info.
  EXPECT_EQ(token->label, "FAKE TOKEN");
  EXPECT_EQ(token->description, "Fake reader 3");
  EXPECT_TRUE(token->tokenPresent);
  EXPECT_TRUE(token->tokenInfoRead);
  EXPECT_NE(token->auxList, nullptr);
}

// OpenSession rejects a null out-pointer with CKR_ARGUMENTS_BAD and answers CKR_GENERAL_ERROR
// before Bind. After Bind, it opens one session per object and hands back the kept handle on later
// calls.
TEST_F(FakeModuleTest, OpenSessionAnswersItsCodesAndKeepsTheSession) {
  fake_->SetSlots({{1, true}, {2, false}});
  EXPECT_EQ(manager::CSlotToken(1).OpenSession(nullptr), CKR_ARGUMENTS_BAD);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(manager::CSlotToken(1).OpenSession(&h), CKR_GENERAL_ERROR);  // not bound
  Bind();
  manager::CSlotToken present(1), absent(2);
  ASSERT_EQ(present.OpenSession(&h), CKR_OK);
  CK_SESSION_HANDLE again = 0;
  EXPECT_EQ(present.OpenSession(&again), CKR_OK);
  EXPECT_EQ(again, h);
  // The second OpenSession reuses the session, so only one C_OpenSession reaches the module.
  EXPECT_EQ(fake_->Calls("C_OpenSession"), 1);
  // A slot without a token gets CKR_TOKEN_NOT_PRESENT, and no session handle is stored.
  EXPECT_EQ(absent.OpenSession(&h), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(absent.objectSession, 0u);
}

TEST_F(FakeModuleTest, FindObjectsListsTokenObjectsOfTheFourClassesWithTheirAttributes) {
  // A vendor-defined class value. Where CK_ULONG is wider than 32 bits, bit 32 is set as well, so
  // the class only matches if read at full width.
  const CK_ULONG vendorClass = 0x8043544EUL | (sizeof(CK_ULONG) > 4 ? (CK_ULONG(1) << 32) : 0);
  std::vector<FakeObject> objects = {
      {{{CKA_TOKEN, {1}}, {CKA_CLASS, Ulong(CKO_DATA)}, {CKA_LABEL, Bytes("data")}, {CKA_VALUE, Bytes("v")}}},
      {{{CKA_TOKEN, {1}},
        {CKA_CLASS, Ulong(CKO_CERTIFICATE)},
        {CKA_LABEL, Bytes("cert")},
        {CKA_ID, Bytes("\x01\x02")},
        {CKA_CONTAINER_NAME, Bytes("c1")}}},
      {{{CKA_TOKEN, {1}},
        {CKA_CLASS, Ulong(CKO_PRIVATE_KEY)},
        {CKA_LABEL, Bytes("")},
        {CKA_ID, Bytes("k")},
        {CKA_CONTAINER_NAME, Bytes("c2")}}},
      // A secret key and a vendor class are never listed.
      {{{CKA_TOKEN, {1}},
        {CKA_CLASS, Ulong(CKO_SECRET_KEY)},
        {CKA_LABEL, Bytes("s")},
        {CKA_ID, Bytes("s")},
        {CKA_CONTAINER_NAME, Bytes("c")}}},
      {{{CKA_TOKEN, {1}}, {CKA_CLASS, Ulong(vendorClass)}, {CKA_LABEL, Bytes("x")}}},
      // A public key without a container name fails its read and is skipped.
      {{{CKA_TOKEN, {1}}, {CKA_CLASS, Ulong(CKO_PUBLIC_KEY)}, {CKA_LABEL, Bytes("ec")}, {CKA_ID, Bytes("e")}}},
      // A session object is not a token object.
      {{{CKA_TOKEN, {0}}, {CKA_CLASS, Ulong(CKO_DATA)}, {CKA_LABEL, Bytes("session")}}},
  };
  fake_->SetObjects(objects);
  fake_->SetSlots({{1, true}});
  Bind();
  manager::CSlotToken token(1);
  // The search template holds only CKA_TOKEN true, so the session object is filtered by the module
  // itself. Of the token objects, only data, certificate and private key come back, in the
  // module's order, and the search is closed exactly once.
  ASSERT_TRUE(token.FindObjects());
  auto filter = fake_->LastFindTemplate();
  ASSERT_EQ(filter.size(), 1u);
  EXPECT_EQ(filter[0].attributes, (std::map<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>{{CKA_TOKEN, {1}}}));
  ASSERT_EQ(token.objects.size(), 3u);
  EXPECT_EQ(token.objects[0].objectClass, CKO_DATA);
  EXPECT_EQ(token.objects[0].label, "data");
  EXPECT_EQ(token.objects[1].objectClass, CKO_CERTIFICATE);
  EXPECT_EQ(token.objects[1].label, "cert");
  EXPECT_EQ(token.objects[1].id, Bytes("\x01\x02"));
  EXPECT_EQ(token.objects[1].containerName, Bytes("c1"));
  EXPECT_EQ(token.objects[2].objectClass, CKO_PRIVATE_KEY);
  // An empty label reads as an empty string rather than failing the object.
  EXPECT_EQ(token.objects[2].label, "");
  EXPECT_EQ(fake_->Calls("C_FindObjectsFinal"), 1);
}

TEST_F(FakeModuleTest, FindObjectsSkipsAnObjectWhoseSecondReadFails) {
  fake_->SetObjects({{{{CKA_TOKEN, {1}}, {CKA_CLASS, Ulong(CKO_DATA)}, {CKA_LABEL, Bytes("a")}}},
                     {{{CKA_TOKEN, {1}}, {CKA_CLASS, Ulong(CKO_DATA)}, {CKA_LABEL, Bytes("b")}}}});
  fake_->SetSlots({{1, true}});
  // Reads per data object: class length, class, label length, label. The first object's label fails.
  fake_->Script("C_GetAttributeValue", CKR_DEVICE_ERROR, 4);
  Bind();
  manager::CSlotToken token(1);
  // The object whose label read failed is dropped and the search carries on, so only "b" is
  // listed.
  ASSERT_TRUE(token.FindObjects());
  ASSERT_EQ(token.objects.size(), 1u);
  EXPECT_EQ(token.objects[0].label, "b");
}

}  // namespace
}  // namespace r7k::test
