/*
 * Creates and opens named sections through kobj::Acquire in user scope, and each SharedSection
 * owns the entry it got back until Close hands it to kobj::Release, which the destructor and
 * move-assignment both reach.
 */
#include "platform/shared_section.h"

namespace r7k::platform {

SharedSection& SharedSection::operator=(SharedSection&& other) noexcept {
  if (this != &other) {
    // The entry held so far is released first; the source is left empty, so its own destructor
    // releases nothing.
    Close();
    m_entry = std::exchange(other.m_entry, nullptr);
  }
  return *this;
}

std::pair<Rc, SharedSection> SharedSection::Create(std::u16string_view name, size_t bytes) {
  if (bytes == 0) return {kBadArgument, SharedSection()};
  auto [rc, e] = kobj::Acquire(name, ObjectKind::Section, Scope::User, kobj::Mode::Create, bytes, nullptr, nullptr);
  return {rc, SharedSection(e)};
}

std::pair<Rc, SharedSection> SharedSection::Open(std::u16string_view name) {
  auto [rc, e] = kobj::Acquire(name, ObjectKind::Section, Scope::User, kobj::Mode::Open, 0, nullptr, nullptr);
  return {rc, SharedSection(e)};
}

void SharedSection::Close() {
  if (m_entry) kobj::Release(std::exchange(m_entry, nullptr));
}

}  // namespace r7k::platform
