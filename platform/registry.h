#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rc.h"

namespace r7k::platform {

// Registry stand-in: hives of keys holding typed values, kept as files below the root. Key and value
// names compare without regard to case; every write replaces the key's value file atomically.
enum class Hive { LocalMachine, CurrentUser };

enum RegType : uint32_t { kRegString = 1, kRegBinary = 3, kRegDword = 4 };

struct RegValue {
  uint32_t type = kRegBinary;
  std::vector<uint8_t> data;  // strings: UTF-16LE with a terminating NUL
};

class RegistryKey {
 public:
  RegistryKey() = default;
  // Absent when the key does not exist.
  static std::pair<Rc, RegistryKey> Open(Hive hive, std::u16string_view path);
  // Opens or creates the key and its parents.
  static std::pair<Rc, RegistryKey> Create(Hive hive, std::u16string_view path);
  static Rc DeleteKey(Hive hive, std::u16string_view path);

  bool valid() const { return !dir_.empty(); }

  Rc QueryValue(std::u16string_view name, RegValue& out) const;
  // Absent when missing; BadArgument when the value is not a string.
  Rc QueryString(std::u16string_view name, std::u16string& out) const;
  Rc QueryDword(std::u16string_view name, uint32_t& out) const;

  Rc SetValue(std::u16string_view name, const RegValue& value);
  Rc SetString(std::u16string_view name, std::u16string_view text);
  Rc SetDword(std::u16string_view name, uint32_t value);
  Rc SetBinary(std::u16string_view name, const std::vector<uint8_t>& data);
  Rc DeleteValue(std::u16string_view name);

 private:
  using Entry = std::pair<std::u16string, RegValue>;
  Rc Load(std::vector<Entry>& out) const;
  Rc Store(const std::vector<Entry>& entries);
  std::filesystem::path dir_;
};

// The byte form of a value file, exposed for the fuzzer and tests.
bool ParseRegistryValues(const uint8_t* data, size_t size, std::vector<std::pair<std::u16string, RegValue>>& out);
std::vector<uint8_t> SerializeRegistryValues(const std::vector<std::pair<std::u16string, RegValue>>& entries);

}  // namespace r7k::platform
