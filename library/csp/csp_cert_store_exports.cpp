// The certificate store that PP_USER_CERTSTORE hands out, and the three exports through which its
// owner reads it and gives it back. A handle is the address of the store; only handles given out
// and not yet closed are accepted, so a stale or made-up handle is refused, never followed.
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

#include "csp/cp_exports.h"
#include "csp/cp_frame.h"
#include "csp/csp_cert_store.h"
#include "csp/csp_error.h"
#include "platform/capi.h"
#include "platform/cert_store.h"
#include "platform/last_error.h"

using namespace r7k;
using namespace r7k::capi;

namespace {

std::mutex g_storesLock;
std::set<platform::CertStore*>& Stores() {
  static auto* stores = new std::set<platform::CertStore*>();  // lives to the end of the process
  return *stores;
}

// The store of a live handle, under g_storesLock; null when the handle is not one.
platform::CertStore* Live(HCERTSTORE handle) {
  auto* store = static_cast<platform::CertStore*>(handle);
  return Stores().count(store) != 0 ? store : nullptr;
}

}  // namespace

namespace r7k {

HCERTSTORE AdoptCspCertStore(std::unique_ptr<platform::CertStore> store) {
  std::lock_guard g(g_storesLock);
  Stores().insert(store.get());
  return store.release();
}

// Tests see how many stores are open.
size_t LiveCspCertStoreCountForTesting() {
  std::lock_guard g(g_storesLock);
  return Stores().size();
}

}  // namespace r7k

R7K_CSP_EXPORT BOOL R7K_CertStoreCount(HCERTSTORE store, DWORD* count) {
  return CspFrame([&]() -> BOOL {
    std::lock_guard g(g_storesLock);
    platform::CertStore* s = Live(store);
    if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (count == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    *count = static_cast<DWORD>(s->Count());
    return kTrue;
  });
}

// Both buffers follow the two-call rule: a null buffer is told its size; when a buffer is short,
// both sizes are told, nothing is written and the answer is 234.
R7K_CSP_EXPORT BOOL R7K_CertStoreGet(HCERTSTORE store, DWORD index, BYTE* der, DWORD* derLen, char16_t* container,
                                     DWORD* containerChars, DWORD* keySpec) {
  return CspFrame([&]() -> BOOL {
    std::lock_guard g(g_storesLock);
    platform::CertStore* s = Live(store);
    if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
    if (derLen == nullptr || containerChars == nullptr || keySpec == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (index >= s->Count()) return Fail(ERROR_NO_MORE_ITEMS);
    const std::span<const uint8_t> bytes = s->DerAt(index);
    const platform::KeyProvInfo* info = s->KeyProvInfoAt(index);
    const std::u16string name = info != nullptr ? info->containerName : std::u16string();
    const DWORD derNeed = static_cast<DWORD>(bytes.size());
    const DWORD nameNeed = static_cast<DWORD>(name.size() + 1);
    const bool derShort = der != nullptr && *derLen < derNeed;
    const bool nameShort = container != nullptr && *containerChars < nameNeed;
    *derLen = derNeed;
    *containerChars = nameNeed;
    if (derShort || nameShort) return Fail(ERROR_MORE_DATA);
    if (der != nullptr) std::memcpy(der, bytes.data(), bytes.size());
    if (container != nullptr) {
      std::memcpy(container, name.data(), name.size() * sizeof(char16_t));
      container[name.size()] = u'\0';
    }
    *keySpec = info != nullptr ? info->keySpec : 0;
    return kTrue;
  });
}

R7K_CSP_EXPORT BOOL R7K_CertStoreClose(HCERTSTORE store) {
  return CspFrame([&]() -> BOOL {
    std::unique_ptr<platform::CertStore> owned;
    {
      std::lock_guard g(g_storesLock);
      platform::CertStore* s = Live(store);
      if (s == nullptr) return Fail(ERROR_INVALID_HANDLE);
      Stores().erase(s);
      owned.reset(s);
    }
    return kTrue;
  });
}
