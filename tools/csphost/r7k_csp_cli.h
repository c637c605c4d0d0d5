#pragma once
// The pieces r7k-csp's command files share: its options, the PIN it holds, the provider objects it
// releases when they go, and the command class whose commands those files define.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "csphost/csp_host.h"

namespace r7k::csptool {

using capi::ALG_ID;
using capi::DWORD;
using capi::HCRYPTHASH;
using capi::HCRYPTKEY;
using capi::HCRYPTPROV;
using csphost::CspHost;
using csphost::CspResult;

// Status 2 with the reason and the usage text; status 1 with "CPxxx failed: 0x... NAME".
int UsageError(const std::string& why);
int CallFailed(const CspResult& r);

// A PIN held in one fixed buffer, wiped when it goes.
class Pin {
 public:
  ~Pin() { Wipe(); }
  bool Set(const char* text) {
    const size_t n = std::strlen(text);
    if (n >= sizeof buffer_) return false;
    std::memcpy(buffer_, text, n + 1);
    set_ = true;
    return true;
  }
  // One line of standard input, read byte by byte so that no stdio buffer keeps a copy.
  bool ReadLine(int fd) {
    size_t n = 0;
    for (;;) {
      char c = 0;
      const ssize_t got = read(fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || c == '\n') break;
      if (n + 1 >= sizeof buffer_) {
        Wipe();
        return false;
      }
      buffer_[n++] = c;
    }
    if (n > 0 && buffer_[n - 1] == '\r') --n;
    buffer_[n] = 0;
    set_ = true;
    return true;
  }
  bool IsSet() const { return set_; }
  const char* Text() const { return buffer_; }
  void Wipe() {
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    set_ = false;
  }

 private:
  char buffer_[256] = {};
  bool set_ = false;
};

struct Options {
  std::string module;
  std::optional<std::string> container;
  bool verifyContext = false;
  bool silent = false;
  bool verbose = false;
  bool pinFromStdin = false;
  Pin pin;
  std::string command;
  std::vector<std::string> operands;
  // Options of the commands.
  std::optional<std::string> out;
  std::optional<std::string> key;
  bool noHashOid = false;
  bool capiOrder = false;
  // Options of the key commands.
  std::optional<DWORD> bits;
  bool exportable = false;
  bool salt = false;
  std::optional<std::string> pem;
  std::optional<std::string> as;
  std::optional<std::string> keyBlob;
  std::optional<std::string> mode;
  std::optional<std::string> iv;
  std::optional<size_t> chunk;
  std::optional<std::string> to;
};

std::optional<ALG_ID> HashAlgorithm(const std::string& name);
std::string Hex(const std::vector<uint8_t>& bytes);
std::string Utf8(const std::u16string& text);
std::string DefaultModule();
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
// Reports its own failure on standard error.
bool WriteWholeFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

// An input file ("-": standard input), closed when it goes; null after reporting its failure.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

// A provider context, released when it goes.
class Context {
 public:
  explicit Context(CspHost& host) : host_(host) {}
  ~Context() {
    if (prov_ != 0) host_.ReleaseContext(prov_, 0);
  }
  CspResult Acquire(const std::optional<std::string>& container, DWORD flags) {
    return host_.AcquireContext(&prov_, container ? container->c_str() : nullptr, flags);
  }
  HCRYPTPROV get() const { return prov_; }
  // After a failed acquire the handle is the provider's "none".
  void Forget() { prov_ = 0; }

 private:
  CspHost& host_;
  HCRYPTPROV prov_ = 0;
};

// A hash object, destroyed when it goes.
class Hash {
 public:
  Hash(CspHost& host, HCRYPTPROV prov) : host_(host), prov_(prov) {}
  ~Hash() {
    if (hash_ != 0) host_.DestroyHash(prov_, hash_);
  }
  CspResult Create(ALG_ID alg) { return host_.CreateHash(prov_, alg, 0, 0, &hash_); }
  HCRYPTHASH get() const { return hash_; }
  HCRYPTPROV prov() const { return prov_; }

 private:
  CspHost& host_;
  HCRYPTPROV prov_;
  HCRYPTHASH hash_ = 0;
};

// A key handle, destroyed when it goes (the provider answers TRUE for its pseudo handles too).
class Key {
 public:
  Key(CspHost& host, HCRYPTPROV prov) : host_(host), prov_(prov) {}
  ~Key() {
    if (key_ != 0) host_.DestroyKey(prov_, key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HCRYPTKEY* out() { return &key_; }
  HCRYPTKEY get() const { return key_; }

 private:
  CspHost& host_;
  HCRYPTPROV prov_;
  HCRYPTKEY key_ = 0;
};

class Cli {
 public:
  Cli(CspHost& host, Options& options) : host_(host), o_(options) {}
  int Run();

 private:
  // Acquires the context of the command; logs in when a PIN was given. False after reporting.
  bool Open(Context& context, const std::optional<std::string>& container, DWORD flags);
  bool LoginFirst(const std::optional<std::string>& container);
  // Creates a hash of FILE's contents, read in pieces.
  int HashFile(Hash& hash, ALG_ID alg, const std::string& path);

  int Info();
  int Algorithms();
  int Containers();
  int Certificates();
  int NewContainer();
  int DeleteContainer();
  int HashCommand();
  int Sign();
  int Verify();
  int Random();

  // The key commands (r7k_csp_keys_cmd.cpp); 0 from RunKeyCommand when `command` is not one.
  static bool IsKeyCommand(const std::string& command);
  int RunKeyCommand();
  int UserKey();
  int GenKey();
  int Derive();
  int ExportPublic();
  int ImportPrivate();
  int SetCertificate();
  int GetCertificate();
  int Crypt(bool encrypt);
  int Wrap();
  int Unwrap();
  // Describes a session key just made and, with --out, writes its plain-text blob.
  int FinishSessionKey(HCRYPTPROV prov, Key& key, CspResult made);
  // Imports the plain-text key blob of --key-blob into `key`; non-zero status after reporting.
  int ImportKeyBlob(HCRYPTPROV prov, Key& key, DWORD flags);

  DWORD BaseFlags() const {
    return (o_.verifyContext ? capi::CRYPT_VERIFYCONTEXT : 0) | (o_.silent ? capi::CRYPT_SILENT : 0);
  }
  // The flags of a command that needs no container: a verify-context unless one is named.
  DWORD QueryFlags() const { return BaseFlags() | (o_.container ? 0 : capi::CRYPT_VERIFYCONTEXT); }
  DWORD KeySpec() const { return o_.key && *o_.key == "signature" ? capi::AT_SIGNATURE : capi::AT_KEYEXCHANGE; }

  CspHost& host_;
  Options& o_;
  int failed_ = 0;
};

}  // namespace r7k::csptool
