#pragma once
// The provider context behind one provider handle: a session of the token library bound to one
// slot and, usually, to one key container on that token. Its methods do the work of the provider's
// entry points; each failure stores its code with SetCspError and answers FALSE.
//
// One provider handle is used by one thread at a time (the caller serialises its calls on a
// handle); calls on different handles may run at once. The container pointer is changed by the
// slot's token check and its removal path too, always under the slot lock.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csp/csp_error.h"
#include "pkcs11/container_object.h"
#include "pkcs11/session.h"
#include "platform/capi.h"

namespace r7k {

class CSlot;
class CSlotMgr;
class CCspHash;

// The provider's identity.
inline constexpr char kCspProviderName[] = "Brisca R7K CSP v1.0";
inline constexpr char16_t kCspProviderNameW[] = u"Brisca R7K CSP v1.0";
inline constexpr uint32_t kCspVersion = 0x20060704;
inline constexpr uint32_t kCspImplType = 0xB;
// The name a new container gets when no GUID can be made.
inline constexpr char16_t kFallbackContainerName[] = u"2EA2DD68-C42D-1db0-65D0-F70D0931D10A";
// "No key" for the key types of the multi-part cipher operations.
inline constexpr uint32_t kNoCipherKeyType = 0x80000000;

// The per-slot lock held by a call: the entry frame takes it, the PIN prompt lets it go while the
// dialog is up and takes it again. It knows whether it holds the lock, so nothing is released twice.
class CSlotHold {
 public:
  explicit CSlotHold(CSlot* slot) : m_slot(slot) {}
  ~CSlotHold() { Unlock(); }
  CSlotHold(const CSlotHold&) = delete;
  CSlotHold& operator=(const CSlotHold&) = delete;
  bool Lock();
  void Unlock();
  bool Held() const { return m_held; }
  CSlot* Slot() const { return m_slot; }

  // Tests make the next re-lock fail.
  static void FailNextLockForTesting();

 private:
  CSlot* m_slot;
  bool m_held = false;
};

// The state a session key of the provider keeps beside its key object.
struct CspSessionKey {
  uint8_t iv[16] = {};
  uint32_t ivLen = 0;
  uint8_t salt[11] = {};
  uint32_t saltLen = 0;
};

class CCspContext : public CSession {
 public:
  explicit CCspContext(uint32_t handle);
  ~CCspContext() override;

  uint32_t Handle() const { return m_handle; }
  // The slot manager's slot of the context's slot id; null without one.
  CSlot* Slot() const;
  bool IsVerifyContext() const { return m_verifyContext; }
  bool IsSilent() const { return m_silent; }
  bool HasContainerFlag() const { return m_hasContainer; }

  // ---- Acquisition, token binding, containers (csp_context.cpp).
  capi::BOOL AcquireContext(capi::HCRYPTPROV* phProv, const char* pszContainer, capi::DWORD dwFlags,
                            capi::VTableProvStruc* pVTable);
  bool SelectToken(capi::DWORD flags, const std::u16string& container, const std::u16string& reader, CSlot** out);
  // The steps of AcquireContext: the token a named container asks for must be ready (0, or the error to
  // fail with); a verify context without a container takes the first token; otherwise the context opens,
  // creates or deletes its key set.
  capi::DWORD CheckChosenToken(capi::DWORD flags, const std::u16string& container, const std::u16string& reader);
  capi::BOOL BindFirstToken(CSlotMgr& mgr);
  capi::BOOL AcquireKeyset(const std::u16string& container, bool newKeyset, bool deleteKeyset);
  capi::BOOL ReleaseContext(capi::DWORD flags);
  // Looks the container up again by name on the context's slot (under its lock).
  std::shared_ptr<CContainerObject> ReattachContainer();
  std::u16string GetContainerName() const;
  std::shared_ptr<CContainerObject> GetContainer() const;
  void SetContainer(std::shared_ptr<CContainerObject> container);
  // Logs the user in when needed, prompting when the context may; under the slot lock of the call.
  capi::BOOL EnsureUserLogin();
  capi::BOOL PromptForPin();
  // The lock of the call under way (set by the entry frame for the call's duration).
  void SetHold(CSlotHold* hold) { m_hold = hold; }
  CSlotHold* Hold() const { return m_hold; }

  // ---- Parameters (csp_params.cpp).
  capi::BOOL GetProvParam(capi::DWORD dwParam, capi::BYTE* pbData, capi::DWORD* pdwDataLen, capi::DWORD dwFlags);
  capi::BOOL SetProvParam(capi::DWORD dwParam, const capi::BYTE* pbData, capi::DWORD dwFlags);

  // ---- Hashes, signing and verification (csp_hash_calls.cpp, csp_sign.cpp).
  capi::BOOL CreateHash(capi::ALG_ID algId, capi::HCRYPTKEY hKey, capi::DWORD dwFlags, capi::HCRYPTHASH* phHash);
  capi::BOOL HashData(capi::HCRYPTHASH hHash, const capi::BYTE* pbData, capi::DWORD cbDataLen, capi::DWORD dwFlags);
  capi::BOOL SetHashParam(capi::HCRYPTHASH hHash, capi::DWORD dwParam, const capi::BYTE* pbData, capi::DWORD dwFlags);
  capi::BOOL GetHashParam(capi::HCRYPTHASH hHash, capi::DWORD dwParam, capi::BYTE* pbData, capi::DWORD* pdwDataLen,
                          capi::DWORD dwFlags);
  capi::BOOL DestroyHash(capi::HCRYPTHASH hHash);
  capi::BOOL SignHash(capi::HCRYPTHASH hHash, capi::DWORD dwKeySpec, const char16_t* szDescription, capi::DWORD dwFlags,
                      capi::BYTE* pbSignature, capi::DWORD* pdwSigLen);
  capi::BOOL VerifySignature(capi::HCRYPTHASH hHash, const capi::BYTE* pbSignature, capi::DWORD cbSigLen,
                             capi::HCRYPTKEY hPubKey, const char16_t* szDescription, capi::DWORD dwFlags);
  // The hash of this context with that handle; null when unknown here.
  CCspHash* FindHash(capi::HCRYPTHASH hHash) const;
  // The signature length (the modulus length) of the container's key pair of a key spec; under the
  // call's slot lock. It prompts only when the pair has no public key object.
  capi::BOOL GetSignatureSize(capi::DWORD dwKeySpec, capi::DWORD* out);

  // ---- Keys (csp_keys.cpp, csp_key_params.cpp, csp_key_blobs_calls.cpp) and encryption (csp_cipher.cpp).
  capi::BOOL GenKey(capi::ALG_ID algId, capi::DWORD dwFlags, capi::HCRYPTKEY* phKey);
  capi::BOOL DeriveKey(capi::ALG_ID algId, capi::HCRYPTHASH hBaseData, capi::DWORD dwFlags, capi::HCRYPTKEY* phKey);
  capi::BOOL DestroyKey(capi::HCRYPTKEY hKey);
  capi::BOOL GetUserKey(capi::DWORD dwKeySpec, capi::HCRYPTKEY* phUserKey);
  capi::BOOL ImportKey(const capi::BYTE* pbData, capi::DWORD cbDataLen, capi::HCRYPTKEY hPubKey, capi::DWORD dwFlags,
                       capi::HCRYPTKEY* phKey);
  capi::BOOL ExportKey(capi::HCRYPTKEY hKey, capi::HCRYPTKEY hPubKey, capi::DWORD dwBlobType, capi::DWORD dwFlags,
                       capi::BYTE* pbData, capi::DWORD* pdwDataLen);
  capi::BOOL GetKeyParam(capi::HCRYPTKEY hKey, capi::DWORD dwParam, capi::BYTE* pbData, capi::DWORD* pdwDataLen,
                         capi::DWORD dwFlags);
  capi::BOOL GetPseudoKeyParam(capi::HCRYPTKEY hKey, capi::DWORD dwParam, capi::BYTE* pbData, capi::DWORD* pdwDataLen);
  capi::BOOL SetKeyParam(capi::HCRYPTKEY hKey, capi::DWORD dwParam, const capi::BYTE* pbData, capi::DWORD dwFlags);
  capi::BOOL Encrypt(capi::HCRYPTKEY hKey, capi::HCRYPTHASH hHash, capi::BOOL fFinal, capi::DWORD dwFlags,
                     capi::BYTE* pbData, capi::DWORD* pdwDataLen, capi::DWORD cbBufLen);
  capi::BOOL Decrypt(capi::HCRYPTKEY hKey, capi::HCRYPTHASH hHash, capi::BOOL fFinal, capi::DWORD dwFlags,
                     capi::BYTE* pbData, capi::DWORD* pdwDataLen);

  // ---- Testing.
  size_t HashCountForTesting() const { return m_hashes.size(); }

 private:
  friend class CCspContextTestPeer;
  // Binds the context to a slot (the base session's slot id).
  void Bind(CSlot* slot);
  // The container-name answer of PP_ENUMCONTAINERS.
  capi::BOOL EnumContainers(capi::BYTE* pbData, capi::DWORD* pdwDataLen, capi::DWORD dwFlags);
  capi::BOOL UserCertStore(capi::BYTE* pbData, capi::DWORD* pdwDataLen);
  // Key helpers (csp_keys.cpp, csp_key_blobs_calls.cpp, csp_key_params.cpp). A session key is a
  // session object of the slot made by this context, with its record in m_sessionKeys.
  capi::BOOL GenerateKeyPair(bool exchange, capi::DWORD dwFlags);
  capi::BOOL GenerateSessionKey(bool exportable, capi::ALG_ID algId, uint32_t bytes, capi::HCRYPTKEY* phKey);
  capi::BOOL CreateSessionKey(capi::ALG_ID algId, const uint8_t* bytes, size_t length, capi::HCRYPTKEY* phKey);
  // Enters a new session object of this context (its record zeroed); the object goes when that fails.
  capi::BOOL AddSessionKey(CK_OBJECT_HANDLE handle, capi::HCRYPTKEY* phKey);
  // KP_SALT / KP_SALT_EX: the key value without its old salt, then `salt`, written back.
  capi::BOOL SetKeySalt(capi::HCRYPTKEY hKey, const uint8_t* salt, size_t length);
  capi::BOOL ImportCertificate(bool exchange, const capi::BYTE* certificate);
  capi::BOOL ImportPrivateKeyBlob(const capi::BYTE* blob, capi::DWORD length, capi::HCRYPTKEY hPubKey,
                                  capi::HCRYPTKEY* phKey);
  capi::BOOL ImportPublicKeyBlob(const capi::BYTE* blob, capi::DWORD length, capi::HCRYPTKEY* phKey);
  capi::BOOL ImportSimpleBlob(const capi::BYTE* blob, capi::DWORD length, capi::HCRYPTKEY* phKey);
  capi::BOOL ExportPublicKeyBlob(capi::HCRYPTKEY hKey, capi::BYTE* pbData, capi::DWORD* pdwDataLen);
  capi::BOOL ExportSecretKey(capi::HCRYPTKEY hKey, capi::HCRYPTKEY hPubKey, bool simple, capi::BYTE* pbData,
                             capi::DWORD* pdwDataLen);

  // ---- Encryption and decryption (csp_cipher.cpp).
  // The session of the context's slot that runs them, apart from the context's own session, so
  // that a running encryption or decryption never stands in the way of signing or verifying.
  CSession& CipherSession();
  // The CKA_KEY_TYPE of a key object of the slot; false without one.
  bool ReadKeyType(capi::HCRYPTKEY hKey, uint32_t& keyType);
  // Whether the key is a private object while the user is not logged in.
  bool NeedsUserFor(capi::HCRYPTKEY hKey);
  // Makes the key the one of the direction's running operation by the continue/restart rules;
  // true when the operation is to start afresh.
  bool TakeCipherKey(bool encrypt, capi::HCRYPTKEY hKey, uint32_t keyType);
  // Ends the direction's running operation (its final step dropped); also when its key goes.
  void EndCipher(bool encrypt);
  void EndCipherOperations();
  CK_RV StartSymmetric(bool encrypt, uint32_t keyType, capi::HCRYPTKEY hKey);
  capi::BOOL EncryptSymmetric(bool restart, uint32_t keyType, capi::HCRYPTKEY hKey, bool final, capi::BYTE* data,
                              capi::DWORD* length, capi::DWORD bufferLength);
  capi::BOOL DecryptSymmetric(bool restart, uint32_t keyType, capi::HCRYPTKEY hKey, bool final, capi::BYTE* data,
                              capi::DWORD* length);
  capi::BOOL EncryptRc4(bool restart, capi::HCRYPTKEY hKey, capi::BYTE* data, capi::DWORD* length,
                        capi::DWORD bufferLength);
  capi::BOOL DecryptRc4(bool restart, capi::HCRYPTKEY hKey, capi::BYTE* data, capi::DWORD* length);
  capi::BOOL RsaCrypt(capi::HCRYPTKEY hKey, bool encrypt, capi::BYTE* data, capi::DWORD* length,
                      capi::DWORD bufferLength);

  // The container's name, and its narrow form as the token stores it.
  void SetContainerName(std::u16string name);

  const uint32_t m_handle;
  std::u16string m_containerName;
  std::string m_containerNameNarrow;
  // The slot objects' generation when the container was last looked up: the lookup is repeated
  // only when they changed.
  uint64_t m_attachedGeneration = UINT64_MAX;
  // PP_ENUMCONTAINERS: the names as last listed and the cursor.
  std::vector<std::string> m_containerList;
  size_t m_containerCursor = 0;
  // Session keys by key handle (made by key generation, import and derivation).
  std::map<capi::HCRYPTKEY, CspSessionKey> m_sessionKeys;
  std::vector<std::unique_ptr<CCspHash>> m_hashes;
  uint32_t m_enumAlgsIndex = 0;
  uint32_t m_enumAlgsExIndex = 0;
  uint32_t m_encryptKeyType = kNoCipherKeyType;
  uint32_t m_decryptKeyType = kNoCipherKeyType;
  capi::HCRYPTKEY m_encryptKey = 0;
  capi::HCRYPTKEY m_decryptKey = 0;
  uint32_t m_cipherMode = 0;
  // The running encryption: the bytes it holds back for a whole block, and whether it runs in ECB.
  uint32_t m_encryptPending = 0;
  bool m_encryptEcb = false;
  std::unique_ptr<CPkcs11Session> m_cipherSession;
  mutable std::mutex m_containerLock;  // guards m_container only
  std::shared_ptr<CContainerObject> m_container;
  bool m_verifyContext = false;
  bool m_silent = false;
  bool m_hasContainer = false;
  uint32_t m_rc2EffectiveBits = 0;
  CSlotHold* m_hold = nullptr;
};

}  // namespace r7k
