#pragma once
// Writes enciphered settings files the way the installer does, with OpenSSL's triple DES (so the
// reader is checked against an independent implementation).
#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/text.h"

namespace r7k::test {

inline std::vector<uint8_t> EncipherSettings(const std::string& plain, int padOverride = -1) {
  std::vector<uint8_t> data(plain.begin(), plain.end());
  size_t p = 8 - data.size() % 8;
  for (size_t i = 0; i < p; ++i) data.push_back(static_cast<uint8_t>(p));
  if (padOverride >= 0) data.back() = static_cast<uint8_t>(padOverride);
  static const unsigned char kKey[] = "QuillBoat@1996+T";
  std::vector<uint8_t> out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, kKey, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0, m = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

inline void WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Points the product key's "Path" at `install` (inside the test's root).
inline void SetInstallPath(const std::filesystem::path& install) {
  auto [rc, key] = platform::RegistryKey::Create(platform::Hive::LocalMachine, u"SOFTWARE\\Halvorn\\Brisca R7K");
  key.SetString(u"Path", platform::Utf16(install.string()));
}

}  // namespace r7k::test
