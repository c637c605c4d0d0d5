// The PKCS#11 functions of objects, attributes and key generation through the library itself (its
// context, slot manager and session table) against a virtual token served in this process: one
// table of function, state and expected code. The library context is one per process, so the
// whole table is one test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_events.h"
#include "pkcs11/slot_mgr.h"
#include "slot_objects_fixture.h"
#include "support/test_certs.h"

namespace r7k {
namespace {

using test::Bytes;
using test::Tmpl;

// The slot's login state for a row: nobody, the user or the SO logged in.
CK_RV LogIn(CSlot& slot, uint32_t state) {
  // The slot lock is held across the logout, the login and the presence check.
  CSlotLockGuard g(slot);
  // Every row starts logged out, so the state it asks for does not depend on the previous row.
  slot.Logout();
  const char user[] = "12345678", so[] = "87654321";
  CK_RV rv = CKR_OK;
  // The SO PIN is this user PIN reversed; for kSlotStateNobody neither branch runs and the slot
  // stays logged out.
  if (state == kSlotStateUser) rv = slot.Login(CKU_USER, reinterpret_cast<const uint8_t*>(user), 8);
  if (state == kSlotStateSo) rv = slot.Login(CKU_SO, reinterpret_cast<const uint8_t*>(so), 8);
  if (rv != CKR_OK) return rv;
  // A successful login is also checked against the token still being present.
  return slot.CheckTokenPresent();
}

TEST(ObjectRows, FunctionStateAndCode) {
  test::ScopedRoot root;
  test::ScopedEnv noDevices{"R7K_NO_REAL_DEVICES", "1"};
  test::ObjectsToken token;
  // Before the library is initialised, the call is refused before the session handle is looked at.
  ASSERT_EQ(C_CreateObjectImpl(1, nullptr, 0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  const CK_SLOT_ID slot0 = test::InitialiseWithOneToken();
  ASSERT_NE(slot0, 0u);
  const CK_SLOT_ID slots[1] = {slot0};
  CLibraryContext& context = GetLibraryContext();
  CSlot* slot = context.GetSlotMgr().GetSlotById(slots[0]);
  ASSERT_TRUE(slot);
  // A read-only session, a read-write one, and a third read-write one whose objects are checked
  // after it closes.
  CK_SESSION_HANDLE ro = 0, rw = 0, extra = 0;
  ASSERT_EQ(C_OpenSessionImpl(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
  ASSERT_EQ(C_OpenSessionImpl(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  ASSERT_EQ(C_OpenSessionImpl(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &extra), CKR_OK);

  // Objects the rows work on.
  ASSERT_EQ(LogIn(*slot, kSlotStateUser), CKR_OK);
  // Each fixture object must be created; its handle is kept for the rows below.
  auto create = [&](CK_SESSION_HANDLE s, Tmpl t) {
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObjectImpl(s, t.Data(), t.Count(), &h), CKR_OK);
    return h;
  };
  const CK_OBJECT_HANDLE publicData = create(
      rw, Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Text(CKA_LABEL, "pub"));
  const CK_OBJECT_HANDLE privateData = create(
      rw, Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Text(CKA_LABEL, "priv"));
  // No CKA_TOKEN, so a session object of rw, with CKA_MODIFIABLE false.
  const CK_OBJECT_HANDLE fixedData = create(
      rw,
      Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_PRIVATE, false).Bool(CKA_MODIFIABLE, false).Text(CKA_LABEL, "fixed"));
  const CK_OBJECT_HANDLE sensitiveKey = create(rw, Tmpl()
                                                       .Ulong(CKA_CLASS, CKO_SECRET_KEY)
                                                       .Ulong(CKA_KEY_TYPE, CKK_AES)
                                                       .Bytes(CKA_VALUE, Bytes(16, 1))
                                                       .Bool(CKA_SENSITIVE, true));
  const test::TestCertificate cert = test::MakeCertificate("RSA", 1024);
  const CK_OBJECT_HANDLE certificate = create(rw, Tmpl()
                                                      .Ulong(CKA_CLASS, CKO_CERTIFICATE)
                                                      .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
                                                      .Bool(CKA_PRIVATE, false)
                                                      .Bytes(CKA_VALUE, cert.der));
  // A session object of the extra session, used to show it goes when that session closes.
  const CK_OBJECT_HANDLE extraObject =
      create(extra, Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_PRIVATE, false).Text(CKA_LABEL, "mine"));

  // readLabel is shared by rows that read the label; a read may change its length, so it is reset
  // before each row.
  char label[32];
  CK_ATTRIBUTE readLabel = {CKA_LABEL, label, sizeof label};
  CK_ATTRIBUTE setLabel = {CKA_LABEL, const_cast<char*>("changed"), 7};
  const CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE unsensitive = {CKA_SENSITIVE, const_cast<CK_BBOOL*>(&no), 1};
  CK_ATTRIBUTE certValue = {CKA_VALUE, const_cast<char*>("x"), 1};
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
  // The public template has an empty CKA_PUBLIC_EXPONENT.
  Tmpl tokenPublic = Tmpl().Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Bytes(CKA_PUBLIC_EXPONENT, {});
  Tmpl tokenPrivate = Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
  Tmpl sessionAes = Tmpl().Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, false);
  Tmpl tokenData = Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
  CK_OBJECT_HANDLE outPub = 0, outPriv = 0, out = 0;

  // One row: the login state to set, the call to make, and the code it must return.
  struct Row {
    const char* name;
    uint32_t login;
    std::function<CK_RV()> call;
    CK_RV expected;
  };
  // Rows run in this order, and some change the token (a created object, a changed label,
  // generated keys) for the rows after them.
  const Row rows[] = {
      {"CreateObject, unknown session", kSlotStateUser,
       [&] { return C_CreateObjectImpl(0x999, tokenData.Data(), tokenData.Count(), &out); },
       CKR_SESSION_HANDLE_INVALID},
      {"CreateObject, token object in a read-only session", kSlotStateUser,
       [&] { return C_CreateObjectImpl(ro, tokenData.Data(), tokenData.Count(), &out); }, CKR_SESSION_READ_ONLY},
      {"CreateObject, token object", kSlotStateUser,
       [&] { return C_CreateObjectImpl(rw, tokenData.Data(), tokenData.Count(), &out); }, CKR_OK},
      {"DestroyObject, unknown object", kSlotStateUser, [&] { return C_DestroyObjectImpl(rw, 0x5555); },
       CKR_OBJECT_HANDLE_INVALID},
      {"DestroyObject, token object from a read-only session", kSlotStateUser,
       [&] { return C_DestroyObjectImpl(ro, publicData); }, CKR_SESSION_READ_ONLY},
      {"GetAttributeValue, public object", kSlotStateNobody,
       [&] { return C_GetAttributeValueImpl(ro, publicData, &readLabel, 1); }, CKR_OK},
      {"GetAttributeValue, private object without login", kSlotStateNobody,
       [&] { return C_GetAttributeValueImpl(ro, privateData, &readLabel, 1); }, CKR_USER_NOT_LOGGED_IN},
      {"GetAttributeValue, SO session", kSlotStateSo,
       [&] { return C_GetAttributeValueImpl(rw, publicData, &readLabel, 1); }, CKR_SESSION_HANDLE_INVALID},
      {"GetAttributeValue, private object", kSlotStateUser,
       [&] { return C_GetAttributeValueImpl(ro, privateData, &readLabel, 1); }, CKR_OK},
      {"GetAttributeValue, unknown object", kSlotStateUser,
       [&] { return C_GetAttributeValueImpl(ro, 0x5555, &readLabel, 1); }, CKR_OBJECT_HANDLE_INVALID},
      {"SetAttributeValue, SO session", kSlotStateSo,
       [&] { return C_SetAttributeValueImpl(rw, publicData, &setLabel, 1); }, CKR_SESSION_HANDLE_INVALID},
      {"SetAttributeValue, object not modifiable", kSlotStateUser,
       [&] { return C_SetAttributeValueImpl(rw, fixedData, &setLabel, 1); }, CKR_ATTRIBUTE_READ_ONLY},
      {"SetAttributeValue, token object from a read-only session", kSlotStateUser,
       [&] { return C_SetAttributeValueImpl(ro, publicData, &setLabel, 1); }, CKR_SESSION_READ_ONLY},
      {"SetAttributeValue, private object without login", kSlotStateNobody,
       [&] { return C_SetAttributeValueImpl(rw, privateData, &setLabel, 1); }, CKR_USER_NOT_LOGGED_IN},
      {"SetAttributeValue, sensitive made readable", kSlotStateUser,
       [&] { return C_SetAttributeValueImpl(rw, sensitiveKey, &unsensitive, 1); }, CKR_ATTRIBUTE_READ_ONLY},
      {"SetAttributeValue, certificate value", kSlotStateUser,
       [&] { return C_SetAttributeValueImpl(rw, certificate, &certValue, 1); }, CKR_ATTRIBUTE_READ_ONLY},
      {"SetAttributeValue, token object label", kSlotStateUser,
       [&] { return C_SetAttributeValueImpl(rw, publicData, &setLabel, 1); }, CKR_OK},
      {"GenerateKey, unknown session", kSlotStateUser,
       [&] { return C_GenerateKeyImpl(0x999, &aesGen, sessionAes.Data(), sessionAes.Count(), &out); },
       CKR_SESSION_HANDLE_INVALID},
      {"GenerateKey, session AES key", kSlotStateNobody,
       [&] { return C_GenerateKeyImpl(ro, &aesGen, sessionAes.Data(), sessionAes.Count(), &out); }, CKR_OK},
      {"GenerateKeyPair, token template in a read-only session", kSlotStateUser,
       [&] {
         return C_GenerateKeyPairImpl(ro, &rsaGen, tokenPublic.Data(), tokenPublic.Count(), nullptr, 0, &outPub,
                                      &outPriv);
       },
       CKR_SESSION_READ_ONLY},
      {"GenerateKeyPair, without login", kSlotStateNobody,
       [&] {
         return C_GenerateKeyPairImpl(rw, &rsaGen, tokenPublic.Data(), tokenPublic.Count(), tokenPrivate.Data(),
                                      tokenPrivate.Count(), &outPub, &outPriv);
       },
       CKR_USER_NOT_LOGGED_IN},
      {"GenerateKeyPair, token pair", kSlotStateUser,
       [&] {
         return C_GenerateKeyPairImpl(rw, &rsaGen, tokenPublic.Data(), tokenPublic.Count(), tokenPrivate.Data(),
                                      tokenPrivate.Count(), &outPub, &outPriv);
       },
       CKR_OK},
  };
  // Each row first sets its login state and resets readLabel's length to the full buffer.
  for (const Row& r : rows) {
    ASSERT_EQ(LogIn(*slot, r.login), CKR_OK) << r.name;
    readLabel.ulValueLen = sizeof label;
    EXPECT_EQ(r.call(), r.expected) << r.name;
  }

  // The generated pair's container makes the slot one that holds the default container.
  std::vector<CSlot*> holding;
  // After the generated pair, this slot is the only one listed for the default container named by
  // "".
  context.GetSlotMgr().GetSlotsCopy(holding, "");
  EXPECT_EQ(holding, std::vector<CSlot*>{slot});
  context.GetSlotMgr().GetSlotsCopy(holding, "no such container");
  EXPECT_TRUE(holding.empty());

  // Session objects go with the session that made them.
  ASSERT_EQ(LogIn(*slot, kSlotStateUser), CKR_OK);
  // An object of the extra session is visible from rw while extra is open.
  EXPECT_EQ(C_GetAttributeValueImpl(rw, extraObject, &readLabel, 1), CKR_OK);
  ASSERT_EQ(C_CloseSessionImpl(extra), CKR_OK);
  readLabel.ulValueLen = sizeof label;
  // Once extra is closed, its object's handle is no longer valid.
  EXPECT_EQ(C_GetAttributeValueImpl(rw, extraObject, &readLabel, 1), CKR_OBJECT_HANDLE_INVALID);
  // The session object made in rw is still there, since rw is open.
  EXPECT_EQ(C_GetAttributeValueImpl(rw, fixedData, &readLabel, 1), CKR_OK);
  ASSERT_EQ(C_CloseAllSessionsImpl(slots[0]), CKR_OK);
  // Closing every session removes the session object but leaves the token object.
  EXPECT_FALSE(slot->GetObjectByHandle(fixedData));
  EXPECT_TRUE(slot->GetObjectByHandle(publicData));
  EXPECT_EQ(C_FinalizeImpl(nullptr), CKR_OK);
}

// The slot events of this process as another process sees them: 4 for a destroyed token object,
// and 262 then 263 around a key-pair generation on the token.
TEST(ObjectRows, AnotherProcessSeesDestructionAndGenerationEvents) {
  test::ScopedRoot root;
  test::ScopedEnv noDevices{"R7K_NO_REAL_DEVICES", "1"};
  // Ignoring SIGPIPE keeps a write to a peer that has gone from ending this process.
  signal(SIGPIPE, SIG_IGN);
  test::ObjectsToken token;
  const CK_SLOT_ID slot0 = test::InitialiseWithOneToken();
  ASSERT_NE(slot0, 0u);
  const CK_SLOT_ID slots[1] = {slot0};
  CSlot* slot = GetLibraryContext().GetSlotMgr().GetSlotById(slots[0]);
  ASSERT_TRUE(slot);

  // The peer process reports "ready", then answers each command with an "rc" line.
  test::Peer peer("r7k_ipc_peer");
  std::string line;
  ASSERT_TRUE(peer.Expect("ready ", line));
  // The peer opens the channel named in the command; rc 0 means it succeeded.
  peer.Send("open {0DA2708E-5114-41b5-80D8-719B76E078FB}_process_notify");
  ASSERT_TRUE(peer.Expect("rc ", line));
  ASSERT_EQ(line, "rc 0");
  peer.Send("register");
  ASSERT_TRUE(peer.Expect("rc ", line));
  ASSERT_EQ(line, "rc 0");

  CK_SESSION_HANDLE rw = 0;
  ASSERT_EQ(C_OpenSessionImpl(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw), CKR_OK);
  ASSERT_EQ(LogIn(*slot, kSlotStateUser), CKR_OK);
  Tmpl data = Tmpl().Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObjectImpl(rw, data.Data(), data.Count(), &h), CKR_OK);
  // Destroying the token object sends the destroyed event, whose value is the handle h.
  ASSERT_EQ(C_DestroyObjectImpl(rw, h), CKR_OK);
  CK_MECHANISM rsaGen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  Tmpl pub = Tmpl().Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024);
  Tmpl priv = Tmpl().Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
  CK_OBJECT_HANDLE hp = 0, hq = 0;
  // Generating a token key pair sends the begin event, then the ok event.
  ASSERT_EQ(C_GenerateKeyPairImpl(rw, &rsaGen, pub.Data(), pub.Count(), priv.Data(), priv.Count(), &hp, &hq), CKR_OK);

  // Every event this process sent, in order, as the peer received them.
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  // The peer is read for at most 10 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    // On a 500 ms read timeout, reading stops once a key-pair end event (ok or failed) has been
    // seen; otherwise it keeps waiting until the deadline.
    if (!peer.ReadLine(line, std::chrono::milliseconds(500))) {
      bool done = false;
      for (const auto& e : seen) done = done || e.first == kSlotEventKeyPairOk || e.first == kSlotEventKeyPairFailed;
      if (done) break;
      continue;
    }
    // Only lines starting with "msg " carry an event; the rest are skipped.
    if (line.rfind("msg ", 0) != 0) continue;
    // The message after "msg " is hex, turned back into bytes.
    const Bytes bytes = test::FromHex(line.substr(4));
    SlotEventRecord record;
    // A message that does not parse is skipped.
    if (ParseSlotEventMessage(bytes.data(), bytes.size(), record)) seen.emplace_back(record.code, record.value);
  }
  std::vector<uint32_t> codes;
  // Only the destroyed and key-pair codes are kept for the order check; other events are ignored.
  for (const auto& e : seen) {
    if (e.first == kSlotEventObjectDestroyed) {
      EXPECT_EQ(e.second, h);
    }
    if (e.first == kSlotEventObjectDestroyed || e.first == kSlotEventKeyPairBegin || e.first == kSlotEventKeyPairOk ||
        e.first == kSlotEventKeyPairFailed) {
      codes.push_back(e.first);
    }
  }
  // The kept codes must be in exactly this order, with no extra or missing entries.
  EXPECT_EQ(codes, (std::vector<uint32_t>{kSlotEventObjectDestroyed, kSlotEventKeyPairBegin, kSlotEventKeyPairOk}));
  peer.Send("exit");
  // After "exit" the peer must end with status 0.
  EXPECT_EQ(peer.Wait(), 0);
  EXPECT_EQ(C_FinalizeImpl(nullptr), CKR_OK);
}

}  // namespace
}  // namespace r7k
