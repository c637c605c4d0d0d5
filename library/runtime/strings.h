#pragma once
// Code-page conversions of whole strings, PKCS#11 text fields, hex text, byte reversal, container
// names and two certificate questions.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace r7k {

std::u16string MultiByteToWide(std::string_view text, unsigned codePage);
inline std::u16string MultiByteToWideCp(std::string_view text, unsigned codePage) {
  return MultiByteToWide(text, codePage);
}
inline std::u16string CopyWide(std::u16string_view text) { return std::u16string(text); }
std::string WideToMultiByte(std::u16string_view text, unsigned codePage);
std::string ConvertCodePage(std::string_view text, unsigned fromCodePage, unsigned toCodePage);

// Blank-padded UTF-8 field without a NUL. Leaves the field untouched and returns false when the
// text does not fit.
bool CopyPaddedUtf8(uint8_t* field, std::u16string_view text, size_t width);

// Upper-case hex with a NUL; capacity in characters must be at least 2n+1 and becomes 2n.
bool BytesToHexString(const uint8_t* data, size_t length, char* out, size_t& capacity);

void ReverseBytes(uint8_t* buffer, size_t length);

// "\\.\reader\container" style names; see the comment at the definition.
bool SplitContainerName(std::u16string_view name, std::u16string& reader, std::u16string& container);

// A FILETIME: 100 ns intervals since 1601-01-01.
using FileTime = uint64_t;

// True when the certificate has no extended key usage, or lists smart-card logon or the
// certificate request agent.
bool IsLogonCertificate(const uint8_t* der, size_t length, FileTime& notBefore);

// Principal name and e-mail from the subject alternative name. Buffers are optional; the lengths
// (in characters, without NUL) are reported in any case. Capacities count the NUL.
bool GetCertificateUpn(const uint8_t* der, size_t length, char16_t* upn, size_t& upnChars, char16_t* email,
                       size_t& emailChars);

}  // namespace r7k
