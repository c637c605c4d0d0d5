#pragma once
// A personalised virtual token served in process, its HID device opened, and a stand-in for the
// key services of the slot that the key objects ask for.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "device/hid_token_device.h"
#include "key_test_util.h"
#include "pkcs11/key_slot.h"
#include "support/test_support.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k::test {

// The slot side as the device and the key objects see it.
class StandInKeySlot : public device::ITokenDeviceOwner, public IKeySlot {
 public:
  // --- ITokenDeviceOwner
  uint32_t GetRsaKeyFileCount() override { return 4; }
  bool GetTokenInfo(CK_TOKEN_INFO& info) override {
    info = CK_TOKEN_INFO{};
    info.hardwareVersion.major = 1;
    return true;
  }
  uint32_t GetStoreType() override { return 0x20001; }
  uint32_t DetectCardApplication(uint32_t) override { return 1; }

  // --- IKeySlot
  device::CTokenDevice* GetTokenDevice() override { return device; }
  bool IsUserLoggedIn() const override { return loggedIn; }
  CK_RV FindRsaKeyIndex(const uint8_t* modulus, size_t length, uint8_t* index) override {
    ++findCalls;
    auto it = rsaKeys.find(Bytes(modulus, modulus + length));
    if (it == rsaKeys.end()) return CKR_KEY_HANDLE_INVALID;
    *index = it->second;
    return CKR_OK;
  }
  CK_RV FindEcKeyIndex(const uint8_t*, size_t, uint8_t*) override { return CKR_KEY_HANDLE_INVALID; }
  CK_RV AllocateKeyIndex(int kind, uint8_t* index) override {
    if (kind != kKeyFileRsa || nextFree >= 4) return CKR_DEVICE_MEMORY;
    *index = nextFree++;
    return CKR_OK;
  }

  device::CTokenDevice* device = nullptr;
  bool loggedIn = false;
  std::map<Bytes, uint8_t> rsaKeys;
  uint8_t nextFree = 0;
  int findCalls = 0;
};

// Routes the key services of every slot id to one stand-in for the life of the scope.
class ScopedKeySlot {
 public:
  explicit ScopedKeySlot(IKeySlot* slot) {
    m_old = SetKeySlotResolver([slot](uint32_t id) -> IKeySlot* { return id == 1 ? slot : nullptr; });
  }
  ~ScopedKeySlot() { SetKeySlotResolver(std::move(m_old)); }

 private:
  KeySlotResolver m_old;
};

inline const Bytes& UserPin() {
  static const Bytes pin = TextBytes("12345678");
  return pin;
}

struct VirtualToken {
  explicit VirtualToken(std::function<bool(unsigned, vtoken::RsaKeyMaterial&)> keySource = nullptr) {
    auto engine = vtoken::CardEngine::CreatePreset("personalised");
    EXPECT_TRUE(engine);
    if (keySource) engine->SetRsaKeySource(std::move(keySource));
    server = std::make_unique<vtoken::VTokenServer>(std::move(engine), vtoken::ServerOptions{});
    EXPECT_TRUE(server->Start());
    EXPECT_TRUE(server->Plug());
    device = std::make_unique<device::CHidTokenDevice>(server->DevicePath(), &slot);
    slot.device = device.get();
    EXPECT_EQ(device->Open(), CKR_OK);
    const Bytes name = TextBytes("QUORVANTE-QVPK");
    EXPECT_EQ(device->SelectByName(name.data(), name.size()), CKR_OK);
  }
  bool Login() {
    slot.loggedIn = device->VerifyPin(true, CKU_USER, UserPin().data(), UserPin().size()) == CKR_OK;
    return slot.loggedIn;
  }
  ScopedRoot root;
  ScopedEnv noReal{"R7K_NO_REAL_DEVICES", "1"};
  StandInKeySlot slot;
  std::unique_ptr<vtoken::VTokenServer> server;
  std::unique_ptr<device::CHidTokenDevice> device;
  ScopedKeySlot routed{&slot};
};

}  // namespace r7k::test
