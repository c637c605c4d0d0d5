/*
 * Text and byte helpers: code-page conversion through UTF-16, fixed-width UTF-8 fields padded with
 * spaces, uppercase hex, byte reversal in place, splitting of reader-prefixed container names, and
 * two certificate queries through platform::Certificate.
 */
#include "runtime/strings.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/cert.h"
#include "platform/text.h"

namespace r7k {

std::u16string MultiByteToWide(std::string_view text, unsigned codePage) { return platform::ToWide(text, codePage); }

std::string WideToMultiByte(std::u16string_view text, unsigned codePage) { return platform::FromWide(text, codePage); }

std::string ConvertCodePage(std::string_view text, unsigned fromCodePage, unsigned toCodePage) {
  if (fromCodePage == toCodePage) return std::string(text);
  // Equal code pages skip the round trip through UTF-16.
  return WideToMultiByte(MultiByteToWide(text, fromCodePage), toCodePage);
}

bool CopyPaddedUtf8(uint8_t* field, std::u16string_view text, size_t width) {
  std::string utf8 = WideToMultiByte(text, platform::kCodePageUtf8);
  // The width counts UTF-8 bytes, not characters. Ten two-byte characters need a width of 20.
  if (!field || utf8.size() > width) return false;
  std::memset(field, ' ', width);
  if (!utf8.empty()) std::memcpy(field, utf8.data(), utf8.size());
  return true;
}

bool BytesToHexString(const uint8_t* data, size_t length, char* out, size_t& capacity) {
  // `capacity` must include the terminator. On success it becomes the digit count without it: 3
  // bytes need 7 and leave 6.
  if (!data || !out || capacity < 2 * length + 1) return false;
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; ++i) {
    // 0xA5 becomes 'A', '5'.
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
  // Names of fewer than 5 characters cannot hold the prefix plus a reader, so the whole name is
  // the container.
  if (name.size() < 5 || name.substr(0, 4) != u"\\\\.\\") {
    container = name;
    return container.size() <= 259;
  }
  // The search starts after the reader's first character. "\\.\R\C" gives reader "R" and container
  // "C".
  size_t k = name.find(u'\\', 5);
  if (k == std::u16string_view::npos) {
    reader = name.substr(4);
  } else {
    reader = name.substr(4, k - 4);
    container = name.substr(k + 1);
  }
  // A backslash in the reader can only be one right after the prefix. Such a name is refused with
  // both outputs cleared.
  if (!reader.empty() && reader.find(u'\\') != std::u16string::npos) {
    reader.clear();
    container.clear();
    return false;
  }
  return container.size() <= 259;
}

namespace {

void CopyOut(const std::u16string& text, char16_t* buffer, size_t& chars) {
  // The text is copied only when the buffer holds it plus a terminator. `chars` always returns the
  // length without the terminator, so the caller can size the buffer.
  if (buffer && chars > text.size()) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = u'\0';
  }
  chars = text.size();
}

}  // namespace

bool IsLogonCertificate(const uint8_t* der, size_t length, FileTime& notBefore) {
  std::optional<platform::Certificate> cert = platform::Certificate::Decode(der, length);
  if (!cert) return false;
  notBefore = cert->NotBefore();
  std::optional<std::vector<std::string>> purposes = cert->EnhancedKeyUsage();
  // A certificate with no enhanced key usage is accepted. notBefore is set whenever decoding
  // succeeds.
  if (!purposes) return true;
  return std::any_of(purposes->begin(), purposes->end(), [](const std::string& oid) {
    return oid == "1.3.6.1.4.1.311.20.2.2" || oid == "1.3.6.1.4.1.311.20.2.1";
  });
}

bool GetCertificateUpn(const uint8_t* der, size_t length, char16_t* upn, size_t& upnChars, char16_t* email,
                       size_t& emailChars) {
  std::optional<platform::Certificate> cert = platform::Certificate::Decode(der, length);
  if (!cert) return false;
  std::optional<platform::AltNames16> names = cert->SubjectAltNamesUtf16();
  if (!names) return false;
  // The last of each kind counts.
  CopyOut(names->principalNames.empty() ? std::u16string() : names->principalNames.back(), upn, upnChars);
  CopyOut(names->emails.empty() ? std::u16string() : names->emails.back(), email, emailChars);
  return true;
}

}  // namespace r7k
