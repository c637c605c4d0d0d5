#pragma once
// A named section of shared memory: a file of a fixed size, mapped shared, zero-filled when created.
// Whatever size a user stores inside it must be checked against Bytes().size().
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/kobj.h"
#include "platform/rc.h"

namespace r7k::platform {

class SharedSection {
 public:
  SharedSection() = default;
  ~SharedSection() { Close(); }
  SharedSection(SharedSection&& other) noexcept : m_entry(std::exchange(other.m_entry, nullptr)) {}
  SharedSection& operator=(SharedSection&& other) noexcept;
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  // kOk: created with `bytes` zero bytes; kExisted: the live section of that name, whatever its size.
  static std::pair<Rc, SharedSection> Create(std::u16string_view name, size_t bytes);
  // kOk, or kAbsent when no live section has that name.
  static std::pair<Rc, SharedSection> Open(std::u16string_view name);

  // The whole mapping. Every handle of one process sees the same address.
  std::span<uint8_t> Bytes() const {
    return m_entry ? std::span<uint8_t>(m_entry->base, m_entry->size) : std::span<uint8_t>();
  }
  void Close();
  explicit operator bool() const { return m_entry != nullptr; }

 private:
  explicit SharedSection(kobj::Entry* e) : m_entry(e) {}
  kobj::Entry* m_entry = nullptr;
};

}  // namespace r7k::platform
