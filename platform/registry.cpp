/*
 * Keeps a registry as folders: each key path becomes nested lower-case directories under the
 * hive's root, and all values of a key live in one binary file in its folder. Every read loads and
 * parses the whole file, and every change loads it, edits the list and writes it all back through
 * ReplaceFileAtomically. Value names compare case-insensitively for ASCII letters only. The file
 * holds a magic header and a count, then the type, UTF-16 name and data of each value, all
 * little-endian.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/bytes.h"
#include "platform/root.h"
#include "platform/text.h"

namespace r7k::platform {
namespace fs = std::filesystem;
namespace {

constexpr char kMagic[8] = {'R', '7', 'K', 'R', 'E', 'G', '1', '\0'};
constexpr const char* kValueFile = "values";

// Folds only A to Z; other letters keep their case, so names that differ only in non-ASCII case
// stay distinct.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// Key path components become lower-case directory names; characters that cannot stand in a file
// name are escaped.
std::string ComponentName(std::u16string_view component) {
  std::u16string folded(component);
  for (auto& c : folded) c = Fold(c);
  std::string utf8 = Utf8(folded);
  std::string out;
  for (unsigned char c : utf8) {
    // Escapes a slash, a percent sign, control bytes and a leading dot as %XX. ".." becomes "%2E."
    // and "a/b" becomes "a%2Fb", so a component never names a parent folder, and escaped text
    // never collides with literal text.
    if (c == '/' || c == '%' || c < 0x20 || (out.empty() && c == '.')) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02X", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool KeyDirectory(Hive hive, std::u16string_view path, fs::path& out) {
  Roots roots = CurrentRoots();
  fs::path dir = hive == Hive::LocalMachine ? roots.hklm : roots.hkcu;
  size_t start = 0;
  bool any = false;
  // The <= reads a path to its end; empty components from doubled or edge backslashes are skipped,
  // so "\A\\B\" gives a/b.
  while (start <= path.size()) {
    size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      dir /= ComponentName(path.substr(start, end - start));
      any = true;
    }
    start = end + 1;
  }
  out = dir;
  // False when the path has no component, so the hive root itself is never opened, created or
  // deleted as a key.
  return any;
}

}  // namespace

bool ParseRegistryValues(const uint8_t* data, size_t size, std::vector<std::pair<std::u16string, RegValue>>& out) {
  out.clear();
  ByteReader r(data, size);
  uint8_t magic[8];
  if (!r.Bytes(magic, 8) || std::memcmp(magic, kMagic, 8) != 0) return false;
  uint32_t count = 0;
  if (!r.U32Le(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0, nameLen = 0, dataLen = 0;
    // Lengths are checked against the bytes left before anything is allocated, at two bytes per
    // name character, so a corrupt count cannot ask for more than the input holds.
    if (!r.U32Le(type) || !r.U32Le(nameLen) || nameLen > r.Remaining() / 2) return false;
    std::u16string name(nameLen, u'\0');
    for (auto& c : name) {
      uint16_t v = 0;
      if (!r.U16Le(v)) return false;
      c = static_cast<char16_t>(v);
    }
    if (!r.U32Le(dataLen) || dataLen > r.Remaining()) return false;
    RegValue value;
    value.type = type;
    value.data.resize(dataLen);
    if (!r.Bytes(value.data.data(), dataLen)) return false;
    out.emplace_back(std::move(name), std::move(value));
  }
  // Trailing bytes after the last value make the whole file invalid.
  return r.Remaining() == 0;
}

std::vector<uint8_t> SerializeRegistryValues(const std::vector<std::pair<std::u16string, RegValue>>& entries) {
  ByteWriter w;
  w.Bytes(reinterpret_cast<const uint8_t*>(kMagic), 8);
  w.U32Le(static_cast<uint32_t>(entries.size()));
  for (const auto& [name, value] : entries) {
    w.U32Le(value.type);
    w.U32Le(static_cast<uint32_t>(name.size()));
    for (char16_t c : name) w.U16Le(c);
    w.U32Le(static_cast<uint32_t>(value.data.size()));
    w.Bytes(value.data.data(), value.data.size());
  }
  return w.Take();
}

std::pair<Rc, RegistryKey> RegistryKey::Open(Hive hive, std::u16string_view path) {
  RegistryKey key;
  fs::path dir;
  // A path with no components is a bad argument, not an absent key.
  if (!KeyDirectory(hive, path, dir)) return {kBadArgument, key};
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {kAbsent, key};
  key.dir_ = dir;
  return {kOk, std::move(key)};
}

std::pair<Rc, RegistryKey> RegistryKey::Create(Hive hive, std::u16string_view path) {
  RegistryKey key;
  fs::path dir;
  if (!KeyDirectory(hive, path, dir)) return {kBadArgument, key};
  std::error_code ec;
  bool existed = fs::is_directory(dir, ec);
  if (!existed && !EnsureDirectory(dir, 0755)) return {kFailure, key};
  key.dir_ = dir;
  // kExisted still comes with a usable key for the existing folder.
  return {existed ? kExisted : kOk, std::move(key)};
}

Rc RegistryKey::DeleteKey(Hive hive, std::u16string_view path) {
  fs::path dir;
  if (!KeyDirectory(hive, path, dir)) return kBadArgument;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return kAbsent;
  // Removes the key folder with all of its subkeys and values.
  fs::remove_all(dir, ec);
  return ec ? kFailure : kOk;
}

Rc RegistryKey::Load(std::vector<Entry>& out) const {
  out.clear();
  if (!valid()) return kBadArgument;
  std::ifstream in(dir_ / kValueFile, std::ios::binary);
  if (!in) return kOk;  // a key without values
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ParseRegistryValues(bytes.data(), bytes.size(), out) ? kOk : kFailure;
}

Rc RegistryKey::Store(const std::vector<Entry>& entries) {
  return ReplaceFileAtomically(dir_ / kValueFile, SerializeRegistryValues(entries)) ? kOk : kFailure;
}

Rc RegistryKey::QueryValue(std::u16string_view name, RegValue& out) const {
  std::vector<Entry> entries;
  if (Rc rc = Load(entries); rc != kOk) return rc;
  for (auto& [n, v] : entries)
    if (SameName(n, name)) {
      out = v;
      return kOk;
    }
  return kAbsent;
}

Rc RegistryKey::QueryString(std::u16string_view name, std::u16string& out) const {
  RegValue v;
  if (Rc rc = QueryValue(name, v); rc != kOk) return rc;
  if (v.type != kRegString) return kBadArgument;
  out.clear();
  // Reads little-endian UTF-16 units up to the first zero unit or the end, and ignores an odd last
  // byte; bytes 41 00 42 00 00 00 give "AB".
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(v.data[i] | (v.data[i + 1] << 8));
    if (c == 0) break;
    out.push_back(c);
  }
  return kOk;
}

Rc RegistryKey::QueryDword(std::u16string_view name, uint32_t& out) const {
  RegValue v;
  if (Rc rc = QueryValue(name, v); rc != kOk) return rc;
  if (v.type != kRegDword || v.data.size() != 4) return kBadArgument;
  // The cast on the top byte keeps the shift of 24 out of signed int.
  out = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<uint32_t>(v.data[3]) << 24);
  return kOk;
}

Rc RegistryKey::SetValue(std::u16string_view name, const RegValue& value) {
  std::vector<Entry> entries;
  if (Rc rc = Load(entries); rc != kOk) return rc;
  bool replaced = false;
  // Every entry with a matching name is replaced; a new name is appended at the end in the case
  // given.
  for (auto& [n, v] : entries)
    if (SameName(n, name)) {
      v = value;
      replaced = true;
    }
  if (!replaced) entries.emplace_back(std::u16string(name), value);
  return Store(entries);
}

Rc RegistryKey::SetString(std::u16string_view name, std::u16string_view text) {
  RegValue v;
  v.type = kRegString;
  for (char16_t c : text) {
    v.data.push_back(static_cast<uint8_t>(c & 0xFF));
    v.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  // The closing zero unit is where QueryString stops.
  v.data.push_back(0);
  v.data.push_back(0);
  return SetValue(name, v);
}

Rc RegistryKey::SetDword(std::u16string_view name, uint32_t value) {
  RegValue v;
  v.type = kRegDword;
  v.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
  return SetValue(name, v);
}

Rc RegistryKey::SetBinary(std::u16string_view name, const std::vector<uint8_t>& data) {
  RegValue v;
  v.type = kRegBinary;
  v.data = data;
  return SetValue(name, v);
}

Rc RegistryKey::DeleteValue(std::u16string_view name) {
  std::vector<Entry> entries;
  if (Rc rc = Load(entries); rc != kOk) return rc;
  size_t before = entries.size();
  // Removes every entry with a matching name; when none matches, kAbsent is returned and the file
  // is not written.
  std::erase_if(entries, [&](const Entry& e) { return SameName(e.first, name); });
  if (entries.size() == before) return kAbsent;
  return Store(entries);
}

}  // namespace r7k::platform
