// The provider's hash objects: the algorithms, the rules of their state, and the HMAC over a
// secret key of the slot.
#include "csp/csp_hash.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstring>
#include <optional>

#include "csp/csp_error.h"
#include "pkcs11/sign_operation.h"
#include "pkcs11/slot.h"

namespace r7k {

using namespace capi;

namespace {

// Hash handles of the whole process. 64 bits never run out, so a handle is never given twice and a
// stale handle can never name a newer hash.
std::atomic<uint64_t> g_nextHashHandle{1};

// The digest mechanism and value length of a plain hash algorithm; false for any other.
bool PlainHash(ALG_ID algId, CK_MECHANISM_TYPE& mechanism, uint32_t& length) {
  switch (algId) {
    case CALG_MD2:
      mechanism = CKM_MD2;
      length = 16;
      return true;
    case CALG_MD5:
      mechanism = CKM_MD5;
      length = 16;
      return true;
    case CALG_SHA1:
      mechanism = CKM_SHA_1;
      length = 20;
      return true;
    case CALG_SHA_256:
      mechanism = CKM_SHA256;
      length = 32;
      return true;
    case CALG_SHA_384:
      mechanism = CKM_SHA384;
      length = 48;
      return true;
    case CALG_SHA_512:
      mechanism = CKM_SHA512;
      length = 64;
      return true;
    default: return false;
  }
}

// The inner algorithms an HMAC may use.
bool HmacInnerHash(ALG_ID algId, CK_MECHANISM_TYPE& mechanism, uint32_t& length) {
  if (algId != CALG_MD2 && algId != CALG_MD5 && algId != CALG_SHA1) return false;
  return PlainHash(algId, mechanism, length);
}

bool IsHmacKeyType(CK_ULONG type) {
  return type == CKK_RC2 || type == CKK_RC4 || type == CKK_DES || type == CKK_DES3 || type == CKK_AES;
}

// Wipes a buffer of key material when it goes out of scope.
struct Wipe {
  void* p;
  size_t n;
  ~Wipe() { OPENSSL_cleanse(p, n); }
};

}  // namespace

bool SignableHashPrefix(ALG_ID algId, const uint8_t*& prefix, size_t& length) {
  prefix = nullptr;
  length = 0;
  switch (algId) {
    case CALG_SSL3_SHAMD5: return true;
    case CALG_MD2: prefix = DigestInfoPrefix(CKM_MD2, length); return prefix != nullptr;
    case CALG_MD5: prefix = DigestInfoPrefix(CKM_MD5, length); return prefix != nullptr;
    case CALG_SHA1: prefix = DigestInfoPrefix(CKM_SHA_1, length); return prefix != nullptr;
    default: return false;
  }
}

CCspHash::CCspHash() : m_handle(static_cast<HCRYPTHASH>(g_nextHashHandle.fetch_add(1))) {}

CCspHash::~CCspHash() { OPENSSL_cleanse(m_value, sizeof m_value); }

BOOL CCspHash::Create(ALG_ID algId, HCRYPTKEY hKey, CSlot* slot) {
  m_digest.reset();
  CK_MECHANISM_TYPE mechanism = 0;
  uint32_t length = 0;
  if (algId == CALG_HMAC) {
    if (hKey == kExchangePublicPseudoKey || hKey == kSignaturePublicPseudoKey) return Fail(ERROR_INVALID_PARAMETER);
    if (hKey == 0) return Fail(NTE_BAD_KEY);
    if (slot == nullptr) return Fail(NTE_BAD_UID);
    std::shared_ptr<Obj_base> key = slot->GetObjectByHandle(static_cast<CK_OBJECT_HANDLE>(hKey));
    const std::optional<CK_ULONG> type = key ? key->GetUlong(CKA_KEY_TYPE) : std::nullopt;
    if (!type) return Fail(NTE_BAD_KEY);
    if (!IsHmacKeyType(*type)) return Fail(ERROR_INVALID_PARAMETER);
    m_hmacKeyHandle = static_cast<CK_OBJECT_HANDLE>(hKey);
    // The inner algorithm, and with it the length and the digest, come with HP_HMAC_INFO.
  } else if (algId == CALG_SSL3_SHAMD5) {
    if (hKey != 0) return Fail(ERROR_INVALID_PARAMETER);
    length = kSsl3ShaMd5Length;
  } else if (PlainHash(algId, mechanism, length)) {
    if (hKey != 0) return Fail(ERROR_INVALID_PARAMETER);
    m_digest = CreateDigestObject(mechanism);
    if (!m_digest) return Fail(NTE_NO_MEMORY);
  } else {
    return Fail(NTE_BAD_ALGID);
  }
  m_algId = algId;
  m_length = length;
  m_mechanism = mechanism;
  m_state = kHashCreated;
  return kTrue;
}

BOOL CCspHash::Reset() {
  if (m_digest && m_digest->Init() != CKR_OK) return Fail(NTE_FAIL);
  return kTrue;
}

BOOL CCspHash::HashData(const BYTE* data, DWORD length) {
  if (data == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (m_state == kHashFixed || m_algId == CALG_SSL3_SHAMD5) return Fail(NTE_BAD_HASH_STATE);
  // An HMAC takes its data through ComputeHmac.
  if (!m_digest || IsHmac()) return Fail(NTE_BAD_HASH_STATE);
  // The caller's bytes go to the digest as they are: no copy of a buffer that may be large.
  if (m_digest->Update(data, length) != CKR_OK) return Fail(NTE_FAIL);
  m_state = kHashData;
  return kTrue;
}

BOOL CCspHash::GetValue(BYTE* out) {
  if (m_state != kHashFixed) {
    // An HMAC is computed whole by its one data call; before that it has no value to give (and
    // before HP_HMAC_INFO not even a length).
    if (m_algId == CALG_SSL3_SHAMD5 || IsHmac() || !m_digest) return Fail(NTE_BAD_HASH_STATE);
    if (m_digest->GetDigestLength() != m_length || m_digest->Final(m_value) != CKR_OK) return Fail(NTE_FAIL);
    m_state = kHashFixed;
  }
  if (out != nullptr) std::memcpy(out, m_value, m_length);
  return kTrue;
}

BOOL CCspHash::SetValue(const BYTE* data) {
  if (data == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // A fixed value stays; an HMAC without its algorithm has no length to take.
  if (m_state == kHashFixed || m_length == 0) return Fail(NTE_BAD_HASH_STATE);
  std::memcpy(m_value, data, m_length);
  m_state = kHashFixed;
  return kTrue;
}

BOOL CCspHash::SetHmacInfo(const HMAC_INFO& info) {
  CK_MECHANISM_TYPE mechanism = 0;
  uint32_t length = 0;
  if (!HmacInnerHash(info.HashAlgid, mechanism, length)) return Fail(NTE_BAD_ALGID);
  // Only an HMAC has an inner algorithm to change, and only until its value is computed: a plain
  // hash would lose its running digest, a computed HMAC the length of its value.
  if (!IsHmac()) return Fail(NTE_BAD_TYPE);
  if (m_state == kHashFixed) return Fail(NTE_BAD_HASH_STATE);
  std::unique_ptr<CDigestBase> digest = CreateDigestObject(mechanism);
  if (!digest) return Fail(NTE_NO_MEMORY);
  m_digest = std::move(digest);
  m_length = length;
  m_mechanism = info.HashAlgid;
  m_hmacInfo = info;
  return kTrue;
}

BOOL CCspHash::ComputeHmac(const BYTE* data, DWORD length, CSlot* slot) {
  if (data == nullptr && length != 0) return Fail(ERROR_INVALID_PARAMETER);
  // Only the plain RFC 2104 construction is offered: no inner or outer strings.
  if (m_mechanism == 0 || !m_digest || m_hmacInfo.pbInnerString != nullptr || m_hmacInfo.cbInnerString != 0 ||
      m_hmacInfo.pbOuterString != nullptr || m_hmacInfo.cbOuterString != 0) {
    return Fail(NTE_BAD_ALGID);
  }
  if (m_state == kHashFixed) return Fail(NTE_BAD_HASH_STATE);
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  std::shared_ptr<Obj_base> keyObject = slot->GetObjectByHandle(m_hmacKeyHandle);
  if (!keyObject) return Fail(NTE_BAD_UID);
  const CAttribute* value = keyObject->FindAttribute(CKA_VALUE);
  if (value == nullptr) return Fail(NTE_BAD_KEY);

  CDigestBase& h = *m_digest;
  const size_t hashLength = h.GetDigestLength();
  if (hashLength != m_length || hashLength > kMaxHashValue) return Fail(NTE_FAIL);
  uint8_t key[kHmacBlock] = {};
  uint8_t pad[kHmacBlock];
  uint8_t inner[kMaxHashValue];
  Wipe wipeKey{key, sizeof key}, wipePad{pad, sizeof pad}, wipeInner{inner, sizeof inner};
  size_t keyLength = value->Length();
  if (keyLength > kHmacBlock) {
    if (h.Init() != CKR_OK || h.Update(value->Value(), keyLength) != CKR_OK || h.Final(key) != CKR_OK) {
      return Fail(NTE_FAIL);
    }
    keyLength = hashLength;
  } else if (keyLength != 0) {
    std::memcpy(key, value->Value(), keyLength);
  }
  for (size_t i = 0; i < kHmacBlock; ++i) pad[i] = key[i] ^ 0x36;
  if (h.Init() != CKR_OK || h.Update(pad, kHmacBlock) != CKR_OK || h.Update(data, length) != CKR_OK ||
      h.Final(inner) != CKR_OK) {
    return Fail(NTE_FAIL);
  }
  for (size_t i = 0; i < kHmacBlock; ++i) pad[i] = key[i] ^ 0x5C;
  if (h.Init() != CKR_OK || h.Update(pad, kHmacBlock) != CKR_OK || h.Update(inner, hashLength) != CKR_OK ||
      h.Final(m_value) != CKR_OK) {
    return Fail(NTE_FAIL);
  }
  m_state = kHashFixed;
  return kTrue;
}

BOOL CCspHash::Invalidate() {
  if (m_state == kHashNone) return Fail(NTE_BAD_HASH_STATE);
  m_state = kHashNone;
  return kTrue;
}

}  // namespace r7k
