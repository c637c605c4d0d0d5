// Only calls of the current OpenSSL generation.
#define OPENSSL_API_COMPAT 30000
#include "manager/model/cert_import.h"

#include "manager/model/page_actions.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "manager/model/page_actions.h"
#include "manager/model/text_ids.h"
#include "platform/cert.h"

namespace r7k::manager {

namespace {

// Files this large are not certificates of any kind the import reads.
constexpr size_t kReadCap = 1 << 20;

// Bytes that hold a secret: wiped before their memory is given back.
struct Secret {
  // The secret itself. Callers fill it with assign, so its length is the number's or key's own.
  std::vector<uint8_t> bytes;
  Secret() = default;
  // Copying is deleted, and with it the implicit move, so no second buffer ever holds the same
  // bytes.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  // OPENSSL_cleanse overwrites the bytes in a way the compiler cannot drop as a dead store. An
  // empty vector has no buffer to wipe.
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Turns a free function of the OpenSSL API into a stateless deleter type. Each unique_ptr alias
// below is then the size of a bare pointer and frees its object with the matching OpenSSL
// function.
template <typename T, void (*F)(T*)>
struct Fn {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Fn<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Fn<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Fn<EVP_PKEY, EVP_PKEY_free>>;
using KeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Fn<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Pkcs12Ptr = std::unique_ptr<PKCS12, Fn<PKCS12, PKCS12_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Fn<PKCS7, PKCS7_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Fn<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Fn<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Fn<BN_CTX, BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Fn<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Fn<OSSL_PARAM, OSSL_PARAM_free>>;

// pop_free frees each element with the given function and then the stack itself. These wrappers
// give Fn a function that takes a single pointer.
void FreeSafes(STACK_OF(PKCS7) * safes) { sk_PKCS7_pop_free(safes, PKCS7_free); }
void FreeBags(STACK_OF(PKCS12_SAFEBAG) * bags) { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), Fn<STACK_OF(PKCS7), FreeSafes>>;
using BagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), Fn<STACK_OF(PKCS12_SAFEBAG), FreeBags>>;

// The whole file; kImportCannotOpen when it cannot be opened or read, kImportTokenError above cap.
int ReadWholeFile(const std::string& path, size_t cap, std::vector<uint8_t>& out) {
  // A failed or early return still leaves in out only the bytes read by this call.
  out.clear();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return kImportCannotOpen;
  std::array<uint8_t, 4096> chunk{};
  int result = kImportOk;
  for (;;) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), f);
    out.insert(out.end(), chunk.data(), chunk.data() + n);
    // Checked after each append, so reading one byte beyond cap fails. With the 1 MiB kReadCap, a
    // file of exactly 1048576 bytes fills 256 chunks; the next read returns 0 and the file passes.
    // One byte more fails on the 257th chunk, and out keeps what was read.
    if (out.size() > cap) {
      result = kImportTokenError;
      break;
    }
    // A short read ends the loop both at end of file and on an error; only ferror tells them
    // apart.
    if (n < chunk.size()) {
      if (std::ferror(f)) result = kImportCannotOpen;
      break;
    }
  }
  std::fclose(f);
  return result;
}

// The sixteen bytes become 32 upper-case hex digits in groups of 8-4-4-4-12: 36 characters plus
// the terminator, hence 37.
std::string GuidText(const uint8_t b[16]) {
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

// Looks for a DER SEQUENCE tag followed by a long-form length of one to four bytes. A short-form
// length, or fewer than two bytes, counts as not DER, and callers then treat the bytes as PEM
// text.
bool IsDerHeader(const uint8_t* p, size_t n) { return n >= 2 && p[0] == 0x30 && p[1] >= 0x81 && p[1] <= 0x84; }

// DER of a certificate, decoded and passed through PEM in memory and back.
int DerThroughPem(const uint8_t* data, size_t size, std::vector<uint8_t>& der) {
  const unsigned char* p = data;
  // d2i_X509 decodes one certificate from the front of the buffer; bytes after it are not looked
  // at here.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(size)));
  if (!cert) return kImportNotSupported;
  BioPtr mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1) return kImportTokenError;
  // The DER handed back is the one re-encoded from the PEM round trip, not the file's own bytes.
  X509Ptr back(PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr));
  if (!back) return kImportNotSupported;
  // The first call, with no buffer, returns the length. The second writes the bytes and advances
  // out. A length of 0 or less means the certificate cannot be encoded.
  int n = i2d_X509(back.get(), nullptr);
  if (n <= 0) return kImportNotSupported;
  der.resize(static_cast<size_t>(n));
  unsigned char* out = der.data();
  i2d_X509(back.get(), &out);
  return kImportOk;
}

int X509Der(X509* cert, std::vector<uint8_t>& der) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return kImportNotSupported;
  der.resize(static_cast<size_t>(n));
  unsigned char* out = der.data();
  i2d_X509(cert, &out);
  return kImportOk;
}

// Takes the first "-----BEGIN" block, whatever its label, and re-frames its body as a CERTIFICATE
// block, so only a body that decodes as a certificate succeeds.
int ParsePemText(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& der) {
  const std::string text(bytes.begin(), bytes.end());
  size_t begin = text.find("-----BEGIN");
  if (begin == std::string::npos) return kImportNotSupported;
  // These are the header line's closing dashes; begin + 10 steps past the "-----BEGIN" just found.
  size_t close = text.find("-----", begin + 10);
  if (close == std::string::npos) return kImportNotSupported;
  size_t bodyStart = close + 5;
  size_t end = text.find("-----END", bodyStart);
  if (end == std::string::npos) return kImportNotSupported;
  std::string body;
  // Only CR and LF are dropped. Spaces and any other characters stay in the body.
  for (size_t i = bodyStart; i < end; ++i)
    if (text[i] != '\r' && text[i] != '\n') body += text[i];
  std::string framed = "-----BEGIN CERTIFICATE-----\r\n";
  // The body is re-wrapped in lines of 64 characters joined by CR LF. For example, a body of 130
  // characters becomes lines of 64, 64 and 2.
  for (size_t i = 0; i < body.size(); i += 64) {
    if (i) framed += "\r\n";
    framed.append(body, i, 64);
  }
  framed += "\r\n-----END CERTIFICATE-----\r\n";
  // The BIO reads framed's memory in place; framed outlives it.
  BioPtr mem(BIO_new_mem_buf(framed.data(), static_cast<int>(framed.size())));
  if (!mem) return kImportTokenError;
  X509Ptr cert(PEM_read_bio_X509(mem.get(), nullptr, nullptr, nullptr));
  if (!cert) return kImportNotSupported;
  return X509Der(cert.get(), der);
}

// ---- PKCS#11 templates ----
struct Template {
  // These are what C_CreateObject receives; each pValue points into an entry of owned.
  std::vector<CK_ATTRIBUTE> attributes;
  // Each value lives in its own heap vector held by a unique_ptr. Growing owned therefore moves
  // only the pointers, and the addresses stored in attributes stay valid.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> owned;  // values the attributes point into
  // Every value is wiped, because key templates carry the private numbers.
  ~Template() {
    for (auto& v : owned)
      if (!v->empty()) OPENSSL_cleanse(v->data(), v->size());
  }
  void Add(CK_ATTRIBUTE_TYPE type, const void* data, size_t size) {
    auto copy = std::make_unique<std::vector<uint8_t>>(static_cast<const uint8_t*>(data),
                                                       static_cast<const uint8_t*>(data) + size);
    // An empty value is passed as a null pointer with length 0.
    attributes.push_back({type, copy->empty() ? nullptr : copy->data(), static_cast<CK_ULONG>(copy->size())});
    owned.push_back(std::move(copy));
  }
  void Add(CK_ATTRIBUTE_TYPE type, const std::vector<uint8_t>& v) { Add(type, v.data(), v.size()); }
  void Add(CK_ATTRIBUTE_TYPE type, const std::string& v) { Add(type, v.data(), v.size()); }
  // The CK_ULONG is stored in the host's size and byte order, which is how PKCS#11 takes ulong
  // attributes.
  void Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { Add(type, &v, sizeof v); }
  void Bool(CK_ATTRIBUTE_TYPE type, bool v) {
    // CK_BBOOL is a single byte, so one byte is copied.
    CK_BBOOL b = v ? CK_TRUE : CK_FALSE;
    Add(type, &b, 1);
  }
};

// The name's value carries a terminating NUL, so "abc" becomes 4 bytes.
std::vector<uint8_t> ContainerNameValue(const std::string& name) {
  std::vector<uint8_t> v(name.begin(), name.end());
  v.push_back(0);
  return v;
}

CK_RV Create(const ImportTarget& t, Template& tmpl, CK_OBJECT_HANDLE& handle) {
  handle = CK_INVALID_HANDLE;
  CK_RV rv =
      t.p11->C_CreateObject(t.session, tmpl.attributes.data(), static_cast<CK_ULONG>(tmpl.attributes.size()), &handle);
  // The caller's handle therefore names an object only on success; ImportPkcs12 relies on this
  // when it destroys what was made.
  if (rv != CKR_OK) handle = CK_INVALID_HANDLE;  // a failed call made no object
  return rv;
}

// The 11 attributes of a certificate object; false when the DER does not decode as a certificate.
bool CertificateTemplate(const std::vector<uint8_t>& der, const std::vector<uint8_t>& id,
                         const std::string& containerName, Template& tmpl) {
  // The decoded length must equal the input's, so DER followed by trailing bytes is refused.
  auto cert = platform::Certificate::Decode(der.data(), der.size());
  if (!cert || cert->EncodedLength() != der.size()) return false;
  tmpl.Ulong(CKA_CLASS, CKO_CERTIFICATE);
  tmpl.Bool(CKA_TOKEN, true);
  tmpl.Bool(CKA_PRIVATE, false);
  tmpl.Add(CKA_LABEL, cert->SimpleDisplayName());
  tmpl.Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509);
  tmpl.Add(CKA_SUBJECT, cert->SubjectDer());
  tmpl.Add(CKA_ISSUER, cert->IssuerDer());
  tmpl.Add(CKA_SERIAL_NUMBER, cert->SerialDer());
  tmpl.Add(CKA_VALUE, der);
  tmpl.Add(CKA_ID, id);
  tmpl.Add(CKA_CONTAINER_NAME, ContainerNameValue(containerName));
  return true;
}

// Big-endian bytes of minimal length of one of the key's numbers.
bool KeyNumber(const EVP_PKEY* key, const char* name, Secret& out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  BnPtr bn(raw);
  // The number's bytes are big-endian with no leading zero. For example, 65537 gives the three
  // bytes 01 00 01, and a value of zero gives no bytes at all.
  out.bytes.assign(static_cast<size_t>(BN_num_bytes(bn.get())), 0);
  BN_bn2bin(bn.get(), out.bytes.data());
  return true;
}

bool KeyBn(const EVP_PKEY* key, const char* name, BnPtr& out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return false;
  out.reset(raw);
  // Constant-time flag, because these numbers take part in modular arithmetic with the private
  // factors.
  BN_set_flags(out.get(), BN_FLG_CONSTTIME);
  return true;
}

bool KeyChecks(EVP_PKEY* key) {
  KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool ok = ctx && EVP_PKEY_check(ctx.get()) == 1;
  // The error queue is cleared whether the check passed or not, so a failed check leaves no stale
  // error behind for later OpenSSL calls.
  ERR_clear_error();
  return ok;
}

// The key with D replaced by E^-1 mod (P-1)(Q-1); null when it cannot be built.
KeyPtr RepairPrivateExponent(EVP_PKEY* key) {
  // All the key's numbers other than D are required. A key without its CRT values cannot be
  // rebuilt.
  BnPtr n, e, p, q, dp, dq, qinv;
  if (!KeyBn(key, OSSL_PKEY_PARAM_RSA_N, n) || !KeyBn(key, OSSL_PKEY_PARAM_RSA_E, e) ||
      !KeyBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1, p) || !KeyBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2, q) ||
      !KeyBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) || !KeyBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) ||
      !KeyBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv))
    return nullptr;
  // Values derived from the primes are kept in OpenSSL's secure heap.
  BnCtxPtr ctx(BN_CTX_secure_new());
  BnPtr p1(BN_secure_new()), q1(BN_secure_new()), phi(BN_secure_new()), d(BN_secure_new());
  if (!ctx || !p1 || !q1 || !phi || !d) return nullptr;
  // For example, p = 61, q = 53 and e = 17 give phi = 60 × 52 = 3120 and d = 2753, since 17 × 2753
  // = 46801 = 15 × 3120 + 1. BN_mod_inverse fails when e shares a factor with phi.
  if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) || !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()))
    return nullptr;
  // n, e, the primes, the CRT exponents and the coefficient are pushed unchanged; only D is new.
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()))
    return nullptr;
  ParamsPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  KeyCtxPtr build(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* rebuilt = nullptr;
  // EVP_PKEY_KEYPAIR builds a full private key from all eight numbers.
  if (!params || !build || EVP_PKEY_fromdata_init(build.get()) != 1 ||
      EVP_PKEY_fromdata(build.get(), &rebuilt, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return nullptr;
  return KeyPtr(rebuilt);
}

}  // namespace

// ---- Providers and identifiers ----

bool LoadCryptoProviders() {
  // Loading one provider by name turns the implicit default off, so both are loaded; once per
  // process, and given back at exit (before the library's own clean-up, which was set up earlier).
  struct Providers {
    // Members initialise in declaration order, so legacy is loaded before default and unloaded
    // after it.
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
    ~Providers() {
      if (standard) OSSL_PROVIDER_unload(standard);
      if (legacy) OSSL_PROVIDER_unload(legacy);
    }
  };
  // A function-local static: the providers are loaded on the first call only, and the destructor
  // runs at program exit.
  static Providers providers;
  ERR_clear_error();
  // The result reports the legacy provider alone; a missing default provider does not make it
  // false.
  return providers.legacy != nullptr;
}

std::optional<std::string> MakeContainerGuid() {
  uint8_t b[16];
  // A failed random generator yields nullopt, which the import functions report as
  // kImportGuidFailed.
  if (RAND_bytes(b, sizeof b) != 1) return std::nullopt;
  // Version 4 (random) in the high bits of the third group, the variant bits in the fourth.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return GuidText(b);
}

// Any return value not listed becomes kImportTokenError.
int MapCreateObjectError(CK_RV rv) {
  switch (rv) {
    case CKR_KEY_SIZE_RANGE:
    case CKR_KEY_UNEXTRACTABLE: return kImportKeySize;
    case CKR_KEY_TYPE_INCONSISTENT: return kImportKeyType;
    case CKR_PIN_INCORRECT: return kImportWrongPassword;
    case CKR_SESSION_HANDLE_INVALID: return kImportSessionInvalid;
    case CKR_USER_NOT_LOGGED_IN: return kImportNotLoggedIn;
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_DEVICE_REMOVED: return kImportTokenRemoved;
    default: return kImportTokenError;
  }
}

// Only the three generic failures are checked against the slot; every other result is returned
// unchanged.
int ImportResultWithPresence(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, int result) {
  switch (result) {
    case kImportTokenError:
    case kImportSessionInvalid:
    case kImportNotLoggedIn: break;
    default: return result;
  }
  // The codes behind these all follow a removal too: asked as a session failure, the slot decides.
  return TokenRemoved({p11, nullptr, slot, 0}, CKR_SESSION_HANDLE_INVALID) ? kImportTokenRemoved : result;
}

// ---- Certificate files ----

int DetectCertificateEncoding(const std::string& path, CertEncoding& encoding) {
  // At most three bytes are read, and two of them decide. A file shorter than two bytes is classed
  // as PEM.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return kImportCannotOpen;
  uint8_t head[3] = {};
  size_t n = std::fread(head, 1, sizeof head, f);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return kImportCannotOpen;
  encoding = IsDerHeader(head, n) ? CertEncoding::kDer : CertEncoding::kPem;
  return kImportOk;
}

// limit caps the whole read here, and the bytes must then decode as one DER certificate.
int LoadCertificateFile(const std::string& path, size_t limit, std::vector<uint8_t>& der) {
  std::vector<uint8_t> bytes;
  if (int rc = ReadWholeFile(path, limit, bytes)) return rc;
  return DerThroughPem(bytes.data(), bytes.size(), der);
}

// This path reads under kReadCap rather than a caller's limit, and accepts any PEM label.
int ReadPemOrDerCertificate(const std::string& path, std::vector<uint8_t>& der) {
  std::vector<uint8_t> bytes;
  if (int rc = ReadWholeFile(path, kReadCap, bytes)) return rc;
  return ParsePemText(bytes, der);
}

// nullopt means the bytes are not signed PKCS#7 at all, so the caller goes on to read a plain
// certificate. An engaged value is that format's final result.
std::optional<int> ReadPkcs7Certificate(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& der) {
  Pkcs7Ptr p7;
  if (IsDerHeader(bytes.data(), bytes.size())) {
    const unsigned char* p = bytes.data();
    p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size())));
  } else {
    BioPtr mem(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (mem) p7.reset(PEM_read_bio_PKCS7(mem.get(), nullptr, nullptr, nullptr));
  }
  ERR_clear_error();
  // Decoding errors are cleared before the test, so a failed attempt leaves nothing queued for the
  // fallback read.
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return std::nullopt;
  STACK_OF(X509)* certs = p7->d.sign ? p7->d.sign->cert : nullptr;
  const int count = certs ? sk_X509_num(certs) : 0;
  // Picks the first certificate that issued none of the others, which is the chain's end. For a
  // root, an intermediate and a leaf in any order, the leaf is chosen. A certificate is never
  // compared with itself, so a lone self-signed one is chosen too. An empty set, or one where each
  // certificate issued another, ends as kImportNotSupported.
  for (int i = 0; i < count; ++i) {
    X509* candidate = sk_X509_value(certs, i);
    bool issuedAnother = false;
    for (int j = 0; j < count && !issuedAnother; ++j)
      issuedAnother = j != i && X509_check_issued(candidate, sk_X509_value(certs, j)) == X509_V_OK;
    if (!issuedAnother) return X509Der(candidate, der);
  }
  return kImportNotSupported;
}

// limit applies only to bytes taken as DER; PKCS#7 and PEM input are not measured against it.
int ParseCertificateBytes(const std::vector<uint8_t>& bytes, size_t limit, bool tryPkcs7, std::vector<uint8_t>& der) {
  if (tryPkcs7)
    if (auto rc = ReadPkcs7Certificate(bytes, der)) return *rc;
  if (IsDerHeader(bytes.data(), bytes.size())) {
    if (bytes.size() > limit) return kImportTokenError;
    return DerThroughPem(bytes.data(), bytes.size(), der);
  }
  return ParsePemText(bytes, der);
}

int ReadCertificateFile(const std::string& path, size_t limit, bool tryPkcs7, std::vector<uint8_t>& der) {
  // The file is read whole under kReadCap first. If it is not signed PKCS#7, the file is opened
  // again for the encoding test and read once more.
  if (tryPkcs7) {
    std::vector<uint8_t> bytes;
    int rc = ReadWholeFile(path, kReadCap, bytes);
    if (rc != kImportOk) return rc;
    if (auto p7 = ReadPkcs7Certificate(bytes, der)) return *p7;
  }
  CertEncoding encoding{};
  if (int rc = DetectCertificateEncoding(path, encoding)) return rc;
  return encoding == CertEncoding::kDer ? LoadCertificateFile(path, limit, der) : ReadPemOrDerCertificate(path, der);
}

// The certificate is compared byte for byte with each of the token's certificates; a null list
// means none are known.
bool CertificateExists(const std::vector<std::vector<uint8_t>>* tokenCertificates, const std::vector<uint8_t>& der) {
  if (!tokenCertificates) return false;
  for (const auto& c : *tokenCertificates)
    if (c == der) return true;
  return false;
}

namespace {
// The extension after the last dot of the file name, lower-case, with its dot; empty without one.
std::string LowerExtension(const std::string& path) {
  // A dot before the last slash belongs to a directory name. "/dir.d/file" has no extension, while
  // "cert.P7B" gives ".p7b".
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = path.substr(dot);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}
}  // namespace

int ImportCertificateFile(const ImportTarget& target, const std::string& path, size_t limit,
                          const std::string& containerName) {
  std::vector<uint8_t> der;
  // A ".p7b" file is tried as signed PKCS#7 before the plain formats.
  if (int rc = ReadCertificateFile(path, limit, LowerExtension(path) == ".p7b", der)) return rc;
  // The GUID is made before the duplicate test, so a generator failure is reported even for a
  // certificate the token already holds.
  auto suffix = MakeContainerGuid();
  if (!suffix) return kImportGuidFailed;
  if (CertificateExists(target.tokenCertificates, der)) return kImportDuplicate;
  // A certificate imported alone gets kCertificateIdPrefix before its GUID text as its CKA_ID.
  std::string id = std::string(kCertificateIdPrefix) + *suffix;
  Template tmpl;
  if (!CertificateTemplate(der, std::vector<uint8_t>(id.begin(), id.end()), containerName, tmpl))
    return kImportNotSupported;
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_RV rv = Create(target, tmpl, handle);
  // The new object's handle is not kept; success only reports kImportOk.
  return rv == CKR_OK ? kImportOk : MapCreateObjectError(rv);
}

// ---- PKCS#12 ----

struct Pkcs12Pair {
  KeyPtr key;
  std::vector<uint8_t> certificateDer;
};

// The pair is deleted here, where Pkcs12Pair is a complete type.
void Pkcs12PairDeleter::operator()(Pkcs12Pair* pair) const { delete pair; }

const std::vector<uint8_t>& Pkcs12CertificateDer(const Pkcs12Pair& pair) { return pair.certificateDer; }

namespace {

struct Password {
  // To the PKCS#12 routines, a null text and the empty string are different passwords; ParsePkcs12
  // settles which one a file uses.
  const char* text = nullptr;  // null: no password
  int length = 0;
};

struct FoundKey {
  KeyPtr key;
  std::vector<uint8_t> localKeyId;
};
struct FoundCert {
  X509Ptr cert;
  std::vector<uint8_t> localKeyId;
};

// The result is empty when the bag has no localKeyID attribute or it is not an octet string.
// ParsePkcs12Bytes never matches on an empty id.
std::vector<uint8_t> LocalKeyId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attr = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (!attr || attr->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* s = attr->value.octet_string;
  return std::vector<uint8_t>(s->data, s->data + s->length);
}

// Key bags (pass 1) or certificate bags (pass 2) of one bag list, nested safe contents included.
bool WalkBags(const STACK_OF(PKCS12_SAFEBAG) * bags, const Password& pw, bool keys, std::vector<FoundKey>& foundKeys,
              std::vector<FoundCert>& foundCerts, int depth = 0) {
  // Nesting deeper than 8 safe-contents levels fails the whole walk, which bounds the recursion.
  if (depth > 8) return false;
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    const int nid = PKCS12_SAFEBAG_get_nid(bag);
    if (nid == NID_safeContentsBag) {
      if (!WalkBags(PKCS12_SAFEBAG_get0_safes(bag), pw, keys, foundKeys, foundCerts, depth + 1)) return false;
    } else if (keys && nid == NID_keyBag) {
      const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
      KeyPtr key(p8 ? EVP_PKCS82PKEY(p8) : nullptr);
      // A key that fails to decode or decrypt fails the whole file rather than being skipped.
      if (!key) return false;
      foundKeys.push_back({std::move(key), LocalKeyId(bag)});
    } else if (keys && nid == NID_pkcs8ShroudedKeyBag) {
      P8Ptr p8(PKCS12_decrypt_skey(bag, pw.text, pw.length));
      if (!p8) return false;
      KeyPtr key(EVP_PKCS82PKEY(p8.get()));
      if (!key) return false;
      foundKeys.push_back({std::move(key), LocalKeyId(bag)});
    } else if (!keys && nid == NID_certBag && PKCS12_SAFEBAG_get_bag_nid(bag) == NID_x509Certificate) {
      X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
      if (!cert) return false;
      foundCerts.push_back({std::move(cert), LocalKeyId(bag)});
    }
  }
  return true;
}

// MAC, then the authenticated safes in two passes. False on a wrong password or a broken structure.
bool ParsePkcs12(PKCS12* p12, const std::string& password, std::vector<FoundKey>& keys, std::vector<FoundCert>& certs) {
  Password pw;
  // With a given password, a present MAC must verify with it. Without a MAC, nothing tests the
  // password until decryption.
  if (!password.empty()) {
    pw = {password.c_str(), static_cast<int>(password.size())};
    if (PKCS12_mac_present(p12) && PKCS12_verify_mac(p12, pw.text, pw.length) != 1) return false;
  } else if (PKCS12_mac_present(p12)) {
    if (PKCS12_verify_mac(p12, nullptr, 0) == 1) pw = {nullptr, 0};
    else if (PKCS12_verify_mac(p12, "", 0) == 1) pw = {"", 0};
    else return false;
  } else {
    pw = {nullptr, 0};
  }
  SafesPtr safes(PKCS12_unpack_authsafes(p12));
  if (!safes) return false;
  // Key bags are collected in the first pass and certificate bags in the second. Each pass unpacks
  // and decrypts every safe again.
  for (bool keyPass : {true, false}) {
    for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
      PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
      const int nid = OBJ_obj2nid(p7->type);
      BagsPtr bags;
      if (nid == NID_pkcs7_data) {
        bags.reset(PKCS12_unpack_p7data(p7));
      } else if (nid == NID_pkcs7_encrypted) {
        bags.reset(PKCS12_unpack_p7encdata(p7, pw.text, pw.length));
        // A file without a password may have been encrypted with the empty string (or the reverse).
        if (!bags && password.empty() && !PKCS12_mac_present(p12))
          bags.reset(PKCS12_unpack_p7encdata(p7, pw.text ? nullptr : "", 0));
      } else {
        // Safes of any other content type are skipped.
        continue;
      }
      // A safe that cannot be unpacked or decrypted fails the whole file.
      if (!bags) return false;
      if (!WalkBags(bags.get(), pw, keyPass, keys, certs)) return false;
    }
  }
  return true;
}

}  // namespace

int ParsePkcs12Bytes(const std::vector<uint8_t>& bytes, const std::string& password,
                     std::unique_ptr<Pkcs12Pair, Pkcs12PairDeleter>& pair) {
  pair.reset();
  const unsigned char* p = bytes.data();
  // d2i_PKCS12 reads DER only; PEM-armoured PKCS#12 is not accepted.
  Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size())));
  if (!p12) {
    ERR_clear_error();
    return kImportNotSupported;
  }
  std::vector<FoundKey> keys;
  std::vector<FoundCert> certs;
  const bool parsed = ParsePkcs12(p12.get(), password, keys, certs);
  ERR_clear_error();
  // Every parse failure, whether a wrong password or a damaged structure, is reported as
  // kImportWrongPassword.
  if (!parsed) return kImportWrongPassword;
  // Only the first key found is used, and it must be RSA.
  if (keys.empty() || EVP_PKEY_get_base_id(keys.front().key.get()) != EVP_PKEY_RSA) return kImportNotSupported;
  FoundKey& key = keys.front();
  X509* match = nullptr;
  // The certificate is matched first by equal localKeyID, then by the first certificate whose
  // public key fits the private key.
  if (!key.localKeyId.empty())
    for (auto& c : certs)
      if (c.localKeyId == key.localKeyId) {
        match = c.cert.get();
        break;
      }
  if (!match)
    for (auto& c : certs) {
      if (X509_check_private_key(c.cert.get(), key.key.get()) == 1) {
        match = c.cert.get();
        break;
      }
    }
  ERR_clear_error();
  if (!match) return kImportNotSupported;
  // pair is set only on success; it was reset at the start, so every failure leaves it empty.
  auto out = std::unique_ptr<Pkcs12Pair, Pkcs12PairDeleter>(new Pkcs12Pair);
  if (X509Der(match, out->certificateDer) != kImportOk) return kImportNotSupported;
  out->key = std::move(key.key);
  pair = std::move(out);
  return kImportOk;
}

int ReadPkcs12File(const std::string& path, const std::string& password,
                   std::unique_ptr<Pkcs12Pair, Pkcs12PairDeleter>& pair) {
  std::vector<uint8_t> bytes;
  int rc = ReadWholeFile(path, kReadCap, bytes);
  // An oversized file is reported here as not supported rather than as kImportTokenError.
  if (rc == kImportTokenError) return kImportNotSupported;
  if (rc != kImportOk) return rc;
  return ParsePkcs12Bytes(bytes, password, pair);
}

namespace {

// The 19 attributes of the private key; false when the key fails its check even after the repair.
bool PrivateKeyTemplate(EVP_PKEY* key, const std::vector<uint8_t>& subject, const std::string& id,
                        const std::string& containerName, int usage, Template& tmpl) {
  // A key that fails its check gets one repair attempt, with D recomputed. The repaired key must
  // pass the check again.
  KeyPtr repaired;
  if (!KeyChecks(key)) {
    repaired = RepairPrivateExponent(key);
    ERR_clear_error();
    if (!repaired || !KeyChecks(repaired.get())) return false;
    key = repaired.get();
  }
  static const char* const kNumbers[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                         OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                         OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  static const CK_ATTRIBUTE_TYPE kTypes[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                             CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  // The eight numbers are held in Secrets so they are wiped here as well as in the template, which
  // copies them.
  Secret numbers[8];
  for (int i = 0; i < 8; ++i)
    if (!KeyNumber(key, kNumbers[i], numbers[i])) return false;
  tmpl.Ulong(CKA_CLASS, CKO_PRIVATE_KEY);
  tmpl.Bool(CKA_TOKEN, true);
  tmpl.Bool(CKA_PRIVATE, true);
  // Empty label: a null pointer with length 0.
  tmpl.Add(CKA_LABEL, nullptr, 0);
  tmpl.Ulong(CKA_KEY_TYPE, CKK_RSA);
  tmpl.Add(CKA_ID, id);
  tmpl.Bool(CKA_LOCAL, false);
  tmpl.Add(CKA_SUBJECT, subject);
  for (int i = 0; i < 8; ++i) tmpl.Add(kTypes[i], numbers[i].bytes);
  tmpl.Add(CKA_CONTAINER_NAME, ContainerNameValue(containerName));
  // kUsageSignature gives a sign-only key and kUsageExchange a decrypt-only key; any other usage
  // value allows both.
  tmpl.Bool(CKA_DECRYPT, usage != kUsageSignature);
  tmpl.Bool(CKA_SIGN, usage != kUsageExchange);
  return true;
}

bool PublicKeyTemplate(EVP_PKEY* key, const std::vector<uint8_t>& subject, const std::string& id,
                       const std::string& containerName, int usage, Template& tmpl) {
  // The public template takes n and e from the same key and holds 13 attributes.
  Secret modulus, exponent;
  if (!KeyNumber(key, OSSL_PKEY_PARAM_RSA_N, modulus) || !KeyNumber(key, OSSL_PKEY_PARAM_RSA_E, exponent)) return false;
  tmpl.Ulong(CKA_CLASS, CKO_PUBLIC_KEY);
  tmpl.Bool(CKA_TOKEN, true);
  tmpl.Bool(CKA_PRIVATE, false);
  tmpl.Add(CKA_LABEL, nullptr, 0);
  tmpl.Ulong(CKA_KEY_TYPE, CKK_RSA);
  tmpl.Add(CKA_ID, id);
  tmpl.Bool(CKA_LOCAL, false);
  tmpl.Add(CKA_SUBJECT, subject);
  tmpl.Add(CKA_MODULUS, modulus.bytes);
  tmpl.Add(CKA_PUBLIC_EXPONENT, exponent.bytes);
  tmpl.Add(CKA_CONTAINER_NAME, ContainerNameValue(containerName));
  tmpl.Bool(CKA_ENCRYPT, usage != kUsageSignature);
  tmpl.Bool(CKA_VERIFY, usage != kUsageExchange);
  return true;
}

}  // namespace

int ImportPkcs12(const ImportTarget& target, const std::string& path, const std::string& password,
                 const std::string& containerName, int usage) {
  // All three objects share this GUID as CKA_ID, without the prefix a certificate imported alone
  // gets.
  auto guid = MakeContainerGuid();
  if (!guid) return kImportGuidFailed;
  std::unique_ptr<Pkcs12Pair, Pkcs12PairDeleter> pair;
  if (int rc = ReadPkcs12File(path, password, pair)) return rc;
  const std::vector<uint8_t>& der = pair->certificateDer;
  if (CertificateExists(target.tokenCertificates, der)) return kImportDuplicate;
  auto cert = platform::Certificate::Decode(der.data(), der.size());
  if (!cert) return kImportNotSupported;
  const std::vector<uint8_t> subject = cert->SubjectDer();

  Template privateTmpl;
  // All three templates are built before anything is created, so a key or certificate that fails
  // here leaves the token unchanged.
  if (!PrivateKeyTemplate(pair->key.get(), subject, *guid, containerName, usage, privateTmpl))
    return kImportNotSupported;
  Template publicTmpl;
  if (!PublicKeyTemplate(pair->key.get(), subject, *guid, containerName, usage, publicTmpl)) return kImportNotSupported;
  Template certTmpl;
  if (!CertificateTemplate(der, std::vector<uint8_t>(guid->begin(), guid->end()), containerName, certTmpl))
    return kImportNotSupported;

  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE, publicKey = CK_INVALID_HANDLE, certificate = CK_INVALID_HANDLE;
  // Objects are created in the order private key, public key, certificate; each one only after the
  // previous one succeeded.
  CK_RV rv = Create(target, privateTmpl, privateKey);
  if (rv == CKR_OK) rv = Create(target, publicTmpl, publicKey);
  if (rv == CKR_OK) rv = Create(target, certTmpl, certificate);
  if (rv == CKR_OK) return kImportOk;
  // On failure, each object already created is destroyed. The destroy calls' results are ignored,
  // and the code returned is the failed creation's.
  for (CK_OBJECT_HANDLE h : {publicKey, privateKey, certificate})
    if (h != CK_INVALID_HANDLE) target.p11->C_DestroyObject(target.session, h);
  return MapCreateObjectError(rv);
}

int ImportResultTextId(int result) {
  switch (result) {
    case kImportOk: return 0;
    case kImportDuplicate: return text::kCertificateExists;
    case kImportWrongPassword: return text::kWrongPassword;
    // kImportTokenError is shown as the not-enough-space text. Codes not listed, kImportGuidFailed
    // among them, get the unknown-error text.
    case kImportTokenError: return text::kNotEnoughSpace;
    case kImportCannotOpen: return text::kFileNotFound;
    case kImportNotSupported: return text::kUnsupportedCertificate;
    case kImportTokenRemoved: return text::kImportTokenRemoved;
    case kImportKeySize: return text::kUnsupportedKeyPair;
    case kImportKeyType: return text::kUnsupportedKeyType;
    case kImportSessionInvalid: return text::kSessionInvalid;
    case kImportNotLoggedIn: return text::kUserNotLoggedIn;
    default: return text::kUnknownError;
  }
}

int ImportByExtension(const ImportTarget& target, const std::string& path, const std::string& password,
                      const std::string& containerName) {
  const std::string extension = LowerExtension(path);
  // The extension is lower-cased, so ".CER" matches too. A ".p7b" file is then tried as PKCS#7 by
  // ImportCertificateFile's own extension test.
  for (const char* e : {".p7b", ".cer", ".der", ".crt"})
    if (extension == e) return ImportCertificateFile(target, path, kCertificateFileLimit, containerName);
  // The password is used only for PKCS#12 files; ImportPkcs12's usage takes its default here.
  if (extension == ".pfx" || extension == ".p12") return ImportPkcs12(target, path, password, containerName);
  // A file with no extension, or any other extension, is not imported.
  return kImportNotSupported;
}

}  // namespace r7k::manager
