#pragma once
// A store of certificates in memory, each with an optional link to its private key's container.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/cert.h"

namespace r7k::platform {

// Where a certificate's private key lives.
struct KeyProvInfo {
  std::u16string containerName;
  std::u16string providerName;
  uint32_t provType = 0;
  uint32_t flags = 0;
  uint32_t keySpec = 0;
  bool operator==(const KeyProvInfo&) const = default;
};

class CertStore {
 public:
  // Adds the certificate at the start of der (bytes after it are not kept); index, when given,
  // receives its position. False, and nothing added, when it does not decode.
  bool AddEncoded(const uint8_t* der, size_t length, size_t* index = nullptr);
  // False when there is no such entry.
  bool SetKeyProvInfo(size_t index, const KeyProvInfo& info);
  // Removes the entry; the ones after it move down by one. Does nothing past the end.
  void Remove(size_t index);
  size_t Count() const { return entries_.size(); }

  // Nothing (null, empty) past the end.
  const Certificate* CertificateAt(size_t index) const;
  std::span<const uint8_t> DerAt(size_t index) const;
  const KeyProvInfo* KeyProvInfoAt(size_t index) const;

 private:
  struct Entry {
    Certificate certificate;
    std::optional<KeyProvInfo> keyProvInfo;
  };
  std::vector<Entry> entries_;
};

}  // namespace r7k::platform
