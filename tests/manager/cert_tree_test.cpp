// The certificate page's content without widgets: the tree from the object records, the validity
// images from the values read through the scripted module, the buttons a selection enables, the
// deletion and logout sequences.
#include <cstring>

#include "cert_fixtures.h"
#include "fake_module_fixture.h"
#include "manager/model/cert_tree.h"
#include "manager/model/text_ids.h"

namespace r7k::test {
namespace {
using namespace manager;
using certs::Bytes;

// Builds one record for BuildCertTree: a non-empty container name is stored as its bytes plus one
// terminating zero, as the fake module's objects below carry it, while an empty name leaves the
// field default-constructed, which is how the data records here are made.
CertObjectRecord Rec(CK_OBJECT_HANDLE h, CK_OBJECT_CLASS cls, const std::string& container, bool sign = false,
                     bool decrypt = false, std::string label = "") {
  CertObjectRecord r;
  r.handle = h;
  r.objectClass = cls;
  if (!container.empty()) {
    r.containerName.assign(container.begin(), container.end());
    r.containerName.push_back(0);
  }
  r.sign = sign;
  r.decrypt = decrypt;
  r.label = std::move(label);
  return r;
}

// Reduces one level of the tree to its texts, so a whole level is compared in one expectation.
std::vector<std::string> Texts(const std::vector<CertTreeItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.text);
  return out;
}

// Roots follow the order in which a container is first met: record 1 names B-second before record
// 2 names A-first-found-later, so B-second is root 0. The data records 4 and 8 make no root where
// they appear; they gather under the one Data root, placed after every container.
TEST(CertTree, ContainersGroupsAndObjects) {
  const CertTree tree = BuildCertTree({
      Rec(1, CKO_CERTIFICATE, "B-second"),
      Rec(2, CKO_PRIVATE_KEY, "A-first-found-later", true, true),
      Rec(3, CKO_PUBLIC_KEY, "B-second"),
      Rec(4, CKO_DATA, "", false, false, "notes"),
      Rec(5, CKO_PRIVATE_KEY, "B-second", true, false),
      Rec(6, CKO_PRIVATE_KEY, "C", false, true),
      Rec(7, CKO_CERTIFICATE, "D"),
      Rec(8, CKO_DATA, ""),
  });
  // Roots in the order found, the data root last.
  EXPECT_EQ(Texts(tree.roots), (std::vector<std::string>{"B-second", "A-first-found-later", "C", "D", "Data"}));
  struct GroupCase {
    size_t root;
    int marker;
    std::string text;
    std::vector<std::string> objects;
  };
  // Each group's text comes from the container's private-key flags: B-second's key 5 signs only,
  // A's key 2 signs and decrypts, C's key 6 decrypts only, and D, with no private key, gets the
  // pair marker instead of a usage marker. Objects in a group are ordered certificate, private
  // key, public key, not by record: B-second's records 1, 3, 5 show as 1, 5, 3.
  const GroupCase groups[] = {
      {0,
       kUsageGroupMarker,
       "Signature(for signature and verification only)",
       {"Certificate", "Private Key", "PublicKey"}},
      {1, kUsageGroupMarker, "Signature and Key Exchange usage", {"Private Key"}},
      {2, kUsageGroupMarker, "Key Exchange(for encryption and decryption)", {"Private Key"}},
      {3, kPairGroupMarker, "Signing & Encryption", {"Certificate"}},
  };
  for (const auto& g : groups) {
    SCOPED_TRACE(g.root);
    const auto& root = tree.roots[g.root];
    EXPECT_EQ(root.kind, CertItemKind::kContainer);
    EXPECT_EQ(root.image, cert_image::kCertificate);
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0].marker, g.marker);
    EXPECT_EQ(root.children[0].image, cert_image::kGroup);
    EXPECT_EQ(root.children[0].text, g.text);
    EXPECT_EQ(Texts(root.children[0].children), g.objects);
  }
  const auto& data = tree.roots[4];
  EXPECT_EQ(data.kind, CertItemKind::kDataRoot);
  EXPECT_EQ(data.image, cert_image::kData);
  // Record 4's label gives its text; record 8 has an empty label and shows the text Data instead.
  EXPECT_EQ(Texts(data.children), (std::vector<std::string>{"notes", "Data"}));
  for (const auto& c : data.children) EXPECT_EQ(c.image, cert_image::kData);
  // Images of the objects.
  const auto& b = tree.roots[0].children[0].children;
  EXPECT_EQ(b[0].image, cert_image::kCertificate);
  EXPECT_EQ(b[1].image, cert_image::kPrivateKey);
  EXPECT_EQ(b[2].image, cert_image::kPublicKey);
}

TEST(CertTree, EmptyTokenAndSelections) {
  const CertTree empty = BuildCertTree({});
  EXPECT_TRUE(empty.roots.empty());
  auto none = ButtonsFor(empty, nullptr);
  EXPECT_FALSE(none.view || none.exportCert || none.deleteObjects);

  // One container X holding all three key objects, then a data record, so roots[0] is X and
  // roots[1] the Data root; X's single group lists handles 1, 3, 2 as certificate, private key,
  // public key.
  const CertTree tree = BuildCertTree({Rec(1, CKO_CERTIFICATE, "X"), Rec(2, CKO_PUBLIC_KEY, "X"),
                                       Rec(3, CKO_PRIVATE_KEY, "X", true, true), Rec(4, CKO_DATA, "")});
  const auto& group = tree.roots[0].children[0];
  struct Case {
    const char* name;
    const CertTreeItem* item;
    bool view, exportCert;
  };
  const Case cases[] = {
      {"nothing", nullptr, false, false},
      {"root", &tree.roots[0], false, false},
      {"group", &group, false, false},
      {"certificate", &group.children[0], true, true},
      // Only a certificate has something to view.
      {"private key", &group.children[1], false, false},
      {"public key", &group.children[2], false, false},
      {"data root", &tree.roots[1], false, false},
      {"data object", &tree.roots[1].children[0], false, false},
  };
  // Delete stays on for every selection of a non-empty tree, the null one included, while the
  // empty tree above kept it off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = ButtonsFor(tree, c.item);
    EXPECT_EQ(b.view, c.view);
    EXPECT_EQ(b.exportCert, c.exportCert);
    EXPECT_TRUE(b.deleteObjects);
  }
  // Handles come in display order, so a root or its group yields 1, 3, 2 rather than record order;
  // a single object yields only its own handle, here the public key 2.
  EXPECT_EQ(HandlesToDelete(tree, tree.roots[0]), (std::vector<CK_OBJECT_HANDLE>{1, 3, 2}));
  EXPECT_EQ(HandlesToDelete(tree, group), (std::vector<CK_OBJECT_HANDLE>{1, 3, 2}));
  EXPECT_EQ(HandlesToDelete(tree, group.children[2]), (std::vector<CK_OBJECT_HANDLE>{2}));
  EXPECT_EQ(tree.certificates.size(), 0u) << "records without values";
}

// Each test gets slot 1 with a token, a bound library and a login session handle of 77, which the
// reads, deletions and logout below are given.
class CertTreeModuleTest : public FakeModuleTest {
 protected:
  void SetUp() override {
    FakeModuleTest::SetUp();
    fake_->SetSlots({{1, true}});
    Bind();
    g_loginSession = 77;
  }
  // Builds the fake's attribute map for one object: only non-data objects get a zero-terminated
  // container name and an empty ID, only certificates a value, only private keys one-byte sign and
  // decrypt flags.
  static FakeObject Object(CK_OBJECT_CLASS cls, const std::string& container, const Bytes& value = {},
                           bool sign = false, bool decrypt = false) {
    FakeObject o;
    Bytes c(sizeof(CK_ULONG));
    std::memcpy(c.data(), &cls, sizeof cls);
    o.attributes[CKA_CLASS] = c;
    o.attributes[CKA_TOKEN] = {1};
    o.attributes[CKA_LABEL] = {};
    if (cls != CKO_DATA) {
      o.attributes[CKA_CONTAINER_NAME] = Bytes(container.begin(), container.end());
      o.attributes[CKA_CONTAINER_NAME].push_back(0);
      o.attributes[CKA_ID] = {};
    }
    if (cls == CKO_CERTIFICATE) o.attributes[CKA_VALUE] = value;
    if (cls == CKO_PRIVATE_KEY) {
      o.attributes[CKA_SIGN] = {static_cast<uint8_t>(sign)};
      o.attributes[CKA_DECRYPT] = {static_cast<uint8_t>(decrypt)};
    }
    return o;
  }
};

TEST_F(CertTreeModuleTest, ValuesValidityAndUsageReadFromTheToken) {
  const auto key = certs::RsaKey(1024);
  const Bytes valid = certs::Der(certs::MakeCert(key, {"Valid"}));
  const Bytes expired = certs::Der(certs::MakeCert(key, {"Expired", -30, -1}));
  const Bytes future = certs::Der(certs::MakeCert(key, {"Future", 2, 30}));
  fake_->SetObjects({Object(CKO_CERTIFICATE, "V", valid), Object(CKO_CERTIFICATE, "E", expired),
                     Object(CKO_CERTIFICATE, "F", future), Object(CKO_PRIVATE_KEY, "E", {}, false, true)});
  CSlotToken token(1);
  ASSERT_TRUE(token.FindObjects());
  ASSERT_EQ(token.objects.size(), 4u);
  // ReadCertRecords turns the four found handles into records through the login session;
  // containers V, E and F become roots 0, 1 and 2, E gathering its certificate and its private
  // key.
  const CertTree tree = BuildCertTree(ReadCertRecords(P11(), 1, g_loginSession, token.objects));
  ASSERT_EQ(tree.roots.size(), 3u);
  EXPECT_EQ(tree.roots[0].children[0].children[0].image, cert_image::kCertificate);
  // The expired and the not-yet-valid certificate both get the invalid image; only V keeps the
  // plain one.
  EXPECT_EQ(tree.roots[1].children[0].children[0].image, cert_image::kCertificateInvalid);
  EXPECT_EQ(tree.roots[2].children[0].children[0].image, cert_image::kCertificateInvalid);
  // E's private key has decrypt only, so its group's text id is the key-exchange one.
  EXPECT_EQ(tree.roots[1].children[0].textId, text::kKeyExchangeOnly);
  EXPECT_EQ(tree.certificates, (std::vector<Bytes>{valid, expired, future}));
  // Every session opened for a value was closed again.
  EXPECT_EQ(fake_->Calls("C_OpenSession"), 3);
  EXPECT_EQ(fake_->Calls("C_CloseSession"), 3);
}

// With C_GetAttributeValue failing, ReadObjectValue returns no bytes, passes the module's code out
// through rv and still closes the session it opened.
TEST_F(CertTreeModuleTest, AFailedValueReadClosesItsSession) {
  fake_->SetObjects({Object(CKO_CERTIFICATE, "V", {1, 2, 3})});
  fake_->Script("C_GetAttributeValue", CKR_DEVICE_ERROR);
  CK_RV rv = CKR_OK;
  EXPECT_TRUE(ReadObjectValue(P11(), 1, 1, &rv).empty());
  EXPECT_EQ(rv, CKR_DEVICE_ERROR);
  EXPECT_EQ(fake_->Calls("C_OpenSession"), fake_->Calls("C_CloseSession"));
}

TEST_F(CertTreeModuleTest, DeletionOfAGroupGoesOnAndOfAnObjectStops) {
  struct Case {
    const char* name;
    bool group;
    int failingCall;  // 0: none
    std::vector<CK_OBJECT_HANDLE> destroyed;
    int message;  // 0: none
    bool plain;
  };
  // failingCall is the ordinal of the C_DestroyObject call the fake fails. In group mode a failure
  // at call 2 still lets handle 3 go and reports kDeleteFailed; a single object that fails leaves
  // nothing destroyed, shows no message and sets plainFailure instead.
  const Case cases[] = {
      {"group ok", true, 0, {1, 2, 3}, text::kObjectsDeleted, false},
      {"group with a failure", true, 2, {1, 3}, text::kDeleteFailed, false},
      {"object ok", false, 0, {2}, text::kObjectsDeleted, false},
      {"object failing", false, 1, {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    fake_->SetObjects({Object(CKO_CERTIFICATE, "X"), Object(CKO_PRIVATE_KEY, "X"), Object(CKO_DATA, "")});
    if (c.failingCall) fake_->Script("C_DestroyObject", CKR_DEVICE_ERROR, c.failingCall);
    const std::vector<CK_OBJECT_HANDLE> handles =
        c.group ? std::vector<CK_OBJECT_HANDLE>{1, 2, 3} : std::vector<CK_OBJECT_HANDLE>{2};
    auto out = DeleteObjectsAction(P11(), g_loginSession, handles, c.group);
    EXPECT_EQ(fake_->DestroyedHandles(), c.destroyed);
    // Every handle is tried once: in group mode the handles after a failure are still destroyed,
    // so the call count equals the handle count in every case.
    EXPECT_EQ(fake_->Calls("C_DestroyObject"), static_cast<int>(handles.size()));
    EXPECT_EQ(out.plainFailure, c.plain);
    if (c.message) {
      ASSERT_EQ(out.messages.size(), 1u);
      EXPECT_EQ(out.messages[0].id, c.message);
    } else {
      EXPECT_TRUE(out.messages.empty());
    }
  }
}

TEST_F(CertTreeModuleTest, LogoutSequenceEndsTheLogin) {
  // The log is marked first so only the logout's own calls are compared: logout, then closing the
  // login session, then closing all sessions.
  const size_t mark = fake_->Log().size();
  auto out = CertLogoutAction({P11(), g_auxList, 1, g_loginSession});
  auto log = fake_->Log();
  EXPECT_EQ(std::vector<std::string>(log.begin() + mark, log.end()),
            (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_CloseAllSessions"}));
  ASSERT_TRUE(out.login);
  EXPECT_FALSE(out.login->loggedIn);
  EXPECT_TRUE(out.sessionsClosed);
}

}  // namespace
}  // namespace r7k::test
