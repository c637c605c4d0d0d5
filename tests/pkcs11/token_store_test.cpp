// The token store against the virtual token, in process: attach cold and warm, the token
// information and labels, records placed, rewritten and destroyed, key containers, the index
// validated when it is loaded, and what is left on the token after a write fails at any command.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/apdu_commands.h"
#include "device/hid_token_device.h"
#include "pkcs11/certificate_object.h"
#include "pkcs11/container_object.h"
#include "pkcs11/data_object.h"
#include "pkcs11/key_slot.h"
#include "pkcs11/object_factory.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_events.h"
#include "pkcs11/token_store.h"
#include "runtime/shared_mem.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "support/test_support.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kInsSelect = 0xA4;
constexpr uint8_t kInsRead = 0xB0;
constexpr uint8_t kInsUpdate = 0xD6;
const char kUserPin[] = "12345678";
const char kSoPin[] = "87654321";

enum class Mode { kReport, kFeature, kCdRom };

// A virtual token served in this process, with the log of the commands it saw.
class VToken {
 public:
  explicit VToken(Mode mode = Mode::kReport, vtoken::PresetOptions options = {}) : m_mode(mode) {
    auto engine = vtoken::CardEngine::CreatePreset("personalised", options);
    EXPECT_TRUE(engine);
    m_engine = engine.get();
    engine->SetApduLog([this](const vtoken::ApduLogEntry& e) {
      std::lock_guard<std::mutex> g(m_lock);
      m_log.push_back(e);
    });
    vtoken::ServerOptions so;
    so.featureMode = mode == Mode::kFeature;
    so.cdrom = mode == Mode::kCdRom;
    m_server = std::make_unique<vtoken::VTokenServer>(std::move(engine), so);
    EXPECT_TRUE(m_server->Start());
    EXPECT_TRUE(m_server->Plug());
  }
  ~VToken() { m_server->Stop(); }

  std::u16string Path() const { return platform::Utf16(m_server->DevicePath()); }
  uint32_t ReaderType() const { return m_mode == Mode::kCdRom ? device::kDeviceKindStorage : device::kDeviceKindHid; }
  size_t Mark() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_log.size();
  }
  std::vector<vtoken::ApduLogEntry> Since(size_t mark) {
    std::lock_guard<std::mutex> g(m_lock);
    return std::vector<vtoken::ApduLogEntry>(m_log.begin() + static_cast<long>(mark), m_log.end());
  }
  int Count(size_t mark, uint8_t ins) {
    int n = 0;
    for (const auto& e : Since(mark)) n += e.command.size() > 1 && e.command[1] == ins;
    return n;
  }
  vtoken::CardEngine& Engine() { return *m_engine; }
  vtoken::VTokenServer& Server() { return *m_server; }

 private:
  Mode m_mode;
  vtoken::CardEngine* m_engine = nullptr;
  std::unique_ptr<vtoken::VTokenServer> m_server;
  std::mutex m_lock;
  std::vector<vtoken::ApduLogEntry> m_log;
};

// One user of the token: a slot attached to it, with a login the test sets.
class TestSlot : public CSlot {
 public:
  explicit TestSlot(bool first = false) : CSlot(1, u"Virtual reader", first) {}
  bool IsUserLoggedIn() const override { return loggedIn; }
  void BroadcastStoreEvent(uint32_t code, uint32_t value) override { events.emplace_back(code, value); }
  bool loggedIn = false;
  std::vector<std::pair<uint32_t, uint32_t>> events;
};

class User {
 public:
  explicit User(VToken& token, bool first = false) : slot(first), m_token(token) {
    m_previous = SetObjectSourceResolver([this](uint32_t) -> IObjectSource* { return &slot; });
  }
  ~User() {
    slot.Detach(true);
    SetObjectSourceResolver(m_previous);
  }
  CK_RV Attach() { return slot.Attach(m_token.Path(), m_token.ReaderType()); }
  CTokenStore& Store() { return *slot.GetTokenStore(); }
  // The objects' look-ups go to this user's slot from now on.
  void Activate() {
    SetObjectSourceResolver([this](uint32_t) -> IObjectSource* { return &slot; });
  }
  CK_RV Login() {
    CSlotLockGuard g(slot);
    CK_RV rv = slot.GetTokenDevice()->VerifyPin(true, CKU_USER, reinterpret_cast<const uint8_t*>(kUserPin), 8);
    if (rv != CKR_OK) return rv;
    slot.loggedIn = true;
    return Store().OpenCache(false);
  }
  CK_RV Refresh() {
    Activate();
    CSlotLockGuard g(slot);
    return slot.CheckTokenPresent();
  }
  CK_RV Create(const std::shared_ptr<Obj_base>& o) {
    Activate();
    CSlotLockGuard g(slot);
    if (!slot.AddObject(o, Store())) return CKR_GENERAL_ERROR;
    const CK_RV rv = Store().CreateObject(o);
    if (rv != CKR_OK) slot.RemoveObject(o->GetId());
    return rv;
  }
  CK_RV Destroy(const std::shared_ptr<Obj_base>& o) {
    Activate();
    CSlotLockGuard g(slot);
    const CK_RV rv = Store().DestroyObject(o);
    if (rv == CKR_OK) slot.RemoveObject(o->GetId());
    return rv;
  }
  CK_RV Rewrite(Obj_base& o) {
    Activate();
    CSlotLockGuard g(slot);
    CK_RV rv = Store().WriteObject(o);
    if (rv == CKR_OK) rv = Store().FlushDirectories();
    return rv;
  }
  CK_RV TokenInfo(CK_TOKEN_INFO& info) {
    CSlotLockGuard g(slot);
    return Store().GetTokenInfo(info);
  }

  TestSlot slot;

 private:
  VToken& m_token;
  ObjectSourceResolver m_previous;
};

std::shared_ptr<Obj_base> MakeData(bool priv, size_t valueLength, uint8_t fill, const std::string& label = "d") {
  auto o = std::make_shared<CDataObject>(1);
  EXPECT_EQ(o->InitDefaultAttributes(), CKR_OK);
  Bytes value(valueLength, fill);
  CTemplate t;
  t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, priv).Bytes(CKA_VALUE, value.data(), value.size());
  t.Bytes(CKA_LABEL, label.data(), label.size());
  EXPECT_EQ(o->SetAttributeValue(t.Data(), t.Count()), CKR_OK);
  return o;
}

size_t RecordLength(Obj_base& o) {
  const uint8_t* r = nullptr;
  size_t n = 0;
  EXPECT_TRUE(o.Serialize(&r, &n));
  return n;
}

// A public data object whose record is exactly `length` bytes.
std::shared_ptr<Obj_base> DataOfRecordLength(size_t length, uint8_t fill) {
  const size_t base = RecordLength(*MakeData(false, 1, fill)) - 1;
  EXPECT_GE(length, base);
  auto o = MakeData(false, length - base, fill);
  EXPECT_EQ(RecordLength(*o), length);
  return o;
}

std::shared_ptr<Obj_base> MakeCertificate(const std::string& name, size_t length, uint8_t fill) {
  auto o = std::make_shared<CCertificateObject>(1);
  EXPECT_EQ(o->InitDefaultAttributes(), CKR_OK);
  Bytes value(length, fill);
  std::string n = name;
  n.push_back('\0');
  CTemplate t;
  t.Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, value.data(), value.size()).Bytes(CKA_CONTAINER_NAME, n.data(), n.size());
  EXPECT_EQ(o->SetAttributeValue(t.Data(), t.Count()), CKR_OK);
  return o;
}

Bytes Value(const Obj_base& o, CK_ATTRIBUTE_TYPE type = CKA_VALUE) {
  const CAttribute* a = o.FindAttribute(type);
  return a ? Bytes(a->Value(), a->Value() + a->Length()) : Bytes{};
}

// Every stored attribute of the objects of a slot, by id: what must survive any failure.
std::map<uint32_t, std::map<CK_ATTRIBUTE_TYPE, Bytes>> Contents(CObjectMap& map) {
  std::map<uint32_t, std::map<CK_ATTRIBUTE_TYPE, Bytes>> out;
  for (const auto& o : map.SnapshotObjects()) {
    auto& attrs = out[o->GetId()];
    for (const auto& [type, attr] : o->Attributes()) attrs[type] = Value(*o, type);
  }
  return out;
}

std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

class TokenStoreModes : public ::testing::TestWithParam<Mode> {
 protected:
  test::ScopedRoot root_;
  test::ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
};

}  // namespace

TEST_P(TokenStoreModes, AttachColdThenWarmAndTheTokenInformation) {
  VToken token(GetParam());
  User first(token, true);
  size_t mark = token.Mark();
  ASSERT_EQ(first.Attach(), CKR_OK);
  const int coldReads = token.Count(mark, kInsRead);
  EXPECT_GE(coldReads, 1);  // the index (the empty areas hold nothing to read)

  CK_TOKEN_INFO info{};
  mark = token.Mark();
  ASSERT_EQ(first.TokenInfo(info), CKR_OK);
  EXPECT_EQ(token.Since(mark).size(), 2u) << "the PIN counters only";
  EXPECT_EQ(Text(info.label, 32), "Virtual token" + std::string(19, ' '));
  EXPECT_EQ(Text(info.manufacturerID, 32), "Halvorn" + std::string(25, ' '));
  EXPECT_EQ(Text(info.model, 16), "Tavik2207" + std::string(7, ' '));
  EXPECT_EQ(Text(info.serialNumber, 16), "52374B5600000001");
  EXPECT_EQ(info.flags & kStoreBaseFlags, kStoreBaseFlags);
  EXPECT_EQ(info.ulTotalPublicMemory, 16384u);
  EXPECT_EQ(info.ulTotalPrivateMemory, 8192u);
  EXPECT_EQ(info.ulFreePublicMemory, 16384u);
  EXPECT_EQ(info.ulMaxPinLen, 12u);
  EXPECT_EQ(info.ulMinPinLen, 8u);
  EXPECT_EQ(first.slot.GetStoreType(), kTokenStoreType);
  EXPECT_EQ(first.slot.GetRsaKeyFileCount(), 4u);
  EXPECT_EQ(first.Store().GetLabel(), u"Virtual token");
  EXPECT_EQ(first.Store().GetSerial(), u"52374B5600000001");

  ASSERT_EQ(first.Create(MakeData(false, 300, 0x11)), CKR_OK);
  // A second user while the first holds the caches: nothing is read from the token, the device's
  // change mark confirms the caches.
  User second(token);
  mark = token.Mark();
  ASSERT_EQ(second.Attach(), CKR_OK);
  EXPECT_EQ(token.Count(mark, kInsRead), 0);
  ASSERT_EQ(second.Refresh(), CKR_OK);
  EXPECT_EQ(token.Count(mark, kInsRead), 0);
  EXPECT_EQ(second.slot.ObjectCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Modes, TokenStoreModes, ::testing::Values(Mode::kReport, Mode::kFeature, Mode::kCdRom));

class TokenStoreTest : public ::testing::Test {
 protected:
  test::ScopedRoot root_;
  test::ScopedEnv noDevices_{"R7K_NO_REAL_DEVICES", "1"};
};

TEST_F(TokenStoreTest, ObjectsCreatedRewrittenAndDestroyedReachAnotherUser) {
  VToken token;
  User a(token, true);
  ASSERT_EQ(a.Attach(), CKR_OK);
  ASSERT_EQ(a.Login(), CKR_OK);
  auto pub = MakeData(false, 100, 0x21, "public");
  auto priv = MakeData(true, 50, 0x22, "private");
  auto cert = MakeCertificate("CONTAINER-1", 1500, 0x30);
  ASSERT_EQ(a.Create(pub), CKR_OK);
  ASSERT_EQ(a.Create(priv), CKR_OK);
  ASSERT_EQ(a.Create(cert), CKR_OK);
  EXPECT_EQ(pub->GetId(), 1u);
  EXPECT_EQ(priv->GetId(), 0x8001u);
  // The certificate went into a new container, kind 3 (no key of its pair on the token).
  auto container = a.slot.FindContainerHolding(cert->GetId());
  ASSERT_TRUE(container);
  EXPECT_EQ(container->GetHandle(kKindExchangeCertificate), cert->GetId());
  EXPECT_EQ(a.slot.ObjectCount(), 4u);

  User b(token);
  ASSERT_EQ(b.Attach(), CKR_OK);
  ASSERT_EQ(b.Login(), CKR_OK);
  size_t mark = token.Mark();
  ASSERT_EQ(b.Refresh(), CKR_OK);
  EXPECT_EQ(token.Count(mark, kInsRead), 0);
  EXPECT_EQ(Contents(b.slot), Contents(a.slot));
  // The certificate found its container's name on load.
  EXPECT_EQ(Value(*b.slot.FindObject(cert->GetId()), CKA_CONTAINER_NAME), Value(*cert, CKA_CONTAINER_NAME));

  // A grows its object so that it moves; B's next refresh sees the new value, read from the caches.
  std::shared_ptr<Obj_base> held = b.slot.FindObject(pub->GetId());
  Bytes bigger(400, 0x44);
  ASSERT_EQ(pub->SetInternal(CKA_VALUE, bigger.data(), bigger.size()), CKR_OK);
  const auto before = a.Store().GetStoreEntry(pub->GetId());
  ASSERT_EQ(a.Rewrite(*pub), CKR_OK);
  EXPECT_NE(a.Store().GetStoreEntry(pub->GetId())->offset, before->offset);
  mark = token.Mark();
  ASSERT_EQ(b.Refresh(), CKR_OK);
  EXPECT_EQ(token.Count(mark, kInsRead), 0);
  EXPECT_EQ(Value(*b.slot.FindObject(pub->GetId())), bigger);
  // What B held is still a whole object, detached from the map.
  EXPECT_EQ(Value(*held), Bytes(100, 0x21));
  EXPECT_NE(b.slot.FindObject(pub->GetId()), held);

  // A empties an attribute: B's object is rebuilt from its class's defaults, not patched.
  ASSERT_EQ(priv->SetInternal(CKA_LABEL, nullptr, 0), CKR_OK);
  ASSERT_EQ(a.Rewrite(*priv), CKR_OK);
  ASSERT_EQ(b.Refresh(), CKR_OK);
  EXPECT_EQ(Value(*b.slot.FindObject(priv->GetId()), CKA_LABEL), Bytes{});

  // A destroys the certificate: its container goes with it, in A and at B's next refresh.
  ASSERT_EQ(a.Destroy(cert), CKR_OK);
  EXPECT_FALSE(a.slot.FindObject(container->GetId()));
  ASSERT_EQ(b.Refresh(), CKR_OK);
  EXPECT_FALSE(b.slot.FindObject(cert->GetId()));
  EXPECT_FALSE(b.slot.FindObject(container->GetId()));
  EXPECT_EQ(Contents(b.slot), Contents(a.slot));

  // A new user that has to read the token finds the same.
  a.slot.Detach(true);
  b.slot.Detach(true);
  User c(token, true);
  ASSERT_EQ(c.Attach(), CKR_OK);
  ASSERT_EQ(c.Login(), CKR_OK);
  ASSERT_EQ(c.Refresh(), CKR_OK);
  EXPECT_EQ(c.slot.ObjectCount(), 2u);
  EXPECT_EQ(Value(*c.slot.FindObject(pub->GetId())), bigger);
  EXPECT_EQ(Value(*c.slot.FindObject(priv->GetId())), Bytes(50, 0x22));
}

TEST_F(TokenStoreTest, IdsFirstFitTheSixtyFirstObjectAndTheLastByte) {
  vtoken::PresetOptions small;
  small.publicAreaSize = 1000;
  VToken token(Mode::kReport, small);
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  CTokenStore& store = u.Store();

  // Records at 0-99, 100-299 and 300-399; freeing the middle one leaves a 200-byte gap.
  auto r1 = DataOfRecordLength(100, 1), r2 = DataOfRecordLength(200, 2), r3 = DataOfRecordLength(100, 3);
  for (auto& o : {r1, r2, r3}) ASSERT_EQ(u.Create(o), CKR_OK);
  ASSERT_EQ(u.Destroy(r2), CKR_OK);
  auto r150 = DataOfRecordLength(150, 4), r250 = DataOfRecordLength(250, 5);
  ASSERT_EQ(u.Create(r150), CKR_OK);
  ASSERT_EQ(u.Create(r250), CKR_OK);
  EXPECT_EQ(store.GetStoreEntry(r150->GetId())->offset, 100u);
  EXPECT_EQ(store.GetStoreEntry(r250->GetId())->offset, 400u);
  EXPECT_EQ(store.GetFreeBytes(true), 1000u - 100 - 100 - 150 - 250);

  // Enough free bytes in all, but no gap takes the grown record: the old one stays as it was.
  {
    const size_t base = RecordLength(*MakeData(false, 1, 0)) - 1;
    Bytes v(500 - base, 8);
    ASSERT_EQ(r1->SetInternal(CKA_VALUE, v.data(), v.size()), CKR_OK);
    EXPECT_EQ(u.Rewrite(*r1), CKR_DEVICE_MEMORY);
    EXPECT_EQ(store.GetStoreEntry(r1->GetId())->length, 100u);
    User other(token);
    ASSERT_EQ(other.Attach(), CKR_OK);
    ASSERT_EQ(other.Refresh(), CKR_OK);
    EXPECT_EQ(Value(*other.slot.FindObject(r1->GetId())), Value(*DataOfRecordLength(100, 1)));
    u.Activate();
  }
  // The 50-byte gap is filled; the free bytes now all follow the last record.
  ASSERT_EQ(u.Create(DataOfRecordLength(50, 6)), CKR_OK);
  EXPECT_EQ(store.GetStoreEntry(static_cast<uint32_t>(r250->GetId()) + 1)->offset, 250u);

  // The rewrite room check: old length + free bytes is enough, one byte more is not.
  const uint32_t free = store.GetFreeBytes(true);
  auto grow = [&](std::shared_ptr<Obj_base>& o, size_t to) {
    const size_t base = RecordLength(*MakeData(false, 1, 0)) - 1;
    Bytes v(to - base, 9);
    EXPECT_EQ(o->SetInternal(CKA_VALUE, v.data(), v.size()), CKR_OK);
    return u.Rewrite(*o);
  };
  const size_t mark = token.Mark();
  EXPECT_EQ(grow(r250, 250 + free + 1), CKR_DEVICE_MEMORY);
  EXPECT_EQ(token.Count(mark, kInsUpdate), 0) << "nothing written before the refusal";
  EXPECT_EQ(grow(r250, 250 + free), CKR_OK);  // over its own range and the free bytes next to it
  EXPECT_EQ(store.GetStoreEntry(r250->GetId())->offset, 400u);
  EXPECT_EQ(store.GetFreeBytes(true), 0u);
  EXPECT_EQ(u.Create(MakeData(false, 1, 7)), CKR_DEVICE_MEMORY);

  // Id allocation: with 1, 2 and 0x8000 in use the next public id is 3; private ids start at 0x8001.
  CObjectMap ids(1);
  CTokenStore idStore(ids, nullptr, false);
  for (uint32_t id : {1u, 2u, 0x8000u}) {
    auto o = MakeData(false, 1, 0);
    ASSERT_EQ(o->SetId(id), CKR_OK);
    ids.InsertObject(o);
  }
  auto next = MakeData(false, 1, 0), firstPrivate = MakeData(true, 1, 0);
  ASSERT_EQ(idStore.AllocObjectId(*next), CKR_OK);
  ASSERT_EQ(idStore.AllocObjectId(*firstPrivate), CKR_OK);
  EXPECT_EQ(next->GetId(), 3u);
  EXPECT_EQ(firstPrivate->GetId(), 0x8001u);
  // The private range ends at 0xFFFE (0xFFFF is no token object id): after it the lowest free id.
  auto last = MakeData(true, 1, 0);
  ASSERT_EQ(last->SetId(0xFFFE), CKR_OK);
  ids.InsertObject(last);
  auto wrapped = MakeData(true, 1, 0);
  ASSERT_EQ(idStore.AllocObjectId(*wrapped), CKR_OK);
  EXPECT_EQ(wrapped->GetId(), 0x8001u);
  EXPECT_EQ(last->SetId(0xFFFF), CKR_ARGUMENTS_BAD);
}

TEST_F(TokenStoreTest, SixtyFirstPublicObjectAndAFullAreaAreRefusedBeforeAnyWrite) {
  VToken token;
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(u.Create(MakeData(false, 4, static_cast<uint8_t>(i))), CKR_OK) << i;
  size_t mark = token.Mark();
  EXPECT_EQ(u.Create(MakeData(false, 4, 0xEE)), CKR_DEVICE_MEMORY);
  EXPECT_EQ(token.Count(mark, kInsUpdate), 0);
  EXPECT_EQ(u.slot.ObjectCount(), 60u);

  // An object larger than the area.
  mark = token.Mark();
  EXPECT_EQ(u.Create(MakeData(false, 20000, 1)), CKR_DEVICE_MEMORY);
  EXPECT_EQ(token.Count(mark, kInsUpdate), 0);
}

TEST_F(TokenStoreTest, FlushWritesAreasThenHeaderThenDirectoriesAndMergesTouchingRanges) {
  VToken token;
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  const size_t mark = token.Mark();
  ASSERT_EQ(u.Create(MakeCertificate("NAME", 1500, 0x55)), CKR_OK);
  // Certificate and container records touch: one area range, written in HID-report chunks.
  std::vector<std::string> order;
  for (const auto& e : token.Since(mark)) {
    if (e.command[1] == kInsSelect) order.push_back("select");
    if (e.command[1] == kInsUpdate) {
      const uint32_t off = (e.command[2] << 8) | e.command[3];
      order.push_back(off == 114 ? "publicdir" : off == 0 ? "header-or-area0" : "area");
    }
  }
  // What the write builds on is confirmed by the device's change mark, without a word to the token.
  const std::vector<std::string> want = {"select", "header-or-area0", "select", "publicdir"};
  EXPECT_EQ(order, want);
}

TEST_F(TokenStoreTest, LabelsAreCutToThirtyTwoBytesOnCharacterBoundaries) {
  VToken token;
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  struct Case {
    const char* name;
    std::string text;
    std::string stored;
  };
  const std::string forty(40, 'L');
  const std::string euro = "\xE2\x82\xAC";        // three bytes
  std::string cut = std::string(30, 'a') + euro;  // 33 bytes: the euro sign does not fit
  const Case cases[] = {
      {"forty characters", forty, std::string(32, 'L')},
      {"three characters", "abc", "abc" + std::string(29, ' ')},
      {"multi-byte character at the cut", cut, std::string(30, 'a') + "  "},
      {"exactly 32 bytes", std::string(29, 'b') + euro, std::string(29, 'b') + euro},
  };
  for (const Case& c : cases) {
    {
      CSlotLockGuard g(u.slot);
      ASSERT_EQ(u.Store().SetLabel(c.text.c_str()), CKR_OK) << c.name;
    }
    CK_TOKEN_INFO info{};
    ASSERT_EQ(u.TokenInfo(info), CKR_OK);
    EXPECT_EQ(Text(info.label, 32), c.stored) << c.name;
  }
  // A label of 32 bytes without a terminator: only its own bytes are read (the sanitizer build
  // catches a read past them).
  std::unique_ptr<char[]> raw(new char[32]);
  std::memset(raw.get(), 'z', 32);
  {
    CSlotLockGuard g(u.slot);
    ASSERT_EQ(u.Store().SetLabel(raw.get()), CKR_OK);
  }
  // GetLabel keeps its first answer for the life of the store.
  User fresh(token);
  ASSERT_EQ(fresh.Attach(), CKR_OK);
  EXPECT_EQ(fresh.Store().GetLabel(), platform::Utf16(std::string(32, 'z')));
  {
    CSlotLockGuard g(u.slot);
    ASSERT_EQ(u.Store().SetLabel("abc"), CKR_OK);
  }
  ASSERT_EQ(fresh.Refresh(), CKR_OK);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(fresh.TokenInfo(info), CKR_OK);
  EXPECT_EQ(Text(info.label, 3), "abc");
  EXPECT_EQ(fresh.Store().GetLabel(), platform::Utf16(std::string(32, 'z')));
}

TEST_F(TokenStoreTest, AFailedLabelWriteShowsTheNewLabelAndTheNextFlushWritesIt) {
  VToken token;
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  token.Engine().ForceStatus(kInsUpdate, 0x6581, 1);
  {
    CSlotLockGuard g(u.slot);
    EXPECT_NE(u.Store().SetLabel("new label"), CKR_OK);
  }
  CK_TOKEN_INFO info{};
  ASSERT_EQ(u.TokenInfo(info), CKR_OK);
  EXPECT_EQ(Text(info.label, 9), "new label");
  {
    CSlotLockGuard g(u.slot);
    ASSERT_EQ(u.Store().SetIdleTimeout(60000), CKR_OK);
  }
  u.slot.Detach(true);
  User fresh(token, true);
  ASSERT_EQ(fresh.Attach(), CKR_OK);
  ASSERT_EQ(fresh.TokenInfo(info), CKR_OK);
  EXPECT_EQ(Text(info.label, 9), "new label");
  uint32_t ms = 0;
  EXPECT_EQ(fresh.Store().GetIdleTimeout(&ms), CKR_OK);
  EXPECT_EQ(ms, 60000u);
  EXPECT_EQ(fresh.Store().GetIdleTimeout(nullptr), CKR_ARGUMENTS_BAD);
}

TEST_F(TokenStoreTest, ReinitialiseEmptiesTheDirectoriesAndAsksForANewUserPin) {
  VToken token;
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Create(MakeData(false, 10, 1)), CKR_OK);
  uint8_t label[32];
  std::memset(label, 'R', sizeof label);  // no terminator
  {
    CSlotLockGuard g(u.slot);
    EXPECT_EQ(u.Store().Reinitialise(reinterpret_cast<const uint8_t*>("00000000"), 8, label), CKR_PIN_INCORRECT);
    ASSERT_EQ(u.Store().Reinitialise(reinterpret_cast<const uint8_t*>(kSoPin), 8, label), CKR_OK);
  }
  CK_TOKEN_INFO info{};
  ASSERT_EQ(u.TokenInfo(info), CKR_OK);
  EXPECT_TRUE(info.flags & CKF_USER_PIN_TO_BE_CHANGED);
  EXPECT_EQ(Text(info.label, 32), std::string(32, 'R'));
  EXPECT_EQ(info.ulFreePublicMemory, info.ulTotalPublicMemory);
  u.slot.ClearObjects();
  ASSERT_EQ(u.Refresh(), CKR_OK);
  EXPECT_EQ(u.slot.ObjectCount(), 0u);
}

// A damaged index on the token: the token is not recognised and nothing is read out of bounds.
TEST_F(TokenStoreTest, CorruptIndexFilesMakeTheTokenUnrecognised) {
  struct Case {
    const char* name;
    std::function<void(uint8_t* index)> damage;
  };
  auto entry = [](uint8_t* index, int i, uint16_t off, uint16_t len) {
    uint8_t* e = index + store_layout::kPublicDirectory + 4 * i;
    e[0] = off & 0xFF, e[1] = off >> 8, e[2] = len & 0xFF, e[3] = len >> 8;
  };
  const Case cases[] = {
      {"entry past the area end", [&](uint8_t* x) { entry(x, 0, 16300, 100); }},
      {"overlapping entries", [&](uint8_t* x) { entry(x, 0, 0, 100), entry(x, 1, 50, 100); }},
      {"repeated offsets", [&](uint8_t* x) { entry(x, 0, 10, 20), entry(x, 5, 10, 20); }},
      {"length 1", [&](uint8_t* x) { entry(x, 0, 10, 1); }},
      {"public area size 0", [](uint8_t* x) { platform::StoreU32Le(x + store_layout::kPublicSize, 0); }},
      {"private area size 0", [](uint8_t* x) { platform::StoreU32Le(x + store_layout::kPrivateSize, 0); }},
      {"area size above 0xFFFF", [](uint8_t* x) { platform::StoreU32Le(x + store_layout::kPublicSize, 0x10000); }},
      {"no magic", [](uint8_t* x) { x[0] = 'X'; }},
  };
  for (const Case& c : cases) {
    VToken token;
    {
      User writer(token, true);
      ASSERT_EQ(writer.Attach(), CKR_OK);
      CSlotLockGuard g(writer.slot);
      device::CTokenDevice* dev = writer.slot.GetTokenDevice();
      uint8_t index[store_layout::kIndexFileSize];
      uint32_t size = 0;
      ASSERT_EQ(dev->SelectFile(0xA001, &size), CKR_OK);
      ASSERT_EQ(dev->ReadBinary(0, index, sizeof index), CKR_OK);
      c.damage(index);
      ASSERT_EQ(dev->UpdateBinary(0, index, sizeof index), CKR_OK);
    }
    User reader(token, true);
    EXPECT_EQ(reader.Attach(), CKR_TOKEN_NOT_RECOGNIZED) << c.name;
    EXPECT_TRUE(reader.slot.IsInitialising()) << c.name;
  }
}

// A cache left with another size than the token's file (a stale block): refused, never indexed past.
TEST_F(TokenStoreTest, CachesOfAnotherSizeMakeTheTokenUnrecognised) {
  struct Case {
    const char* name;
    uint32_t cache;
    uint32_t size;
  };
  const Case cases[] = {
      {"index cache shorter than the index file", 0, 100},
      {"public area cache of another size", 1, 100},
      {"private area cache of another size", 2, 20000},
  };
  for (const Case& c : cases) {
    VToken token;
    CSharedMem stale;
    ASSERT_EQ(stale.Create(CTokenStore::CacheName(1, c.cache), c.size, false), 0) << c.name;
    User u(token, true);
    if (c.cache == 2) {
      ASSERT_EQ(u.Attach(), CKR_OK) << c.name;
      EXPECT_EQ(u.Login(), CKR_TOKEN_NOT_RECOGNIZED) << c.name;
    } else {
      EXPECT_EQ(u.Attach(), CKR_TOKEN_NOT_RECOGNIZED) << c.name;
    }
  }
}

TEST_F(TokenStoreTest, ATransientReadErrorNeverEmptiesTheStore) {
  VToken token;
  {
    User writer(token, true);
    ASSERT_EQ(writer.Attach(), CKR_OK);
    ASSERT_EQ(writer.Create(MakeData(false, 100, 1)), CKR_OK);
    ASSERT_EQ(writer.Create(MakeData(false, 100, 2)), CKR_OK);
  }
  // The index reads, the public area does not: the attach fails and nothing is lost.
  User u(token, true);
  token.Engine().ForceStatus(kInsRead, 0x6581, 1, 1);
  EXPECT_NE(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Attach(), CKR_OK);
  ASSERT_EQ(u.Refresh(), CKR_OK);
  EXPECT_EQ(u.slot.ObjectCount(), 2u);
  EXPECT_EQ(u.Create(MakeData(false, 10, 3)), CKR_OK);
  User v(token, true);
  ASSERT_EQ(v.Attach(), CKR_OK);
  ASSERT_EQ(v.Refresh(), CKR_OK);
  EXPECT_EQ(v.slot.ObjectCount(), 3u);

  // The same inside a refresh that has to open the caches again: it fails, the next one reads.
  u.slot.Detach(true);
  {
    CSlotLockGuard g(v.slot);
    v.Store().Release();
  }
  token.Engine().ForceStatus(kInsRead, 0x6581, 1, 1);
  EXPECT_NE(v.Refresh(), CKR_OK);
  ASSERT_EQ(v.Refresh(), CKR_OK);
  EXPECT_EQ(v.slot.ObjectCount(), 3u);
  User w(token);
  ASSERT_EQ(w.Attach(), CKR_OK);
  ASSERT_EQ(w.Refresh(), CKR_OK);
  EXPECT_EQ(w.slot.ObjectCount(), 3u);
}

TEST_F(TokenStoreTest, ABadRecordStopsEveryRefreshUntilItIsGone) {
  VToken token;
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  auto good = MakeData(false, 10, 1);
  auto bad = MakeData(false, 10, 2);
  ASSERT_EQ(u.Create(good), CKR_OK);
  ASSERT_EQ(u.Create(bad), CKR_OK);
  const auto entry = *u.Store().GetStoreEntry(bad->GetId());
  {
    // The class attribute of the second record loses a byte of its length on the token.
    CSlotLockGuard g(u.slot);
    device::CTokenDevice* dev = u.slot.GetTokenDevice();
    uint32_t size = 0;
    ASSERT_EQ(dev->SelectFile(0xA002, &size), CKR_OK);
    Bytes rec(entry.length);
    ASSERT_EQ(dev->ReadBinary(entry.offset, rec.data(), rec.size()), CKR_OK);
    for (size_t off = 2; off + 8 <= rec.size();) {
      const uint32_t type = platform::ByteReader::LoadU32Le(rec.data() + off);
      const uint32_t n = platform::ByteReader::LoadU32Le(rec.data() + off + 4);
      if (type == CKA_CLASS) rec[off + 4] = 3;
      off += 8 + n;
    }
    ASSERT_EQ(dev->UpdateBinary(entry.offset, rec.data(), rec.size()), CKR_OK);
  }
  u.slot.Detach(true);
  User fresh(token, true);
  ASSERT_EQ(fresh.Attach(), CKR_OK);
  EXPECT_EQ(fresh.Refresh(), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(fresh.Refresh(), CKR_TEMPLATE_INCONSISTENT) << "a failed refresh is walked again";
}

TEST_F(TokenStoreTest, RecordClassTable) {
  // Records as the token holds them: id, then (type, length, value) attributes.
  auto record = [](std::vector<std::pair<uint32_t, uint32_t>> ulongs) {
    Bytes r = {0x05, 0x00};
    for (auto [type, value] : ulongs) {
      uint8_t a[12];
      platform::StoreU32Le(a, type);
      platform::StoreU32Le(a + 4, 4);
      platform::StoreU32Le(a + 8, value);
      r.insert(r.end(), a, a + 12);
    }
    return r;
  };
  struct Case {
    const char* name;
    Bytes rec;
    RecordKind kind;
    std::u16string className;
  };
  const Case cases[] = {
      {"data", record({{CKA_CLASS, 0}}), RecordKind::kBuild, u"Data Object"},
      {"X.509 certificate", record({{CKA_CLASS, 1}, {CKA_CERTIFICATE_TYPE, 0}}), RecordKind::kBuild,
       u"Certificate Object"},
      {"other certificate", record({{CKA_CLASS, 1}, {CKA_CERTIFICATE_TYPE, 1}}), RecordKind::kSkip, u""},
      {"certificate without type", record({{CKA_CLASS, 1}}), RecordKind::kRefused, u""},
      {"mechanism", record({{CKA_CLASS, 7}}), RecordKind::kBuild, u"Mech Object"},
      {"container", record({{CKA_CLASS, CKO_VENDOR_KEY_CONTAINER}}), RecordKind::kBuild, u"Container Object"},
      {"class 5", record({{CKA_CLASS, 5}}), RecordKind::kSkip, u""},
      {"RSA private key", record({{CKA_CLASS, 3}, {CKA_KEY_TYPE, 0}}), RecordKind::kBuild, u"RSA Private Key Object"},
      {"generic secret", record({{CKA_CLASS, 4}, {CKA_KEY_TYPE, 0x10}}), RecordKind::kBuild, u"General Secret Object"},
      {"public key of an unknown type", record({{CKA_CLASS, 2}, {CKA_KEY_TYPE, 1}}), RecordKind::kRefused, u""},
      {"key without key type", record({{CKA_CLASS, 2}}), RecordKind::kRefused, u""},
      {"no class", record({}), RecordKind::kRefused, u""},
  };
  for (const Case& c : cases) {
    RecordObject r = MakeObjectForRecord(1, c.rec.data(), c.rec.size());
    EXPECT_EQ(r.kind, c.kind) << c.name;
    if (c.kind == RecordKind::kBuild) {
      ASSERT_TRUE(r.object) << c.name;
      EXPECT_EQ(r.object->GetClassName(), c.className) << c.name;
    }
  }
}

TEST_F(TokenStoreTest, ContainerNamesThatAreEmptyAreRefusedAndNothingIsWritten) {
  VToken token;
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  // A name whose text before the NUL is empty never links into a container.
  auto cert = std::make_shared<CCertificateObject>(1);
  ASSERT_EQ(cert->InitDefaultAttributes(), CKR_OK);
  const uint8_t value[4] = {1, 2, 3, 4};
  const uint8_t empty[2] = {0, 'x'};
  CTemplate t;
  t.Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, value, sizeof value).Bytes(CKA_CONTAINER_NAME, empty, sizeof empty);
  ASSERT_EQ(cert->SetAttributeValue(t.Data(), t.Count()), CKR_OK);
  const size_t mark = token.Mark();
  EXPECT_EQ(u.Create(cert), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(token.Count(mark, kInsUpdate), 0);
  EXPECT_EQ(u.slot.ObjectCount(), 0u);

  // A name matches whatever its case: the second certificate joins the first one's container
  // (in the same entry, as neither has a key on the token).
  auto c1 = MakeCertificate("pair", 100, 1), c2 = MakeCertificate("PAIR", 100, 2);
  ASSERT_EQ(u.Create(c1), CKR_OK);
  auto container = u.slot.FindContainerHolding(c1->GetId());
  ASSERT_TRUE(container);
  ASSERT_EQ(u.Create(c2), CKR_OK);
  EXPECT_EQ(u.slot.FindContainerHolding(c2->GetId()), container);
  EXPECT_EQ(u.slot.ObjectCount(), 3u);
  {
    CSlotLockGuard g(u.slot);
    ASSERT_EQ(u.Store().RemoveContainer(container), CKR_OK);
  }
  EXPECT_FALSE(u.slot.FindObject(container->GetId()));
  EXPECT_FALSE(u.slot.FindObject(c2->GetId()));
  EXPECT_TRUE(u.slot.FindObject(c1->GetId()));
  User other(token);
  ASSERT_EQ(other.Attach(), CKR_OK);
  ASSERT_EQ(other.Refresh(), CKR_OK);
  EXPECT_EQ(other.slot.ObjectCount(), 1u);
  EXPECT_EQ(Value(*other.slot.FindObject(c1->GetId())), Value(*c1));
}

TEST_F(TokenStoreTest, EventsOfCreationAndOfARemovedContainer) {
  VToken token;
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  auto cert = MakeCertificate("BOTH", 100, 1);
  ASSERT_EQ(u.Create(cert), CKR_OK);
  auto container = u.slot.FindContainerHolding(cert->GetId());
  ASSERT_TRUE(container);
  const std::vector<std::pair<uint32_t, uint32_t>> created = {
      {kSlotEventCreateBegin, CKO_CERTIFICATE},
      {kSlotEventCreateOk, CKO_CERTIFICATE},
      {kSlotEventObjectCreated, static_cast<uint32_t>(cert->GetId())}};
  EXPECT_EQ(u.slot.events, created);

  // A second member (here a data object, linked by hand as the signature certificate), whose
  // removal runs its token-destroyed operation.
  struct Counting : CDataObject {
    Counting() : CDataObject(1) {}
    CK_RV OnTokenDestroyed() override {
      ++destroyed;
      return CKR_OK;
    }
    int destroyed = 0;
  };
  auto data = std::make_shared<Counting>();
  ASSERT_EQ(data->InitDefaultAttributes(), CKR_OK);
  {
    CTemplate t;
    t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
    ASSERT_EQ(data->SetAttributeValue(t.Data(), t.Count()), CKR_OK);
  }
  ASSERT_EQ(u.Create(data), CKR_OK);
  {
    CSlotLockGuard g(u.slot);
    ASSERT_EQ(container->SetHandle(kKindSignatureCertificate, data->GetId()), CKR_OK);
    ASSERT_EQ(u.Store().WriteObject(*container), CKR_OK);
    ASSERT_EQ(u.Store().FlushDirectories(), CKR_OK);
    u.slot.events.clear();
    ASSERT_EQ(u.Store().RemoveContainer(container), CKR_OK);
  }
  const std::vector<std::pair<uint32_t, uint32_t>> removed = {
      {kSlotEventObjectDestroyed, static_cast<uint32_t>(cert->GetId())},
      {kSlotEventObjectDestroyed, static_cast<uint32_t>(data->GetId())},
      {kSlotEventObjectDestroyed, static_cast<uint32_t>(container->GetId())}};
  EXPECT_EQ(u.slot.events, removed);
  EXPECT_EQ(u.slot.ObjectCount(), 0u);
  EXPECT_EQ(data->destroyed, 1);
}

TEST_F(TokenStoreTest, IdsOfRecordsNotLoadedAsObjectsAreNotHandedOutAgain) {
  VToken token;
  {
    User writer(token, true);
    ASSERT_EQ(writer.Attach(), CKR_OK);
    ASSERT_EQ(writer.Create(MakeData(false, 10, 1)), CKR_OK);
  }
  // A user that creates before its first refresh still skips the id on the token.
  User u(token, true);
  ASSERT_EQ(u.Attach(), CKR_OK);
  auto o = MakeData(false, 10, 2);
  {
    CSlotLockGuard g(u.slot);
    ASSERT_TRUE(u.slot.AddObject(o, u.Store()));
    ASSERT_EQ(u.Store().CreateObject(o), CKR_OK);
  }
  EXPECT_EQ(o->GetId(), 2u);
  User check(token);
  ASSERT_EQ(check.Attach(), CKR_OK);
  ASSERT_EQ(check.Refresh(), CKR_OK);
  EXPECT_EQ(check.slot.ObjectCount(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Whatever command fails, the token stays consistent.

namespace {

struct WriteCase {
  const char* name;
  // Runs the write on a store that holds the objects of Prepare; answers the result.
  std::function<CK_RV(User&)> write;
};

// Four objects on the token (a data object, a certificate in its container, a private object).
void Prepare(User& u) {
  ASSERT_EQ(u.Login(), CKR_OK);
  ASSERT_EQ(u.Create(MakeData(false, 200, 0x10, "first")), CKR_OK);
  ASSERT_EQ(u.Create(MakeCertificate("KEPT", 600, 0x20)), CKR_OK);
  ASSERT_EQ(u.Create(MakeData(true, 80, 0x30, "private")), CKR_OK);
  ASSERT_EQ(u.Create(MakeData(false, 50, 0x40, "last")), CKR_OK);
}

std::vector<WriteCase> WriteCases() {
  return {
      {"certificate with a new container", [](User& u) { return u.Create(MakeCertificate("NEW", 1500, 0x77)); }},
      {"record that grows and moves",
       [](User& u) {
         auto o = u.slot.FindObject(1);
         Bytes v(700, 0x99);
         o->SetInternal(CKA_VALUE, v.data(), v.size());
         return u.Rewrite(*o);
       }},
      {"certificate destroyed with its container",
       [](User& u) {
         for (const auto& o : u.slot.SnapshotObjects()) {
           if (o->GetClass() == CKO_CERTIFICATE) return u.Destroy(o);
         }
         return CKR_GENERAL_ERROR;
       }},
      {"label change",
       [](User& u) {
         CSlotLockGuard g(u.slot);
         return u.Store().SetLabel("changed label");
       }},
  };
}

// After a failure: every object that existed is there unchanged, except the one being written,
// which is either as before (or absent) or wholly new; the store still takes a create and a destroy.
void CheckAfterFailure(VToken& token, const std::map<uint32_t, std::map<CK_ATTRIBUTE_TYPE, Bytes>>& before,
                       const std::map<uint32_t, std::map<CK_ATTRIBUTE_TYPE, Bytes>>& after, const std::string& what) {
  User check(token, true);
  ASSERT_EQ(check.Attach(), CKR_OK) << what;
  ASSERT_EQ(check.Login(), CKR_OK) << what;
  ASSERT_EQ(check.Refresh(), CKR_OK) << what;
  auto now = Contents(check.slot);
  for (const auto& [id, attrs] : now) {
    const bool old = before.count(id) && before.at(id) == attrs;
    const bool fresh = after.count(id) && after.at(id) == attrs;
    EXPECT_TRUE(old || fresh) << what << ": object " << id << " is neither as before nor as after";
  }
  for (const auto& [id, attrs] : before) {
    if (!now.count(id)) {
      EXPECT_TRUE(!after.count(id)) << what << ": object " << id << " lost";
    }
  }
  auto extra = MakeData(false, 30, 0x5A);
  ASSERT_EQ(check.Create(extra), CKR_OK) << what;
  ASSERT_EQ(check.Destroy(extra), CKR_OK) << what;
}

}  // namespace

TEST_F(TokenStoreTest, EveryWriteSurvivesARefusedUpdateOrAPulledTokenAtEveryCommand) {
  // Feature mode and the CD-ROM drive cut every write into 232-byte chunks: the public directory
  // takes two.
  for (Mode mode : {Mode::kReport, Mode::kFeature, Mode::kCdRom})
    for (const WriteCase& wc : WriteCases()) {
      // Dry run: the commands of the write, and the objects before and after it.
      std::map<uint32_t, std::map<CK_ATTRIBUTE_TYPE, Bytes>> before, after;
      size_t commands = 0;
      int updates = 0;
      {
        VToken token(mode);
        User u(token, true);
        ASSERT_EQ(u.Attach(), CKR_OK);
        Prepare(u);
        before = Contents(u.slot);
        const size_t mark = token.Mark();
        ASSERT_EQ(wc.write(u), CKR_OK) << wc.name;
        commands = token.Since(mark).size();
        updates = token.Count(mark, kInsUpdate);
        after = Contents(u.slot);
      }
      ASSERT_GT(updates, 0) << wc.name;
      struct Fault {
        bool vanish;
        uint32_t at;
      };
      std::vector<Fault> faults;
      for (uint32_t k = 1; k <= commands; ++k) faults.push_back({true, k});
      for (uint32_t j = 1; j <= static_cast<uint32_t>(updates); ++j) faults.push_back({false, j});
      for (const Fault& f : faults) {
        const std::string what = std::string(wc.name) +
                                 (f.vanish ? ": token pulled at command " : ": update refused, number ") +
                                 std::to_string(f.at);
        VToken token(mode);
        {
          User u(token, true);
          ASSERT_EQ(u.Attach(), CKR_OK);
          Prepare(u);
          if (f.vanish) token.Server().InjectFault(vtoken::Fault::kVanish, 1, 0, f.at - 1);
          else token.Engine().ForceStatus(kInsUpdate, 0x6581, 1, f.at - 1);
          EXPECT_NE(wc.write(u), CKR_OK) << what;
          u.slot.Detach(true);
        }
        token.Server().InjectFault(vtoken::Fault::kVanish, 0);
        token.Engine().ForceStatus(kInsUpdate, 0, 0);
        if (!token.Server().IsPlugged()) {
          ASSERT_TRUE(token.Server().Plug()) << what;
        }
        CheckAfterFailure(token, before, after, what);
      }
    }
}

}  // namespace r7k

namespace r7k {
namespace {

// A 1024-bit RSA pair generated on the token, in the container `name` (empty: the one named after
// the key). The key objects look their key file up through the user's slot.
CK_RV GeneratePair(User& u, const std::string& name, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
  u.Activate();
  KeySlotResolver previous = SetKeySlotResolver([&u](uint32_t) -> IKeySlot* { return &u.slot; });
  CTemplate pubT, privT;
  pubT.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, 1024).Bool(CKA_VERIFY, true);
  privT.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true).Bool(CKA_SIGN, true);
  std::string text = name;
  text.push_back('\0');
  if (!name.empty()) {
    pubT.Bytes(CKA_CONTAINER_NAME, text.data(), text.size());
    privT.Bytes(CKA_CONTAINER_NAME, text.data(), text.size());
  }
  CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_RV rv;
  {
    CSlotLockGuard g(u.slot);
    rv = u.slot.GenerateKeyPair(&mech, pubT.Data(), pubT.Count(), privT.Data(), privT.Count(), pub, priv, 1, true);
  }
  SetKeySlotResolver(previous);
  return rv;
}

}  // namespace

// A key-pair generation into a new container and into the certificate's, with the token pulled at
// every command or every update refused: afterwards the token holds the whole pair (both halves,
// linked by their container, in the key file) or nothing of it, with the container as before and
// the key file free for the next generation.
TEST_F(TokenStoreTest, AKeyPairIsWholeOrAbsentAfterAPulledTokenOrARefusedUpdateAtEveryCommand) {
  using ContentMap = std::map<uint32_t, std::map<CK_ATTRIBUTE_TYPE, Bytes>>;
  for (Mode mode : {Mode::kReport, Mode::kFeature, Mode::kCdRom})
    for (const std::string container : {"", "KEPT"}) {
      ContentMap before;
      std::set<uint32_t> made;
      size_t commands = 0;
      int updates = 0;
      {
        VToken token(mode);
        User u(token, true);
        ASSERT_EQ(u.Attach(), CKR_OK);
        Prepare(u);
        before = Contents(u.slot);
        const size_t mark = token.Mark();
        CK_OBJECT_HANDLE pub = 0, priv = 0;
        ASSERT_EQ(GeneratePair(u, container, &pub, &priv), CKR_OK);
        commands = token.Since(mark).size();
        updates = token.Count(mark, kInsUpdate);
        for (const auto& [id, attrs] : Contents(u.slot)) {
          if (!before.count(id)) made.insert(id);
        }
      }
      ASSERT_EQ(made.size(), container.empty() ? 3u : 2u);
      std::vector<std::pair<bool, uint32_t>> faults;  // {token pulled, at}
      for (uint32_t k = 1; k <= commands; ++k) faults.push_back({true, k});
      for (uint32_t j = 1; j <= static_cast<uint32_t>(updates); ++j) faults.push_back({false, j});
      for (const auto& [vanish, at] : faults) {
        const std::string what = "pair into " + (container.empty() ? std::string("a new container") : container) +
                                 (vanish ? ", token pulled at command " : ", update refused, number ") +
                                 std::to_string(at) + ", mode " + std::to_string(static_cast<int>(mode));
        VToken token(mode);
        {
          User u(token, true);
          ASSERT_EQ(u.Attach(), CKR_OK);
          Prepare(u);
          if (vanish) token.Server().InjectFault(vtoken::Fault::kVanish, 1, 0, at - 1);
          else token.Engine().ForceStatus(kInsUpdate, 0x6581, 1, at - 1);
          CK_OBJECT_HANDLE pub = 0, priv = 0;
          EXPECT_NE(GeneratePair(u, container, &pub, &priv), CKR_OK) << what;
          u.slot.Detach(true);
        }
        token.Server().InjectFault(vtoken::Fault::kVanish, 0);
        token.Engine().ForceStatus(kInsUpdate, 0, 0);
        if (!token.Server().IsPlugged()) {
          ASSERT_TRUE(token.Server().Plug()) << what;
        }
        User check(token, true);
        ASSERT_EQ(check.Attach(), CKR_OK) << what;
        ASSERT_EQ(check.Login(), CKR_OK) << what;
        KeySlotResolver previous = SetKeySlotResolver([&check](uint32_t) -> IKeySlot* { return &check.slot; });
        ASSERT_EQ(check.Refresh(), CKR_OK) << what;
        const ContentMap now = Contents(check.slot);
        std::set<uint32_t> present;
        for (uint32_t id : made) {
          if (now.count(id)) present.insert(id);
        }
        uint8_t index = 0xFF;
        {
          CSlotLockGuard g(check.slot);
          EXPECT_EQ(check.slot.AllocateKeyIndex(kKeyFileRsa, &index), CKR_OK) << what;
        }
        if (present.empty()) {
          EXPECT_EQ(now, before) << what << ": the pair is gone, but not everything is as before";
          EXPECT_EQ(index, 0) << what << ": the key file stays taken";
          // The same pair can be generated again, into the same key file and container.
          CK_OBJECT_HANDLE pub = 0, priv = 0;
          EXPECT_EQ(GeneratePair(check, container, &pub, &priv), CKR_OK) << what;
        } else {
          EXPECT_EQ(present, made) << what << ": half a pair";
          EXPECT_EQ(index, 1) << what << ": a whole pair holds its key file";
          // Both halves in one container; everything else as before but the container the pair joined.
          std::shared_ptr<CContainerObject> holder;
          for (uint32_t id : made) {
            const auto o = check.slot.FindObject(id);
            if (!o || (o->GetClass() != CKO_PUBLIC_KEY && o->GetClass() != CKO_PRIVATE_KEY)) continue;
            const auto c = check.slot.FindContainerHolding(id);
            ASSERT_TRUE(c) << what << ": key " << id << " in no container";
            if (holder) {
              EXPECT_EQ(c, holder) << what;
            }
            holder = c;
          }
          for (const auto& [id, attrs] : before) {
            ASSERT_TRUE(now.count(id)) << what << ": object " << id << " lost";
            if (!holder || id != holder->GetId()) {
              EXPECT_EQ(now.at(id), attrs) << what << ": object " << id;
            }
          }
        }
        SetKeySlotResolver(previous);
      }
    }
}

}  // namespace r7k

namespace r7k {
namespace {

// Another host that keeps the store's layout, talking to the token without this library.
class OtherHost {
 public:
  explicit OtherHost(VToken& token) : m_token(token) {
    // The store's application.
    Run({0x00, 0xA4, 0x04, 0x00, 0x0E, 'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'T', 'E', '-', 'Q', 'V', 'P', 'K'});
  }
  Bytes Run(const Bytes& apdu) {
    Bytes answer;
    EXPECT_TRUE(m_token.Server().RunApdu(apdu, answer));
    EXPECT_GE(answer.size(), 2u);
    EXPECT_EQ(answer[answer.size() - 2], 0x90) << "command " << std::hex << int(apdu[1]);
    answer.resize(answer.size() >= 2 ? answer.size() - 2 : 0);
    return answer;
  }
  void Select(uint16_t fid) { Run({0x00, 0xA4, 0x00, 0x00, 0x02, uint8_t(fid >> 8), uint8_t(fid)}); }
  Bytes Read(uint16_t fid, uint32_t length) {
    Select(fid);
    Bytes out;
    while (out.size() < length) {
      const uint32_t at = static_cast<uint32_t>(out.size());
      const uint8_t n = static_cast<uint8_t>(std::min<uint32_t>(200, length - at));
      const Bytes part = Run({0x80, 0xB0, uint8_t(at >> 8), uint8_t(at), n});
      if (part.empty()) break;
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }
  void Write(uint16_t fid, uint32_t offset, const Bytes& data) {
    Select(fid);
    for (uint32_t done = 0; done < data.size();) {
      const uint32_t at = offset + done;
      const uint32_t n = std::min<uint32_t>(200, static_cast<uint32_t>(data.size()) - done);
      Bytes apdu{0x80, 0xD6, uint8_t(at >> 8), uint8_t(at), uint8_t(n)};
      apdu.insert(apdu.end(), data.begin() + done, data.begin() + done + n);
      Run(apdu);
      done += n;
    }
  }

 private:
  VToken& m_token;
};

uint64_t JournalWord(const Bytes& index) { return store_layout::LoadU64Le(index.data() + store_layout::kJournal); }

}  // namespace

// A key pair cut off after its first entry write leaves its journal on the token. Another host
// that keeps the layout copies the header, journal and all, when it changes the label, and may
// fill entries meanwhile. Back here the journal undoes the half pair only when the index is still
// the one it was written for; the other host's objects are always left alone, and the journal goes.
TEST_F(TokenStoreTest, AJournalCopiedByAnotherHostNeverUndoesThatHostsObjects) {
  using namespace store_layout;
  using ContentMap = std::map<uint32_t, std::map<CK_ATTRIBUTE_TYPE, Bytes>>;
  // Dry run: the command that writes the header with the journal.
  size_t journalHeader = 0;
  {
    VToken token;
    User u(token, true);
    ASSERT_EQ(u.Attach(), CKR_OK);
    Prepare(u);
    const size_t mark = token.Mark();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(GeneratePair(u, "", &pub, &priv), CKR_OK);
    const auto log = token.Since(mark);
    for (size_t i = 0; i < log.size() && journalHeader == 0; ++i) {
      const Bytes& c = log[i].command;
      if (c.size() >= 5 + kHeaderSize && c[1] == kInsUpdate && c[2] == 0 && c[3] == 0 &&
          JournalWord(Bytes(c.begin() + 5, c.end())) != 0) {
        journalHeader = i + 1;  // counted from 1
      }
    }
  }
  ASSERT_NE(journalHeader, 0u);
  struct Case {
    const char* name;
    bool isPrivate;  // the other host's object
    int entry;       // the entry of its directory it fills; -1 none, 99 the first free one
    bool undone;     // the half pair is undone here
  } cases[] = {
      {"a private object in the first free entry, which the journal names", true, 99, false},
      {"a public object in the first free entry", false, 99, false},
      {"a public object in another entry", false, kPublicEntries - 1, false},
      {"the label only", false, -1, true},
  };
  for (const Case& c : cases) {
    VToken token;
    ContentMap before;
    {
      User u(token, true);
      ASSERT_EQ(u.Attach(), CKR_OK);
      Prepare(u);
      before = Contents(u.slot);
      // Pulled right after the first entry write.
      token.Server().InjectFault(vtoken::Fault::kVanish, 1, 0, static_cast<uint32_t>(journalHeader + 1));
      CK_OBJECT_HANDLE pub = 0, priv = 0;
      EXPECT_NE(GeneratePair(u, "", &pub, &priv), CKR_OK) << c.name;
      u.slot.Detach(true);
    }
    ASSERT_TRUE(token.Server().Plug()) << c.name;
    OtherHost other(token);
    Bytes index = other.Read(0xA001, kIndexFileSize);
    ASSERT_NE(JournalWord(index), 0u) << c.name << ": no journal left to copy";
    std::string label = "Other host's label";
    label.resize(kLabelSize, ' ');
    std::memcpy(index.data() + kLabel, label.data(), kLabelSize);
    const uint32_t foreignId = c.isPrivate ? 0x8777 : 0x0777;
    if (c.entry >= 0) {
      // Its object: a record at the top of its area, in a directory entry of its own.
      auto foreign = MakeData(c.isPrivate, 40, 0x66, "foreign");
      ASSERT_EQ(foreign->SetId(foreignId), CKR_OK);
      const uint8_t* record = nullptr;
      size_t length = 0;
      ASSERT_TRUE(foreign->Serialize(&record, &length));
      const uint32_t offset = (c.isPrivate ? 8192 : 16384) - 256;
      if (c.isPrivate) {
        Bytes verify{0x00, 0x20, 0x00, 0x00, 0x10};
        uint8_t encoded[16];
        EncodePin(encoded, reinterpret_cast<const uint8_t*>(kUserPin), 8);
        verify.insert(verify.end(), encoded, encoded + 16);
        other.Run(verify);
      }
      other.Write(c.isPrivate ? 0xA003 : 0xA002, offset, Bytes(record, record + length));
      const uint32_t directory = c.isPrivate ? kPrivateDirectory : kPublicDirectory;
      int entry = c.entry;
      for (int e = 0; entry == 99 && e < static_cast<int>(c.isPrivate ? kPrivateEntries : kPublicEntries); ++e) {
        if (index[directory + 4 * e + 2] == 0 && index[directory + 4 * e + 3] == 0) entry = e;
      }
      uint8_t* slot = index.data() + directory + 4 * entry;
      ASSERT_EQ(slot[2] | slot[3], 0) << c.name << ": the entry is taken";
      slot[0] = static_cast<uint8_t>(offset);
      slot[1] = static_cast<uint8_t>(offset >> 8);
      slot[2] = static_cast<uint8_t>(length);
      slot[3] = static_cast<uint8_t>(length >> 8);
    }
    other.Write(0xA001, 0, index);

    User check(token, true);
    ASSERT_EQ(check.Attach(), CKR_OK) << c.name;
    ASSERT_EQ(check.Login(), CKR_OK) << c.name;
    ASSERT_EQ(check.Refresh(), CKR_OK) << c.name;
    const ContentMap now = Contents(check.slot);
    for (const auto& [id, attrs] : before) {
      ASSERT_TRUE(now.count(id)) << c.name << ": object " << id << " lost";
      EXPECT_EQ(now.at(id), attrs) << c.name << ": object " << id;
    }
    if (c.entry >= 0) {
      ASSERT_TRUE(now.count(foreignId)) << c.name << ": the other host's object is gone";
      EXPECT_EQ(Value(*check.slot.FindObject(foreignId), CKA_LABEL), Bytes({'f', 'o', 'r', 'e', 'i', 'g', 'n'}));
    }
    if (c.undone) {
      EXPECT_EQ(now, before) << c.name << ": the half pair stays";
    }
    EXPECT_EQ(check.Store().GetLabel(), u"Other host's label") << c.name;
    EXPECT_EQ(JournalWord(other.Read(0xA001, kIndexFileSize)), 0u) << c.name << ": the journal stays";
  }
}

}  // namespace r7k

namespace r7k {

// An index whose magic or version is not this layout's is never written to, journal or not.
TEST_F(TokenStoreTest, AJournalOnAnIndexOfAnotherLayoutIsLeftAlone) {
  using namespace store_layout;
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {{"another magic", 0, 'X'}, {"another version", kVersion, 2}};
  for (const Case& c : cases) {
    VToken token;
    OtherHost other(token);
    Bytes index = other.Read(0xA001, kIndexFileSize);
    index[c.at] = c.value;
    // A journal naming the first entries of both directories.
    const uint8_t journal[kJournalSize] = {0xA7, 1, kPublicEntries + 1, 2, 0, 0, 0, 0};
    std::memcpy(index.data() + kJournal, journal, sizeof journal);
    other.Write(0xA001, 0, index);
    {
      User u(token, true);
      u.Attach();
    }
    EXPECT_EQ(other.Read(0xA001, kIndexFileSize), index) << c.name;
  }
}

}  // namespace r7k
