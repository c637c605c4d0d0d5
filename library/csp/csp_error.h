#pragma once
// The provider's per-thread error code: every failure of an entry point stores its code here, and
// the entry frame copies it into the thread's last error on every return. It is never cleared by a
// call, so a success leaves the code of the thread's latest failure.
#include <cstdint>

#include "platform/capi.h"

namespace r7k {

void SetCspError(uint32_t code);
uint32_t GetCspError();

// Stores the code and answers FALSE, for `return Fail(NTE_BAD_KEY);`.
inline capi::BOOL Fail(uint32_t code) {
  SetCspError(code);
  return capi::kFalse;
}

}  // namespace r7k
