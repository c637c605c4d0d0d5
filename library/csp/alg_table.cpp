// The provider's symmetric algorithm table.
#include "csp/alg_table.h"

#include <iterator>

#include "pkcs11/token_cipher_keys.h"

namespace r7k::csp {

using namespace capi;

namespace {

// The generation mechanisms of the two token ciphers. Each serves as both genMechanism and
// deviceMechanism of its row, and a nonzero deviceMechanism is what the cipher code reads as
// "token cipher". Such a row is then run on copies and only for the logged-in user.
constexpr CK_MECHANISM_TYPE kTokenCipher16KeyGen = 0x80000021UL;
constexpr CK_MECHANISM_TYPE kTokenCipher32KeyGen = 0x80000029UL;

// clang-format off
constexpr AlgInfo kTable[] = {
  // algId        keyType               name        genMechanism          defBits defBytes fromFlags deriveBits min max step iv block blockBits encCbc                       encEcb                   decCbc                   decEcb                   cbcParam                  deviceMechanism       salt   unreachable
  {CALG_DES,     CKK_DES,              "DES",      CKM_DES_KEY_GEN,        64,    8,      false,    64,        8,  8,   1,  8,  8,   64,       CKM_DES_CBC_PAD,             CKM_DES_ECB,             CKM_DES_CBC,             CKM_DES_ECB,             CipherParam::kIv,         0,                    false, false},
  {CALG_RC2,     CKK_RC2,              "RC2",      CKM_RC2_KEY_GEN,        40,    5,      true,     40,        1,  128, 1,  8,  8,   64,       CKM_RC2_CBC_PAD,             CKM_RC2_ECB,             CKM_RC2_CBC,             CKM_RC2_ECB,             CipherParam::kRc2Params,  0,                    true,  false},
  {CALG_3DES,    CKK_DES3,             "3DES",     CKM_DES3_KEY_GEN,       168,   24,     false,    192,       24, 24,  1,  8,  8,   64,       CKM_DES3_CBC_PAD,            CKM_DES3_ECB,            CKM_DES3_CBC,            CKM_DES3_ECB,            CipherParam::kIv,         0,                    false, false},
  {0x6605,       CKK_IDEA,             "IDEA",     CKM_IDEA_KEY_GEN,       128,   16,     false,    128,       16, 16,  1,  16, 16,  64,       CKM_IDEA_CBC_PAD,            CKM_IDEA_ECB,            CKM_IDEA_CBC,            CKM_IDEA_ECB,            CipherParam::kIdeaIv,     0,                    false, true},
  {CALG_AES_128, CKK_AES,              "AES-128",  CKM_AES_KEY_GEN,        128,   16,     true,     128,       16, 32,  8,  16, 16,  128,      CKM_AES_CBC_PAD,             CKM_AES_ECB,             CKM_AES_CBC,             CKM_AES_ECB,             CipherParam::kIv,         0,                    false, false},
  {CALG_AES_192, CKK_AES,              "AES-192",  CKM_AES_KEY_GEN,        192,   24,     true,     192,       16, 32,  8,  16, 16,  128,      CKM_AES_CBC_PAD,             CKM_AES_ECB,             CKM_AES_CBC,             CKM_AES_ECB,             CipherParam::kIv,         0,                    false, false},
  {CALG_AES_256, CKK_AES,              "AES-256",  CKM_AES_KEY_GEN,        256,   32,     true,     256,       16, 32,  8,  16, 16,  128,      CKM_AES_CBC_PAD,             CKM_AES_ECB,             CKM_AES_CBC,             CKM_AES_ECB,             CipherParam::kIv,         0,                    false, false},
  {CALG_SSF33,   CKK_TOKEN_CIPHER16,   "TOKEN16",  kTokenCipher16KeyGen,   128,   16,     false,    128,       16, 16,  1,  16, 16,  128,      CKM_TOKEN_CIPHER16_CBC_PAD,  CKM_TOKEN_CIPHER16_ECB,  CKM_TOKEN_CIPHER16_CBC,  CKM_TOKEN_CIPHER16_ECB,  CipherParam::kIv,         kTokenCipher16KeyGen, false, false},
  {CALG_SCB2,    CKK_TOKEN_CIPHER32,   "TOKEN32",  kTokenCipher32KeyGen,   256,   32,     false,    256,       16, 32,  16, 16, 16,  128,      CKM_TOKEN_CIPHER32_CBC_PAD,  CKM_TOKEN_CIPHER32_ECB,  CKM_TOKEN_CIPHER32_CBC,  CKM_TOKEN_CIPHER32_ECB,  CipherParam::kIv,         kTokenCipher32KeyGen, false, false},
  {CALG_RC4,     CKK_RC4,              "RC4",      CKM_RC4_KEY_GEN,        40,    5,      true,     128,       1,  256, 1,  0,  1,   0,        CKM_RC4,                     CKM_RC4,                 CKM_RC4,                 CKM_RC4,                 CipherParam::kNone,       0,                    true,  false},
};
// clang-format on

}  // namespace

// Returns the static table itself, so the pointer stays valid for the whole process. count is
// optional: a null count just skips the row count (10 here).
const AlgInfo* AlgTable(size_t* count) {
  if (count != nullptr) *count = std::size(kTable);
  return kTable;
}

// A linear scan in table order that returns the first row whose algId matches, or null when none
// does.
const AlgInfo* FindAlg(ALG_ID algId) {
  for (const AlgInfo& row : kTable)
    if (row.algId == algId) return &row;
  return nullptr;
}

// Returns the first matching row, so CKK_AES always yields the AES-128 row. Its block, IV and
// mechanism columns equal those of the other AES rows, but its default length does not. Callers
// that need the length must go through AlgIdForKeyType and FindAlg.
const AlgInfo* FindAlgByKeyType(CK_KEY_TYPE keyType) {
  for (const AlgInfo& row : kTable)
    if (row.keyType == keyType) return &row;
  return nullptr;
}

// AES needs its own branch because three rows share CKK_AES. Any length other than 32 or 24 falls
// to AES-128 unchecked: 16, 20 and 0 alike. For every other type valueBytes plays no part, and the
// first row's algId is returned.
ALG_ID AlgIdForKeyType(CK_KEY_TYPE keyType, size_t valueBytes) {
  if (keyType == CKK_AES) {
    if (valueBytes == 32) return CALG_AES_256;
    if (valueBytes == 24) return CALG_AES_192;
    return CALG_AES_128;
  }
  const AlgInfo* row = FindAlgByKeyType(keyType);
  return row ? row->algId : 0;
}

// The range test comes first, so bytes - minBytes can never wrap below zero. With AES (16..32,
// step 8), 24 gives (24-16)%8 = 0 and is allowed, while 20 gives 4 and is refused. With TOKEN32
// (16..32, step 16), 16 and 32 pass and 24 is refused.
bool KeyLengthAllowed(const AlgInfo& alg, size_t bytes) {
  if (bytes < alg.minBytes || bytes > alg.maxBytes) return false;
  return (bytes - alg.minBytes) % alg.stepBytes == 0;
}

// The fallback of 1 makes an unknown type behave like a stream in the padding arithmetic:
// PaddedLength then returns the data length unchanged.
uint32_t BlockSizeForKeyType(CK_KEY_TYPE keyType) {
  const AlgInfo* row = FindAlgByKeyType(keyType);
  return row ? row->blockBytes : 1;
}

// ecb picks the ECB column and otherwise the CBC one. For encryption the CBC column is the _PAD
// mechanism, and for decryption it is the plain one. The RC4 row answers CKM_RC4 in all four
// cases.
CK_MECHANISM_TYPE CipherMechanism(CK_KEY_TYPE keyType, bool encrypt, bool ecb) {
  const AlgInfo* row = FindAlgByKeyType(keyType);
  if (row == nullptr) return 0;
  if (encrypt) return ecb ? row->encryptEcb : row->encryptCbc;
  return ecb ? row->decryptEcb : row->decryptCbc;
}

}  // namespace r7k::csp
