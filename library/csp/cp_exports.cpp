// The provider's exported entry points. Every export runs inside one frame: no exception leaves
// the module (it becomes NTE_FAIL), and on every return the thread's last error is set from the
// provider's per-thread error code, which no call clears.
//
// Three kinds of call: a prepared call finds its context, takes the slot lock for the whole call
// and refreshes the token first (feeding a plain hash needs no token and skips the refresh); a
// lookup-only call finds its context and runs without the lock; the acquire has a frame of its own.
#include <cstdint>
#include <utility>

#include "csp/cp_exports.h"
#include "csp/cp_frame.h"
#include "csp/csp_context.h"
#include "csp/csp_hash.h"
#include "csp/csp_registry.h"
#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "platform/capi.h"
#include "platform/last_error.h"
#include "runtime/random.h"

using namespace r7k;
using namespace r7k::capi;

namespace {

CCspContextRegistry& Registry() { return GetLibraryContext().GetCspContextRegistry(); }

// The context of a handle. A handle exists only once the library context was built and
// initialised, so the lookup does without the construction lock when the context is there.
std::shared_ptr<CCspContext> FindContext(HCRYPTPROV hProv) {
  CLibraryContext* library = ExistingLibraryContext();
  if (library == nullptr || !LibraryContextInitStarted()) library = &GetLibraryContext();
  return library->GetCspContextRegistry().Find(hProv);
}

// The preparation of a prepared call, then the method with the call's slot lock held. The token is
// refreshed first unless `needsToken` (asked with the lock held) says the call works on the host
// alone.
template <typename NeedsToken, typename F>
BOOL PreparedIf(HCRYPTPROV hProv, NeedsToken&& needsToken, F&& method) {
  std::shared_ptr<CCspContext> context = FindContext(hProv);
  if (!context) return Fail(NTE_BAD_UID);
  CSlotHold hold(context->Slot());
  if (hold.Slot() != nullptr) {
    if (!hold.Lock()) return Fail(NTE_BAD_UID);
    if (needsToken(*context) && hold.Slot()->IsTokenPresent() && hold.Slot()->CheckTokenPresent() != CKR_OK) {
      return Fail(NTE_FAIL);
    }
  }
  context->SetHold(&hold);
  struct Clear {
    CCspContext& c;
    ~Clear() { c.SetHold(nullptr); }
  } clear{*context};
  return method(*context);
}

bool AlwaysNeedsToken(CCspContext&) { return true; }

template <typename F>
BOOL Prepared(HCRYPTPROV hProv, F&& method) {
  return PreparedIf(hProv, AlwaysNeedsToken, std::forward<F>(method));
}

template <typename F>
BOOL LookupOnly(HCRYPTPROV hProv, F&& method) {
  std::shared_ptr<CCspContext> context = FindContext(hProv);
  if (!context) return Fail(NTE_BAD_UID);
  return method(*context);
}

}  // namespace

R7K_CSP_EXPORT BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, VTableProvStruc* pVTable) {
  return CspFrame([&]() -> BOOL {
    std::shared_ptr<CCspContext> context = Registry().Create();
    if (!context) return Fail(NTE_FAIL);
    if (context->AcquireContext(phProv, pszContainer, dwFlags, pVTable)) return kTrue;
    // The handle drawn for this call dies with it, whether or not the caller gave a place for it.
    Registry().Release(context->Handle());
    if (phProv != nullptr) *phProv = 0xFFFFFFFFu;
    return kFalse;
  });
}

R7K_CSP_EXPORT BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  return CspFrame([&]() -> BOOL {
    std::shared_ptr<CCspContext> context = FindContext(hProv);
    if (!context) return Fail(NTE_BAD_UID);
    BOOL result = kTrue;
    {
      CSlotHold hold(context->Slot());
      bool tokenChecked = true;
      if (hold.Slot() != nullptr) {
        if (!hold.Lock()) {
          result = Fail(NTE_BAD_UID);
        } else if (hold.Slot()->IsTokenPresent() && hold.Slot()->CheckTokenPresent() != CKR_OK) {
          tokenChecked = false;
          result = Fail(NTE_FAIL);
        }
      }
      // The session keys go under the lock whenever it could be taken.
      if ((hold.Slot() == nullptr || hold.Held()) && !context->ReleaseContext(dwFlags) && tokenChecked) {
        result = Fail(NTE_FAIL);
      }
    }
    // The handle goes in every case: the caller has nothing better to do than give it up.
    if (uint32_t rv = Registry().Release(hProv); rv != 0) return Fail(rv);
    return result;
  });
}

R7K_CSP_EXPORT BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  return CspFrame([&]() -> BOOL {
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) { return c.GetProvParam(dwParam, pbData, pdwDataLen, dwFlags); });
  });
}

R7K_CSP_EXPORT BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return CspFrame([&]() -> BOOL {
    return Prepared(hProv, [&](CCspContext& c) { return c.SetProvParam(dwParam, pbData, dwFlags); });
  });
}

R7K_CSP_EXPORT BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  return CspFrame([&]() -> BOOL {
    if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) { return c.GenKey(Algid, dwFlags, phKey); });
  });
}

R7K_CSP_EXPORT BOOL CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
  return CspFrame([&]() -> BOOL {
    if (phKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) { return c.DeriveKey(Algid, hBaseData, dwFlags, phKey); });
  });
}

R7K_CSP_EXPORT BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  return CspFrame([&]() -> BOOL { return Prepared(hProv, [&](CCspContext& c) { return c.DestroyKey(hKey); }); });
}

R7K_CSP_EXPORT BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  return CspFrame([&]() -> BOOL {
    if (phUserKey == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) { return c.GetUserKey(dwKeySpec, phUserKey); });
  });
}

R7K_CSP_EXPORT BOOL CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                                HCRYPTKEY* phKey) {
  return CspFrame([&]() -> BOOL {
    if (phKey == nullptr || pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) { return c.ImportKey(pbData, cbDataLen, hPubKey, dwFlags, phKey); });
  });
}

R7K_CSP_EXPORT BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                                BYTE* pbData, DWORD* pdwDataLen) {
  return CspFrame([&]() -> BOOL {
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(
        hProv, [&](CCspContext& c) { return c.ExportKey(hKey, hPubKey, dwBlobType, dwFlags, pbData, pdwDataLen); });
  });
}

R7K_CSP_EXPORT BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                  DWORD dwFlags) {
  return CspFrame([&]() -> BOOL {
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) { return c.GetKeyParam(hKey, dwParam, pbData, pdwDataLen, dwFlags); });
  });
}

R7K_CSP_EXPORT BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  return CspFrame([&]() -> BOOL {
    if (pbData == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) { return c.SetKeyParam(hKey, dwParam, pbData, dwFlags); });
  });
}

R7K_CSP_EXPORT BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  return CspFrame([&]() -> BOOL {
    if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) { return c.CreateHash(Algid, hKey, dwFlags, phHash); });
  });
}

R7K_CSP_EXPORT BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
  return CspFrame([&]() -> BOOL {
    if (pbData == nullptr && cbDataLen != 0) return Fail(ERROR_INVALID_PARAMETER);
    // A plain hash digests on the host: only an HMAC reads a key object of the token.
    auto hmac = [&](CCspContext& c) {
      const CCspHash* hash = c.FindHash(hHash);
      return hash == nullptr || hash->IsHmac();
    };
    return PreparedIf(hProv, hmac, [&](CCspContext& c) { return c.HashData(hHash, pbData, cbDataLen, dwFlags); });
  });
}

R7K_CSP_EXPORT BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, const char16_t* szDescription,
                               DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
  return CspFrame([&]() -> BOOL {
    if (pdwSigLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) {
      return c.SignHash(hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pdwSigLen);
    });
  });
}

R7K_CSP_EXPORT BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                   DWORD dwFlags) {
  return CspFrame([&]() -> BOOL {
    if (pbData == nullptr && (dwParam == HP_HASHVAL || dwParam == HP_HMAC_INFO)) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    return LookupOnly(hProv, [&](CCspContext& c) { return c.SetHashParam(hHash, dwParam, pbData, dwFlags); });
  });
}

R7K_CSP_EXPORT BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                                   DWORD dwFlags) {
  return CspFrame([&]() -> BOOL {
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return LookupOnly(hProv,
                      [&](CCspContext& c) { return c.GetHashParam(hHash, dwParam, pbData, pdwDataLen, dwFlags); });
  });
}

R7K_CSP_EXPORT BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  return CspFrame([&]() -> BOOL { return LookupOnly(hProv, [&](CCspContext& c) { return c.DestroyHash(hHash); }); });
}

R7K_CSP_EXPORT BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                                      HCRYPTKEY hPubKey, const char16_t* szDescription, DWORD dwFlags) {
  return CspFrame([&]() -> BOOL {
    if (pbSignature == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return LookupOnly(hProv, [&](CCspContext& c) {
      return c.VerifySignature(hHash, pbSignature, cbSigLen, hPubKey, szDescription, dwFlags);
    });
  });
}

R7K_CSP_EXPORT BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                              BYTE* pbData, DWORD* pdwDataLen, DWORD cbBufLen) {
  return CspFrame([&]() -> BOOL {
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(
        hProv, [&](CCspContext& c) { return c.Encrypt(hKey, hHash, fFinal, dwFlags, pbData, pdwDataLen, cbBufLen); });
  });
}

R7K_CSP_EXPORT BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                              BYTE* pbData, DWORD* pdwDataLen) {
  return CspFrame([&]() -> BOOL {
    if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return Prepared(hProv, [&](CCspContext& c) { return c.Decrypt(hKey, hHash, fFinal, dwFlags, pbData, pdwDataLen); });
  });
}

R7K_CSP_EXPORT BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  return CspFrame([&]() -> BOOL {
    return LookupOnly(hProv, [&](CCspContext&) -> BOOL {
      if (pbBuffer == nullptr) return Fail(ERROR_INVALID_PARAMETER);
      if (dwLen != 0 && RandomBytes(pbBuffer, dwLen) != dwLen) return Fail(NTE_FAIL);
      return kTrue;
    });
  });
}

R7K_CSP_EXPORT BOOL CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
  return CspFrame([&]() -> BOOL { return Fail(E_NOTIMPL); });
}

R7K_CSP_EXPORT DWORD R7K_GetLastError() { return platform::GetLastError(); }
