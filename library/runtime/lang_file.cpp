/*
 * Finds and loads the language file that supplies the library's dialog texts, and serves those
 * texts by numeric id. The directory comes from the registry install path, else from the data
 * folder beside the module, else from the running executable's folder. The language comes from
 * SetLanguage or the locale. CLangFile::Instance is the one shared object: each setter clears the
 * load flags, and the next GetString, under the same lock, loads "<dir><base>_<id>.lng" once and
 * falls back to the built-in text when the file or a key is missing.
 */
#include "runtime/lang_file.h"

#include <cstdio>
#include <cstring>

#include "platform/install_layout.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"

namespace r7k {
namespace {

// Language tags to language ids, for the user's default language.
struct LocaleId {
  const char* tag;
  uint32_t id;
};
// Tags are unique, and exact tags are tried before the language part alone, so the order of the
// table does not matter.
constexpr LocaleId kLocales[] = {
    {"en_US", 1033}, {"en_GB", 2057}, {"en", 1033}, {"ru", 1049}, {"zh_CN", 2052}, {"zh_TW", 1028},
    {"zh", 2052},    {"de", 1031},    {"fr", 1036}, {"es", 3082}, {"it", 1040},    {"ja", 1041},
    {"ko", 1042},    {"pt_BR", 1046}, {"pt", 2070}, {"nl", 1043}, {"pl", 1045},    {"uk", 1058},
    {"cs", 1029},    {"tr", 1055},    {"sv", 1053}, {"fi", 1035}, {"da", 1030},    {"nb", 1044},
    {"hu", 1038},    {"el", 1032},    {"he", 1037}, {"ar", 1025}, {"kk", 1087},    {"be", 1059},
};

}  // namespace

std::string InstalledLanguageRoot() {
  // The address of a function of this library identifies the module file that holds it.
  const std::string module = platform::ModulePathOf(reinterpret_cast<const void*>(&GetUserDefaultLangID));
  if (module.empty()) return {};
  const std::filesystem::path data = platform::InstalledDataDirFromModule(module);
  std::error_code ec;
  // The result is empty when the folder is missing or cannot be checked; the error code keeps
  // is_directory from throwing.
  return std::filesystem::is_directory(data, ec) ? data.string() : std::string();
}

uint32_t GetUserDefaultLangID() {
  std::string locale;
  // The first non-empty variable wins.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = platform::GetEnv(name);
    if (!locale.empty()) break;
  }
  // Drops the codeset and modifier: "de_DE.UTF-8" becomes "de_DE".
  locale = locale.substr(0, locale.find_first_of(".@"));
  for (const auto& l : kLocales)
    if (locale == l.tag) return l.id;
  // Without an exact match, "de_AT" falls back to "de", which gives 1031; "C" or an empty locale
  // ends at 1033.
  std::string language = locale.substr(0, locale.find('_'));
  for (const auto& l : kLocales)
    if (language == l.tag) return l.id;
  return 1033;
}

std::u16string ReadInstallPath(std::u16string_view productKey, bool& keyOpened) {
  auto [rc, key] = platform::RegistryKey::Open(platform::Hive::LocalMachine, productKey);
  // keyOpened lets the caller tell a missing key from a key without a usable path.
  keyOpened = rc == platform::kOk;
  if (!keyOpened) return {};
  std::u16string path;
  // Read whole: install paths are not limited in length.
  if (key.QueryString(u"Path", path) != platform::kOk) return {};
  return path;
}

void ReadInstallPathAndLanguage(std::u16string_view productKey, std::u16string_view baseName) {
  bool opened = false;
  std::u16string path = ReadInstallPath(productKey, opened);
  CLangFile& lang = CLangFile::Instance();
  // Without the product key only the base name is set, and Load later finds the directory itself.
  if (!opened) {
    lang.SetBaseName(baseName);
    return;
  }
  // A key whose path is empty or unreadable changes nothing, not even the base name.
  if (path.empty()) return;
  if (path.back() != u'/') path.push_back(u'/');
  lang.SetDirectory(path);
  lang.SetBaseName(baseName);
}

CLangFile& CLangFile::Instance() {
  static CLangFile* instance = new CLangFile;  // lives until the process ends
  return *instance;
}

void CLangFile::Reset() {
  CAutoLock lock(m_lock);
  m_ini.Clear();
  m_strings = nullptr;
  m_useBuiltIn = true;
  m_loadTried = m_loaded = false;
  m_dir.clear();
  m_baseName.clear();
  m_langId = kLangUserDefault;
  m_langName = u"English";
  m_fontHeight = 8;
  m_fontFace = u"Tahoma";
  m_codePage = 0;
}

void CLangFile::SetDirectory(std::u16string_view dir) {
  CAutoLock lock(m_lock);
  if (dir == m_dir) return;
  m_dir = dir;
  // Clearing both flags makes the next GetString try a load again.
  m_loaded = m_loadTried = false;
}

void CLangFile::SetBaseName(std::u16string_view base) {
  CAutoLock lock(m_lock);
  if (base == m_baseName) return;
  m_baseName = base;
  m_loaded = m_loadTried = false;
}

void CLangFile::SetLanguage(uint32_t langId) {
  CAutoLock lock(m_lock);
  if (langId == m_langId) return;
  m_langId = langId;
  m_loaded = m_loadTried = false;
}

std::string CLangFile::FileName() const {
  std::u16string dir = m_dir;
  if (!dir.empty() && dir.back() != u'/') dir.push_back(u'/');
  char number[16];
  // The id is padded to four digits: 1049 gives "_1049.lng" and 7 gives "_0007.lng".
  std::snprintf(number, sizeof number, "_%04u.lng", m_langId);
  return platform::Utf8(dir + m_baseName) + number;
}

void CLangFile::EnsureLoaded() {
  // A failed load leaves m_loadTried set, so it is not repeated until a setter clears the flags.
  if (!m_loaded && !m_loadTried) Load();
}

bool CLangFile::Load() {
  m_loadTried = true;
  m_loaded = false;
  m_strings = nullptr;
  m_useBuiltIn = true;
  m_ini.Clear();
  // Every failure ends here, with built-in texts and the English id and name.
  auto fail = [this] {
    m_loaded = false;
    m_strings = nullptr;
    m_useBuiltIn = true;
    m_langId = 1033;
    m_langName = u"English";
    return false;
  };
  // Without an install path from the registry the library's own install serves: the data folder
  // that the install keeps beside the module.
  if (m_dir.empty()) m_dir = platform::Utf16(InstalledLanguageRoot());
  // A part that is still missing comes from the process image: "/usr/bin/app.bin" gives the
  // directory "/usr/bin" and the base name "app".
  if (m_dir.empty() || m_baseName.empty()) {
    std::u16string image = platform::Utf16(platform::ProcessImagePath());
    size_t slash = image.rfind(u'/');
    if (slash == std::u16string::npos) return fail();
    if (m_dir.empty()) m_dir = image.substr(0, slash);
    if (m_baseName.empty()) {
      std::u16string name = image.substr(slash + 1);
      m_baseName = name.substr(0, name.rfind(u'.'));
    }
    if (m_dir.empty() || m_baseName.empty()) return fail();
  }
  // The locale is resolved once; the id found then stays in m_langId.
  if (m_langId == kLangUserDefault) m_langId = GetUserDefaultLangID();
  uint32_t wanted = m_langId;
  // What a failed load leaves behind.
  m_langId = 1033;
  m_langName = u"English";
  if (m_dir.back() != u'/') m_dir.push_back(u'/');
  // The limit counts UTF-16 units of the directory, its added slash included, plus the base name.
  if (m_dir.size() + m_baseName.size() > 254) return fail();
  m_langId = wanted;
  std::string file = FileName();
  m_langId = 1033;
  if (!m_ini.LoadFile(file)) return fail();
  const CIniSection* settings = m_ini.GetSection(u"settings");
  if (!settings) return fail();
  std::u16string codePage = m_ini.GetValue(settings, u"CodePage");
  std::u16string language = m_ini.GetValue(settings, u"Language");
  // CodePage and Language are required; the font keys are optional and default to Tahoma and 8.
  if (codePage == kMissingKeyMarker || language == kMissingKeyMarker) return fail();
  std::u16string face = m_ini.GetValue(settings, u"FontFace");
  std::u16string height = m_ini.GetValue(settings, u"FontHeight");
  const CIniSection* strings = m_ini.GetSection(u"strings");
  if (!strings) return fail();
  m_codePage = m_ini.GetInt(settings, u"CodePage");
  m_langName = language;
  m_fontFace = face == kMissingKeyMarker ? u"Tahoma" : face;
  m_fontHeight = height == kMissingKeyMarker ? 8 : m_ini.GetInt(settings, u"FontHeight");
  m_langId = wanted;
  // Points into the map of m_ini, whose nodes stay in place until the next Clear; Load and Reset
  // clear both together.
  m_strings = strings;
  m_loaded = true;
  m_useBuiltIn = false;
  return true;
}

std::u16string CLangFile::GetString(uint32_t id, std::u16string_view builtIn) {
  CAutoLock lock(m_lock);
  EnsureLoaded();
  if (m_useBuiltIn || !m_strings) return std::u16string(builtIn);
  char key[16];
  // The keys of the strings section are decimal ids: 105 looks up "105".
  std::snprintf(key, sizeof key, "%d", static_cast<int>(id));
  std::u16string value = m_ini.GetValue(m_strings, platform::Utf16(key));
  // A key missing from the file falls back to the caller's built-in text.
  if (value == kMissingKeyMarker) return std::u16string(builtIn);
  return value;
}

}  // namespace r7k
