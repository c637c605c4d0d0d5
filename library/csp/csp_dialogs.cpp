// The module's own answers to the provider's questions: the PIN prompt and the token choice run
// the dialogs of the plug-in; the PIN is verified here, on the calling thread, against the slot.
#include <cstring>
#include <memory>

#include "csp/csp_prompts.h"
#include "csp/pin_prompt.h"
#include "csp/select_token.h"
#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "platform/capi.h"
#include "runtime/os_info.h"

namespace r7k {

namespace {

// The slot as the PIN prompt sees it: every use takes the slot's lock (scoped) on the calling
// thread, which let it go for the dialog.
class SlotPinAuthority : public IPinAuthority {
 public:
  explicit SlotPinAuthority(uint32_t slotId) : m_slotId(slotId) {}

  bool SlotExists() override { return Slot() != nullptr; }

  bool TokenBounds(uint32_t& minLen, uint32_t& maxLen) override {
    CSlot* slot = Slot();
    if (slot == nullptr) return false;
    CSlotLockGuard guard(*slot);
    CK_TOKEN_INFO info{};
    if (guard.Result() != CKR_OK || slot->GetTokenStore() == nullptr ||
        !slot->GetTokenStore()->GetCachedTokenInfo(info)) {
      return false;
    }
    minLen = static_cast<uint32_t>(info.ulMinPinLen);
    maxLen = static_cast<uint32_t>(info.ulMaxPinLen);
    return true;
  }

  bool UserLoggedIn() override {
    CSlot* slot = Slot();
    return slot != nullptr && slot->IsUserLoggedIn();
  }

  PinLoginFacts Login(std::string_view pin) override {
    return Answer(true, [&](CSlot& slot) {
      return slot.Login(CKU_USER, reinterpret_cast<const uint8_t*>(pin.data()), pin.size());
    });
  }

  PinLoginFacts ChangePin(std::string_view oldPin, std::string_view newPin) override {
    return Answer(false, [&](CSlot& slot) {
      return slot.ChangePin(CKU_USER, reinterpret_cast<const uint8_t*>(oldPin.data()), oldPin.size(),
                            reinterpret_cast<const uint8_t*>(newPin.data()), newPin.size());
    });
  }

  void RaiseSlotEvent(uint32_t event) override {
    if (CSlot* slot = Slot()) slot->BroadcastStoreEvent(event, 0);
  }

 private:
  CSlot* Slot() const { return GetLibraryContext().GetSlotMgr().GetSlotById(m_slotId); }

  template <typename F>
  PinLoginFacts Answer(bool soCheck, F&& call) {
    PinLoginFacts facts;
    CSlot* slot = Slot();
    if (slot == nullptr) {
      facts.kind = PinLoginFacts::kNoSlot;
      return facts;
    }
    CSlotLockGuard guard(*slot);
    if (guard.Result() != CKR_OK) {
      // Nothing is verified without the slot's lock.
      facts.rv = guard.Result();
      return facts;
    }
    if (soCheck && slot->IsSoLoggedIn()) {
      facts.kind = PinLoginFacts::kSoLoggedIn;
      return facts;
    }
    facts.rv = call(*slot);
    if (facts.rv == CKR_OK) {
      facts.tokenCheckFailed = slot->CheckTokenPresent() != CKR_OK;
      return facts;
    }
    device::CTokenDevice* dev = slot->GetTokenDevice();
    // A device that went away under the call counts as none: the token was removed.
    facts.hasDevice = dev != nullptr && !dev->HasVanished();
    if (dev != nullptr) {
      device::TokenPinInfo info{};
      const CK_RV rv = dev->GetPinInfo(&info);
      if (rv == CKR_OK) facts.triesLeft = info.userRemainingTries;
      facts.pinInfoRemoved = rv == 0x30;
    }
    return facts;
  }

  const uint32_t m_slotId;
};

class DialogPrompts : public ICspPrompts {
 public:
  CspPinAnswer PromptForPin(uint32_t slotId) override {
    const LibrarySettings& settings = GetLibraryContext().Settings();
    PinPromptOptions options;
    options.road = ChoosePinRoad(settings.sec_desktop_mdwr, settings.soft_keyboard_mdwr, COsInfo());
    options.langId = static_cast<uint32_t>(settings.lang_id);
    SlotPinAuthority authority(slotId);
    CPinPrompt prompt(authority, CUiPlugin::Instance(), options);
    const PinPromptResult result = prompt.Run();
    if (result.verified) return {CspPinAnswer::kVerified, 0};
    if (result.dialogResult == R7K_UI_CANCEL) return {CspPinAnswer::kCancelled, capi::SCARD_W_CANCELLED_BY_USER};
    return {CspPinAnswer::kFailed, result.error};
  }

  int SelectToken(const std::vector<CSlot*>& slots, uint32_t& chosen) override {
    // Each candidate is read under its own slot's lock.
    std::vector<TokenCandidate> candidates;
    for (CSlot* slot : slots) {
      if (slot == nullptr) continue;
      TokenCandidate c;
      c.slotId = slot->GetSlotId();
      CSlotLockGuard guard(*slot);
      c.tokenPresent = slot->IsTokenPresent();
      CK_TOKEN_INFO info{};
      if (guard.Result() == CKR_OK && slot->GetTokenStore() != nullptr &&
          slot->GetTokenStore()->GetCachedTokenInfo(info)) {
        c.infoLoaded = true;
        std::memcpy(c.label.data(), info.label, c.label.size());
        std::memcpy(c.serial.data(), info.serialNumber, c.serial.size());
      }
      candidates.push_back(c);
    }
    return static_cast<int>(RunSelectTokenDialog(candidates, &chosen));
  }
};

}  // namespace

ICspPrompts& DialogCspPrompts() {
  static DialogPrompts prompts;
  return prompts;
}

}  // namespace r7k
