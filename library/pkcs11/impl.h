/*
 * Declares, inside namespace r7k, the function that does the work for each PKCS#11 entry point,
 * plus the detailed slot-event wait, the auxiliary function list, a key-template check and the
 * random-number body. The definitions live in several sources. The session functions find the
 * session of a handle and lock its slot through LockSessionSlot, then hand the work to CSession.
 * C_InitializeImpl and C_FinalizeImpl keep an initialisation count under the library state's lock.
 */
#pragma once
// The implementation function behind each wrapped export: same arguments, same result.
#include "runtime/pkcs11_types.h"

namespace r7k {

// Accepts a null pointer or an all-zero CK_C_INITIALIZE_ARGS; otherwise pReserved must be null and
// the four mutex callbacks all set or all null. The arguments are checked only until one call
// passes them. While initialised, any further call returns CKR_CRYPTOKI_ALREADY_INITIALIZED
// whatever it passes, and CKR_FUNCTION_FAILED comes back when the library context did not start.
CK_RV C_InitializeImpl(void* init_args);
// Returns CKR_ARGUMENTS_BAD for a non-null argument and CKR_OK during library shutdown. Otherwise
// the slot manager is finalised before the count drops under the lock, so of two racing calls both
// finalise slots but only the first decrements; the second gets CKR_CRYPTOKI_NOT_INITIALIZED.
CK_RV C_FinalizeImpl(void* reserved);
// Needs an initialised library, then a non-null info; fills Cryptoki version 2.20, library version
// 1.20, zero flags, and blank-padded manufacturer and description fields.
CK_RV C_GetInfoImpl(CK_INFO_PTR info);
CK_RV C_GetSlotListImpl(unsigned char token_present, CK_SLOT_ID* slot_list, unsigned long* count);
CK_RV C_GetSlotInfoImpl(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info);
CK_RV C_GetTokenInfoImpl(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info);
CK_RV C_GetMechanismListImpl(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE* mechanism_list, unsigned long* count);
CK_RV C_GetMechanismInfoImpl(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
CK_RV C_InitTokenImpl(CK_SLOT_ID slot_id, unsigned char* pin, unsigned long pin_len, unsigned char* label);
CK_RV C_InitPINImpl(CK_SESSION_HANDLE session, unsigned char* pin, unsigned long pin_len);
CK_RV C_SetPINImpl(CK_SESSION_HANDLE session, unsigned char* old_pin, unsigned long old_len, unsigned char* new_pin,
                   unsigned long new_len);
CK_RV C_OpenSessionImpl(CK_SLOT_ID slot_id, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                        CK_SESSION_HANDLE* session);
CK_RV C_CloseSessionImpl(CK_SESSION_HANDLE session);
CK_RV C_CloseAllSessionsImpl(CK_SLOT_ID slot_id);
CK_RV C_GetSessionInfoImpl(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
CK_RV C_LoginImpl(CK_SESSION_HANDLE session, CK_USER_TYPE user_type, unsigned char* pin, unsigned long pin_len);
CK_RV C_LogoutImpl(CK_SESSION_HANDLE session);
CK_RV C_CreateObjectImpl(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, unsigned long count,
                         CK_OBJECT_HANDLE* object);
// Returns CKR_FUNCTION_NOT_SUPPORTED and reads none of its arguments.
CK_RV C_CopyObjectImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ, unsigned long count,
                       CK_OBJECT_HANDLE* new_object);
CK_RV C_DestroyObjectImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
// Like C_CopyObjectImpl, answers CKR_FUNCTION_NOT_SUPPORTED without reading its arguments.
CK_RV C_GetObjectSizeImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, unsigned long* size);
CK_RV C_GetAttributeValueImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                              unsigned long count);
CK_RV C_SetAttributeValueImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                              unsigned long count);
CK_RV C_FindObjectsInitImpl(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, unsigned long count);
CK_RV C_FindObjectsImpl(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* object, unsigned long max_object_count,
                        unsigned long* object_count);
CK_RV C_FindObjectsFinalImpl(CK_SESSION_HANDLE session);
// The encryption functions apply no login or role rule: with a valid handle, the session alone
// decides the result.
CK_RV C_EncryptInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV C_EncryptImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                    unsigned char* encrypted_data, unsigned long* encrypted_data_len);
CK_RV C_EncryptUpdateImpl(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len,
                          unsigned char* encrypted_part, unsigned long* encrypted_part_len);
CK_RV C_EncryptFinalImpl(CK_SESSION_HANDLE session, unsigned char* last_encrypted_part,
                         unsigned long* last_encrypted_part_len);
// Looks the key up first, refreshing the slot's objects unless it is a session object, then
// applies the role rule to the key's CKA_TOKEN. A key-lookup error wins over a role error.
CK_RV C_DecryptInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
// Demands a user login whatever key the init accepted; the update and final steps check no role.
CK_RV C_DecryptImpl(CK_SESSION_HANDLE session, unsigned char* encrypted_data, unsigned long encrypted_data_len,
                    unsigned char* data, unsigned long* data_len);
CK_RV C_DecryptUpdateImpl(CK_SESSION_HANDLE session, unsigned char* encrypted_part, unsigned long encrypted_part_len,
                          unsigned char* part, unsigned long* part_len);
CK_RV C_DecryptFinalImpl(CK_SESSION_HANDLE session, unsigned char* last_part, unsigned long* last_part_len);
CK_RV C_DigestInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
CK_RV C_DigestImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len, unsigned char* digest,
                   unsigned long* digest_len);
CK_RV C_DigestUpdateImpl(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len);
CK_RV C_DigestFinalImpl(CK_SESSION_HANDLE session, unsigned char* digest, unsigned long* digest_len);
// Same order of checks as C_DecryptInitImpl: key lookup first, then the role rule by CKA_TOKEN.
CK_RV C_SignInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV C_SignImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len, unsigned char* signature,
                 unsigned long* signature_len);
CK_RV C_SignUpdateImpl(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len);
CK_RV C_SignFinalImpl(CK_SESSION_HANDLE session, unsigned char* signature, unsigned long* signature_len);
// Unlike C_SignInitImpl, neither looks the key up nor applies a role rule before the session
// starts the operation.
CK_RV C_SignRecoverInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV C_SignRecoverImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                        unsigned char* signature, unsigned long* signature_len);
// Verification, with or without recovery, applies no role rule at any step.
CK_RV C_VerifyInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV C_VerifyImpl(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len, unsigned char* signature,
                   unsigned long signature_len);
CK_RV C_VerifyUpdateImpl(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len);
CK_RV C_VerifyFinalImpl(CK_SESSION_HANDLE session, unsigned char* signature, unsigned long signature_len);
CK_RV C_VerifyRecoverInitImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV C_VerifyRecoverImpl(CK_SESSION_HANDLE session, unsigned char* signature, unsigned long signature_len,
                          unsigned char* data, unsigned long* data_len);
CK_RV C_GenerateKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                        unsigned long count, CK_OBJECT_HANDLE* key);
CK_RV C_GenerateKeyPairImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR public_key_template,
                            unsigned long public_key_attribute_count, CK_ATTRIBUTE_PTR private_key_template,
                            unsigned long private_key_attribute_count, CK_OBJECT_HANDLE* public_key,
                            CK_OBJECT_HANDLE* private_key);
CK_RV C_WrapKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
                    CK_OBJECT_HANDLE key, unsigned char* wrapped_key, unsigned long* wrapped_key_len);
CK_RV C_UnwrapKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE unwrapping_key,
                      unsigned char* wrapped_key, unsigned long wrapped_key_len, CK_ATTRIBUTE_PTR templ,
                      unsigned long attribute_count, CK_OBJECT_HANDLE* key);
CK_RV C_DeriveKeyImpl(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                      CK_ATTRIBUTE_PTR templ, unsigned long attribute_count, CK_OBJECT_HANDLE* key);
CK_RV C_WaitForSlotEventImpl(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved);
// The detailed slot-event wait of the auxiliary function list.
CK_RV WaitForSlotEventExImpl(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event_code, CK_ULONG* event_value,
                             void* reserved);

// The body of C_GenerateRandom inside its catch-all, after the argument check.
CK_RV GetAuxFunctionListImpl(void** list);
// The wrap (or unwrap) template of `key` against the attributes of `other`: every entry must be
// there with the same value (CKR_OBJECT_HANDLE_INVALID otherwise); no template or an empty one passes.
CK_RV CheckKeyTemplate(const class Obj_base* key, const class Obj_base* other, bool wrapping);
// Checks initialisation before taking the slot lock, then the token's presence. Returns
// CKR_GENERAL_ERROR if the slot has no token device; otherwise returns the device's own result.
CK_RV GenerateRandomBody(CK_SESSION_HANDLE session, unsigned char* random_data, unsigned long random_len);

}  // namespace r7k
