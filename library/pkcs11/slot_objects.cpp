// The objects of a slot: creation from templates, destruction, and the generation of secret keys
// and key pairs, on the token or on the host. Every path either leaves a complete object in the
// map (and, for a token object, its record on the token) or nothing at all.
#include <cstring>
#include <new>

#include "device/token_device.h"
#include "pkcs11/dh_key_object.h"
#include "pkcs11/ec_key_objects.h"
#include "pkcs11/object_factory.h"
#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/slot.h"
#include "pkcs11/token_cipher_keys.h"
#include "runtime/random.h"

namespace r7k {

namespace {

// Vendor mechanism codes for the token cipher key generations. GenerateKey refuses them unless a
// device is attached and reports the mechanism in hardware. SecretKeyOfMechanism maps them to the
// 16-byte and 32-byte cipher key types.
constexpr CK_MECHANISM_TYPE kMechTokenCipher16KeyGen = 0x80000021UL;
constexpr CK_MECHANISM_TYPE kMechTokenCipher32KeyGen = 0x80000029UL;
// Inclusive bounds on CKA_MODULUS_BITS, checked by GenerateRsaPair before either the token or the
// host path starts. A request for 4096 bits gets CKR_KEY_SIZE_RANGE, and so does one for 256.
constexpr uint32_t kMinModulusBits = 512;
constexpr uint32_t kMaxModulusBits = 2048;
// The only curve parameters GenerateEcPair accepts. They are compared byte for byte against
// CKA_EC_PARAMS of both templates, and copied into the private key when its template leaves them
// empty.
constexpr uint8_t kP256Params[10] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// The exact length the device must report for the public point it reads back. Any other length
// turns a successful generation into CKR_GENERAL_ERROR.
constexpr size_t kEcPointLength = 67;

// A linear search that returns the first entry of the type, so a template naming a type twice is
// judged by its first occurrence. A null template yields null whatever the count.
const CK_ATTRIBUTE* Entry(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  if (templ == nullptr) return nullptr;
  for (CK_ULONG i = 0; i < count; ++i)
    if (templ[i].type == type) return &templ[i];
  return nullptr;
}

// A CK_ULONG value as clients send it (sizeof(CK_ULONG) bytes).
bool ReadUlong(const CK_ATTRIBUTE& a, CK_ULONG& out) {
  // Only an exact sizeof(CK_ULONG) length is accepted. A 4-byte value sent where CK_ULONG is 8
  // bytes fails here, and the caller answers with its own invalid-value code.
  if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return false;
  std::memcpy(&out, a.pValue, sizeof out);
  return true;
}

// True only for a present one-byte value equal to CK_TRUE. An absent entry, a null value, a wrong
// length or CK_FALSE all read as false, so these early checks pass such templates on to the
// object's own checks.
bool IsTrueEntry(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
  const CK_ATTRIBUTE* a = Entry(templ, count, type);
  return a != nullptr && a->pValue != nullptr && a->ulValueLen == 1 &&
         *static_cast<const CK_BBOOL*>(a->pValue) == CK_TRUE;
}

// Writes through SetInternal rather than the client path, then refreshes the object's cached flags
// so IsTokenObject and IsPrivate see the new value. The flags are refreshed even when the write
// failed.
CK_RV SetTrue(Obj_base& o, CK_ATTRIBUTE_TYPE type) {
  const CK_BBOOL yes = CK_TRUE;
  const CK_RV rv = o.SetInternal(type, &yes, 1);
  o.RefreshFlags();
  return rv;
}

// The defaults of both keys, then their templates (public key first).
CK_RV LoadPair(Obj_base& pub, Obj_base& priv, const CK_ATTRIBUTE* publicTempl, CK_ULONG publicCount,
               const CK_ATTRIBUTE* privateTempl, CK_ULONG privateCount) {
  // Defaults come first so the templates can overwrite them. Processing stops at the first failing
  // step and returns its code.
  if (CK_RV rv = pub.InitDefaultAttributes(); rv != CKR_OK) return rv;
  if (CK_RV rv = priv.InitDefaultAttributes(); rv != CKR_OK) return rv;
  // An empty template is skipped rather than passed on, so a null pointer with count zero never
  // reaches SetAttributeValue.
  if (publicCount != 0) {
    if (CK_RV rv = pub.SetAttributeValue(publicTempl, publicCount); rv != CKR_OK) return rv;
  }
  if (privateCount != 0) {
    if (CK_RV rv = priv.SetAttributeValue(privateTempl, privateCount); rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// The key type a secret-key generation mechanism makes and its length when the template names none.
bool SecretKeyOfMechanism(CK_MECHANISM_TYPE mech, CK_KEY_TYPE& keyType, CK_ULONG& length) {
  // Fills both outputs only for a known mechanism; otherwise it returns false, which GenerateKey
  // answers with CKR_MECHANISM_INVALID. The length is only a default: CKM_AES_KEY_GEN gives 16
  // unless the template's CKA_VALUE_LEN asks for 24 or 32.
  switch (mech) {
    case CKM_RC2_KEY_GEN:
      keyType = CKK_RC2;
      length = 5;
      break;
    case CKM_RC4_KEY_GEN:
      keyType = CKK_RC4;
      length = 5;
      break;
    case CKM_DES_KEY_GEN:
      keyType = CKK_DES;
      length = 8;
      break;
    case CKM_DES3_KEY_GEN:
      keyType = CKK_DES3;
      length = 24;
      break;
    case CKM_GENERIC_SECRET_KEY_GEN:
      keyType = CKK_GENERIC_SECRET;
      length = 64;
      break;
    case CKM_AES_KEY_GEN:
      keyType = CKK_AES;
      length = 16;
      break;
    case kMechTokenCipher16KeyGen:
      keyType = CKK_TOKEN_CIPHER16;
      length = 16;
      break;
    case kMechTokenCipher32KeyGen:
      keyType = CKK_TOKEN_CIPHER32;
      length = 32;
      break;
    default: return false;
  }
  return true;
}

// The value lengths, in bytes, a secret key of the type may have.
bool SecretKeyLengthValid(CK_KEY_TYPE keyType, CK_ULONG length) {
  // Lengths are in bytes. Any key type not listed, such as CKK_RC4 or CKK_GENERIC_SECRET, takes 1
  // to 256. A 300-byte generic secret therefore ends in CKR_DATA_LEN_RANGE, while the 32-byte
  // cipher type also accepts 16.
  switch (keyType) {
    case CKK_DES: return length == 8;
    case CKK_DES3: return length == 24;
    case CKK_AES: return length == 16 || length == 24 || length == 32;
    case CKK_TOKEN_CIPHER16: return length == 16;
    case CKK_TOKEN_CIPHER32: return length == 16 || length == 32;
    case CKK_RC2: return length >= 1 && length <= 128;
    default: return length >= 1 && length <= 256;
  }
}

// Counts an attribute only if it is present and non-empty; one that exists with zero length counts
// as missing.
bool HasValue(const Obj_base& o, CK_ATTRIBUTE_TYPE type) {
  const CAttribute* a = o.FindAttribute(type);
  return a != nullptr && a->Length() != 0;
}

}  // namespace

// Runs under the recursive map lock, so a caller already holding it may call in. Token objects go
// to the object map together with the store, and fail when no store exists. Session objects
// without an id take the next session handle.
bool CSlot::AddObject(const std::shared_ptr<Obj_base>& object) {
  if (!object) return false;
  std::lock_guard<std::recursive_mutex> guard(ObjectMapLock());
  if (object->IsTokenObject()) return m_store && CObjectMap::AddObject(object, *m_store);
  if (object->GetId() == 0) {
    // The counter is advanced only after SetId succeeds, so a refused id does not use up a handle.
    // Once the counter reaches 0xFFFFFFFF, the add fails rather than wrapping to zero.
    if (m_nextSessionHandle == 0xFFFFFFFFu || object->SetId(m_nextSessionHandle) != CKR_OK) return false;
    ++m_nextSessionHandle;
  }
  return InsertObject(object);
}

// Without a recognised store the write fails with CKR_TOKEN_NOT_RECOGNIZED before anything reaches
// the token.
CK_RV CSlot::WriteObject(Obj_base& object) {
  if (!m_store) return CKR_TOKEN_NOT_RECOGNIZED;
  return m_store->WriteObject(object);
}

CK_RV CSlot::WriteObjectBack(Obj_base& object) {
  CK_RV rv = WriteObject(object);
  // The flush is reached only when WriteObject succeeded, which implies m_store exists, so it is
  // never dereferenced as null here.
  if (rv == CKR_OK) rv = m_store->FlushDirectories();
  // A failed write may have made the store read its index back from the token: the objects are
  // brought up to date with it at once.
  if (rv != CKR_OK && m_store) CheckTokenPresent();
  return rv;
}

void CSlot::DestroySessionObjects(CK_SESSION_HANDLE session) {
  // Handle 0 is never an owner, so the call does nothing for it.
  if (session == 0) return;
  std::lock_guard<std::recursive_mutex> guard(ObjectMapLock());
  // Iterates a snapshot because RemoveObject changes the map inside the loop. Token objects stay
  // even when they record this session.
  for (const auto& object : SnapshotObjects()) {
    if (!object->IsTokenObject() && object->GetOwnerSession() == session) RemoveObject(object->GetId());
  }
}

namespace {

// The table's row for the object a client template asks for, or what C_CreateObject answers
// instead: a certificate or a key without its type is an inconsistent template; an unknown class,
// or a certificate type that is unreadable or not X.509, an invalid value; a key type that is
// unreadable, unknown or not for clients, an inconsistent template.
CK_RV ClientObjectKind(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ULONG cls, const ObjectKind*& kind) {
  // Key classes answer an unusable selector with CKR_TEMPLATE_INCONSISTENT, other classes with
  // CKR_ATTRIBUTE_VALUE_INVALID. A class whose SelectorAttribute is 0 needs no selector and is
  // looked up with selector 0.
  const CK_RV refused = IsKeyClass(cls) ? CKR_TEMPLATE_INCONSISTENT : CKR_ATTRIBUTE_VALUE_INVALID;
  CK_ULONG selector = 0;
  if (const CK_ATTRIBUTE_TYPE type = SelectorAttribute(cls); type != 0) {
    const CK_ATTRIBUTE* entry = Entry(templ, count, type);
    if (entry == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    if (!ReadUlong(*entry, selector)) return refused;
  }
  kind = FindObjectKind(cls, selector);
  // A row that exists but has clientMay false is refused exactly like an unknown one.
  return kind != nullptr && kind->clientMay ? CKR_OK : refused;
}

}  // namespace

CK_RV CSlot::CreateObject(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                          CK_SESSION_HANDLE session, bool readWrite) {
  // A null template is allowed only with count zero. Such a template then lacks CKA_CLASS and ends
  // in CKR_TEMPLATE_INCONSISTENT.
  if (handle == nullptr || (templ == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  if (!m_store) return CKR_TOKEN_NOT_RECOGNIZED;
  const CK_ATTRIBUTE* clsEntry = Entry(templ, count, CKA_CLASS);
  if (clsEntry == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  CK_ULONG cls = 0;
  if (!ReadUlong(*clsEntry, cls)) return CKR_ATTRIBUTE_VALUE_INVALID;
  // These checks read the raw template before any object is built. The same checks are repeated
  // once the class defaults apply, because a class may default CKA_TOKEN or CKA_PRIVATE to true.
  if (IsTrueEntry(templ, count, CKA_TOKEN) && !readWrite) return CKR_SESSION_READ_ONLY;
  if (IsTrueEntry(templ, count, CKA_PRIVATE) && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;

  const ObjectKind* kind = nullptr;
  if (CK_RV rv = ClientObjectKind(templ, count, cls, kind); rv != CKR_OK) return rv;
  // An object kind tied to a mechanism is refused with CKR_DEVICE_ERROR when the device lacks that
  // mechanism in hardware.
  if (kind->requiredMechanism != 0 && !m_device->HasHardwareMechanism(kind->requiredMechanism)) {
    return CKR_DEVICE_ERROR;
  }
  std::shared_ptr<Obj_base> object = kind->make(m_slotId);
  if (!object) return CKR_HOST_MEMORY;
  if (CK_RV rv = object->InitDefaultAttributes(); rv != CKR_OK) return rv;
  if (count != 0) {
    if (CK_RV rv = object->SetAttributeValue(templ, count); rv != CKR_OK) return rv;
  }
  // The class's defaults count as much as the template.
  if (object->IsTokenObject() && !readWrite) return CKR_SESSION_READ_ONLY;
  if (object->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;

  if (!object->IsTokenObject()) {
    // Session objects record the session that created them, which lets DestroySessionObjects clear
    // them later. They never reach the store.
    object->SetOwnerSession(session);
    if (!AddObject(object)) return CKR_GENERAL_ERROR;
    *handle = object->GetId();
    return CKR_OK;
  }

  // What the record will take, checked against the area's free bytes before the token is touched.
  uint64_t size = 12ull * count;
  // Each entry costs 12 bytes plus its value length. For example, 3 entries with lengths 4, 8 and
  // CK_UNAVAILABLE_INFORMATION give 36 + 12 = 48 bytes, checked against the private or public area
  // according to the object's flag.
  for (CK_ULONG i = 0; i < count; ++i)
    if (templ[i].ulValueLen != CK_UNAVAILABLE_INFORMATION) size += templ[i].ulValueLen;
  if (size > m_store->GetFreeBytes(!object->IsPrivate())) return CKR_DEVICE_MEMORY;

  // The object enters the map first so it gets its id. Any later failure takes it out again.
  if (!AddObject(object)) return CKR_GENERAL_ERROR;
  const CK_OBJECT_HANDLE id = object->GetId();
  CK_RV rv = CKR_OK;
  // A key pair half goes into a key file of the token first; the object leaving the map frees it
  // again if the record cannot be written.
  if (auto* key = dynamic_cast<CAsymKeyBase*>(object.get())) rv = key->WriteToToken();
  // The record is created only after the key file write succeeded. For objects that are not key
  // pair halves, the record write is the only token write.
  if (rv == CKR_OK) rv = m_store->CreateObject(object);
  if (rv != CKR_OK) {
    // The pointer comparison keeps a different object that now holds the id from being removed.
    if (FindObject(id) == object) RemoveObject(id);
    return rv;
  }
  *handle = id;
  return CKR_OK;
}

// Token objects leave the token first; if the store refuses, the object stays in the map and the
// error is returned. Session objects are only removed from the map. The handle is checked only
// against this slot's map, not against the session.
CK_RV CSlot::DestroyObject(CK_OBJECT_HANDLE handle, bool readWrite) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  std::shared_ptr<Obj_base> object = FindObject(handle);
  if (!object) return CKR_OBJECT_HANDLE_INVALID;
  if (object->IsTokenObject() && !readWrite) return CKR_SESSION_READ_ONLY;
  if (object->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (object->IsTokenObject()) {
    if (!m_store) return CKR_TOKEN_NOT_RECOGNIZED;
    if (CK_RV rv = m_store->DestroyObject(object); rv != CKR_OK) return rv;
    // Other processes hear of the destruction before this process drops its own copy. The handle
    // is narrowed to 32 bits for the event.
    BroadcastStoreEvent(kSlotEventObjectDestroyed, static_cast<uint32_t>(handle));
    object->OnTokenDestroyed();
  }
  RemoveObject(handle);
  return CKR_OK;
}

CK_RV CSlot::GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* templ, CK_ULONG count,
                         CK_OBJECT_HANDLE* handle, CK_SESSION_HANDLE session, bool readWrite) {
  if (mechanism == nullptr || handle == nullptr || (templ == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE mech = mechanism->mechanism;
  // The token cipher mechanisms are checked against the device before the mechanism table, so they
  // fail as invalid without a device.
  if ((mech == kMechTokenCipher16KeyGen || mech == kMechTokenCipher32KeyGen) &&
      (!m_device || !m_device->HasHardwareMechanism(mech))) {
    return CKR_MECHANISM_INVALID;
  }
  CK_KEY_TYPE keyType = 0;
  CK_ULONG length = 0;
  if (!SecretKeyOfMechanism(mech, keyType, length)) return CKR_MECHANISM_INVALID;
  std::shared_ptr<Obj_base> key;
  // CreateKeyObject may throw bad_alloc. That is caught and mapped, like a null result, to
  // CKR_HOST_MEMORY.
  try {
    key = CreateKeyObject(m_slotId, CKO_SECRET_KEY, keyType);
  } catch (const std::bad_alloc&) {
    key = nullptr;
  }
  if (!key) return CKR_HOST_MEMORY;
  if (CK_RV rv = key->InitDefaultAttributes(); rv != CKR_OK) return rv;
  if (count != 0) {
    if (CK_RV rv = key->SetAttributeValue(templ, count); rv != CKR_OK) return rv;
  }
  // A CKA_VALUE_LEN in the template overrides the mechanism's default. CKM_DES3_KEY_GEN without
  // one gives 24, which passes; with 16 it fails with CKR_DATA_LEN_RANGE.
  if (const CK_ATTRIBUTE* len = Entry(templ, count, CKA_VALUE_LEN)) {
    if (!ReadUlong(*len, length)) return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!SecretKeyLengthValid(keyType, length)) return CKR_DATA_LEN_RANGE;
  // The random bytes are stored in CKA_VALUE, so a key type without that attribute cannot be
  // generated here.
  if (!key->HasAttribute(CKA_VALUE)) return CKR_TEMPLATE_INCONSISTENT;
  SecureBytes value(length);
  // A short read from the random source fails the whole generation.
  if (RandomBytes(value.data(), value.size()) != value.size()) return CKR_FUNCTION_FAILED;
  // For the 32-byte token cipher key only the first 16 bytes are random. With length 32, bytes 16
  // to 31 are zeroed; with length 16, all bytes stay random.
  if (keyType == CKK_TOKEN_CIPHER32 && length > 16) std::memset(value.data() + 16, 0, length - 16);
  if (CK_RV rv = key->SetInternal(CKA_VALUE, value.data(), value.size()); rv != CKR_OK) return rv;
  // CKA_VALUE_LEN is written only where the key type has it, and it always takes the final length.
  if (key->HasAttribute(CKA_VALUE_LEN)) {
    if (CK_RV rv = key->SetInternalUlong(CKA_VALUE_LEN, length); rv != CKR_OK) return rv;
  }
  // Login and the read-write check come after the value exists, since the template may have set
  // CKA_PRIVATE or CKA_TOKEN. On refusal, the key is dropped with the local shared_ptr and never
  // enters the map.
  if (key->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  if (key->IsTokenObject()) {
    if (!readWrite) return CKR_SESSION_READ_ONLY;
    if (!m_store) return CKR_TOKEN_NOT_RECOGNIZED;
    if (!AddObject(key)) return CKR_GENERAL_ERROR;
    const CK_OBJECT_HANDLE id = key->GetId();
    // Uses the same rollback as CreateObject: the key leaves the map only if its id still names
    // this object.
    if (CK_RV rv = m_store->CreateObject(key); rv != CKR_OK) {
      if (FindObject(id) == key) RemoveObject(id);
      return rv;
    }
  } else {
    key->SetOwnerSession(session);
    if (!AddObject(key)) return CKR_GENERAL_ERROR;
  }
  *handle = key->GetId();
  return CKR_OK;
}

CK_RV CSlot::GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicTempl, CK_ULONG publicCount,
                             const CK_ATTRIBUTE* privateTempl, CK_ULONG privateCount, CK_OBJECT_HANDLE* publicHandle,
                             CK_OBJECT_HANDLE* privateHandle, CK_SESSION_HANDLE session, bool readWrite) {
  if (mechanism == nullptr || publicHandle == nullptr || privateHandle == nullptr) return CKR_ARGUMENTS_BAD;
  if ((publicTempl == nullptr && publicCount != 0) || (privateTempl == nullptr && privateCount != 0)) {
    return CKR_ARGUMENTS_BAD;
  }
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  std::shared_ptr<Obj_base> pub, priv;
  CK_RV rv = CKR_OK;
  // Each branch builds both halves, loads defaults and templates, then generates. Any failure
  // returns before either half enters the map.
  switch (mechanism->mechanism) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
      pub = MakeObject<CRsaPublicKeyObject>(m_slotId);
      priv = MakeObject<CRsaPrivateKeyObject>(m_slotId);
      if (!pub || !priv) return CKR_HOST_MEMORY;
      rv = LoadPair(*pub, *priv, publicTempl, publicCount, privateTempl, privateCount);
      if (rv == CKR_OK) rv = GenerateRsaPair(pub, priv, readWrite);
      break;
    case CKM_DH_PKCS_KEY_PAIR_GEN:
      pub = MakeObject<CDhKeyObject>(m_slotId, false);
      priv = MakeObject<CDhKeyObject>(m_slotId, true);
      if (!pub || !priv) return CKR_HOST_MEMORY;
      rv = LoadPair(*pub, *priv, publicTempl, publicCount, privateTempl, privateCount);
      if (rv == CKR_OK) rv = GenerateDhPair(pub, priv);
      break;
    case CKM_EC_KEY_PAIR_GEN:
      pub = MakeObject<CEcPublicKeyObject>(m_slotId);
      priv = MakeObject<CEcPrivateKeyObject>(m_slotId);
      if (!pub || !priv) return CKR_TEMPLATE_INCONSISTENT;
      rv = LoadPair(*pub, *priv, publicTempl, publicCount, privateTempl, privateCount);
      if (rv == CKR_OK) rv = GenerateEcPair(pub, priv, readWrite);
      break;
    default: return CKR_MECHANISM_INVALID;
  }
  if (rv != CKR_OK) return rv;
  // Both halves enter the map before the token write, so their ids are known. If storing then
  // fails, the pair is gone again and both handles are reset to zero.
  if (rv = AddKeyPair(pub, priv, session, readWrite); rv != CKR_OK) return rv;
  *publicHandle = pub->GetId();
  *privateHandle = priv->GetId();
  rv = StoreKeyPair(pub, priv);
  if (rv != CKR_OK) {
    *publicHandle = 0;
    *privateHandle = 0;
  }
  return rv;
}

CK_RV CSlot::AddKeyPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv,
                        CK_SESSION_HANDLE session, bool readWrite) {
  // The read-write and login checks trigger when either half is a token object or private,
  // respectively.
  if ((pub->IsTokenObject() || priv->IsTokenObject()) && !readWrite) return CKR_SESSION_READ_ONLY;
  if ((pub->IsPrivate() || priv->IsPrivate()) && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;

  if (!pub->IsTokenObject()) pub->SetOwnerSession(session);
  if (!priv->IsTokenObject()) priv->SetOwnerSession(session);
  // The private half is added first. If either add fails, RemoveKeyPair takes out whatever already
  // went in.
  if (!AddObject(priv) || !AddObject(pub)) {
    RemoveKeyPair(pub, priv);
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

void CSlot::RemoveKeyPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv) {
  // Removes only ids that are set and still map to this very object. A half that never got an id,
  // or whose id now names another object, is left alone.
  for (const auto& o : {pub, priv}) {
    if (o->GetId() != 0 && FindObject(o->GetId()) == o) RemoveObject(o->GetId());
  }
}

CK_RV CSlot::StoreKeyPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv) {
  // A pair of two session objects needs no token write.
  if (!pub->IsTokenObject() && !priv->IsTokenObject()) return CKR_OK;
  CK_RV rv = CKR_OK;
  if (!m_store) {
    rv = CKR_TOKEN_NOT_RECOGNIZED;
  } else {
    // Both halves and their container go to the token in one write: whatever fails, or whenever
    // this process dies, the token holds the whole pair or nothing of it.
    std::vector<std::shared_ptr<Obj_base>> stored;
    // Only token halves are written. A session public key with a token private key writes the
    // private half alone.
    for (const auto& o : {pub, priv}) {
      if (o->IsTokenObject()) stored.push_back(o);
    }
    rv = m_store->CreateObjects(stored);
  }
  if (rv != CKR_OK) {
    // A failed write may have made the store read its index back from the token: it is brought up
    // to date first, and what stands under the ids then is what goes.
    CheckTokenPresent();
    // For each token half, whatever now stands under its id is destroyed on the token and removed,
    // but only if it is of the same class. RemoveKeyPair then clears what remains of this pair
    // from the map.
    for (const auto& o : {pub, priv}) {
      if (!o->IsTokenObject() || !m_store) continue;
      std::shared_ptr<Obj_base> current = FindObject(o->GetId());
      if (!current || current->GetClass() != o->GetClass()) continue;
      m_store->DestroyObject(current);
      RemoveObject(o->GetId());
    }
    RemoveKeyPair(pub, priv);
  }
  return rv;
}

CK_RV CSlot::GenerateRsaPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv,
                             bool readWrite) {
  // CKA_LOCAL is set on both halves whichever path then generates them.
  if (CK_RV rv = SetTrue(*pub, CKA_LOCAL); rv != CKR_OK) return rv;
  if (CK_RV rv = SetTrue(*priv, CKA_LOCAL); rv != CKR_OK) return rv;
  // The modulus length comes from the public key; without it the request is an inconsistent
  // template.
  const std::optional<CK_ULONG> bits = pub->GetUlong(CKA_MODULUS_BITS);
  if (!bits) return CKR_TEMPLATE_INCONSISTENT;
  // Neither generator takes more than 2048 bits, nor is a key below 512 bits of any use.
  if (*bits < kMinModulusBits || *bits > kMaxModulusBits) return CKR_KEY_SIZE_RANGE;
  // If either half asks for the token, both are made token objects. Login is required only when
  // the private half is private.
  if (pub->IsTokenObject() || priv->IsTokenObject()) {
    if (!readWrite) return CKR_SESSION_READ_ONLY;
    if (priv->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    // The token holds both halves in one key file: both become token objects.
    if (CK_RV rv = SetTrue(*pub, CKA_TOKEN); rv != CKR_OK) return rv;
    if (CK_RV rv = SetTrue(*priv, CKA_TOKEN); rv != CKR_OK) return rv;
    if (CK_RV rv = GenerateRsaOnToken(*pub, *priv); rv != CKR_OK) return rv;
    // After the key file exists, each half gets a container name from the store, private half
    // first.
    if (CK_RV rv = m_store->FillContainerName(*priv); rv != CKR_OK) return rv;
    return m_store->FillContainerName(*pub);
  }
  // The host path still requires CKA_PUBLIC_EXPONENT on the public key, even though its value is
  // replaced.
  if (!pub->HasAttribute(CKA_PUBLIC_EXPONENT)) return CKR_TEMPLATE_INCONSISTENT;
  // The host always generates with the public exponent 65537, whatever the template asks.
  CRsaPrivateKeyObject generator(m_slotId);
  // A failed software generation is reported as CKR_HOST_MEMORY.
  if (!generator.GenerateSoftware(static_cast<uint32_t>(*bits))) return CKR_HOST_MEMORY;
  // Each number is fetched from the generator as it is needed; an empty result counts as
  // CKR_HOST_MEMORY.
  auto set = [&](Obj_base& o, CK_ATTRIBUTE_TYPE type, RsaNumber which) -> CK_RV {
    const SecureBytes number = generator.GetSoftwareNumber(which);
    if (number.empty()) return CKR_HOST_MEMORY;
    return o.SetInternal(type, number.data(), number.size());
  };
  struct Step {
    Obj_base* object;
    CK_ATTRIBUTE_TYPE type;
    RsaNumber which;
  };
  // Modulus and public exponent go to both halves; the private exponent, primes and CRT values go
  // only to the private half. The loop stops at the first failure, leaving earlier values set.
  const Step steps[] = {{pub.get(), CKA_MODULUS, RsaNumber::kModulus},
                        {priv.get(), CKA_MODULUS, RsaNumber::kModulus},
                        {pub.get(), CKA_PUBLIC_EXPONENT, RsaNumber::kPublicExponent},
                        {priv.get(), CKA_PUBLIC_EXPONENT, RsaNumber::kPublicExponent},
                        {priv.get(), CKA_PRIVATE_EXPONENT, RsaNumber::kPrivateExponent},
                        {priv.get(), CKA_PRIME_1, RsaNumber::kPrime1},
                        {priv.get(), CKA_PRIME_2, RsaNumber::kPrime2},
                        {priv.get(), CKA_EXPONENT_1, RsaNumber::kExponent1},
                        {priv.get(), CKA_EXPONENT_2, RsaNumber::kExponent2},
                        {priv.get(), CKA_COEFFICIENT, RsaNumber::kCoefficient}};
  for (const Step& s : steps) {
    if (CK_RV rv = set(*s.object, s.type, s.which); rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CK_RV CSlot::GenerateRsaOnToken(Obj_base& pub, Obj_base& priv) {
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  uint8_t index = kNoKeyIndex;
  // Reserves an entry in the RSA key file; the index is recorded on both halves only once
  // generation succeeded.
  if (CK_RV rv = AllocateKeyIndex(kKeyFileRsa, &index); rv != CKR_OK) return rv;
  const std::optional<CK_ULONG> bits = pub.GetUlong(CKA_MODULUS_BITS);
  if (!bits) return CKR_TEMPLATE_INCONSISTENT;
  const CAttribute* exponent = pub.FindAttribute(CKA_PUBLIC_EXPONENT);
  // A public exponent present but empty becomes 65537, as the four big-endian bytes 00 01 00 01.
  // An exponent given by the client stays as it is.
  if (exponent != nullptr && exponent->Length() == 0) {
    const uint8_t f4[4] = {0x00, 0x01, 0x00, 0x01};
    if (CK_RV rv = pub.SetInternal(CKA_PUBLIC_EXPONENT, f4, sizeof f4); rv != CKR_OK) return rv;
  }
  // Only a store of kTokenStoreType holds key files; any other store, or none, yields
  // CKR_GENERAL_ERROR.
  if (!m_store || m_store->GetStoreType() != kTokenStoreType) return CKR_GENERAL_ERROR;
  if (CK_RV rv = m_device->SelectApplicationMode(kCardAppGen2); rv != CKR_OK) return rv;
  uint8_t modulus[kMaxRsaModulusBytes], e[kMaxRsaModulusBytes];
  // The lengths go in as buffer capacities and come back as the number of bytes the device wrote.
  size_t modulusLength = sizeof modulus, eLength = sizeof e;
  // The manager shows the progress of a generation, which takes minutes on some tokens, from these
  // events.
  BroadcastStoreEvent(kSlotEventKeyPairBegin, 0);
  // The public key is read only if generation succeeded. The closing event reports the outcome of
  // both steps together.
  CK_RV rv = m_device->GenerateKeyPair(index, static_cast<uint32_t>(*bits), nullptr, nullptr);
  if (rv == CKR_OK) rv = m_device->ReadPublicKey(index, e, eLength, modulus, modulusLength);
  BroadcastStoreEvent(rv == CKR_OK ? kSlotEventKeyPairOk : kSlotEventKeyPairFailed, 0);
  if (rv != CKR_OK) return rv;
  // The modulus and exponent read back from the device replace whatever the templates held, on
  // both halves.
  for (Obj_base* o : {&pub, &priv}) {
    if (CK_RV r = o->SetInternal(CKA_MODULUS, modulus, modulusLength); r != CKR_OK) return r;
    if (CK_RV r = o->SetInternal(CKA_PUBLIC_EXPONENT, e, eLength); r != CKR_OK) return r;
  }
  // Both halves take the same index, tying them to one entry of the key file.
  static_cast<CAsymKeyBase&>(pub).SetKeyIndex(index, true);
  static_cast<CAsymKeyBase&>(priv).SetKeyIndex(index, true);
  return CKR_OK;
}

CK_RV CSlot::GenerateEcPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv,
                            bool readWrite) {
  const CAttribute* params = pub->FindAttribute(CKA_EC_PARAMS);
  // The public template must carry exactly these parameters. The private template may leave them
  // empty to inherit them, or must match.
  if (params == nullptr || !params->Equals(kP256Params, sizeof kP256Params)) return CKR_TEMPLATE_INCONSISTENT;
  // Clients name the curve in the public template; the private key takes it from there.
  const CAttribute* privateParams = priv->FindAttribute(CKA_EC_PARAMS);
  if (privateParams == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  if (privateParams->Length() == 0) {
    if (CK_RV rv = priv->SetInternal(CKA_EC_PARAMS, kP256Params, sizeof kP256Params); rv != CKR_OK) return rv;
  } else if (!privateParams->Equals(kP256Params, sizeof kP256Params)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (CK_RV rv = SetTrue(*pub, CKA_LOCAL); rv != CKR_OK) return rv;
  if (CK_RV rv = SetTrue(*priv, CKA_LOCAL); rv != CKR_OK) return rv;
  // EC pairs are made only on the token: both halves must be token objects, otherwise the request
  // is an inconsistent template.
  if (!pub->IsTokenObject() || !priv->IsTokenObject()) return CKR_TEMPLATE_INCONSISTENT;
  if (!readWrite) return CKR_SESSION_READ_ONLY;
  if (!m_device) return CKR_TOKEN_NOT_PRESENT;
  uint8_t index = kNoKeyIndex;
  if (CK_RV rv = AllocateKeyIndex(kKeyFileEc, &index); rv != CKR_OK) return rv;
  if (!m_store || m_store->GetStoreType() != kTokenStoreType) return CKR_GENERAL_ERROR;
  if (CK_RV rv = m_device->SelectApplicationMode(kCardAppGen2); rv != CKR_OK) return rv;
  uint8_t point[kEcPointLength];
  size_t pointLength = sizeof point;
  BroadcastStoreEvent(kSlotEventKeyPairBegin, 0);
  CK_RV rv = m_device->GenerateEcKeyPair(index, point, &pointLength);
  if (rv == CKR_OK) {
    // The point returned by generation is overwritten by a fresh read of the public key. Only that
    // read's length is checked against kEcPointLength.
    pointLength = sizeof point;
    rv = m_device->ReadEcPublicKey(index, point, &pointLength);
  }
  if (rv == CKR_OK && pointLength != kEcPointLength) rv = CKR_GENERAL_ERROR;
  BroadcastStoreEvent(rv == CKR_OK ? kSlotEventKeyPairOk : kSlotEventKeyPairFailed, 0);
  if (rv != CKR_OK) return rv;
  // Only the public half carries the point; the private half holds just the key index.
  if (CK_RV r = pub->SetInternal(CKA_EC_POINT, point, pointLength); r != CKR_OK) return r;
  static_cast<CAsymKeyBase&>(*pub).SetKeyIndex(index, true);
  static_cast<CAsymKeyBase&>(*priv).SetKeyIndex(index, true);
  return CKR_OK;
}

CK_RV CSlot::GenerateDhPair(const std::shared_ptr<Obj_base>& pub, const std::shared_ptr<Obj_base>& priv) {
  // Prime and base come from the public template and must be non-empty; the private template must
  // have CKA_VALUE_BITS.
  if (!HasValue(*pub, CKA_PRIME) || !HasValue(*pub, CKA_BASE) || !priv->HasAttribute(CKA_VALUE_BITS)) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  const std::optional<CK_ULONG> bits = priv->GetUlong(CKA_VALUE_BITS);
  if (!bits) return CKR_TEMPLATE_INCONSISTENT;
  // Accepts 128 to 2048 bits inclusive. For example, 100 bits gives CKR_MECHANISM_PARAM_INVALID,
  // while 160 passes.
  if (*bits < 128 || *bits > 2048) return CKR_MECHANISM_PARAM_INVALID;
  CDhKeyObject generator(m_slotId, true);
  if (generator.InitDefaultAttributes() != CKR_OK) return CKR_GENERAL_ERROR;
  const CAttribute* prime = pub->FindAttribute(CKA_PRIME);
  const CAttribute* base = pub->FindAttribute(CKA_BASE);
  // prime and base are non-null here because HasValue found both above. Any failed copy or a
  // failed generation becomes CKR_GENERAL_ERROR.
  if (generator.SetInternal(CKA_PRIME, prime->Value(), prime->Length()) != CKR_OK ||
      generator.SetInternal(CKA_BASE, base->Value(), base->Length()) != CKR_OK || !generator.GenerateKeyPair()) {
    return CKR_GENERAL_ERROR;
  }
  // Both halves take prime and base as the generator holds them after generation.
  for (Obj_base* o : {pub.get(), priv.get()}) {
    if (CK_RV rv = o->SetInternal(CKA_PRIME, generator.GetPrime().data(), generator.GetPrime().size()); rv != CKR_OK) {
      return rv;
    }
    if (CK_RV rv = o->SetInternal(CKA_BASE, generator.GetBase().data(), generator.GetBase().size()); rv != CKR_OK) {
      return rv;
    }
  }
  // These are references into the local generator, so they are copied into the keys before the
  // function returns. The public half takes the public value, the private half the private value.
  const SecureBytes& gx = generator.GetPublicValue();
  const SecureBytes& x = generator.GetPrivateValue();
  if (CK_RV rv = pub->SetInternal(CKA_VALUE, gx.data(), gx.size()); rv != CKR_OK) return rv;
  return priv->SetInternal(CKA_VALUE, x.data(), x.size());
}

}  // namespace r7k
