// r7k-csp's key commands: the container's key pairs (handles, generation, public-key export,
// private-key import, certificates), session keys (generation, derivation, plain-text and simple
// blobs) and encryption in chunks. The blobs the provider takes and gives are built and read here
// with OpenSSL, as any host program would; the tool shares none of the provider's code.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "csphost/r7k_csp_cli.h"

namespace r7k::csptool {

using namespace capi;

namespace {

// Bytes that may hold a key, wiped when they go.
struct SecretBytes {
  // Callers fill this vector directly (ReadWholeFile, Export), so whatever key material it holds
  // is wiped by the destructor on every return path, early error returns included.
  std::vector<uint8_t> bytes;
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes(n) {}
  ~SecretBytes() { Wipe(); }
  // Copies are deleted, so each buffer of key bytes has exactly one owner and one wipe.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  void Wipe() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Command-line cipher names and their ALG_IDs. CipherAlgorithm searches the table by name and
// CipherNameOf searches it by ALG_ID, so a cipher added here is known to both.
const struct CipherName {
  const char* name;
  ALG_ID alg;
} kCiphers[] = {
    {"DES", CALG_DES},        {"3DES", CALG_3DES},      {"RC2", CALG_RC2},
    {"RC4", CALG_RC4},        {"AES128", CALG_AES_128}, {"AES192", CALG_AES_192},
    {"AES256", CALG_AES_256}, {"SSF33", CALG_SSF33},    {"SCB2", CALG_SCB2},
};

// Linear search with strcasecmp, so "aes128" and "AES128" both give CALG_AES_128. An unknown name
// gives nullopt, which callers turn into a usage error.
std::optional<ALG_ID> CipherAlgorithm(const std::string& name) {
  for (const CipherName& c : kCiphers) {
    if (strcasecmp(name.c_str(), c.name) == 0) return c.alg;
  }
  return std::nullopt;
}

// Reverse lookup for printing. An ALG_ID that is not in the table gives "?" rather than null, so
// the result can go straight into printf's %s.
const char* CipherNameOf(ALG_ID alg) {
  for (const CipherName& c : kCiphers) {
    if (c.alg == alg) return c.name;
  }
  return "?";
}

// Only these two exact lowercase words are accepted. GenKey relies on the nullopt for anything
// else to fall through to cipher names.
std::optional<DWORD> PairSpec(const std::string& name) {
  if (name == "exchange") return AT_KEYEXCHANGE;
  if (name == "signature") return AT_SIGNATURE;
  return std::nullopt;
}

// Reads a 32-bit little-endian value. The top byte is cast before shifting, so a byte of 0x80 or
// more is not shifted into an int's sign bit. For example, bytes 01 00 01 00 give 0x10001.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Appends v lowest byte first. For example, 0x00010001 appends 01 00 01 00, the inverse of Le32.
void PutLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each byte takes two digits, so odd lengths are refused at once. An empty string yields an empty
// vector, which Crypt rejects on its own.
std::optional<std::vector<uint8_t>> FromHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < text.size(); i += 2) {
    const auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      // OR-ing 0x20 folds 'A'-'F' onto 'a'-'f'. Anything that is not a hex letter after folding
      // gives -1.
      c = static_cast<char>(c | 0x20);
      return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "a5" gives hi 10 and lo 5, so the byte is 0xA5.
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// The subject is printed into a memory BIO and copied into a std::string before the BIO is freed,
// because the pointer from BIO_get_mem_data points into the BIO's own buffer.
std::string SubjectOf(X509* x509) {
  BIO* bio = BIO_new(BIO_s_mem());
  // Clearing ASN1_STRFLGS_ESC_MSB leaves bytes with the top bit set unescaped, so UTF-8 names
  // print as text rather than as escape sequences.
  X509_NAME_print_ex(bio, X509_get_subject_name(x509), 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio, &text);
  std::string subject(text, static_cast<size_t>(n));
  BIO_free(bio);
  return subject;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// BN_clear_free zeroes the number before freeing it, because these BIGNUMs can hold private-key
// parts such as primes and d.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// A certificate from a PEM or DER file.
std::unique_ptr<X509, X509Free> ReadCertificate(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!ReadWholeFile(path, &bytes, error)) return nullptr;
  BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  // PEM is tried first. The memory BIO only reads `bytes`, so the same bytes stay available for
  // the DER attempt below.
  X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x509 == nullptr) {
    // d2i_X509 advances the pointer it is given, so a separate copy of the data pointer is passed.
    const unsigned char* p = bytes.data();
    x509 = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
  }
  // The error is set only when both PEM and DER fail. The returned pointer is then null, and
  // callers test that rather than the error text.
  if (x509 == nullptr) *error = path + " holds no certificate OpenSSL can read (PEM or DER)";
  return std::unique_ptr<X509, X509Free>(x509);
}

// The public-key blob's numbers: bit length, exponent and the modulus (little-endian, as the blob
// holds it). False when the blob is not an RSA public-key blob of consistent length.
bool ReadPublicKeyBlob(const std::vector<uint8_t>& blob, uint32_t* bits, uint32_t* exponent,
                       std::vector<uint8_t>* modulusLe) {
  // The 20 bytes are the 8-byte header (type, version, reserved, ALG_ID at offset 4), the "RSA1"
  // magic at offset 8, the bit length at 12 and the exponent at 16. The modulus follows.
  if (blob.size() < 20 || blob[0] != PUBLICKEYBLOB || std::memcmp(&blob[8], "RSA1", 4) != 0) return false;
  *bits = Le32(&blob[12]);
  *exponent = Le32(&blob[16]);
  // The modulus takes bits/8 bytes. For example, 2048 bits needs 256 modulus bytes, so the blob
  // must hold at least 276. A bit length that is not whole bytes is refused.
  if (*bits == 0 || *bits % 8 != 0 || blob.size() < 20 + size_t{*bits / 8}) return false;
  // Exactly bits/8 bytes are copied. Any bytes after the modulus are ignored.
  modulusLe->assign(blob.begin() + 20, blob.begin() + 20 + *bits / 8);
  return true;
}

// The public key of a public-key blob written as a PEM SubjectPublicKeyInfo.
bool WritePublicKeyPem(const std::vector<uint8_t>& blob, const std::string& path) {
  uint32_t bits = 0, exponent = 0;
  std::vector<uint8_t> modulus;
  if (!ReadPublicKeyBlob(blob, &bits, &exponent, &modulus)) {
    std::fprintf(stderr, "r7k-csp: the provider gave a public-key blob this tool cannot read\n");
    return false;
  }
  // BN_lebin2bn is used because the blob stores the modulus least-significant byte first.
  BnPtr n(BN_lebin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_new());
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  // The && chain stops at the first failing step. params or pkey may then still be null, and the
  // frees below accept null, so every exit path reaches them.
  bool ok = n && e && build != nullptr && ctx != nullptr && BN_set_word(e.get(), exponent) == 1 &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  if (ok) {
    BIO* bio = BIO_new_file(path.c_str(), "w");
    ok = bio != nullptr && PEM_write_bio_PUBKEY(bio, pkey) == 1;
    // BIO_free closes the file, so a failure there also counts as a write failure.
    if (bio != nullptr) ok = BIO_free(bio) == 1 && ok;
    if (!ok) std::fprintf(stderr, "r7k-csp: cannot write %s\n", path.c_str());
  } else {
    std::fprintf(stderr, "r7k-csp: OpenSSL cannot make a key of the public-key blob\n");
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return ok;
}

// A private-key blob (type 7) of an OpenSSL RSA key: header, "RSA2", bit length, exponent, then
// modulus, primes, CRT exponents, coefficient and private exponent, little-endian.
bool BuildPrivateKeyBlob(EVP_PKEY* pkey, ALG_ID alg, SecretBytes* blob, std::string* error) {
  // Only RSA keys can be written in this blob layout.
  if (EVP_PKEY_is_a(pkey, "RSA") != 1) {
    *error = "the key is not an RSA key";
    return false;
  }
  const int bits = EVP_PKEY_get_bits(pkey);
  // The two primes and three CRT values each take bits/16 bytes, so the length must divide by 16.
  // A 2048-bit key gives 256 bytes for n and d and 128 for each of the five others.
  if (bits <= 0 || bits % 16 != 0) {
    *error = "the key's length (" + std::to_string(bits) + " bits) is not a multiple of 16";
    return false;
  }
  // Blob order with each field's fixed size. The 2048-bit example totals 20 + 256 + 5 × 128 + 256
  // = 1172 bytes.
  const struct {
    const char* name;
    int size;
  } fields[] = {
      {OSSL_PKEY_PARAM_RSA_N, bits / 8},          {OSSL_PKEY_PARAM_RSA_FACTOR1, bits / 16},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, bits / 16},   {OSSL_PKEY_PARAM_RSA_EXPONENT1, bits / 16},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, bits / 16}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bits / 16},
      {OSSL_PKEY_PARAM_RSA_D, bits / 8},
  };
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) {
    *error = "the key has no public exponent";
    return false;
  }
  BnPtr e(raw);
  // The blob stores the exponent in one 32-bit field, so a wider exponent cannot be written.
  if (BN_num_bits(e.get()) > 32) {
    *error = "the key's public exponent does not fit 32 bits";
    return false;
  }
  std::vector<uint8_t>& out = blob->bytes;
  // Type, version, two reserved zero bytes, then the 4-byte ALG_ID: the same header layout that
  // ReadPublicKeyBlob reads.
  out = {PRIVATEKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  PutLe32(out, alg);
  out.insert(out.end(), {'R', 'S', 'A', '2'});
  PutLe32(out, static_cast<uint32_t>(bits));
  PutLe32(out, static_cast<uint32_t>(BN_get_word(e.get())));
  for (const auto& field : fields) {
    raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, field.name, &raw) != 1) {
      *error = std::string("the key lacks ") + field.name + " (a private key with its CRT values is needed)";
      return false;
    }
    BnPtr value(raw);
    // Each field is appended at the current end. BN_bn2lebinpad zero-pads a short value up to the
    // field size and returns -1 when the value is too long. On that error the partly built blob
    // stays in SecretBytes, which is wiped.
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(field.size));
    if (BN_bn2lebinpad(value.get(), out.data() + at, field.size) != field.size) {
      *error = std::string("the key's ") + field.name + " does not fit its field";
      return false;
    }
  }
  return true;
}

// Reads a file in pieces, one piece ahead, so that the caller knows which piece is the last.
class ChunkReader {
 public:
  ChunkReader(FILE* in, size_t chunk) : in_(in), chunk_(chunk) {}
  // The next piece into `piece`; `last` when nothing follows it. False on a read error.
  bool Next(std::vector<uint8_t>* piece, bool* last) {
    // The first call reads one piece ahead. Every call then hands over the piece read before and
    // reads the next, so an empty look-ahead marks the current piece as the last. A 10-byte file
    // with chunk 4 gives 4, 4, then 2 with last set. An 8-byte file gives 4, then 4 with last set.
    // An empty file gives a single empty piece with last set.
    if (!primed_) {
      if (!Fill(&ahead_)) return false;
      primed_ = true;
    }
    // Swapping hands over the buffer without copying and leaves the caller's old buffer in ahead_
    // to be refilled.
    piece->swap(ahead_);
    if (!Fill(&ahead_)) return false;
    *last = ahead_.empty();
    return true;
  }

 private:
  // A short read at end of file just shrinks the piece; only ferror counts as failure.
  bool Fill(std::vector<uint8_t>* into) {
    into->resize(chunk_);
    const size_t n = std::fread(into->data(), 1, chunk_, in_);
    into->resize(n);
    return std::ferror(in_) == 0;
  }
  FILE* in_;
  size_t chunk_;
  std::vector<uint8_t> ahead_;
  bool primed_ = false;
};

// An output file written under a temporary name and renamed into place on success, so a failed
// run leaves nothing half-written under the name asked for.
class OutputFile {
 public:
  // The temporary name is the target plus mkstemp's six-X template, so it lies in the same
  // directory as the target for the final rename.
  explicit OutputFile(std::string path) : path_(std::move(path)), temp_(path_ + ".XXXXXX") {}
  // Unless Commit succeeded, the temporary file is removed. opened_ keeps the raw template name
  // from being unlinked when mkstemp never created a file.
  ~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
    if (!done_ && opened_) ::unlink(temp_.c_str());
  }
  bool Open() {
    // mkstemp overwrites the X's in temp_ in place, so temp_ holds the real file name afterwards;
    // std::string::data() is writable from C++17.
    const int fd = ::mkstemp(temp_.data());
    if (fd >= 0) {
      opened_ = true;
      file_ = ::fdopen(fd, "wb");
      // If fdopen fails, the descriptor is closed here, but opened_ stays true, so the destructor
      // still removes the empty file.
      if (file_ == nullptr) ::close(fd);
    }
    if (file_ == nullptr)
      std::fprintf(stderr, "r7k-csp: cannot write beside %s: %s\n", path_.c_str(), std::strerror(errno));
    return file_ != nullptr;
  }
  bool Write(const uint8_t* data, size_t n) {
    // A zero-length write is a success without touching the stream; a decrypted piece can come out
    // empty.
    if (n == 0 || std::fwrite(data, 1, n, file_) == n) return true;
    std::fprintf(stderr, "r7k-csp: cannot write %s\n", path_.c_str());
    return false;
  }
  // Only valid after a successful Open. fclose flushes buffered data, so late write errors show up
  // here. file_ is cleared so the destructor does not close the stream again. On failure done_
  // stays false and the temporary file is removed.
  bool Commit() {
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!closed || std::rename(temp_.c_str(), path_.c_str()) != 0) {
      std::fprintf(stderr, "r7k-csp: cannot write %s\n", path_.c_str());
      return false;
    }
    done_ = true;
    return true;
  }

 private:
  std::string path_, temp_;
  FILE* file_ = nullptr;
  bool opened_ = false, done_ = false;
};

}  // namespace

// The same eleven names that RunKeyCommand dispatches on; the two lists must change together.
bool Cli::IsKeyCommand(const std::string& c) {
  return c == "user-key" || c == "genkey" || c == "derive" || c == "export-pub" || c == "import-key" ||
         c == "set-cert" || c == "get-cert" || c == "encrypt" || c == "decrypt" || c == "wrap" || c == "unwrap";
}

// encrypt and decrypt share Crypt with a direction flag. A name that reaches the end gets a usage
// error.
int Cli::RunKeyCommand() {
  const std::string& c = o_.command;
  if (c == "user-key") return UserKey();
  if (c == "genkey") return GenKey();
  if (c == "derive") return Derive();
  if (c == "export-pub") return ExportPublic();
  if (c == "import-key") return ImportPrivate();
  if (c == "set-cert") return SetCertificate();
  if (c == "get-cert") return GetCertificate();
  if (c == "encrypt") return Crypt(true);
  if (c == "decrypt") return Crypt(false);
  if (c == "wrap") return Wrap();
  if (c == "unwrap") return Unwrap();
  return UsageError("unknown command " + c);
}

namespace {

// A 4-byte key parameter.
CspResult KeyDword(CspHost& host, HCRYPTPROV prov, HCRYPTKEY key, DWORD param, DWORD* value) {
  // The length starts at 4, the size of the DWORD the provider writes into.
  DWORD length = sizeof *value;
  return host.GetKeyParam(prov, key, param, reinterpret_cast<BYTE*>(value), &length);
}

// An exported blob of any size (size query first).
CspResult Export(CspHost& host, HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY pubKey, BYTE type,
                 std::vector<uint8_t>* blob) {
  // The first call passes a null buffer to learn the size; the second fills the buffer. The result
  // is then cut to the length reported by the second call, and it never grows past what was
  // allocated.
  DWORD length = 0;
  CspResult r = host.ExportKey(prov, key, pubKey, type, 0, nullptr, &length);
  if (!r) return r;
  blob->assign(length, 0);
  r = host.ExportKey(prov, key, pubKey, type, 0, blob->data(), &length);
  if (r) blob->resize(std::min<size_t>(length, blob->size()));
  return r;
}

// Prints what a session key is: its algorithm and lengths, and its salt when it has one.
CspResult DescribeSessionKey(CspHost& host, HCRYPTPROV prov, HCRYPTKEY key) {
  // The three parameters are read in order and reading stops at the first failure. That failure is
  // returned for the caller to report through CallFailed.
  DWORD alg = 0, bits = 0, block = 0;
  CspResult r = KeyDword(host, prov, key, KP_ALGID, &alg);
  if (r) r = KeyDword(host, prov, key, KP_KEYLEN, &bits);
  if (r) r = KeyDword(host, prov, key, KP_BLOCKLEN, &block);
  if (!r) return r;
  std::printf("key: %s (ALG_ID 0x%04" PRIX32 "), %" PRIu32 " bits, block %" PRIu32 " bits\n", CipherNameOf(alg), alg,
              bits, block);
  DWORD saltLength = 0;
  // Only RC2 and RC4 keys have a salt; the others answer an error, which is not this command's.
  if (host.GetKeyParam(prov, key, KP_SALT, nullptr, &saltLength) && saltLength != 0) {
    std::printf("salt: %" PRIu32 " bytes\n", saltLength);
  }
  return r;
}

}  // namespace

int Cli::UserKey() {
  if (o_.operands.size() != 1) return UsageError("user-key takes exchange or signature");
  const std::optional<DWORD> spec = PairSpec(o_.operands[0]);
  if (!spec) return UsageError("user-key takes exchange or signature");
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Key key(host_, context.get());
  // Each later query runs only if every earlier call succeeded. The first failure is the one
  // reported.
  CspResult r = host_.GetUserKey(context.get(), *spec, key.out());
  DWORD alg = 0, bits = 0, permissions = 0;
  if (r) r = KeyDword(host_, context.get(), key.get(), KP_ALGID, &alg);
  if (r) r = KeyDword(host_, context.get(), key.get(), KP_KEYLEN, &bits);
  if (r) r = KeyDword(host_, context.get(), key.get(), KP_PERMISSIONS, &permissions);
  if (!r) return CallFailed(r);
  // The handle is widened to 64 bits so that one format prints it whatever the width of HCRYPTKEY.
  std::printf("handle: 0x%08" PRIX64 "\n", static_cast<uint64_t>(key.get()));
  std::printf("algorithm: 0x%04" PRIX32 "%s\n", alg,
              alg == CALG_RSA_KEYX   ? " (CALG_RSA_KEYX)"
              : alg == CALG_RSA_SIGN ? " (CALG_RSA_SIGN)"
                                     : "");
  std::printf("bits: %" PRIu32 "\n", bits);
  std::printf("permissions: 0x%" PRIX32 "\n", permissions);
  DWORD certificate = 0;
  // Only the size is asked for. Any failure, whatever its cause, is printed as "none".
  if (host_.GetKeyParam(context.get(), key.get(), KP_CERTIFICATE, nullptr, &certificate)) {
    std::printf("certificate: %" PRIu32 " bytes\n", certificate);
  } else {
    std::printf("certificate: none\n");
  }
  return 0;
}

int Cli::GenKey() {
  if (o_.operands.size() != 1) return UsageError("genkey takes exchange, signature or a cipher");
  // The key length goes into the upper 16 bits of the flags. For example, --bits 2048 gives
  // 0x08000000, and no --bits gives 0, leaving the length to the provider.
  const DWORD lengthFlags = o_.bits ? *o_.bits << 16 : 0;
  Context context(host_);
  // Pair names are tried first; any other operand must be a cipher name.
  if (const std::optional<DWORD> spec = PairSpec(o_.operands[0])) {
    if (o_.exportable || o_.salt || o_.out) return UsageError("a key pair takes only --bits");
    if (!Open(context, o_.container, BaseFlags())) return failed_;
    Key key(host_, context.get());
    CspResult r = host_.GenKey(context.get(), *spec, lengthFlags, key.out());
    DWORD bits = 0;
    if (r) r = KeyDword(host_, context.get(), key.get(), KP_KEYLEN, &bits);
    std::string container;
    // The container name is read back from the provider, so the output names the container
    // actually used even when none was given.
    if (r) r = host_.ProvParamString(context.get(), PP_CONTAINER, &container);
    if (!r) return CallFailed(r);
    std::printf("generated a %" PRIu32 "-bit %s key pair in container %s\n", bits, o_.operands[0].c_str(),
                container.c_str());
    return 0;
  }
  const std::optional<ALG_ID> alg = CipherAlgorithm(o_.operands[0]);
  if (!alg) return UsageError("unknown cipher " + o_.operands[0]);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Key key(host_, context.get());
  const DWORD flags = lengthFlags | (o_.exportable ? CRYPT_EXPORTABLE : 0) | (o_.salt ? CRYPT_CREATE_SALT : 0);
  // The creation result is handed over unchecked. FinishSessionKey tests it first, and `key` is
  // still destroyed on every path.
  return FinishSessionKey(context.get(), key, host_.GenKey(context.get(), *alg, flags, key.out()));
}

// `made` is the result of the call that created the key, so creation failures and description
// failures are reported the same way.
int Cli::FinishSessionKey(HCRYPTPROV prov, Key& key, CspResult made) {
  CspResult r = made;
  if (r) r = DescribeSessionKey(host_, prov, key.get());
  if (!r) return CallFailed(r);
  if (!o_.out) return 0;
  SecretBytes blob;
  // The blob holds the key in clear, so it lives in SecretBytes and is wiped when this function
  // returns.
  r = Export(host_, prov, key.get(), 0, PLAINTEXTKEYBLOB, &blob.bytes);
  if (!r) return CallFailed(r);
  if (!WriteWholeFile(*o_.out, blob.bytes)) return 1;
  std::printf("plain-text key blob of %zu bytes written to %s\n", blob.bytes.size(), o_.out->c_str());
  return 0;
}

// The file's hash is the base data for the key. The objects are declared context, hash, key, so
// they are destroyed key first, then hash, then the context is released.
int Cli::Derive() {
  if (o_.operands.size() != 3) return UsageError("derive takes ALG HASHALG FILE");
  const std::optional<ALG_ID> alg = CipherAlgorithm(o_.operands[0]);
  if (!alg) return UsageError("unknown cipher " + o_.operands[0]);
  const std::optional<ALG_ID> hashAlg = HashAlgorithm(o_.operands[1]);
  if (!hashAlg) return UsageError("unknown hash algorithm " + o_.operands[1]);
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Hash hash(host_, context.get());
  if (int status = HashFile(hash, *hashAlg, o_.operands[2]); status != 0) return status;
  Key key(host_, context.get());
  const DWORD flags =
      (o_.bits ? *o_.bits << 16 : 0) | (o_.exportable ? CRYPT_EXPORTABLE : 0) | (o_.salt ? CRYPT_CREATE_SALT : 0);
  return FinishSessionKey(context.get(), key, host_.DeriveKey(context.get(), *alg, hash.get(), flags, key.out()));
}

int Cli::ExportPublic() {
  if (o_.operands.size() != 1) return UsageError("export-pub takes exchange or signature");
  const std::optional<DWORD> spec = PairSpec(o_.operands[0]);
  if (!spec) return UsageError("export-pub takes exchange or signature");
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Key key(host_, context.get());
  std::vector<uint8_t> blob;
  CspResult r = host_.GetUserKey(context.get(), *spec, key.out());
  if (r) r = Export(host_, context.get(), key.get(), 0, PUBLICKEYBLOB, &blob);
  if (!r) return CallFailed(r);
  uint32_t bits = 0, exponent = 0;
  std::vector<uint8_t> modulus;
  if (!ReadPublicKeyBlob(blob, &bits, &exponent, &modulus)) {
    std::fprintf(stderr, "r7k-csp: the provider gave a public-key blob this tool cannot read\n");
    return 1;
  }
  // The ALG_ID is read from blob offset 4. ReadPublicKeyBlob has already ensured that the blob has
  // at least 20 bytes.
  std::printf("public key: %" PRIu32 " bits, exponent %" PRIu32 ", ALG_ID 0x%04" PRIX32 "\n", bits, exponent,
              Le32(&blob[4]));
  if (o_.out) {
    if (!WriteWholeFile(*o_.out, blob)) return 1;
    std::printf("public-key blob of %zu bytes written to %s\n", blob.size(), o_.out->c_str());
  }
  if (o_.pem) {
    if (!WritePublicKeyPem(blob, *o_.pem)) return 1;
    std::printf("PEM written to %s\n", o_.pem->c_str());
  }
  // With neither --out nor --pem, the blob is printed as hex so the command still shows the key.
  if (!o_.out && !o_.pem) std::printf("%s\n", Hex(blob).c_str());
  return 0;
}

int Cli::ImportPrivate() {
  if (o_.operands.size() != 1) return UsageError("import-key takes PEM");
  if (!o_.as) return UsageError("import-key needs --as exchange|signature");
  const DWORD spec = *PairSpec(*o_.as);
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey;
  {
    // The PEM is read and turned into a blob before any context is opened, so a bad file fails
    // without touching the provider.
    BIO* bio = BIO_new_file(o_.operands[0].c_str(), "r");
    if (bio == nullptr) {
      std::fprintf(stderr, "r7k-csp: cannot read %s: %s\n", o_.operands[0].c_str(), std::strerror(errno));
      return 1;
    }
    // An encrypted PEM is not asked for its passphrase: the tool reads unencrypted keys only.
    pkey.reset(PEM_read_bio_PrivateKey(
        bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    BIO_free(bio);
  }
  if (!pkey) {
    std::fprintf(stderr, "r7k-csp: %s holds no unencrypted private key OpenSSL can read\n", o_.operands[0].c_str());
    return 1;
  }
  SecretBytes blob;
  std::string error;
  // The pair chooses the blob's ALG_ID: exchange gives CALG_RSA_KEYX and signature gives
  // CALG_RSA_SIGN.
  if (!BuildPrivateKeyBlob(pkey.get(), spec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN, &blob, &error)) {
    std::fprintf(stderr, "r7k-csp: %s: %s\n", o_.operands[0].c_str(), error.c_str());
    return 1;
  }
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Key key(host_, context.get());
  CspResult r =
      host_.ImportKey(context.get(), blob.bytes.data(), static_cast<DWORD>(blob.bytes.size()), 0, 0, key.out());
  // Wiped straight after the import rather than at scope end, so the clear private key is not kept
  // while the remaining calls run.
  blob.Wipe();
  std::string container;
  if (r) r = host_.ProvParamString(context.get(), PP_CONTAINER, &container);
  if (!r) return CallFailed(r);
  // The bit count comes from the OpenSSL key, not from the provider.
  std::printf("imported a %d-bit key as the %s pair of container %s\n", EVP_PKEY_get_bits(pkey.get()), o_.as->c_str(),
              container.c_str());
  return 0;
}

int Cli::SetCertificate() {
  if (o_.operands.size() != 2) return UsageError("set-cert takes exchange|signature CERT");
  const std::optional<DWORD> spec = PairSpec(o_.operands[0]);
  if (!spec) return UsageError("set-cert takes exchange|signature CERT");
  std::string error;
  std::unique_ptr<X509, X509Free> x509 = ReadCertificate(o_.operands[1], &error);
  if (!x509) {
    std::fprintf(stderr, "r7k-csp: %s\n", error.c_str());
    return 1;
  }
  // With *der null, i2d_X509 allocates the output. It is copied into `bytes` and freed with
  // OPENSSL_free. A PEM input therefore reaches the provider as DER.
  unsigned char* der = nullptr;
  const int length = i2d_X509(x509.get(), &der);
  if (length <= 0) {
    std::fprintf(stderr, "r7k-csp: OpenSSL cannot encode the certificate\n");
    return 1;
  }
  const std::vector<uint8_t> bytes(der, der + length);
  OPENSSL_free(der);
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Key key(host_, context.get());
  CspResult r = host_.GetUserKey(context.get(), *spec, key.out());
  if (r) r = host_.SetKeyParam(context.get(), key.get(), KP_CERTIFICATE, bytes.data());
  if (!r) return CallFailed(r);
  std::printf("certificate of the %s pair set: %s\n", o_.operands[0].c_str(), SubjectOf(x509.get()).c_str());
  return 0;
}

int Cli::GetCertificate() {
  if (o_.operands.size() != 1) return UsageError("get-cert takes exchange or signature");
  const std::optional<DWORD> spec = PairSpec(o_.operands[0]);
  if (!spec) return UsageError("get-cert takes exchange or signature");
  if (!o_.out) return UsageError("get-cert needs --out FILE");
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Key key(host_, context.get());
  std::vector<uint8_t> der;
  DWORD length = 0;
  CspResult r = host_.GetUserKey(context.get(), *spec, key.out());
  // Size query first, then the fetch into a buffer of that size. The fetch is cut to the length
  // reported the second time.
  if (r) r = host_.GetKeyParam(context.get(), key.get(), KP_CERTIFICATE, nullptr, &length);
  if (r) {
    der.assign(length, 0);
    r = host_.GetKeyParam(context.get(), key.get(), KP_CERTIFICATE, der.data(), &length);
    der.resize(std::min<size_t>(length, der.size()));
  }
  if (!r) return CallFailed(r);
  const unsigned char* p = der.data();
  // The parse may fail. Only the PEM path needs a parsed certificate; DER output writes the
  // provider's bytes as given.
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // PEM is chosen only by an exact lowercase ".pem" suffix on a name longer than the suffix.
  // "cert.PEM" and a bare ".pem" are written as DER.
  const bool pem = o_.out->size() > 4 && o_.out->compare(o_.out->size() - 4, 4, ".pem") == 0;
  if (pem) {
    if (!x509) {
      std::fprintf(stderr, "r7k-csp: the certificate does not read as one: not written as PEM\n");
      return 1;
    }
    BIO* bio = BIO_new_file(o_.out->c_str(), "w");
    bool written = bio != nullptr && PEM_write_bio_X509(bio, x509.get()) == 1;
    if (bio != nullptr) written = BIO_free(bio) == 1 && written;
    if (!written) {
      std::fprintf(stderr, "r7k-csp: cannot write %s\n", o_.out->c_str());
      return 1;
    }
  } else if (!WriteWholeFile(*o_.out, der)) {
    return 1;
  }
  std::printf("certificate of %zu bytes written to %s (%s)\n", der.size(), o_.out->c_str(), pem ? "PEM" : "DER");
  // The subject is printed only when the bytes parsed as a certificate.
  if (x509) std::printf("subject: %s\n", SubjectOf(x509.get()).c_str());
  return 0;
}

int Cli::ImportKeyBlob(HCRYPTPROV prov, Key& key, DWORD flags) {
  SecretBytes blob;
  std::string error;
  if (!ReadWholeFile(*o_.keyBlob, &blob.bytes, &error)) {
    std::fprintf(stderr, "r7k-csp: %s\n", error.c_str());
    return 1;
  }
  // 12 bytes is the 8-byte header plus the 4-byte key length. Only the type byte and this minimum
  // size are checked before the blob goes to the provider.
  if (blob.bytes.size() < 12 || blob.bytes[0] != PLAINTEXTKEYBLOB) {
    std::fprintf(stderr, "r7k-csp: %s is not a plain-text key blob (type 8)\n", o_.keyBlob->c_str());
    return 1;
  }
  CspResult r = host_.ImportKey(prov, blob.bytes.data(), static_cast<DWORD>(blob.bytes.size()), 0, flags, key.out());
  return r ? 0 : CallFailed(r);
}

int Cli::Crypt(bool encrypt) {
  const char* command = encrypt ? "encrypt" : "decrypt";
  if (o_.operands.size() != 3) return UsageError(std::string(command) + " takes ALG IN OUT");
  if (!o_.keyBlob) return UsageError(std::string(command) + " needs --key-blob FILE");
  const std::optional<ALG_ID> alg = CipherAlgorithm(o_.operands[0]);
  if (!alg) return UsageError("unknown cipher " + o_.operands[0]);
  std::optional<std::vector<uint8_t>> iv;
  if (o_.iv) {
    // The IV is parsed before the provider is opened, so bad hex or an empty value is a usage
    // error with no provider calls.
    iv = FromHex(*o_.iv);
    if (!iv || iv->empty()) return UsageError("--iv takes hex digits");
  }
  const std::string& inPath = o_.operands[1];
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Key key(host_, context.get());
  if (int status = ImportKeyBlob(context.get(), key, 0); status != 0) return status;
  DWORD keyAlg = 0, blockBits = 0;
  CspResult r = KeyDword(host_, context.get(), key.get(), KP_ALGID, &keyAlg);
  if (r) r = KeyDword(host_, context.get(), key.get(), KP_BLOCKLEN, &blockBits);
  if (!r) return CallFailed(r);
  // The ALG named on the command line must match the key in the blob.
  if (keyAlg != *alg) {
    std::fprintf(stderr, "r7k-csp: the key blob's key is %s (ALG_ID 0x%04" PRIX32 "), not %s\n", CipherNameOf(keyAlg),
                 keyAlg, o_.operands[0].c_str());
    return 1;
  }
  // The block length in bytes, at least 1. For example, a 128-bit block gives 16, and a key
  // reporting 0 bits (a stream cipher) gives 1.
  const size_t block = std::max<size_t>(blockBits / 8, 1);
  if (o_.mode) {
    // Any --mode value other than "ecb" selects CBC.
    const DWORD mode = *o_.mode == "ecb" ? CRYPT_MODE_ECB : CRYPT_MODE_CBC;
    r = host_.SetKeyParam(context.get(), key.get(), KP_MODE, reinterpret_cast<const BYTE*>(&mode));
    if (!r) return CallFailed(r);
  }
  if (iv) {
    // The provider reads as many IV bytes as the cipher's block: the length is checked here.
    if (block == 1 || iv->size() != block) {
      return UsageError(block == 1 ? o_.operands[0] + " takes no IV"
                                   : "--iv needs " + std::to_string(block) + " bytes for " + o_.operands[0]);
    }
    r = host_.SetKeyParam(context.get(), key.get(), KP_IV, iv->data());
    if (!r) return CallFailed(r);
  }
  // Decryption goes in whole blocks until the last piece.
  size_t chunk = o_.chunk.value_or(size_t{1} << 16);
  // Every decryption piece but the last must be whole blocks. The chunk is rounded down to a
  // multiple of the block and never below one block: 100 with block 16 gives 96, 10 gives 16, and
  // 65536 stays 65536.
  if (!encrypt) chunk = std::max(chunk - chunk % block, block);

  const InputFile file(inPath);
  FILE* in = file.get();
  if (in == nullptr) return 1;
  OutputFile out(o_.operands[2]);
  if (!out.Open()) return 1;
  ChunkReader reader(in, chunk);
  std::vector<uint8_t> piece;
  // Two blocks of room beyond the chunk leave space for what the final encryption call adds.
  // Encrypt is told the whole buffer size as its capacity.
  SecretBytes buffer(chunk + 2 * block);
  uint64_t total = 0;
  // The loop runs at least once, so an empty input still makes one call with final set to TRUE.
  for (bool last = false; !last;) {
    if (!reader.Next(&piece, &last)) {
      std::fprintf(stderr, "r7k-csp: cannot read %s\n", inPath.c_str());
      return 1;
    }
    // The piece is copied into the wipeable buffer, which the provider transforms in place.
    // `length` goes in as the input size and comes back as the output size.
    std::copy(piece.begin(), piece.end(), buffer.bytes.begin());
    DWORD length = static_cast<DWORD>(piece.size());
    const BOOL final = last ? kTrue : kFalse;
    r = encrypt ? host_.Encrypt(context.get(), key.get(), 0, final, 0, buffer.bytes.data(), &length,
                                static_cast<DWORD>(buffer.bytes.size()))
                : host_.Decrypt(context.get(), key.get(), 0, final, 0, buffer.bytes.data(), &length);
    // The input piece is wiped as soon as it has been transformed, before any error return.
    OPENSSL_cleanse(piece.data(), piece.size());
    if (!r) return CallFailed(r);
    // The reported length is capped at the buffer size before writing.
    if (!out.Write(buffer.bytes.data(), std::min<size_t>(length, buffer.bytes.size()))) return 1;
    total += length;
  }
  // Only here does the output get its real name. Any earlier return leaves the temporary file for
  // OutputFile's destructor to remove.
  if (!out.Commit()) return 1;
  std::printf("%s: %" PRIu64 " bytes written to %s\n", encrypt ? "encrypted" : "decrypted", total,
              o_.operands[2].c_str());
  return 0;
}

int Cli::Wrap() {
  if (!o_.operands.empty()) return UsageError("wrap takes only options");
  if (!o_.keyBlob || !o_.to || !o_.out) return UsageError("wrap needs --key-blob FILE, --to and --out SIMPLEBLOB");
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Key key(host_, context.get());
  // The session key is imported as exportable so that it can be exported again as a simple blob
  // below.
  if (int status = ImportKeyBlob(context.get(), key, CRYPT_EXPORTABLE); status != 0) return status;
  Key to(host_, context.get());
  CspResult r;
  // --to is a pair name or else the path of a public-key blob file. Pair names are tested first,
  // so a file literally named "exchange" or "signature" is never read.
  if (const std::optional<DWORD> spec = PairSpec(*o_.to)) {
    r = host_.GetUserKey(context.get(), *spec, to.out());
  } else {
    std::vector<uint8_t> pub;
    std::string error;
    if (!ReadWholeFile(*o_.to, &pub, &error)) {
      std::fprintf(stderr, "r7k-csp: %s\n", error.c_str());
      return 1;
    }
    r = host_.ImportKey(context.get(), pub.data(), static_cast<DWORD>(pub.size()), 0, 0, to.out());
  }
  std::vector<uint8_t> blob;
  // A SIMPLEBLOB carries the session key encrypted under `to`'s public key, so only the holder of
  // the matching private key can import it.
  if (r) r = Export(host_, context.get(), key.get(), to.get(), SIMPLEBLOB, &blob);
  if (!r) return CallFailed(r);
  if (!WriteWholeFile(*o_.out, blob)) return 1;
  std::printf("simple blob of %zu bytes written to %s\n", blob.size(), o_.out->c_str());
  return 0;
}

int Cli::Unwrap() {
  if (o_.operands.size() != 1) return UsageError("unwrap takes SIMPLEBLOB");
  if (!o_.out) return UsageError("unwrap needs --out PLAINBLOB");
  std::vector<uint8_t> simple;
  std::string error;
  if (!ReadWholeFile(o_.operands[0], &simple, &error)) {
    std::fprintf(stderr, "r7k-csp: %s\n", error.c_str());
    return 1;
  }
  Context context(host_);
  if (!Open(context, o_.container, BaseFlags())) return failed_;
  Key key(host_, context.get());
  SecretBytes blob;
  // The simple blob is imported with no import key given and as exportable, so that it can be
  // exported again in plain text below.
  CspResult r =
      host_.ImportKey(context.get(), simple.data(), static_cast<DWORD>(simple.size()), 0, CRYPT_EXPORTABLE, key.out());
  if (r) r = Export(host_, context.get(), key.get(), 0, PLAINTEXTKEYBLOB, &blob.bytes);
  if (!r) return CallFailed(r);
  if (!WriteWholeFile(*o_.out, blob.bytes)) return 1;
  std::printf("plain-text key blob of %zu bytes written to %s\n", blob.bytes.size(), o_.out->c_str());
  return 0;
}

}  // namespace r7k::csptool
