// Load and unload hooks of the shared module.
#include "module/library_app.h"

namespace {
__attribute__((constructor)) void R7kModuleLoad() { r7k::CLibraryApp::InitInstance(); }
__attribute__((destructor)) void R7kModuleUnload() { r7k::CLibraryApp::ExitInstance(); }
}  // namespace
