// Provider parameters: what the provider tells about itself (name, version, types, the algorithm
// tables), the key containers of the present tokens, the context's container, the store of the
// token's certificates, and the user PIN given without a dialog.
//
// Every answer is written into the caller's buffer byte by byte, little-endian; no host structure
// is copied out.
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "csp/csp_cert_store.h"
#include "csp/csp_context.h"
#include "module/library_context.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "platform/bytes.h"
#include "platform/cert_store.h"
#include "platform/text.h"
#include "runtime/strings.h"

namespace r7k {

using namespace capi;

namespace {

// ---- The algorithm tables.

constexpr size_t kEnumAlgsSize = 32;
constexpr size_t kEnumAlgsExSize = 88;
constexpr uint32_t kAlgCount = 16;
// The size a caller is told for a container name: the longest name with its terminator.
constexpr DWORD kContainerNameMax = 261;
// Longer PINs than this are not looked at in full (the token refuses them by their length).
constexpr size_t kPinScanLimit = 256;

struct AlgEntry {
  ALG_ID id;
  DWORD bitLen;
  std::string_view name;  // written with its terminator; the length counts it
  DWORD defaultLen, minLen, maxLen;
  std::string_view longName;
};

// Names are the system's texts, kept as they are.
constexpr AlgEntry kAlgs[kAlgCount] = {
    {CALG_RSA_SIGN, 1024, "RSA_SIGN", 1024, 512, 2048, "RSA Signature"},
    {CALG_RSA_KEYX, 1024, "RSA_KEYX", 1024, 512, 2048, "RSA Key Exchange"},
    {CALG_RC2, 40, "RC2", 40, 8, 256, "RSA Data Security's RC2"},
    {CALG_RC4, 128, "RC4", 128, 40, 256, "RSA Data Security's RC4"},
    {CALG_DES, 56, "DES", 56, 56, 56, "Data Encryption Standard (DES)"},
    {CALG_3DES, 168, "3DES", 168, 168, 168, "Three Key Triple DES"},
    {CALG_AES_128, 128, "AES-128", 128, 128, 128, "Advanced Encryption Standard(AES-128)"},
    {CALG_AES_192, 192, "AES-192", 192, 192, 192, "Advanced Encryption Standard(AES-192)"},
    {CALG_AES_256, 256, "AES-256", 256, 256, 256, "Advanced Encryption Standard(AES-256)"},
    {CALG_SSF33, 128, "SSF33", 128, 128, 128, "SSF33"},
    {CALG_SCB2, 128, "SCB2", 128, 128, 128, "SCB2"},
    {CALG_SHA1, 160, "SHA-1", 160, 160, 160, "Secure Hash Algorithm (SHA-1)"},
    {CALG_MD2, 128, "MD2", 128, 128, 128, "Message Digest 2 (MD2)"},
    {CALG_MD5, 128, "MD5", 128, 128, 128, "Message Digest 5 (MD5)"},
    {CALG_SSL3_SHAMD5, 288, "SSL3 SHAMD5", 288, 288, 288, "SSL3 SHAMD5"},
    {CALG_HMAC, 0, "HMAC", 0, 0, 0, "Hugo's MAC (HMAC)"},
};

constexpr bool TableFits() {
  for (const AlgEntry& a : kAlgs) {
    if (a.name.size() + 1 > 20 || a.longName.size() + 1 > 40) return false;
  }
  return true;
}
static_assert(TableFits(), "every name fits its field with its terminator");

// A text field of `width` bytes: the text, its terminator, zeros after.
void WriteText(uint8_t* p, std::string_view text, size_t width) {
  std::memset(p, 0, width);
  std::memcpy(p, text.data(), text.size());
}

// PROV_ENUMALGS: aiAlgid, dwBitLen, dwNameLen, szName[20].
void WriteEnumAlgs(uint8_t* p, const AlgEntry& a) {
  platform::StoreU32Le(p + 0, a.id);
  platform::StoreU32Le(p + 4, a.bitLen);
  platform::StoreU32Le(p + 8, static_cast<DWORD>(a.name.size() + 1));
  WriteText(p + 12, a.name, 20);
}

// PROV_ENUMALGS_EX: aiAlgid, dwDefaultLen, dwMinLen, dwMaxLen, dwProtocols, dwNameLen,
// szName[20], dwLongNameLen, szLongName[40].
void WriteEnumAlgsEx(uint8_t* p, const AlgEntry& a) {
  platform::StoreU32Le(p + 0, a.id);
  platform::StoreU32Le(p + 4, a.defaultLen);
  platform::StoreU32Le(p + 8, a.minLen);
  platform::StoreU32Le(p + 12, a.maxLen);
  platform::StoreU32Le(p + 16, 0);
  platform::StoreU32Le(p + 20, static_cast<DWORD>(a.name.size() + 1));
  WriteText(p + 24, a.name, 20);
  platform::StoreU32Le(p + 44, static_cast<DWORD>(a.longName.size() + 1));
  WriteText(p + 48, a.longName, 40);
}

// ---- The fixed-size rule: a null buffer asks for the size; a short one is told it (234).

template <typename Writer>
BOOL AnswerFixed(BYTE* pbData, DWORD* pdwDataLen, DWORD size, Writer&& write) {
  if (pbData == nullptr) {
    *pdwDataLen = size;
    return kTrue;
  }
  if (*pdwDataLen < size) {
    *pdwDataLen = size;
    return Fail(ERROR_MORE_DATA);
  }
  write(pbData);
  *pdwDataLen = size;
  return kTrue;
}

BOOL AnswerU32(BYTE* pbData, DWORD* pdwDataLen, DWORD value) {
  return AnswerFixed(pbData, pdwDataLen, 4, [&](BYTE* p) { platform::StoreU32Le(p, value); });
}

// Narrow text with its terminator.
BOOL AnswerText(BYTE* pbData, DWORD* pdwDataLen, const std::string& text) {
  return AnswerFixed(pbData, pdwDataLen, static_cast<DWORD>(text.size() + 1), [&](BYTE* p) {
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = 0;
  });
}

// Container names on the token are single-byte text in the ANSI code page.
std::string Narrow(const std::u16string& name) { return WideToMultiByte(name, platform::kCodePageAnsi); }

// The text of a name attribute up to its first NUL; empty for none.
std::string NameText(const CAttribute* name) {
  if (!HasContainerName(name)) return {};
  std::string text;
  for (size_t i = 0; i < name->Length() && name->Value()[i] != 0; ++i)
    text.push_back(static_cast<char>(name->Value()[i]));
  return text;
}

std::vector<uint8_t> WithoutLeadingZeros(const uint8_t* p, size_t n) {
  while (n > 0 && *p == 0) {
    ++p;
    --n;
  }
  return std::vector<uint8_t>(p, p + n);
}

// The container-key test: the slot's RSA public key of the container decides whether a
// certificate of that container opens an exchange key (1) or a signature key (2); 0 when the
// container has no RSA public key. A container holds an exchange and a signature key under one
// name, so the key with the certificate's own modulus decides when there is one.
int ContainerKeyKind(const std::vector<std::shared_ptr<Obj_base>>& objects, const std::string& name,
                     const std::vector<uint8_t>& certModulus) {
  const Obj_base* first = nullptr;
  const Obj_base* same = nullptr;
  for (const auto& object : objects) {
    if (object->GetClassName() != u"RSA Public Key Object") continue;
    if (NameText(object->FindAttribute(CKA_CONTAINER_NAME)) != name) continue;
    if (first == nullptr) first = object.get();
    const CAttribute* modulus = object->FindAttribute(CKA_MODULUS);
    if (!certModulus.empty() && modulus != nullptr &&
        WithoutLeadingZeros(modulus->Value(), modulus->Length()) == certModulus) {
      same = object.get();
      break;
    }
  }
  const Obj_base* key = same != nullptr ? same : first;
  if (key == nullptr) return 0;
  return key->IsTrue(CKA_ENCRYPT) && key->IsTrue(CKA_VERIFY) ? 1 : 2;
}

}  // namespace

BOOL CCspContext::GetProvParam(DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  switch (dwParam) {
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: {
      const bool ex = dwParam == PP_ENUMALGS_EX;
      uint32_t& index = ex ? m_enumAlgsExIndex : m_enumAlgsIndex;
      if (dwFlags & CRYPT_FIRST) index = 0;
      if (index >= kAlgCount) return Fail(ERROR_NO_MORE_ITEMS);
      const AlgEntry& entry = kAlgs[index];
      const DWORD size = ex ? kEnumAlgsExSize : kEnumAlgsSize;
      if (!AnswerFixed(pbData, pdwDataLen, size, [&](BYTE* p) {
            if (ex) {
              WriteEnumAlgsEx(p, entry);
            } else {
              WriteEnumAlgs(p, entry);
            }
          })) {
        return kFalse;
      }
      if (pbData != nullptr) ++index;
      return kTrue;
    }
    case PP_ENUMCONTAINERS: return EnumContainers(pbData, pdwDataLen, dwFlags);
    case PP_IMPTYPE: return AnswerU32(pbData, pdwDataLen, kCspImplType);
    case PP_NAME: return AnswerText(pbData, pdwDataLen, kCspProviderName);
    case PP_VERSION: return AnswerU32(pbData, pdwDataLen, kCspVersion);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER: {
      std::shared_ptr<CContainerObject> container = GetContainer();
      if (!m_hasContainer || !container) {
        *pdwDataLen = 0;
        return Fail(NTE_BAD_TYPE);
      }
      return AnswerText(pbData, pdwDataLen, Narrow(container->GetName()));
    }
    case PP_PROVTYPE: return AnswerU32(pbData, pdwDataLen, PROV_RSA_FULL);
    case PP_KEYSTORAGE: return AnswerU32(pbData, pdwDataLen, 1);
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC: return AnswerU32(pbData, pdwDataLen, 0);
    case PP_KEYSPEC: return AnswerU32(pbData, pdwDataLen, AT_KEYEXCHANGE | AT_SIGNATURE);
    case PP_USER_CERTSTORE: return UserCertStore(pbData, pdwDataLen);
    default: return Fail(NTE_BAD_TYPE);
  }
}

BOOL CCspContext::EnumContainers(BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  if (dwFlags == CRYPT_FIRST || dwFlags == (CRYPT_FIRST | CRYPT_NEXT)) {
    // Every token counts, not only the context's. A slot is listed under its own lock, and only
    // one slot lock is held at a time: the call's own lock goes while the others are walked, so
    // that two threads listing from contexts on different tokens never wait for each other's lock.
    CSlotHold* hold = m_hold != nullptr && m_hold->Held() ? m_hold : nullptr;
    if (hold != nullptr) hold->Unlock();
    std::set<std::string> names;
    std::vector<CSlot*> slots;
    GetLibraryContext().GetSlotMgr().GetPresentSlots(slots, true);
    for (CSlot* slot : slots) {
      if (slot == nullptr) continue;
      CSlotLockGuard guard(*slot);
      if (guard.Result() != CKR_OK || !slot->IsTokenPresent()) continue;
      if (slot->CheckTokenPresent() != CKR_OK) continue;
      std::map<std::string, std::shared_ptr<CContainerObject>> containers;
      slot->EnumContainers(containers);
      for (const auto& [name, container] : containers) names.insert(name);
    }
    m_containerList.assign(names.begin(), names.end());
    m_containerCursor = 0;
    if (hold != nullptr && !hold->Lock()) return Fail(NTE_BAD_UID);
  } else if (dwFlags != 0 && dwFlags != CRYPT_NEXT) {
    return Fail(NTE_BAD_FLAGS);
  }
  if (m_containerCursor >= m_containerList.size()) return Fail(ERROR_NO_MORE_ITEMS);
  if (pbData == nullptr) {
    *pdwDataLen = kContainerNameMax;
    return kTrue;
  }
  const std::string& name = m_containerList[m_containerCursor];
  if (*pdwDataLen < name.size() + 1) {
    *pdwDataLen = kContainerNameMax;
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(pbData, name.data(), name.size());
  pbData[name.size()] = 0;
  *pdwDataLen = static_cast<DWORD>(name.size() + 1);
  ++m_containerCursor;
  return kTrue;
}

BOOL CCspContext::UserCertStore(BYTE* pbData, DWORD* pdwDataLen) {
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The handle is pointer-sized. A size query or a short buffer is answered before a store is
  // made: the caller owns a store only once it has its handle.
  constexpr DWORD kHandleSize = sizeof(HCERTSTORE);
  static_assert(kHandleSize == 8);
  if (pbData == nullptr || *pdwDataLen < kHandleSize) {
    return AnswerFixed(pbData, pdwDataLen, kHandleSize, [](BYTE*) {});
  }

  auto store = std::make_unique<platform::CertStore>();
  const std::vector<std::shared_ptr<Obj_base>> objects = slot->SnapshotObjects();
  for (const auto& object : objects) {
    if (object->GetClassName() != u"Certificate Object") continue;
    const CAttribute* value = object->FindAttribute(CKA_VALUE);
    if (value == nullptr || value->Length() == 0) continue;
    const CAttribute* nameAttr = object->FindAttribute(CKA_CONTAINER_NAME);
    const std::string name = NameText(nameAttr);
    if (name.empty()) continue;
    size_t index = 0;
    // A value that does not decode is not a certificate the store can hold.
    if (!store->AddEncoded(value->Value(), value->Length(), &index)) continue;
    std::vector<uint8_t> modulus;
    if (const platform::Certificate* cert = store->CertificateAt(index)) cert->RsaModulus(modulus);
    if (ContainerKeyKind(objects, name, modulus) != 1) {
      store->Remove(index);
      continue;
    }
    platform::KeyProvInfo info;
    info.containerName = ContainerNameText(nameAttr);
    info.providerName = kCspProviderNameW;
    info.provType = PROV_RSA_FULL;
    info.flags = 0;
    info.keySpec = AT_KEYEXCHANGE;
    if (!store->SetKeyProvInfo(index, info)) store->Remove(index);
  }
  if (store->Count() == 0) return Fail(ERROR_INVALID_PARAMETER);

  const uint64_t handle = reinterpret_cast<uintptr_t>(AdoptCspCertStore(std::move(store)));
  for (DWORD i = 0; i < kHandleSize; ++i) pbData[i] = static_cast<BYTE>(handle >> (8 * i));
  *pdwDataLen = kHandleSize;
  return kTrue;
}

BOOL CCspContext::SetProvParam(DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/) {
  if (dwParam != PP_KEYEXCHANGE_PIN && dwParam != PP_SIGNATURE_PIN) return Fail(NTE_BAD_TYPE);
  CSlot* slot = Slot();
  if (pbData == nullptr) {
    // The login of this process ends; other processes keep theirs.
    if (slot == nullptr || slot->Logout() != CKR_OK) return Fail(NTE_FAIL);
    return kTrue;
  }
  // Without a token there is nobody to ask: not a wrong PIN.
  if (slot == nullptr || !slot->IsTokenPresent() || slot->GetTokenDevice() == nullptr) {
    return Fail(SCARD_E_NO_SMARTCARD);
  }
  if (slot->IsSoLoggedIn()) return Fail(SCARD_W_SECURITY_VIOLATION);
  // The caller's text is handed to the token as it is: no copy of the PIN is made here.
  const char* pin = reinterpret_cast<const char*>(pbData);
  const size_t length = strnlen(pin, kPinScanLimit);
  const CK_RV rv = slot->Login(CKU_USER, pbData, length);
  switch (rv) {
    case CKR_OK: return kTrue;
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE: return Fail(SCARD_E_INVALID_CHV);
    case CKR_PIN_LOCKED: slot->BroadcastStoreEvent(kSlotEventPinLocked, 0); return Fail(SCARD_W_CHV_BLOCKED);
    default: return Fail(SCARD_W_WRONG_CHV);
  }
}

}  // namespace r7k
