#pragma once
// The library calls of the PIN and token pages that carry PIN or label text, with their code-page
// conversions. Stateless: every operation takes the function list first.
//
// Page text reaches these functions as one byte per character; the pages accept only printable
// ASCII in their fields, so that form is exact, and it is UTF-8 as it stands. A PIN is therefore
// converted once, when the page narrows it (`SecretBytes`, which wipes it): these functions check
// that it is UTF-8 and hand the caller's bytes to the library without a copy. The "ANSI" code page
// of this system is UTF-8, so the label conversions validate and copy.
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/pkcs11_types.h"

namespace r7k::manager {

// The token label field: 32 bytes, blank-padded, no terminator.
inline constexpr size_t kLabelFieldSize = 32;

class CTokenOps {
 public:
  // C_InitToken with the label copied to the start of a 32-byte blank field (a longer label is cut
  // at 32 bytes) and the SO PIN as given. An empty PIN goes as NULL and 0; a PIN that is not UTF-8
  // is refused with CKR_ARGUMENTS_BAD, as by the three below.
  static CK_RV InitToken(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, const char* soPin, CK_ULONG soPinLength,
                         std::string_view label);
  static CK_RV InitPin(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const char* pin, CK_ULONG length);
  static CK_RV SetPin(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, const char* oldPin, CK_ULONG oldLength,
                      const char* newPin, CK_ULONG newLength);
  static CK_RV Login(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE session, CK_USER_TYPE userType, const char* pin,
                     CK_ULONG length);

  // A token's label field as shown: trailing blanks dropped, UTF-8 to ANSI; empty when the text
  // does not convert.
  static std::string LabelToAnsi(const char* text, size_t length);
  // Conversions between UTF-8 and the ANSI code page. `length` -1 means NUL-terminated (the
  // terminator is converted and counted). With `out` null: the bytes needed. Otherwise the bytes
  // written to `out`, which holds at least that many. -1 for a null input, a length of 0 or below
  // other than -1, or text that is not valid in its code page.
  static int Utf8ToAnsi(const char* data, int length, char* out);
  static int AnsiToUtf8(const char* data, int length, char* out);
};

// Whether every unit of a field lies in 32..126, the only characters the pages send to the token.
bool IsPrintableAscii(std::u16string_view text);

// A field narrowed to one byte per character, wiped when it goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::u16string_view text);
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  // Null when empty, so an empty PIN goes as NULL and 0.
  const char* data() const { return bytes_.empty() ? nullptr : bytes_.data(); }
  CK_ULONG size() const { return bytes_.size(); }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// Overwrites a buffer so that the compiler cannot drop the write.
void Wipe(void* data, size_t length);

}  // namespace r7k::manager
