// The RC2 block functions of the cipher library are marked deprecated there; they are the ones
// this key object is defined by.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/rc2.h"

#include <openssl/crypto.h>
#include <openssl/rc2.h>

namespace r7k {

struct Rc2Key::Schedule {
  RC2_KEY key;
};

Rc2Key::Rc2Key() : m_schedule(std::make_unique<Schedule>()) {}

Rc2Key::~Rc2Key() { OPENSSL_cleanse(&m_schedule->key, sizeof m_schedule->key); }

bool Rc2Key::SetKey(const uint8_t* key, size_t length, int effectiveBits) {
  if (!key || length == 0 || length > 128 || effectiveBits > 1024) return false;
  if (effectiveBits <= 0) effectiveBits = 1024;
  RC2_set_key(&m_schedule->key, static_cast<int>(length), key, effectiveBits);
  m_set = true;
  return true;
}

void Rc2Key::EcbBlock(const uint8_t in[8], uint8_t out[8], bool encrypt) const {
  RC2_ecb_encrypt(in, out, &m_schedule->key, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
}

void Rc2Key::Cbc(const uint8_t* in, uint8_t* out, size_t length, uint8_t iv[8], bool encrypt) const {
  RC2_cbc_encrypt(in, out, static_cast<long>(length), &m_schedule->key, iv, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
}

}  // namespace r7k
