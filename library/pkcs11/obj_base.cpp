/*
 * Implements the attribute store of Obj_base: loading templates into its two maps, the client
 * getters and setters, template matching, and conversion between an object and its token record.
 * Client values pass through HeldValue, which checks them or packs attribute arrays, before a
 * CAttribute takes them. RefreshFlags recomputes m_private and m_token from CKA_PRIVATE and
 * CKA_TOKEN after most changes, and SetId and Serialize depend on m_token. Deserialize and
 * UpdateFromRecords read records through ApplyRecords, whose first walk checks the record before
 * any value changes.
 */
#include "pkcs11/obj_base.h"

#include <cstring>
#include <new>

#include "runtime/der.h"

namespace r7k {

namespace {

// The fixed lengths that the create setter checks before it changes anything.
bool HasFixedLengthViolation(const CK_ATTRIBUTE& a) {
  // CKA_TOKEN given with ulValueLen 4 is a violation, as is CKA_CLASS with any length but
  // sizeof(CK_ULONG); other types pass here and meet CheckClientValue instead.
  switch (a.type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE: return a.ulValueLen != sizeof(CK_ULONG);
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_MODIFIABLE: return a.ulValueLen != 1;
    default: return false;
  }
}

// Types that are fixed once an object exists: changing where a record lives, what it is, which
// key file it points at or which container it belongs to is not an attribute change.
bool IsFixedAfterCreation(CK_ATTRIBUTE_TYPE type) {
  // SetAttributes refuses these as read-only; the create setter does not consult this list.
  return type == CKA_TOKEN || type == CKA_PRIVATE || type == CKA_CLASS || type == CKA_KEY_TYPE ||
         type == CKA_REAL_KEY_INDEX || type == CKA_CONTAINER_NAME;
}

// A client's value in the form an object holds: the client's own bytes, checked, except for
// attribute arrays, which are packed into a copy of their own.
struct HeldValue {
  // Owns the packed bytes of an attribute array; for any other type data points at the caller's
  // buffer, so that buffer must outlive every use of data.
  SecureBytes packed;
  const void* data = nullptr;
  size_t length = 0;
  CK_RV From(CK_ATTRIBUTE_TYPE type, const void* value, size_t n) {
    if (IsAttributeArray(type)) {
      if (CK_RV rv = ClientValueToHeld(type, value, n, packed); rv != CKR_OK) return rv;
      data = packed.data();
      length = packed.size();
      return CKR_OK;
    }
    if (CK_RV rv = CheckClientValue(type, value, n); rv != CKR_OK) return rv;
    data = value;
    length = n;
    return CKR_OK;
  }
};

}  // namespace

Obj_base::Obj_base(uint32_t slotId) : m_slotId(slotId) {}

Obj_base::~Obj_base() = default;

CK_RV Obj_base::InitDefaultAttributes() { return CKR_FUNCTION_NOT_SUPPORTED; }

void Obj_base::ClearAttributes() {
  m_attrs.clear();
  m_attrsExV220.clear();
  m_attached.reset();
}

CK_RV Obj_base::LoadInto(AttributeMap& map, const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attrs[i];
    // Types must fit the 32-bit type field of the token record.
    if (a.type > 0xFFFFFFFFUL) return CKR_ATTRIBUTE_TYPE_INVALID;
    HeldValue held;
    if (CK_RV rv = held.From(a.type, a.pValue, a.ulValueLen); rv != CKR_OK) return rv;
    // A type already in the map, from this call or from before it, is refused; entries loaded
    // before a failure stay in the map.
    if (map.count(a.type) != 0) return CKR_GENERAL_ERROR;
    std::unique_ptr<CAttribute> attr(new (std::nothrow) CAttribute(a.type, held.data, held.length, this));
    if (!attr) return CKR_HOST_MEMORY;
    // A CAttribute whose length differs from the requested one is taken as a failed allocation and
    // freed by the unique_ptr.
    if (attr->Length() != held.length) return CKR_HOST_MEMORY;
    map.emplace(a.type, std::move(attr));
  }
  return CKR_OK;
}

CK_RV Obj_base::LoadTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  if (attrs == nullptr || count == 0) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = LoadInto(m_attrs, attrs, count);
  RefreshFlags();
  return rv;
}

CK_RV Obj_base::LoadExtensionTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  if (attrs == nullptr || count == 0) return CKR_ARGUMENTS_BAD;
  return LoadInto(m_attrsExV220, attrs, count);
}

CK_RV Obj_base::ReplaceAttributes(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  // The maps are cleared before the arguments are checked, so (nullptr, n > 0) leaves an empty
  // object and answers CKR_ARGUMENTS_BAD.
  ClearAttributes();
  if (count == 0) return CKR_OK;
  if (attrs == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = LoadInto(m_attrs, attrs, count);
  RefreshFlags();
  return rv;
}

CAttribute* Obj_base::FindAttribute(CK_ATTRIBUTE_TYPE type) {
  // m_attrs is searched first, so a type held in both maps resolves to the m_attrs entry.
  if (auto it = m_attrs.find(type); it != m_attrs.end()) return it->second.get();
  if (auto it = m_attrsExV220.find(type); it != m_attrsExV220.end()) return it->second.get();
  return nullptr;
}

const CAttribute* Obj_base::FindAttribute(CK_ATTRIBUTE_TYPE type) const {
  return const_cast<Obj_base*>(this)->FindAttribute(type);
}

bool Obj_base::IsTrue(CK_ATTRIBUTE_TYPE type) const {
  const CAttribute* a = FindAttribute(type);
  return a != nullptr && a->IsTrue();
}

std::optional<CK_ULONG> Obj_base::GetUlong(CK_ATTRIBUTE_TYPE type) const {
  const CAttribute* a = FindAttribute(type);
  return a != nullptr ? a->GetUlong() : std::nullopt;
}

CK_RV Obj_base::GetAttributeValue(CK_ATTRIBUTE* attrs, CK_ULONG count) const {
  if (count == 0) return CKR_OK;
  if (attrs == nullptr) return CKR_ARGUMENTS_BAD;
  // Every entry is answered before the result is chosen: missing outranks a damaged array, which
  // outranks a short buffer; one missing and one short entry answer CKR_ATTRIBUTE_TYPE_INVALID
  // with both lengths filled in.
  bool missing = false;
  bool shortBuffer = false;
  bool damaged = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& e = attrs[i];
    const CAttribute* a = FindAttribute(e.type);
    if (a == nullptr) {
      e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      missing = true;
      continue;
    }
    if (IsAttributeArray(a->Type())) {
      // Arrays are held packed and unpacked into the client's form by AnswerPackedArray; a packing
      // it cannot read is reported as unavailable.
      const CK_RV rv = AnswerPackedArray(a->Value(), a->Length(), e);
      if (rv == CKR_BUFFER_TOO_SMALL) shortBuffer = true;
      if (rv == CKR_ATTRIBUTE_VALUE_INVALID) {
        e.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        damaged = true;
      }
      continue;
    }
    // A null pValue is a length query; a short buffer is left untouched, yet both get the real
    // length below.
    if (e.pValue != nullptr) {
      if (e.ulValueLen < a->Length()) {
        shortBuffer = true;
      } else if (a->Length() != 0) {
        std::memcpy(e.pValue, a->Value(), a->Length());
      }
    }
    e.ulValueLen = a->Length();
  }
  if (missing) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (damaged) return CKR_GENERAL_ERROR;
  if (shortBuffer) return CKR_BUFFER_TOO_SMALL;
  return CKR_OK;
}

CK_RV Obj_base::SetAttributes(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  if (attrs == nullptr || count == 0) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attrs[i];
    // CKA_CERTIFICATE_CATEGORY is read-only here too, beside the types fixed at creation.
    if (a.type == CKA_CERTIFICATE_CATEGORY || IsFixedAfterCreation(a.type)) return CKR_ATTRIBUTE_READ_ONLY;
    // SetOneAttribute changes only types the object already has, so unlike the create setter this
    // path never adds an attribute.
    if (CK_RV rv = SetOneAttribute(a.type, a.pValue, a.ulValueLen); rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV Obj_base::SetOneAttribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  CAttribute* a = FindAttribute(type);
  if (a == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  HeldValue held;
  if (CK_RV rv = held.From(type, value, length); rv != CKR_OK) return rv;
  const CK_RV rv = a->SetValue(held.data, held.length);
  RefreshFlags();
  return rv;
}

CK_RV Obj_base::SetInternal(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  CAttribute* a = FindAttribute(type);
  if (a == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  const CK_RV rv = a->SetValue(value, length);
  RefreshFlags();
  return rv;
}

CK_RV Obj_base::InsertAttribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
  // Only m_attrs is checked, so an extension type can be added while its entry stays in
  // m_attrsExV220; FindAttribute then answers the m_attrs one.
  if (m_attrs.count(type) != 0) return CKR_GENERAL_ERROR;
  std::unique_ptr<CAttribute> attr(new (std::nothrow) CAttribute(type, value, length, this));
  if (!attr || attr->Length() != length) return CKR_HOST_MEMORY;
  try {
    m_attrs.emplace(type, std::move(attr));
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  MarkModified();
  return CKR_OK;
}

CK_RV Obj_base::SetAttributeValue(const CK_ATTRIBUTE* attrs, CK_ULONG count) {
  // An object with an empty m_attrs, one without its default template, is refused.
  if (m_attrs.empty()) return CKR_TEMPLATE_INCOMPLETE;
  if (count != 0 && attrs == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    // The first loop checks every entry before any value changes, so a bad length, type or value
    // leaves the object as it was.
    if (HasFixedLengthViolation(attrs[i])) return CKR_ARGUMENTS_BAD;
    if (attrs[i].type > 0xFFFFFFFFUL) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (CK_RV rv = CheckClientValue(attrs[i].type, attrs[i].pValue, attrs[i].ulValueLen); rv != CKR_OK) return rv;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attrs[i];
    HeldValue held;
    if (CK_RV rv = held.From(a.type, a.pValue, a.ulValueLen); rv != CKR_OK) return rv;
    if (auto it = m_attrs.find(a.type); it != m_attrs.end()) {
      if (CK_RV rv = it->second->SetValue(held.data, held.length); rv != CKR_OK) return rv;
      continue;
    }
    // A standard type the object neither carries nor accepts as an extension is
    // CKR_TEMPLATE_INCONSISTENT; vendor and extension types are inserted into m_attrs.
    if (!IsVendorAttribute(a.type) && m_attrsExV220.count(a.type) == 0) return CKR_TEMPLATE_INCONSISTENT;
    if (CK_RV rv = InsertAttribute(a.type, held.data, held.length); rv != CKR_OK) return rv;
  }
  RefreshFlags();
  return CKR_OK;
}

void Obj_base::RefreshFlags() {
  // Only a byte of exactly 1 counts as true; a missing attribute leaves the flag as it was
  // (private 1, token 0 at construction).
  if (const CAttribute* a = FindAttribute(CKA_PRIVATE)) m_private = a->GetByte() == uint8_t{1} ? 1 : 0;
  if (const CAttribute* a = FindAttribute(CKA_TOKEN)) m_token = a->GetByte() == uint8_t{1} ? 1 : 0;
}

void Obj_base::RemoveAttribute(CK_ATTRIBUTE_TYPE type) {
  m_attrs.erase(type);
  m_attrsExV220.erase(type);
  RefreshFlags();
}

CK_RV Obj_base::SetId(uint32_t id) {
  if (m_attrs.empty()) return CKR_GENERAL_ERROR;
  // A token object's id must fit the record's 16 bits with 0xFFFF excluded, so 0xFFFF and 0x10000
  // are refused for it; a session object takes any 32-bit id.
  if (m_token != 0 && id > kMaxTokenObjectId) return CKR_ARGUMENTS_BAD;
  m_id = id;
  return CKR_OK;
}

bool Obj_base::IsStoredAttribute(CK_ATTRIBUTE_TYPE type) const { return type != CKA_TOKEN && type != CKA_PRIVATE; }

CK_RV Obj_base::OnTokenDestroyed() { return CKR_OK; }

bool Obj_base::Serialize(const uint8_t** record, size_t* length) {
  if (record == nullptr || length == nullptr || m_token == 0) return false;
  // The count covers every entry of m_attrs, even the empty and unstored ones that are not
  // written.
  if (m_attrs.size() > kMaxRecordAttributes) return false;
  // Sizes the record first: 2 id bytes, then 8 header bytes plus 4 or the value length per written
  // attribute; a 5-byte label and one CK_ULONG attribute give 2 + (8 + 5) + (8 + 4) = 27.
  size_t estimate = 2;
  for (const auto& [type, attr] : m_attrs) {
    if (attr->Length() == 0 || !IsStoredAttribute(type)) continue;
    estimate += 8 + (IsUlongAttribute(type) ? 4 : attr->Length());
    if (estimate > kMaxRecordLength) return false;
  }
  SecureBytes out;
  try {
    out.reserve(estimate);
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto put32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  out.push_back(static_cast<uint8_t>(m_id));
  out.push_back(static_cast<uint8_t>(m_id >> 8));
  for (const auto& [type, attr] : m_attrs) {
    if (attr->Length() == 0 || !IsStoredAttribute(type)) continue;
    put32(static_cast<uint32_t>(type));
    if (IsUlongAttribute(type)) {
      // Held values are checked to fit 32 bits when they are set.
      const CK_ULONG v = attr->GetUlong().value_or(0);
      put32(4);
      put32(static_cast<uint32_t>(v));
    } else {
      put32(static_cast<uint32_t>(attr->Length()));
      out.insert(out.end(), attr->Value(), attr->Value() + attr->Length());
    }
  }
  // m_record is replaced only after a full build, so a failed call keeps the previous record; the
  // pointer handed out stays valid until the next successful Serialize.
  m_record.swap(out);
  *record = m_record.data();
  *length = m_record.size();
  return true;
}

CK_RV Obj_base::ApplyRecords(const uint8_t* records, size_t length, bool insertUnknown) {
  // A record's CK_ULONG values are exactly 4 bytes (an empty one is not written).
  bool emptyUlong = false;
  // The first walk changes nothing: it stops at a CK_ULONG type of length 0, which emptyUlong
  // records, so such a record is refused before any attribute changes.
  const bool intact = WalkAttributeTriples(records, length, [&](uint32_t type, const uint8_t*, uint32_t n) {
    emptyUlong = IsUlongAttribute(type) && n == 0;
    return !emptyUlong;
  });
  if (!intact || emptyUlong) return kRvCorruptRecord;
  CK_RV rv = CKR_OK;
  WalkAttributeTriples(records, length, [&](uint32_t type, const uint8_t* value, uint32_t n) {
    // The flags follow from where the record lies, never from what it says.
    if (type == CKA_TOKEN || type == CKA_PRIVATE) return true;
    uint8_t wide[sizeof(CK_ULONG)];
    size_t held = n;
    if (IsUlongAttribute(type)) {
      const CK_ULONG v = LoadTripleU32(value);
      std::memcpy(wide, &v, sizeof v);
      value = wide;
      held = sizeof wide;
    } else if (IsAttributeArray(type) && !IsValidPackedArray(value, n)) {
      rv = kRvCorruptRecord;
      return false;
    }
    if (auto it = m_attrs.find(type); it != m_attrs.end()) {
      rv = it->second->SetValue(value, held);
    } else if (!insertUnknown && m_attrsExV220.count(type) == 0) {
      rv = CKR_TEMPLATE_INCONSISTENT;
    } else {
      // An extension type given a value moves into m_attrs, as the create setter does, so that
      // the next rewrite of the object keeps it.
      rv = InsertAttribute(type, value, held);
    }
    return rv == CKR_OK;
  });
  return rv;
}

CK_RV Obj_base::Deserialize(bool isPublic, const uint8_t* record, size_t length) {
  if (record == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  if (length < 2) return kRvCorruptRecord;
  // Little-endian id: bytes 0x05 0x01 give 0x0105 = 261.
  const uint32_t id = static_cast<uint32_t>(record[0]) | (static_cast<uint32_t>(record[1]) << 8);
  CAttribute* token = FindAttribute(CKA_TOKEN);
  CAttribute* priv = FindAttribute(CKA_PRIVATE);
  if (token == nullptr || priv == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  const uint8_t one = CK_TRUE;
  const uint8_t privValue = isPublic ? CK_FALSE : CK_TRUE;
  // CKA_TOKEN is forced true and CKA_PRIVATE follows the area, whatever the record holds; a record
  // of just the 2 id bytes loads no attributes.
  if (CK_RV rv = token->SetValue(&one, 1); rv != CKR_OK) return rv;
  if (CK_RV rv = priv->SetValue(&privValue, 1); rv != CKR_OK) return rv;
  if (length > 2) {
    if (CK_RV rv = ApplyRecords(record + 2, length - 2, true); rv != CKR_OK) return rv;
  }
  RefreshFlags();
  // SetId runs after RefreshFlags has set m_token, so a record id of 0xFFFF is refused with
  // CKR_ARGUMENTS_BAD.
  return SetId(id);
}

CK_RV Obj_base::UpdateFromRecords(const uint8_t* records, size_t length) {
  if (records == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  CAttribute* token = FindAttribute(CKA_TOKEN);
  // CKA_PRIVATE must exist but keeps its value; only CKA_TOKEN is forced true.
  if (token == nullptr || FindAttribute(CKA_PRIVATE) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  const uint8_t one = CK_TRUE;
  if (CK_RV rv = token->SetValue(&one, 1); rv != CKR_OK) return rv;
  const CK_RV rv = ApplyRecords(records, length, false);
  RefreshFlags();
  return rv;
}

bool Obj_base::MatchTemplate(const Obj_base& templ) const {
  // Only the template's m_attrs counts: an empty template matches every object, and extension maps
  // are not compared.
  for (const auto& [type, want] : templ.m_attrs) {
    auto it = m_attrs.find(type);
    if (it == m_attrs.end()) return false;
    const CAttribute& have = *it->second;
    if (have.Equals(want->Value(), want->Length())) continue;
    // The fallback is only for CKA_SERIAL_NUMBER: the stored value is read as DER and its content
    // compared with the template's bytes, so a stored 02 02 01 00 matches a template of 01 00.
    if (type != CKA_SERIAL_NUMBER || have.Length() == 0) return false;
    uint8_t cls;
    bool constructed;
    uint32_t tag;
    const uint8_t* content = nullptr;
    size_t contentLength = 0;
    if (DerReadHeader(have.Value(), have.Length(), cls, constructed, tag, content, contentLength) < 0) return false;
    if (contentLength != want->Length()) return false;
    if (contentLength != 0 && std::memcmp(content, want->Value(), contentLength) != 0) return false;
  }
  return true;
}

bool ReadRecordObjectId(const uint8_t* record, size_t length, uint32_t* id) {
  if (record == nullptr || length < 2 || id == nullptr) return false;
  *id = static_cast<uint32_t>(record[0]) | (static_cast<uint32_t>(record[1]) << 8);
  return true;
}

bool FindRecordAttribute(const uint8_t* record, size_t length, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out) {
  if (out == nullptr) return false;
  *out = CK_ATTRIBUTE{};
  if (record == nullptr || length <= 1) return false;
  bool found = false;
  // Attributes start after the 2-byte id; a record of exactly 2 bytes has none and yields false.
  const bool intact = WalkAttributeTriples(record + 2, length - 2, [&](uint32_t t, const uint8_t* value, uint32_t n) {
    if (t != type) return true;
    found = true;
    out->type = t;
    // The value points into the record, so the record must outlive out.
    out->pValue = n != 0 ? const_cast<uint8_t*>(value) : nullptr;
    out->ulValueLen = n;
    return false;
  });
  if (!intact || !found) {
    *out = CK_ATTRIBUTE{};
    return false;
  }
  return true;
}

bool FindTemplateEntry(const CK_ATTRIBUTE* attrs, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out) {
  if (attrs == nullptr || out == nullptr) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (attrs[i].type == type) {
      *out = attrs[i];
      return true;
    }
  }
  return false;
}

}  // namespace r7k
