#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/crit_section.h"
#include "runtime/ini_file.h"

namespace r7k {

// The product's registry key; its "Path" value is the install directory.
inline constexpr std::u16string_view kProductKey = u"SOFTWARE\\Halvorn\\Brisca R7K";

// Language id meaning "the user's default language".
inline constexpr uint32_t kLangUserDefault = 0x1FFFFFFF;

// The texts of the library's dialogs in the chosen language. Built-in texts stay in force until a
// language file loads; a failed load is not repeated until a setter changes a value.
class CLangFile {
 public:
  static CLangFile& Instance();

  void SetDirectory(std::u16string_view dir);
  void SetBaseName(std::u16string_view base);
  void SetLanguage(uint32_t langId);

  std::u16string GetString(uint32_t id, std::u16string_view builtIn);

  // State, for the dialogs and for tests.
  uint32_t LanguageId() const { return m_langId; }
  const std::u16string& LanguageName() const { return m_langName; }
  const std::u16string& FontFace() const { return m_fontFace; }
  int32_t FontHeight() const { return m_fontHeight; }
  int32_t CodePage() const { return m_codePage; }
  bool UsingBuiltIn() const { return m_useBuiltIn; }
  bool Loaded() const { return m_loaded; }
  // The file name a load would read (after the directory, base name and language are settled).
  std::string FileName() const;

  // Back to the state of a new process (tests).
  void Reset();

 private:
  void EnsureLoaded();
  bool Load();

  CCritSection m_lock;
  CIniFile m_ini;
  const CIniSection* m_strings = nullptr;
  bool m_useBuiltIn = true;
  bool m_loadTried = false;
  bool m_loaded = false;
  std::u16string m_dir;
  std::u16string m_baseName;
  uint32_t m_langId = kLangUserDefault;
  std::u16string m_langName = u"English";
  int32_t m_fontHeight = 8;
  std::u16string m_fontFace = u"Tahoma";
  int32_t m_codePage = 0;
};

// The data folder of the install that holds this library (<datadir>/r7k beside <libdir>/pkcs11), when
// it exists; the language files lie below it when the registry names no install path.
std::string InstalledLanguageRoot();

// The user's default language id, from the locale (LC_ALL, LC_MESSAGES, LANG); 1033 when unknown.
uint32_t GetUserDefaultLangID();

// Reads "Path" from the machine key and sets the language directory and base name (at load).
void ReadInstallPathAndLanguage(std::u16string_view productKey, std::u16string_view baseName);

// The install directory from the product key's "Path" value; empty when the key or value is
// missing or empty.
std::u16string ReadInstallPath(std::u16string_view productKey, bool& keyOpened);

}  // namespace r7k
