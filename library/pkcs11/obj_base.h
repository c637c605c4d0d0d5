#pragma once
// The base of every PKCS#11 object of the library (certificates, data and mechanism objects, keys,
// key containers): its attributes in two ordered maps, the rules for reading, setting and matching
// them, and the token object record, the byte form in which the token store keeps a token object.
//
// `m_attrs` holds the attributes the object carries; `m_attrsExV220` the v2.20 extension attributes
// that its class accepts without carrying them by default. An extension attribute moves into
// `m_attrs` once it is given a value, so it is written into the record from then on.
//
// Token object record (little-endian): u16 object id, then (u32 type, u32 length n > 0, n value
// bytes) for every stored attribute of `m_attrs` with a value, in ascending type order. CK_ULONG
// values take 4 bytes there (8 in memory). CKA_TOKEN and CKA_PRIVATE are never stored: every
// record is a token object's, and the area it lies in (public or private) gives CKA_PRIVATE.
//
// An object is used by one thread at a time (the slot lock serialises the users of token objects).
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/attribute.h"
#include "runtime/pkcs11_types.h"

namespace r7k {

// What an object may own besides its attributes (the class decides what).
class CAttachedObject {
 public:
  virtual ~CAttachedObject() = default;
};

inline constexpr uint32_t kMaxTokenObjectId = 0xFFFE;
inline constexpr size_t kMaxRecordLength = 0xFFFF;
inline constexpr size_t kMaxRecordAttributes = 254;
// The answer to a damaged token object record.
inline constexpr CK_RV kRvCorruptRecord = CKR_DEVICE_ERROR;

class Obj_base {
 public:
  using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, std::unique_ptr<CAttribute>>;

  explicit Obj_base(uint32_t slotId);
  virtual ~Obj_base();
  Obj_base(const Obj_base&) = delete;
  Obj_base& operator=(const Obj_base&) = delete;

  // Loads the class's default template into `m_attrs` (the base has none: not supported).
  virtual CK_RV InitDefaultAttributes();
  // Clears both maps and loads the array into `m_attrs`: a search template. (nullptr, 0) is the
  // empty template, which matches every object.
  virtual CK_RV ReplaceAttributes(const CK_ATTRIBUTE* attrs, CK_ULONG count);
  // The create setter: checks the lengths of the fixed-size types first (7, nothing changed),
  // then sets every entry in order; a standard type the class does not take is 0xD1; an
  // extension type or a vendor type is added to `m_attrs`. Entries before a failing one stay set.
  virtual CK_RV SetAttributeValue(const CK_ATTRIBUTE* attrs, CK_ULONG count);
  // Writes the token object record into the object's record buffer; false when the object is not
  // a token object, holds more than 254 attributes or the record would exceed 65535 bytes.
  virtual bool Serialize(const uint8_t** record, size_t* length);
  // Run after the store deleted the token object, before the object goes.
  virtual CK_RV OnTokenDestroyed();
  // Reads a token object record into an object whose default template is loaded. A record that
  // is damaged (a length running past the end, a CK_ULONG value not 4 bytes long) is refused with
  // kRvCorruptRecord.
  virtual CK_RV Deserialize(bool isPublic, const uint8_t* record, size_t length);
  // Applies attribute records without the id header (0xD1 for a type the object lacks).
  virtual CK_RV UpdateFromRecords(const uint8_t* records, size_t length);
  // Whether a type is written into the token object record.
  virtual bool IsStoredAttribute(CK_ATTRIBUTE_TYPE type) const;

  CK_RV LoadTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count);
  CK_RV LoadExtensionTemplate(const CK_ATTRIBUTE* attrs, CK_ULONG count);
  CK_RV LoadTemplate(CTemplate& t) { return LoadTemplate(t.Data(), t.Count()); }
  CK_RV LoadExtensionTemplate(CTemplate& t) { return LoadExtensionTemplate(t.Data(), t.Count()); }

  // From `m_attrs`, else from the extension map; null when neither has it.
  CAttribute* FindAttribute(CK_ATTRIBUTE_TYPE type);
  const CAttribute* FindAttribute(CK_ATTRIBUTE_TYPE type) const;
  // C_GetAttributeValue: every entry is processed; a missing type gets CK_UNAVAILABLE_INFORMATION
  // and makes the answer CKR_ATTRIBUTE_TYPE_INVALID, a short buffer gets the real length and makes
  // it CKR_BUFFER_TOO_SMALL (the first wins over the second).
  CK_RV GetAttributeValue(CK_ATTRIBUTE* attrs, CK_ULONG count) const;
  // C_SetAttributeValue on an existing object: the first error ends the loop, earlier entries stay
  // set (the caller makes the whole call all-or-nothing). Types fixed at creation are read-only.
  CK_RV SetAttributes(const CK_ATTRIBUTE* attrs, CK_ULONG count);
  CK_RV SetOneAttribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length);
  // Sets a value the library computed itself (no client rules); 0xD0 when the type is missing.
  CK_RV SetInternal(CK_ATTRIBUTE_TYPE type, const void* value, size_t length);
  CK_RV SetInternalUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return SetInternal(type, &value, sizeof value); }

  CK_RV SetId(uint32_t id);
  // True when every attribute of the template's `m_attrs` is in this object's `m_attrs` with an
  // equal value. A bare serial number also matches a stored DER INTEGER of it.
  bool MatchTemplate(const Obj_base& templ) const;
  void RefreshFlags();

  // Conveniences over FindAttribute.
  bool HasAttribute(CK_ATTRIBUTE_TYPE type) const { return FindAttribute(type) != nullptr; }
  bool IsTrue(CK_ATTRIBUTE_TYPE type) const;
  std::optional<CK_ULONG> GetUlong(CK_ATTRIBUTE_TYPE type) const;
  CK_OBJECT_CLASS GetClass() const { return GetUlong(CKA_CLASS).value_or(CK_UNAVAILABLE_INFORMATION); }

  uint32_t GetId() const { return m_id; }
  bool IsModified() const { return m_modified != 0; }
  void MarkModified() {
    m_modified = 1;
    ++m_changes;
  }
  // Counts every change of a value; what is built from the values (a key schedule) is current
  // while the count stays.
  uint64_t ChangeCount() const { return m_changes; }
  void ClearModified() { m_modified = 0; }
  bool IsPrivate() const { return m_private != 0; }
  bool IsTokenObject() const { return m_token != 0; }
  uint32_t GetSlotId() const { return m_slotId; }
  const std::u16string& GetClassName() const { return m_className; }
  const SecureBytes& GetRecord() const { return m_record; }
  const AttributeMap& Attributes() const { return m_attrs; }
  const AttributeMap& ExtensionAttributes() const { return m_attrsExV220; }
  CAttachedObject* GetAttachedObject() const { return m_attached.get(); }
  // A session object remembers the session that created it (0 for token objects).
  CK_ULONG GetOwnerSession() const { return m_ownerSession; }
  void SetOwnerSession(CK_ULONG session) { m_ownerSession = session; }
  // Drops an attribute from both maps (undoing a change that added it).
  void RemoveAttribute(CK_ATTRIBUTE_TYPE type);
  void SetAttachedObject(std::unique_ptr<CAttachedObject> attached) { m_attached = std::move(attached); }

 protected:
  void SetClassName(std::u16string name) { m_className = std::move(name); }
  // Adds an attribute to `m_attrs` (5 when the type is there already).
  CK_RV InsertAttribute(CK_ATTRIBUTE_TYPE type, const void* value, size_t length);
  void ClearAttributes();
  // The walk shared by Deserialize (after the id) and UpdateFromRecords.
  CK_RV ApplyRecords(const uint8_t* records, size_t length, bool insertUnknown);

 private:
  CK_RV LoadInto(AttributeMap& map, const CK_ATTRIBUTE* attrs, CK_ULONG count);

  uint32_t m_id = 0;
  uint8_t m_modified = 0;
  uint64_t m_changes = 0;
  uint8_t m_private = 1;
  uint8_t m_token = 0;
  SecureBytes m_record;  // the last record Serialize wrote (secret key values pass through it)
  AttributeMap m_attrs;
  uint32_t m_slotId;
  std::u16string m_className = u"Obj_base";
  std::unique_ptr<CAttachedObject> m_attached;
  AttributeMap m_attrsExV220;
  CK_ULONG m_ownerSession = 0;
};

// The token object record helpers of the store.
bool ReadRecordObjectId(const uint8_t* record, size_t length, uint32_t* id);
// The first record attribute of that type (its value points into the record; null for length 0).
// False, with the output zeroed, when there is none or the record is damaged.
bool FindRecordAttribute(const uint8_t* record, size_t length, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out);
// Copies the first template entry of that type; false when there is none.
bool FindTemplateEntry(const CK_ATTRIBUTE* attrs, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ATTRIBUTE* out);

}  // namespace r7k
