/*
 * Runs the block, stream and RSA ciphers of a session's encrypt or decrypt operation. Start maps
 * the mechanism through the kMechanisms table to a mode, a padding flag and a key type, checks the
 * key, and stores the block size, the IV and the key's class. Single, Update and Final then feed
 * data through Crypt, which dispatches on that class. Update keeps the bytes short of a block in
 * m_pending and carries the chaining value in m_iv, while Final pads or strips the last block.
 * Fast paths write into the caller's buffer; the fallbacks build results in SecureBytes copies and
 * commit state only through Deliver.
 */
#include "pkcs11/cipher_operation.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pkcs11/des_key_objects.h"
#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/secret_key_objects.h"
#include "pkcs11/token_cipher_keys.h"
#include "runtime/pkcs1.h"

namespace r7k {

namespace {

// One row per supported mechanism: the mode it runs, whether it uses PKCS#5 block padding, and the
// only key type it accepts.
struct MechanismInfo {
  CK_MECHANISM_TYPE type;
  CCipherOperation::Mode mode;
  bool padded;
  CK_KEY_TYPE keyType;
};

// Searched linearly by FindMechanism; Start rejects a mechanism absent from the table as invalid.
constexpr MechanismInfo kMechanisms[] = {
    {CKM_RSA_PKCS, CCipherOperation::Mode::kRsaPkcs, false, CKK_RSA},
    {CKM_RSA_X_509, CCipherOperation::Mode::kRsaRaw, false, CKK_RSA},
    {CKM_DES_ECB, CCipherOperation::Mode::kEcb, false, CKK_DES},
    {CKM_DES_CBC, CCipherOperation::Mode::kCbc, false, CKK_DES},
    {CKM_DES_CBC_PAD, CCipherOperation::Mode::kCbc, true, CKK_DES},
    {CKM_DES3_ECB, CCipherOperation::Mode::kEcb, false, CKK_DES3},
    {CKM_DES3_CBC, CCipherOperation::Mode::kCbc, false, CKK_DES3},
    {CKM_DES3_CBC_PAD, CCipherOperation::Mode::kCbc, true, CKK_DES3},
    {CKM_AES_ECB, CCipherOperation::Mode::kEcb, false, CKK_AES},
    {CKM_AES_CBC, CCipherOperation::Mode::kCbc, false, CKK_AES},
    {CKM_AES_CBC_PAD, CCipherOperation::Mode::kCbc, true, CKK_AES},
    {CKM_RC2_ECB, CCipherOperation::Mode::kEcb, false, CKK_RC2},
    {CKM_RC2_CBC, CCipherOperation::Mode::kCbc, false, CKK_RC2},
    {CKM_RC2_CBC_PAD, CCipherOperation::Mode::kCbc, true, CKK_RC2},
    {CKM_RC4, CCipherOperation::Mode::kStream, false, CKK_RC4},
    {CKM_TOKEN_CIPHER16_ECB, CCipherOperation::Mode::kEcb, false, CKK_TOKEN_CIPHER16},
    {CKM_TOKEN_CIPHER16_CBC, CCipherOperation::Mode::kCbc, false, CKK_TOKEN_CIPHER16},
    {CKM_TOKEN_CIPHER16_CBC_PAD, CCipherOperation::Mode::kCbc, true, CKK_TOKEN_CIPHER16},
    {CKM_TOKEN_CIPHER32_ECB, CCipherOperation::Mode::kEcb, false, CKK_TOKEN_CIPHER32},
    {CKM_TOKEN_CIPHER32_CBC, CCipherOperation::Mode::kCbc, false, CKK_TOKEN_CIPHER32},
    {CKM_TOKEN_CIPHER32_CBC_PAD, CCipherOperation::Mode::kCbc, true, CKK_TOKEN_CIPHER32},
};

// The chaining value of a step, on the stack: a copy of the operation's IV (none for ECB and the
// stream), kept by the operation only when the step hands its output over.
constexpr size_t kMaxBlock = 32;
// The copy is zero-filled past the IV and cut at kMaxBlock bytes; Start rejects CBC with a longer
// block, so a CBC IV always fits whole.
struct ChainValue {
  explicit ChainValue(const SecureBytes& iv) {
    if (!iv.empty()) std::memcpy(data, iv.data(), std::min(iv.size(), sizeof data));
  }
  uint8_t data[kMaxBlock] = {};
};

const MechanismInfo* FindMechanism(CK_MECHANISM_TYPE type) {
  for (const MechanismInfo& m : kMechanisms)
    if (m.type == type) return &m;
  return nullptr;
}

}  // namespace

// The count is always 1..block, so input already on a block edge gets a whole extra block: with
// block 8, 13 bytes get three bytes of 3, and 16 bytes get eight bytes of 8.
void AppendBlockPadding(SecureBytes& data, size_t block) {
  const size_t pad = block - data.size() % block;
  data.insert(data.end(), pad, static_cast<uint8_t>(pad));
}

// Rejects empty or ragged input and a last byte of 0 or above the block size, and every one of the
// last pad bytes must equal that count before the data is shortened; with block 8, a tail of five
// 05 bytes drops five bytes.
bool StripBlockPadding(SecureBytes& data, size_t block) {
  if (data.empty() || data.size() % block != 0) return false;
  const uint8_t pad = data.back();
  if (pad == 0 || pad > block) return false;
  for (size_t i = data.size() - pad; i < data.size(); ++i)
    if (data[i] != pad) return false;
  data.resize(data.size() - pad);
  return true;
}

CCipherOperation::KeyKind CCipherOperation::KindOf(CKeyBase& key, CK_KEY_TYPE keyType) {
  using Kind = KeyKind;
  switch (keyType) {
    case CKK_DES:
    case CKK_DES3:
      if (dynamic_cast<CDesFamilyBase*>(&key) != nullptr) return Kind::kDesFamily;
      break;
    case CKK_AES:
      if (dynamic_cast<CAesObject*>(&key) != nullptr) return Kind::kAes;
      break;
    case CKK_RC2:
      if (dynamic_cast<CRc2Object*>(&key) != nullptr) return Kind::kRc2;
      break;
    case CKK_TOKEN_CIPHER16:
    case CKK_TOKEN_CIPHER32:
      if (dynamic_cast<CTokenCipherKeyBase*>(&key) != nullptr) return Kind::kTokenCipher;
      break;
    case CKK_RC4:
      if (dynamic_cast<CRc4Object*>(&key) != nullptr) return Kind::kRc4;
      break;
    default: break;
  }
  // When the key type names no class, or the object is of another class, the casts are tried in a
  // fixed order and the first match wins; kOther makes Crypt refuse the key.
  if (dynamic_cast<CDesFamilyBase*>(&key) != nullptr) return Kind::kDesFamily;
  if (dynamic_cast<CAesObject*>(&key) != nullptr) return Kind::kAes;
  if (dynamic_cast<CRc2Object*>(&key) != nullptr) return Kind::kRc2;
  if (dynamic_cast<CTokenCipherKeyBase*>(&key) != nullptr) return Kind::kTokenCipher;
  if (dynamic_cast<CRc4Object*>(&key) != nullptr) return Kind::kRc4;
  return Kind::kOther;
}

CK_RV CCipherOperation::Start(bool encrypt, const CK_MECHANISM* mechanism, std::shared_ptr<CKeyBase> key,
                              std::unique_ptr<CCipherOperation>& out) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!key) return CKR_KEY_HANDLE_INVALID;
  const MechanismInfo* info = FindMechanism(mechanism->mechanism);
  if (info == nullptr) return CKR_MECHANISM_INVALID;
  // A key without CKA_KEY_TYPE gives an empty optional, which never equals the table's type, so it
  // fails as inconsistent.
  const std::optional<CK_ULONG> keyType = key->GetUlong(CKA_KEY_TYPE);
  if (keyType != info->keyType) return CKR_KEY_TYPE_INCONSISTENT;
  const CK_OBJECT_CLASS cls = key->GetClass();
  if (info->keyType == CKK_RSA) {
    // Encryption with the public key, decryption with the private key.
    if (cls != (encrypt ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY)) return CKR_KEY_TYPE_INCONSISTENT;
  } else if (cls != CKO_SECRET_KEY) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const CAttribute* allowed = key->FindAttribute(encrypt ? CKA_ENCRYPT : CKA_DECRYPT);
  // A missing CKA_ENCRYPT or CKA_DECRYPT does not forbid the use; only an explicit false does.
  if (allowed != nullptr && allowed->GetByte() == uint8_t{CK_FALSE}) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (CK_RV rv = key->SetupKey(mechanism); rv != CKR_OK) return rv;

  size_t block = 1;
  const uint8_t* iv = nullptr;
  if (info->keyType == CKK_RSA) {
    auto* rsa = dynamic_cast<CRsaKeyBase*>(key.get());
    if (rsa == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
    // PKCS#1 type 2 padding takes 11 bytes, so a shorter modulus leaves no room; for RSA the block
    // is the modulus length k in bytes.
    if (rsa->GetModulusLength() < 11) return CKR_KEY_SIZE_RANGE;
    block = rsa->GetModulusLength();
  } else {
    CK_ULONG keyBlock = 0;
    if (CK_RV rv = key->GetBlockSize(&keyBlock); rv != CKR_OK) return rv;
    if (keyBlock == 0) return CKR_MECHANISM_INVALID;
    block = keyBlock;
    if (info->mode == Mode::kCbc) {
      // The IV is the parameter; the RC2 mechanisms carry it behind their effective bits.
      const uint8_t* param = static_cast<const uint8_t*>(mechanism->pParameter);
      // With AES CBC and a 16 byte block, the parameter must hold at least 16 bytes; for RC2 the
      // IV starts at its offset inside Rc2CbcParams, and the length must cover that offset too.
      size_t offset = info->keyType == CKK_RC2 ? offsetof(Rc2CbcParams, iv) : 0;
      if (param == nullptr || mechanism->ulParameterLen < offset + block) return CKR_MECHANISM_PARAM_INVALID;
      iv = param + offset;
    }
    // ChainValue and the stack buffers of the direct paths hold at most kMaxBlock bytes.
    if (info->mode == Mode::kCbc && block > kMaxBlock) return CKR_MECHANISM_INVALID;
    // RC4 works on any length, so its block is 1 whatever the key reports.
    if (info->mode == Mode::kStream) block = 1;
    if (info->mode != Mode::kStream && block == 1) return CKR_MECHANISM_INVALID;  // feedback modes
  }
  // A new object is allocated only when out is empty; an allocation failure leaves out empty.
  if (!out) {
    out.reset(new (std::nothrow) CCipherOperation);
    if (!out) return CKR_HOST_MEMORY;
  }
  CCipherOperation& op = *out;
  // Release wipes any bytes a finished run left waiting before the object is reused.
  op.Release();
  op.m_encrypt = encrypt;
  op.m_mode = info->mode;
  op.m_padded = info->padded;
  op.m_mechanism = info->type;
  op.m_block = block;
  if (iv != nullptr) {
    // Only the first block bytes of the parameter become the IV; ECB and the stream keep none.
    op.m_iv.assign(iv, iv + block);
  } else {
    op.m_iv.clear();
  }
  op.m_keyKind = KindOf(*key, info->keyType);
  op.m_key = std::move(key);
  return CKR_OK;
}

void CCipherOperation::Release() {
  m_key.reset();
  if (!m_pending.empty()) WipingAllocatorBase::Wipe(m_pending.data(), m_pending.size());
  m_pending.clear();
}

CK_RV CCipherOperation::Crypt(uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length) {
  // Zero bytes succeed without touching the key or the chaining value.
  if (length == 0) return CKR_OK;
  if (m_mode == Mode::kStream) {
    // The stream runs only on an RC4 object; a stream mechanism whose key has another class is
    // refused.
    return m_keyKind == KeyKind::kRc4 ? static_cast<CRc4Object&>(*m_key).Crypt(in, out, length)
                                      : CKR_KEY_TYPE_INCONSISTENT;
  }
  // One generic lambda serves each block key class; ECB ignores iv, and CBC hands the caller's
  // copy of it to the key.
  auto block = [&](auto& k) -> CK_RV {
    if (m_mode == Mode::kEcb) return m_encrypt ? k.EncryptEcb(in, out, length) : k.DecryptEcb(in, out, length);
    return m_encrypt ? k.EncryptCbc(iv, in, out, length) : k.DecryptCbc(iv, in, out, length);
  };
  switch (m_keyKind) {
    case KeyKind::kDesFamily: return block(static_cast<CDesFamilyBase&>(*m_key));
    case KeyKind::kAes: return block(static_cast<CAesObject&>(*m_key));
    case KeyKind::kRc2: return block(static_cast<CRc2Object&>(*m_key));
    case KeyKind::kTokenCipher: return block(static_cast<CTokenCipherKeyBase&>(*m_key));
    default: return CKR_KEY_TYPE_INCONSISTENT;
  }
}

template <class Commit>
CK_RV CCipherOperation::Deliver(const SecureBytes& result, uint8_t* out, CK_ULONG* outLen, bool final, bool& done,
                                Commit commit) {
  // The capacity is read before outLen is overwritten with the needed length, so the caller always
  // learns the full size. A null out or a short buffer returns before commit and leaves done
  // untouched.
  const CK_ULONG capacity = *outLen;
  *outLen = result.size();
  if (out == nullptr) return CKR_OK;
  if (capacity < result.size()) return CKR_BUFFER_TOO_SMALL;
  if (!result.empty()) std::memcpy(out, result.data(), result.size());
  commit();
  done = final;
  return CKR_OK;
}

CK_RV CCipherOperation::RsaSingle(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done) {
  const size_t k = m_block;
  // Every RSA outcome except a length query or a short buffer ends the operation, a successful
  // encryption included.
  auto fail = [&](CK_RV rv) {
    done = true;
    return rv;
  };
  if (m_encrypt) {
    auto* pub = dynamic_cast<CRsaPublicKeyObject*>(m_key.get());
    if (pub == nullptr) return fail(CKR_KEY_TYPE_INCONSISTENT);
    // With k = 128, a PKCS#1 block takes at most 117 bytes of data; raw RSA takes up to k.
    if (m_mode == Mode::kRsaPkcs && length > k - 11) return fail(CKR_DATA_LEN_RANGE);
    if (m_mode == Mode::kRsaRaw && length > k) return fail(CKR_DATA_LEN_RANGE);
    // The length is known before anything is computed: a query draws no random padding.
    if (out == nullptr || *outLen < k) {
      *outLen = k;
      return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
    }
    SecureBytes block(k);
    const uint8_t* input = in;
    size_t inputLength = length;
    if (m_mode == Mode::kRsaPkcs) {
      if (!Pkcs1PadType2(block.data(), k, in, length)) return fail(CKR_FUNCTION_FAILED);
      input = block.data();
      inputLength = k;
    }
    size_t produced = k;
    // produced starts as the room available, k, and the key reports how much it wrote.
    CK_RV rv = pub->EncryptRaw(input, inputLength, out, &produced);
    *outLen = produced;
    return fail(rv);
  }
  auto* priv = dynamic_cast<CRsaPrivateKeyObject*>(m_key.get());
  if (priv == nullptr) return fail(CKR_KEY_TYPE_INCONSISTENT);
  if (length != k) return fail(CKR_ENCRYPTED_DATA_LEN_RANGE);
  if (out == nullptr) {
    // The plain text is at most k bytes (k - 11 after the padding); the exact length needs the key.
    *outLen = m_mode == Mode::kRsaPkcs ? k - 11 : k;
    return CKR_OK;
  }
  SecureBytes block(k);
  size_t produced = k;
  if (CK_RV rv = priv->Decrypt(in, length, block.data(), &produced); rv != CKR_OK) return fail(rv);
  SecureBytes result;
  if (m_mode == Mode::kRsaPkcs) {
    // A proper type 2 block fills all k bytes and starts with a zero byte; the unpadding reads the
    // remaining k - 1 bytes.
    if (produced != k || block[0] != 0) return fail(CKR_ENCRYPTED_DATA_INVALID);
    SecureBytes plain(k);
    const int64_t n = Pkcs1UnpadType2(plain.data(), plain.size(), block.data() + 1, k - 1, k);
    // A negative count from the unpadding marks a bad block.
    if (n < 0) return fail(CKR_ENCRYPTED_DATA_INVALID);
    result.assign(plain.begin(), plain.begin() + n);
  } else {
    result.assign(block.begin(), block.begin() + produced);
  }
  // The exact plain-text length is known only after decryption, so Deliver reports a buffer too
  // short for it after the key has run.
  return Deliver(result, out, outLen, true, done, [] {});
}

CK_RV CCipherOperation::Single(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done) {
  done = false;
  if (outLen == nullptr || (in == nullptr && length != 0)) {
    done = true;
    return CKR_ARGUMENTS_BAD;
  }
  if (m_mode == Mode::kRsaPkcs || m_mode == Mode::kRsaRaw) return RsaSingle(in, length, out, outLen, done);
  // The direct path needs nothing waiting from earlier Update calls, a real buffer, and no padding
  // to strip, since stripping changes the length after the output is written.
  if (m_pending.empty() && out != nullptr && !(m_padded && !m_encrypt))
    return SingleDirect(in, length, out, outLen, done);
  SecureBytes data(m_pending);
  data.insert(data.end(), in, in + length);
  const bool paddedEncrypt = m_padded && m_encrypt;
  if (paddedEncrypt) AppendBlockPadding(data, m_block);
  // Unpadded data must fill whole blocks; a padded decryption of nothing is refused because it
  // holds no padding block.
  if (data.size() % m_block != 0 || (m_padded && !m_encrypt && data.empty())) {
    done = true;
    return m_encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  // A query answers the length without running the cipher (decryption with padding: at most it).
  if (out == nullptr && !(m_padded && !m_encrypt)) {
    *outLen = data.size();
    return CKR_OK;
  }
  // A padded decryption skips this check because its result is shorter than the data; Deliver
  // checks the room after the padding is stripped.
  if (out != nullptr && *outLen < data.size() && !(m_padded && !m_encrypt)) {
    *outLen = data.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (out == nullptr) {
    *outLen = data.size();
    return CKR_OK;
  }
  SecureBytes result(data.size());
  // The cipher runs on a copy of the chaining value, so m_iv itself is not changed.
  SecureBytes iv(m_iv);
  if (CK_RV rv = Crypt(iv.data(), data.data(), result.data(), data.size()); rv != CKR_OK) {
    done = true;
    return rv;
  }
  if (m_padded && !m_encrypt && !StripBlockPadding(result, m_block)) {
    done = true;
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  return Deliver(result, out, outLen, true, done, [] {});
}

CK_RV CCipherOperation::SingleDirect(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done) {
  // The output goes straight into the caller's buffer: no copy of the data is made.
  const bool padded = m_padded && m_encrypt;
  // With block 16 and 20 bytes, whole is 16; unpadded this fails, and padded it needs 32 bytes of
  // output.
  const size_t whole = length - length % m_block;
  if (!padded && whole != length) {
    done = true;
    return m_encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  const size_t needed = padded ? whole + m_block : length;
  if (*outLen < needed) {
    *outLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  // The short-buffer return above leaves done false so the caller can retry; past this point the
  // operation ends on any outcome.
  done = true;
  ChainValue iv(m_iv);
  // The same chaining copy carries into the padded last block, so CBC chains across both runs.
  if (CK_RV rv = Crypt(iv.data, in, out, whole); rv != CKR_OK) return rv;
  if (padded) {
    uint8_t last[kMaxBlock];
    const size_t rest = length - whole;
    if (rest != 0) std::memcpy(last, in + whole, rest);
    // The tail is filled with the pad count: 4 bytes left in a 16 byte block get twelve bytes of
    // 12, and no tail gives a whole block of 16s.
    std::memset(last + rest, static_cast<int>(m_block - rest), m_block - rest);
    const CK_RV rv = Crypt(iv.data, last, out + whole, m_block);
    // The stack copy of the plain tail is wiped whether or not the cipher succeeded.
    WipingAllocatorBase::Wipe(last, sizeof last);
    if (rv != CKR_OK) return rv;
  }
  *outLen = needed;
  return CKR_OK;
}

CK_RV CCipherOperation::UpdateDirect(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, size_t take) {
  const size_t pending = m_pending.size();
  if (take == 0) {
    // Nothing to produce yet: the bytes wait with the others.
    m_pending.insert(m_pending.end(), in, in + length);
    *outLen = 0;
    return CKR_OK;
  }
  // The bytes behind the last block produced wait for the next call (taken before the output may
  // overwrite them).
  const size_t fromInput = take - pending;
  // With block 16, 5 bytes waiting and 30 new bytes, take is 32 and fromInput is 27, so the last 3
  // bytes wait.
  SecureBytes rest(in + fromInput, in + length);
  ChainValue iv(m_iv);
  CK_RV rv = CKR_OK;
  size_t produced = 0;
  if (pending != 0) {
    // The first block joins the bytes kept from the last call and the head of this one.
    uint8_t first[kMaxBlock];
    std::memcpy(first, m_pending.data(), pending);
    std::memcpy(first + pending, in, m_block - pending);
    rv = Crypt(iv.data, first, out, m_block);
    WipingAllocatorBase::Wipe(first, sizeof first);
    produced = m_block;
  }
  // The rest starts after the head the first block used: 11 bytes in that example, with the
  // remaining 16 bytes going to out + 16. A whole block held back (pending equal to the block)
  // uses no head bytes.
  if (rv == CKR_OK) rv = Crypt(iv.data, in + (produced - pending), out + produced, take - produced);
  if (rv != CKR_OK) return rv;
  *outLen = take;
  // State changes only after both runs succeed, and the chaining value left in the copy becomes
  // m_iv.
  m_iv.assign(iv.data, iv.data + m_iv.size());
  m_pending.swap(rest);
  return CKR_OK;
}

CK_RV CCipherOperation::Update(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done) {
  done = false;
  if (outLen == nullptr || (in == nullptr && length != 0)) {
    done = true;
    return CKR_ARGUMENTS_BAD;
  }
  if (m_mode == Mode::kRsaPkcs || m_mode == Mode::kRsaRaw) {
    // RSA has no multi-part form.
    done = true;
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  const size_t total = m_pending.size() + length;
  // With block 8, 3 bytes waiting and 13 new bytes, total and take are both 16; a padded
  // decryption takes 8 and keeps the last block back.
  size_t take = total - total % m_block;
  // A padded decryption keeps the last whole block back: it may carry the padding.
  if (m_padded && !m_encrypt && take != 0 && take == total) take -= m_block;
  // A null or short buffer only reports take; nothing is consumed, so a retry sees the same
  // waiting bytes.
  if (out == nullptr || *outLen < take) {
    *outLen = take;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
  // Straight into the caller's buffer unless it overlaps the input other than exactly in place.
  const bool overlaps =
      length != 0 && take != 0 && in < out + take && out < in + length && !(in == out && m_pending.empty());
  // UpdateDirect needs the block to fit its stack buffer and at most one block waiting; otherwise
  // the copying path below runs.
  if (!overlaps && m_block <= kMaxBlock && m_pending.size() <= m_block) {
    const CK_RV rv = UpdateDirect(in, length, out, outLen, take);
    done = rv != CKR_OK;
    return rv;
  }
  // The copying path builds the output in result and commits the new chaining value and the
  // waiting bytes only when Deliver has written them out.
  SecureBytes data(m_pending);
  data.insert(data.end(), in, in + length);
  SecureBytes result(take);
  SecureBytes iv(m_iv);
  if (CK_RV rv = Crypt(iv.data(), data.data(), result.data(), take); rv != CKR_OK) {
    done = true;
    return rv;
  }
  return Deliver(result, out, outLen, false, done, [&] {
    m_iv.swap(iv);
    m_pending.assign(data.begin() + take, data.end());
  });
}

CK_RV CCipherOperation::Final(uint8_t* out, CK_ULONG* outLen, bool& done) {
  done = false;
  if (outLen == nullptr) {
    done = true;
    return CKR_ARGUMENTS_BAD;
  }
  if (m_mode == Mode::kRsaPkcs || m_mode == Mode::kRsaRaw) {
    done = true;
    return CKR_FUNCTION_NOT_SUPPORTED;
  }
  SecureBytes data(m_pending);
  // Unpadded modes and the stream end here: bytes still waiting mean the total was not whole
  // blocks.
  if (!m_padded || m_mode == Mode::kStream) {
    done = true;
    if (!data.empty()) return m_encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    *outLen = 0;
    return CKR_OK;
  }
  // Encryption pads whatever waits, up to a full block of padding; decryption needs exactly the
  // one block Update held back.
  if (m_encrypt) {
    AppendBlockPadding(data, m_block);
  } else if (data.size() != m_block) {
    done = true;
    return CKR_DATA_LEN_RANGE;
  }
  if (out == nullptr) {
    *outLen = data.size();  // decryption: at most a block
    return CKR_OK;
  }
  // Only encryption knows its exact length beforehand; Deliver checks a decryption's room after
  // the padding is stripped.
  if (m_encrypt && *outLen < data.size()) {
    *outLen = data.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  SecureBytes result(data.size());
  SecureBytes iv(m_iv);
  if (CK_RV rv = Crypt(iv.data(), data.data(), result.data(), data.size()); rv != CKR_OK) {
    done = true;
    return rv;
  }
  if (!m_encrypt && !StripBlockPadding(result, m_block)) {
    done = true;
    return CKR_ENCRYPTED_DATA_LEN_RANGE;  // a bad padding
  }
  return Deliver(result, out, outLen, true, done, [] {});
}

}  // namespace r7k
