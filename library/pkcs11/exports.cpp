// The exported PKCS#11 entry points and the function list. Every wrapped export runs its
// implementation function inside a catch-all: no exception ever leaves the module. A call that
// fails because its token went away under it answers CKR_DEVICE_REMOVED, whatever code the
// failed device operation turned into on its way up.
#include "device/token_device.h"
#include "pkcs11/impl.h"

using namespace r7k;

// Keeps each export visible from the shared object under its plain, unmangled C name, whatever
// default visibility the build gives other symbols.
#define R7K_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// The codes of a failed device operation, as the layers above it pass them on.
bool IsDeviceFailure(CK_RV rv) {
  // Returns true for the codes that a device failure surfaces as, and Caught turns only these into
  // CKR_DEVICE_REMOVED. A code such as CKR_PIN_INCORRECT or CKR_ARGUMENTS_BAD stays as it is, even
  // when the device went away during the call.
  switch (rv) {
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_MEMORY:
    case CKR_GENERAL_ERROR:
    case CKR_FUNCTION_FAILED:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_CANT_LOCK: return true;
    default: return false;
  }
}

// Runs body so that no exception escapes. Any throw becomes CKR_GENERAL_ERROR, which
// IsDeviceFailure then counts like any other device failure code.
template <typename F>
CK_RV Caught(F&& body) noexcept {
  // This call is made once before the body and its answer discarded. The answer that decides the
  // result is the one taken after the body has run.
  device::TakeDeviceRemoved();
  CK_RV rv;
  try {
    // body is the lambda given by the export. Its CK_RV becomes the result unless it throws.
    rv = body();
  } catch (...) {
    // A throw from inside the body ends here, whether it came from the implementation or from a
    // library it calls. A C caller only ever sees an error code.
    rv = CKR_GENERAL_ERROR;
  }
  // Both conditions are needed. With a removal reported, CKR_FUNCTION_FAILED becomes
  // CKR_DEVICE_REMOVED, but CKR_OK stays CKR_OK. With no removal, CKR_FUNCTION_FAILED stays as it
  // is. TakeDeviceRemoved is evaluated first, so it runs on every return.
  return device::TakeDeviceRemoved() && IsDeviceFailure(rv) ? CKR_DEVICE_REMOVED : rv;
}
// Every function but C_Initialize: CKR_CANT_LOCK belongs to C_Initialize alone, so a lock that could
// not be had (another process kept it past the lock deadline) answers CKR_FUNCTION_FAILED.
template <typename F>
CK_RV Guarded(F&& body) noexcept {
  // Caught's mapping comes first. CKR_CANT_LOCK from a call whose device went away becomes
  // CKR_DEVICE_REMOVED there. Only when there was no removal is it turned into CKR_FUNCTION_FAILED
  // here.
  const CK_RV rv = Caught(body);
  return rv == CKR_CANT_LOCK ? CKR_FUNCTION_FAILED : rv;
}
}  // namespace

// This is the one export wrapped in Caught alone, so CKR_CANT_LOCK reaches its caller unchanged.
// init_args goes to the implementation as given, null included.
R7K_EXPORT CK_RV C_Initialize(void* init_args) {
  return Caught([&] { return C_InitializeImpl(init_args); });
}
// Like most exports below, this is a thin lambda over its Impl function, with the arguments
// captured by reference and passed on unchanged.
R7K_EXPORT CK_RV C_Finalize(void* reserved) {
  return Guarded([&] { return C_FinalizeImpl(reserved); });
}
R7K_EXPORT CK_RV C_GetInfo(CK_INFO_PTR info) {
  return Guarded([&] { return C_GetInfoImpl(info); });
}
// Declared ahead so that kFunctionList can name it. Its definition follows the table.
R7K_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR function_list);
// token_present arrives as a plain byte and is passed on as is, not reduced to 0 or 1.
R7K_EXPORT CK_RV C_GetSlotList(unsigned char token_present, CK_SLOT_ID* slot_list, unsigned long* count) {
  return Guarded([&] { return C_GetSlotListImpl(token_present, slot_list, count); });
}
R7K_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info) {
  return Guarded([&] { return C_GetSlotInfoImpl(slot_id, info); });
}
R7K_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info) {
  return Guarded([&] { return C_GetTokenInfoImpl(slot_id, info); });
}
// mechanism_list and count go to the implementation untouched, so PKCS#11's two-call size query is
// handled there.
R7K_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE* mechanism_list, unsigned long* count) {
  return Guarded([&] { return C_GetMechanismListImpl(slot_id, mechanism_list, count); });
}
R7K_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) {
  return Guarded([&] { return C_GetMechanismInfoImpl(slot_id, type, info); });
}
R7K_EXPORT CK_RV C_InitToken(CK_SLOT_ID slot_id, unsigned char* pin, unsigned long pin_len, unsigned char* label) {
  return Guarded([&] { return C_InitTokenImpl(slot_id, pin, pin_len, label); });
}
R7K_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE session, unsigned char* pin, unsigned long pin_len) {
  return Guarded([&] { return C_InitPINImpl(session, pin, pin_len); });
}
R7K_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE session, unsigned char* old_pin, unsigned long old_len,
                          unsigned char* new_pin, unsigned long new_len) {
  return Guarded([&] { return C_SetPINImpl(session, old_pin, old_len, new_pin, new_len); });
}
R7K_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                               CK_SESSION_HANDLE* session) {
  return Guarded([&] { return C_OpenSessionImpl(slot_id, flags, application, notify, session); });
}
R7K_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE session) {
  return Guarded([&] { return C_CloseSessionImpl(session); });
}
R7K_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slot_id) {
  return Guarded([&] { return C_CloseAllSessionsImpl(slot_id); });
}
R7K_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info) {
  return Guarded([&] { return C_GetSessionInfoImpl(session, info); });
}
R7K_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE session, unsigned char* operation_state,
                                     unsigned long* operation_state_len) {
  // Answered directly, outside Guarded. The constant return cannot throw or touch the device, and
  // no argument is looked at.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
R7K_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE session, unsigned char* operation_state,
                                     unsigned long operation_state_len, CK_OBJECT_HANDLE encryption_key,
                                     CK_OBJECT_HANDLE authentiation_key) {
  // Answered the same way as C_GetOperationState. Neither key handle is looked at.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
// user_type and the PIN bytes pass through as given. A code such as CKR_PIN_INCORRECT is not one
// of IsDeviceFailure's codes, so it survives Caught unchanged.
R7K_EXPORT CK_RV C_Login(CK_SESSION_HANDLE session, CK_USER_TYPE user_type, unsigned char* pin, unsigned long pin_len) {
  return Guarded([&] { return C_LoginImpl(session, user_type, pin, pin_len); });
}
R7K_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE session) {
  return Guarded([&] { return C_LogoutImpl(session); });
}
R7K_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, unsigned long count,
                                CK_OBJECT_HANDLE* object) {
  return Guarded([&] { return C_CreateObjectImpl(session, templ, count, object); });
}
R7K_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                              unsigned long count, CK_OBJECT_HANDLE* new_object) {
  return Guarded([&] { return C_CopyObjectImpl(session, object, templ, count, new_object); });
}
R7K_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return Guarded([&] { return C_DestroyObjectImpl(session, object); });
}
R7K_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, unsigned long* size) {
  return Guarded([&] { return C_GetObjectSizeImpl(session, object, size); });
}
R7K_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                                     unsigned long count) {
  return Guarded([&] { return C_GetAttributeValueImpl(session, object, templ, count); });
}
R7K_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                                     unsigned long count) {
  return Guarded([&] { return C_SetAttributeValueImpl(session, object, templ, count); });
}
R7K_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, unsigned long count) {
  return Guarded([&] { return C_FindObjectsInitImpl(session, templ, count); });
}
// The object buffer and count pointers pass through. This layer puts no bound on max_object_count.
R7K_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* object, unsigned long max_object_count,
                               unsigned long* object_count) {
  return Guarded([&] { return C_FindObjectsImpl(session, object, max_object_count, object_count); });
}
R7K_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE session) {
  return Guarded([&] { return C_FindObjectsFinalImpl(session); });
}
// Each Init call and each operation call is a separate export with its own Caught. A removal
// during C_Encrypt is therefore judged by that call alone.
R7K_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Guarded([&] { return C_EncryptInitImpl(session, mechanism, key); });
}
// A size query and the real call each run a fresh wrapper, and the length pointer is passed on
// unchanged.
R7K_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                           unsigned char* encrypted_data, unsigned long* encrypted_data_len) {
  return Guarded([&] { return C_EncryptImpl(session, data, data_len, encrypted_data, encrypted_data_len); });
}
R7K_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len,
                                 unsigned char* encrypted_part, unsigned long* encrypted_part_len) {
  return Guarded([&] { return C_EncryptUpdateImpl(session, part, part_len, encrypted_part, encrypted_part_len); });
}
R7K_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, unsigned char* last_encrypted_part,
                                unsigned long* last_encrypted_part_len) {
  return Guarded([&] { return C_EncryptFinalImpl(session, last_encrypted_part, last_encrypted_part_len); });
}
R7K_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Guarded([&] { return C_DecryptInitImpl(session, mechanism, key); });
}
R7K_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE session, unsigned char* encrypted_data, unsigned long encrypted_data_len,
                           unsigned char* data, unsigned long* data_len) {
  return Guarded([&] { return C_DecryptImpl(session, encrypted_data, encrypted_data_len, data, data_len); });
}
R7K_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE session, unsigned char* encrypted_part,
                                 unsigned long encrypted_part_len, unsigned char* part, unsigned long* part_len) {
  return Guarded([&] { return C_DecryptUpdateImpl(session, encrypted_part, encrypted_part_len, part, part_len); });
}
R7K_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, unsigned char* last_part, unsigned long* last_part_len) {
  return Guarded([&] { return C_DecryptFinalImpl(session, last_part, last_part_len); });
}
R7K_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
  return Guarded([&] { return C_DigestInitImpl(session, mechanism); });
}
R7K_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len, unsigned char* digest,
                          unsigned long* digest_len) {
  return Guarded([&] { return C_DigestImpl(session, data, data_len, digest, digest_len); });
}
R7K_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len) {
  return Guarded([&] { return C_DigestUpdateImpl(session, part, part_len); });
}
// Answered without any session check, so even an invalid handle gets CKR_FUNCTION_NOT_SUPPORTED.
R7K_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) { return CKR_FUNCTION_NOT_SUPPORTED; }
R7K_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE session, unsigned char* digest, unsigned long* digest_len) {
  return Guarded([&] { return C_DigestFinalImpl(session, digest, digest_len); });
}
R7K_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Guarded([&] { return C_SignInitImpl(session, mechanism, key); });
}
R7K_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                        unsigned char* signature, unsigned long* signature_len) {
  return Guarded([&] { return C_SignImpl(session, data, data_len, signature, signature_len); });
}
R7K_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len) {
  return Guarded([&] { return C_SignUpdateImpl(session, part, part_len); });
}
R7K_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE session, unsigned char* signature, unsigned long* signature_len) {
  return Guarded([&] { return C_SignFinalImpl(session, signature, signature_len); });
}
R7K_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Guarded([&] { return C_SignRecoverInitImpl(session, mechanism, key); });
}
R7K_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                               unsigned char* signature, unsigned long* signature_len) {
  return Guarded([&] { return C_SignRecoverImpl(session, data, data_len, signature, signature_len); });
}
R7K_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Guarded([&] { return C_VerifyInitImpl(session, mechanism, key); });
}
// signature_len is a value here, not a pointer. CKR_SIGNATURE_INVALID is not one of
// IsDeviceFailure's codes, so it is never replaced by CKR_DEVICE_REMOVED.
R7K_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                          unsigned char* signature, unsigned long signature_len) {
  return Guarded([&] { return C_VerifyImpl(session, data, data_len, signature, signature_len); });
}
R7K_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len) {
  return Guarded([&] { return C_VerifyUpdateImpl(session, part, part_len); });
}
R7K_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, unsigned char* signature, unsigned long signature_len) {
  return Guarded([&] { return C_VerifyFinalImpl(session, signature, signature_len); });
}
R7K_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
  return Guarded([&] { return C_VerifyRecoverInitImpl(session, mechanism, key); });
}
R7K_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE session, unsigned char* signature, unsigned long signature_len,
                                 unsigned char* data, unsigned long* data_len) {
  return Guarded([&] { return C_VerifyRecoverImpl(session, signature, signature_len, data, data_len); });
}
R7K_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len,
                                       unsigned char* encrypted_part, unsigned long* encrypted_part_len) {
  // The four dual-function updates answer CKR_FUNCTION_NOT_SUPPORTED for any arguments. Callers
  // need the separate single-operation calls instead.
  return CKR_FUNCTION_NOT_SUPPORTED;
}
R7K_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE session, unsigned char* encrypted_part,
                                       unsigned long encrypted_part_len, unsigned char* part, unsigned long* part_len) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
R7K_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len,
                                     unsigned char* encrypted_part, unsigned long* encrypted_part_len) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
R7K_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE session, unsigned char* encrypted_part,
                                       unsigned long encrypted_part_len, unsigned char* part, unsigned long* part_len) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}
R7K_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                               unsigned long count, CK_OBJECT_HANDLE* key) {
  return Guarded([&] { return C_GenerateKeyImpl(session, mechanism, templ, count, key); });
}
R7K_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                                   CK_ATTRIBUTE_PTR public_key_template, unsigned long public_key_attribute_count,
                                   CK_ATTRIBUTE_PTR private_key_template, unsigned long private_key_attribute_count,
                                   CK_OBJECT_HANDLE* public_key, CK_OBJECT_HANDLE* private_key) {
  // All eight arguments go through unchanged. The output handles are filled, if at all, by the
  // implementation.
  return Guarded([&] {
    return C_GenerateKeyPairImpl(session, mechanism, public_key_template, public_key_attribute_count,
                                 private_key_template, private_key_attribute_count, public_key, private_key);
  });
}
// Both key handles and the output buffer and length pass to the implementation unchanged.
R7K_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
                           CK_OBJECT_HANDLE key, unsigned char* wrapped_key, unsigned long* wrapped_key_len) {
  return Guarded([&] { return C_WrapKeyImpl(session, mechanism, wrapping_key, key, wrapped_key, wrapped_key_len); });
}
R7K_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping_key,
                             unsigned char* wrapped_key, unsigned long wrapped_key_len, CK_ATTRIBUTE_PTR templ,
                             unsigned long attribute_count, CK_OBJECT_HANDLE* key) {
  return Guarded([&] {
    return C_UnwrapKeyImpl(session, mechanism, unwrapping_key, wrapped_key, wrapped_key_len, templ, attribute_count,
                           key);
  });
}
R7K_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                             CK_ATTRIBUTE_PTR templ, unsigned long attribute_count, CK_OBJECT_HANDLE* key) {
  return Guarded([&] { return C_DeriveKeyImpl(session, mechanism, base_key, templ, attribute_count, key); });
}
R7K_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE session, unsigned char* seed, unsigned long seed_len);
R7K_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, unsigned char* random_data, unsigned long random_len) {
  // Checked before Guarded, so a null buffer or zero length answers CKR_ARGUMENTS_BAD without the
  // body running, whatever the session handle.
  if (!random_data || random_len == 0) return CKR_ARGUMENTS_BAD;
  return Guarded([&] { return GenerateRandomBody(session, random_data, random_len); });
}
// These two answer for any handle, valid or not, without entering Guarded.
R7K_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE session) { return CKR_FUNCTION_NOT_SUPPORTED; }
R7K_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE session) { return CKR_FUNCTION_NOT_SUPPORTED; }
R7K_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  // Unlike the unsupported functions, this one runs through Guarded. A removal seen while it waits
  // can turn a device failure code into CKR_DEVICE_REMOVED.
  return Guarded([&] { return C_WaitForSlotEventImpl(flags, slot, reserved); });
}

// Accepts and ignores any seed and session, including a null seed or an unknown handle, and
// answers CKR_OK without entering Guarded.
R7K_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE session, unsigned char* seed, unsigned long seed_len) { return CKR_OK; }

namespace {
// The entries must follow the member order of CK_FUNCTION_LIST after its version field, because
// callers reach each function by its position in the struct. {2, 20} is the Cryptoki version
// reported, major then minor.
const CK_FUNCTION_LIST kFunctionList = {
    {2, 20},
    C_Initialize,
    C_Finalize,
    C_GetInfo,
    C_GetFunctionList,
    C_GetSlotList,
    C_GetSlotInfo,
    C_GetTokenInfo,
    C_GetMechanismList,
    C_GetMechanismInfo,
    C_InitToken,
    C_InitPIN,
    C_SetPIN,
    C_OpenSession,
    C_CloseSession,
    C_CloseAllSessions,
    C_GetSessionInfo,
    C_GetOperationState,
    C_SetOperationState,
    C_Login,
    C_Logout,
    C_CreateObject,
    C_CopyObject,
    C_DestroyObject,
    C_GetObjectSize,
    C_GetAttributeValue,
    C_SetAttributeValue,
    C_FindObjectsInit,
    C_FindObjects,
    C_FindObjectsFinal,
    C_EncryptInit,
    C_Encrypt,
    C_EncryptUpdate,
    C_EncryptFinal,
    C_DecryptInit,
    C_Decrypt,
    C_DecryptUpdate,
    C_DecryptFinal,
    C_DigestInit,
    C_Digest,
    C_DigestUpdate,
    C_DigestKey,
    C_DigestFinal,
    C_SignInit,
    C_Sign,
    C_SignUpdate,
    C_SignFinal,
    C_SignRecoverInit,
    C_SignRecover,
    C_VerifyInit,
    C_Verify,
    C_VerifyUpdate,
    C_VerifyFinal,
    C_VerifyRecoverInit,
    C_VerifyRecover,
    C_DigestEncryptUpdate,
    C_DecryptDigestUpdate,
    C_SignEncryptUpdate,
    C_DecryptVerifyUpdate,
    C_GenerateKey,
    C_GenerateKeyPair,
    C_WrapKey,
    C_UnwrapKey,
    C_DeriveKey,
    C_SeedRandom,
    C_GenerateRandom,
    C_GetFunctionStatus,
    C_CancelFunction,
    C_WaitForSlotEvent,
};
}  // namespace

// Not wrapped: it takes no lock, touches no device and checks no initialization state.
R7K_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR function_list) {
  // A null destination is the only failure.
  if (!function_list) return CKR_ARGUMENTS_BAD;
  // The list lives in read-only memory, so every caller receives it whole.
  *function_list = const_cast<CK_FUNCTION_LIST_PTR>(&kFunctionList);
  return CKR_OK;
}
// The vendor list: one constant table; like C_GetFunctionList it needs no C_Initialize.
R7K_EXPORT CK_RV E_GetAuxFunctionList(void** aux_list) {
  // Passed through Guarded like the standard calls, so the same exception, lock and removal
  // mapping applies. aux_list itself is checked, if at all, by GetAuxFunctionListImpl.
  return Guarded([&] { return GetAuxFunctionListImpl(aux_list); });
}
