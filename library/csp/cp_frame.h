#pragma once
// The frame every exported entry point of the provider runs in: no exception leaves the module (it
// becomes NTE_FAIL), and on every return the thread's last error is set from the provider's
// per-thread error code, which no call clears.
#include "csp/csp_error.h"
#include "platform/capi.h"
#include "platform/last_error.h"

#define R7K_CSP_EXPORT extern "C" __attribute__((visibility("default")))

namespace r7k {

template <typename F>
capi::BOOL CspFrame(F&& body) noexcept {
  capi::BOOL result = capi::kFalse;
  try {
    result = body();
  } catch (...) {
    SetCspError(capi::NTE_FAIL);
    result = capi::kFalse;
  }
  platform::SetLastError(GetCspError());
  return result;
}

}  // namespace r7k
