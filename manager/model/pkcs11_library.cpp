/*
 * Binds the token library at run time: it finds the file, opens it, fetches and initialises the
 * PKCS#11 function list, then fetches the vendor's auxiliary list into g_auxList. Unload finalises
 * the list and releases the module. Load keeps a module and a list it already holds, so a later
 * call reuses whatever an earlier one left in place. lastError_ is cleared on entry and set by the
 * step that fails.
 */
#include "manager/model/pkcs11_library.h"

#include <cstdio>
#include <filesystem>

#include "platform/install_layout.h"

namespace r7k::manager {

AuxFunctionList* g_auxList = nullptr;

CPkcs11Library& CPkcs11Library::Instance() {
  static CPkcs11Library library;
  return library;
}

namespace {

// Prints the value as eight or more upper-case hex digits, e.g. CKR_OK as 0x00000000; 24 bytes
// hold any 64-bit value with its prefix and terminator.
std::string Hex(CK_RV rv) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(rv));
  return text;
}

}  // namespace

std::string CPkcs11Library::LibraryPath() const {
  // Any slash means the caller named a folder, so the name is used without searching.
  if (fileName_.find('/') != std::string::npos) return fileName_;
  const std::filesystem::path program = platform::ProcessImagePath();
  std::error_code ec;
  // The folder beside the program is tried before the install's module folder; the error_code
  // keeps a failing check from throwing, so the loop just moves on.
  for (const auto& dir : {program.parent_path(), platform::InstalledModuleDirFromProgram(program)}) {
    if (dir.empty()) continue;
    const std::filesystem::path candidate = dir / fileName_;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  // Neither folder holds the file, so the bare name is left to the system's library search.
  return fileName_;
}

bool CPkcs11Library::Load() {
  lastError_.clear();
  const std::string path = LibraryPath();
  if (!module_) {
    auto module = std::make_unique<platform::Module>(path);
    if (!module->loaded()) {
      lastError_ = "cannot load " + path;
      // Only a bare name went through the search, so only then are the places tried listed.
      if (path.find('/') == std::string::npos) {
        const std::filesystem::path program = platform::ProcessImagePath();
        lastError_ += " (not beside the program in " + program.parent_path().string() + ", not in " +
                      platform::InstalledModuleDirFromProgram(program).string() +
                      "; the system's library search failed)";
      }
      lastError_ += ": " + module->error();
      return false;
    }
    module_ = std::move(module);
  }
  if (!list_) {
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(module_->Symbol("C_GetFunctionList"));
    if (!getList) {
      // Without the entry the module is of no use, so it is released and the next Load opens it
      // again.
      module_.reset();
      lastError_ = path + " has no C_GetFunctionList";
      return false;
    }
    if (const CK_RV rv = getList(&list_); rv != CKR_OK || !list_) {
      module_.reset();
      list_ = nullptr;
      lastError_ = path + ": C_GetFunctionList answered " + Hex(rv);
      return false;
    }
  }
  // This runs on every Load, even when the module and list were kept from an earlier call.
  if (const CK_RV rv = list_->C_Initialize(nullptr); rv != CKR_OK) {
    module_.reset();
    list_ = nullptr;
    lastError_ = path + ": C_Initialize answered " + Hex(rv);
    return false;
  }
  auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(module_->Symbol("E_GetAuxFunctionList"));
  if (!getAux) {
    lastError_ = path + " has no E_GetAuxFunctionList";
    return false;
  }
  void* aux = nullptr;
  if (const CK_RV rv = getAux(&aux); rv != CKR_OK) {
    g_auxList = nullptr;
    lastError_ = path + ": E_GetAuxFunctionList answered " + Hex(rv);
    return false;
  }
  g_auxList = static_cast<AuxFunctionList*>(aux);
  return true;
}

bool CPkcs11Library::Unload() {
  if (list_) {
    // The answer of C_Finalize is not checked; Unload reports true in every case.
    list_->C_Finalize(nullptr);
    list_ = nullptr;
  }
  module_.reset();
  return true;
}

}  // namespace r7k::manager
