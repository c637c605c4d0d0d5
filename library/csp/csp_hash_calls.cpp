// The hash calls of the provider context: making, feeding, reading and dropping its hash objects.
//
// CreateHash and HashData run under the call's slot lock (an HMAC reads its key object from the
// slot); the parameter calls and DestroyHash run without it and touch only the host's hash objects.
#include <algorithm>
#include <cstring>
#include <new>

#include "csp/csp_context.h"
#include "csp/csp_hash.h"
#include "pkcs11/slot.h"

namespace r7k {

using namespace capi;

namespace {

void StoreLe32(BYTE* out, uint32_t v) {
  out[0] = static_cast<BYTE>(v);
  out[1] = static_cast<BYTE>(v >> 8);
  out[2] = static_cast<BYTE>(v >> 16);
  out[3] = static_cast<BYTE>(v >> 24);
}

}  // namespace

CCspHash* CCspContext::FindHash(HCRYPTHASH hHash) const {
  if (hHash == 0) return nullptr;
  for (const std::unique_ptr<CCspHash>& h : m_hashes) {
    if (h->Handle() == hHash) return h.get();
  }
  return nullptr;
}

BOOL CCspContext::CreateHash(ALG_ID algId, HCRYPTKEY hKey, DWORD /*dwFlags*/, HCRYPTHASH* phHash) {
  if (phHash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::unique_ptr<CCspHash> hash(new (std::nothrow) CCspHash);
  if (!hash) return Fail(NTE_NO_MEMORY);
  // Whatever Create found wrong, the caller learns only that no hash was made.
  if (!hash->Create(algId, hKey, Slot())) {
    hash->Invalidate();
    return Fail(NTE_FAIL);
  }
  if (!hash->IsHmac() && !hash->Reset()) return Fail(NTE_FAIL);
  const HCRYPTHASH handle = hash->Handle();
  m_hashes.push_back(std::move(hash));
  *phHash = handle;
  return kTrue;
}

BOOL CCspContext::HashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD /*dwFlags*/) {
  if (pbData == nullptr && cbDataLen != 0) return Fail(ERROR_INVALID_PARAMETER);
  CCspHash* hash = FindHash(hHash);
  if (hash == nullptr) return Fail(NTE_BAD_UID);
  if (hash->IsHmac()) return hash->ComputeHmac(pbData, cbDataLen, Slot());
  return hash->HashData(pbData, cbDataLen);
}

BOOL CCspContext::SetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/) {
  if (pbData == nullptr && (dwParam == HP_HASHVAL || dwParam == HP_HMAC_INFO)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  CCspHash* hash = FindHash(hHash);
  if (hash == nullptr) return Fail(NTE_BAD_UID);
  switch (dwParam) {
    case HP_HASHVAL: return hash->SetValue(pbData);
    case HP_HMAC_INFO: {
      // The caller's structure may sit at any alignment.
      HMAC_INFO info;
      std::memcpy(&info, pbData, sizeof info);
      return hash->SetHmacInfo(info);
    }
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CCspContext::GetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD /*dwFlags*/) {
  if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  CCspHash* hash = FindHash(hHash);
  if (hash == nullptr) return Fail(NTE_BAD_UID);
  DWORD size = 0;
  switch (dwParam) {
    case HP_ALGID:
    case HP_HASHSIZE: size = 4; break;
    case HP_HASHVAL: size = hash->Length(); break;
    default: return Fail(NTE_BAD_TYPE);
  }
  if (pbData == nullptr) {
    *pdwDataLen = size;
    return kTrue;
  }
  if (*pdwDataLen < size) {
    *pdwDataLen = size;
    return Fail(ERROR_MORE_DATA);
  }
  switch (dwParam) {
    case HP_ALGID: StoreLe32(pbData, hash->AlgId()); break;
    case HP_HASHSIZE: StoreLe32(pbData, hash->Length()); break;
    default:
      if (!hash->GetValue(pbData)) return kFalse;
      break;
  }
  *pdwDataLen = size;
  return kTrue;
}

BOOL CCspContext::DestroyHash(HCRYPTHASH hHash) {
  CCspHash* hash = FindHash(hHash);
  if (hash == nullptr) return Fail(NTE_BAD_UID);
  hash->Invalidate();
  m_hashes.erase(std::find_if(m_hashes.begin(), m_hashes.end(),
                              [&](const std::unique_ptr<CCspHash>& h) { return h.get() == hash; }));
  return kTrue;
}

}  // namespace r7k
