// The provider context: acquisition with its flags and names, the choice of the token, the key
// container's life across refreshes and removals, and the user's login before token work.
#include "csp/csp_context.h"

#include <atomic>
#include <cstdio>

#include "csp/csp_hash.h"
#include "csp/csp_prompts.h"
#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "platform/text.h"
#include "runtime/strings.h"

namespace r7k {

using namespace capi;

namespace {
// Test hook shared by every CSlotHold: once set, the next Lock on a hold that does not already
// hold fails once, so a test can make the PIN prompt's re-lock fail.
std::atomic<bool> g_failNextLock{false};

// Container names on the token are single-byte text in the ANSI code page.
std::string Narrow(const std::u16string& name) { return WideToMultiByte(name, platform::kCodePageAnsi); }

// A token counts as ready only when it is present, has device and store objects, and the store
// answers its cached token info. The info itself is thrown away.
bool TokenReady(CSlot& slot) {
  CK_TOKEN_INFO info{};
  return slot.IsTokenPresent() && slot.GetTokenDevice() != nullptr && slot.GetTokenStore() != nullptr &&
         slot.GetTokenStore()->GetCachedTokenInfo(info);
}

// A new container's name when the caller gives none: a fresh GUID as text.
std::u16string NewContainerName() {
  CspGuid g;
  // If no GUID can be made, each unnamed new key set gets the same fallback name, so such
  // containers on one token share that name.
  if (!MakeCspGuid(g)) return kFallbackContainerName;
  char text[40];
  // The format gives groups of 8, 4, 4, 4 and 12 hex digits. That is 36 characters plus the
  // terminator, which fits the 40-byte buffer. data4 bytes 0–1 make the fourth group and bytes 2–7
  // the last.
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return platform::Utf16(text);
}
}  // namespace

// ---- CSlotHold

bool CSlotHold::Lock() {
  // A hold that already holds reports success without locking the slot again, so its single Unlock
  // stays balanced.
  if (m_held) return true;
  if (m_slot == nullptr) return false;
  // exchange clears the flag as it reads it, so one FailNextLockForTesting fails exactly one lock
  // attempt.
  if (g_failNextLock.exchange(false)) return false;
  // m_held is set only on CKR_OK, so Unlock never releases a slot lock this hold did not get.
  m_held = m_slot->Lock() == CKR_OK;
  return m_held;
}

void CSlotHold::Unlock() {
  if (!m_held) return;
  m_held = false;
  m_slot->Unlock();
}

void CSlotHold::FailNextLockForTesting() { g_failNextLock = true; }

// ---- CCspContext

CCspContext::CCspContext(uint32_t handle) : CSession(0, true), m_handle(handle) {}

CCspContext::~CCspContext() = default;

// Slot id 0 means unbound, because Bind stores 0 for a null slot. In that case null is returned
// without asking the slot manager.
CSlot* CCspContext::Slot() const {
  const CK_SLOT_ID id = GetSlotId();
  if (id == 0) return nullptr;
  return GetLibraryContext().GetSlotMgr().GetSlotById(id);
}

void CCspContext::Bind(CSlot* slot) { SetSlotId(slot ? slot->GetSlotId() : 0); }

std::shared_ptr<CContainerObject> CCspContext::GetContainer() const {
  std::lock_guard g(m_containerLock);
  return m_container;
}

void CCspContext::SetContainer(std::shared_ptr<CContainerObject> container) {
  std::lock_guard g(m_containerLock);
  m_container = std::move(container);
  // UINT64_MAX marks the generation unknown, so the next ReattachContainer repeats the lookup
  // instead of trusting a container set from outside.
  m_attachedGeneration = UINT64_MAX;
}

std::u16string CCspContext::GetContainerName() const {
  std::shared_ptr<CContainerObject> c = GetContainer();
  return c ? c->GetName() : std::u16string();
}

void CCspContext::SetContainerName(std::u16string name) {
  m_containerName = std::move(name);
  // The narrow form is made once per name change, because FindContainer takes the token's
  // single-byte name on every reattach.
  m_containerNameNarrow = Narrow(m_containerName);
  std::lock_guard g(m_containerLock);
  m_attachedGeneration = UINT64_MAX;
}

std::shared_ptr<CContainerObject> CCspContext::ReattachContainer() {
  CSlot* slot = Slot();
  // Without a name or a slot there is nothing to look up by, so the held pointer, possibly null,
  // is returned unchanged.
  if (m_containerName.empty() || slot == nullptr) return GetContainer();
  // Nothing of the slot's objects changed since the last lookup: the container is still the one.
  const uint64_t generation = slot->ObjectGeneration();
  std::lock_guard g(m_containerLock);
  // Example: the slot is at generation 7 and the last lookup was at 7, so the cached pointer is
  // returned. After SetContainerName sets UINT64_MAX, 7 differs and the lookup runs. A null result
  // is cached the same way until the generation moves.
  if (generation == m_attachedGeneration) return m_container;
  m_container = slot->FindContainer(m_containerNameNarrow);
  m_attachedGeneration = generation;
  return m_container;
}

BOOL CCspContext::AcquireContext(HCRYPTPROV* phProv, const char* pszContainer, DWORD dwFlags,
                                 VTableProvStruc* /*pVTable: nothing is kept from it*/) {
  if (phProv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *phProv = m_handle;
  // Any earlier binding is cleared first, so an acquisition that fails before choosing a token
  // leaves the context unbound.
  SetSlotId(0);

  const bool newKeyset = (dwFlags & CRYPT_NEWKEYSET) != 0;
  const bool deleteKeyset = (dwFlags & CRYPT_DELETEKEYSET) != 0;
  const bool highBits = (dwFlags & CRYPT_VERIFYCONTEXT) != 0;
  // New and delete together, or either with a verify context, is contradictory. It is rejected
  // before any name is parsed or any token touched.
  if ((newKeyset && deleteKeyset) || (highBits && (newKeyset || deleteKeyset))) return Fail(NTE_BAD_FLAGS);

  const std::u16string fullName =
      pszContainer ? MultiByteToWide(pszContainer, platform::kCodePageAnsi) : std::u16string();
  std::u16string reader, container;
  if (!SplitContainerName(fullName, reader, container)) return Fail(NTE_BAD_FLAGS);

  m_silent = (dwFlags & CRYPT_SILENT) != 0;
  if ((dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    m_verifyContext = true;
    // A verify context still targets a token when a reader or container was named. Only a wholly
    // empty name lets it bind the first token instead.
    m_hasContainer = !reader.empty() || !container.empty();
  } else {
    m_hasContainer = true;
  }

  if (newKeyset) {
    if (container.empty()) container = NewContainerName();
    // The length and backslash checks apply to the final name, including a generated one.
    if (container.size() >= 260 || container.find(u'\\') != std::u16string::npos) return Fail(NTE_BAD_KEYSET_PARAM);
  }

  CSlotMgr& mgr = GetLibraryContext().GetSlotMgr();
  // Slots are refreshed before choosing, so tokens inserted or removed since the last call are
  // seen.
  mgr.RefreshPresentSlots();
  if (m_hasContainer) {
    if (const DWORD error = CheckChosenToken(dwFlags, container, reader); error != 0) return Fail(error);
  }
  if (m_verifyContext && !m_hasContainer) return BindFirstToken(mgr);
  return AcquireKeyset(container, newKeyset, deleteKeyset);
}

DWORD CCspContext::CheckChosenToken(DWORD flags, const std::u16string& container, const std::u16string& reader) {
  CSlot* chosen = nullptr;
  // NTE_FAIL covers both a failed selection and a selection that returned no slot.
  if (!SelectToken(flags, container, reader, &chosen) || chosen == nullptr) return NTE_FAIL;
  CSlotHold hold(chosen);
  bool ready = false;
  if (hold.Lock()) {
    ready = TokenReady(*chosen);
    hold.Unlock();
  } else {
    // When the slot lock cannot be taken, presence alone is accepted in place of the full
    // readiness check.
    ready = chosen->IsTokenPresent();
  }
  return ready ? 0 : SCARD_E_NO_SMARTCARD;
}

BOOL CCspContext::BindFirstToken(CSlotMgr& mgr) {
  std::vector<CSlot*> candidates;
  mgr.GetPresentSlots(candidates, true);
  // Slots from the true listing are preferred, falling back to the false listing. With no slot at
  // all the call still succeeds, leaving the verify context unbound.
  if (candidates.empty()) mgr.GetPresentSlots(candidates, false);
  if (candidates.empty()) return kTrue;
  CSlot* first = candidates.front();
  if (first == nullptr) return Fail(NTE_FAIL);
  Bind(first);
  CSlotHold hold(first);
  // The slot was bound before locking, so ERROR_BUSY leaves the context bound to it.
  if (!hold.Lock()) return Fail(ERROR_BUSY);
  if (TokenReady(*first)) {
    // An empty name asks the token for its default container. Without a ready token the context
    // gets no container but still succeeds.
    std::shared_ptr<CContainerObject> def = first->FindContainer(std::string());
    SetContainer(def);
    if (def) SetContainerName(def->GetName());
  }
  return kTrue;
}

BOOL CCspContext::AcquireKeyset(const std::u16string& container, bool newKeyset, bool deleteKeyset) {
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_FAIL);
  CSlotHold hold(slot);
  if (!hold.Lock()) return Fail(ERROR_BUSY);
  // The PIN prompt lets this lock go while it is up and takes it again.
  struct HoldScope {
    CCspContext& c;
    ~HoldScope() { c.SetHold(nullptr); }
  } scope{*this};
  SetHold(&hold);
  const std::string narrow = Narrow(container);

  if (deleteKeyset) {
    // EnsureUserLogin has already stored its error, so kFalse is returned directly.
    if (!EnsureUserLogin()) return kFalse;
    // An empty name deletes the token's default container, as it opens it.
    std::shared_ptr<CContainerObject> found = slot->FindContainer(narrow);
    if (!found) return Fail(NTE_BAD_KEYSET);
    if (slot->DeleteContainer(found) != CKR_OK) return Fail(NTE_FAIL);
    SetContainer(nullptr);
    // After deletion the context's session keys are destroyed too; the slot binding stays.
    ReleaseContext(0);
    return kTrue;
  }
  if (newKeyset) {
    if (!EnsureUserLogin()) return kFalse;
    // Checking first makes a name clash report NTE_EXISTS rather than a generic failure from
    // creation.
    if (slot->ContainerExists(narrow)) return Fail(NTE_EXISTS);
    std::shared_ptr<CContainerObject> made;
    const CK_RV rv = slot->CreateContainer(narrow, made);
    if (rv == CKR_TOKEN_WRITE_PROTECTED) return Fail(ERROR_WRITE_PROTECT);
    if (rv != CKR_OK || !made) return Fail(NTE_FAIL);
    SetContainerName(container);
    SetContainer(made);
    return kTrue;
  }
  std::shared_ptr<CContainerObject> found = slot->FindContainer(narrow);
  if (!found) return Fail(NTE_BAD_KEYSET);
  // The name is taken from the found object, so a request with an empty name stores the default
  // container's real name.
  SetContainerName(found->GetName());
  SetContainer(found);
  return kTrue;
}

bool CCspContext::SelectToken(DWORD flags, const std::u16string& container, const std::u16string& reader, CSlot** out) {
  *out = nullptr;
  CSlotMgr& mgr = GetLibraryContext().GetSlotMgr();
  CSlot* chosen = nullptr;
  if (!reader.empty()) {
    CSlot* last = nullptr;
    // For a named reader there are up to 20 attempts one second apart for a ready token. Each
    // attempt's hold is released at the end of its iteration.
    for (int attempt = 0; attempt < 20; ++attempt) {
      last = mgr.GetSlotByName(reader);
      if (last != nullptr && last->IsTokenPresent()) {
        CSlotHold hold(last);
        if (hold.Lock() && TokenReady(*last)) break;
      }
      CspSleep(1000);
    }
    // After the loop only presence is required, so a present token that never became ready is
    // still chosen.
    if (last == nullptr || !last->IsTokenPresent()) return false;
    chosen = last;
  } else {
    std::vector<CSlot*> present;
    mgr.GetPresentSlots(present, true);
    if (present.empty()) return false;
    if (present.size() == 1) {
      // With a single present token it is taken without looking at the container name.
      chosen = present.front();
      if (chosen == nullptr) return false;
    } else {
      std::vector<CSlot*> candidates;
      if (container.empty()) {
        mgr.GetSlotsCopy(candidates, std::string());
      } else if (flags & CRYPT_NEWKEYSET) {
        mgr.GetPresentSlots(candidates, false);
      } else {
        mgr.GetSlotsCopy(candidates, Narrow(container));
      }
      CSlot* counted = nullptr;
      // counted ends up as the last present candidate. It only proves that at least one candidate
      // has a token.
      for (CSlot* s : candidates) {
        if (s != nullptr && s->IsTokenPresent()) counted = s;
      }
      if (counted == nullptr) return false;
      if (candidates.size() == 1) {
        chosen = counted;
      } else {
        // Several candidates need the user's choice, which a silent context cannot ask for.
        if (m_silent) return false;
        uint32_t chosenId = 0;
        // A nonzero dialog result or a chosen id of 0 both count as no choice.
        if (CspPrompts().SelectToken(candidates, chosenId) != 0 || chosenId == 0) return false;
        chosen = mgr.GetSlotById(chosenId);
        if (chosen == nullptr) return false;
      }
    }
  }
  Bind(chosen);
  *out = chosen;
  return true;
}

BOOL CCspContext::ReleaseContext(DWORD /*flags*/) {
  std::vector<HCRYPTKEY> keys;
  // Handles are copied out first, so the map is not walked while keys are destroyed. The clear
  // then drops any record left.
  for (const auto& [handle, record] : m_sessionKeys) keys.push_back(handle);
  for (HCRYPTKEY k : keys) DestroyKey(k);
  m_sessionKeys.clear();
  return kTrue;
}

BOOL CCspContext::EnsureUserLogin() {
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  if (!slot->IsTokenPresent() || slot->GetTokenDevice() == nullptr) return Fail(SCARD_E_NO_SMARTCARD);
  if (slot->IsUserLoggedIn()) return kTrue;
  // Only a non-silent context with a container may prompt. Others fail with
  // SCARD_W_CARD_NOT_AUTHENTICATED.
  if (m_hasContainer && !m_silent) return PromptForPin();
  return Fail(SCARD_W_CARD_NOT_AUTHENTICATED);
}

BOOL CCspContext::PromptForPin() {
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  if (!slot->IsTokenPresent() || slot->GetTokenDevice() == nullptr) return Fail(SCARD_E_NO_SMARTCARD);
  if (slot->IsUserLoggedIn()) return kTrue;
  // The prompt's own login takes the slot; so may other processes while the dialog is up.
  if (m_hold) m_hold->Unlock();
  const CspPinAnswer answer = CspPrompts().PromptForPin(slot->GetSlotId());
  if (m_hold) {
    // A failed re-lock gives NTE_BAD_UID whatever the PIN answer was.
    if (!m_hold->Lock()) return Fail(NTE_BAD_UID);
    // Another process may have changed the token meanwhile: refresh, and every context of the slot
    // looks its container up again. Callers read their container afresh after this.
    if (slot->IsTokenPresent() && slot->CheckTokenPresent() != CKR_OK) return Fail(NTE_FAIL);
  }
  // The answer is read only after the lock is back and the token refreshed, so even a verified PIN
  // fails if either step failed.
  switch (answer.result) {
    case CspPinAnswer::kCancelled: return Fail(SCARD_W_CANCELLED_BY_USER);
    case CspPinAnswer::kVerified: return kTrue;
    case CspPinAnswer::kFailed: break;
  }
  // A failed verification keeps the prompt's own error when it gave one, otherwise NTE_FAIL.
  return Fail(answer.error ? answer.error : NTE_FAIL);
}

}  // namespace r7k
