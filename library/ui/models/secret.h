#pragma once
// Text that holds a PIN: wiped when cleared, reassigned and destroyed.
#include <string.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace r7k::ui {

inline void WipeMemory(void* data, size_t length) {
  if (data && length) explicit_bzero(data, length);
}

// The capacity is wiped, not only the characters in use, so shrinking leaves nothing behind.
inline void WipeString(std::u16string& text) {
  text.resize(text.capacity());
  WipeMemory(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

class SecretText {
 public:
  SecretText() { m_text.reserve(64); }
  explicit SecretText(std::u16string_view text) : SecretText() { Assign(text); }
  ~SecretText() { WipeString(m_text); }
  SecretText(const SecretText& other) : SecretText() { Assign(other.View()); }
  SecretText& operator=(const SecretText& other) {
    if (this != &other) Assign(other.View());
    return *this;
  }

  void Assign(std::u16string_view text) {
    if (text.size() > m_text.capacity()) {
      std::u16string bigger;
      bigger.reserve(text.size() * 2);
      WipeString(m_text);
      m_text.swap(bigger);
    }
    Clear();
    m_text.append(text);
  }
  void Clear() {
    WipeMemory(m_text.data(), m_text.size() * sizeof(char16_t));
    m_text.clear();
  }
  // Inserts without reallocating when there is room; otherwise moves to a wiped-behind buffer.
  void Insert(size_t at, char16_t ch) {
    if (m_text.size() + 1 > m_text.capacity()) {
      std::u16string bigger;
      bigger.reserve(m_text.capacity() * 2 + 16);
      bigger.append(m_text);
      WipeString(m_text);
      m_text.swap(bigger);
    }
    m_text.insert(m_text.begin() + static_cast<std::ptrdiff_t>(at), ch);
  }
  void Erase(size_t at) {
    m_text.erase(at, 1);
    // The character that moved off the end stays in the buffer's spare room: wipe it.
    WipeMemory(m_text.data() + m_text.size(), sizeof(char16_t));
  }
  void Truncate(size_t length) {
    if (length >= m_text.size()) return;
    WipeMemory(m_text.data() + length, (m_text.size() - length) * sizeof(char16_t));
    m_text.resize(length);
  }

  std::u16string_view View() const { return m_text; }
  size_t size() const { return m_text.size(); }
  bool empty() const { return m_text.empty(); }
  // The raw storage (tests check that it is zero after a clear).
  const char16_t* Storage() const { return m_text.data(); }
  size_t Capacity() const { return m_text.capacity(); }

 private:
  std::u16string m_text;
};

}  // namespace r7k::ui
