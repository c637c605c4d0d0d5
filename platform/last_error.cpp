/*
 * Stores and returns a per-thread error code in a thread-local variable.
 */
#include "platform/last_error.h"

namespace r7k::platform {
namespace {
thread_local uint32_t t_lastError = 0;
}

void SetLastError(uint32_t code) { t_lastError = code; }
uint32_t GetLastError() { return t_lastError; }

}  // namespace r7k::platform
