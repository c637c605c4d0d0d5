#include "manager/model/pkcs11_library.h"

namespace r7k::manager {

AuxFunctionList* g_auxList = nullptr;

CPkcs11Library& CPkcs11Library::Instance() {
  static CPkcs11Library library;
  return library;
}

bool CPkcs11Library::Load() {
  if (!module_) {
    auto module = std::make_unique<platform::Module>(fileName_);
    if (!module->loaded()) return false;
    module_ = std::move(module);
  }
  if (!list_) {
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(module_->Symbol("C_GetFunctionList"));
    if (!getList) {
      module_.reset();
      return false;
    }
    if (getList(&list_) != CKR_OK || !list_) {
      module_.reset();
      list_ = nullptr;
      return false;
    }
  }
  if (list_->C_Initialize(nullptr) != CKR_OK) {
    module_.reset();
    list_ = nullptr;
    return false;
  }
  auto getAux = reinterpret_cast<E_GetAuxFunctionList_t>(module_->Symbol("E_GetAuxFunctionList"));
  if (!getAux) return false;
  void* aux = nullptr;
  if (getAux(&aux) != CKR_OK) {
    g_auxList = nullptr;
    return false;
  }
  g_auxList = static_cast<AuxFunctionList*>(aux);
  return true;
}

bool CPkcs11Library::Unload() {
  if (list_) {
    list_->C_Finalize(nullptr);
    list_ = nullptr;
  }
  module_.reset();
  return true;
}

}  // namespace r7k::manager
