#pragma once
// One encryption or decryption under way in a session: the key it holds, its mechanism with the
// chaining value, and the bytes that wait for a whole block. Every step works on copies and keeps
// them only when it hands its output over, so a length query or a short buffer changes nothing and
// the call that follows produces exactly what one call would.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkcs11/attribute.h"
#include "pkcs11/key_base.h"
#include "runtime/pkcs11_types.h"

namespace r7k {

class CCipherOperation {
 public:
  // Checks the mechanism and the key (its type and CKA_ENCRYPT or CKA_DECRYPT) and sets the key up.
  // An object that `out` already holds (one that ended, see Release) is started again rather than
  // a new one made; on failure `out` is left as it was.
  static CK_RV Start(bool encrypt, const CK_MECHANISM* mechanism, std::shared_ptr<CKeyBase> key,
                     std::unique_ptr<CCipherOperation>& out);
  // Ends the operation for good: lets go of the key and wipes the bytes that waited for a block.
  void Release();

  // The three steps. Each answers the output convention: a null output gives the length and keeps
  // the operation, a short one the length and CKR_BUFFER_TOO_SMALL; `done` tells the caller that the
  // operation is over (any other outcome of a single-part or final step, or an error).
  CK_RV Single(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done);
  CK_RV Update(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done);
  CK_RV Final(uint8_t* out, CK_ULONG* outLen, bool& done);

  const std::shared_ptr<CKeyBase>& Key() const { return m_key; }
  CK_MECHANISM_TYPE Mechanism() const { return m_mechanism; }

  enum class Mode { kRsaPkcs, kRsaRaw, kEcb, kCbc, kStream };

 private:
  CCipherOperation() = default;

  // Runs the cipher over whole blocks (or the stream) with `iv` as the chaining value.
  CK_RV Crypt(uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length);
  CK_RV SingleDirect(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done);
  // Update straight into the caller's buffer, which has room for the `take` bytes produced.
  CK_RV UpdateDirect(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, size_t take);
  CK_RV RsaSingle(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done);
  // Hands `result` over by the output convention; `commit` runs when it was delivered.
  template <class Commit>
  CK_RV Deliver(const SecureBytes& result, uint8_t* out, CK_ULONG* outLen, bool final, bool& done, Commit commit);

  // The class of the key, found once at the start: the steps call it without asking again.
  enum class KeyKind : uint8_t { kOther, kDesFamily, kAes, kRc2, kTokenCipher, kRc4 };
  // The class of a key object; the class its key type makes is tried first (one cast as a rule).
  static KeyKind KindOf(CKeyBase& key, CK_KEY_TYPE keyType);

  bool m_encrypt = true;
  Mode m_mode = Mode::kEcb;
  KeyKind m_keyKind = KeyKind::kOther;
  bool m_padded = false;
  size_t m_block = 1;
  CK_MECHANISM_TYPE m_mechanism = 0;
  std::shared_ptr<CKeyBase> m_key;
  SecureBytes m_iv;
  SecureBytes m_pending;  // input that waits for a whole block
};

// The PKCS#5 padding of the padded mechanisms: 1..block bytes, each holding the count.
void AppendBlockPadding(SecureBytes& data, size_t block);
// Strips it; false when the padding is not a valid one.
bool StripBlockPadding(SecureBytes& data, size_t block);

}  // namespace r7k
