#pragma once
// The calling thread's "last error", the value a host reads after an entry point returned. Each
// thread has its own; a thread that never set one reads 0.
#include <cstdint>

namespace r7k::platform {

void SetLastError(uint32_t code);
uint32_t GetLastError();

}  // namespace r7k::platform
