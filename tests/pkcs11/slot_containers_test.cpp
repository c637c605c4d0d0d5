// Key containers of a slot and the attribute operations of a session, against the virtual token in
// process: container names and limits, the default container chosen from the certificates, and
// reading and changing attributes (sensitive values, all-or-nothing changes, write-back).
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "pkcs11/session.h"
#include "pkcs11/slot_events.h"
#include "slot_objects_fixture.h"

namespace r7k {
namespace {

using test::Bytes;
using test::ObjectsToken;
using test::SlotUser;
using test::Tmpl;

// Every test in this suite holds a test::ScopedRoot and sets R7K_NO_REAL_DEVICES to 1 through a
// test::ScopedEnv. Both are members, so they exist for the whole test body.
class SlotContainersTest : public ::testing::Test {
 protected:
  test::ScopedRoot root_;
  test::ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
};

// A self-signed certificate: `eku` an extended-key-usage value (empty: none), `upn` a principal
// name in the subject alternative name (empty: none), valid from `daysAgo` days back.
Bytes MakeCert(const std::string& eku, const std::string& upn, int daysAgo) {
  // Each call makes a fresh P-256 key, so no two certificates share a public key. The same key
  // later signs the certificate, which makes it self-signed.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // The version field is zero-based, so 2 marks an X.509 v3 certificate, the only version that may
  // carry the extensions added below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  // notBefore is moved back by whole days: daysAgo 9 gives 777600 seconds before now. The
  // default-container cases rank their certificates by this date, a smaller daysAgo being newer.
  // notAfter always lies one year ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400L * daysAgo);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("User"), -1, -1, 0);
  // The issuer name is the subject name, matching the self-signature made at the end.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  // Issuer and subject are both this certificate, with no request or CRL, so the extension strings
  // below are resolved against it alone.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  if (!eku.empty()) {
    // The eku text is an OpenSSL configuration value: a short name such as "serverAuth" or a
    // dotted identifier such as the logon value used by the tests.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, eku.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!upn.empty()) {
    // The principal is put into the subject alternative name as an otherName with a UTF8 string
    // value, following OpenSSL's configuration syntax.
    const std::string value = "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:" + upn;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  // Two-pass DER encoding: the call with a null buffer returns the length, and the second call
  // writes into the sized vector, advancing p past the end.
  Bytes der(static_cast<size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

// Stores a token certificate object in the named container and returns only the CK_RV. The
// container name is passed with its terminating NUL (size + 1), and the new handle is dropped.
CK_RV AddCert(SlotUser& u, const std::string& container, const Bytes& der) {
  Tmpl t;
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true);
  t.Bytes(CKA_VALUE, der).Raw(CKA_CONTAINER_NAME, container.c_str(), container.size() + 1);
  CK_OBJECT_HANDLE h = 0;
  return u.Create(t.Get(), &h);
}

// Narrows the UTF-16 name one unit per character, which keeps the ASCII names used here intact. A
// null container reads as "(none)", so a failed lookup prints readably in EXPECT_EQ.
std::string NameOf(const std::shared_ptr<CContainerObject>& c) {
  if (!c) return "(none)";
  std::u16string n = c->GetName();
  return std::string(n.begin(), n.end());
}

TEST_F(SlotContainersTest, NamesLimitsLookupsAndRemoval) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  // The guard is held for every slot call in this test. ObjectCount is read before the two refused
  // creations so the test can show they added nothing.
  CSlotLockGuard g(u.slot);
  std::shared_ptr<CContainerObject> c;
  const size_t before = u.slot.ObjectCount();
  // The length limit sits between 260 characters (refused here) and 259 (accepted at the first
  // successful creation). A backslash in the name is refused as a bad argument.
  EXPECT_EQ(u.slot.CreateContainer(std::string(260, 'x'), c), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(u.slot.CreateContainer("a\\b", c), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(u.slot.ObjectCount(), before);
  ASSERT_EQ(u.slot.CreateContainer(std::string(259, 'L'), c), CKR_OK);
  ASSERT_EQ(u.slot.CreateContainer("Keys-One", c), CKR_OK);
  // A newly created container carries a CKA_VALUE of 24 zero bytes, and it is written to the token
  // store under its id; DeleteContainer removes that entry again.
  const CAttribute* value = c->FindAttribute(CKA_VALUE);
  ASSERT_TRUE(value);
  EXPECT_EQ(Bytes(value->Value(), value->Value() + value->Length()), Bytes(24, 0));
  EXPECT_TRUE(u.slot.GetTokenStore()->GetStoreEntry(static_cast<uint32_t>(c->GetId())));
  EXPECT_EQ(u.slot.FindContainer("KEYS-one"), c);  // lookups ignore case
  EXPECT_FALSE(u.slot.FindContainer("Keys-On"));
  EXPECT_TRUE(u.slot.ContainerExists("Keys-One"));
  EXPECT_FALSE(u.slot.ContainerExists("keys-one"));  // existence is exact
  std::map<std::string, std::shared_ptr<CContainerObject>> all;
  u.slot.EnumContainers(all);
  // The two entries are the 259-character container and "Keys-One". The map is keyed by the exact
  // name given at creation.
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("Keys-One"), c);
  EXPECT_EQ(u.slot.DeleteContainer(c), CKR_OK);
  EXPECT_FALSE(u.slot.FindContainer("Keys-One"));
  EXPECT_FALSE(u.slot.GetTokenStore()->GetStoreEntry(static_cast<uint32_t>(c->GetId())));
}

TEST_F(SlotContainersTest, TheDefaultContainerFollowsTheCertificates) {
  CSlot::SetComputerDnsDomainForTesting("corp.example");
  const std::string logon = "1.3.6.1.4.1.311.20.2.2";
  struct Cert {
    std::string container, eku, upn;
    int daysAgo;
  };
  struct Case {
    const char* name;
    std::vector<Cert> certs;
    std::vector<std::string> bare;  // containers without certificates
    std::string expected;
  };
  // Worked rankings: a logon certificate from 9 days ago beats a 1-day-old serverAuth one, and a
  // certificate with no key usage counts as logon. Among logon certificates the newer wins: B, 2
  // days old, over A, 9 days old. With no certificate anywhere the first name sorts first, so
  // "Alpha" wins over "Zeta".
  const Case cases[] = {
      {"no certificates: the first by name", {}, {"Zeta", "Alpha"}, "Alpha"},
      {"a newer other certificate", {{"A", "serverAuth", "", 1}, {"B", "serverAuth", "", 5}}, {"0"}, "A"},
      {"a logon certificate wins over a newer other one", {{"A", "serverAuth", "", 1}, {"B", logon, "", 9}}, {}, "B"},
      {"no key usage counts as logon", {{"A", "serverAuth", "", 1}, {"C", "", "", 9}}, {}, "C"},
      {"the newest logon certificate", {{"A", logon, "", 9}, {"B", "", "", 2}}, {}, "B"},
      {"a principal in the domain wins at once",
       {{"A", logon, "user@CORP.EXAMPLE", 30}, {"B", logon, "", 1}, {"C", logon, "user@other.example", 1}},
       {},
       "A"},
      {"the domain itself is not in the domain", {{"A", logon, "corp.example", 30}, {"B", logon, "", 1}}, {}, "B"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh token and slot, so containers from earlier cases never take part in
    // the choice.
    ObjectsToken token;
    SlotUser u(token);
    ASSERT_EQ(u.Attach(), CKR_OK);
    // Certificates go in through SlotUser::Create before the guard is taken. The bare containers
    // are then made directly on the slot under the guard.
    for (const Cert& cert : c.certs)
      ASSERT_EQ(AddCert(u, cert.container, MakeCert(cert.eku, cert.upn, cert.daysAgo)), CKR_OK) << c.name;
    CSlotLockGuard g(u.slot);
    for (const std::string& name : c.bare) {
      std::shared_ptr<CContainerObject> made;
      ASSERT_EQ(u.slot.CreateContainer(name, made), CKR_OK) << c.name;
    }
    // An empty name asks FindContainer for the default container, and NameOf turns a null answer
    // into "(none)".
    EXPECT_EQ(NameOf(u.slot.FindContainer("")), c.expected) << c.name;
  }
}

TEST_F(SlotContainersTest, SensitiveValuesAreWithheldAndTheOtherEntriesAnswered) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  // A 1024-bit RSA key's numbers, reused as the raw attribute values of every RSA case.
  const test::RsaNumbers& k = test::GeneratedKey(1024);
  struct Case {
    const char* name;
    Tmpl t;
    CK_ATTRIBUTE_TYPE asked;
    bool withheld;
  };
  auto rsa = [&](bool sensitive, bool extractable) {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bytes(CKA_MODULUS, k.n);
    t.Bytes(CKA_PUBLIC_EXPONENT, k.e).Bytes(CKA_PRIVATE_EXPONENT, k.d).Bytes(CKA_PRIME_1, k.p).Bytes(CKA_PRIME_2, k.q);
    t.Bytes(CKA_EXPONENT_1, k.dp).Bytes(CKA_EXPONENT_2, k.dq).Bytes(CKA_COEFFICIENT, k.qi);
    t.Bool(CKA_SENSITIVE, sensitive).Bool(CKA_EXTRACTABLE, extractable).Text(CKA_LABEL, "label");
    return t;
  };
  auto aes = [](bool sensitive, bool extractable) {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_AES).Bytes(CKA_VALUE, Bytes(16, 3));
    t.Bool(CKA_SENSITIVE, sensitive).Bool(CKA_EXTRACTABLE, extractable).Text(CKA_LABEL, "label");
    return t;
  };
  // The expected outcome: a value is withheld when the key is sensitive or not extractable, and
  // read back only for the key that is neither.
  Case cases[] = {
      {"sensitive RSA key, prime", rsa(true, true), CKA_PRIME_1, true},
      {"sensitive RSA key, coefficient", rsa(true, true), CKA_COEFFICIENT, true},
      {"non-extractable RSA key, private exponent", rsa(false, false), CKA_PRIVATE_EXPONENT, true},
      {"extractable RSA key, prime", rsa(false, true), CKA_PRIME_1, false},
      {"sensitive AES key", aes(true, true), CKA_VALUE, true},
      {"non-extractable AES key", aes(false, false), CKA_VALUE, true},
      {"plain AES key", aes(false, true), CKA_VALUE, false},
  };
  // The second constructor argument selects a read-write session, as the read-only case of the
  // next test shows with false.
  CPkcs11Session session(1, true);
  for (Case& c : cases) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(u.Create(c.t.Get(), &h), CKR_OK) << c.name;
    uint8_t value[512], label[16];
    CK_ATTRIBUTE ask[] = {{c.asked, value, sizeof value}, {CKA_LABEL, label, sizeof label}};
    CSlotLockGuard g(u.slot);
    // One withheld entry makes the whole call return CKR_ATTRIBUTE_SENSITIVE. The label entry is
    // still answered, with its 5 bytes copied into the 16-byte buffer.
    EXPECT_EQ(session.GetAttributeValue(h, ask, 2), c.withheld ? CKR_ATTRIBUTE_SENSITIVE : CKR_OK) << c.name;
    // The withheld entry reports CK_UNAVAILABLE_INFORMATION as its length instead of a value.
    EXPECT_EQ(ask[0].ulValueLen == CK_UNAVAILABLE_INFORMATION, c.withheld) << c.name;
    EXPECT_EQ(ask[1].ulValueLen, 5u) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 5), "label") << c.name;
  }
  CSlotLockGuard g(u.slot);
  bool flag = false;
  // 0x60000001 is expected to be the first object created here, the sensitive RSA key of the first
  // case, so its CKA_SENSITIVE reads true. A key has no certificate type, and 0x6FFFFFFF names no
  // object.
  EXPECT_EQ(session.GetAttributeBool(0x60000001, CKA_SENSITIVE, &flag), CKR_OK);
  EXPECT_TRUE(flag);
  EXPECT_EQ(session.GetAttributeBool(0x60000001, CKA_CERTIFICATE_TYPE, &flag), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(session.GetAttributeBool(0x6FFFFFFF, CKA_SENSITIVE, &flag), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SlotContainersTest, AttributeChangesAreAllOrNothingAndReachTheToken) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  Tmpl t;
  // A public token object, so the test can change it without logging in and must see each change
  // on the token itself.
  t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Text(CKA_LABEL, "old");
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(u.Create(t.Get(), &h), CKR_OK);
  // Reads the label from the object cached in the given user's slot, or "(no object)" when the
  // handle or the label is missing there.
  auto label = [&](SlotUser& who) {
    auto o = who.slot.GetObjectByHandle(h);
    const CAttribute* a = o ? o->FindAttribute(CKA_LABEL) : nullptr;
    if (a == nullptr) return std::string("(no object)");
    return std::string(reinterpret_cast<const char*>(a->Value()), a->Length());
  };
  CPkcs11Session rw(1, true), ro(1, false);
  // CKA_CLASS cannot be changed. In that case the label entry comes first, and it must not stay
  // applied when the class entry is refused.
  const CK_ULONG otherClass = CKO_CERTIFICATE;
  struct Case {
    const char* name;
    std::vector<CK_ATTRIBUTE> change;
    CPkcs11Session* session;
    int refuseUpdate;  // 0: none; n: the n-th update command of the write-back is refused
    CK_RV expected;
    std::string label;
  };
  // The cases run in order on one object. The first sets the label to "mid", every refused change
  // must leave "mid", and only the last moves it to "new".
  Case cases[] = {
      {"changed first", {{CKA_LABEL, const_cast<char*>("mid"), 3}}, &rw, 0, CKR_OK, "mid"},
      {"read-only session", {{CKA_LABEL, const_cast<char*>("new"), 3}}, &ro, 0, CKR_SESSION_READ_ONLY, "mid"},
      {"second entry refused",
       {{CKA_LABEL, const_cast<char*>("new"), 3}, {CKA_CLASS, const_cast<CK_ULONG*>(&otherClass), sizeof otherClass}},
       &rw,
       0,
       CKR_ATTRIBUTE_READ_ONLY,
       "mid"},
      {"write-back refused", {{CKA_LABEL, const_cast<char*>("new"), 3}}, &rw, 1, CKR_DEVICE_ERROR, "mid"},
      {"directory write refused", {{CKA_LABEL, const_cast<char*>("newer label"), 11}}, &rw, 2, CKR_DEVICE_ERROR, "mid"},
      {"changed", {{CKA_LABEL, const_cast<char*>("new"), 3}}, &rw, 0, CKR_OK, "new"},
  };
  for (Case& c : cases) {
    if (c.refuseUpdate)
      token.Engine().ForceStatus(test::kInsUpdate, 0x6581, 1, static_cast<unsigned>(c.refuseUpdate - 1));
    CK_RV rv;
    {
      CSlotLockGuard g(u.slot);
      // The guard covers only the change and is released before the forced status is cleared and
      // the labels are read.
      rv = c.session->SetAttributeValue(h, c.change.data(), c.change.size());
    }
    // Clears the forced status even when no update was sent, so a leftover refusal cannot spill
    // into the next case.
    token.Engine().ForceStatus(test::kInsUpdate, 0, 0);
    // For the refused write-backs, only failure is required, not a particular code.
    if (c.expected == CKR_DEVICE_ERROR) EXPECT_NE(rv, CKR_OK) << c.name;
    else EXPECT_EQ(rv, c.expected) << c.name;
    EXPECT_EQ(label(u), c.label) << c.name;
    // A second SlotUser reads the token anew after CheckTokenPresent. Its label therefore shows
    // what reached the token, not what stays in the first slot's cache.
    SlotUser other(token, false);
    ASSERT_EQ(other.Attach(), CKR_OK) << c.name;
    {
      CSlotLockGuard g(other.slot);
      ASSERT_EQ(other.slot.CheckTokenPresent(), CKR_OK) << c.name;
    }
    EXPECT_EQ(label(other), c.label) << c.name;
  }
}

// The objects of one container destroyed in every order: the container keeps the others' handles
// and goes with the last of them.
TEST_F(SlotContainersTest, AContainersObjectsDestroyedInEveryOrder) {
  const test::RsaNumbers& k = test::GeneratedKey(1024);
  // Starting from the sorted order {0, 1, 2}, std::next_permutation visits all six destruction
  // orders.
  std::vector<int> order = {0, 1, 2};
  do {
    ObjectsToken token;
    SlotUser u(token);
    ASSERT_EQ(u.Attach(), CKR_OK);
    ASSERT_EQ(u.Login(), CKR_OK);
    const std::string name = "Pair";
    Tmpl priv, pub;
    priv.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, k.n);
    priv.Bytes(CKA_PUBLIC_EXPONENT, k.e)
        .Bytes(CKA_PRIVATE_EXPONENT, k.d)
        .Bytes(CKA_PRIME_1, k.p)
        .Bytes(CKA_PRIME_2, k.q);
    priv.Bytes(CKA_EXPONENT_1, k.dp).Bytes(CKA_EXPONENT_2, k.dq).Bytes(CKA_COEFFICIENT, k.qi);
    priv.Raw(CKA_CONTAINER_NAME, name.c_str(), name.size() + 1);
    pub.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, k.n);
    pub.Bytes(CKA_PUBLIC_EXPONENT, k.e).Raw(CKA_CONTAINER_NAME, name.c_str(), name.size() + 1);
    // handles[0] holds the private key and handles[1] the public key. handles[2], the certificate,
    // is filled from the container because AddCert drops its handle.
    CK_OBJECT_HANDLE handles[3] = {};
    ASSERT_EQ(u.Create(priv.Get(), &handles[0]), CKR_OK);
    ASSERT_EQ(u.Create(pub.Get(), &handles[1]), CKR_OK);
    ASSERT_EQ(AddCert(u, name, MakeCert("", "", 1)), CKR_OK);
    std::shared_ptr<CContainerObject> container;
    {
      CSlotLockGuard g(u.slot);
      container = u.slot.FindContainer(name);
    }
    ASSERT_TRUE(container);
    // Walks every kind the container can hold and keeps the handle whose object is a certificate.
    for (int kind = 1; kind <= kContainerKinds; ++kind) {
      const CK_OBJECT_HANDLE h = container->GetHandle(kind);
      auto o = h ? u.slot.GetObjectByHandle(h) : nullptr;
      if (o && o->GetClass() == CKO_CERTIFICATE) handles[2] = h;
    }
    ASSERT_NE(handles[2], 0u);
    std::string what = "order";
    for (int i : order) what += " " + std::to_string(i);
    // After each destruction the container must survive with the remaining handles, and it must
    // disappear, with its store entry, only when the third object goes.
    for (size_t step = 0; step < order.size(); ++step) {
      const CK_OBJECT_HANDLE gone = handles[order[step]];
      ASSERT_EQ(u.Destroy(gone), CKR_OK) << what;
      CSlotLockGuard g(u.slot);
      auto now = u.slot.FindContainer(name);
      if (step + 1 == order.size()) {
        EXPECT_FALSE(now) << what;
        EXPECT_FALSE(u.slot.GetTokenStore()->GetStoreEntry(static_cast<uint32_t>(container->GetId()))) << what;
      } else {
        ASSERT_TRUE(now) << what;
        // A destroyed object's handle has kind 0 in the container, while every later object in
        // this order still has a nonzero kind.
        EXPECT_EQ(now->KindOfHandle(gone), 0) << what;
        for (size_t later = step + 1; later < order.size(); ++later) {
          EXPECT_NE(now->KindOfHandle(handles[order[later]]), 0) << what;
        }
      }
    }
    // A fresh look at the token agrees.
    SlotUser fresh(token, false);
    // Logging in matters because the private key is among the destroyed objects. The fresh slot
    // must find no object left on the token.
    ASSERT_EQ(fresh.Attach(), CKR_OK) << what;
    ASSERT_EQ(fresh.Login(), CKR_OK) << what;
    EXPECT_EQ(fresh.slot.ObjectCount(), 0u) << what;
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace r7k
