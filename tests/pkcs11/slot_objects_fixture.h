#pragma once
// A slot attached to a personalised virtual token served in this process, with the events it
// sends and the commands the token saw, for the tests of the slot's objects and key generation.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkcs11/impl.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11/key_slot.h"
#include "pkcs11/object_source.h"
#include "pkcs11/slot.h"
#include "platform/text.h"
#include "rsa_test_keys.h"
#include "support/test_support.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k::test {

inline constexpr uint8_t kInsUpdate = 0xD6;
inline constexpr uint8_t kInsGenerate = 0x46;

// A virtual token whose card draws its RSA keys from keys made once per process.
class ObjectsToken {
 public:
  explicit ObjectsToken(bool premadeKeys = true) {
    auto engine = vtoken::CardEngine::CreatePreset("personalised");
    EXPECT_TRUE(engine);
    m_engine = engine.get();
    if (premadeKeys) {
      engine->SetRsaKeySource([this](unsigned bits, vtoken::RsaKeyMaterial& k) {
        const RsaNumbers& n = GeneratedKey(bits);
        k = {n.n, n.e, n.d, n.p, n.q, n.dp, n.dq, n.qi};
        ++generated;
        return !n.n.empty();
      });
    }
    engine->SetApduLog([this](const vtoken::ApduLogEntry& e) {
      std::lock_guard<std::mutex> g(m_lock);
      m_log.push_back(e);
    });
    m_server = std::make_unique<vtoken::VTokenServer>(std::move(engine), vtoken::ServerOptions{});
    EXPECT_TRUE(m_server->Start());
    EXPECT_TRUE(m_server->Plug());
  }
  ~ObjectsToken() { m_server->Stop(); }

  std::u16string Path() const { return platform::Utf16(m_server->DevicePath()); }
  size_t Commands() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_log.size();
  }
  int Count(size_t mark, uint8_t ins) {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (size_t i = mark; i < m_log.size(); ++i) n += m_log[i].command.size() > 1 && m_log[i].command[1] == ins;
    return n;
  }
  // The commands since `mark` that can change the token: all but selections and reads (a write
  // confirms what the token holds first, whatever it then refuses).
  int Changes(size_t mark) {
    std::lock_guard<std::mutex> g(m_lock);
    int n = 0;
    for (size_t i = mark; i < m_log.size(); ++i) {
      const uint8_t ins = m_log[i].command.size() > 1 ? m_log[i].command[1] : 0;
      n += ins != 0xA4 && ins != 0xB0;
    }
    return n;
  }
  std::vector<uint8_t> Instructions(size_t mark) {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<uint8_t> out;
    for (size_t i = mark; i < m_log.size(); ++i) out.push_back(m_log[i].command.size() > 1 ? m_log[i].command[1] : 0);
    return out;
  }
  vtoken::CardEngine& Engine() { return *m_engine; }
  vtoken::VTokenServer& Server() { return *m_server; }
  int generated = 0;

 private:
  vtoken::CardEngine* m_engine = nullptr;
  std::unique_ptr<vtoken::VTokenServer> m_server;
  std::mutex m_lock;
  std::vector<vtoken::ApduLogEntry> m_log;
};

// A slot that records the events it sends (and still sends none to other processes).
class RecordingSlot : public CSlot {
 public:
  explicit RecordingSlot(bool first = true) : CSlot(1, u"Virtual reader", first) {}
  void BroadcastStoreEvent(uint32_t code, uint32_t value) override {
    events.emplace_back(code, value);
    if (forward) CSlot::BroadcastStoreEvent(code, value);
  }
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }
  std::vector<std::pair<uint32_t, uint32_t>> events;
  bool forward = false;
};

// One user of the token: the slot, routed as slot 1's object source and key services.
class SlotUser {
 public:
  explicit SlotUser(ObjectsToken& token, bool first = true) : slot(first), m_token(token) {
    m_oldSource = SetObjectSourceResolver([this](uint32_t id) -> IObjectSource* { return id == 1 ? &slot : nullptr; });
    m_oldKeys = SetKeySlotResolver([this](uint32_t id) -> IKeySlot* { return id == 1 ? &slot : nullptr; });
  }
  ~SlotUser() {
    slot.Detach(true);
    SetObjectSourceResolver(m_oldSource);
    SetKeySlotResolver(m_oldKeys);
  }
  CK_RV Attach() { return slot.Attach(m_token.Path(), device::kDeviceKindHid); }
  // The user's login, and the private objects read.
  CK_RV Login() {
    CSlotLockGuard g(slot);
    const char pin[] = "12345678";
    if (CK_RV rv = slot.Login(CKU_USER, reinterpret_cast<const uint8_t*>(pin), 8); rv != CKR_OK) return rv;
    return slot.CheckTokenPresent();
  }
  CK_RV Logout() {
    CSlotLockGuard g(slot);
    return slot.Logout();
  }
  CK_RV Create(std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* h, bool rw = true, CK_SESSION_HANDLE session = 7) {
    CSlotLockGuard g(slot);
    return slot.CreateObject(t.empty() ? nullptr : t.data(), t.size(), h, session, rw);
  }
  CK_RV Destroy(CK_OBJECT_HANDLE h, bool rw = true) {
    CSlotLockGuard g(slot);
    return slot.DestroyObject(h, rw);
  }
  RecordingSlot slot;

 private:
  ObjectsToken& m_token;
  ObjectSourceResolver m_oldSource;
  KeySlotResolver m_oldKeys;
};

// Template building with values that live as long as the builder.
class Tmpl {
 public:
  Tmpl& Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) { return Raw(t, &v, sizeof v); }
  Tmpl& Bool(CK_ATTRIBUTE_TYPE t, bool v) {
    const CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
    return Raw(t, &b, 1);
  }
  Tmpl& Bytes(CK_ATTRIBUTE_TYPE t, const std::vector<uint8_t>& v) { return Raw(t, v.data(), v.size()); }
  Tmpl& Text(CK_ATTRIBUTE_TYPE t, const std::string& s) { return Raw(t, s.data(), s.size()); }
  Tmpl& Raw(CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
    m_values.push_back(
        std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n));
    m_attrs.push_back({t, n ? m_values.back()->data() : nullptr, n});
    return *this;
  }
  std::vector<CK_ATTRIBUTE> Get() const { return m_attrs; }
  CK_ATTRIBUTE* Data() { return m_attrs.empty() ? nullptr : m_attrs.data(); }
  CK_ULONG Count() const { return m_attrs.size(); }

 private:
  std::vector<std::shared_ptr<std::vector<uint8_t>>> m_values;  // shared: copies point at the same values
  std::vector<CK_ATTRIBUTE> m_attrs;
};

// Every stored attribute of the slot's objects, by handle.
inline std::map<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, Bytes>> Contents(CObjectMap& map) {
  std::map<CK_OBJECT_HANDLE, std::map<CK_ATTRIBUTE_TYPE, Bytes>> out;
  for (const auto& o : map.SnapshotObjects()) {
    auto& attrs = out[o->GetId()];
    for (const auto& [type, attr] : o->Attributes()) {
      attrs[type] = attr->Length() ? Bytes(attr->Value(), attr->Value() + attr->Length()) : Bytes{};
    }
  }
  return out;
}

// Initialises the library of this process and waits (at most 10 s) for the one slot with the
// token; 0 when none appears.
inline CK_SLOT_ID InitialiseWithOneToken() {
  if (C_InitializeImpl(nullptr) != CKR_OK) return 0;
  CK_SLOT_ID slots[4];
  CK_ULONG count = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    count = 4;
    if (C_GetSlotListImpl(CK_TRUE, slots, &count) != CKR_OK) return 0;
    if (count == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (count == 0 && std::chrono::steady_clock::now() < deadline);
  return count == 1 ? slots[0] : 0;
}

}  // namespace r7k::test
