// Encryption and decryption of the provider context: RSA PKCS#1 v1.5 with the container's key
// pairs or an imported public key (little-endian on the caller's side), RC4 as a stream, and the
// block ciphers of the algorithm table, each mapped onto one running operation per direction in a
// session of the context's slot kept for them.
//
// A call with the key of the running operation continues it; a call with another key ends what
// runs in either direction and starts afresh from the key's IV. The caller's buffer is written only
// with a successful result, a size query (null data) changes nothing, and a short buffer (234)
// keeps the running operation as it was, so the retry produces what the first call would have.
//
// Every call runs under the call's slot lock (a prepared call).
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "csp/alg_table.h"
#include "csp/csp_context.h"
#include "module/library_context.h"
#include "pkcs11/attribute.h"
#include "pkcs11/secret_key_objects.h"
#include "pkcs11/slot.h"

namespace r7k {

using namespace capi;

namespace {

// The engine's RC2 key reads effective bits of 0 as 1024; its mechanism parameters name them.
constexpr CK_ULONG kRc2DefaultEffectiveBits = 1024;

// What a key of a type is used as.
enum class CipherKind { kRsa, kRc4, kBlock, kTokenBlock, kNone };

CipherKind KindOfKeyType(CK_KEY_TYPE type) {
  if (type == CKK_RSA) return CipherKind::kRsa;
  if (type == CKK_RC4) return CipherKind::kRc4;
  const csp::AlgInfo* alg = csp::FindAlgByKeyType(type);
  if (alg == nullptr || alg->blockBytes <= 1) return CipherKind::kNone;
  return alg->deviceMechanism != 0 ? CipherKind::kTokenBlock : CipherKind::kBlock;
}

// The padded length of a size query: the next whole block above the data (a stream: the data).
bool PaddedLength(uint32_t block, DWORD length, DWORD& out) {
  const uint64_t padded = block <= 1 ? length : (uint64_t{length} / block + 1) * block;
  if (padded > 0xFFFFFFFFu) return false;
  out = static_cast<DWORD>(padded);
  return true;
}

// A temporary buffer, wiped when it goes; false when there is no memory for it.
bool Allocate(SecureBytes& buffer, size_t length) {
  try {
    buffer.resize(length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

// ---- Running operations

CSession& CCspContext::CipherSession() {
  const CK_SLOT_ID slotId = GetSlotId();
  if (!m_cipherSession || m_cipherSession->GetSlotId() != slotId) {
    // A context bound to another slot: what ran on the old one is gone with its session.
    m_cipherSession = std::make_unique<CPkcs11Session>(slotId, true);
    m_encryptKey = m_decryptKey = 0;
    m_encryptKeyType = m_decryptKeyType = kNoCipherKeyType;
    m_encryptPending = 0;
    m_encryptEcb = false;
  }
  return *m_cipherSession;
}

void CCspContext::EndCipher(bool encrypt) {
  const uint32_t bit = encrypt ? kOpEncrypt : kOpDecrypt;
  if (CipherSession().GetOperations() & bit) {
    // The final step into a scratch buffer, its result dropped; a step that still keeps the
    // operation (it never should at this size) ends with a call that has nowhere to answer.
    uint8_t scratch[260];
    CK_ULONG length = sizeof scratch;
    if (encrypt) {
      CipherSession().EncryptFinal(scratch, &length);
    } else {
      CipherSession().DecryptFinal(scratch, &length);
    }
    OPENSSL_cleanse(scratch, sizeof scratch);
    if (CipherSession().GetOperations() & bit) {
      if (encrypt) {
        CipherSession().EncryptFinal(nullptr, nullptr);
      } else {
        CipherSession().DecryptFinal(nullptr, nullptr);
      }
    }
  }
  if (encrypt) {
    m_encryptKey = 0;
    m_encryptKeyType = kNoCipherKeyType;
    m_encryptPending = 0;
    m_encryptEcb = false;
  } else {
    m_decryptKey = 0;
    m_decryptKeyType = kNoCipherKeyType;
  }
}

bool CCspContext::TakeCipherKey(bool encrypt, HCRYPTKEY hKey, uint32_t keyType) {
  CipherSession();  // the records as they stand for the context's slot
  HCRYPTKEY& key = encrypt ? m_encryptKey : m_decryptKey;
  uint32_t& type = encrypt ? m_encryptKeyType : m_decryptKeyType;
  const bool running = type != kNoCipherKeyType;
  const bool otherRunning = (encrypt ? m_decryptKeyType : m_encryptKeyType) != kNoCipherKeyType;
  bool restart = true;
  if (running && key == hKey && !otherRunning) {
    restart = false;  // the same key goes on with its operation
  } else {
    EndCipher(!encrypt);
    EndCipher(encrypt);
  }
  key = hKey;
  type = keyType;
  return restart;
}

// ---- Entry calls

BOOL CCspContext::Encrypt(HCRYPTKEY hKey, HCRYPTHASH /*hHash: ignored*/, BOOL fFinal, DWORD /*dwFlags: ignored*/,
                          BYTE* pbData, DWORD* pdwDataLen, DWORD cbBufLen) {
  if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const bool final = fFinal != kFalse;
  const bool signatureAllowed = GetLibraryContext().KeyExtensionSigEnabled();
  if (hKey == kExchangePublicPseudoKey || (hKey == kSignaturePublicPseudoKey && signatureAllowed)) {
    if (pbData != nullptr) EndCipherOperations();
    return RsaCrypt(hKey, true, pbData, pdwDataLen, cbBufLen);
  }
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  uint32_t keyType = 0;
  if (!ReadKeyType(hKey, keyType)) return Fail(NTE_BAD_KEY);
  const CipherKind kind = KindOfKeyType(keyType);
  if (kind == CipherKind::kNone) return Fail(NTE_BAD_ALGID);
  if (kind == CipherKind::kRsa) {
    if (pbData != nullptr) EndCipherOperations();
    return RsaCrypt(hKey, true, pbData, pdwDataLen, cbBufLen);
  }
  if (pbData == nullptr) {
    // A size query: the padded length, whatever runs; nothing is started or consumed.
    DWORD padded = 0;
    if (!PaddedLength(csp::BlockSizeForKeyType(keyType), *pdwDataLen, padded)) return Fail(NTE_BAD_LEN);
    *pdwDataLen = padded;
    return kTrue;
  }
  if (kind == CipherKind::kTokenBlock || NeedsUserFor(hKey)) {
    // The token's ciphers run for the logged-in user, and so does every private key (a key made
    // from bytes is one). The login may let the slot go: the key is read again after it.
    if (!EnsureUserLogin()) return kFalse;
    if (!ReadKeyType(hKey, keyType) || KindOfKeyType(keyType) != kind) return Fail(NTE_BAD_KEY);
  }
  const bool restart = TakeCipherKey(true, hKey, keyType);
  if (kind == CipherKind::kRc4) return EncryptRc4(restart, hKey, pbData, pdwDataLen, cbBufLen);
  return EncryptSymmetric(restart, keyType, hKey, final, pbData, pdwDataLen, cbBufLen);
}

BOOL CCspContext::Decrypt(HCRYPTKEY hKey, HCRYPTHASH /*hHash: ignored*/, BOOL fFinal, DWORD /*dwFlags: ignored*/,
                          BYTE* pbData, DWORD* pdwDataLen) {
  if (pdwDataLen == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const bool final = fFinal != kFalse;
  if (hKey == kSignaturePublicPseudoKey && !GetLibraryContext().KeyExtensionSigEnabled()) return Fail(NTE_BAD_KEY);
  if (hKey == kExchangePublicPseudoKey || hKey == kSignaturePublicPseudoKey) {
    if (pbData != nullptr) {
      if (!EnsureUserLogin()) return kFalse;
      EndCipherOperations();
    }
    return RsaCrypt(hKey, false, pbData, pdwDataLen, *pdwDataLen);
  }
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  uint32_t keyType = 0;
  if (!ReadKeyType(hKey, keyType)) return Fail(NTE_BAD_KEY);
  const CipherKind kind = KindOfKeyType(keyType);
  if (kind == CipherKind::kNone) return Fail(NTE_BAD_KEY);
  if (kind == CipherKind::kRsa) {
    if (pbData != nullptr) EndCipherOperations();
    return RsaCrypt(hKey, false, pbData, pdwDataLen, *pdwDataLen);
  }
  // A size query: the plain text is never longer than the cipher text.
  if (pbData == nullptr) return kTrue;
  // Misaligned data fails before anything is started, ended or prompted for.
  if (!final && *pdwDataLen % csp::BlockSizeForKeyType(keyType) != 0) return Fail(NTE_BAD_DATA);
  if (kind == CipherKind::kTokenBlock || NeedsUserFor(hKey)) {
    if (!EnsureUserLogin()) return kFalse;
    if (!ReadKeyType(hKey, keyType) || KindOfKeyType(keyType) != kind) return Fail(NTE_BAD_KEY);
  }
  const bool restart = TakeCipherKey(false, hKey, keyType);
  if (kind == CipherKind::kRc4) return DecryptRc4(restart, hKey, pbData, pdwDataLen);
  return DecryptSymmetric(restart, keyType, hKey, final, pbData, pdwDataLen);
}

void CCspContext::EndCipherOperations() {
  EndCipher(true);
  EndCipher(false);
}

bool CCspContext::ReadKeyType(HCRYPTKEY hKey, uint32_t& keyType) {
  CSlot* slot = Slot();
  if (slot == nullptr || hKey == 0) return false;
  std::shared_ptr<Obj_base> object = slot->GetObjectByHandle(static_cast<CK_OBJECT_HANDLE>(hKey));
  if (!object) return false;
  const std::optional<CK_ULONG> type = object->GetUlong(CKA_KEY_TYPE);
  if (!type) return false;
  keyType = static_cast<uint32_t>(*type);
  return true;
}

bool CCspContext::NeedsUserFor(HCRYPTKEY hKey) {
  CSlot* slot = Slot();
  if (slot == nullptr || slot->IsUserLoggedIn()) return false;
  std::shared_ptr<Obj_base> object = slot->GetObjectByHandle(static_cast<CK_OBJECT_HANDLE>(hKey));
  return object && object->IsPrivate();
}

// ---- Block ciphers

CK_RV CCspContext::StartSymmetric(bool encrypt, uint32_t keyType, HCRYPTKEY hKey) {
  const csp::AlgInfo* alg = csp::FindAlgByKeyType(keyType);
  if (alg == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
  const bool ecb = m_cipherMode == CRYPT_MODE_ECB;
  CK_MECHANISM mechanism{csp::CipherMechanism(keyType, encrypt, ecb), nullptr, 0};
  const auto record = m_sessionKeys.find(hKey);
  uint8_t iv[16] = {};
  if (record != m_sessionKeys.end()) std::memcpy(iv, record->second.iv, sizeof iv);
  const CK_ULONG effectiveBits = m_rc2EffectiveBits != 0 ? m_rc2EffectiveBits : kRc2DefaultEffectiveBits;
  Rc2CbcParams rc2{};
  uint8_t ideaIv[16] = {};
  if (ecb) {
    // RC2 names its effective bits in ECB too; the other ECB mechanisms take nothing.
    if (alg->cbcParam == csp::CipherParam::kRc2Params) {
      mechanism.pParameter = const_cast<CK_ULONG*>(&effectiveBits);
      mechanism.ulParameterLen = sizeof effectiveBits;
    }
  } else {
    switch (alg->cbcParam) {
      case csp::CipherParam::kNone: break;
      case csp::CipherParam::kIv:
        mechanism.pParameter = iv;
        mechanism.ulParameterLen = alg->ivBytes;
        break;
      case csp::CipherParam::kRc2Params:
        rc2.ulEffectiveBits = effectiveBits;
        std::memcpy(rc2.iv, iv, sizeof rc2.iv);
        mechanism.pParameter = &rc2;
        mechanism.ulParameterLen = sizeof rc2;
        break;
      case csp::CipherParam::kIdeaIv:
        std::memcpy(ideaIv, iv, encrypt ? 16 : 8);
        mechanism.pParameter = ideaIv;
        mechanism.ulParameterLen = sizeof ideaIv;
        break;
    }
  }
  const CK_RV rv = encrypt ? CipherSession().EncryptInit(&mechanism, static_cast<CK_OBJECT_HANDLE>(hKey))
                           : CipherSession().DecryptInit(&mechanism, static_cast<CK_OBJECT_HANDLE>(hKey));
  OPENSSL_cleanse(iv, sizeof iv);
  OPENSSL_cleanse(&rc2, sizeof rc2);
  OPENSSL_cleanse(ideaIv, sizeof ideaIv);
  return rv;
}

BOOL CCspContext::EncryptSymmetric(bool restart, uint32_t keyType, HCRYPTKEY hKey, bool final, BYTE* data,
                                   DWORD* length, DWORD bufferLength) {
  auto fail = [this](DWORD code) {
    EndCipher(true);
    return Fail(code);
  };
  if (restart) {
    if (StartSymmetric(true, keyType, hKey) != CKR_OK) return fail(NTE_FAIL);
    // The operation keeps the mode it started in.
    m_encryptEcb = m_cipherMode == CRYPT_MODE_ECB;
  }
  const uint32_t block = csp::BlockSizeForKeyType(keyType);
  const bool ecb = m_encryptEcb;
  const size_t input = *length;
  // ECB has no padding mechanism: the host pads the last part, as the CBC mechanism does.
  const size_t hostPadding = ecb && final ? block - (m_encryptPending + input) % block : 0;
  const size_t fed = m_encryptPending + input + hostPadding;
  const size_t updateOutput = fed - fed % block;
  const size_t needed = updateOutput + (final && !ecb ? block : 0);
  if (needed > 0xFFFFFFFFu) return fail(NTE_BAD_LEN);
  if (needed > bufferLength) {
    // Nothing was consumed: the caller may retry with a bigger buffer.
    *length = static_cast<DWORD>(needed);
    return Fail(ERROR_MORE_DATA);
  }
  if (!final) {
    // The engine takes the input before it writes the output: the update runs in place.
    CK_ULONG produced = bufferLength;
    const CK_RV rv = CipherSession().EncryptUpdate(data, input, data, &produced);
    if (rv == CKR_BUFFER_TOO_SMALL) {
      *length = static_cast<DWORD>(produced);
      return Fail(ERROR_MORE_DATA);
    }
    if (rv != CKR_OK) return fail(NTE_FAIL);
    m_encryptPending = static_cast<uint32_t>(fed % block);
    *length = static_cast<DWORD>(produced);
    return kTrue;
  }
  // The last part: what the operation holds back, this part and the padding in one single-part
  // step, which answers with everything or writes nothing.
  const csp::AlgInfo* alg = csp::FindAlgByKeyType(keyType);
  if (alg != nullptr && alg->deviceMechanism == 0) {
    // A host cipher runs in place: the step checks everything before it writes, and its blocks
    // cannot fail half-way. The ECB padding goes behind the data, inside the caller's buffer (it
    // holds the padded length); those bytes are put back if the step fails.
    uint8_t saved[16];
    if (hostPadding != 0) {
      std::memcpy(saved, data + input, hostPadding);
      std::memset(data + input, static_cast<int>(hostPadding), hostPadding);
    }
    CK_ULONG produced = needed;
    const CK_RV rv = CipherSession().Encrypt(data, input + hostPadding, data, &produced);
    if (rv != CKR_OK) {
      if (hostPadding != 0) std::memcpy(data + input, saved, hostPadding);
      return fail(NTE_FAIL);
    }
    EndCipher(true);
    *length = static_cast<DWORD>(produced);
    return kTrue;
  }
  // The token's ciphers work block by block on the device, which may fail half-way: they work on
  // copies, handed over when the whole step worked.
  SecureBytes in, out;
  if (!Allocate(in, input + hostPadding) || !Allocate(out, needed)) return fail(NTE_NO_MEMORY);
  if (input != 0) std::memcpy(in.data(), data, input);
  std::fill(in.begin() + static_cast<ptrdiff_t>(input), in.end(), static_cast<uint8_t>(hostPadding));
  CK_ULONG produced = out.size();
  if (CipherSession().Encrypt(in.data(), in.size(), out.data(), &produced) != CKR_OK) return fail(NTE_FAIL);
  EndCipher(true);
  if (produced != 0) std::memcpy(data, out.data(), produced);
  *length = static_cast<DWORD>(produced);
  return kTrue;
}

BOOL CCspContext::DecryptSymmetric(bool restart, uint32_t keyType, HCRYPTKEY hKey, bool final, BYTE* data,
                                   DWORD* length) {
  auto fail = [this](DWORD code) {
    EndCipher(false);
    return Fail(code);
  };
  const uint32_t block = csp::BlockSizeForKeyType(keyType);
  if (restart && StartSymmetric(false, keyType, hKey) != CKR_OK) return fail(NTE_FAIL);
  const size_t input = *length;
  if (!final) {
    // Whole blocks of a plain mechanism: as many bytes come out as go in, in place.
    CK_ULONG produced = input;
    if (CipherSession().DecryptUpdate(data, input, data, &produced) != CKR_OK) return fail(NTE_FAIL);
    *length = static_cast<DWORD>(produced);
    return kTrue;
  }
  SecureBytes out;
  if (!Allocate(out, input)) return fail(NTE_NO_MEMORY);
  CK_ULONG produced = out.size();
  if (CipherSession().DecryptUpdate(data, input, out.data(), &produced) != CKR_OK) return fail(NTE_FAIL);
  // The plain mechanism's final step has nothing left to give; cut data fails here.
  uint8_t rest[16];
  CK_ULONG restLength = sizeof rest;
  const CK_RV rv = CipherSession().DecryptFinal(rest, &restLength);
  OPENSSL_cleanse(rest, sizeof rest);
  EndCipher(false);
  if (rv != CKR_OK || restLength != 0) return Fail(NTE_BAD_DATA);
  // The PKCS#5 padding comes off on the host: its last byte says how much.
  if (produced < block) return Fail(NTE_BAD_DATA);
  const uint8_t padding = out[produced - 1];
  if (padding == 0 || padding > block) return Fail(NTE_BAD_DATA);
  const size_t plain = produced - padding;
  if (plain != 0) std::memcpy(data, out.data(), plain);
  *length = static_cast<DWORD>(plain);
  return kTrue;
}

// ---- RC4

BOOL CCspContext::EncryptRc4(bool restart, HCRYPTKEY hKey, BYTE* data, DWORD* length, DWORD bufferLength) {
  CK_MECHANISM mechanism{CKM_RC4, nullptr, 0};
  if (restart && CipherSession().EncryptInit(&mechanism, static_cast<CK_OBJECT_HANDLE>(hKey)) != CKR_OK) {
    EndCipher(true);
    return Fail(NTE_FAIL);
  }
  if (*length > bufferLength) {
    return Fail(ERROR_MORE_DATA);  // the output is as long as the input: the length stands
  }
  // The stream runs on across Final: it ends only with another key or the other direction.
  CK_ULONG produced = bufferLength;
  if (CipherSession().EncryptUpdate(data, *length, data, &produced) != CKR_OK) {
    EndCipher(true);
    return Fail(NTE_FAIL);
  }
  *length = static_cast<DWORD>(produced);
  return kTrue;
}

BOOL CCspContext::DecryptRc4(bool restart, HCRYPTKEY hKey, BYTE* data, DWORD* length) {
  CK_MECHANISM mechanism{CKM_RC4, nullptr, 0};
  if (restart && CipherSession().DecryptInit(&mechanism, static_cast<CK_OBJECT_HANDLE>(hKey)) != CKR_OK) {
    EndCipher(false);
    return Fail(NTE_FAIL);
  }
  CK_ULONG produced = *length;
  if (CipherSession().DecryptUpdate(data, *length, data, &produced) != CKR_OK) {
    EndCipher(false);
    return Fail(NTE_FAIL);
  }
  *length = static_cast<DWORD>(produced);
  return kTrue;
}

// ---- RSA

BOOL CCspContext::RsaCrypt(HCRYPTKEY hKey, bool encrypt, BYTE* data, DWORD* length, DWORD bufferLength) {
  CSlot* slot = Slot();
  if (slot == nullptr) return Fail(NTE_BAD_UID);
  CK_OBJECT_HANDLE key = 0;
  if (hKey == kExchangePublicPseudoKey || hKey == kSignaturePublicPseudoKey) {
    const bool exchange = hKey == kExchangePublicPseudoKey;
    std::shared_ptr<CContainerObject> container = GetContainer();
    if (!container) container = ReattachContainer();
    if (!container) return Fail(NTE_BAD_KEYSET);
    if (data == nullptr) {
      // The pair's modulus length, from its public key when it has one: no prompt for a query.
      DWORD size = 0;
      if (!GetSignatureSize(exchange ? AT_KEYEXCHANGE : AT_SIGNATURE, &size)) return kFalse;
      *length = size;
      return kTrue;
    }
    key = container->GetHandle(exchange ? (encrypt ? kKindExchangePublic : kKindExchangePrivate)
                                        : (encrypt ? kKindSignaturePublic : kKindSignaturePrivate));
  } else {
    key = static_cast<CK_OBJECT_HANDLE>(hKey);
  }
  if (key == 0) return Fail(NTE_BAD_KEYSET);
  std::shared_ptr<Obj_base> object = slot->GetObjectByHandle(key);
  if (!object) return Fail(NTE_BAD_KEYSET);
  if (data == nullptr) {
    // An object of its own (an imported public key): its modulus.
    const CAttribute* modulus = object->FindAttribute(CKA_MODULUS);
    if (modulus == nullptr || modulus->Length() == 0) return Fail(NTE_BAD_KEY);
    *length = static_cast<DWORD>(modulus->Length());
    return kTrue;
  }

  CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
  if (encrypt) {
    if (CipherSession().EncryptInit(&mechanism, key) != CKR_OK) return Fail(NTE_FAIL);
    // One block of the modulus length comes out.
    const CAttribute* modulus = object->FindAttribute(CKA_MODULUS);
    const size_t blockLength = modulus != nullptr ? modulus->Length() : 0;
    SecureBytes out;
    if (!Allocate(out, blockLength)) {
      EndCipher(true);
      return Fail(NTE_NO_MEMORY);
    }
    CK_ULONG produced = std::min<CK_ULONG>(bufferLength, blockLength);
    const CK_RV rv = CipherSession().Encrypt(data, *length, out.data(), &produced);
    if (rv != CKR_OK) {
      EndCipher(true);  // a short buffer keeps the session's operation: it ends here
      if (rv == CKR_BUFFER_TOO_SMALL) {
        *length = static_cast<DWORD>(produced);
        return Fail(ERROR_MORE_DATA);
      }
      return Fail(NTE_BAD_KEY);
    }
    std::reverse(out.begin(), out.begin() + static_cast<ptrdiff_t>(produced));
    std::memcpy(data, out.data(), produced);
    *length = static_cast<DWORD>(produced);
    return kTrue;
  }

  // One block of the modulus length goes in; anything else is refused before it is copied.
  const CAttribute* modulus = object->FindAttribute(CKA_MODULUS);
  if (modulus != nullptr && modulus->Length() != 0 && *length != modulus->Length()) return Fail(NTE_BAD_KEY);
  // The token reads big-endian: the reversed copy goes in, the caller's bytes stay as they are.
  SecureBytes in, out;
  if (!Allocate(in, *length) || !Allocate(out, *length)) return Fail(NTE_NO_MEMORY);
  std::reverse_copy(data, data + *length, in.begin());
  if (CipherSession().DecryptInit(&mechanism, key) != CKR_OK) return Fail(NTE_BAD_KEY);
  CK_ULONG produced = out.size();
  const CK_RV rv = CipherSession().Decrypt(in.data(), in.size(), out.data(), &produced);
  if (rv != CKR_OK) {
    EndCipher(false);
    return Fail(produced == 0 ? NTE_NO_MEMORY : NTE_BAD_KEY);
  }
  if (produced != 0) std::memcpy(data, out.data(), produced);
  *length = static_cast<DWORD>(produced);
  return kTrue;
}

}  // namespace r7k
