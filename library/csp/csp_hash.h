#pragma once
// A hash object of the provider: its algorithm, its state and value, and the digest (or HMAC) that
// computes it. Plain digests run on the host through the digest objects of the token library; an
// HMAC is computed on the host from the value of a secret-key object of the context's slot.
//
// Each failing operation stores its code with SetCspError and answers FALSE.
#include <cstdint>
#include <memory>

#include "pkcs11/digest_objects.h"
#include "platform/capi.h"
#include "runtime/pkcs11_types.h"

namespace r7k {

class CSlot;

// The life of a hash's value.
enum CspHashState : uint32_t {
  kHashNone = 0,     // invalidated (or never made)
  kHashCreated = 1,  // nothing hashed yet
  kHashData = 2,     // data taken
  kHashFixed = 3,    // the value is fixed: no more data
};

inline constexpr uint32_t kMaxHashValue = 64;
// The value of CALG_SSL3_SHAMD5 (MD5 and SHA-1 side by side), always set by the caller.
inline constexpr uint32_t kSsl3ShaMd5Length = 36;
inline constexpr uint32_t kHmacBlock = 64;

// The PKCS#1 v1.5 DigestInfo prefix of a hash that can be signed (SHA-1, MD5, MD2; empty for
// CALG_SSL3_SHAMD5); false for any other algorithm.
bool SignableHashPrefix(capi::ALG_ID algId, const uint8_t*& prefix, size_t& length);

class CCspHash {
 public:
  // Draws the hash's handle from a counter of the process: never 0, never given twice.
  CCspHash();
  virtual ~CCspHash();
  CCspHash(const CCspHash&) = delete;
  CCspHash& operator=(const CCspHash&) = delete;

  capi::HCRYPTHASH Handle() const { return m_handle; }
  capi::ALG_ID AlgId() const { return m_algId; }
  uint32_t Length() const { return m_length; }
  uint32_t State() const { return m_state; }
  bool IsHmac() const { return m_algId == capi::CALG_HMAC; }

  // Sets the hash up for an algorithm. An HMAC takes the handle of a secret-key object of `slot`
  // (the caller holds the slot's lock); any other algorithm wants `hKey` 0.
  capi::BOOL Create(capi::ALG_ID algId, capi::HCRYPTKEY hKey, CSlot* slot);
  // Restarts the digest (nothing to do for CALG_SSL3_SHAMD5 and an HMAC without its algorithm).
  capi::BOOL Reset();
  // Feeds the caller's bytes to the digest as they are.
  capi::BOOL HashData(const capi::BYTE* data, capi::DWORD length);
  // Fixes the value (finishing the digest) unless it is fixed already, and copies Length() bytes to
  // `out` when `out` is given (the caller sized it).
  capi::BOOL GetValue(capi::BYTE* out);
  // HP_HASHVAL: Length() bytes from `data` become the value.
  capi::BOOL SetValue(const capi::BYTE* data);
  // HP_HMAC_INFO: the inner algorithm (MD2, MD5 or SHA-1) and the caller's strings.
  capi::BOOL SetHmacInfo(const capi::HMAC_INFO& info);
  // The whole HMAC (RFC 2104, 64-byte block) over this one piece of data; the value is fixed.
  // The key object is read from `slot` (the caller holds its lock).
  capi::BOOL ComputeHmac(const capi::BYTE* data, capi::DWORD length, CSlot* slot);
  capi::BOOL Invalidate();

 private:
  const capi::HCRYPTHASH m_handle;
  capi::ALG_ID m_algId = 0;
  uint32_t m_length = 0;
  CK_MECHANISM_TYPE m_mechanism = 0;  // of an HMAC: the inner ALG_ID once set
  uint32_t m_state = kHashNone;
  uint8_t m_value[kMaxHashValue] = {};
  std::unique_ptr<CDigestBase> m_digest;
  CK_OBJECT_HANDLE m_hmacKeyHandle = 0;
  capi::HMAC_INFO m_hmacInfo{};
};

}  // namespace r7k
