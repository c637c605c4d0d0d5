#include "runtime/strings.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/text.h"

namespace r7k {

std::u16string MultiByteToWide(std::string_view text, unsigned codePage) {
  return platform::ToWide(text, codePage);
}

std::string WideToMultiByte(std::u16string_view text, unsigned codePage) {
  return platform::FromWide(text, codePage);
}

std::string ConvertCodePage(std::string_view text, unsigned fromCodePage, unsigned toCodePage) {
  if (fromCodePage == toCodePage) return std::string(text);
  return WideToMultiByte(MultiByteToWide(text, fromCodePage), toCodePage);
}

bool CopyPaddedUtf8(uint8_t* field, std::u16string_view text, size_t width) {
  std::string utf8 = WideToMultiByte(text, platform::kCodePageUtf8);
  if (!field || utf8.size() > width) return false;
  std::memset(field, ' ', width);
  if (!utf8.empty()) std::memcpy(field, utf8.data(), utf8.size());
  return true;
}

bool BytesToHexString(const uint8_t* data, size_t length, char* out, size_t& capacity) {
  if (!data || !out || capacity < 2 * length + 1) return false;
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  out[2 * length] = '\0';
  capacity = 2 * length;
  return true;
}

void ReverseBytes(uint8_t* buffer, size_t length) {
  if (buffer) std::reverse(buffer, buffer + length);
}

// A name that starts with "\\.\" names a reader after the prefix, then optionally a backslash and
// the container; any other name is all container.
bool SplitContainerName(std::u16string_view name, std::u16string& reader, std::u16string& container) {
  reader.clear();
  container.clear();
  if (name.size() < 5 || name.substr(0, 4) != u"\\\\.\\") {
    container = name;
    return container.size() <= 259;
  }
  size_t k = name.find(u'\\', 5);
  if (k == std::u16string_view::npos) {
    reader = name.substr(4);
  } else {
    reader = name.substr(4, k - 4);
    container = name.substr(k + 1);
  }
  if (!reader.empty() && reader.find(u'\\') != std::u16string::npos) {
    reader.clear();
    container.clear();
    return false;
  }
  return container.size() <= 259;
}

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr DecodeCertificate(const uint8_t* der, size_t length) {
  if (!der || length == 0 || length > static_cast<size_t>(INT32_MAX)) return nullptr;
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
  return cert;
}

FileTime ToFileTime(const ASN1_TIME* t) {
  struct tm tmv {};
  if (!t || ASN1_TIME_to_tm(t, &tmv) != 1) return 0;
  time_t secs = timegm(&tmv);
  // 11644473600 seconds lie between 1601-01-01 and 1970-01-01.
  return (static_cast<uint64_t>(secs) + 11644473600ULL) * 10000000ULL;
}

std::u16string FromAsn1String(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::u16string out = platform::Utf16(std::string_view(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)));
  OPENSSL_free(utf8);
  return out;
}

void CopyOut(const std::u16string& text, char16_t* buffer, size_t& chars) {
  if (buffer && chars > text.size()) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
  }
  chars = text.size();
}

}  // namespace

bool IsLogonCertificate(const uint8_t* der, size_t length, FileTime& notBefore) {
  X509Ptr cert = DecodeCertificate(der, length);
  if (!cert) return false;
  notBefore = ToFileTime(X509_get0_notBefore(cert.get()));
  int crit = 0;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert.get(), NID_ext_key_usage, &crit, nullptr));
  if (!eku) return crit == -1;  // -1: no such extension; anything else: it could not be decoded
  bool logon = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    char oid[80];
    OBJ_obj2txt(oid, sizeof oid, sk_ASN1_OBJECT_value(eku, i), 1);
    if (std::strcmp(oid, "1.3.6.1.4.1.311.20.2.2") == 0 || std::strcmp(oid, "1.3.6.1.4.1.311.20.2.1") == 0)
      logon = true;
  }
  EXTENDED_KEY_USAGE_free(eku);
  return logon;
}

bool GetCertificateUpn(const uint8_t* der, size_t length, char16_t* upn, size_t& upnChars, char16_t* email,
                       size_t& emailChars) {
  X509Ptr cert = DecodeCertificate(der, length);
  if (!cert) return false;
  int crit = 0;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &crit, nullptr));
  if (!names) return false;
  std::u16string principal, mail;
  bool ok = true;
  ASN1_OBJECT* upnOid = OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_OTHERNAME) {
      // Only the user principal name; other kinds of other-name are none of our business.
      if (!upnOid || OBJ_cmp(gn->d.otherName->type_id, upnOid) != 0) continue;
      const ASN1_TYPE* v = gn->d.otherName->value;
      if (!v || (v->type != V_ASN1_UTF8STRING && v->type != V_ASN1_BMPSTRING && v->type != V_ASN1_IA5STRING &&
                 v->type != V_ASN1_PRINTABLESTRING)) {
        ok = false;
        break;
      }
      principal = FromAsn1String(v->value.asn1_string);
    } else if (gn->type == GEN_EMAIL) {
      mail = FromAsn1String(gn->d.rfc822Name);
    }
  }
  ASN1_OBJECT_free(upnOid);
  GENERAL_NAMES_free(names);
  if (!ok) return false;
  CopyOut(principal, upn, upnChars);
  CopyOut(mail, email, emailChars);
  return true;
}

}  // namespace r7k
