/*
 * Prepares PINs and labels for the PKCS#11 calls that initialise a token, set PINs and log in.
 * PINs are checked as UTF-8 and handed to the library in the caller's buffer without a copy.
 * Labels are converted, then space-padded into the fixed field. Both conversion directions are the
 * same validated copy, measured first with a null output and then filled. SecretBytes holds PIN
 * text and wipes it when destroyed.
 */
#include "manager/model/token_ops.h"

#include <string.h>

#include <cstring>
#include <vector>

namespace r7k::manager {
namespace {

// Whether `data` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool ValidUtf8(const unsigned char* p, size_t n) {
  // Walks one code point at a time. Lead bytes C0, C1 and F5 and above are rejected outright,
  // which removes two-byte overlongs and values past the 4-byte range.
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Needs all continuation bytes before the end; a lead E2 with one byte left has n - i = 2, not
    // above extra 2, so it fails.
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // The three- and four-byte forms still need range checks: E0 80 80 decodes to 0, below 0x800,
    // and F4 90 80 80 decodes to 0x110000, so both fail.
    if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += extra + 1;
  }
  return true;
}

// Both sides of the conversion are UTF-8 on this system: validate, then copy.
int Convert(const char* data, int length, char* out) {
  // Length -1 means NUL-terminated and counts the terminator: "ab" gives n = 3; zero and other
  // negatives give -1.
  if (!data || (length <= 0 && length != -1)) return -1;
  const size_t n = length == -1 ? std::strlen(data) + 1 : static_cast<size_t>(length);
  if (!ValidUtf8(reinterpret_cast<const unsigned char*>(data), n)) return -1;
  // A null output only measures, which lets callers size a buffer and then call again to fill it.
  if (out) std::memcpy(out, data, n);
  return static_cast<int>(n);
}

// A PIN as the library takes it: the caller's bytes, which are UTF-8 already (the pages send
// printable ASCII), with no copy of the secret; null for an empty PIN. `valid` is false for bytes
// that are not UTF-8.
struct PinArg {
  // A null pin or zero length counts as valid and is passed as a null pointer with size 0.
  PinArg(const char* pin, CK_ULONG length)
      : valid(!pin || length == 0 || ValidUtf8(reinterpret_cast<const unsigned char*>(pin), length)),
        // The library reads the PIN and never writes it.
        data(pin && length ? reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)) : nullptr),
        size(data ? length : 0) {}
  bool valid;
  CK_UTF8CHAR_PTR data;
  CK_ULONG size;
};

}  // namespace

void Wipe(void* data, size_t length) {
  // explicit_bzero is not removed as a dead store, so the wipe happens even though the memory is
  // freed next.
  if (data && length) explicit_bzero(data, length);
}

bool IsPrintableAscii(std::u16string_view text) {
  for (char16_t c : text)
    if (c < 32 || c > 126) return false;
  return true;
}

// Each UTF-16 unit becomes its low byte, so the bytes match the text exactly when IsPrintableAscii
// accepts it.
SecretBytes::SecretBytes(std::u16string_view text) {
  bytes_.reserve(text.size());
  for (char16_t c : text) bytes_.push_back(static_cast<char>(c & 0xFF));
}

SecretBytes::~SecretBytes() { Wipe(bytes_.data(), bytes_.size()); }

CK_RV CTokenOps::InitToken(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, const char* soPin, CK_ULONG soPinLength,
                           std::string_view label) {
  if (!p11) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The label field is space-padded and not NUL-terminated; a label longer than kLabelFieldSize
  // bytes is cut at that size.
  CK_UTF8CHAR field[kLabelFieldSize];
  std::memset(field, ' ', sizeof field);
  if (!label.empty()) {
    // The first call only measures; a negative result means the label is not UTF-8 and the call is
    // refused before the library sees it.
    int n = AnsiToUtf8(label.data(), static_cast<int>(label.size()), nullptr);
    if (n < 0) return CKR_ARGUMENTS_BAD;
    std::vector<char> utf8(n);
    AnsiToUtf8(label.data(), static_cast<int>(label.size()), utf8.data());
    std::memcpy(field, utf8.data(), std::min<size_t>(utf8.size(), sizeof field));
  }
  PinArg pin(soPin, soPinLength);
  if (!pin.valid) return CKR_ARGUMENTS_BAD;
  return p11->C_InitToken(slot, pin.data, pin.size, field);
}

CK_RV CTokenOps::InitPin(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const char* pin, CK_ULONG length) {
  if (!p11) return CKR_CRYPTOKI_NOT_INITIALIZED;
  PinArg arg(pin, length);
  if (!arg.valid) return CKR_ARGUMENTS_BAD;
  return p11->C_InitPIN(session, arg.data, arg.size);
}

CK_RV CTokenOps::SetPin(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const char* oldPin, CK_ULONG oldLength,
                        const char* newPin, CK_ULONG newLength) {
  if (!p11) return CKR_CRYPTOKI_NOT_INITIALIZED;
  PinArg oldArg(oldPin, oldLength), newArg(newPin, newLength);
  if (!oldArg.valid || !newArg.valid) return CKR_ARGUMENTS_BAD;
  return p11->C_SetPIN(session, oldArg.data, oldArg.size, newArg.data, newArg.size);
}

CK_RV CTokenOps::Login(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin,
                       CK_ULONG length) {
  if (!p11) return CKR_CRYPTOKI_NOT_INITIALIZED;
  PinArg arg(pin, length);
  if (!arg.valid) return CKR_ARGUMENTS_BAD;
  return p11->C_Login(session, userType, arg.data, arg.size);
}

std::string CTokenOps::LabelToAnsi(const char* text, size_t length) {
  if (!text) return {};
  while (length > 0 && text[length - 1] == ' ') --length;
  if (length == 0) return {};
  int n = Utf8ToAnsi(text, static_cast<int>(length), nullptr);
  if (n <= 0) return {};
  std::string out(n, '\0');
  Utf8ToAnsi(text, static_cast<int>(length), out.data());
  return out;
}

// Both directions are the same validated copy, so a result is either the input length or -1.
int CTokenOps::Utf8ToAnsi(const char* data, int length, char* out) { return Convert(data, length, out); }
int CTokenOps::AnsiToUtf8(const char* data, int length, char* out) { return Convert(data, length, out); }

}  // namespace r7k::manager
