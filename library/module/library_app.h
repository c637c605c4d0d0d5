#pragma once
#include "platform/tls.h"

namespace r7k {

// The load and unload hooks of the token library. At load it only allocates the thread-local slot
// of the provider's error code and fixes where the language files lie; all other state is built by
// the first call that needs the library context.
class CLibraryApp {
 public:
  static bool InitInstance();
  static void ExitInstance();
  // The provider's per-thread error slot.
  static platform::TlsSlot& ErrorSlot();
};

}  // namespace r7k
