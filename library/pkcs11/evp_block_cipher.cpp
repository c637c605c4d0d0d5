#include "pkcs11/evp_block_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace r7k {

CEvpBlockCipher::~CEvpBlockCipher() { Reset(); }

void CEvpBlockCipher::Reset() {
  for (auto& row : m_ctx) {
    for (EVP_CIPHER_CTX*& ctx : row) {
      EVP_CIPHER_CTX_free(ctx);  // clears the key schedule
      ctx = nullptr;
    }
  }
  EVP_CIPHER_free(m_ecb);
  EVP_CIPHER_free(m_cbc);
  m_ecb = m_cbc = nullptr;
  m_key.clear();
  m_block = 0;
}

bool CEvpBlockCipher::SetKey(const char* ecbName, const char* cbcName, const uint8_t* key, size_t length) {
  Reset();
  if (key == nullptr || length == 0) return false;
  EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, ecbName, nullptr);
  EVP_CIPHER* cbc = EVP_CIPHER_fetch(nullptr, cbcName, nullptr);
  if (ecb == nullptr || cbc == nullptr || static_cast<size_t>(EVP_CIPHER_get_key_length(ecb)) != length ||
      static_cast<size_t>(EVP_CIPHER_get_key_length(cbc)) != length ||
      EVP_CIPHER_get_block_size(ecb) != EVP_CIPHER_get_block_size(cbc) || EVP_CIPHER_get_block_size(ecb) <= 1) {
    EVP_CIPHER_free(ecb);
    EVP_CIPHER_free(cbc);
    return false;
  }
  m_key.assign(key, key + length);
  m_ecb = ecb;
  m_cbc = cbc;
  m_block = static_cast<size_t>(EVP_CIPHER_get_block_size(ecb));
  return true;
}

CK_RV CEvpBlockCipher::Run(int mode, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length,
                           bool encrypt) {
  if (!IsSet()) return CKR_KEY_HANDLE_INVALID;
  if (length % m_block != 0) return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (length == 0) return CKR_OK;
  if (in == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
  EVP_CIPHER_CTX*& ctx = m_ctx[mode][encrypt ? 1 : 0];
  if (ctx == nullptr) {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return CKR_HOST_MEMORY;
    if (EVP_CipherInit_ex2(ctx, mode == 1 ? m_cbc : m_ecb, m_key.data(), iv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      ctx = nullptr;
      return CKR_FUNCTION_FAILED;
    }
  } else if (mode == 1 && EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  // Large inputs go in pieces the library's int length can carry.
  constexpr size_t kPiece = size_t{1} << 30;
  size_t done = 0;
  while (done < length) {
    const size_t n = std::min(kPiece, length - done);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      return CKR_FUNCTION_FAILED;
    }
    done += n;
  }
  return CKR_OK;
}

CK_RV CEvpBlockCipher::Ecb(const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  return Run(0, nullptr, in, out, length, encrypt);
}

CK_RV CEvpBlockCipher::Cbc(uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  if (iv == nullptr) return CKR_ARGUMENTS_BAD;
  if (!IsSet()) return CKR_KEY_HANDLE_INVALID;
  // The next IV is the last cipher block: the output's when encrypting, the input's when
  // decrypting (kept before `out` may overwrite it).
  uint8_t next[EVP_MAX_BLOCK_LENGTH];
  if (!encrypt && length >= m_block && length % m_block == 0 && in != nullptr) {
    std::memcpy(next, in + length - m_block, m_block);
  }
  const CK_RV rv = Run(1, iv, in, out, length, encrypt);
  if (rv == CKR_OK && length != 0) std::memcpy(iv, encrypt ? out + length - m_block : next, m_block);
  OPENSSL_cleanse(next, sizeof next);
  return rv;
}

}  // namespace r7k
