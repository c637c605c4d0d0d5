#pragma once
// The manager's binding of the token library: loaded by file name at run time (never linked), reached
// through the PKCS#11 function list and the vendor's auxiliary list. One instance per process.
#include <memory>
#include <string>

#include "pkcs11/aux_interface.h"
#include "platform/module.h"

namespace r7k::manager {

// The library's bare file name; LibraryPath() says where a bare name is looked for.
inline constexpr const char* kLibraryFileName = "libr7kcsp11.so";

// The auxiliary list of the bound library, read by every page that calls a vendor operation; null
// when not bound. It keeps its value after unloading; nothing calls through it once the window is gone.
extern AuxFunctionList* g_auxList;

class CPkcs11Library {
 public:
  static CPkcs11Library& Instance();

  CK_FUNCTION_LIST* FunctionList() const { return list_; }
  // True when the library, its function list, C_Initialize and the auxiliary list are all in place.
  // A missing or failing auxiliary list leaves the library loaded and initialised (the caller unloads).
  bool Load();
  // C_Finalize when a list is held, then releases the library once; a second call does nothing.
  bool Unload();

  // The file the library is loaded from (tests point it at a stand-in).
  const std::string& fileName() const { return fileName_; }
  void setFileName(std::string name) { fileName_ = std::move(name); }
  // What Load opens: a name with a folder as it is; a bare name from beside the program (a build
  // tree), else from the install's module folder (<libdir>/pkcs11 of the install that holds the
  // program), else by the system's library search.
  std::string LibraryPath() const;
  // Why the last Load failed (the file tried and the loader's reason, or the entry that failed);
  // empty after a successful one.
  const std::string& lastError() const { return lastError_; }

 private:
  std::string fileName_ = kLibraryFileName;
  std::string lastError_;
  std::unique_ptr<platform::Module> module_;
  CK_FUNCTION_LIST* list_ = nullptr;
};

// Shorthand for CPkcs11Library::Instance().FunctionList().
inline CK_FUNCTION_LIST* P11() { return CPkcs11Library::Instance().FunctionList(); }

}  // namespace r7k::manager
