#pragma once
// Diffie-Hellman keys, in software: a key pair drawn for the prime and base of the key, and the
// agreement of a base key's private value with a peer's public value.
#include "pkcs11/key_base.h"

namespace r7k {

// Length of the private value a key pair gets.
inline constexpr size_t kDhPrivateValueLength = 256;

class CDhKeyObject : public CAsymKeyBase {
 public:
  CDhKeyObject(uint32_t slotId, bool isPrivate);

  CK_RV InitDefaultAttributes() override;
  // Nothing to set up, size or write: CKR_OK.
  CK_RV SetupKey(const CK_MECHANISM*) override { return CKR_OK; }
  CK_RV GetBlockSize(CK_ULONG*) override { return CKR_OK; }
  CK_RV WriteToToken() override { return CKR_OK; }

  // Draws a private value X of 256 random bytes and computes GX = G^X mod P from CKA_PRIME and
  // CKA_BASE; false when they are missing or unusable. The results are read with the getters.
  bool GenerateKeyPair();
  const SecureBytes& GetPublicValue() const { return m_gx; }
  const SecureBytes& GetPrivateValue() const { return m_x; }
  const SecureBytes& GetPrime() const { return m_p; }
  const SecureBytes& GetBase() const { return m_g; }

  // The shared secret of the base key (its CKA_PRIME, CKA_BASE and private CKA_VALUE) and the
  // peer's public value, big-endian without padding: exactly as long as the secret is.
  // CKR_TEMPLATE_INCOMPLETE when the base key lacks a value; CKR_MECHANISM_PARAM_INVALID for a
  // peer value that is out of range for the group; CKR_FUNCTION_FAILED when the library refuses.
  static CK_RV Derive(const Obj_base& baseKey, const uint8_t* peer, size_t peerLength, SecureBytes& secret);

 private:
  bool m_isPrivate;
  SecureBytes m_p, m_g, m_x, m_gx;
};

}  // namespace r7k
