#pragma once
// A virtual token's card engine served in process, with the HID token device opened on it and a
// log of the commands the card received: the fixture of the device tests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "device/hid_token_device.h"
#include "support/test_support.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k::test {

inline const std::vector<uint8_t> kStoreName = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'T', 'E', '-', 'Q', 'V', 'P', 'K'};

// The slot side as far as the device needs it: four key files, a store, and the card-application
// check made through the device itself.
class Owner : public device::ITokenDeviceOwner {
 public:
  uint32_t GetRsaKeyFileCount() override { return 4; }
  bool GetTokenInfo(CK_TOKEN_INFO& info) override {
    info = CK_TOKEN_INFO{};
    info.hardwareVersion.major = 1;
    return true;
  }
  uint32_t GetStoreType() override { return 0x20001; }
  uint32_t DetectCardApplication(uint32_t) override {
    return device && device->SelectByName(kStoreName.data(), kStoreName.size()) == CKR_OK ? 1 : 0;
  }
  device::CHidTokenDevice* device = nullptr;
};

struct Card {
  Card(const char* preset, bool featureMode) {
    auto engine = vtoken::CardEngine::CreatePreset(preset);
    EXPECT_TRUE(engine);
    card = engine.get();
    engine->SetApduLog([this](const vtoken::ApduLogEntry& e) {
      std::lock_guard<std::mutex> g(lock);
      commands.push_back(e.command);
    });
    vtoken::ServerOptions options;
    options.featureMode = featureMode;
    server = std::make_unique<vtoken::VTokenServer>(std::move(engine), options);
    EXPECT_TRUE(server->Start());
    EXPECT_TRUE(server->Plug());
    device = std::make_unique<device::CHidTokenDevice>(server->DevicePath(), &owner);
    owner.device = device.get();
    EXPECT_EQ(device->Open(), CKR_OK);
  }
  int Count(uint8_t cla, uint8_t ins) {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const std::vector<uint8_t>& c : commands) n += c.size() >= 2 && c[0] == cla && c[1] == ins;
    return n;
  }
  test::ScopedRoot root;
  vtoken::CardEngine* card = nullptr;  // served by `server`; touch it only between exchanges
  Owner owner;
  std::mutex lock;
  std::vector<std::vector<uint8_t>> commands;
  std::unique_ptr<vtoken::VTokenServer> server;
  std::unique_ptr<device::CHidTokenDevice> device;
};

}  // namespace r7k::test
