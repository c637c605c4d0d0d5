/*
 * Certificates held in a vector in the order added, each paired with optional key-container info
 * and addressed by position. Every accessor checks the index and gives null or an empty span past
 * the end.
 */
#include "platform/cert_store.h"

namespace r7k::platform {

bool CertStore::AddEncoded(const uint8_t* der, size_t length, size_t* index) {
  std::optional<Certificate> certificate = Certificate::Decode(der, length);
  if (!certificate) return false;
  // A new entry starts with no key info, so KeyProvInfoAt returns null until SetKeyProvInfo is
  // called.
  entries_.push_back(Entry{std::move(*certificate), std::nullopt});
  if (index != nullptr) *index = entries_.size() - 1;
  return true;
}

bool CertStore::SetKeyProvInfo(size_t index, const KeyProvInfo& info) {
  if (index >= entries_.size()) return false;
  entries_[index].keyProvInfo = info;
  return true;
}

void CertStore::Remove(size_t index) {
  // Erasing shifts every later entry down by one, so indexes held for them become stale.
  if (index < entries_.size()) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

const Certificate* CertStore::CertificateAt(size_t index) const {
  return index < entries_.size() ? &entries_[index].certificate : nullptr;
}

// The span points into the stored entry, so a later AddEncoded (which may reallocate) or Remove
// invalidates it.
std::span<const uint8_t> CertStore::DerAt(size_t index) const {
  if (index >= entries_.size()) return {};
  return entries_[index].certificate.Der();
}

const KeyProvInfo* CertStore::KeyProvInfoAt(size_t index) const {
  if (index >= entries_.size() || !entries_[index].keyProvInfo) return nullptr;
  return &*entries_[index].keyProvInfo;
}

}  // namespace r7k::platform
