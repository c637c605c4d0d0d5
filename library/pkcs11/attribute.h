#pragma once
// One attribute value of a PKCS#11 object, and the rules on attribute types that every object
// class shares.
//
// Values are held in memory as clients send and read them: a CK_ULONG-valued attribute holds
// sizeof(CK_ULONG) bytes. In token object records those values are 4 bytes little-endian
// (IsUlongAttribute); a client value above 32 bits is refused when it is set. Attribute arrays
// (CKA_WRAP_TEMPLATE and its kin) arrive as CK_ATTRIBUTE arrays whose values point into the
// caller's memory; they are kept as a pointer-free copy ("packed" form: per entry u32 type,
// u32 length, bytes, little-endian, CK_ULONG values as 4 bytes) that is also what a record stores.
// Every value buffer is wiped when it shrinks, is replaced or is freed: key values and PIN-derived
// data pass through here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/pkcs11_types.h"

namespace r7k {

class Obj_base;

// True for the attribute types whose value is a CK_ULONG (4 bytes in a token object record).
bool IsUlongAttribute(CK_ATTRIBUTE_TYPE type);
inline uint32_t LoadTripleU32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// True for the attribute types whose value is an array of CK_ATTRIBUTE.
bool IsAttributeArray(CK_ATTRIBUTE_TYPE type);
// True for vendor-defined types (CKA_VENDOR_DEFINED bit set).
inline bool IsVendorAttribute(CK_ATTRIBUTE_TYPE type) { return (type & CKA_VENDOR_DEFINED) != 0; }

// A byte vector that wipes its storage when it gives it back.
struct WipingAllocatorBase {
  static void Wipe(void* p, size_t n);
};
template <class T>
struct WipingAllocator : WipingAllocatorBase {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, size_t n) {
    Wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};
using SecureBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// Turns a client's value into the form an object holds: attribute arrays are packed (their
// pointers followed only here, during the call), CK_ULONG values are checked to be
// sizeof(CK_ULONG) long and to fit 32 bits. Other values are copied as they are.
// CKR_ATTRIBUTE_VALUE_INVALID for a value of the wrong form, CKR_ARGUMENTS_BAD for a null value
// with a length.
CK_RV ClientValueToHeld(CK_ATTRIBUTE_TYPE type, const void* value, size_t length, SecureBytes& out);
// Checks a client value without copying it (the same rules as ClientValueToHeld).
CK_RV CheckClientValue(CK_ATTRIBUTE_TYPE type, const void* value, size_t length);
// Checks a packed attribute array: every entry inside the bytes, CK_ULONG entries 4 bytes.
bool IsValidPackedArray(const uint8_t* packed, size_t length);
// Answers a packed array into a client's CK_ATTRIBUTE array, as C_GetAttributeValue does for
// array attributes: `ulValueLen` of the outer entry is count x sizeof(CK_ATTRIBUTE); with a
// buffer, each inner entry gets its type and length and, where its buffer is big enough, its value.
// CKR_OK, CKR_BUFFER_TOO_SMALL or CKR_ATTRIBUTE_VALUE_INVALID (a damaged packed value).
CK_RV AnswerPackedArray(const uint8_t* packed, size_t length, CK_ATTRIBUTE& out);

// Walks (u32 type, u32 length, value) triples, little-endian, as token object records and packed
// arrays hold them. `visit(type, value, length)` returns false to stop early. False when the bytes
// are damaged: a header or value running past the end, or a CK_ULONG value that is not 4 bytes.
template <class Visit>
bool WalkAttributeTriples(const uint8_t* data, size_t length, Visit visit) {
  size_t off = 0;
  while (off < length) {
    if (length - off < 8) return false;
    const uint32_t type = LoadTripleU32(data + off);
    const uint32_t n = LoadTripleU32(data + off + 4);
    if (n > length - off - 8) return false;
    if (IsUlongAttribute(type) && n != 0 && n != 4) return false;
    if (!visit(type, data + off + 8, n)) return true;
    off += 8 + static_cast<size_t>(n);
  }
  return true;
}

class CAttribute {
 public:
  // A failing copy leaves an empty value; the type is set in every case.
  CAttribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length, Obj_base* owner);
  CAttribute(const CK_ATTRIBUTE& attribute, Obj_base* owner);
  virtual ~CAttribute();
  CAttribute(const CAttribute&) = delete;
  CAttribute& operator=(const CAttribute&) = delete;

  // Length 0 empties the value and keeps the buffer; a null value with a length is 7; a value
  // longer than the buffer takes a new buffer of exactly that length (2 when none can be had,
  // the old value kept). Every success marks the owner modified.
  CK_RV SetValue(const void* value, size_t length);
  // The first value byte; none for an empty value.
  std::optional<uint8_t> GetByte() const;
  // True when the value is one byte holding CK_TRUE.
  bool IsTrue() const { return m_length == 1 && m_value[0] == CK_TRUE; }
  // The value as a CK_ULONG; none unless it is sizeof(CK_ULONG) long.
  std::optional<CK_ULONG> GetUlong() const;

  CK_ATTRIBUTE_TYPE Type() const { return m_type; }
  size_t Length() const { return m_length; }
  size_t Capacity() const { return m_capacity; }
  // Null until the first non-empty value.
  const uint8_t* Value() const { return m_value; }
  bool Equals(const uint8_t* value, size_t length) const;
  void SetOwner(Obj_base* owner) { m_owner = owner; }

 private:
  void Release();

  CK_ATTRIBUTE_TYPE m_type = 0xFFFFFFFF;
  size_t m_length = 0;
  uint8_t* m_value = nullptr;
  size_t m_capacity = 0;
  Obj_base* m_owner = nullptr;
};

// Builds CK_ATTRIBUTE arrays whose values live as long as the builder: default templates and
// search templates.
class CTemplate {
 public:
  CTemplate() = default;
  CTemplate(const CTemplate&) = delete;
  CTemplate& operator=(const CTemplate&) = delete;

  CTemplate& Empty(CK_ATTRIBUTE_TYPE type) { return Bytes(type, nullptr, 0); }
  CTemplate& Bool(CK_ATTRIBUTE_TYPE type, bool value);
  CTemplate& Byte(CK_ATTRIBUTE_TYPE type, uint8_t value);
  CTemplate& Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
  CTemplate& Bytes(CK_ATTRIBUTE_TYPE type, const void* value, size_t length);
  CTemplate& Text(CK_ATTRIBUTE_TYPE type, const char* text, bool withNul);

  CK_ATTRIBUTE* Data() { return m_attrs.empty() ? nullptr : m_attrs.data(); }
  CK_ULONG Count() const { return m_attrs.size(); }

 private:
  // Each value keeps its own heap block, so pointers survive further additions.
  std::vector<std::unique_ptr<SecureBytes>> m_values;
  std::vector<CK_ATTRIBUTE> m_attrs;
};

}  // namespace r7k
