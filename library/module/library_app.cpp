#include "module/library_app.h"

#include "module/library_context.h"
#include "runtime/lang_file.h"

namespace r7k {

platform::TlsSlot& CLibraryApp::ErrorSlot() {
  // Allocated on first use as well, for programs that link the library without its load hook.
  static platform::TlsSlot slot;
  [[maybe_unused]] static const bool allocated = slot.Alloc();
  return slot;
}

bool CLibraryApp::InitInstance() {
  ErrorSlot().Alloc();
  ReadInstallPathAndLanguage(kProductKey, u"lang/r7kcsp");
  return true;
}

void CLibraryApp::ExitInstance() {
  // Nothing is built or initialised here. The context itself outlives the module's unload hook
  // (foreign threads may still call in); only our own threads are stopped and joined.
  if (CLibraryContext* context = ExistingLibraryContext()) {
    if (LibraryContextInitStarted()) context->SetShuttingDown();
    context->StopThreads();
  }
  ErrorSlot().Free();
}

}  // namespace r7k
