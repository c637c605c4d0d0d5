#pragma once
// One signing or verification under way in a session (with or without recovery): the RSA key it
// holds, the mechanism, and for the hash-and-sign mechanisms the running digest. The digest and
// the DigestInfo are always made on the host; the private-key operation runs where the key lives.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkcs11/attribute.h"
#include "pkcs11/digest_objects.h"
#include "pkcs11/key_base.h"
#include "runtime/pkcs11_types.h"

namespace r7k {

// The DER DigestInfo prefix of a digest mechanism (MD2, MD5, SHA-1, SHA-256, SHA-384, SHA-512);
// null for any other, with `length` 0.
const uint8_t* DigestInfoPrefix(CK_MECHANISM_TYPE digest, size_t& length);

class CSignOperation {
 public:
  enum class Kind { kSign, kSignRecover, kVerify, kVerifyRecover };

  // Checks the mechanism, the key (an RSA private key for signing, a public one for verifying,
  // with CKA_SIGN or CKA_VERIFY allowing it and a modulus of at least 11 bytes) and sets it up.
  static CK_RV Start(Kind kind, const CK_MECHANISM* mechanism, std::shared_ptr<CKeyBase> key,
                     std::unique_ptr<CSignOperation>& out);

  // The steps follow the output convention of the session; `done` tells the caller that the
  // operation is over. `hardwarePkcs` says that the token's mechanism table marks CKM_RSA_PKCS as
  // done by the token, which lets the data of a CKM_RSA_PKCS signature run to k bytes.
  CK_RV Sign(const uint8_t* data, size_t length, uint8_t* out, CK_ULONG* outLen, bool hardwarePkcs, bool& done);
  CK_RV Update(const uint8_t* data, size_t length, bool& done);
  CK_RV SignFinal(uint8_t* out, CK_ULONG* outLen, bool& done);
  CK_RV Verify(const uint8_t* data, size_t length, const uint8_t* signature, size_t signatureLength, bool& done);
  CK_RV VerifyFinal(const uint8_t* signature, size_t signatureLength, bool& done);
  CK_RV VerifyRecover(const uint8_t* signature, size_t signatureLength, uint8_t* out, CK_ULONG* outLen, bool& done);

  const std::shared_ptr<CKeyBase>& Key() const { return m_key; }
  CK_MECHANISM_TYPE Mechanism() const { return m_mechanism; }
  Kind GetKind() const { return m_kind; }

 private:
  CSignOperation() = default;

  // The PKCS#1 signature of a DigestInfo or of the caller's data.
  CK_RV SignBlock(const uint8_t* data, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done);
  CK_RV VerifyBlock(const uint8_t* data, size_t length, const uint8_t* signature, size_t signatureLength);
  // The DigestInfo of the running digest (which ends).
  CK_RV FinishDigest(SecureBytes& info);

  Kind m_kind = Kind::kSign;
  CK_MECHANISM_TYPE m_mechanism = 0;
  CK_MECHANISM_TYPE m_digestMechanism = 0;  // 0 for the bare RSA mechanisms
  size_t m_k = 0;
  std::shared_ptr<CKeyBase> m_key;
  std::unique_ptr<CDigestBase> m_digest;
};

}  // namespace r7k
