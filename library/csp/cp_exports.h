/*
 * These are C-linkage prototypes of every function defined with R7K_CSP_EXPORT in cp_exports.cpp
 * and csp_cert_store_exports.cpp. The using declarations lift the r7k::capi types into global
 * scope so the prototypes match those definitions. Each definition returns through CspFrame, which
 * sets the thread's last error on every return. The error reason is therefore meaningful only
 * after a kFalse.
 */
#pragma once
// The provider's exported entry points, for programs that link the library directly (tests, the
// host stand-in in process). A host loads them by name from the module.
#include "platform/capi.h"

extern "C" {
using r7k::capi::ALG_ID;
using r7k::capi::BOOL;
using r7k::capi::BYTE;
using r7k::capi::DWORD;
using r7k::capi::HCERTSTORE;
using r7k::capi::HCRYPTHASH;
using r7k::capi::HCRYPTKEY;
using r7k::capi::HCRYPTPROV;
using r7k::capi::LPCSTR;
using r7k::capi::VTableProvStruc;

// On failure the handle drawn for the call is released, and *phProv, when given, becomes
// 0xFFFFFFFF.
BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, VTableProvStruc* pVTable);
// The handle is released in every case, even when the lock or the token check fails. The result
// reports only whether the session keys were let go.
BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                 HCRYPTKEY* phKey);
BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags, BYTE* pbData,
                 DWORD* pdwDataLen);
BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash);
// A null pbData is accepted only with cbDataLen 0. Only an HMAC, or an unknown hash handle,
// refreshes the token first.
BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags);
BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, const char16_t* szDescription, DWORD dwFlags,
                BYTE* pbSignature, DWORD* pdwSigLen);
// This call, GetHashParam, DestroyHash and VerifySignature run lookup-only: no slot lock is taken
// and the token is not refreshed.
BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags);
BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags);
BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey,
                       const char16_t* szDescription, DWORD dwFlags);
BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen, DWORD cbBufLen);
BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
               DWORD* pdwDataLen);
// A null pbBuffer fails even when dwLen is 0, and the context must exist.
BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer);
// Always fails with E_NOTIMPL.
BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags);
DWORD R7K_GetLastError();
// The certificate store answered by PP_USER_CERTSTORE.
BOOL R7K_CertStoreCount(HCERTSTORE store, DWORD* count);
// If either buffer is short, both sizes are reported and nothing is written. An index past the
// count fails with ERROR_NO_MORE_ITEMS.
BOOL R7K_CertStoreGet(HCERTSTORE store, DWORD index, BYTE* der, DWORD* derLen, char16_t* container,
                      DWORD* containerChars, DWORD* keySpec);
// Frees the store and forgets its handle, so closing the same handle a second time fails with
// ERROR_INVALID_HANDLE.
BOOL R7K_CertStoreClose(HCERTSTORE store);
}
