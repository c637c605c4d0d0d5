#include "pkcs11/evp_block_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

namespace r7k {

namespace {

// The ciphers the keys use, each fetched on first use and kept for the life of the process (as the
// digests are): a fetch by name costs more than encrypting a few blocks. Null for other names.
const EVP_CIPHER* FetchCipher(const char* name) {
  static constexpr const char* kNames[] = {"AES-128-ECB", "AES-128-CBC", "AES-192-ECB",  "AES-192-CBC",
                                           "AES-256-ECB", "AES-256-CBC", "DES-EDE3-ECB", "DES-EDE3-CBC"};
  static std::atomic<EVP_CIPHER*> fetched[std::size(kNames)];
  if (name == nullptr) return nullptr;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (std::strcmp(name, kNames[i]) != 0) continue;
    EVP_CIPHER* known = fetched[i].load(std::memory_order_acquire);
    if (known != nullptr) return known;
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (cipher == nullptr) return nullptr;
    if (fetched[i].compare_exchange_strong(known, cipher, std::memory_order_acq_rel)) return cipher;
    EVP_CIPHER_free(cipher);  // another thread fetched it first
    return known;
  }
  return nullptr;
}

}  // namespace

CEvpBlockCipher::~CEvpBlockCipher() { Reset(); }

void CEvpBlockCipher::Reset() {
  for (auto& row : m_ctx) {
    for (Context& c : row) {
      EVP_CIPHER_CTX_free(c.ctx);  // clears the key schedule
      c = Context{};
    }
  }
  m_ecb = m_cbc = nullptr;
  m_ecbName.clear();
  m_cbcName.clear();
  SecureBytes().swap(m_key);
  m_block = 0;
}

bool CEvpBlockCipher::SetKey(const char* ecbName, const char* cbcName, const uint8_t* key, size_t length) {
  // The same ciphers and key again (an operation starting again with its key): nothing to check
  // or fetch, and the contexts keep their key schedules.
  if (IsSet() && ecbName != nullptr && cbcName != nullptr && key != nullptr && m_ecbName == ecbName &&
      m_cbcName == cbcName && m_key.size() == length && CRYPTO_memcmp(m_key.data(), key, length) == 0) {
    return true;
  }
  const EVP_CIPHER* ecb = FetchCipher(ecbName);
  const EVP_CIPHER* cbc = FetchCipher(cbcName);
  if (key == nullptr || length == 0 || ecb == nullptr || cbc == nullptr ||
      static_cast<size_t>(EVP_CIPHER_get_key_length(ecb)) != length ||
      static_cast<size_t>(EVP_CIPHER_get_key_length(cbc)) != length ||
      EVP_CIPHER_get_block_size(ecb) != EVP_CIPHER_get_block_size(cbc) || EVP_CIPHER_get_block_size(ecb) <= 1 ||
      static_cast<size_t>(EVP_CIPHER_get_block_size(ecb)) > sizeof(Context::chain)) {
    Reset();
    return false;
  }
  // The same key again: the contexts keep their key schedules.
  if (ecb == m_ecb && cbc == m_cbc && m_key.size() == length && CRYPTO_memcmp(m_key.data(), key, length) == 0) {
    return true;
  }
  // Another key: the old schedules are cleared now, the contexts keyed again at their next use.
  for (auto& row : m_ctx) {
    for (Context& c : row) {
      if (c.ctx != nullptr) EVP_CIPHER_CTX_reset(c.ctx);
      c.keyed = false;
      c.chainKnown = false;
    }
  }
  m_key.assign(key, key + length);
  m_ecb = ecb;
  m_cbc = cbc;
  m_ecbName = ecbName;
  m_cbcName = cbcName;
  m_block = static_cast<size_t>(EVP_CIPHER_get_block_size(ecb));
  return true;
}

CK_RV CEvpBlockCipher::Run(int mode, const uint8_t* iv, const uint8_t* in, uint8_t* out, size_t length, bool encrypt) {
  if (!IsSet()) return CKR_KEY_HANDLE_INVALID;
  if (length % m_block != 0) return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
  if (length == 0) return CKR_OK;
  if (in == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
  Context& c = m_ctx[mode][encrypt ? 1 : 0];
  if (c.ctx == nullptr) {
    c = Context{};
    c.ctx = EVP_CIPHER_CTX_new();
    if (c.ctx == nullptr) return CKR_HOST_MEMORY;
  }
  if (!c.keyed) {
    c.chainKnown = false;
    if (EVP_CipherInit_ex2(c.ctx, mode == 1 ? m_cbc : m_ecb, m_key.data(), iv, encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.ctx, 0) != 1) {
      EVP_CIPHER_CTX_reset(c.ctx);
      return CKR_FUNCTION_FAILED;
    }
    c.keyed = true;
  } else if (mode == 1 && !c.chainKnown) {
    if (EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) != 1) {
      c.keyed = false;
      return CKR_FUNCTION_FAILED;
    }
  } else if (mode == 1 && std::memcmp(c.chain, iv, m_block) != 0) {
    // The context chains on from another value (a new operation, or another one with this key).
    // Rather than set its IV again, which costs more than a few blocks, the difference goes into
    // the first block: CBC XORs the chaining value into a block before it is encrypted and after it
    // was decrypted, so (block ^ iv ^ chain) encrypted from `chain` is block encrypted from `iv`.
    uint8_t delta[sizeof c.chain];
    for (size_t i = 0; i < m_block; ++i) delta[i] = static_cast<uint8_t>(iv[i] ^ c.chain[i]);
    if (encrypt) {
      uint8_t first[sizeof c.chain];
      for (size_t i = 0; i < m_block; ++i) first[i] = static_cast<uint8_t>(in[i] ^ delta[i]);
      const bool ok = Update(c, first, out, m_block);
      OPENSSL_cleanse(first, sizeof first);
      if (!ok) return CKR_FUNCTION_FAILED;
      return Update(c, in + m_block, out + m_block, length - m_block) ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    if (!Update(c, in, out, length)) return CKR_FUNCTION_FAILED;
    for (size_t i = 0; i < m_block; ++i) out[i] ^= delta[i];
    return CKR_OK;
  }
  return Update(c, in, out, length) ? CKR_OK : CKR_FUNCTION_FAILED;
}

bool CEvpBlockCipher::Update(Context& c, const uint8_t* in, uint8_t* out, size_t length) {
  // Large inputs go in pieces the library's int length can carry.
  constexpr size_t kPiece = size_t{1} << 30;
  size_t done = 0;
  while (done < length) {
    const size_t n = std::min(kPiece, length - done);
    int written = 0;
    if (EVP_CipherUpdate(c.ctx, out + done, &written, in + done, static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n) {
      c.keyed = false;  // started afresh at the next call
      c.chainKnown = false;
      return false;
    }
    done += n;
  }
  return true;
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
  if (rv == CKR_OK && length != 0) {
    std::memcpy(iv, encrypt ? out + length - m_block : next, m_block);
    // The context chains on from the same value.
    Context& c = m_ctx[1][encrypt ? 1 : 0];
    std::memcpy(c.chain, iv, m_block);
    c.chainKnown = true;
  }
  return rv;
}

}  // namespace r7k
