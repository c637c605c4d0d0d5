/*
 * Implements host-held keys for two token block ciphers. SetupKey checks the slot, the device, the
 * device's ECB support and the requested mechanism, then takes the key value and passes it to the
 * subclass's TakeKey, which fills m_key. Every block operation first goes through Device, which
 * checks that a key is held and, when asked, applies the login rule, and then hands m_key with the
 * data to the device. CBC operations run inside ChainCbc, which checks lengths and pointers, calls
 * the device and, on success, moves the caller's IV forward, so that consecutive calls continue
 * one chain. An operation before a successful SetupKey finds m_key empty and returns
 * CKR_KEY_HANDLE_INVALID.
 */
#include "pkcs11/token_cipher_keys.h"

#include <openssl/crypto.h>

#include <cstring>

#include "device/token_device.h"
#include "pkcs11/key_slot.h"

namespace r7k {

namespace {
constexpr size_t kBlock = 16;
constexpr uint8_t kKeyId = 0;  // the key travels with the command

// A zero length passes, since 0 % 16 == 0. A 20-byte input gives CKR_DATA_LEN_RANGE when
// encrypting and CKR_ENCRYPTED_DATA_LEN_RANGE when decrypting.
CK_RV CheckBlocks(size_t length, bool encrypt) {
  if (length % kBlock == 0) return CKR_OK;
  return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
}
}  // namespace

CK_RV CTokenCipherKeyBase::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  IKeySlot* slot = GetKeySlot(GetSlotId());
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  device::CTokenDevice* device = slot->GetTokenDevice();
  if (device == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // ECB support on the device is required even when a CBC mechanism is requested.
  if (!device->HasHardwareMechanism(m_mechanisms.ecb)) return CKR_MECHANISM_INVALID;
  if (mechanism->mechanism == m_mechanisms.cbc || mechanism->mechanism == m_mechanisms.cbcPad) {
    if (!HasIv(*mechanism, kBlock)) return CKR_MECHANISM_INVALID;
  } else if (mechanism->mechanism != m_mechanisms.ecb) {
    return CKR_MECHANISM_INVALID;
  }
  const CAttribute* value = nullptr;
  // KeyValue sets `value` only on success, and its error is returned unchanged.
  if (CK_RV rv = KeyValue(value); rv != CKR_OK) return rv;
  return TakeKey(*value);
}

CK_RV CTokenCipherKeyBase::GetBlockSize(CK_ULONG* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  *size = kBlock;
  return CKR_OK;
}

CK_RV CTokenCipherKeyBase::Device(device::CTokenDevice*& device, bool needLogin) const {
  device = nullptr;
  IKeySlot* slot = GetKeySlot(GetSlotId());
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  // An empty key means SetupKey never stored one, so every operation stops here.
  if (m_key.empty()) return CKR_KEY_HANDLE_INVALID;
  // The login check applies only to private keys, and only when the caller asks for it.
  if (needLogin && IsPrivate() && !slot->IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  device = slot->GetTokenDevice();
  return device != nullptr ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

template <class Op>
CK_RV CTokenCipherKeyBase::ChainCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length, bool encrypt,
                                    Op op) {
  if (CK_RV rv = CheckBlocks(length, encrypt); rv != CKR_OK) return rv;
  // Null data pointers are accepted only for an empty input; the IV must always be given.
  if (iv == nullptr || (length != 0 && (in == nullptr || out == nullptr))) return CKR_ARGUMENTS_BAD;
  if (length == 0) return CKR_OK;
  uint8_t next[kBlock];
  // When decrypting, the last ciphertext block is copied before the device call, because the
  // output may be written over the input.
  if (!encrypt) std::memcpy(next, in + length - kBlock, kBlock);
  const CK_RV rv = op();
  // With 48 bytes, encrypting sets the IV to out[32..47] and decrypting sets it to the saved
  // in[32..47]. A device error leaves the IV untouched.
  if (rv == CKR_OK) std::memcpy(iv, encrypt ? out + length - kBlock : next, kBlock);
  // The saved block is wiped on both paths.
  OPENSSL_cleanse(next, sizeof next);
  return rv;
}

// ---- 16-byte cipher --------------------------------------------------------------------------

CTokenCipher16Object::CTokenCipher16Object(uint32_t slotId)
    : CTokenCipherKeyBase(slotId, CKK_TOKEN_CIPHER16,
                          {CKM_TOKEN_CIPHER16_ECB, CKM_TOKEN_CIPHER16_CBC, CKM_TOKEN_CIPHER16_CBC_PAD}) {}

CK_RV CTokenCipher16Object::TakeKey(const CAttribute& value) {
  // Only the first 16 bytes are kept, so a 24-byte value keeps 16 and a 10-byte value is refused.
  if (value.Length() < kBlock) return CKR_KEY_SIZE_RANGE;
  m_key.assign(value.Value(), value.Value() + kBlock);
  return CKR_OK;
}

CK_RV CTokenCipher16Object::EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) {
  device::CTokenDevice* dev = nullptr;
  if (CK_RV rv = Device(dev, true); rv != CKR_OK) return rv;
  if (CK_RV rv = CheckBlocks(length, true); rv != CKR_OK) return rv;
  return dev->CipherEcb16(kKeyId, m_key.data(), m_key.size(), in, out, length, true);
}

CK_RV CTokenCipher16Object::DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) {
  device::CTokenDevice* dev = nullptr;
  if (CK_RV rv = Device(dev, true); rv != CKR_OK) return rv;
  if (CK_RV rv = CheckBlocks(length, false); rv != CKR_OK) return rv;
  return dev->CipherEcb16(kKeyId, m_key.data(), m_key.size(), in, out, length, false);
}

CK_RV CTokenCipher16Object::EncryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) {
  device::CTokenDevice* dev = nullptr;
  if (CK_RV rv = Device(dev, true); rv != CKR_OK) return rv;
  // The lambda receives the caller's IV before ChainCbc overwrites it with the chaining block.
  return ChainCbc(iv, in, out, length, true,
                  [&] { return dev->CipherCbcEncrypt16(kKeyId, m_key.data(), m_key.size(), iv, in, out, length); });
}

CK_RV CTokenCipher16Object::DecryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) {
  device::CTokenDevice* dev = nullptr;
  if (CK_RV rv = Device(dev, true); rv != CKR_OK) return rv;
  return ChainCbc(iv, in, out, length, false,
                  [&] { return dev->CipherCbcDecrypt16(kKeyId, m_key.data(), m_key.size(), iv, in, out, length); });
}

// ---- 32-byte cipher --------------------------------------------------------------------------

CTokenCipher32Object::CTokenCipher32Object(uint32_t slotId)
    : CTokenCipherKeyBase(slotId, CKK_TOKEN_CIPHER32,
                          {CKM_TOKEN_CIPHER32_ECB, CKM_TOKEN_CIPHER32_CBC, CKM_TOKEN_CIPHER32_CBC_PAD}) {}

CK_RV CTokenCipher32Object::TakeKey(const CAttribute& value) {
  // A 16-byte value becomes a 32-byte key: assign zero-fills 32 bytes, then memcpy overwrites the
  // first 16.
  if (value.Length() != 32 && value.Length() != 16) return CKR_MECHANISM_PARAM_INVALID;
  m_key.assign(32, 0);
  std::memcpy(m_key.data(), value.Value(), value.Length());
  return CKR_OK;
}

CK_RV CTokenCipher32Object::EncryptEcb(const uint8_t* in, uint8_t* out, size_t length) {
  device::CTokenDevice* dev = nullptr;
  if (CK_RV rv = Device(dev, true); rv != CKR_OK) return rv;
  // Unlike the other ECB paths, a zero or ragged length returns CKR_ARGUMENTS_BAD instead of a
  // range code.
  if (length == 0 || length % kBlock != 0) return CKR_ARGUMENTS_BAD;
  return dev->CipherEcb32(kKeyId, m_key.data(), m_key.size(), in, out, length, true);
}

CK_RV CTokenCipher32Object::DecryptEcb(const uint8_t* in, uint8_t* out, size_t length) {
  device::CTokenDevice* dev = nullptr;
  if (CK_RV rv = Device(dev, true); rv != CKR_OK) return rv;
  if (CK_RV rv = CheckBlocks(length, false); rv != CKR_OK) return rv;
  return dev->CipherEcb32(kKeyId, m_key.data(), m_key.size(), in, out, length, false);
}

CK_RV CTokenCipher32Object::EncryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) {
  device::CTokenDevice* dev = nullptr;
  // Passing false here means CBC on the 32-byte key skips the login rule.
  if (CK_RV rv = Device(dev, false); rv != CKR_OK) return rv;
  return ChainCbc(iv, in, out, length, true,
                  [&] { return dev->CipherCbcEncrypt32(kKeyId, m_key.data(), m_key.size(), iv, in, out, length); });
}

CK_RV CTokenCipher32Object::DecryptCbc(uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t length) {
  device::CTokenDevice* dev = nullptr;
  if (CK_RV rv = Device(dev, false); rv != CKR_OK) return rv;
  return ChainCbc(iv, in, out, length, false,
                  [&] { return dev->CipherCbcDecrypt32(kKeyId, m_key.data(), m_key.size(), iv, in, out, length); });
}

}  // namespace r7k
