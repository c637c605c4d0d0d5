#pragma once
// A stand-in for the system host that loads a cryptographic provider: it finds the provider's entry
// points (in a module it loads itself, or in a table its caller fills), hands CPAcquireContext the
// start structure a host gives, and calls the entry points the way a host does, reading the
// thread's last error right after each call. The r7k-csp tool and the module tests drive the
// provider through it; it carries none of the provider's own code.
//
// One CspHost may be used from several threads at once as long as the trace hook is set before.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/capi.h"
#include "platform/module.h"

namespace r7k::csphost {

// The provider's exports. The 23 entry points and the last-error call are required of a loaded
// module; the certificate-store accessors are optional (null when the module lacks them).
struct CspFunctions {
  capi::CPAcquireContextFn CPAcquireContext = nullptr;
  capi::CPReleaseContextFn CPReleaseContext = nullptr;
  capi::CPGetProvParamFn CPGetProvParam = nullptr;
  capi::CPSetProvParamFn CPSetProvParam = nullptr;
  capi::CPGenKeyFn CPGenKey = nullptr;
  capi::CPDeriveKeyFn CPDeriveKey = nullptr;
  capi::CPDestroyKeyFn CPDestroyKey = nullptr;
  capi::CPGetUserKeyFn CPGetUserKey = nullptr;
  capi::CPImportKeyFn CPImportKey = nullptr;
  capi::CPExportKeyFn CPExportKey = nullptr;
  capi::CPGetKeyParamFn CPGetKeyParam = nullptr;
  capi::CPSetKeyParamFn CPSetKeyParam = nullptr;
  capi::CPCreateHashFn CPCreateHash = nullptr;
  capi::CPHashDataFn CPHashData = nullptr;
  capi::CPSignHashFn CPSignHash = nullptr;
  capi::CPSetHashParamFn CPSetHashParam = nullptr;
  capi::CPGetHashParamFn CPGetHashParam = nullptr;
  capi::CPDestroyHashFn CPDestroyHash = nullptr;
  capi::CPVerifySignatureFn CPVerifySignature = nullptr;
  capi::CPEncryptFn CPEncrypt = nullptr;
  capi::CPDecryptFn CPDecrypt = nullptr;
  capi::CPGenRandomFn CPGenRandom = nullptr;
  capi::CPHashSessionKeyFn CPHashSessionKey = nullptr;
  capi::GetLastErrorFn R7K_GetLastError = nullptr;
  capi::CertStoreCountFn R7K_CertStoreCount = nullptr;
  capi::CertStoreGetFn R7K_CertStoreGet = nullptr;
  capi::CertStoreCloseFn R7K_CertStoreClose = nullptr;
};

// The names of the 23 entry points, in the order of CspFunctions.
extern const char* const kEntryPointNames[23];

// What one call answered: its result and the thread's last error read right after it. `call`
// names the entry point that answered (for a helper that makes several calls: the one that failed,
// or the last one).
struct CspResult {
  capi::BOOL ok = capi::kFalse;
  capi::DWORD error = 0;
  const char* call = nullptr;
  explicit operator bool() const { return ok != capi::kFalse; }
};

// "0x8009000A NTE_BAD_TYPE" (the name left out when the code has none).
std::string ErrorText(capi::DWORD code);

// One certificate of the user store, with the key it belongs to.
struct UserCertificate {
  std::vector<uint8_t> der;
  std::u16string container;
  capi::DWORD keySpec = 0;
};

class CspHost {
 public:
  // The provider name and type the start structure carries.
  static constexpr char kProviderName[] = "Brisca R7K CSP v1.0";
  static constexpr capi::DWORD kProviderType = capi::PROV_RSA_FULL;
  // The byte the start structure is overwritten with once CPAcquireContext has returned.
  static constexpr uint8_t kPoison = 0xA5;

  // Loads the module (dlopen, every symbol bound now, kept local) and finds its exports; null with
  // a reason in `error` when it cannot be loaded or lacks a required export.
  static std::unique_ptr<CspHost> Load(const std::string& path, std::string* error);
  // Uses the caller's table; the caller keeps whatever the functions live in loaded.
  explicit CspHost(const CspFunctions& functions);
  ~CspHost();
  CspHost(const CspHost&) = delete;
  CspHost& operator=(const CspHost&) = delete;

  const CspFunctions& Functions() const { return f_; }
  bool HasCertStore() const {
    return f_.R7K_CertStoreCount != nullptr && f_.R7K_CertStoreGet != nullptr && f_.R7K_CertStoreClose != nullptr;
  }

  // Called after every entry-point call with the call's name, its main arguments as text (never
  // the contents of a buffer) and what it answered.
  using Trace = std::function<void(const char* call, const std::string& arguments, const CspResult& result)>;
  void SetTrace(Trace trace) { trace_ = std::move(trace); }

  // The start structure as the host hands it over, and its poisoning afterwards. `name` must hold
  // the provider name and outlive the call.
  static void FillStartStructure(capi::VTableProvStruc* table, char* name);
  static void PoisonStartStructure(capi::VTableProvStruc* table);
  // How often the provider called the start structure's callbacks, process-wide.
  static uint64_t VerifyImageCalls();
  static uint64_t ReturnWindowCalls();

  // The thread's last error as the module holds it (0 without the last-error export).
  capi::DWORD LastError() const;

  // ---- The entry points, one for one. The acquire builds the start structure on its own stack
  // and poisons it when the provider returns; after a successful CRYPT_DELETEKEYSET acquire it
  // releases the handle itself and stores 0 in *prov.
  CspResult AcquireContext(capi::HCRYPTPROV* prov, const char* container, capi::DWORD flags);
  CspResult ReleaseContext(capi::HCRYPTPROV prov, capi::DWORD flags = 0);
  CspResult GetProvParam(capi::HCRYPTPROV prov, capi::DWORD param, capi::BYTE* data, capi::DWORD* length,
                         capi::DWORD flags = 0);
  CspResult SetProvParam(capi::HCRYPTPROV prov, capi::DWORD param, const capi::BYTE* data, capi::DWORD flags = 0);
  CspResult GenKey(capi::HCRYPTPROV prov, capi::ALG_ID alg, capi::DWORD flags, capi::HCRYPTKEY* key);
  CspResult DeriveKey(capi::HCRYPTPROV prov, capi::ALG_ID alg, capi::HCRYPTHASH base, capi::DWORD flags,
                      capi::HCRYPTKEY* key);
  CspResult DestroyKey(capi::HCRYPTPROV prov, capi::HCRYPTKEY key);
  CspResult GetUserKey(capi::HCRYPTPROV prov, capi::DWORD keySpec, capi::HCRYPTKEY* key);
  CspResult ImportKey(capi::HCRYPTPROV prov, const capi::BYTE* data, capi::DWORD length, capi::HCRYPTKEY pubKey,
                      capi::DWORD flags, capi::HCRYPTKEY* key);
  CspResult ExportKey(capi::HCRYPTPROV prov, capi::HCRYPTKEY key, capi::HCRYPTKEY pubKey, capi::DWORD blobType,
                      capi::DWORD flags, capi::BYTE* data, capi::DWORD* length);
  CspResult GetKeyParam(capi::HCRYPTPROV prov, capi::HCRYPTKEY key, capi::DWORD param, capi::BYTE* data,
                        capi::DWORD* length, capi::DWORD flags = 0);
  CspResult SetKeyParam(capi::HCRYPTPROV prov, capi::HCRYPTKEY key, capi::DWORD param, const capi::BYTE* data,
                        capi::DWORD flags = 0);
  CspResult CreateHash(capi::HCRYPTPROV prov, capi::ALG_ID alg, capi::HCRYPTKEY key, capi::DWORD flags,
                       capi::HCRYPTHASH* hash);
  CspResult HashData(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, const capi::BYTE* data, capi::DWORD length,
                     capi::DWORD flags = 0);
  CspResult SignHash(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, capi::DWORD keySpec, capi::DWORD flags,
                     capi::BYTE* signature, capi::DWORD* length);
  CspResult SetHashParam(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, capi::DWORD param, const capi::BYTE* data,
                         capi::DWORD flags = 0);
  CspResult GetHashParam(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, capi::DWORD param, capi::BYTE* data,
                         capi::DWORD* length, capi::DWORD flags = 0);
  CspResult DestroyHash(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash);
  CspResult VerifySignature(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, const capi::BYTE* signature,
                            capi::DWORD length, capi::HCRYPTKEY pubKey, capi::DWORD flags);
  CspResult Encrypt(capi::HCRYPTPROV prov, capi::HCRYPTKEY key, capi::HCRYPTHASH hash, capi::BOOL final,
                    capi::DWORD flags, capi::BYTE* data, capi::DWORD* length, capi::DWORD bufferLength);
  CspResult Decrypt(capi::HCRYPTPROV prov, capi::HCRYPTKEY key, capi::HCRYPTHASH hash, capi::BOOL final,
                    capi::DWORD flags, capi::BYTE* data, capi::DWORD* length);
  CspResult GenRandom(capi::HCRYPTPROV prov, capi::DWORD length, capi::BYTE* buffer);
  CspResult HashSessionKey(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, capi::HCRYPTKEY key, capi::DWORD flags);

  // ---- Common sequences. Each answers the result of the call that failed, or of its last call.
  // A provider parameter of any size (size query first), a 4-byte one, a zero-terminated string.
  CspResult ProvParam(capi::HCRYPTPROV prov, capi::DWORD param, std::vector<uint8_t>* value, capi::DWORD flags = 0);
  CspResult ProvParamDword(capi::HCRYPTPROV prov, capi::DWORD param, capi::DWORD* value);
  CspResult ProvParamString(capi::HCRYPTPROV prov, capi::DWORD param, std::string* value, capi::DWORD flags = 0);
  // Logs the user in with the PIN (PP_KEYEXCHANGE_PIN); `pin` must be zero-terminated.
  CspResult Login(capi::HCRYPTPROV prov, const char* pin);
  // PP_ENUMALGS_EX from CRYPT_FIRST until ERROR_NO_MORE_ITEMS (which ends the list successfully).
  CspResult EnumAlgorithms(capi::HCRYPTPROV prov, std::vector<capi::PROV_ENUMALGS_EX>* algorithms);
  // PP_ENUMCONTAINERS the same way.
  CspResult EnumContainers(capi::HCRYPTPROV prov, std::vector<std::string>* names);
  // The hash value (HP_HASHVAL, size query first); fixes the value.
  CspResult HashValue(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, std::vector<uint8_t>* value);
  // Creates a hash, feeds it the buffer, reads its value and destroys it.
  CspResult HashBuffer(capi::HCRYPTPROV prov, capi::ALG_ID alg, std::span<const uint8_t> data,
                       std::vector<uint8_t>* value);
  // Feeds a buffer of any length, in pieces that fit a DWORD.
  CspResult HashBytes(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, std::span<const uint8_t> data);
  // Signs the hash (size query first); the signature in the provider's byte order (little-endian).
  CspResult Sign(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, capi::DWORD keySpec, capi::DWORD flags,
                 std::vector<uint8_t>* signature);
  CspResult Verify(capi::HCRYPTPROV prov, capi::HCRYPTHASH hash, std::span<const uint8_t> signature,
                   capi::HCRYPTKEY pubKey, capi::DWORD flags);
  // The user certificate store (PP_USER_CERTSTORE) read through the store accessors and closed
  // again. Without the accessors: E_NOTIMPL, the store left unread.
  CspResult UserCertificates(capi::HCRYPTPROV prov, std::vector<UserCertificate>* certificates);

 private:
  CspHost() = default;
  // Calls one entry point (E_NOTIMPL for a missing one), reads the last error and traces the call;
  // `describe` gives the argument text, built only when there is a trace.
  template <typename Describe, typename Fn, typename... Args>
  CspResult Call(const char* name, Describe&& describe, Fn fn, Args... args);

  CspFunctions f_;
  platform::Module module_;
  Trace trace_;
};

}  // namespace r7k::csphost
