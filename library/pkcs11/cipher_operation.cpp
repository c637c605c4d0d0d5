#include "pkcs11/cipher_operation.h"

#include <cstring>

#include "pkcs11/des_key_objects.h"
#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/secret_key_objects.h"
#include "pkcs11/token_cipher_keys.h"
#include "runtime/pkcs1.h"

namespace r7k {

namespace {

struct MechanismInfo {
  CK_MECHANISM_TYPE type;
  CCipherOperation::Mode mode;
  bool padded;
  CK_KEY_TYPE keyType;
};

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

const MechanismInfo* FindMechanism(CK_MECHANISM_TYPE type) {
  for (const MechanismInfo& m : kMechanisms)
    if (m.type == type) return &m;
  return nullptr;
}

// The block operations of the symmetric key classes, whichever class the key is.
template <class F>
CK_RV WithBlockCipher(CKeyBase& key, F f) {
  if (auto* k = dynamic_cast<CDesFamilyBase*>(&key)) return f(*k);
  if (auto* k = dynamic_cast<CAesObject*>(&key)) return f(*k);
  if (auto* k = dynamic_cast<CRc2Object*>(&key)) return f(*k);
  if (auto* k = dynamic_cast<CTokenCipherKeyBase*>(&key)) return f(*k);
  return CKR_KEY_TYPE_INCONSISTENT;
}

}  // namespace

void AppendBlockPadding(SecureBytes& data, size_t block) {
  const size_t pad = block - data.size() % block;
  data.insert(data.end(), pad, static_cast<uint8_t>(pad));
}

bool StripBlockPadding(SecureBytes& data, size_t block) {
  if (data.empty() || data.size() % block != 0) return false;
  const uint8_t pad = data.back();
  if (pad == 0 || pad > block) return false;
  for (size_t i = data.size() - pad; i < data.size(); ++i)
    if (data[i] != pad) return false;
  data.resize(data.size() - pad);
  return true;
}

CK_RV CCipherOperation::Start(bool encrypt, const CK_MECHANISM* mechanism, std::shared_ptr<CKeyBase> key,
                              std::unique_ptr<CCipherOperation>& out) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!key) return CKR_KEY_HANDLE_INVALID;
  const MechanismInfo* info = FindMechanism(mechanism->mechanism);
  if (info == nullptr) return CKR_MECHANISM_INVALID;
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
  if (allowed != nullptr && allowed->GetByte() == uint8_t{CK_FALSE}) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (CK_RV rv = key->SetupKey(mechanism); rv != CKR_OK) return rv;

  std::unique_ptr<CCipherOperation> op(new CCipherOperation);
  op->m_encrypt = encrypt;
  op->m_mode = info->mode;
  op->m_padded = info->padded;
  op->m_mechanism = info->type;
  if (info->keyType == CKK_RSA) {
    auto* rsa = dynamic_cast<CRsaKeyBase*>(key.get());
    if (rsa == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
    if (rsa->GetModulusLength() < 11) return CKR_KEY_SIZE_RANGE;
    op->m_block = rsa->GetModulusLength();
  } else {
    CK_ULONG block = 0;
    if (CK_RV rv = key->GetBlockSize(&block); rv != CKR_OK) return rv;
    if (block == 0) return CKR_MECHANISM_INVALID;
    op->m_block = block;
    if (info->mode == Mode::kCbc) {
      // The IV is the parameter; the RC2 mechanisms carry it behind their effective bits.
      const uint8_t* param = static_cast<const uint8_t*>(mechanism->pParameter);
      size_t offset = info->keyType == CKK_RC2 ? offsetof(Rc2CbcParams, iv) : 0;
      if (param == nullptr || mechanism->ulParameterLen < offset + block) return CKR_MECHANISM_PARAM_INVALID;
      op->m_iv.assign(param + offset, param + offset + block);
    }
    if (info->mode == Mode::kStream) op->m_block = 1;
    if (info->mode != Mode::kStream && op->m_block == 1) return CKR_MECHANISM_INVALID;  // feedback modes
  }
  op->m_key = std::move(key);
  out = std::move(op);
  return CKR_OK;
}

CK_RV CCipherOperation::Crypt(uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length) {
  if (length == 0) return CKR_OK;
  if (m_mode == Mode::kStream) {
    auto* rc4 = dynamic_cast<CRc4Object*>(m_key.get());
    return rc4 != nullptr ? rc4->Crypt(in, out, length) : CKR_KEY_TYPE_INCONSISTENT;
  }
  return WithBlockCipher(*m_key, [&](auto& k) -> CK_RV {
    if (m_mode == Mode::kEcb) return m_encrypt ? k.EncryptEcb(in, out, length) : k.DecryptEcb(in, out, length);
    return m_encrypt ? k.EncryptCbc(iv, in, out, length) : k.DecryptCbc(iv, in, out, length);
  });
}

template <class Commit>
CK_RV CCipherOperation::Deliver(const SecureBytes& result, uint8_t* out, CK_ULONG* outLen, bool final, bool& done,
                                Commit commit) {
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
  auto fail = [&](CK_RV rv) {
    done = true;
    return rv;
  };
  if (m_encrypt) {
    auto* pub = dynamic_cast<CRsaPublicKeyObject*>(m_key.get());
    if (pub == nullptr) return fail(CKR_KEY_TYPE_INCONSISTENT);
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
    if (produced != k || block[0] != 0) return fail(CKR_ENCRYPTED_DATA_INVALID);
    SecureBytes plain(k);
    const int64_t n = Pkcs1UnpadType2(plain.data(), plain.size(), block.data() + 1, k - 1, k);
    if (n < 0) return fail(CKR_ENCRYPTED_DATA_INVALID);
    result.assign(plain.begin(), plain.begin() + n);
  } else {
    result.assign(block.begin(), block.begin() + produced);
  }
  return Deliver(result, out, outLen, true, done, [] {});
}

CK_RV CCipherOperation::Single(const uint8_t* in, size_t length, uint8_t* out, CK_ULONG* outLen, bool& done) {
  done = false;
  if (outLen == nullptr || (in == nullptr && length != 0)) {
    done = true;
    return CKR_ARGUMENTS_BAD;
  }
  if (m_mode == Mode::kRsaPkcs || m_mode == Mode::kRsaRaw) return RsaSingle(in, length, out, outLen, done);
  if (m_pending.empty() && out != nullptr && !(m_padded && !m_encrypt)) return SingleDirect(in, length, out, outLen, done);
  SecureBytes data(m_pending);
  data.insert(data.end(), in, in + length);
  const bool paddedEncrypt = m_padded && m_encrypt;
  if (paddedEncrypt) AppendBlockPadding(data, m_block);
  if (data.size() % m_block != 0 || (m_padded && !m_encrypt && data.empty())) {
    done = true;
    return m_encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  // A query answers the length without running the cipher (decryption with padding: at most it).
  if (out == nullptr && !(m_padded && !m_encrypt)) {
    *outLen = data.size();
    return CKR_OK;
  }
  if (out != nullptr && *outLen < data.size() && !(m_padded && !m_encrypt)) {
    *outLen = data.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (out == nullptr) {
    *outLen = data.size();
    return CKR_OK;
  }
  SecureBytes result(data.size());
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
  done = true;
  SecureBytes iv(m_iv);
  if (CK_RV rv = Crypt(iv.data(), in, out, whole); rv != CKR_OK) return rv;
  if (padded) {
    SecureBytes last(in + whole, in + length);
    AppendBlockPadding(last, m_block);
    if (CK_RV rv = Crypt(iv.data(), last.data(), out + whole, m_block); rv != CKR_OK) return rv;
  }
  *outLen = needed;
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
  SecureBytes data(m_pending);
  data.insert(data.end(), in, in + length);
  size_t take = data.size() - data.size() % m_block;
  // A padded decryption keeps the last whole block back: it may carry the padding.
  if (m_padded && !m_encrypt && take != 0 && take == data.size()) take -= m_block;
  if (out == nullptr || *outLen < take) {
    *outLen = take;
    return out == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
  }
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
  if (!m_padded || m_mode == Mode::kStream) {
    done = true;
    if (!data.empty()) return m_encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    *outLen = 0;
    return CKR_OK;
  }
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
