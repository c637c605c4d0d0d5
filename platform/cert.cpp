/*
 * Wraps an OpenSSL X509 decoded from exactly one DER certificate, keeping the object and a copy of
 * those bytes together. The accessors read names, serial, RSA modulus, self-signature, key
 * purposes, alternative names and validity. Helpers in the anonymous namespace turn OpenSSL
 * strings, OIDs and times into std::string and FileTime. Every OpenSSL allocation is freed before
 * returning, and the getters only borrow the certificate's own pointers.
 */
#include "platform/cert.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

#include "platform/text.h"

namespace r7k::platform {

namespace {

// This is compared against OidText's output, which is always the dotted numeric form.
constexpr char kPrincipalNameOid[] = "1.3.6.1.4.1.311.20.2.3";

// The deleter lets alternative-name stacks returned by X509_get_ext_d2i be freed with
// GENERAL_NAMES_free, which frees every entry as well.
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using NamesPtr = std::unique_ptr<GENERAL_NAMES, NamesFree>;

// The result is null when the extension is absent or cannot be parsed. With a null crit pointer
// the two cases are not told apart.
NamesPtr AltNameExtension(X509* x509, int nid) {
  return NamesPtr(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, nid, nullptr, nullptr)));
}

// UTF-8 of any string type OpenSSL knows; empty when it cannot be converted.
std::string Utf8Of(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the output and converts BMP and other encodings. A negative
  // length is a failure, and on success the buffer is copied and then freed.
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string OidText(const ASN1_OBJECT* oid) {
  const int n = OBJ_obj2txt(nullptr, 0, oid, 1);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(text.data(), n + 1, oid, 1);
  text.resize(static_cast<size_t>(n));
  return text;
}

std::string FirstOfKind(const X509_NAME* name, int nid) {
  // An index of -1 starts at the first entry, and each later call continues after i. Entries whose
  // value converts to empty are skipped.
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    std::string value = Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (!value.empty()) return value;
  }
  return {};
}

std::string FirstEmail(const GENERAL_NAMES* names) {
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type != GEN_EMAIL) continue;
    std::string value = Utf8Of(gn->d.rfc822Name);
    if (!value.empty()) return value;
  }
  return {};
}

// The search order is CN, then OU, O and the email attribute in the name, then the first non-empty
// rfc822 alternative name, then the first non-empty entry of any kind. A subject holding only C
// and O yields O, even when C comes first.
std::string DisplayName(const X509_NAME* name, const GENERAL_NAMES* altNames) {
  if (name != nullptr) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
      std::string value = FirstOfKind(name, nid);
      if (!value.empty()) return value;
    }
  }
  if (altNames != nullptr) {
    std::string value = FirstEmail(altNames);
    if (!value.empty()) return value;
  }
  if (name != nullptr) {
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
      std::string value = Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
      if (!value.empty()) return value;
    }
  }
  return {};
}

std::vector<uint8_t> NameDer(const X509_NAME* name) {
  const unsigned char* bytes = nullptr;
  size_t length = 0;
  // The DER pointer belongs to the name's cached encoding, so it is copied out rather than kept.
  if (name == nullptr || X509_NAME_get0_der(name, &bytes, &length) != 1) return {};
  return std::vector<uint8_t>(bytes, bytes + length);
}

// The result counts 100-nanosecond units since 1601-01-01 UTC, and timegm reads the parts as UTC.
// For example, 1970-01-01 gives 11644473600 × 10^7 = 116444736000000000. A null or unparseable
// time gives 0.
FileTime ToFileTime(const ASN1_TIME* t) {
  struct tm parts {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return 0;
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochGap = 11644473600LL;
  const int64_t secs = static_cast<int64_t>(timegm(&parts));
  // Times before 1601 give 0, where the sum would otherwise be negative.
  if (secs < -kEpochGap) return 0;
  return static_cast<FileTime>(secs + kEpochGap) * 10000000ULL;
}

}  // namespace

// This reads the outer SEQUENCE tag and its length. Below 0x80 the length is the second byte
// itself, while 0x81–0x84 name one to four length bytes that follow, big-endian. For 30 82 01 0A
// the content is 266 bytes, the header 4 and the total 270. The result is 0 unless all 270 bytes
// are present, and any bytes past the total are allowed.
size_t CertificateEncodedLength(const uint8_t* der, size_t length) {
  if (der == nullptr || length < 2 || der[0] != 0x30) return 0;
  size_t header = 2;
  size_t content = der[1];
  if (content & 0x80) {
    const size_t count = content & 0x7F;
    if (count == 0 || count > 4 || length < 2 + count) return 0;  // 0x80 would be the indefinite form
    content = 0;
    for (size_t i = 0; i < count; ++i) content = (content << 8) | der[2 + i];
    header += count;
  }
  // length ≥ header is already known here, so the subtraction cannot wrap.
  if (length - header < content) return 0;
  return header + content;
}

void Certificate::Free::operator()(X509* x) const { X509_free(x); }

Certificate::Certificate(std::unique_ptr<X509, Free> x509, std::vector<uint8_t> der)
    : x509_(std::move(x509)), der_(std::move(der)) {}
Certificate::Certificate(Certificate&&) noexcept = default;
Certificate& Certificate::operator=(Certificate&&) noexcept = default;
Certificate::~Certificate() = default;

// Parsing is bounded to the outer element's length. p must end exactly at der + total, so a
// certificate whose inner encoding stops short of its declared length is refused, and trailing
// input is neither parsed nor stored.
std::optional<Certificate> Certificate::Decode(const uint8_t* der, size_t length) {
  const size_t total = CertificateEncodedLength(der, length);
  if (total == 0 || total > static_cast<size_t>(INT_MAX)) return std::nullopt;
  const unsigned char* p = der;
  std::unique_ptr<X509, Free> x509(d2i_X509(nullptr, &p, static_cast<long>(total)));
  if (!x509 || p != der + total) return std::nullopt;
  return Certificate(std::move(x509), std::vector<uint8_t>(der, der + total));
}

std::string Certificate::SimpleDisplayName() const {
  NamesPtr alt = AltNameExtension(x509_.get(), NID_subject_alt_name);
  return DisplayName(X509_get_subject_name(x509_.get()), alt.get());
}

std::u16string Certificate::SimpleDisplayNameUtf16() const { return Utf16(SimpleDisplayName()); }

std::string Certificate::IssuerDisplayName() const {
  NamesPtr alt = AltNameExtension(x509_.get(), NID_issuer_alt_name);
  return DisplayName(X509_get_issuer_name(x509_.get()), alt.get());
}

std::u16string Certificate::IssuerDisplayNameUtf16() const { return Utf16(IssuerDisplayName()); }

std::vector<uint8_t> Certificate::IssuerDer() const { return NameDer(X509_get_issuer_name(x509_.get())); }

std::vector<uint8_t> Certificate::SubjectDer() const { return NameDer(X509_get_subject_name(x509_.get())); }

// The serial is the complete DER INTEGER, tag and length included. It is sized by a first pass and
// written by a second, and a length mismatch gives an empty result.
std::vector<uint8_t> Certificate::SerialDer() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x509_.get());
  const int n = i2d_ASN1_INTEGER(serial, nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_ASN1_INTEGER(serial, &p) != n) return {};
  return out;
}

// The modulus is written as big-endian bytes with no leading zero, so a 2048-bit modulus gives 256
// bytes. A non-RSA, missing or zero key returns false with the vector empty, and the BIGNUM copy
// is always freed.
bool Certificate::RsaModulus(std::vector<uint8_t>& modulus) const {
  modulus.clear();
  EVP_PKEY* key = X509_get0_pubkey(x509_.get());
  BIGNUM* n = nullptr;
  bool ok = false;
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 && !BN_is_zero(n)) {
    modulus.resize(static_cast<size_t>(BN_num_bytes(n)));
    ok = BN_bn2bin(n, modulus.data()) == static_cast<int>(modulus.size());
  }
  BN_free(n);
  if (!ok) modulus.clear();
  return ok;
}

// Matching names alone are not enough: the signature must also verify under the certificate's own
// key.
bool Certificate::IsSelfSigned() const {
  X509* x = x509_.get();
  if (X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(x)) != 0) return false;
  EVP_PKEY* key = X509_get0_pubkey(x);
  return key != nullptr && X509_verify(x, key) == 1;
}

std::optional<std::vector<std::string>> Certificate::EnhancedKeyUsage() const {
  int crit = 0;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x509_.get(), NID_ext_key_usage, &crit, nullptr));
  if (eku == nullptr) {
    // crit is -1 only when the extension is absent. A duplicated or unreadable extension also
    // returns null but lands in the empty-vector branch, the same result as an extension that
    // lists no purposes.
    if (crit == -1) return std::nullopt;  // no such extension
    return std::vector<std::string>{};
  }
  std::vector<std::string> purposes;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) purposes.push_back(OidText(sk_ASN1_OBJECT_value(eku, i)));
  EXTENDED_KEY_USAGE_free(eku);
  return purposes;
}

// DNS, URI and other kinds are ignored. An email that converts to empty is still kept, unlike in
// FirstEmail. A principal name whose value is not one of the four string types makes the whole
// result nullopt.
std::optional<AltNames> Certificate::SubjectAltNames() const {
  NamesPtr names = AltNameExtension(x509_.get(), NID_subject_alt_name);
  if (!names) return std::nullopt;
  AltNames out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_EMAIL) {
      out.emails.push_back(Utf8Of(gn->d.rfc822Name));
    } else if (gn->type == GEN_OTHERNAME) {
      // Only the principal name; other kinds of other-name are none of our business.
      if (OidText(gn->d.otherName->type_id) != kPrincipalNameOid) continue;
      const ASN1_TYPE* v = gn->d.otherName->value;
      if (v == nullptr || (v->type != V_ASN1_UTF8STRING && v->type != V_ASN1_BMPSTRING && v->type != V_ASN1_IA5STRING &&
                           v->type != V_ASN1_PRINTABLESTRING)) {
        return std::nullopt;
      }
      out.principalNames.push_back(Utf8Of(v->value.asn1_string));
    }
  }
  return out;
}

// Each string is converted on its own, and nullopt is passed through unchanged.
std::optional<AltNames16> Certificate::SubjectAltNamesUtf16() const {
  std::optional<AltNames> names = SubjectAltNames();
  if (!names) return std::nullopt;
  AltNames16 out;
  for (const std::string& e : names->emails) out.emails.push_back(Utf16(e));
  for (const std::string& p : names->principalNames) out.principalNames.push_back(Utf16(p));
  return out;
}

// Both bounds go through ToFileTime, so a missing or unreadable time reads as 0.
FileTime Certificate::NotBefore() const { return ToFileTime(X509_get0_notBefore(x509_.get())); }

FileTime Certificate::NotAfter() const { return ToFileTime(X509_get0_notAfter(x509_.get())); }

}  // namespace r7k::platform
