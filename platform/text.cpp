/*
 * Converts text between code pages and UTF-16 with iconv: IconvName turns a code-page number into
 * an iconv name, Convert runs the conversion with UTF-16LE on one side, and ToWide and FromWide
 * pack or unpack the little-endian byte pairs.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/root.h"

namespace r7k::platform {
namespace {

std::string IconvName(unsigned codePage) {
  if (codePage == kCodePageAnsi) {
    // This is read on every call. A value that strtoul reads as 0, such as "0" or text without
    // digits, falls back to UTF-8 rather than recursing again.
    std::string configured = GetEnv("R7K_ANSI_CODEPAGE");
    if (!configured.empty()) {
      unsigned cp = static_cast<unsigned>(std::strtoul(configured.c_str(), nullptr, 10));
      if (cp != kCodePageAnsi) return IconvName(cp);
    }
    return "UTF-8";
  }
  switch (codePage) {
    case kCodePageUtf8: return "UTF-8";
    case kCodePageUtf16Le: return "UTF-16LE";
    case 1201: return "UTF-16BE";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
    case 936: return "GBK";
    case 950: return "BIG5";
    case 932: return "SHIFT_JIS";
    case 949: return "CP949";
    // For example, 1251 becomes "CP1251"; a name iconv does not know makes iconv_open fail and the
    // result empty.
    default: return "CP" + std::to_string(codePage);
  }
}

// Runs iconv over the whole input; an invalid or incomplete sequence is replaced by `replacement`
// (already in the target encoding) and one input unit is skipped.
std::string Convert(const char* from, const char* to, const char* in, size_t inLen, std::string_view replacement,
                    size_t unit) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  std::vector<char> buf(4 * inLen + 16);
  char* src = const_cast<char*>(in);
  size_t left = inLen;
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), dst - buf.data());
    if (r == static_cast<size_t>(-1)) {
      // On E2BIG the converted part is already appended, so the loop simply runs again with the
      // buffer emptied.
      if (errno == E2BIG) continue;
      // EILSEQ, EINVAL: replace and skip one unit.
      out.append(replacement);
      // Skipping at most the bytes left means an odd trailing byte of UTF-16 input is dropped
      // alone rather than overrunning the input.
      size_t skip = left < unit ? left : unit;
      src += skip;
      left -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

std::u16string ToWide(std::string_view text, unsigned codePage) {
  if (text.empty()) return {};
  std::string name = IconvName(codePage);
  // The bytes FD FF are U+FFFD in UTF-16LE, the target of Convert here.
  static const char kFffd[] = {'\xFD', '\xFF'};
  std::string bytes = Convert(name.c_str(), "UTF-16LE", text.data(), text.size(), std::string_view(kFffd, 2),
                              codePage == kCodePageUtf16Le ? 2 : 1);
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return out;
}

std::string FromWide(std::u16string_view text, unsigned codePage) {
  if (text.empty()) return {};
  std::string in(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    in[2 * i] = static_cast<char>(text[i] & 0xFF);
    in[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  std::string name = IconvName(codePage);
  // Unicode targets hold every character; other pages get //TRANSLIT so iconv may approximate
  // characters they lack.
  std::string target = name == "UTF-8" || name == "UTF-16LE" || name == "UTF-16BE" ? name : name + "//TRANSLIT";
  const char* replacement = name == "UTF-8" ? "\xEF\xBF\xBD" : "?";
  return Convert("UTF-16LE", target.c_str(), in.data(), in.size(), replacement, 2);
}

}  // namespace r7k::platform
