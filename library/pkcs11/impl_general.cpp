// C_Initialize, C_Finalize and C_GetInfo.
#include <atomic>
#include <cstring>
#include <mutex>

#include "module/library_context.h"
#include "pkcs11/impl.h"
#include "runtime/strings.h"

namespace r7k {
namespace {

// Set by the first C_Initialize whose arguments pass the checks; never cleared.
std::atomic<bool> g_argumentsAccepted{false};

CK_RV CheckInitializeArgs(CPkcs11State& state, const CK_C_INITIALIZE_ARGS* args) {
  if (!args) return CKR_OK;
  static const CK_C_INITIALIZE_ARGS kZero{};
  if (std::memcmp(args, &kZero, sizeof kZero) == 0) return CKR_OK;
  if (args->pReserved) return CKR_ARGUMENTS_BAD;
  if (args->flags != 0 && !(args->flags & (CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK)))
    return CKR_ARGUMENTS_BAD;
  int callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) + (args->LockMutex != nullptr) +
                  (args->UnlockMutex != nullptr);
  if (callbacks != 0 && callbacks != 4) return CKR_ARGUMENTS_BAD;
  state.m_mayCreateThreads = !(args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS);
  if (!(args->flags & CKF_OS_LOCKING_OK) && args->CreateMutex) {
    // Kept, never called: the library always locks with its own operating-system locks.
    state.m_createMutex = args->CreateMutex;
    state.m_destroyMutex = args->DestroyMutex;
    state.m_lockMutex = args->LockMutex;
    state.m_unlockMutex = args->UnlockMutex;
  }
  return CKR_OK;
}

}  // namespace

CK_RV C_InitializeImpl(void* init_args) {
  CLibraryContext& context = GetLibraryContext();
  // The library's own start failed (its shared objects could not be made, say): the caller hears
  // so, and the next call starts it afresh.
  if (!LibraryContextInitStarted()) return CKR_FUNCTION_FAILED;
  CPkcs11State& state = context.GetPkcs11State();
  {
    std::lock_guard lock(state.Lock());
    if (!g_argumentsAccepted.load()) {
      CK_RV rv = CheckInitializeArgs(state, static_cast<const CK_C_INITIALIZE_ARGS*>(init_args));
      if (rv != CKR_OK) return rv;
      g_argumentsAccepted.store(true);
    }
    if (state.InitCount() > 0) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    state.SetInitCount(1);
    context.GetSlotMgr().Reinitialize();
  }
  return CKR_OK;
}

CK_RV C_FinalizeImpl(void* reserved) {
  if (reserved) return CKR_ARGUMENTS_BAD;
  CLibraryContext& context = GetLibraryContext();
  if (context.IsShuttingDown()) return CKR_OK;
  CPkcs11State& state = context.GetPkcs11State();
  if (!state.IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  context.GetSlotMgr().Finalize();
  std::lock_guard lock(state.Lock());
  // Another thread may have finalised in between; the count never goes below zero.
  if (state.InitCount() <= 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
  state.SetInitCount(state.InitCount() - 1);
  return CKR_OK;
}

CK_RV C_GetInfoImpl(CK_INFO_PTR info) {
  CLibraryContext& context = GetLibraryContext();
  if (!context.GetPkcs11State().IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!info) return CKR_ARGUMENTS_BAD;
  info->cryptokiVersion = {2, 20};
  info->flags = 0;
  info->libraryVersion = {1, 20};
  std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  std::memset(info->libraryDescription, ' ', sizeof info->libraryDescription);
  CopyPaddedUtf8(info->manufacturerID, u"Halvorn", sizeof info->manufacturerID);
  CopyPaddedUtf8(info->libraryDescription, u"R7K PKCS#11 Library.", sizeof info->libraryDescription);
  return CKR_OK;
}

CK_RV C_CopyObjectImpl(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, unsigned long, CK_OBJECT_HANDLE*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV C_GetObjectSizeImpl(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, unsigned long*) { return CKR_FUNCTION_NOT_SUPPORTED; }

}  // namespace r7k
