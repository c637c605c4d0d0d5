/*
 * Keeps one flat map from a decimal text id to its UTF-16 text. Load clears the map, reads the
 * whole file and hands the bytes to Parse. Lookup, which the free Text function reaches through
 * the process-wide table, returns the caller's fallback until a load has succeeded.
 */
#include "manager/model/language_table.h"

#include <fstream>
#include <iterator>

#include "platform/install_layout.h"
#include "platform/module.h"
#include "platform/root.h"
#include "platform/text.h"

namespace r7k::manager {

CLanguageTable& CLanguageTable::Instance() {
  // A function-local static, so the table is built and loaded once, on the first call; the
  // installed file is tried only when the default one cannot be read.
  static CLanguageTable table = [] {
    CLanguageTable t;
    if (!t.Load(DefaultPath())) t.Load(InstalledPath());
    return t;
  }();
  return table;
}

std::filesystem::path CLanguageTable::DefaultPath() {
  const auto programFiles = platform::CurrentRoots().programFiles;
  // An empty program-files root gives the installed path, so both loads in Instance then read the
  // same file.
  if (programFiles.empty()) return InstalledPath();
  return programFiles / "Halvorn" / "Brisca_R7K" / "lang" / "r7kmgr_1033.lng";
}

std::filesystem::path CLanguageTable::InstalledPath() {
  return platform::InstalledDataDirFromProgram(platform::ProcessImagePath()) / "lang" / "r7kmgr_1033.lng";
}

void CLanguageTable::Clear() {
  loaded_ = false;
  map_.clear();
}

bool CLanguageTable::Load(const std::filesystem::path& path) {
  Clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  Parse(bytes);
  return true;
}

void CLanguageTable::Parse(std::string_view fileBytes) {
  map_.clear();
  // Set before any line is read, so a file of three bytes or fewer yields empty text yet counts as
  // loaded, with no entries.
  loaded_ = true;
  std::u16string text = platform::Utf16(fileBytes.size() > 3 ? fileBytes.substr(3) : std::string_view());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(u"\n\r", pos);
    if (end == std::u16string::npos) end = text.size();
    std::u16string_view line(text.data() + pos, end - pos);
    // A CR LF pair leaves an empty line between its two characters, which the length check below
    // skips.
    pos = end + 1;
    if (line.size() < 3 || line[0] == u'#' || line[0] == u';' || line[0] == u'[') continue;
    size_t eq = line.find(u'=');
    if (eq == std::u16string_view::npos) continue;
    map_.emplace(std::u16string(line.substr(0, eq)), std::u16string(line.substr(eq + 1)));
  }
}

std::string CLanguageTable::Lookup(int id, std::string_view fallback) const {
  if (loaded_) {
    auto it = map_.find(platform::Utf16(std::to_string(id)));
    if (it != map_.end()) return platform::Utf8(it->second);
  }
  return std::string(fallback);
}

std::string Text(int id, std::string_view fallback) { return CLanguageTable::Instance().Lookup(id, fallback); }

}  // namespace r7k::manager
