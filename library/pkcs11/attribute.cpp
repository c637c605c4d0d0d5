/*
 * Checks, converts and holds PKCS#11 attribute values. Client values pass through CheckClientValue
 * or ClientValueToHeld, which send attribute arrays to PackArray and CK_ULONG values to
 * CheckUlong. PackArray turns CK_ATTRIBUTE entries that carry pointers into type/length/value
 * triples, narrowing CK_ULONG values to 4 bytes. AnswerPackedArray reverses this for
 * C_GetAttributeValue by walking the triples twice with WalkAttributeTriples and widening 4-byte
 * values back. CAttribute keeps one value in a buffer it reuses while the buffer is large enough,
 * wipes bytes it frees or no longer uses, and marks its owner modified on each change; CTemplate
 * builds CK_ATTRIBUTE arrays whose values it owns.
 */
#include "pkcs11/attribute.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "pkcs11/obj_base.h"
#include "platform/bytes.h"

namespace r7k {

// These are the CK_ULONG-valued types that PackArray narrows to 4 bytes and AnswerPackedArray
// widens back.
bool IsUlongAttribute(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_ATTR_TYPES:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUB_PRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_MECHANISM_TYPE: return true;
    default: return false;
  }
}

bool IsAttributeArray(CK_ATTRIBUTE_TYPE type) {
  return type == CKA_WRAP_TEMPLATE || type == CKA_UNWRAP_TEMPLATE || type == CKA_DERIVE_TEMPLATE;
}

// WipingAllocator::deallocate calls this with the byte count, so a SecureBytes buffer is cleansed
// before its memory is returned; a null or zero-length block is skipped.
void WipingAllocatorBase::Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

namespace {

// Only lengths 0 and sizeof(CK_ULONG) pass, and only values that fit 32 bits, because the packed
// form keeps 4 bytes; with a 64-bit CK_ULONG, 0xFFFFFFFF passes and 0x100000000 is refused.
CK_RV CheckUlong(const void* value, size_t length) {
  if (length == 0) return CKR_OK;  // an empty value is allowed for every type
  if (length != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_ULONG v;
  // memcpy is used rather than a cast because the client's bytes need not be aligned for CK_ULONG.
  std::memcpy(&v, value, sizeof v);
  return v > 0xFFFFFFFFUL ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK;
}

// Packs a client's CK_ATTRIBUTE array; with `out` null it only checks.
CK_RV PackArray(const void* value, size_t length, SecureBytes* out) {
  // The length must be a whole number of entries; length 0 gives an empty array and an empty
  // packed value.
  if (length % sizeof(CK_ATTRIBUTE) != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  const auto* entries = static_cast<const CK_ATTRIBUTE*>(value);
  const size_t count = length / sizeof(CK_ATTRIBUTE);
  for (size_t i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& e = entries[i];
    // An entry type must fit the u32 header, and nested arrays are refused, so the packed form is
    // only one level deep.
    if (e.type > 0xFFFFFFFFUL || IsAttributeArray(e.type)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (e.ulValueLen > 0xFFFFFFF0UL) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (e.ulValueLen != 0 && e.pValue == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
    const bool isUlong = IsUlongAttribute(e.type);
    if (isUlong && CheckUlong(e.pValue, e.ulValueLen) != CKR_OK) return CKR_ATTRIBUTE_VALUE_INVALID;
    // In check-only mode every entry is still validated, but nothing is written.
    if (out == nullptr) continue;
    uint8_t header[8];
    platform::StoreU32Le(header, static_cast<uint32_t>(e.type));
    // A non-empty CK_ULONG entry is written as its type, length 4, then the low 32 bits
    // little-endian; for example, the value 3 becomes 03 00 00 00.
    if (isUlong && e.ulValueLen != 0) {
      CK_ULONG v;
      std::memcpy(&v, e.pValue, sizeof v);
      uint8_t narrow[4];
      platform::StoreU32Le(narrow, static_cast<uint32_t>(v));
      platform::StoreU32Le(header + 4, 4);
      out->insert(out->end(), header, header + 8);
      out->insert(out->end(), narrow, narrow + 4);
    } else {
      // Other entries, and empty CK_ULONG entries, keep their bytes and length; an empty value
      // produces only the 8-byte header.
      platform::StoreU32Le(header + 4, static_cast<uint32_t>(e.ulValueLen));
      out->insert(out->end(), header, header + 8);
      const auto* p = static_cast<const uint8_t*>(e.pValue);
      if (e.ulValueLen != 0) out->insert(out->end(), p, p + e.ulValueLen);
    }
  }
  return CKR_OK;
}

}  // namespace

CK_RV CheckClientValue(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  // This is checked before dispatch, so the helpers can rely on a non-null pointer whenever the
  // length is non-zero.
  if (length != 0 && value == nullptr) return CKR_ARGUMENTS_BAD;
  if (IsAttributeArray(type)) return PackArray(value, length, nullptr);
  if (IsUlongAttribute(type)) return CheckUlong(value, length);
  return CKR_OK;
}

CK_RV ClientValueToHeld(CK_ATTRIBUTE_TYPE type, const void* value, size_t length, SecureBytes& out) {
  // Clearing first means a refused value leaves out empty rather than holding an earlier value.
  out.clear();
  if (CK_RV rv = CheckClientValue(type, value, length); rv != CKR_OK) return rv;
  // SecureBytes allocates through operator new, which throws when memory runs out; the throw is
  // turned into CKR_HOST_MEMORY.
  try {
    if (IsAttributeArray(type)) return PackArray(value, length, &out);
    const auto* p = static_cast<const uint8_t*>(value);
    if (length != 0) out.assign(p, p + length);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

bool IsValidPackedArray(const uint8_t* packed, size_t length) {
  if (length == 0) return true;
  if (packed == nullptr) return false;
  // The visitor accepts every entry, so the result comes only from the walk's own bounds and
  // CK_ULONG-length checks.
  return WalkAttributeTriples(packed, length, [](uint32_t, const uint8_t*, uint32_t) { return true; });
}

CK_RV AnswerPackedArray(const uint8_t* packed, size_t length, CK_ATTRIBUTE& out) {
  size_t count = 0;
  if (!IsValidPackedArray(packed, length)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The first pass only counts the entries, so the outer length is known before anything is
  // written.
  WalkAttributeTriples(packed, length, [&](uint32_t, const uint8_t*, uint32_t) {
    ++count;
    return true;
  });
  // For example, three entries on a platform with a 24-byte CK_ATTRIBUTE need 72 bytes.
  const CK_ULONG needed = count * sizeof(CK_ATTRIBUTE);
  // A null outer buffer asks only for the size, as C_GetAttributeValue defines.
  if (out.pValue == nullptr) {
    out.ulValueLen = needed;
    return CKR_OK;
  }
  if (out.ulValueLen < needed) {
    out.ulValueLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  out.ulValueLen = needed;
  auto* entries = static_cast<CK_ATTRIBUTE*>(out.pValue);
  size_t i = 0;
  CK_RV rv = CKR_OK;
  // The second pass fills the client's entries; each inner pValue is the client's own buffer, and
  // its ulValueLen is always overwritten with the size needed.
  WalkAttributeTriples(packed, length, [&](uint32_t type, const uint8_t* value, uint32_t n) {
    CK_ATTRIBUTE& e = entries[i++];
    e.type = type;
    // A 4-byte CK_ULONG value is widened back to sizeof(CK_ULONG); an empty one stays 0 bytes.
    const bool widen = IsUlongAttribute(type) && n == 4;
    const CK_ULONG size = widen ? sizeof(CK_ULONG) : n;
    // A null inner buffer only reports the size; a buffer that is too small sets
    // CKR_BUFFER_TOO_SMALL, but the walk continues so every entry still gets its type and length.
    if (e.pValue != nullptr) {
      if (e.ulValueLen < size) {
        rv = CKR_BUFFER_TOO_SMALL;
      } else if (widen) {
        const CK_ULONG v = platform::ByteReader::LoadU32Le(value);
        std::memcpy(e.pValue, &v, sizeof v);
      } else if (n != 0) {
        std::memcpy(e.pValue, value, n);
      }
    }
    e.ulValueLen = size;
    return true;
  });
  return rv;
}

CAttribute::CAttribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length, Obj_base* owner)
    : m_type(type), m_owner(owner) {
  // SetValue fails for a null value with a length or when no memory is available; either failure
  // leaves the value empty.
  if (SetValue(value, length) != CKR_OK) m_length = 0;
}

CAttribute::CAttribute(const CK_ATTRIBUTE& attribute, Obj_base* owner)
    : CAttribute(attribute.type, attribute.pValue, attribute.ulValueLen, owner) {}

CAttribute::~CAttribute() { Release(); }

// The whole capacity is wiped before freeing, then all three fields are reset so the object reads
// as empty with no buffer.
void CAttribute::Release() {
  if (m_value != nullptr) {
    OPENSSL_cleanse(m_value, m_capacity);
    delete[] m_value;
  }
  m_value = nullptr;
  m_capacity = 0;
  m_length = 0;
}

CK_RV CAttribute::SetValue(const void* value, size_t length) {
  // Emptying keeps the buffer for reuse but wipes all of it.
  if (length == 0) {
    if (m_value != nullptr) OPENSSL_cleanse(m_value, m_capacity);
    m_length = 0;
  } else {
    if (value == nullptr) return CKR_ARGUMENTS_BAD;
    // The new buffer is filled before the old one is released, so an allocation failure keeps the
    // old value, and a source inside the old buffer is still copied correctly.
    if (length > m_capacity) {
      auto* buffer = new (std::nothrow) uint8_t[length];
      if (buffer == nullptr) return CKR_HOST_MEMORY;
      std::memcpy(buffer, value, length);
      Release();
      m_value = buffer;
      m_capacity = length;
    } else {
      // memmove is used because the source may overlap the held buffer; leftover bytes are then
      // wiped, so with capacity 16 and new length 10, bytes 10..15 are cleansed.
      std::memmove(m_value, value, length);
      if (length < m_capacity) OPENSSL_cleanse(m_value + length, m_capacity - length);
    }
    m_length = length;
  }
  // Every success marks the owner, including emptying the value; failures return before this
  // point.
  if (m_owner != nullptr) m_owner->MarkModified();
  return CKR_OK;
}

std::optional<uint8_t> CAttribute::GetByte() const {
  if (m_length == 0) return std::nullopt;
  return m_value[0];
}

std::optional<CK_ULONG> CAttribute::GetUlong() const {
  // A value of any length other than exactly sizeof(CK_ULONG) gives none.
  if (m_length != sizeof(CK_ULONG)) return std::nullopt;
  CK_ULONG v;
  std::memcpy(&v, m_value, sizeof v);
  return v;
}

bool CAttribute::Equals(const uint8_t* value, size_t length) const {
  if (length != m_length) return false;
  // Two empty values compare equal without reading either pointer, since m_value may be null.
  return length == 0 || std::memcmp(m_value, value, length) == 0;
}

CTemplate& CTemplate::Bytes(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  CK_ATTRIBUTE a{type, nullptr, static_cast<CK_ULONG>(length)};
  if (length != 0) {
    // Each value gets its own heap vector, so the pointer stored in the entry stays valid as
    // m_values grows.
    auto storage = std::make_unique<SecureBytes>();
    const auto* p = static_cast<const uint8_t*>(value);
    storage->assign(p, p + length);
    a.pValue = storage->data();
    m_values.push_back(std::move(storage));
  }
  m_attrs.push_back(a);
  return *this;
}

CTemplate& CTemplate::Bool(CK_ATTRIBUTE_TYPE type, bool value) {
  const CK_BBOOL b = value ? CK_TRUE : CK_FALSE;
  return Bytes(type, &b, 1);
}

CTemplate& CTemplate::Byte(CK_ATTRIBUTE_TYPE type, uint8_t value) { return Bytes(type, &value, 1); }

CTemplate& CTemplate::Ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return Bytes(type, &value, sizeof value); }

// withNul adds the terminating NUL to the value length; text must not be null, because strlen
// reads it.
CTemplate& CTemplate::Text(CK_ATTRIBUTE_TYPE type, const char* text, bool withNul) {
  return Bytes(type, text, std::strlen(text) + (withNul ? 1 : 0));
}

}  // namespace r7k
