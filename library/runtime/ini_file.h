#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace r7k {

// The text a missing key reads as.
inline constexpr std::u16string_view kMissingKeyMarker = u"DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

struct CIniSection {
  std::u16string name;
  std::map<std::u16string, std::u16string> values;
};

// Ini text: sections of keys with one value each; names compare case-sensitively.
class CIniFile {
 public:
  bool LoadFile(const std::string& path);
  bool LoadBytes(const uint8_t* data, size_t size);
  bool ParseText(std::u16string_view text);

  const CIniSection* GetSection(std::u16string_view name) const;
  std::u16string GetValue(const CIniSection* section, std::u16string_view key) const;
  std::u16string GetValue(std::u16string_view section, std::u16string_view key) const;
  bool GetBool(const CIniSection* section, std::u16string_view key) const;
  int32_t GetInt(const CIniSection* section, std::u16string_view key) const;
  void Clear() { m_sections.clear(); }

 private:
  std::map<std::u16string, CIniSection, std::less<>> m_sections;
};

// Resolves the escapes of an ini value (\r, \n, \t, runs of backslashes).
std::u16string ResolveIniEscapes(std::u16string value);

// Reads the enciphered settings file and returns its text; false on any failure (see the
// definition). `capacity` is in characters.
bool ReadSettingsFile(const std::string& path, std::u16string& outText, size_t capacity, bool enciphered);
// The deciphering step alone, over bytes already read.
bool DecipherSettings(const uint8_t* data, size_t size, std::string& plain);

// Largest settings file the library reads.
inline constexpr size_t kSettingsFileMax = 20480;

}  // namespace r7k
