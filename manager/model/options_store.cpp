/*
 * Reads and writes the options page's website address as a registry string of little-endian UTF-16
 * bytes. A read prefers the user hive's copy and falls back to the machine hive. A write tries the
 * machine hive first and, when that fails, creates the key in the user hive.
 */
#include "manager/model/options_store.h"

#include "platform/registry.h"

namespace r7k::manager {
namespace {
using platform::Hive;
using platform::RegistryKey;

std::optional<std::u16string> ReadFrom(Hive hive) {
  auto [rc, key] = RegistryKey::Open(hive, kOptionsKey);
  if (rc != platform::kOk) return std::nullopt;
  platform::RegValue value;
  if (key.QueryValue(kWebsiteValue, value) != platform::kOk || value.type != platform::kRegString) return std::nullopt;
  // At most 200 bytes, rounded down to an even count so that every unit has both of its bytes: 101
  // bytes give 100, that is 50 units.
  const size_t bytes = std::min(value.data.size(), kWebsiteReadBytes) & ~size_t{1};
  std::u16string text;
  for (size_t i = 0; i < bytes; i += 2) {
    char16_t unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(static_cast<char16_t>(unit & 0xFF));
  }
  return text;
}

}  // namespace

std::optional<std::u16string> ReadWebsite() {
  auto text = ReadFrom(Hive::CurrentUser);
  if (!text) text = ReadFrom(Hive::LocalMachine);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

bool WriteWebsite(std::u16string_view address) {
  address = address.substr(0, kMaxWebsiteLength);
  platform::RegValue value;
  value.type = platform::kRegString;
  // Zero-filled: 49 units take 98 bytes, so at least the last 2 bytes stay 0 as the terminator.
  value.data.assign(kWebsiteWriteBytes, 0);
  for (size_t i = 0; i < address.size(); ++i) {
    value.data[2 * i] = static_cast<uint8_t>(address[i] & 0xFF);
    value.data[2 * i + 1] = static_cast<uint8_t>(address[i] >> 8);
  }
  {
    auto [rc, key] = RegistryKey::Open(Hive::LocalMachine, kOptionsKey);
    if (rc == platform::kOk && key.SetValue(kWebsiteValue, value) == platform::kOk) {
      // A user's copy would hide the new machine value from the next read.
      auto [userRc, userKey] = RegistryKey::Open(Hive::CurrentUser, kOptionsKey);
      if (userRc == platform::kOk) userKey.DeleteValue(kWebsiteValue);
      return true;
    }
  }
  auto [rc, key] = RegistryKey::Create(Hive::CurrentUser, kOptionsKey);
  // kExisted means the user key was already there, which counts the same as created.
  return (rc == platform::kOk || rc == platform::kExisted) && key.SetValue(kWebsiteValue, value) == platform::kOk;
}

}  // namespace r7k::manager
