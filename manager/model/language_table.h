#pragma once
// The manager's language table: every text is looked up by its decimal id, with the call site's
// English text as the default. Filled once from the install's file: <datadir>/r7k/lang/r7kmgr_1033.lng
// of the install that holds the program (a test root's program-files folder first, under R7K_ROOT).
//
// The reader is lenient and simple: the first three bytes are skipped whatever they are (a byte-order
// mark in a well-formed file), the rest is UTF-8; lines are split at LF and CR; lines under three
// characters and lines starting with '#', ';' or '[' are skipped, so every section's keys enter one
// table; the key runs up to the first '=', nothing is trimmed or unescaped, and the first value wins.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace r7k::manager {

class CLanguageTable {
 public:
  // The process's table, loaded from DefaultPath() (else InstalledPath()) on first use.
  static CLanguageTable& Instance();
  // Under a test root: $R7K_ROOT/programfiles/Halvorn/Brisca_R7K/lang/r7kmgr_1033.lng; else InstalledPath().
  static std::filesystem::path DefaultPath();
  // <datadir>/r7k/lang/r7kmgr_1033.lng of the install that holds the running program.
  static std::filesystem::path InstalledPath();

  // Replaces the table with the file's content; false (and an empty table) when it cannot be read.
  bool Load(const std::filesystem::path& path);
  // Replaces the table with the entries of a file's bytes.
  void Parse(std::string_view fileBytes);
  // The text of `id` (UTF-8) when the file was loaded and holds the id, else `fallback`.
  std::string Lookup(int id, std::string_view fallback) const;

  bool loaded() const { return loaded_; }
  size_t size() const { return map_.size(); }
  void Clear();

 private:
  bool loaded_ = false;
  std::map<std::u16string, std::u16string> map_;
};

// Shorthand for CLanguageTable::Instance().Lookup.
std::string Text(int id, std::string_view fallback);

}  // namespace r7k::manager
