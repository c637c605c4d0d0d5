#pragma once
#include <string>

namespace r7k::platform {

// How a library is loaded. Every symbol is bound at the load; kGlobal also offers the library's
// symbols to the libraries loaded after it; kKeepLoaded leaves it mapped after the last close
// (a library that may still run a thread of its own or be called from an exit handler).
enum ModuleFlags : unsigned { kModuleLocal = 0, kModuleGlobal = 1u << 0, kModuleKeepLoaded = 1u << 1 };

// A dynamic library loaded with dlopen, closed when the object goes. Every library the programs
// load goes through this class, so that a file cut short is refused with its reason (see
// CutShortLibrary) instead of ending the process with SIGBUS.
class Module {
 public:
  Module() = default;
  explicit Module(const std::string& path, unsigned flags = kModuleLocal);
  ~Module();
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;
  // The loader's handle (for a host that hands it to the library's entry point); null when not loaded.
  void* handle() const { return handle_; }
  const std::string& error() const { return error_; }
  // A library already loaded in this process (RTLD_NOLOAD: no file is read); not loaded otherwise.
  static Module IfLoaded(const std::string& name);

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// Why the library file at `path` must not be handed to dlopen: an ELF file whose program headers or
// loaded segments lie past its end (a truncated copy, a download cut short), which the loader would
// map and the process then die of SIGBUS at the first touch of the missing pages. The text names
// the file; empty when the file looks whole, cannot be opened or is no ELF file (dlopen then says
// why). A bare name (no '/') is looked for by the system's search and not checked here.
std::string CutShortLibrary(const std::string& path);

// The file of the module (executable or shared library) that holds `address`; empty when unknown.
std::string ModulePathOf(const void* address);
// The running program's file.
std::string ProcessImagePath();

}  // namespace r7k::platform
