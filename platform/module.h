#pragma once
#include <string>

namespace r7k::platform {

// A dynamic library loaded with dlopen, closed when the object goes.
class Module {
 public:
  Module() = default;
  explicit Module(const std::string& path, bool global = false);
  ~Module();
  Module(Module&& other) noexcept;
  Module& operator=(Module&& other) noexcept;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  void* Symbol(const char* name) const;
  const std::string& error() const { return error_; }
  // A library already loaded in this process (RTLD_NOLOAD); not loaded otherwise.
  static Module IfLoaded(const std::string& name);

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The file of the module (executable or shared library) that holds `address`; empty when unknown.
std::string ModulePathOf(const void* address);
// The running program's file.
std::string ProcessImagePath();

}  // namespace r7k::platform
