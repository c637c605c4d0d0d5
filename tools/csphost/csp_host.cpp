/*
 * Loads a cryptographic provider module, binds its exports into a table of function pointers, and
 * wraps each entry point so that the call runs through Call, which invokes the provider, reads the
 * module's last error straight after, and hands name, argument text and result to the optional
 * trace. AcquireContext surrounds its call with a start structure that lives on its stack, is
 * filled before the call and overwritten afterwards. The sequence helpers are built only from the
 * wrappers: a size query then a fetch, enumeration loops with a cap, a hash created, fed, read and
 * destroyed, and the certificate store read and closed. The two callback counters are process-wide
 * atomics shared by every host, whereas the function table, module and trace belong to one host.
 */
#include "csphost/csp_host.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace r7k::csphost {

using namespace capi;

// Holds only the 23 entry points; the last-error call and the certificate-store accessors have no
// entry here.
const char* const kEntryPointNames[23] = {
    "CPAcquireContext",  "CPReleaseContext", "CPGetProvParam", "CPSetProvParam", "CPGenKey",         "CPDeriveKey",
    "CPDestroyKey",      "CPGetUserKey",     "CPImportKey",    "CPExportKey",    "CPGetKeyParam",    "CPSetKeyParam",
    "CPCreateHash",      "CPHashData",       "CPSignHash",     "CPSetHashParam", "CPGetHashParam",   "CPDestroyHash",
    "CPVerifySignature", "CPEncrypt",        "CPDecrypt",      "CPGenRandom",    "CPHashSessionKey",
};

namespace {

// Counts every call the provider makes to the start structure's callbacks, across all hosts and
// threads; nothing resets them.
std::atomic<uint64_t> gVerifyImageCalls{0};
std::atomic<uint64_t> gReturnWindowCalls{0};

// The host's answers to the provider's callbacks: every image is accepted, and there is no window.
BOOL VerifyImage(const char*, BYTE*) {
  // Relaxed order is enough because the count is only read as a number and orders no other memory.
  gVerifyImageCalls.fetch_add(1, std::memory_order_relaxed);
  return kTrue;
}

// A null out-pointer is tolerated; otherwise the provider is always given a null window.
void ReturnWindow(HWND* window) {
  gReturnWindowCalls.fetch_add(1, std::memory_order_relaxed);
  if (window != nullptr) *window = nullptr;
}

// The attribute lets the compiler check each call's arguments against its printf format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Text longer than 255 characters is cut there by vsnprintf, which always leaves the terminator
  // in place.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Lowercase hex without padding, so a handle of 31 shows as "0x1f" and a null handle as "0x0".
std::string Handle(uintptr_t h) { return Format("0x%" PRIxPTR, h); }

template <typename T>
bool Bind(const platform::Module& module, const char* name, T& slot) {
  // The slot is overwritten either way, so a missing symbol leaves it null rather than with an old
  // value.
  slot = reinterpret_cast<T>(module.Symbol(name));
  return slot != nullptr;
}

}  // namespace

// Eight uppercase hex digits, with the name added when ErrorName knows the code; a code with no
// name, such as 5, gives "0x00000005".
std::string ErrorText(DWORD code) {
  const char* name = ErrorName(code);
  return name != nullptr ? Format("0x%08" PRIX32 " %s", code, name) : Format("0x%08" PRIX32, code);
}

std::unique_ptr<CspHost> CspHost::Load(const std::string& path, std::string* error) {
  platform::Module loaded(path);
  if (!loaded.loaded()) {
    if (error != nullptr) *error = "cannot load " + path + ": " + loaded.error();
    return nullptr;
  }
  // Plain new because the default constructor is private and make_unique cannot reach it.
  std::unique_ptr<CspHost> host(new CspHost());
  // The module moves into the host before any symbol is bound, so the pointers in f_ live exactly
  // as long as the module that holds them.
  host->module_ = std::move(loaded);
  const platform::Module& module = host->module_;
  CspFunctions& f = host->f_;
  // Every Bind runs while the array is built, in order, so one load reports every missing export
  // at once instead of stopping at the first.
  const struct {
    const char* name;
    bool bound;
  } required[] = {
      {"CPAcquireContext", Bind(module, "CPAcquireContext", f.CPAcquireContext)},
      {"CPReleaseContext", Bind(module, "CPReleaseContext", f.CPReleaseContext)},
      {"CPGetProvParam", Bind(module, "CPGetProvParam", f.CPGetProvParam)},
      {"CPSetProvParam", Bind(module, "CPSetProvParam", f.CPSetProvParam)},
      {"CPGenKey", Bind(module, "CPGenKey", f.CPGenKey)},
      {"CPDeriveKey", Bind(module, "CPDeriveKey", f.CPDeriveKey)},
      {"CPDestroyKey", Bind(module, "CPDestroyKey", f.CPDestroyKey)},
      {"CPGetUserKey", Bind(module, "CPGetUserKey", f.CPGetUserKey)},
      {"CPImportKey", Bind(module, "CPImportKey", f.CPImportKey)},
      {"CPExportKey", Bind(module, "CPExportKey", f.CPExportKey)},
      {"CPGetKeyParam", Bind(module, "CPGetKeyParam", f.CPGetKeyParam)},
      {"CPSetKeyParam", Bind(module, "CPSetKeyParam", f.CPSetKeyParam)},
      {"CPCreateHash", Bind(module, "CPCreateHash", f.CPCreateHash)},
      {"CPHashData", Bind(module, "CPHashData", f.CPHashData)},
      {"CPSignHash", Bind(module, "CPSignHash", f.CPSignHash)},
      {"CPSetHashParam", Bind(module, "CPSetHashParam", f.CPSetHashParam)},
      {"CPGetHashParam", Bind(module, "CPGetHashParam", f.CPGetHashParam)},
      {"CPDestroyHash", Bind(module, "CPDestroyHash", f.CPDestroyHash)},
      {"CPVerifySignature", Bind(module, "CPVerifySignature", f.CPVerifySignature)},
      {"CPEncrypt", Bind(module, "CPEncrypt", f.CPEncrypt)},
      {"CPDecrypt", Bind(module, "CPDecrypt", f.CPDecrypt)},
      {"CPGenRandom", Bind(module, "CPGenRandom", f.CPGenRandom)},
      {"CPHashSessionKey", Bind(module, "CPHashSessionKey", f.CPHashSessionKey)},
      {"R7K_GetLastError", Bind(module, "R7K_GetLastError", f.R7K_GetLastError)},
  };
  // Names are joined by single spaces, e.g. "CPGenKey CPEncrypt" when those two are absent.
  std::string missing;
  for (const auto& r : required) {
    if (!r.bound) missing += (missing.empty() ? "" : " ") + std::string(r.name);
  }
  if (!missing.empty()) {
    if (error != nullptr) *error = path + " lacks " + missing;
    return nullptr;  // the destructor unloads the module
  }
  // The certificate-store accessors come as a set or not at all.
  const bool count = Bind(module, "R7K_CertStoreCount", f.R7K_CertStoreCount);
  const bool get = Bind(module, "R7K_CertStoreGet", f.R7K_CertStoreGet);
  const bool close = Bind(module, "R7K_CertStoreClose", f.R7K_CertStoreClose);
  if (!count || !get || !close) {
    f.R7K_CertStoreCount = nullptr;
    f.R7K_CertStoreGet = nullptr;
    f.R7K_CertStoreClose = nullptr;
  }
  return host;
}

// A host built this way keeps module_ empty, so its destructor unloads nothing.
CspHost::CspHost(const CspFunctions& functions) : f_(functions) {}

CspHost::~CspHost() = default;

void CspHost::FillStartStructure(VTableProvStruc* table, char* name) {
  // Zeroing first leaves every field not set below at zero, whatever the structure holds.
  std::memset(table, 0, sizeof *table);
  table->Version = 3;
  table->FuncVerifyImage = &VerifyImage;
  table->FuncReturnhWnd = &ReturnWindow;
  table->dwProvType = kProviderType;
  table->pbContextInfo = nullptr;
  table->cbContextInfo = 0;
  // The field points at the caller's buffer, not at kProviderName, so the provider gets writable
  // memory the poisoning can reach later.
  table->pszProvName = name;
}

void CspHost::PoisonStartStructure(VTableProvStruc* table) {
  // The name's characters are overwritten before the structure, because the second memset destroys
  // the pointer to them; strlen stops at the terminator, so the name stays zero-terminated.
  if (table->pszProvName != nullptr) {
    std::memset(table->pszProvName, kPoison, std::strlen(table->pszProvName));
  }
  // After this every field, callbacks and name pointer included, holds kPoison bytes, so a
  // provider reading the structure after it returned no longer finds the host's values.
  std::memset(static_cast<void*>(table), kPoison, sizeof *table);
  // The structure is dead after this; keep the stores anyway.
  asm volatile("" : : "r"(table) : "memory");
}

// A relaxed load, so a count may not yet include increments made just now on other threads.
uint64_t CspHost::VerifyImageCalls() { return gVerifyImageCalls.load(std::memory_order_relaxed); }
uint64_t CspHost::ReturnWindowCalls() { return gReturnWindowCalls.load(std::memory_order_relaxed); }

// A table without the last-error export makes every result carry error 0.
DWORD CspHost::LastError() const { return f_.R7K_GetLastError != nullptr ? f_.R7K_GetLastError() : 0; }

// Arguments are taken by value and passed on unchanged; each wrapper names its entry point with
// the same literal Load binds it by.
template <typename Describe, typename Fn, typename... Args>
CspResult CspHost::Call(const char* name, Describe&& describe, Fn fn, Args... args) {
  // The arguments are described as they go in.
  const std::string arguments = trace_ ? describe() : std::string();
  // A missing entry point answers failure with E_NOTIMPL and is never called.
  CspResult result{kFalse, E_NOTIMPL, name};
  if (fn != nullptr) {
    result.ok = fn(args...);
    // The last error is read as the next step after the provider returns, before the trace or
    // anything else can change it on this thread.
    result.error = LastError();
  }
  // The trace also sees calls to missing entry points, with their E_NOTIMPL result.
  if (trace_) trace_(name, arguments, result);
  return result;
}

// ---- The entry points.

CspResult CspHost::AcquireContext(HCRYPTPROV* prov, const char* container, DWORD flags) {
  // sizeof includes the terminator, so the stack copy is the whole zero-terminated name and can be
  // poisoned without touching the constant.
  char name[sizeof kProviderName];
  std::memcpy(name, kProviderName, sizeof name);
  VTableProvStruc table;
  FillStartStructure(&table, name);
  CspResult result = Call(
      "CPAcquireContext",
      [&] {
        return Format("container=%s%s%s, flags=0x%" PRIX32, container ? "\"" : "", container ? container : "null",
                      container ? "\"" : "", flags);
      },
      f_.CPAcquireContext, prov, container, flags, &table);
  // Poisoned whether the acquire succeeded or failed.
  PoisonStartStructure(&table);
  // A deleted container leaves a context behind that nobody can use: the host lets it go.
  if (result && (flags & CRYPT_DELETEKEYSET) != 0 && prov != nullptr) {
    // The release goes through its own wrapper and is traced, but its result is dropped; the
    // acquire's result is what comes back.
    ReleaseContext(*prov, 0);
    *prov = 0;
  }
  return result;
}

CspResult CspHost::ReleaseContext(HCRYPTPROV prov, DWORD flags) {
  return Call(
      "CPReleaseContext", [&] { return Format("hProv=%s, flags=0x%" PRIX32, Handle(prov).c_str(), flags); },
      f_.CPReleaseContext, prov, flags);
}

CspResult CspHost::GetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return Call(
      "CPGetProvParam",
      [&] {
        // Only whether a buffer was given is shown, never its contents; the length is its value
        // going in.
        return Format("hProv=%s, param=%" PRIu32 ", data=%s, length=%s, flags=0x%" PRIX32, Handle(prov).c_str(), param,
                      data ? "buffer" : "null", length ? std::to_string(*length).c_str() : "null", flags);
      },
      f_.CPGetProvParam, prov, param, data, length, flags);
}

CspResult CspHost::SetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
  // The data may be a PIN: only whether there is any is told.
  return Call(
      "CPSetProvParam",
      [&] {
        return Format("hProv=%s, param=%" PRIu32 ", data=%s, flags=0x%" PRIX32, Handle(prov).c_str(), param,
                      data ? "given" : "null", flags);
      },
      f_.CPSetProvParam, prov, param, data, flags);
}

CspResult CspHost::GenKey(HCRYPTPROV prov, ALG_ID alg, DWORD flags, HCRYPTKEY* key) {
  return Call(
      "CPGenKey",
      [&] { return Format("hProv=%s, alg=0x%" PRIX32 ", flags=0x%" PRIX32, Handle(prov).c_str(), alg, flags); },
      f_.CPGenKey, prov, alg, flags, key);
}

CspResult CspHost::DeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH base, DWORD flags, HCRYPTKEY* key) {
  return Call(
      "CPDeriveKey",
      [&] {
        return Format("hProv=%s, alg=0x%" PRIX32 ", hBaseData=%s, flags=0x%" PRIX32, Handle(prov).c_str(), alg,
                      Handle(base).c_str(), flags);
      },
      f_.CPDeriveKey, prov, alg, base, flags, key);
}

CspResult CspHost::DestroyKey(HCRYPTPROV prov, HCRYPTKEY key) {
  return Call(
      "CPDestroyKey", [&] { return Format("hProv=%s, hKey=%s", Handle(prov).c_str(), Handle(key).c_str()); },
      f_.CPDestroyKey, prov, key);
}

CspResult CspHost::GetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key) {
  return Call(
      "CPGetUserKey", [&] { return Format("hProv=%s, keySpec=%" PRIu32, Handle(prov).c_str(), keySpec); },
      f_.CPGetUserKey, prov, keySpec, key);
}

CspResult CspHost::ImportKey(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                             HCRYPTKEY* key) {
  // The key blob itself is passed on but never put in the trace text, only its length.
  return Call(
      "CPImportKey",
      [&] {
        return Format("hProv=%s, length=%" PRIu32 ", hPubKey=%s, flags=0x%" PRIX32, Handle(prov).c_str(), length,
                      Handle(pubKey).c_str(), flags);
      },
      f_.CPImportKey, prov, data, length, pubKey, flags, key);
}

CspResult CspHost::ExportKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY pubKey, DWORD blobType, DWORD flags, BYTE* data,
                             DWORD* length) {
  return Call(
      "CPExportKey",
      [&] {
        return Format("hProv=%s, hKey=%s, hPubKey=%s, blobType=%" PRIu32 ", flags=0x%" PRIX32, Handle(prov).c_str(),
                      Handle(key).c_str(), Handle(pubKey).c_str(), blobType, flags);
      },
      f_.CPExportKey, prov, key, pubKey, blobType, flags, data, length);
}

// The flags reach the provider but are left out of the trace text, as they are for SetHashParam
// and HashData.
CspResult CspHost::GetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return Call(
      "CPGetKeyParam",
      [&] {
        return Format("hProv=%s, hKey=%s, param=%" PRIu32 ", data=%s", Handle(prov).c_str(), Handle(key).c_str(), param,
                      data ? "buffer" : "null");
      },
      f_.CPGetKeyParam, prov, key, param, data, length, flags);
}

CspResult CspHost::SetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  return Call(
      "CPSetKeyParam",
      [&] {
        return Format("hProv=%s, hKey=%s, param=%" PRIu32 ", flags=0x%" PRIX32, Handle(prov).c_str(),
                      Handle(key).c_str(), param, flags);
      },
      f_.CPSetKeyParam, prov, key, param, data, flags);
}

CspResult CspHost::CreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  return Call(
      "CPCreateHash",
      [&] {
        return Format("hProv=%s, alg=0x%" PRIX32 ", hKey=%s, flags=0x%" PRIX32, Handle(prov).c_str(), alg,
                      Handle(key).c_str(), flags);
      },
      f_.CPCreateHash, prov, alg, key, flags, hash);
}

CspResult CspHost::HashData(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  return Call(
      "CPHashData",
      [&] { return Format("hProv=%s, hHash=%s, length=%" PRIu32, Handle(prov).c_str(), Handle(hash).c_str(), length); },
      f_.CPHashData, prov, hash, data, length, flags);
}

CspResult CspHost::SignHash(HCRYPTPROV prov, HCRYPTHASH hash, DWORD keySpec, DWORD flags, BYTE* signature,
                            DWORD* length) {
  return Call(
      "CPSignHash",
      [&] {
        return Format("hProv=%s, hHash=%s, keySpec=%" PRIu32 ", flags=0x%" PRIX32 ", signature=%s",
                      Handle(prov).c_str(), Handle(hash).c_str(), keySpec, flags, signature ? "buffer" : "null");
      },
      f_.CPSignHash, prov, hash, keySpec, static_cast<const char16_t*>(nullptr), flags, signature, length);
}

CspResult CspHost::SetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  return Call(
      "CPSetHashParam",
      [&] { return Format("hProv=%s, hHash=%s, param=%" PRIu32, Handle(prov).c_str(), Handle(hash).c_str(), param); },
      f_.CPSetHashParam, prov, hash, param, data, flags);
}

CspResult CspHost::GetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  return Call(
      "CPGetHashParam",
      [&] {
        return Format("hProv=%s, hHash=%s, param=%" PRIu32 ", data=%s", Handle(prov).c_str(), Handle(hash).c_str(),
                      param, data ? "buffer" : "null");
      },
      f_.CPGetHashParam, prov, hash, param, data, length, flags);
}

CspResult CspHost::DestroyHash(HCRYPTPROV prov, HCRYPTHASH hash) {
  return Call(
      "CPDestroyHash", [&] { return Format("hProv=%s, hHash=%s", Handle(prov).c_str(), Handle(hash).c_str()); },
      f_.CPDestroyHash, prov, hash);
}

CspResult CspHost::VerifySignature(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* signature, DWORD length,
                                   HCRYPTKEY pubKey, DWORD flags) {
  return Call(
      "CPVerifySignature",
      [&] {
        return Format("hProv=%s, hHash=%s, length=%" PRIu32 ", hPubKey=%s, flags=0x%" PRIX32, Handle(prov).c_str(),
                      Handle(hash).c_str(), length, Handle(pubKey).c_str(), flags);
      },
      f_.CPVerifySignature, prov, hash, signature, length, pubKey, static_cast<const char16_t*>(nullptr), flags);
}

// bufferLength is the capacity of data while *length is the in/out count of bytes in it; both go
// to the provider as given.
CspResult CspHost::Encrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                           DWORD* length, DWORD bufferLength) {
  return Call(
      "CPEncrypt",
      [&] {
        return Format("hProv=%s, hKey=%s, hHash=%s, final=%d, flags=0x%" PRIX32 ", buffer=%" PRIu32,
                      Handle(prov).c_str(), Handle(key).c_str(), Handle(hash).c_str(), final, flags, bufferLength);
      },
      f_.CPEncrypt, prov, key, hash, final, flags, data, length, bufferLength);
}

CspResult CspHost::Decrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                           DWORD* length) {
  return Call(
      "CPDecrypt",
      [&] {
        return Format("hProv=%s, hKey=%s, hHash=%s, final=%d, flags=0x%" PRIX32, Handle(prov).c_str(),
                      Handle(key).c_str(), Handle(hash).c_str(), final, flags);
      },
      f_.CPDecrypt, prov, key, hash, final, flags, data, length);
}

// The length is passed by value, so the provider fills exactly that many bytes of buffer.
CspResult CspHost::GenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  return Call(
      "CPGenRandom", [&] { return Format("hProv=%s, length=%" PRIu32, Handle(prov).c_str(), length); }, f_.CPGenRandom,
      prov, length, buffer);
}

CspResult CspHost::HashSessionKey(HCRYPTPROV prov, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags) {
  return Call(
      "CPHashSessionKey",
      [&] {
        return Format("hProv=%s, hHash=%s, hKey=%s, flags=0x%" PRIX32, Handle(prov).c_str(), Handle(hash).c_str(),
                      Handle(key).c_str(), flags);
      },
      f_.CPHashSessionKey, prov, hash, key, flags);
}

// ---- Sequences.

CspResult CspHost::ProvParam(HCRYPTPROV prov, DWORD param, std::vector<uint8_t>* value, DWORD flags) {
  // The first call, with no buffer, only asks for the size; if it fails, its result comes back and
  // *value is left as it was.
  DWORD length = 0;
  CspResult r = GetProvParam(prov, param, nullptr, &length, flags);
  if (!r) return r;
  // The buffer is zero-filled to the reported size; a provider that writes less leaves zeros the
  // resize below drops.
  value->assign(length, 0);
  r = GetProvParam(prov, param, value->data(), &length, flags);
  // Shrinks to what the second call reported, but never grows: if the provider now claims 30 bytes
  // for a 20-byte buffer, 20 are kept.
  if (r) value->resize(std::min<size_t>(length, value->size()));
  return r;
}

CspResult CspHost::ProvParamDword(HCRYPTPROV prov, DWORD param, DWORD* value) {
  uint8_t bytes[4] = {};
  // A single call into a fixed 4-byte buffer; a provider that writes fewer bytes leaves the rest
  // zero, so two bytes 01 02 read as 0x0201.
  DWORD length = sizeof bytes;
  CspResult r = GetProvParam(prov, param, bytes, &length, 0);
  // The top byte is widened to DWORD before the 24-bit shift so that a value of 0x80 or more is
  // not shifted into the sign bit of an int.
  if (r) *value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24;
  return r;
}

CspResult CspHost::ProvParamString(HCRYPTPROV prov, DWORD param, std::string* value, DWORD flags) {
  std::vector<uint8_t> bytes;
  CspResult r = ProvParam(prov, param, &bytes, flags);
  if (r) {
    // The string ends at the first zero byte; with none, all bytes returned are kept.
    const auto end = std::find(bytes.begin(), bytes.end(), 0);
    value->assign(bytes.begin(), end);
  }
  return r;
}

CspResult CspHost::Login(HCRYPTPROV prov, const char* pin) {
  // No length travels with the PIN, so the zero terminator is all that marks its end.
  return SetProvParam(prov, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(pin), 0);
}

CspResult CspHost::EnumAlgorithms(HCRYPTPROV prov, std::vector<PROV_ENUMALGS_EX>* algorithms) {
  algorithms->clear();
  // The first pass asks with CRYPT_FIRST and every later one with CRYPT_NEXT; the loop leaves only
  // through a return.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    uint8_t record[sizeof(PROV_ENUMALGS_EX)] = {};
    // The capacity is reset each pass because the provider overwrites length with what it wrote.
    DWORD length = sizeof record;
    CspResult r = GetProvParam(prov, PP_ENUMALGS_EX, record, &length, flags);
    if (!r) {
      // The end of the list turns into success, but error still carries ERROR_NO_MORE_ITEMS and
      // call names CPGetProvParam.
      if (r.error == ERROR_NO_MORE_ITEMS) r.ok = kTrue;
      return r;
    }
    // Read field by field from the little-endian record.
    auto dword = [&](size_t at) {
      return static_cast<DWORD>(record[at] | record[at + 1] << 8 | record[at + 2] << 16 |
                                static_cast<DWORD>(record[at + 3]) << 24);
    };
    PROV_ENUMALGS_EX a{};
    a.aiAlgid = dword(offsetof(PROV_ENUMALGS_EX, aiAlgid));
    a.dwDefaultLen = dword(offsetof(PROV_ENUMALGS_EX, dwDefaultLen));
    a.dwMinLen = dword(offsetof(PROV_ENUMALGS_EX, dwMinLen));
    a.dwMaxLen = dword(offsetof(PROV_ENUMALGS_EX, dwMaxLen));
    a.dwProtocols = dword(offsetof(PROV_ENUMALGS_EX, dwProtocols));
    a.dwNameLen = dword(offsetof(PROV_ENUMALGS_EX, dwNameLen));
    std::memcpy(a.szName, record + offsetof(PROV_ENUMALGS_EX, szName), sizeof a.szName);
    // Forcing the last byte to zero keeps the name terminated even when the provider filled the
    // whole field.
    a.szName[sizeof a.szName - 1] = 0;
    a.dwLongNameLen = dword(offsetof(PROV_ENUMALGS_EX, dwLongNameLen));
    std::memcpy(a.szLongName, record + offsetof(PROV_ENUMALGS_EX, szLongName), sizeof a.szLongName);
    a.szLongName[sizeof a.szLongName - 1] = 0;
    algorithms->push_back(a);
    // The check follows the push, so a runaway enumeration stops with 1025 entries in the vector
    // and NTE_FAIL.
    if (algorithms->size() > 1024) return CspResult{kFalse, NTE_FAIL, r.call};  // an enumeration that never ends
  }
}

CspResult CspHost::EnumContainers(HCRYPTPROV prov, std::vector<std::string>* names) {
  names->clear();
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    char name[262] = {};
    // The provider is offered one byte less than the array holds, so the last byte always stays
    // zero and the string built below always ends inside the array.
    DWORD length = sizeof name - 1;
    CspResult r = GetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, flags);
    if (!r) {
      if (r.error == ERROR_NO_MORE_ITEMS) r.ok = kTrue;
      return r;
    }
    names->emplace_back(name);
    // As with algorithms, the list holds 100001 names when this cap answers NTE_FAIL.
    if (names->size() > 100000) return CspResult{kFalse, NTE_FAIL, r.call};
  }
}

CspResult CspHost::HashValue(HCRYPTPROV prov, HCRYPTHASH hash, std::vector<uint8_t>* value) {
  DWORD length = 0;
  // Same two-call pattern as ProvParam; reading HP_HASHVAL is what fixes the value.
  CspResult r = GetHashParam(prov, hash, HP_HASHVAL, nullptr, &length);
  if (!r) return r;
  value->assign(length, 0);
  r = GetHashParam(prov, hash, HP_HASHVAL, value->data(), &length);
  if (r) value->resize(std::min<size_t>(length, value->size()));
  return r;
}

CspResult CspHost::HashBytes(HCRYPTPROV prov, HCRYPTHASH hash, std::span<const uint8_t> data) {
  // Half the DWORD range plus one, that is 2147483648 bytes, which fits a DWORD; 5 GiB of data
  // goes in as pieces of 2 GiB, 2 GiB and 1 GiB.
  constexpr size_t kPiece = std::numeric_limits<DWORD>::max() / 2 + 1;
  CspResult r{kTrue, 0, "CPHashData"};
  // Empty input still makes one call with length 0, so the provider sees the hash fed; data() may
  // be null then.
  if (data.empty()) return HashData(prov, hash, data.data(), 0);
  // The loop stops after the first failing piece and returns that piece's result.
  for (size_t at = 0; at < data.size() && r; at += kPiece) {
    const size_t n = std::min(kPiece, data.size() - at);
    r = HashData(prov, hash, data.data() + at, static_cast<DWORD>(n));
  }
  return r;
}

CspResult CspHost::HashBuffer(HCRYPTPROV prov, ALG_ID alg, std::span<const uint8_t> data, std::vector<uint8_t>* value) {
  HCRYPTHASH hash = 0;
  // Without a created hash there is nothing to destroy, so a failed create returns at once.
  CspResult r = CreateHash(prov, alg, 0, 0, &hash);
  if (!r) return r;
  r = HashBytes(prov, hash, data);
  if (r) r = HashValue(prov, hash, value);
  // The hash is destroyed whether feeding or reading failed, so no hash handle is left behind.
  const CspResult destroyed = DestroyHash(prov, hash);
  // An earlier failure wins over the destroy's result; on success the destroy's result is
  // returned, and *value is already filled even if the destroy fails.
  return r ? destroyed : r;
}

CspResult CspHost::Sign(HCRYPTPROV prov, HCRYPTHASH hash, DWORD keySpec, DWORD flags, std::vector<uint8_t>* signature) {
  DWORD length = 0;
  // Same two-call pattern as ProvParam: a null buffer asks for the signature's size.
  CspResult r = SignHash(prov, hash, keySpec, flags, nullptr, &length);
  if (!r) return r;
  signature->assign(length, 0);
  r = SignHash(prov, hash, keySpec, flags, signature->data(), &length);
  if (r) signature->resize(std::min<size_t>(length, signature->size()));
  return r;
}

CspResult CspHost::Verify(HCRYPTPROV prov, HCRYPTHASH hash, std::span<const uint8_t> signature, HCRYPTKEY pubKey,
                          DWORD flags) {
  // A signature too long for a DWORD fails here without reaching the provider and without a trace,
  // though call still names CPVerifySignature.
  if (signature.size() > std::numeric_limits<DWORD>::max()) {
    return CspResult{kFalse, NTE_BAD_SIGNATURE, "CPVerifySignature"};
  }
  return VerifySignature(prov, hash, signature.data(), static_cast<DWORD>(signature.size()), pubKey, flags);
}

CspResult CspHost::UserCertificates(HCRYPTPROV prov, std::vector<UserCertificate>* certificates) {
  certificates->clear();
  // The vector is cleared first, so it is empty in this case and no provider call is made.
  if (!HasCertStore()) return CspResult{kFalse, E_NOTIMPL, "R7K_CertStoreCount"};
  // The answer is the store handle; a buffer of a pointer's size takes it whatever width it has.
  uint8_t bytes[sizeof(HCERTSTORE)] = {};
  DWORD length = sizeof bytes;
  CspResult r = GetProvParam(prov, PP_USER_CERTSTORE, bytes, &length, 0);
  if (!r) return r;
  uintptr_t value = 0;
  // Bytes are assembled little-endian from the highest index down, so 78 56 34 12 with length 4
  // gives 0x12345678; min keeps an overlong reported length inside the buffer.
  for (size_t i = std::min<size_t>(length, sizeof bytes); i-- > 0;) value = value << 8 | bytes[i];
  HCERTSTORE store = reinterpret_cast<HCERTSTORE>(value);

  // The accessors are called directly rather than through Call, so this wraps them the same way;
  // the accessor runs as its argument is evaluated, so LastError is read after it returns.
  auto traced = [&](const char* name, BOOL ok, const std::string& arguments) {
    CspResult result{ok, LastError(), name};
    if (trace_) trace_(name, arguments, result);
    return result;
  };
  const std::string storeText = Handle(value);
  DWORD count = 0;
  // HasCertStore guarantees all three accessors are non-null at this point.
  r = traced("R7K_CertStoreCount", f_.R7K_CertStoreCount(store, &count), "store=" + storeText);
  // The loop ends at the first failing call; certificates read before it stay in the vector.
  for (DWORD i = 0; r && i < count; ++i) {
    DWORD derLength = 0, containerChars = 0, keySpec = 0;
    const std::string arguments = "store=" + storeText + ", index=" + std::to_string(i);
    // The first call passes null buffers to learn the DER length and the container length in
    // char16_t units.
    r = traced("R7K_CertStoreGet",
               f_.R7K_CertStoreGet(store, i, nullptr, &derLength, nullptr, &containerChars, &keySpec), arguments);
    if (!r) break;
    UserCertificate c;
    c.der.assign(derLength, 0);
    std::u16string container(containerChars, u'\0');
    r = traced("R7K_CertStoreGet",
               f_.R7K_CertStoreGet(store, i, c.der.data(), &derLength, container.data(), &containerChars, &keySpec),
               arguments);
    if (!r) break;
    c.der.resize(std::min<size_t>(derLength, c.der.size()));
    // Both sizes are clipped to the buffers, and trailing zero characters are then dropped, so
    // "key1" plus terminator with 5 units becomes "key1".
    container.resize(std::min<size_t>(containerChars, container.size()));
    while (!container.empty() && container.back() == u'\0') container.pop_back();
    c.container = std::move(container);
    c.keySpec = keySpec;
    certificates->push_back(std::move(c));
  }
  // The store is closed even after a failure while counting or reading; the first failure wins,
  // otherwise the close's result is returned.
  const CspResult closed = traced("R7K_CertStoreClose", f_.R7K_CertStoreClose(store), "store=" + storeText);
  return r ? closed : r;
}

}  // namespace r7k::csphost
