/*
 * Sets and reads the provider's error code in the library application's error slot.
 */
#include "csp/csp_error.h"

#include "module/library_app.h"

namespace r7k {
void SetCspError(uint32_t code) { CLibraryApp::ErrorSlot().Set(code); }
uint32_t GetCspError() { return static_cast<uint32_t>(CLibraryApp::ErrorSlot().Get()); }

}  // namespace r7k
