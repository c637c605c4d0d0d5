/*
 * Reads ini text into a map of sections, each holding a map of keys to values, and answers typed
 * lookups on it. It also reads the settings file, which may be deciphered with two-key triple DES
 * first. LoadFile reads the whole file, LoadBytes picks the encoding from a byte-order mark and
 * converts the bytes to UTF-16, and ParseText then fills the sections that the getters read.
 * ReadSettingsFile stands apart from CIniFile: it only returns the settings text.
 */
#include "runtime/ini_file.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/text.h"
#include "runtime/des.h"
#include "runtime/strings.h"

namespace r7k {
namespace {

// A carriage return counts as a blank, so one left at the end of a line is trimmed from keys and
// numbers.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r'; }

std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Replaces every occurrence, restarting from the beginning after each one, until none is left.
void ReplaceAllRepeated(std::u16string& s, std::u16string_view from, std::u16string_view to) {
  for (;;) {
    size_t pos = s.find(from);
    if (pos == std::u16string::npos) return;
    // The search restarts at the beginning, so text produced by a replacement is searched again;
    // replacing two backslashes with one turns a run of four into two and then into one.
    s.replace(pos, from.size(), to);
  }
}

// The settings key: bytes 0-15 of this text.
constexpr char kSettingsKeyText[] = "QuillBoat@1996+Tarnish = 7";

}  // namespace

// Each escape takes three passes. Its doubled form (backslash, backslash, letter) is parked as
// U+0001, the single form becomes the control character, and the parked form is put back. Example:
// backslash backslash n survives the middle pass and ends as backslash n, two plain characters; a
// single backslash n becomes a line feed.
std::u16string ResolveIniEscapes(std::u16string value) {
  static const struct {
    std::u16string_view escaped, plain;
  } kEscapes[] = {{u"\\r", u"\r"}, {u"\\n", u"\n"}, {u"\\t", u"\t"}};
  for (const auto& e : kEscapes) {
    std::u16string doubled = u"\\" + std::u16string(e.escaped);
    ReplaceAllRepeated(value, doubled, u"\x0001");
    ReplaceAllRepeated(value, e.escaped, e.plain);
    ReplaceAllRepeated(value, u"\x0001", doubled);
  }
  // This runs after the loop so that doubled escapes are shielded from the middle pass; run first,
  // it would turn them into control characters. Any run of backslashes ends as a single one.
  ReplaceAllRepeated(value, u"\\\\", u"\\");
  return value;
}

bool CIniFile::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // The whole file is read in binary, so LoadBytes sees the byte-order mark and the raw line
  // endings.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LoadBytes(bytes.data(), bytes.size());
}

bool CIniFile::LoadBytes(const uint8_t* data, size_t size) {
  std::u16string text;
  // UTF-16LE with its mark is read as two bytes per unit, low byte first; an odd last byte is
  // dropped.
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    for (size_t i = 2; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  } else if (size >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
    return false;  // big-endian UTF-16 is not accepted
  } else if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
    text =
        MultiByteToWide(std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3), platform::kCodePageUtf8);
  } else {
    // Without a mark, the bytes are read in the ANSI code page.
    text = MultiByteToWide(std::string_view(reinterpret_cast<const char*>(data), size), platform::kCodePageAnsi);
  }
  // An empty file, or one whose conversion yields nothing, fails the load.
  if (text.empty()) return false;
  return ParseText(text);
}

bool CIniFile::ParseText(std::u16string_view text) {
  // Parsing replaces whatever an earlier load held.
  Clear();
  CIniSection* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    // A line ends at the next line feed; a carriage return right before it goes with the break.
    size_t nl = text.find(u'\n', pos);
    size_t end = nl == std::u16string_view::npos ? text.size() : nl;
    size_t next = nl == std::u16string_view::npos ? text.size() : nl + 1;
    if (nl != std::u16string_view::npos && end > pos && text[end - 1] == u'\r') --end;
    std::u16string_view line = text.substr(pos, end - pos);
    pos = next;
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    // Indented comment lines count too, because leading blanks are stripped first.
    if (line.empty() || line.front() == u';' || line.front() == u'#') continue;
    if (line.front() == u'[') {
      size_t close = line.rfind(u']');
      // The name runs up to the last ']' on the line and is not trimmed; without a ']' it is the
      // rest of the line.
      std::u16string name(close == std::u16string_view::npos || close == 0 ? line.substr(1)
                                                                           : line.substr(1, close - 1));
      auto it = m_sections.find(name);
      // A repeated section header reopens the existing section, so its keys merge with the earlier
      // ones.
      if (it == m_sections.end()) it = m_sections.emplace(name, CIniSection{name, {}}).first;
      current = &it->second;
      continue;
    }
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) continue;
    // A key line before any section header fails the whole parse.
    if (!current) return false;
    std::u16string key(TrimBlanks(line.substr(0, eq)));
    // A duplicate key within one section also fails the parse. The key is trimmed, but the value
    // keeps its blanks and has its escapes resolved.
    if (current->values.count(key)) return false;
    current->values.emplace(std::move(key), ResolveIniEscapes(std::u16string(line.substr(eq + 1))));
  }
  return true;
}

const CIniSection* CIniFile::GetSection(std::u16string_view name) const {
  auto it = m_sections.find(name);
  return it == m_sections.end() ? nullptr : &it->second;
}

std::u16string CIniFile::GetValue(const CIniSection* section, std::u16string_view key) const {
  // A missing section or key reads as kMissingKeyMarker, which lets callers tell absence from an
  // empty value.
  if (!section) return std::u16string(kMissingKeyMarker);
  auto it = section->values.find(std::u16string(key));
  return it == section->values.end() ? std::u16string(kMissingKeyMarker) : it->second;
}

std::u16string CIniFile::GetValue(std::u16string_view section, std::u16string_view key) const {
  return GetValue(GetSection(section), key);
}

bool CIniFile::GetBool(const CIniSection* section, std::u16string_view key) const {
  // Only the exact text 1, blanks aside, is true; "true", "01" or a missing key give false.
  return TrimBlanks(GetValue(section, key)) == u"1";
}

int32_t CIniFile::GetInt(const CIniSection* section, std::u16string_view key) const {
  std::u16string value = GetValue(section, key);
  std::u16string_view s = TrimBlanks(value);
  // Decimal with an optional sign, as far as digits go; no digits give 0.
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i) {
    v = v * 10 + (s[i] - u'0');
    if (v > INT32_MAX) v = static_cast<int64_t>(INT32_MAX) + 1;  // saturate, as the C library does
  }
  // Example: with "-2147483648" the digits reach INT32_MAX+1, and negation gives exactly
  // INT32_MIN. "99999999999" stops at INT32_MAX+1 and is clamped to INT32_MAX. "12ab" gives 12,
  // and the marker of a missing key starts with a letter, so it gives 0.
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}

bool DecipherSettings(const uint8_t* data, size_t size, std::string& plain) {
  // The ciphertext must be whole 8-byte blocks, at least one of them.
  if (size == 0 || size % 8 != 0) return false;
  const auto* key = reinterpret_cast<const uint8_t*>(kSettingsKeyText);
  std::vector<uint8_t> out(size + 1, 0);
  // TripleDesDecryptEcb refuses more than 256 bytes, so the input goes in 256-byte pieces, each a
  // multiple of 8. ECB lets each piece decrypt on its own.
  for (size_t off = 0; off < size; off += 256) {
    size_t piece = std::min<size_t>(256, size - off);
    TripleDesDecryptEcb(out.data() + off, data + off, piece, key);
  }
  // The last plain byte gives the number of pad bytes, 1 to 8, and only that count is checked.
  // Example: 24 bytes ending in 3 keep 21.
  uint8_t p = out[size - 1];
  if (p < 1 || p > 8) return false;
  plain.assign(reinterpret_cast<const char*>(out.data()), size - p);
  // Wipes the deciphered copy before the vector frees it.
  std::fill(out.begin(), out.end(), 0);
  return true;
}

bool ReadSettingsFile(const std::string& path, std::u16string& outText, size_t capacity, bool enciphered) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // One byte more than the limit is asked for, so an oversized file shows up as a count above the
  // limit.
  std::vector<uint8_t> bytes(kSettingsFileMax + 1);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  size_t count = static_cast<size_t>(in.gcount());
  // A longer file would be cut at an arbitrary block and then unpadded there: refuse it instead.
  if (count > kSettingsFileMax) return false;
  std::string plain;
  if (enciphered) {
    if (!DecipherSettings(bytes.data(), count, plain)) return false;
  } else {
    plain.assign(reinterpret_cast<const char*>(bytes.data()), count);
  }
  std::u16string text = MultiByteToWide(plain, platform::kCodePageAnsi);
  // Wipes the narrow plaintext once it has been converted.
  std::fill(plain.begin(), plain.end(), '\0');
  // Example: with a capacity of 100, at most 99 characters fit.
  if (capacity <= text.size()) return false;  // room for the text and its NUL
  outText = std::move(text);
  return true;
}

}  // namespace r7k
