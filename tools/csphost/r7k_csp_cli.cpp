// r7k-csp: the provider's entry points from the command line, called through the provider host
// the way a system host calls them. See kUsage for the commands; the key commands are in
// r7k_csp_keys_cmd.cpp.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "csphost/csp_host.h"
#include "csphost/r7k_csp_cli.h"

using namespace r7k;
using namespace r7k::capi;
using r7k::csphost::CspHost;
using r7k::csphost::CspResult;

namespace fs = std::filesystem;

namespace r7k::csptool {

namespace {

constexpr char kUsage[] =
    "usage: r7k-csp [--module PATH] [--container NAME | \\\\.\\READER\\NAME] [--verify-context] [--silent]\n"
    "               [--pin PIN | --pin-stdin] [-v] COMMAND [ARGS]\n"
    "commands:\n"
    "  info                   provider name, version, type, implementation type and key storage\n"
    "  algs                   the algorithms the provider offers (PP_ENUMALGS_EX)\n"
    "  containers             the key containers of the present tokens (on a verify-context)\n"
    "  certs [--out DIR]      the user certificates: subject, container, key spec; with --out,\n"
    "                         each one as certN.der and certN.pem in DIR\n"
    "  new-container [NAME]   creates a container (named by a fresh GUID without NAME), prints its name\n"
    "  delete-container NAME  deletes a container\n"
    "  hash ALG FILE          the hash value of FILE in hex\n"
    "  sign ALG FILE [--key exchange|signature] [--no-hash-oid] [--capi-order] --out SIG\n"
    "                         signs the hash of FILE; SIG is written big-endian, as OpenSSL reads it\n"
    "                         (--capi-order: little-endian, as the provider gives it)\n"
    "  verify ALG FILE SIG [--key exchange|signature] [--no-hash-oid] [--capi-order]\n"
    "                         verifies SIG with the container's public key of that kind\n"
    "  random N               N random bytes in hex\n"
    "key commands (PAIR: exchange or signature, the container's key pairs):\n"
    "  user-key PAIR          the pair's handle, algorithm, length, permissions and certificate size\n"
    "  genkey PAIR [--bits N] generates the pair on the token (1024 bits by default), replacing the old one\n"
    "  genkey CIPHER [--bits N] [--exportable] [--salt] [--out BLOB]\n"
    "                         generates a session key; with --out, writes it as a plain-text key blob\n"
    "                         (type 8; the provider gives one only of a key made --exportable)\n"
    "  derive CIPHER ALG FILE [--bits N] [--exportable] [--salt] [--out BLOB]\n"
    "                         derives a session key from the hash of FILE\n"
    "  export-pub PAIR [--out BLOB] [--pem OUT]\n"
    "                         the pair's public-key blob (type 6) and its public key as PEM (in hex\n"
    "                         on standard output without either option)\n"
    "  import-key PEM --as PAIR\n"
    "                         imports an unencrypted OpenSSL RSA key as the pair, as a private-key blob\n"
    "  set-cert PAIR CERT     sets the pair's certificate (PEM or DER; issued for the pair's key)\n"
    "  get-cert PAIR --out FILE\n"
    "                         writes the pair's certificate (PEM when FILE ends in .pem, else DER)\n"
    "  encrypt|decrypt CIPHER --key-blob BLOB [--mode cbc|ecb] [--iv HEX] [--chunk N] IN OUT\n"
    "                         encrypts or decrypts IN with the key of a plain-text key blob, N bytes a\n"
    "                         call (65536 by default; whole blocks when decrypting), Final with the last\n"
    "  wrap --key-blob BLOB --to PAIR|PUBBLOB --out SIMPLEBLOB\n"
    "                         the key encrypted to the pair's or a public-key blob's RSA key (type 1)\n"
    "  unwrap SIMPLEBLOB --out BLOB\n"
    "                         the simple blob decrypted by the container's exchange key, as a\n"
    "                         plain-text key blob\n"
    "ALG: MD2 MD5 SHA1 SHA256 SHA384 SHA512 (the provider signs MD2, MD5 and SHA1 hashes). CIPHER: DES 3DES\n"
    "RC2 RC4 AES128 AES192 AES256 SSF33 SCB2 (the last two where the token has them). FILE and IN may be -\n"
    "for standard input. Without --container, info, algs, certs, hash and random run on a verify-context;\n"
    "the other commands use the default container. The module defaults to libr7kcsp11.so beside this\n"
    "program.\n"
    "--pin logs the user in right after the acquire (--pin-stdin reads the PIN as one line); without\n"
    "a PIN, an operation that needs one shows the provider's PIN dialog, or fails with --silent.\n"
    "-v traces every call to standard error. Exit status: 0 done, 1 a call failed, 2 a usage error.\n"
    "r7k-csp --help shows this text.\n";

}  // namespace

// Writes the reason and then the whole usage text to standard error, and returns 2, the
// usage-error exit status, so callers can simply return its result.
int UsageError(const std::string& why) {
  std::fprintf(stderr, "r7k-csp: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Names the failing call from r.call, or the word "call" when it is null, with the text of
// r.error, and returns 1, the call-failed exit status that callers keep in failed_ or return
// directly.
int CallFailed(const CspResult& r) {
  std::fprintf(stderr, "%s failed: %s\n", r.call != nullptr ? r.call : "call", csphost::ErrorText(r.error).c_str());
  return 1;
}

// Matches the name exactly and case-sensitively against the six names in the table, so "sha1"
// gives nullopt, which every caller turns into a usage error.
std::optional<ALG_ID> HashAlgorithm(const std::string& name) {
  static const struct {
    const char* name;
    ALG_ID alg;
  } kAlgorithms[] = {{"MD2", CALG_MD2},        {"MD5", CALG_MD5},        {"SHA1", CALG_SHA1},
                     {"SHA256", CALG_SHA_256}, {"SHA384", CALG_SHA_384}, {"SHA512", CALG_SHA_512}};
  for (const auto& a : kAlgorithms) {
    if (name == a.name) return a.alg;
  }
  return std::nullopt;
}

// Lower-case hex, two digits a byte, high nibble first: the bytes 0x3A 0x07 give "3a07", and an
// empty vector gives an empty string.
std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Converts UTF-16 text to UTF-8: a high surrogate followed by a low one becomes one code point,
// and a surrogate without its partner becomes U+FFFD.
std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // Joins the pair and consumes the low half through ++i: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    // The code point decides the length: one byte below 0x80, two below 0x800, three below
    // 0x10000, else four. For example, U+00E9 becomes 0xC3 0xA9.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Finds the running program through the /proc/self/exe link and returns the library path in its
// directory; if the link cannot be read, it returns the bare file name.
std::string DefaultModule() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("libr7kcsp11.so") : (self.parent_path() / "libr7kcsp11.so").string();
}

// Reads the whole file as bytes; an empty file succeeds with an empty vector. Here "-" is an
// ordinary path, not standard input.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  // The open failure keeps errno's text in the message; the later read failure does not.
  if (!in) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // bad() is checked after the full read, so an error partway through the file is reported rather
  // than returning a short buffer.
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  return true;
}

// Truncates or creates the file; the stream state is checked only after close(), so a failed open,
// write or final flush all end in the same message here, and callers only return 1.
bool WriteWholeFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "r7k-csp: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

// Acquires the context with the given flags and, when a PIN was given, logs in on it; any failure
// leaves 1 in failed_, which callers return.
bool Cli::Open(Context& context, const std::optional<std::string>& container, DWORD flags) {
  CspResult r = context.Acquire(container, flags);
  if (!r) {
    // Forget is called on the context before the failure is reported whenever the acquire fails.
    context.Forget();
    failed_ = CallFailed(r);
    return false;
  }
  // Logs in only when a PIN is set and the acquire produced a non-zero handle.
  if (o_.pin.IsSet() && context.get() != 0) {
    r = host_.Login(context.get(), o_.pin.Text());
    // The PIN is wiped right after the login attempt, whether or not it succeeded.
    o_.pin.Wipe();
    if (!r) {
      failed_ = CallFailed(r);
      return false;
    }
  }
  return true;
}

// Creating and deleting a container logs the user in during the acquire itself: the PIN goes in
// first, through a verify-context on the same token.
bool Cli::LoginFirst(const std::optional<std::string>& container) {
  // Without a PIN, nothing is logged in beforehand and the acquire proceeds as usual.
  if (!o_.pin.IsSet()) return true;
  std::vector<std::optional<std::string>> names;
  // For a reader-qualified name such as "\\.\Token0\keys", this keeps "\\.\Token0\", the reader
  // part through its trailing backslash, so the login reaches that token. The search starts at 5,
  // past the four-character prefix; without a second backslash, the whole name is used.
  if (container && container->rfind("\\\\.\\", 0) == 0) {
    const size_t end = container->find('\\', 5);
    names.push_back(container->substr(0, end == std::string::npos ? std::string::npos : end + 1));
  }
  // The default token comes last, as a fallback when the reader-specific acquire fails, and alone
  // when no reader was named.
  names.push_back(std::nullopt);
  CspResult r;
  // The first name that acquires decides the result through its login. If every acquire fails, r
  // keeps the last acquire's failure. Each login context ends with its iteration.
  for (const auto& name : names) {
    Context login(host_);
    // Silent verify-context, so this step shows no dialog and needs no container.
    r = login.Acquire(name, CRYPT_VERIFYCONTEXT | CRYPT_SILENT);
    if (!r) {
      login.Forget();
      continue;
    }
    r = host_.Login(login.get(), o_.pin.Text());
    break;
  }
  // Wiped on every path, so the PIN text does not outlive this step.
  o_.pin.Wipe();
  if (!r) failed_ = CallFailed(r);
  return static_cast<bool>(r);
}

// "-" reads standard input. An open failure is reported here with errno's text, and callers test
// get() for null.
InputFile::InputFile(const std::string& path) : file_(path == "-" ? stdin : std::fopen(path.c_str(), "rb")) {
  if (file_ == nullptr) std::fprintf(stderr, "r7k-csp: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
}

InputFile::~InputFile() {
  // Standard input is never closed; only files this object opened are.
  if (file_ != nullptr && file_ != stdin) std::fclose(file_);
}

// Creates the hash of `alg` and feeds it the file in 64 KiB pieces. It returns 0, or 1 after a
// failed call or read; an empty file hashes no data at all.
int Cli::HashFile(Hash& hash, ALG_ID alg, const std::string& path) {
  const InputFile file(path);
  FILE* in = file.get();
  if (in == nullptr) return 1;
  CspResult r = hash.Create(alg);
  if (!r) return CallFailed(r);
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), in);
    if (n > 0) {
      // n is at most 65536, so the cast to DWORD cannot truncate.
      r = host_.HashData(hash.prov(), hash.get(), chunk.data(), static_cast<DWORD>(n));
      if (!r) return CallFailed(r);
    }
    // A short read means end of file or an error; ferror afterwards tells the two apart.
    if (n < chunk.size()) break;
  }
  if (std::ferror(in) != 0) {
    std::fprintf(stderr, "r7k-csp: cannot read %s\n", path.c_str());
    return 1;
  }
  return 0;
}

// Dispatches on the exact command name. Parse accepts any name, so an unknown one only fails here,
// with status 2. Every command not listed here goes through IsKeyCommand.
int Cli::Run() {
  if (o_.command == "info") return Info();
  if (o_.command == "algs") return Algorithms();
  if (o_.command == "containers") return Containers();
  if (o_.command == "certs") return Certificates();
  if (o_.command == "new-container") return NewContainer();
  if (o_.command == "delete-container") return DeleteContainer();
  if (o_.command == "hash") return HashCommand();
  if (o_.command == "sign") return Sign();
  if (o_.command == "verify") return Verify();
  if (o_.command == "random") return Random();
  if (IsKeyCommand(o_.command)) return RunKeyCommand();
  return UsageError("unknown command " + o_.command);
}

int Cli::Info() {
  Context context(host_);
  // QueryFlags is used for the acquire, the same as for algs, certs, hash and random.
  if (!Open(context, o_.container, QueryFlags())) return failed_;
  std::string name;
  DWORD version = 0, type = 0, implementation = 0, storage = 0;
  // The five queries run in order, each only if the one before succeeded, so CallFailed names the
  // first call that failed.
  CspResult r = host_.ProvParamString(context.get(), PP_NAME, &name);
  if (r) r = host_.ProvParamDword(context.get(), PP_VERSION, &version);
  if (r) r = host_.ProvParamDword(context.get(), PP_PROVTYPE, &type);
  if (r) r = host_.ProvParamDword(context.get(), PP_IMPTYPE, &implementation);
  if (r) r = host_.ProvParamDword(context.get(), PP_KEYSTORAGE, &storage);
  if (!r) return CallFailed(r);
  std::string kinds;
  // Joins the set implementation bits with ", ": hardware|removable prints "hardware, removable",
  // and no known bit prints "-".
  for (const auto& [bit, text] :
       {std::pair{CRYPT_IMPL_HARDWARE, "hardware"}, std::pair{CRYPT_IMPL_SOFTWARE, "software"},
        std::pair{CRYPT_IMPL_REMOVABLE, "removable"}}) {
    if (implementation & bit) kinds += (kinds.empty() ? "" : ", ") + std::string(text);
  }
  std::printf("name: %s\n", name.c_str());
  std::printf("version: 0x%08" PRIX32 "\n", version);
  std::printf("type: %" PRIu32 "%s\n", type, type == PROV_RSA_FULL ? " (PROV_RSA_FULL)" : "");
  std::printf("implementation type: 0x%" PRIX32 " (%s)\n", implementation, kinds.empty() ? "-" : kinds.c_str());
  std::printf("key storage: 0x%" PRIX32 "\n", storage);
  return 0;
}

int Cli::Algorithms() {
  Context context(host_);
  if (!Open(context, o_.container, QueryFlags())) return failed_;
  std::vector<PROV_ENUMALGS_EX> algorithms;
  CspResult r = host_.EnumAlgorithms(context.get(), &algorithms);
  if (!r) return CallFailed(r);
  // One row per PROV_ENUMALGS_EX entry: id in hex, then default, minimum and maximum lengths, and
  // the short and long names.
  std::printf("%-6s  %7s %7s %7s  %-12s %s\n", "id", "default", "min", "max", "name", "long name");
  for (const PROV_ENUMALGS_EX& a : algorithms) {
    std::printf("0x%04" PRIX32 "  %7" PRIu32 " %7" PRIu32 " %7" PRIu32 "  %-12s %s\n", a.aiAlgid, a.dwDefaultLen,
                a.dwMinLen, a.dwMaxLen, a.szName, a.szLongName);
  }
  return 0;
}

int Cli::Containers() {
  Context context(host_);
  // A verify-context is always requested here, whether or not --verify-context was given; a
  // --container value is still passed to the acquire.
  if (!Open(context, o_.container, BaseFlags() | CRYPT_VERIFYCONTEXT)) return failed_;
  std::vector<std::string> names;
  CspResult r = host_.EnumContainers(context.get(), &names);
  if (!r) return CallFailed(r);
  for (const std::string& name : names) std::printf("%s\n", name.c_str());
  return 0;
}

int Cli::Certificates() {
  // Checked before any acquire, so a module without the certificate-store accessors fails with
  // status 1 and leaves the token untouched.
  if (!host_.HasCertStore()) {
    std::fprintf(stderr, "r7k-csp: the module has no certificate-store accessors (R7K_CertStore*)\n");
    return 1;
  }
  Context context(host_);
  if (!Open(context, o_.container, QueryFlags())) return failed_;
  std::vector<csphost::UserCertificate> certificates;
  CspResult r = host_.UserCertificates(context.get(), &certificates);
  if (!r) return CallFailed(r);
  if (o_.out) {
    std::error_code ec;
    // The directory is made once, before the loop; one that already exists is not an error.
    fs::create_directories(*o_.out, ec);
    if (ec) {
      std::fprintf(stderr, "r7k-csp: cannot make %s: %s\n", o_.out->c_str(), ec.message().c_str());
      return 1;
    }
  }
  int status = 0;
  for (size_t i = 0; i < certificates.size(); ++i) {
    const csphost::UserCertificate& c = certificates[i];
    const unsigned char* p = c.der.data();
    // d2i_X509 advances p. For bytes OpenSSL cannot parse it gives null: the placeholder subject
    // is printed, only the DER file is written, and X509_free(null) at the end does nothing.
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(c.der.size()));
    std::string subject = "(not a certificate OpenSSL can read)";
    if (x509 != nullptr) {
      BIO* bio = BIO_new(BIO_s_mem());
      // ONELINE without ESC_MSB leaves bytes above 0x7F unescaped, so UTF-8 names print as text
      // rather than as \XX escapes.
      X509_NAME_print_ex(bio, X509_get_subject_name(x509), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
      char* text = nullptr;
      // The memory BIO's data carries no terminator, so the subject is copied by its length n.
      const long n = BIO_get_mem_data(bio, &text);
      subject.assign(text, static_cast<size_t>(n));
      BIO_free(bio);
    }
    std::printf("certificate %zu\n", i + 1);
    std::printf("  subject: %s\n", subject.c_str());
    std::printf("  container: %s\n", Utf8(c.container).c_str());
    std::printf("  key spec: %" PRIu32 "%s\n", c.keySpec,
                c.keySpec == AT_KEYEXCHANGE ? " (exchange)"
                : c.keySpec == AT_SIGNATURE ? " (signature)"
                                            : "");
    if (o_.out) {
      // Files are numbered from 1, matching the "certificate N" line, e.g. DIR/cert1.der and
      // DIR/cert1.pem.
      const fs::path base = fs::path(*o_.out) / ("cert" + std::to_string(i + 1));
      const fs::path der = base.string() + ".der", pem = base.string() + ".pem";
      bool written = WriteWholeFile(der, c.der);
      if (written && x509 != nullptr) {
        BIO* bio = BIO_new_file(pem.c_str(), "w");
        written = bio != nullptr && PEM_write_bio_X509(bio, x509) == 1;
        // BIO_free's result counts too, since it closes the file; the message covers a failed
        // open, write or close.
        if (bio != nullptr) written = BIO_free(bio) == 1 && written;
        if (!written) std::fprintf(stderr, "r7k-csp: cannot write %s\n", pem.c_str());
      }
      // A failed write sets status 1 but the loop goes on with the other certificates.
      if (written) {
        std::printf("  files: %s%s%s\n", der.c_str(), x509 != nullptr ? " " : "", x509 != nullptr ? pem.c_str() : "");
      } else {
        status = 1;
      }
    }
    X509_free(x509);
  }
  // An empty list is not an error: the status stays 0.
  if (certificates.empty()) std::printf("no certificates\n");
  return status;
}

int Cli::NewContainer() {
  // The name comes either as the single operand or from --container, never both; with neither,
  // name stays nullopt and the provider chooses it.
  if (o_.operands.size() > 1) return UsageError("new-container takes at most one name");
  if (o_.operands.size() == 1 && o_.container) return UsageError("give the name once: as NAME or with --container");
  const std::optional<std::string> name = o_.operands.empty() ? o_.container : std::optional(o_.operands[0]);
  if (!LoginFirst(name)) return failed_;
  Context context(host_);
  if (!Open(context, name, BaseFlags() | CRYPT_NEWKEYSET)) return failed_;
  std::string made;
  // The name is read back from the provider, so a generated name is what gets printed.
  CspResult r = host_.ProvParamString(context.get(), PP_CONTAINER, &made);
  if (!r) return CallFailed(r);
  std::printf("%s\n", made.c_str());
  return 0;
}

int Cli::DeleteContainer() {
  // The name is accepted only as an operand; --container is rejected here.
  if (o_.operands.size() != 1 || o_.container) return UsageError("delete-container takes one name");
  const std::optional<std::string> name = o_.operands[0];
  if (!LoginFirst(name)) return failed_;
  Context context(host_);
  // The host releases the context of a deleted container itself.
  if (!Open(context, name, BaseFlags() | CRYPT_DELETEKEYSET)) return failed_;
  std::printf("deleted %s\n", name->c_str());
  return 0;
}

int Cli::HashCommand() {
  if (o_.operands.size() != 2) return UsageError("hash takes ALG FILE");
  const std::optional<ALG_ID> alg = HashAlgorithm(o_.operands[0]);
  if (!alg) return UsageError("unknown hash algorithm " + o_.operands[0]);
  Context context(host_);
  if (!Open(context, o_.container, QueryFlags())) return failed_;
  // The hash belongs to this context, and its value is read only after HashFile has fed the whole
  // file.
  Hash hash(host_, context.get());
  if (int status = HashFile(hash, *alg, o_.operands[1]); status != 0) return status;
  std::vector<uint8_t> value;
  CspResult r = host_.HashValue(context.get(), hash.get(), &value);
  if (!r) return CallFailed(r);
  std::printf("%s\n", Hex(value).c_str());
  return 0;
}

int Cli::Sign() {
  if (o_.operands.size() != 2) return UsageError("sign takes ALG FILE");
  // --out is checked before any acquire, so a usage error never touches the token.
  if (!o_.out) return UsageError("sign needs --out SIG");
  const std::optional<ALG_ID> alg = HashAlgorithm(o_.operands[0]);
  if (!alg) return UsageError("unknown hash algorithm " + o_.operands[0]);
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Hash hash(host_, context.get());
  if (int status = HashFile(hash, *alg, o_.operands[1]); status != 0) return status;
  std::vector<uint8_t> signature;
  // KeySpec() chooses the key pair. With --no-hash-oid, CRYPT_NOHASHOID is passed.
  CspResult r = host_.Sign(context.get(), hash.get(), KeySpec(), o_.noHashOid ? CRYPT_NOHASHOID : 0, &signature);
  if (!r) return CallFailed(r);
  // The provider's signature is little-endian; reversing it gives the big-endian order OpenSSL
  // reads. The bytes 01 02 03 are written as 03 02 01.
  if (!o_.capiOrder) std::reverse(signature.begin(), signature.end());
  if (!WriteWholeFile(*o_.out, signature)) return 1;
  std::printf("signature of %zu bytes written to %s (%s)\n", signature.size(), o_.out->c_str(),
              o_.capiOrder ? "little-endian" : "big-endian");
  return 0;
}

int Cli::Verify() {
  if (o_.operands.size() != 3) return UsageError("verify takes ALG FILE SIG");
  const std::optional<ALG_ID> alg = HashAlgorithm(o_.operands[0]);
  if (!alg) return UsageError("unknown hash algorithm " + o_.operands[0]);
  std::vector<uint8_t> signature;
  std::string error;
  // SIG is read before the acquire, so a missing file fails without a login or dialog; here "-" is
  // a file name, not standard input.
  if (!ReadWholeFile(o_.operands[2], &signature, &error)) {
    std::fprintf(stderr, "r7k-csp: %s\n", error.c_str());
    return 1;
  }
  // Back to the provider's little-endian order, mirroring Sign; with --capi-order the file is
  // taken as it is.
  if (!o_.capiOrder) std::reverse(signature.begin(), signature.end());
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Hash hash(host_, context.get());
  if (int status = HashFile(hash, *alg, o_.operands[1]); status != 0) return status;
  // Until the provider hands out key handles, its pseudo handles name the container's public keys.
  const HCRYPTKEY key = KeySpec() == AT_SIGNATURE ? kSignaturePublicPseudoKey : kExchangePublicPseudoKey;
  CspResult r = host_.Verify(context.get(), hash.get(), signature, key, o_.noHashOid ? CRYPT_NOHASHOID : 0);
  if (!r) return CallFailed(r);
  std::printf("signature verified\n");
  return 0;
}

int Cli::Random() {
  // N must be a plain decimal count from 0 to 1048576 (1 << 20).
  if (o_.operands.size() != 1) return UsageError("random takes N");
  const std::string& text = o_.operands[0];
  constexpr unsigned long kMax = 1 << 20;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text.c_str(), &end, 10);
  // The leading-digit test rejects signs and spaces that strtoul would accept, so "-1" cannot wrap
  // to a huge count. *end rejects trailing text such as "12x", and errno catches overflow.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != 0 || errno != 0 || n > kMax) {
    return UsageError("random takes a count from 0 to " + std::to_string(kMax));
  }
  Context context(host_);
  if (!Open(context, o_.container, QueryFlags())) return failed_;
  std::vector<uint8_t> bytes(std::max<unsigned long>(n, 1));  // a buffer even for none
  CspResult r = host_.GenRandom(context.get(), static_cast<DWORD>(n), bytes.data());
  if (!r) return CallFailed(r);
  // Trims the placeholder byte for N = 0, so an empty line is printed.
  bytes.resize(n);
  std::printf("%s\n", Hex(bytes).c_str());
  return 0;
}

// A decimal number from `min` to `max`.
bool Number(const std::string& text, unsigned long min, unsigned long max, unsigned long* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text.c_str(), &end, 10);
  // Same checks as the random count: a leading digit, no trailing text, no overflow. Both bounds
  // are inclusive, and *value is left untouched on failure.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != 0 || errno != 0) return false;
  if (n < min || n > max) return false;
  *value = n;
  return true;
}

// One option of the command line: its name, what it stores (an empty string, or the reason the
// value is not usable) and the commands it means something for (none listed: every command).
struct OptionRow {
  // Compared exactly with each argument; there are no abbreviations and no "--name=value" form.
  const char* name;
  // When true, the next argument is taken as the value even if it starts with '-'.
  bool takesValue;
  // Returns an empty string when the value was stored, else the reason, which Parse returns at
  // once.
  std::string (*store)(Options& o, const std::string& value);
  // Checked only after the command is known, so options may stand before or after it.
  std::vector<const char*> commands;
};

// 16777216 bytes, the largest --chunk value.
constexpr unsigned long kMaxChunk = 1 << 24;

// Stores v only on an exact match with one of the allowed words; otherwise it returns `why` and
// leaves *into as it was.
std::string OneOf(const std::string& v, std::initializer_list<const char*> allowed, std::optional<std::string>* into,
                  const char* why) {
  for (const char* a : allowed) {
    if (v == a) {
      *into = v;
      return {};
    }
  }
  return why;
}

// The options, in the order the usage text names them.
const std::vector<OptionRow> kOptionRows = {
    {"--module",
     true,
     [](Options& o, const std::string& v) {
       // A repeated --module replaces the earlier one; an empty value is later replaced by
       // DefaultModule in main.
       o.module = v;
       return std::string();
     },
     {}},
    {"--container",
     true,
     [](Options& o, const std::string& v) {
       // A second --container is rejected; TakeCommand also refuses a reader-qualified name before
       // the command once this is set.
       if (o.container) return std::string("one container only");
       o.container = v;
       return std::string();
     },
     {}},
    {"--verify-context",
     false,
     [](Options& o, const std::string&) {
       o.verifyContext = true;
       return std::string();
     },
     {}},
    {"--silent",
     false,
     [](Options& o, const std::string&) {
       o.silent = true;
       return std::string();
     },
     {}},
    {"-v",
     false,
     [](Options& o, const std::string&) {
       o.verbose = true;
       return std::string();
     },
     {}},
    {"--pin-stdin",
     false,
     [](Options& o, const std::string&) {
       // --pin and --pin-stdin exclude each other, and this is checked in both orders (see
       // TakePin).
       if (o.pin.IsSet() || o.pinFromStdin) return std::string("one PIN only");
       o.pinFromStdin = true;
       return std::string();
     },
     {}},
    {"--out",
     true,
     [](Options& o, const std::string& v) {
       // A repeated --out keeps the last value.
       o.out = v;
       return std::string();
     },
     {"certs", "sign", "genkey", "derive", "export-pub", "get-cert", "wrap", "unwrap"}},
    {"--key",
     true,
     [](Options& o, const std::string& v) {
       return OneOf(v, {"exchange", "signature"}, &o.key, "--key takes exchange or signature");
     },
     {"sign", "verify"}},
    {"--no-hash-oid",
     false,
     [](Options& o, const std::string&) {
       o.noHashOid = true;
       return std::string();
     },
     {"sign", "verify"}},
    {"--capi-order",
     false,
     [](Options& o, const std::string&) {
       o.capiOrder = true;
       return std::string();
     },
     {"sign", "verify"}},
    {"--bits",
     true,
     [](Options& o, const std::string& v) {
       unsigned long n = 0;
       // 1 to 65535 bits; the range check makes the cast to DWORD lossless.
       if (!Number(v, 1, 0xFFFF, &n)) return std::string("--bits takes a length from 1 to 65535");
       o.bits = static_cast<DWORD>(n);
       return std::string();
     },
     {"genkey", "derive"}},
    {"--exportable",
     false,
     [](Options& o, const std::string&) {
       o.exportable = true;
       return std::string();
     },
     {"genkey", "derive"}},
    {"--salt",
     false,
     [](Options& o, const std::string&) {
       o.salt = true;
       return std::string();
     },
     {"genkey", "derive"}},
    {"--pem",
     true,
     [](Options& o, const std::string& v) {
       o.pem = v;
       return std::string();
     },
     {"export-pub"}},
    {"--as",
     true,
     [](Options& o, const std::string& v) {
       return OneOf(v, {"exchange", "signature"}, &o.as, "--as takes exchange or signature");
     },
     {"import-key"}},
    {"--key-blob",
     true,
     [](Options& o, const std::string& v) {
       o.keyBlob = v;
       return std::string();
     },
     {"encrypt", "decrypt", "wrap"}},
    {"--mode",
     true,
     [](Options& o, const std::string& v) {
       return OneOf(v, {"cbc", "ecb"}, &o.mode, "--mode takes cbc or ecb");
     },
     {"encrypt", "decrypt"}},
    {"--iv",
     true,
     [](Options& o, const std::string& v) {
       o.iv = v;
       return std::string();
     },
     {"encrypt", "decrypt"}},
    {"--chunk",
     true,
     [](Options& o, const std::string& v) {
       unsigned long n = 0;
       // The bounds make the cast to size_t lossless.
       if (!Number(v, 1, kMaxChunk, &n)) return "--chunk takes a size from 1 to " + std::to_string(kMaxChunk);
       o.chunk = static_cast<size_t>(n);
       return std::string();
     },
     {"encrypt", "decrypt"}},
    {"--to",
     true,
     [](Options& o, const std::string& v) {
       o.to = v;
       return std::string();
     },
     {"wrap"}},
};

// Linear search with exact names. "--pin" is not in the table; Parse handles it before calling
// this.
const OptionRow* FindOption(const std::string& name) {
  for (const OptionRow& row : kOptionRows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

// "--pin PIN": kept in the wiped buffer, and the command line's copy (what ps shows) wiped too.
std::string TakePin(char* pin, Options& o) {
  // Rejects a second PIN from either source.
  if (o.pin.IsSet() || o.pinFromStdin) return "one PIN only";
  const bool fits = o.pin.Set(pin);
  // Overwrites the argument in place, whether or not it fit; strlen leaves the terminator, so argv
  // stays a valid empty-looking string.
  OPENSSL_cleanse(pin, std::strlen(pin));
  return fits ? std::string() : std::string("the PIN is too long");
}

// The command, and a reader-qualified container name that may stand before it.
std::string TakeCommand(std::vector<std::string> positional, Options& o) {
  // Only the first positional is checked: "\\.\R\c certs" sets the container to "\\.\R\c" and the
  // command to certs. A reader-qualified name after the command stays an operand.
  if (!positional.empty() && positional[0].rfind("\\\\.\\", 0) == 0) {
    if (o.container) return "one container only";
    o.container = positional[0];
    positional.erase(positional.begin());
  }
  if (positional.empty()) return "no command";
  o.command = positional[0];
  o.operands.assign(positional.begin() + 1, positional.end());
  const std::string& c = o.command;
  // These four commands take no operands and are rejected here; every other command checks its own
  // operand count when it runs.
  if ((c == "certs" || c == "info" || c == "algs" || c == "containers") && !o.operands.empty()) {
    return c + " takes no operands";
  }
  return {};
}

// Reads the command line into `o`; an empty string, or the reason it is not usable.
std::string Parse(int argc, char** argv, Options& o) {
  // Options and positionals may be mixed in any order; `given` remembers which table options
  // appeared so their commands can be checked once the command is known.
  std::vector<std::string> positional;
  std::vector<const OptionRow*> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // --pin is handled outside the table so TakePin can wipe the argv text itself rather than a
    // copy.
    if (arg == "--pin") {
      if (i + 1 >= argc) return "--pin needs a PIN";
      if (std::string why = TakePin(argv[++i], o); !why.empty()) return why;
      continue;
    }
    const OptionRow* row = FindOption(arg);
    if (row == nullptr) {
      // A lone "-" stays positional, as standard input; any other word starting with '-' that is
      // not an option is refused, including "-1".
      if (arg.size() > 1 && arg[0] == '-' && arg != "-") return "unknown option " + arg;
      positional.push_back(arg);
      continue;
    }
    std::string value;
    if (row->takesValue) {
      if (i + 1 >= argc) return arg + " needs a value";
      value = argv[++i];
    }
    // Parsing stops at the first option that cannot be stored.
    if (std::string why = row->store(o, value); !why.empty()) return why;
    given.push_back(row);
  }
  if (std::string why = TakeCommand(std::move(positional), o); !why.empty()) return why;
  // Command options only where they mean something.
  for (const OptionRow* row : given) {
    const auto& commands = row->commands;
    const bool applies = commands.empty() ||
                         std::any_of(commands.begin(), commands.end(), [&o](const char* c) { return o.command == c; });
    if (!applies) return std::string(row->name) + " does not apply to " + o.command;
  }
  return {};
}

}  // namespace r7k::csptool

using namespace r7k::csptool;

int main(int argc, char** argv) {
  // Help only when it is the sole argument; "--help" anywhere else is an unknown option.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  if (const std::string why = Parse(argc, argv, options); !why.empty()) return UsageError(why);
  // The PIN line is read after parsing and before the module loads, so it never has to share
  // standard input with a FILE of "-" read later.
  if (options.pinFromStdin && !options.pin.ReadLine(STDIN_FILENO)) return UsageError("the PIN is too long");
  if (options.module.empty()) options.module = DefaultModule();

  std::string error;
  // On a load failure, the module's error text is printed and the status is 1.
  std::unique_ptr<CspHost> host = CspHost::Load(options.module, &error);
  if (!host) {
    std::fprintf(stderr, "r7k-csp: %s\n", error.c_str());
    return 1;
  }
  if (options.verbose) {
    // With -v, every host call prints its name, arguments, result and last error to standard
    // error.
    host->SetTrace([](const char* call, const std::string& arguments, const CspResult& r) {
      std::fprintf(stderr, "r7k-csp: %s(%s) -> %s, last error %s\n", call, arguments.c_str(), r ? "TRUE" : "FALSE",
                   csphost::ErrorText(r.error).c_str());
    });
  }
  Cli cli(*host, options);
  const int status = cli.Run();
  // Wipes the PIN once more whatever path Run took.
  options.pin.Wipe();
  std::fflush(stdout);
  return status;
}
