// The objects of a slot against the virtual token, in process: creation of every class as token
// and session objects, the checks that refuse bad input before the token is touched, destruction,
// session objects that go with their session, and what a failure at any command leaves behind.
#include <gtest/gtest.h>

#include <set>

#include "pkcs11/container_object.h"
#include "pkcs11/slot_events.h"
#include "pkcs11/token_cipher_keys.h"
#include "slot_objects_fixture.h"
#include "support/test_certs.h"

namespace r7k {
namespace {

using test::Bytes;
using test::ObjectsToken;
using test::SlotUser;
using test::Tmpl;

// Both members live for one test, so each test starts with its own scoped root and with
// R7K_NO_REAL_DEVICES set to 1.
class SlotObjectsTest : public ::testing::Test {
 protected:
  test::ScopedRoot root_;
  test::ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
};

// The flags pick CKA_TOKEN and CKA_PRIVATE, so this one helper covers public and private data as
// token or session objects. The value is 20 bytes of 0x5A. Returning the Tmpl by value is fine:
// its copies point at the same shared value buffers, so the attribute pointers stay valid.
Tmpl DataTemplate(bool token, bool priv, const std::string& label = "data") {
  Tmpl t;
  t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, token).Bool(CKA_PRIVATE, priv).Text(CKA_LABEL, label);
  t.Bytes(CKA_VALUE, Bytes(20, 0x5A));
  return t;
}

// The certificate is a function-local static, so it is made on the first call and every later call
// uses the same DER. With an empty container name, no CKA_CONTAINER_NAME attribute is added.
Tmpl CertificateTemplate(bool token, const std::string& container = "") {
  static const test::TestCertificate cert = test::MakeCertificate("RSA", 1024);
  Tmpl t;
  t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, token);
  t.Bytes(CKA_VALUE, cert.der).Text(CKA_LABEL, "cert");
  // The name is stored with its terminating NUL (size() + 1 bytes). Raw copies the bytes, so the
  // argument string need not outlive the template.
  if (!container.empty()) t.Raw(CKA_CONTAINER_NAME, container.c_str(), container.size() + 1);
  return t;
}

// Public keys carry only the modulus and public exponent. Private keys add the private exponent
// and the five CRT values, all taken from k.
Tmpl RsaTemplate(CK_OBJECT_CLASS cls, bool token, const test::RsaNumbers& k) {
  Tmpl t;
  t.Ulong(CKA_CLASS, cls).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, token).Bytes(CKA_MODULUS, k.n);
  t.Bytes(CKA_PUBLIC_EXPONENT, k.e);
  if (cls == CKO_PRIVATE_KEY) {
    t.Bytes(CKA_PRIVATE_EXPONENT, k.d).Bytes(CKA_PRIME_1, k.p).Bytes(CKA_PRIME_2, k.q).Bytes(CKA_EXPONENT_1, k.dp);
    t.Bytes(CKA_EXPONENT_2, k.dq).Bytes(CKA_COEFFICIENT, k.qi);
  }
  return t;
}

// The value is `length` bytes of 0x11. Each caller passes the length that the key type needs, for
// example 8 for DES and 24 for DES3.
Tmpl SecretTemplate(CK_KEY_TYPE type, size_t length, bool token) {
  Tmpl t;
  t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, type).Bool(CKA_TOKEN, token);
  t.Bytes(CKA_VALUE, Bytes(length, 0x11));
  return t;
}

// A new 1024-bit key each call.
test::RsaNumbers FreshKey() {
  // Unlike test::GeneratedKey, which hands out keys made once per process, each call here makes a
  // new key. The numbers are copied out before the EVP_PKEY is freed.
  EVP_PKEY* key = EVP_RSA_gen(1024);
  test::RsaNumbers n = test::NumbersOf(key);
  EVP_PKEY_free(key);
  return n;
}

// Every case is created twice, first as a session object and then as a token object. All of them
// go into read-write session 7, the Create default, after login.
TEST_F(SlotObjectsTest, EveryClassIsCreatedAsTokenAndAsSessionObject) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  const test::RsaNumbers& key = test::GeneratedKey(1024);
  struct Case {
    const char* name;
    std::function<Tmpl(bool token)> make;
  };
  const Case cases[] = {
      {"data", [](bool t) { return DataTemplate(t, false); }},
      {"private data", [](bool t) { return DataTemplate(t, true); }},
      {"certificate", [](bool t) { return CertificateTemplate(t); }},
      {"RSA public key", [&](bool t) { return RsaTemplate(CKO_PUBLIC_KEY, t, key); }},
      {"RSA private key", [&](bool t) { return RsaTemplate(CKO_PRIVATE_KEY, t, key); }},
      {"generic secret", [](bool t) { return SecretTemplate(CKK_GENERIC_SECRET, 20, t); }},
      {"RC2", [](bool t) { return SecretTemplate(CKK_RC2, 16, t); }},
      {"RC4", [](bool t) { return SecretTemplate(CKK_RC4, 16, t); }},
      {"DES", [](bool t) { return SecretTemplate(CKK_DES, 8, t); }},
      {"DES3", [](bool t) { return SecretTemplate(CKK_DES3, 24, t); }},
      {"AES", [](bool t) { return SecretTemplate(CKK_AES, 32, t); }},
      {"16-byte token cipher", [](bool t) { return SecretTemplate(CKK_TOKEN_CIPHER16, 16, t); }},
      {"32-byte token cipher", [](bool t) { return SecretTemplate(CKK_TOKEN_CIPHER32, 32, t); }},
      {"mechanism",
       [](bool t) {
         Tmpl m;
         m.Ulong(CKA_CLASS, CKO_MECHANISM).Bool(CKA_TOKEN, t);
         return m;
       }},
  };
  // Only session creations advance this counter. With 14 cases, the session objects must get
  // 0x60000001 through 0x6000000E in creation order, whatever token objects are made in between.
  CK_OBJECT_HANDLE expectedSession = 0x60000001;
  for (const Case& c : cases) {
    for (bool onToken : {false, true}) {
      const std::string what = std::string(c.name) + (onToken ? " (token)" : " (session)");
      Tmpl t = c.make(onToken);
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(u.Create(t.Get(), &h), CKR_OK) << what;
      std::shared_ptr<Obj_base> o = u.slot.GetObjectByHandle(h);
      ASSERT_TRUE(o) << what;
      EXPECT_EQ(o->IsTokenObject(), onToken) << what;
      if (onToken) {
        // A token object's handle must fit below 0xFFFF and must name an entry in the token store.
        EXPECT_LE(h, 0xFFFEu) << what;
        EXPECT_TRUE(u.slot.GetTokenStore()->GetStoreEntry(static_cast<uint32_t>(h))) << what;
      } else {
        EXPECT_EQ(h, expectedSession++) << what;
        // A session object belongs to the session passed to Create, which defaults to 7 here.
        EXPECT_EQ(o->GetOwnerSession(), 7u) << what;
      }
    }
  }
  // A second user of the token finds the token objects, session objects stay with their slot.
  const size_t tokenObjects = [&] {
    size_t n = 0;
    for (const auto& o : u.slot.SnapshotObjects()) n += o->IsTokenObject();
    return n;
  }();
  // The second user is declared after u, so it is destroyed first. Its destructor restores u's
  // resolvers before u's destructor restores the originals.
  SlotUser other(token, false);
  ASSERT_EQ(other.Attach(), CKR_OK);
  ASSERT_EQ(other.Login(), CKR_OK);
  // The second slot must see exactly the token objects. The 14 session objects made through u stay
  // invisible to it.
  EXPECT_EQ(other.slot.ObjectCount(), tokenObjects);
}

TEST_F(SlotObjectsTest, BadInputIsRefusedBeforeTheTokenIsTouched) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  // Going by the case names, 17000 bytes exceeds the public area. The private-area case below uses
  // 8200 bytes.
  const Bytes big(17000, 1);
  struct Case {
    const char* name;
    Tmpl t;
    bool rw;
    bool login;
    CK_RV expected;
  };
  std::vector<Case> cases;
  // rw and login default to true, so most cases run in a logged-in read-write session. The
  // template is moved into the case, and its shared values move with it.
  auto add = [&](const char* name, Tmpl t, CK_RV rv, bool rw = true, bool login = true) {
    cases.push_back({name, std::move(t), rw, login, rv});
  };
  {
    Tmpl t;
    t.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "no class");
    add("no class", std::move(t), CKR_TEMPLATE_INCONSISTENT);
  }
  {
    Tmpl t;
    // A class value of these four raw bytes must be refused as an invalid value. The four-byte key
    // type further down is refused as CKR_TEMPLATE_INCONSISTENT instead.
    t.Raw(CKA_CLASS, "\x01\x00\x00\x00", 4);
    add("four-byte class", std::move(t), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Bool(CKA_TOKEN, true);
    add("certificate without type", std::move(t), CKR_TEMPLATE_INCONSISTENT);
  }
  {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Ulong(CKA_CERTIFICATE_TYPE, CKC_WTLS).Bool(CKA_TOKEN, true);
    add("WTLS certificate", std::move(t), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true);
    add("key without key type", std::move(t), CKR_TEMPLATE_INCONSISTENT);
  }
  {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_DSA).Bool(CKA_TOKEN, true);
    add("DSA private key", std::move(t), CKR_TEMPLATE_INCONSISTENT);
  }
  {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Ulong(CKA_KEY_TYPE, CKK_CAST128).Bool(CKA_TOKEN, true);
    add("CAST-128 secret key", std::move(t), CKR_TEMPLATE_INCONSISTENT);
  }
  {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_VENDOR_KEY_CONTAINER).Bool(CKA_TOKEN, true);
    // The container class cannot be created through this call. The hardware feature class below is
    // refused the same way.
    add("container class", std::move(t), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_HW_FEATURE).Bool(CKA_TOKEN, true);
    add("hardware feature class", std::move(t), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE).Raw(CKA_CERTIFICATE_TYPE, "\x00\x00\x00\x00", 4).Bool(CKA_TOKEN, true);
    add("four-byte certificate type", std::move(t), CKR_ATTRIBUTE_VALUE_INVALID);
  }
  {
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_SECRET_KEY).Raw(CKA_KEY_TYPE, "\x1F\x00\x00\x00", 4).Bool(CKA_TOKEN, true);
    add("four-byte key type", std::move(t), CKR_TEMPLATE_INCONSISTENT);
  }
  {
    // DH keys come only from key-pair generation.
    Tmpl t;
    t.Ulong(CKA_CLASS, CKO_PUBLIC_KEY).Ulong(CKA_KEY_TYPE, CKK_DH).Bool(CKA_TOKEN, true);
    add("DH public key", std::move(t), CKR_TEMPLATE_INCONSISTENT);
  }
  {
    // This is a valid public token data object, padded with a large CKA_APPLICATION. Only the size
    // check should refuse it, and it must do so before any write.
    Tmpl t = DataTemplate(true, false);
    t.Bytes(CKA_APPLICATION, big);
    add("bigger than the public area", std::move(t), CKR_DEVICE_MEMORY);
  }
  {
    Tmpl t = DataTemplate(true, true);
    t.Bytes(CKA_APPLICATION, Bytes(8200, 2));
    add("bigger than the private area", std::move(t), CKR_DEVICE_MEMORY);
  }
  // rw = false: a token object needs a read-write session.
  add("token object in a read-only session", DataTemplate(true, false), CKR_SESSION_READ_ONLY, false);
  // login = false on a session object isolates the rule that private objects need a login.
  add("private object without login", DataTemplate(false, true), CKR_USER_NOT_LOGGED_IN, true, false);
  // The 3072-bit key comes from the once-per-process pool. It must be refused on size alone.
  add("RSA private key above 2048 bits", RsaTemplate(CKO_PRIVATE_KEY, true, test::GeneratedKey(3072)),
      CKR_KEY_SIZE_RANGE);
  for (Case& c : cases) {
    // Every case starts logged out. Logout's result is ignored because the user may already be
    // logged out.
    u.Logout();
    if (c.login) {
      ASSERT_EQ(u.Login(), CKR_OK);
    }
    const size_t before = u.slot.ObjectCount();
    // The mark is taken after the login, so the login's own commands are not counted. Changes
    // ignores selections and reads, so only commands that could change the token would fail the
    // check.
    const size_t mark = token.Commands();
    // The handle is a sentinel: a refused creation must not write it.
    CK_OBJECT_HANDLE h = 0x1234;
    EXPECT_EQ(u.Create(c.t.Get(), &h, c.rw), c.expected) << c.name;
    EXPECT_EQ(token.Changes(mark), 0) << c.name << ": the token was changed";
    EXPECT_EQ(u.slot.ObjectCount(), before) << c.name;
    EXPECT_EQ(h, 0x1234u) << c.name;
  }
}

TEST_F(SlotObjectsTest, TokenCipherKeyNeedsATokenWithTheCipher) {
  ObjectsToken token;
  // With these capabilities the token lacks what the 16-byte cipher key needs but supports the
  // 32-byte one, as the two expectations below show.
  token.Engine().SetCipherCapabilities(false, true);
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  for (bool onToken : {false, true}) {
    SCOPED_TRACE(onToken ? "token object" : "session object");
    const size_t before = u.slot.ObjectCount();
    const size_t mark = token.Commands();
    CK_OBJECT_HANDLE h = 0x1234;
    EXPECT_EQ(u.Create(SecretTemplate(CKK_TOKEN_CIPHER16, 16, onToken).Get(), &h), CKR_DEVICE_ERROR);
    // This check is stricter than Changes: the refusal must send no command at all, not even a
    // selection or a read.
    EXPECT_EQ(token.Commands(), mark);
    EXPECT_EQ(u.slot.ObjectCount(), before);
    EXPECT_EQ(h, 0x1234u);
    // The 32-byte key is created in both passes, so it shows up as one session object and one
    // token object.
    EXPECT_EQ(u.Create(SecretTemplate(CKK_TOKEN_CIPHER32, 32, onToken).Get(), &h), CKR_OK);
  }
}

// Per the test name, four private keys fill every RSA key file. FreshKey gives each import a
// distinct key.
TEST_F(SlotObjectsTest, ImportWithEveryKeyFileInUseAnswersDeviceMemoryAndLeavesNothing) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> keys;
  for (int i = 0; i < 4; ++i) {
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(u.Create(RsaTemplate(CKO_PRIVATE_KEY, true, FreshKey()).Get(), &h), CKR_OK) << i;
    keys.push_back(h);
  }
  // Contents compares every stored attribute byte for byte. A refused import must therefore leave
  // no partial object and no changed attribute.
  const auto before = test::Contents(u.slot);
  CK_OBJECT_HANDLE h = 0;
  const test::RsaNumbers extra = FreshKey();
  const size_t mark = token.Commands();
  EXPECT_EQ(u.Create(RsaTemplate(CKO_PRIVATE_KEY, true, extra).Get(), &h), CKR_DEVICE_MEMORY);
  EXPECT_EQ(token.Changes(mark), 0);
  EXPECT_EQ(test::Contents(u.slot), before);
  // Destroying a key frees its key file for the next one.
  ASSERT_EQ(u.Destroy(keys[1]), CKR_OK);
  ASSERT_EQ(u.Create(RsaTemplate(CKO_PRIVATE_KEY, true, extra).Get(), &h), CKR_OK);
  // The new key is expected in key file index 1, the one that destroying keys[1] freed.
  const CAttribute* index = u.slot.GetObjectByHandle(h)->FindAttribute(CKA_REAL_KEY_INDEX);
  ASSERT_TRUE(index && index->Length() == 1);
  EXPECT_EQ(index->Value()[0], 1);
}

TEST_F(SlotObjectsTest, DestroyRules) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Login(), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0, session = 0;
  ASSERT_EQ(u.Create(DataTemplate(true, false).Get(), &pub), CKR_OK);
  ASSERT_EQ(u.Create(DataTemplate(true, true).Get(), &priv), CKR_OK);
  ASSERT_EQ(u.Create(DataTemplate(false, false).Get(), &session), CKR_OK);
  // 0x7777 names no object.
  EXPECT_EQ(u.Destroy(0x7777), CKR_OBJECT_HANDLE_INVALID);
  // rw = false: destroying a token object needs a read-write session.
  EXPECT_EQ(u.Destroy(pub, false), CKR_SESSION_READ_ONLY);
  u.Logout();
  // After logout the private token object cannot be destroyed.
  EXPECT_EQ(u.Destroy(priv), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(u.Login(), CKR_OK);
  EXPECT_EQ(u.Destroy(session, false), CKR_OK);  // a session object needs no read-write session
  // The events are cleared so that the destroy below must send exactly one event:
  // kSlotEventObjectDestroyed with the destroyed handle as its value.
  u.slot.events.clear();
  ASSERT_EQ(u.Destroy(pub), CKR_OK);
  EXPECT_EQ(u.slot.events, (std::vector<std::pair<uint32_t, uint32_t>>{{kSlotEventObjectDestroyed, pub}}));
  EXPECT_FALSE(u.slot.GetObjectByHandle(pub));
  // The object must be gone from both the slot's map and the token store. A second destroy then
  // finds no such handle.
  EXPECT_FALSE(u.slot.GetTokenStore()->GetStoreEntry(static_cast<uint32_t>(pub)));
  EXPECT_EQ(u.Destroy(pub), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(SlotObjectsTest, SessionObjectsGoWithTheirSessionAndHandlesAreNeverReused) {
  ObjectsToken token;
  SlotUser u(token);
  ASSERT_EQ(u.Attach(), CKR_OK);
  CK_OBJECT_HANDLE a = 0, b = 0, c = 0, kept = 0;
  // These session objects need neither a login nor a read-write session. a and b go into session
  // 1, and kept goes into session 2.
  ASSERT_EQ(u.Create(DataTemplate(false, false).Get(), &a, false, 1), CKR_OK);
  ASSERT_EQ(u.Create(DataTemplate(false, false).Get(), &b, false, 1), CKR_OK);
  ASSERT_EQ(u.Create(DataTemplate(false, false).Get(), &kept, false, 2), CKR_OK);
  EXPECT_EQ(a, 0x60000001u);
  EXPECT_EQ(b, 0x60000002u);
  // The shared_ptr taken here outlives the object's removal from the map.
  std::shared_ptr<Obj_base> held = u.slot.GetObjectByHandle(a);
  // Only the objects of session 1 are removed. The object in session 2 must survive.
  u.slot.DestroySessionObjects(1);
  EXPECT_FALSE(u.slot.GetObjectByHandle(a));
  EXPECT_FALSE(u.slot.GetObjectByHandle(b));
  EXPECT_TRUE(u.slot.GetObjectByHandle(kept));
  EXPECT_TRUE(held->HasAttribute(CKA_LABEL));  // whoever still holds an object keeps it alive
  // A removal and a new token do not restart the handles.
  u.slot.Detach(true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  // The handles so far were 0x60000001 to 0x60000003. The counter survives the detach and the new
  // attach, so the next one is 0x60000004.
  ASSERT_EQ(u.Create(DataTemplate(false, false).Get(), &c, false, 3), CKR_OK);
  EXPECT_EQ(c, 0x60000004u);
}

// A failure at any command of a token creation: a refused write leaves the token and the map as
// they were; a token pulled at any command leaves every object as before or as after the creation,
// and a key file that no key record names counts as free.
TEST_F(SlotObjectsTest, AFailureAtEveryCommandOfACreationLeavesNothing) {
  struct Case {
    const char* name;
    std::function<Tmpl()> make;
  };
  const Case cases[] = {
      {"certificate in a new container", [] { return CertificateTemplate(true, "Box"); }},
      {"RSA private key", [] { return RsaTemplate(CKO_PRIVATE_KEY, true, test::GeneratedKey(1024)); }},
  };
  using ContentMap = std::map<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, Bytes>>;
  // The setup is the same for the measuring run and for every fault run. A "kept" public data
  // object gives each run an existing object that must survive the failure. The snapshot is taken
  // after that object is made.
  auto prepare = [](SlotUser& u, ContentMap& before) {
    ASSERT_EQ(u.Attach(), CKR_OK);
    ASSERT_EQ(u.Login(), CKR_OK);
    CK_OBJECT_HANDLE seed = 0;
    ASSERT_EQ(u.Create(DataTemplate(true, false, "kept").Get(), &seed), CKR_OK);
    before = test::Contents(u.slot);
  };
  for (const Case& c : cases) {
    size_t commands = 0;
    int updates = 0;
    ContentMap before, after;
    {
      ObjectsToken token;
      SlotUser u(token);
      prepare(u, before);
      const size_t mark = token.Commands();
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(u.Create(c.make().Get(), &h), CKR_OK) << c.name;
      commands = token.Commands() - mark;
      updates = token.Count(mark, test::kInsUpdate);
      after = test::Contents(u.slot);
    }
    // Without at least one update command there would be no refused-update cases to run.
    ASSERT_GT(updates, 0) << c.name;
    struct Fault {
      bool vanish;
      size_t at;
    };
    std::vector<Fault> faults;
    // One pulled-token run is made for every command from 1 to `commands`, and one refused-update
    // run for every update from 1 to `updates`. f.at counts from 1, but the injected fault is
    // given f.at - 1.
    for (size_t k = 1; k <= commands; ++k) faults.push_back({true, k});
    for (int j = 1; j <= updates; ++j) faults.push_back({false, static_cast<size_t>(j)});
    for (const Fault& f : faults) {
      const std::string what = std::string(c.name) +
                               (f.vanish ? ": token pulled at command " : ": update refused, number ") +
                               std::to_string(f.at);
      ObjectsToken token;
      ContentMap start;
      bool failed = false;
      {
        SlotUser u(token);
        prepare(u, start);
        if (f.vanish) token.Server().InjectFault(vtoken::Fault::kVanish, 1, 0, static_cast<uint32_t>(f.at - 1));
        else token.Engine().ForceStatus(test::kInsUpdate, 0x6581, 1, static_cast<unsigned>(f.at - 1));
        CK_OBJECT_HANDLE h = 0x4321;
        failed = u.Create(c.make().Get(), &h) != CKR_OK;
        // A refused update must make Create fail. Only a pulled token may still end in success.
        EXPECT_TRUE(failed || f.vanish) << what;
        if (failed) {
          EXPECT_EQ(h, 0x4321u) << what;
          // The map is compared with `before` from the measuring run, not with `start`. This
          // relies on the same setup producing the same seed object and handle on every new token.
          EXPECT_EQ(test::Contents(u.slot), before) << what << ": the map kept something";
        }
      }
      // Both faults are cleared, and the token is plugged back in if it was pulled. The fresh user
      // then reads what the token actually stored.
      token.Server().InjectFault(vtoken::Fault::kVanish, 0);
      token.Engine().ForceStatus(test::kInsUpdate, 0, 0);
      if (!token.Server().IsPlugged()) {
        ASSERT_TRUE(token.Server().Plug()) << what;
      }
      // The failing user was destroyed at the end of the inner block. This new slot therefore sees
      // only what persisted on the token.
      SlotUser fresh(token);
      ASSERT_EQ(fresh.Attach(), CKR_OK) << what;
      ASSERT_EQ(fresh.Login(), CKR_OK) << what;
      const ContentMap now = test::Contents(fresh.slot);
      if (!f.vanish) {
        EXPECT_EQ(now, before) << what;
      } else {
        for (const auto& [id, attrs] : now) {
          // After a pull, each object must match either the measuring run's state before or after
          // the creation. Every object from before must still exist.
          const bool old = before.count(id) && before.at(id) == attrs;
          const bool made = after.count(id) && after.at(id) == attrs;
          EXPECT_TRUE(old || made) << what << ": object " << id << " is neither as before nor as after";
        }
        for (const auto& [id, attrs] : before) EXPECT_TRUE(now.count(id)) << what << ": object " << id << " lost";
      }
      bool keyKept = false;
      for (const auto& o : fresh.slot.SnapshotObjects()) keyKept = keyKept || o->GetClass() == CKO_PRIVATE_KEY;
      // If no private key survived, RSA key index 0 must be allocatable again. A key file that was
      // written but is named by no key record counts as free. The allocation is made under the
      // slot lock, as every slot call in the fixture is.
      if (!keyKept) {
        CSlotLockGuard g(fresh.slot);
        uint8_t index = 0xFF;
        EXPECT_EQ(fresh.slot.AllocateKeyIndex(kKeyFileRsa, &index), CKR_OK) << what;
        EXPECT_EQ(index, 0) << what;
      }
    }
  }
}

}  // namespace
}  // namespace r7k
