// Encryption and decryption through the entry points: every cipher and mode against OpenSSL in one
// call and in several, the running operation's continue and restart rules, the size queries, short
// buffers and bad padding, RSA with the container's pairs and with an imported public key, the
// setting that lets the signature pair serve, the token's own ciphers against the engine, and signing
// beside a running operation.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "csp/csp_context.h"
#include "module/library_context.h"
#include "pkcs11/session.h"
#include "pkcs11/slot.h"
#include "pkcs11/token_cipher_keys.h"
#include "support/csp_fixture.h"
#include "support/settings_writer.h"

namespace r7k {

namespace {

using namespace capi;
using test::CspCall;
using test::CspFixture;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed = 3) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + seed);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Slice(const Bytes& b, size_t from, size_t length) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(from + length));
}

void AppendDword(Bytes& b, DWORD v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes Reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// OpenSSL's ciphers, the legacy ones (DES, RC2, RC4) included.
void LoadProviders() {
  static OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  static OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  ASSERT_NE(legacy, nullptr);
  ASSERT_NE(standard, nullptr);
}

// One pass of an OpenSSL cipher over the data; PKCS#5 padding unless `pad` is false.
Bytes Evp(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt, bool pad = true,
          size_t rc2Bits = 0) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EXPECT_NE(cipher, nullptr) << name;
  if (cipher == nullptr) return {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const int enc = encrypt ? 1 : 0;
  bool ok = EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, nullptr) == 1;
  if (ok && EVP_CIPHER_get_key_length(cipher) != static_cast<int>(key.size())) {
    ok = EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
  }
  if (ok && rc2Bits != 0) {
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits), OSSL_PARAM_END};
    ok = EVP_CIPHER_CTX_set_params(ctx, params) == 1;
  }
  ok = ok && EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc, nullptr) == 1;
  ok = ok && EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1;
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  EXPECT_TRUE(ok) << name;
  out.resize(ok ? static_cast<size_t>(n + m) : 0);
  return out;
}

// The ciphers of the provider with their OpenSSL twins.
struct Cipher {
  const char* name;
  ALG_ID alg;
  Bytes key;     // the key object's value
  Bytes evpKey;  // OpenSSL's key when it is written differently (two-key triple DES)
  const char* evpCbc;
  const char* evpEcb;  // null: a stream
  size_t block;
  size_t rc2Bits;
};

std::vector<Cipher> Ciphers() {
  // Two-key triple DES is the three-key form with the first key again at the end.
  const Bytes k1 = Pattern(8, 1), k2 = Pattern(8, 2);
  return {
      {"DES", CALG_DES, Pattern(8, 7), {}, "DES-CBC", "DES-ECB", 8, 0},
      {"3DES", CALG_3DES, Pattern(24, 9), {}, "DES-EDE3-CBC", "DES-EDE3-ECB", 8, 0},
      {"3DES-112", CALG_3DES, Cat(Cat(k1, k2), k1), Cat(k1, k2), "DES-EDE-CBC", "DES-EDE-ECB", 8, 0},
      {"AES-128", CALG_AES_128, Pattern(16, 11), {}, "AES-128-CBC", "AES-128-ECB", 16, 0},
      {"AES-192", CALG_AES_192, Pattern(24, 12), {}, "AES-192-CBC", "AES-192-ECB", 16, 0},
      {"AES-256", CALG_AES_256, Pattern(32, 13), {}, "AES-256-CBC", "AES-256-ECB", 16, 0},
      {"RC2-128", CALG_RC2, Pattern(16, 14), {}, "RC2-CBC", "RC2-ECB", 8, 128},
      {"RC2-40", CALG_RC2, Pattern(5, 15), {}, "RC2-CBC", "RC2-ECB", 8, 40},
      {"RC4", CALG_RC4, Pattern(16, 16), {}, "RC4", nullptr, 1, 0},
  };
}

class CspCipherTest : public CspFixture {
 protected:
  void SetUp() override { LoadProviders(); }

  // A session key imported from a plain-text blob (the user logged in: such a key is private),
  // with its IV.
  static HCRYPTKEY MakeKey(HCRYPTPROV h, ALG_ID alg, const Bytes& value, const Bytes& iv = {}) {
    Bytes blob = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, 0};
    AppendDword(blob, alg);
    AppendDword(blob, static_cast<DWORD>(value.size()));
    blob = Cat(blob, value);
    HCRYPTKEY key = 0;
    const CspCall call = Run(CPImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
    EXPECT_TRUE(call.ok) << std::hex << alg << " " << call.error;
    if (!iv.empty()) {
      EXPECT_TRUE(CPSetKeyParam(h, key, KP_IV, iv.data(), 0));
    }
    return key;
  }

  // KP_MODE and KP_EFFECTIVE_KEYLEN, which hold for every key of the context.
  static void SetKeyDword(HCRYPTPROV h, HCRYPTKEY key, DWORD param, DWORD value) {
    Bytes bytes;
    AppendDword(bytes, value);
    EXPECT_TRUE(CPSetKeyParam(h, key, param, bytes.data(), 0)) << param;
  }

  // One CPEncrypt call; the output, or empty with the call in `call`.
  static Bytes Encrypt(HCRYPTPROV h, HCRYPTKEY key, const Bytes& in, bool final, CspCall* call = nullptr,
                       size_t capacity = 0) {
    Bytes buf(std::max(in.size() + 512, capacity), 0xEE);
    std::copy(in.begin(), in.end(), buf.begin());
    DWORD len = static_cast<DWORD>(in.size());
    const DWORD cap = static_cast<DWORD>(capacity != 0 ? capacity : buf.size());
    const CspCall c = test::CspFixture::Run(CPEncrypt(h, key, 0, final, 0, buf.data(), &len, cap));
    if (call) *call = c;
    EXPECT_TRUE(c.ok || call != nullptr) << std::hex << c.error;
    if (!c.ok) return {};
    buf.resize(len);
    return buf;
  }

  static Bytes Decrypt(HCRYPTPROV h, HCRYPTKEY key, const Bytes& in, bool final, CspCall* call = nullptr) {
    Bytes buf = in;
    DWORD len = static_cast<DWORD>(in.size());
    const CspCall c = test::CspFixture::Run(CPDecrypt(h, key, 0, final, 0, buf.data(), &len));
    if (call) *call = c;
    EXPECT_TRUE(c.ok || call != nullptr) << std::hex << c.error;
    if (!c.ok) return {};
    buf.resize(len);
    return buf;
  }

  // The data in calls of the given lengths, the last one (the rest) with Final.
  static Bytes EncryptInParts(HCRYPTPROV h, HCRYPTKEY key, const Bytes& data, const std::vector<size_t>& parts) {
    Bytes out;
    size_t at = 0;
    for (size_t part : parts) {
      out = Cat(out, Encrypt(h, key, Slice(data, at, part), false));
      at += part;
    }
    return Cat(out, Encrypt(h, key, Slice(data, at, data.size() - at), true));
  }

  static Bytes DecryptInParts(HCRYPTPROV h, HCRYPTKEY key, const Bytes& data, const std::vector<size_t>& parts) {
    Bytes out;
    size_t at = 0;
    for (size_t part : parts) {
      out = Cat(out, Decrypt(h, key, Slice(data, at, part), false));
      at += part;
    }
    return Cat(out, Decrypt(h, key, Slice(data, at, data.size() - at), true));
  }
};

// ---- Symmetric ciphers against OpenSSL

TEST_F(CspCipherTest, EveryCipherAndModeMatchesOpenSsl) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const size_t lengths[] = {0, 1, 7, 8, 15, 16, 17, 50, 100};
  for (const Cipher& cipher : Ciphers()) {
    const bool stream = cipher.evpEcb == nullptr;
    const Bytes iv = stream ? Bytes{} : Pattern(cipher.block, 0x40);
    // An RC2 key made from bytes sets the context's effective bits to its length.
    const HCRYPTKEY key = MakeKey(h, cipher.alg, cipher.key, iv);
    ASSERT_NE(key, 0u) << cipher.name;
    const Bytes& evpKey = cipher.evpKey.empty() ? cipher.key : cipher.evpKey;
    for (const bool ecb : {false, true}) {
      if (stream && ecb) continue;
      SetKeyDword(h, key, KP_MODE, ecb ? CRYPT_MODE_ECB : CRYPT_MODE_CBC);
      const char* evpName = ecb ? cipher.evpEcb : cipher.evpCbc;
      const Bytes evpIv = ecb ? Bytes{} : iv;
      for (size_t length : lengths) {
        SCOPED_TRACE(std::string(cipher.name) + (ecb ? " ECB " : " CBC ") + std::to_string(length));
        const Bytes plain = Pattern(length, static_cast<uint8_t>(length));
        const Bytes expected = Evp(evpName, evpKey, evpIv, plain, true, true, cipher.rc2Bits);
        // The directions take turns: each call below starts its operation afresh (RC4 included,
        // whose stream runs on across Final).
        EXPECT_EQ(Encrypt(h, key, plain, true), expected) << "one call";
        EXPECT_EQ(Decrypt(h, key, expected, true), plain) << "one call";
        // Several calls: odd splits for the encryption, whole blocks for the decryption (the last
        // block goes with Final, where the padding is).
        std::vector<size_t> parts;
        for (size_t at = 0, step = 3; at + step <= length; at += step, step = step * 2 + 1) parts.push_back(step);
        EXPECT_EQ(EncryptInParts(h, key, plain, parts), expected) << "parts";
        std::vector<size_t> blocks;
        const size_t unit = stream ? 5 : cipher.block;
        for (size_t at = 0; at + 2 * unit <= expected.size(); at += unit) blocks.push_back(unit);
        EXPECT_EQ(DecryptInParts(h, key, expected, blocks), plain) << "parts";
      }
    }
  }
}

TEST_F(CspCipherTest, SizeQueriesAnswerThePaddedLengthAndChangeNothing) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const HCRYPTKEY des = MakeKey(h, CALG_DES, Pattern(8));
  const HCRYPTKEY aes = MakeKey(h, CALG_AES_128, Pattern(16));
  const HCRYPTKEY rc4 = MakeKey(h, CALG_RC4, Pattern(16));
  struct Row {
    HCRYPTKEY key;
    DWORD length, size;
  };
  const Row rows[] = {{des, 10, 16}, {des, 8, 16}, {des, 0, 8},   {aes, 16, 32},
                      {aes, 15, 16}, {aes, 0, 16}, {rc4, 10, 10}, {rc4, 0, 0}};
  // A running encryption with another key survives every query.
  const Bytes head = Pattern(16, 1), tail = Pattern(9, 2);
  const Bytes first = Encrypt(h, aes, head, false);
  for (const Row& row : rows) {
    DWORD len = row.length;
    EXPECT_TRUE(CPEncrypt(h, row.key, 0, TRUE, 0, nullptr, &len, 0)) << row.length;
    EXPECT_EQ(len, row.size) << row.length;
    len = row.length;
    EXPECT_TRUE(CPDecrypt(h, row.key, 0, TRUE, 0, nullptr, &len)) << row.length;
    EXPECT_EQ(len, row.length);
  }
  EXPECT_EQ(Cat(first, Encrypt(h, aes, tail, true)), Evp("AES-128-CBC", Pattern(16), Bytes(16), Cat(head, tail), true));
}

TEST_F(CspCipherTest, TheDocumentedEdgeCases) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const Bytes desKey = Pattern(8, 5), iv = Pattern(8, 6);
  const HCRYPTKEY des = MakeKey(h, CALG_DES, desKey, iv);
  // Ten bytes of DES in one Final call give 16.
  EXPECT_EQ(Encrypt(h, des, Pattern(10), true).size(), 16u);
  // Twelve bytes of DES cipher text without Final: not whole blocks.
  CspCall call;
  Bytes twelve = Pattern(12);
  Decrypt(h, des, twelve, false, &call);
  EXPECT_FALSE(call.ok);
  EXPECT_EQ(call.error, NTE_BAD_DATA);
  // Cut cipher text with Final.
  Decrypt(h, des, Pattern(12), true, &call);
  EXPECT_EQ(call.error, NTE_BAD_DATA);
  // A Final call with nothing left after the data went in earlier calls: the padding was given
  // back already.
  const Bytes whole = Evp("DES-CBC", desKey, iv, Pattern(16), true);
  EXPECT_EQ(Decrypt(h, des, whole, false), Slice(Evp("DES-CBC", desKey, iv, whole, false, false), 0, 24));
  Decrypt(h, des, {}, true, &call);
  EXPECT_EQ(call.error, NTE_BAD_DATA);
}

TEST_F(CspCipherTest, TheSameKeyContinuesTheChainAndAnotherRestartsIt) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const Bytes key = Pattern(16, 8), iv = Pattern(16, 9);
  const HCRYPTKEY a = MakeKey(h, CALG_AES_128, key, iv);
  const HCRYPTKEY b = MakeKey(h, CALG_AES_128, Pattern(16, 10), iv);
  const Bytes one = Pattern(20, 1), two = Pattern(30, 2);
  const Bytes chained = Evp("AES-128-CBC", key, iv, Cat(one, two), true);
  const Bytes fresh = Evp("AES-128-CBC", key, iv, two, true);

  const Bytes head = Encrypt(h, a, one, false);
  EXPECT_EQ(Cat(head, Encrypt(h, a, two, true)), chained);
  Encrypt(h, a, one, false);
  Encrypt(h, b, one, true);
  EXPECT_EQ(Encrypt(h, a, two, true), fresh);
  // So does a decryption with the same key (the other direction).
  Encrypt(h, a, one, false);
  Decrypt(h, a, Evp("AES-128-CBC", key, iv, one, true), true);
  EXPECT_EQ(Encrypt(h, a, two, true), fresh);
  // A failed call ends the operation: the next call starts afresh.
  Encrypt(h, a, one, false);
  CspCall failed;
  Decrypt(h, b, Bytes(16), true, &failed);  // ends the encryption, fails on the padding
  EXPECT_EQ(failed.error, NTE_BAD_DATA);
  EXPECT_EQ(Encrypt(h, a, two, true), fresh);
}

TEST_F(CspCipherTest, AZeroLengthFinalCallEndsTheStreamWithItsLastBlock) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const Bytes key = Pattern(24, 3), iv = Pattern(8, 4);
  const HCRYPTKEY k = MakeKey(h, CALG_3DES, key, iv);
  const Bytes data = Pattern(20);
  const Bytes first = Encrypt(h, k, data, false);
  EXPECT_EQ(first.size(), 16u);
  // A buffer with length 0 is no size query: the final block comes out and the operation ends.
  Bytes buf(32, 0xEE);
  DWORD len = 0;
  ASSERT_TRUE(CPEncrypt(h, k, 0, TRUE, 0, buf.data(), &len, 32));
  ASSERT_EQ(len, 8u);
  EXPECT_EQ(Cat(first, Slice(buf, 0, 8)), Evp("DES-EDE3-CBC", key, iv, data, true));
  // Without Final a zero-length call gives nothing and keeps the chain.
  len = 0;
  ASSERT_TRUE(CPEncrypt(h, k, 0, FALSE, 0, buf.data(), &len, 32));
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(Encrypt(h, k, data, true), Evp("DES-EDE3-CBC", key, iv, data, true));
  // Nothing at all, with Final: one block of padding.
  EXPECT_EQ(Encrypt(h, k, {}, true), Evp("DES-EDE3-CBC", key, iv, {}, true));
}

TEST_F(CspCipherTest, AShortBufferKeepsTheOperationForTheRetry) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const Bytes key = Pattern(16, 5), iv = Pattern(16, 6);
  const HCRYPTKEY k = MakeKey(h, CALG_AES_128, key, iv);
  const Bytes one = Pattern(21, 1), two = Pattern(40, 2);
  const Bytes expected = Evp("AES-128-CBC", key, iv, Cat(one, two), true);
  struct Row {
    bool final;
    DWORD capacity;
    DWORD needed;
  };
  // On the first call (the operation not yet started) and in the middle of the stream.
  for (const Row& row : {Row{false, 8, 16}, Row{true, 47, 48}}) {
    SCOPED_TRACE(row.final);
    const Bytes& part = row.final ? two : one;
    Bytes buf(128, 0xEE);
    std::copy(part.begin(), part.end(), buf.begin());
    DWORD len = static_cast<DWORD>(part.size());
    const CspCall call = Run(CPEncrypt(h, k, 0, row.final, 0, buf.data(), &len, row.capacity));
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, ERROR_MORE_DATA);
    EXPECT_EQ(len, row.needed);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), buf.begin())) << "the caller's data stays";
    EXPECT_EQ(Encrypt(h, k, part, row.final, nullptr, row.needed).size(), row.final ? 48u : 16u);
  }
  Bytes all = Encrypt(h, k, one, false);
  all = Cat(all, Encrypt(h, k, two, true));
  EXPECT_EQ(all, expected);
}

TEST_F(CspCipherTest, EcbPadsOnTheHostAndIsTheContextsMode) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const Bytes key = Pattern(8, 21), aesKey = Pattern(16, 22);
  const HCRYPTKEY k = MakeKey(h, CALG_DES, key);
  const HCRYPTKEY other = MakeKey(h, CALG_AES_128, aesKey, Pattern(16, 23));
  const HCRYPTPROV h2 = Context();
  const HCRYPTKEY elsewhere = MakeKey(h2, CALG_DES, key);
  SetKeyDword(h, k, KP_MODE, CRYPT_MODE_ECB);
  const Bytes plain = Pattern(10);
  const Bytes cipherText = Encrypt(h, k, plain, true);
  EXPECT_EQ(cipherText, Evp("DES-ECB", key, {}, plain, true));
  EXPECT_EQ(Decrypt(h, k, cipherText, true), plain);
  // The mode set on one key holds for every key of the context, and for no other context.
  EXPECT_EQ(Encrypt(h, other, plain, true), Evp("AES-128-ECB", aesKey, {}, plain, true));
  EXPECT_EQ(Encrypt(h2, elsewhere, plain, true), Evp("DES-CBC", key, Bytes(8), plain, true));
  // A change in the middle of an encryption does not change that encryption.
  const Bytes first = Encrypt(h, k, Pattern(5), false);
  SetKeyDword(h, k, KP_MODE, CRYPT_MODE_CBC);
  EXPECT_EQ(Cat(first, Encrypt(h, k, Pattern(5, 9), true)),
            Evp("DES-ECB", key, {}, Cat(Pattern(5), Pattern(5, 9)), true));
  EXPECT_EQ(Encrypt(h, k, plain, true), Evp("DES-CBC", key, Bytes(8), plain, true));
}

TEST_F(CspCipherTest, BadPaddingFailsAndLeavesTheCallersBytes) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  struct Row {
    ALG_ID alg;
    size_t keyLength;
    const char* evp;
    size_t block;
    uint8_t last;  // the last plain byte, read as the padding length
  };
  const Row rows[] = {{CALG_DES, 8, "DES-CBC", 8, 0},
                      {CALG_DES, 8, "DES-CBC", 8, 9},
                      {CALG_AES_128, 16, "AES-128-CBC", 16, 0},
                      {CALG_AES_128, 16, "AES-128-CBC", 16, 17},
                      {CALG_AES_128, 16, "AES-128-CBC", 16, 0xFF}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.evp) + " " + std::to_string(row.last));
    const Bytes key = Pattern(row.keyLength, 30), iv = Pattern(row.block, 31);
    const HCRYPTKEY k = MakeKey(h, row.alg, key, iv);
    Bytes plain = Pattern(2 * row.block);
    plain.back() = row.last;
    const Bytes cipherText = Evp(row.evp, key, iv, plain, true, false);
    Bytes buf = cipherText;
    DWORD len = static_cast<DWORD>(buf.size());
    const CspCall call = Run(CPDecrypt(h, k, 0, TRUE, 0, buf.data(), &len));
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, NTE_BAD_DATA);
    EXPECT_EQ(buf, cipherText);
    EXPECT_EQ(len, cipherText.size());
  }
}

TEST_F(CspCipherTest, Rc4RunsOnAcrossFinal) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const Bytes key = Pattern(5, 40);
  const HCRYPTKEY k = MakeKey(h, CALG_RC4, key);
  const Bytes one = Pattern(7, 1), two = Pattern(9, 2);
  const Bytes stream = Evp("RC4", key, {}, Cat(one, two), true);
  const Bytes first = Encrypt(h, k, one, true);
  EXPECT_EQ(Cat(first, Encrypt(h, k, two, true)), stream);
  // The other direction restarts it.
  const Bytes opened = Decrypt(h, k, Slice(stream, 0, 7), true);
  EXPECT_EQ(Cat(opened, Decrypt(h, k, Slice(stream, 7, 9), true)), Cat(one, two));
  EXPECT_EQ(Encrypt(h, k, one, true), Slice(stream, 0, 7));
}

TEST_F(CspCipherTest, Rc2UsesTheContextsEffectiveBits) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const Bytes key = Pattern(16, 50), iv = Pattern(8, 51);
  const HCRYPTKEY k = MakeKey(h, CALG_RC2, key, iv);
  const Bytes plain = Pattern(30);
  // 0 (a fresh context, a generated key) is read as the cipher's 1024, so the key still works.
  for (const uint32_t bits : {0u, 40u, 64u, 1024u}) {
    SCOPED_TRACE(bits);
    SetKeyDword(h, k, KP_EFFECTIVE_KEYLEN, bits);
    const Bytes cipherText = Encrypt(h, k, plain, true);
    EXPECT_EQ(cipherText, Evp("RC2-CBC", key, iv, plain, true, true, bits == 0 ? 1024 : bits));
    EXPECT_EQ(Decrypt(h, k, cipherText, true), plain);
  }
}

TEST_F(CspCipherTest, KeysWithoutACipherAndNullLengthsAreRefused) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const HCRYPTKEY aes = MakeKey(h, CALG_AES_128, Pattern(16));
  CK_OBJECT_HANDLE secret = 0;
  {
    CSlot* slot = SlotOf(1);
    CSlotLockGuard guard(*slot);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_BBOOL no = CK_FALSE;
    Bytes value = Pattern(16);
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &no, 1},
                            {CKA_PRIVATE, &no, 1},
                            {CKA_VALUE, value.data(), value.size()}};
    ASSERT_EQ(slot->CreateObject(templ, 5, &secret, h, true), CKR_OK);
  }
  const CK_OBJECT_HANDLE certificate = ContainerHandle(1, test::kMainContainer, kKindExchangeCertificate);
  ASSERT_NE(certificate, 0u);
  struct Row {
    HCRYPTKEY key;
    DWORD encryptError, decryptError;
  };
  const Row rows[] = {{secret, NTE_BAD_ALGID, NTE_BAD_KEY},
                      {certificate, NTE_BAD_KEY, NTE_BAD_KEY},
                      {0, NTE_BAD_KEY, NTE_BAD_KEY},
                      {0x7777777, NTE_BAD_KEY, NTE_BAD_KEY}};
  // A running operation survives the refused calls.
  const Bytes one = Pattern(16, 1), two = Pattern(16, 2);
  const Bytes first = Encrypt(h, aes, one, false);
  for (const Row& row : rows) {
    Bytes buf(32);
    DWORD len = 16;
    CspCall call = Run(CPEncrypt(h, row.key, 0, TRUE, 0, buf.data(), &len, 32));
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, row.encryptError) << row.key;
    call = Run(CPDecrypt(h, row.key, 0, TRUE, 0, buf.data(), &len));
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, row.decryptError) << row.key;
  }
  EXPECT_EQ(Cat(first, Encrypt(h, aes, two, true)), Evp("AES-128-CBC", Pattern(16), Bytes(16), Cat(one, two), true));
  // A null length pointer is refused first, whatever the key.
  Bytes buf(32);
  for (const HCRYPTKEY key : {aes, HCRYPTKEY{kExchangePublicPseudoKey}, HCRYPTKEY{0}}) {
    CspCall call = Run(CPEncrypt(h, key, 0, TRUE, 0, buf.data(), nullptr, 32));
    EXPECT_EQ(call.error, ERROR_INVALID_PARAMETER);
    call = Run(CPDecrypt(h, key, 0, TRUE, 0, buf.data(), nullptr));
    EXPECT_EQ(call.error, ERROR_INVALID_PARAMETER);
  }
}

TEST_F(CspCipherTest, SigningAndVerifyingGoOnBesideARunningOperation) {
  StartTokens();
  LoginUser();
  const HCRYPTPROV h = Context();
  const Bytes key = Pattern(16, 70), iv = Pattern(16, 71);
  const HCRYPTKEY k = MakeKey(h, CALG_AES_128, key, iv);
  const Bytes one = Pattern(16, 1), two = Pattern(16, 2);
  for (const bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt);
    // The encryption ends with its padding; the decryption goes on without Final.
    const Bytes expected = Evp("AES-128-CBC", key, iv, Cat(one, two), true, encrypt);
    const Bytes first = encrypt ? Encrypt(h, k, one, false) : Decrypt(h, k, Slice(expected, 0, 16), false);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CPCreateHash(h, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(CPHashData(h, hash, one.data(), static_cast<DWORD>(one.size()), 0));
    Bytes signature(128);
    DWORD len = 128;
    EXPECT_TRUE(CPSignHash(h, hash, AT_KEYEXCHANGE, nullptr, 0, signature.data(), &len));
    EXPECT_TRUE(CPVerifySignature(h, hash, signature.data(), len, kExchangePublicPseudoKey, nullptr, 0));
    EXPECT_TRUE(CPDestroyHash(h, hash));
    const Bytes rest = encrypt ? Encrypt(h, k, two, true) : Decrypt(h, k, Slice(expected, 16, 16), false);
    EXPECT_EQ(Cat(first, rest), encrypt ? expected : Cat(one, two));
  }
}

// ---- RSA

// PKCS#1 v1.5 encryption with a certificate's key, as another program would send the provider.
Bytes OpenSslEncryptTo(const Bytes& certDer, const Bytes& plain) {
  const unsigned char* p = certDer.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certDer.size()));
  EVP_PKEY* key = cert ? X509_get_pubkey(cert) : nullptr;
  X509_free(cert);
  if (key == nullptr) return {};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t n = out.size();
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &n, plain.data(), plain.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return {};
  out.resize(n);
  return out;
}

TEST_F(CspCipherTest, RsaWithTheExchangePairRoundTripsLittleEndian) {
  StartTokens(2);
  LoginUser(1);
  struct Row {
    const char* container;
    DWORD modulus;
  };
  for (const Row& row : {Row{test::kMainContainer, 128}, Row{test::kBigContainer, 256}}) {
    SCOPED_TRACE(row.container);
    const HCRYPTPROV h = Context(row.container);
    if (row.modulus == 256) LoginUser(2);
    const HCRYPTKEY key = kExchangePublicPseudoKey;
    DWORD len = 20;
    ASSERT_TRUE(CPEncrypt(h, key, 0, TRUE, 0, nullptr, &len, 0));
    EXPECT_EQ(len, row.modulus);
    len = 0;
    ASSERT_TRUE(CPDecrypt(h, key, 0, TRUE, 0, nullptr, &len));
    EXPECT_EQ(len, row.modulus);

    const Bytes plain = Pattern(20);
    const Bytes sealed = Encrypt(h, key, plain, true);
    ASSERT_EQ(sealed.size(), row.modulus);
    EXPECT_EQ(Decrypt(h, key, sealed, true), plain);
    // A block OpenSSL made for the certificate's key, reversed, opens too.
    const Bytes theirs = OpenSslEncryptTo(test::PreparedCertificate(row.container, true), plain);
    ASSERT_EQ(theirs.size(), row.modulus);
    EXPECT_EQ(Decrypt(h, key, Reversed(theirs), true), plain);
    // The longest plain text is the modulus length less 11.
    EXPECT_EQ(Decrypt(h, key, Encrypt(h, key, Pattern(row.modulus - 11), true), true), Pattern(row.modulus - 11));
    CspCall call;
    Encrypt(h, key, Pattern(row.modulus - 10), true, &call);
    EXPECT_EQ(call.error, NTE_BAD_KEY);
    // A short buffer gets the block's length.
    Bytes buf(row.modulus, 0xEE);
    std::copy(plain.begin(), plain.end(), buf.begin());
    len = 20;
    call = Run(CPEncrypt(h, key, 0, TRUE, 0, buf.data(), &len, row.modulus - 1));
    EXPECT_EQ(call.error, ERROR_MORE_DATA);
    EXPECT_EQ(len, row.modulus);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
  }
}

TEST_F(CspCipherTest, AFailedRsaDecryptionLeavesTheCallersBytes) {
  StartTokens();
  const HCRYPTPROV h = Context();
  const HCRYPTKEY key = kExchangePublicPseudoKey;
  LoginUser();
  const Bytes sealed = Encrypt(h, key, Pattern(20), true);
  ASSERT_EQ(sealed.size(), 128u);
  Bytes broken = sealed;
  broken[0] ^= 0x55;  // the last byte on the token's side
  const Bytes cases[] = {broken, Slice(sealed, 0, 127), Bytes(128, 0)};
  for (const Bytes& bytes : cases) {
    Bytes buf = bytes;
    DWORD len = static_cast<DWORD>(buf.size());
    const CspCall call = Run(CPDecrypt(h, key, 0, TRUE, 0, buf.data(), &len));
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, NTE_BAD_KEY);
    EXPECT_EQ(buf, bytes);
    EXPECT_EQ(len, bytes.size());
  }
  // A cancelled prompt leaves them too; an entered PIN lets the same bytes open.
  Logout();
  Bytes buf = sealed;
  DWORD len = 128;
  prompts.pinAction = test::ScriptedPrompts::Pin::kCancel;
  CspCall call = Run(CPDecrypt(h, key, 0, TRUE, 0, buf.data(), &len));
  EXPECT_EQ(call.error, SCARD_W_CANCELLED_BY_USER);
  EXPECT_EQ(buf, sealed);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  ASSERT_TRUE(CPDecrypt(h, key, 0, TRUE, 0, buf.data(), &len));
  EXPECT_EQ(Slice(buf, 0, len), Pattern(20));
  EXPECT_EQ(prompts.pinPrompts, 2);
}

TEST_F(CspCipherTest, AnImportedPublicKeyEncryptsForItsOwner) {
  StartTokens();
  const HCRYPTPROV h = Context();
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ASSERT_NE(pkey, nullptr);
  BIGNUM *n = nullptr, *e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  Bytes modulus(static_cast<size_t>(BN_num_bytes(n))), exponent(static_cast<size_t>(BN_num_bytes(e)));
  BN_bn2bin(n, modulus.data());
  BN_bn2bin(e, exponent.data());
  BN_free(n);
  BN_free(e);
  // Its public-key blob: the header, "RSA1", the bit length, the exponent, the modulus, all
  // little-endian.
  Bytes blob = {PUBLICKEYBLOB, CUR_BLOB_VERSION, 0, 0};
  AppendDword(blob, CALG_RSA_KEYX);
  AppendDword(blob, kRsaPublicMagic);
  AppendDword(blob, 2048);
  DWORD exponentValue = 0;
  for (uint8_t b : exponent) exponentValue = exponentValue << 8 | b;
  AppendDword(blob, exponentValue);
  blob = Cat(blob, Reversed(modulus));
  HCRYPTKEY handle = 0;
  ASSERT_TRUE(CPImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &handle));
  // The size query answers this key's modulus, not the container's.
  DWORD len = 20;
  ASSERT_TRUE(CPEncrypt(h, handle, 0, TRUE, 0, nullptr, &len, 0));
  EXPECT_EQ(len, 256u);
  const Bytes plain = Pattern(40);
  const Bytes sealed = Encrypt(h, handle, plain, true);
  ASSERT_EQ(sealed.size(), 256u);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  Bytes opened(256);
  size_t openedLength = opened.size();
  const Bytes bigEndian = Reversed(sealed);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, opened.data(), &openedLength, bigEndian.data(), bigEndian.size()), 1);
  opened.resize(openedLength);
  EXPECT_EQ(opened, plain);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A public key decrypts nothing.
  CspCall call;
  Decrypt(h, handle, sealed, true, &call);
  EXPECT_EQ(call.error, NTE_BAD_KEY);
}

// The signature pair serves only with the setting on (the library's default without a settings
// file). The prepared signature pair may neither encrypt nor decrypt on the token, so with the
// setting the calls reach the token and fail there, after the prompt.
struct SignatureRow {
  bool setting;
  DWORD encryptQuery;  // 0: TRUE with the modulus length
  DWORD encrypt, decrypt;
  int prompts;  // for the decryption, logged out
};

class CspSignaturePairTest : public CspCipherTest, public ::testing::WithParamInterface<SignatureRow> {};

TEST_P(CspSignaturePairTest, ServesOnlyWithTheSetting) {
  const SignatureRow& row = GetParam();
  if (!row.setting) {
    const auto install = root_.path() / "install";
    test::SetInstallPath(install);
    test::WriteFile(
        install / "r7kcfg.ini",
        test::EncipherSettings("[Others]\r\nslot_count_limit=-1\r\n[Applications]\r\nkey_extension_sig=0\r\n"));
  }
  StartTokens();
  ASSERT_EQ(GetLibraryContext().KeyExtensionSigEnabled(), row.setting);
  const HCRYPTPROV h = Context();
  const HCRYPTKEY key = kSignaturePublicPseudoKey;
  DWORD len = 20;
  CspCall call = Run(CPEncrypt(h, key, 0, TRUE, 0, nullptr, &len, 0));
  EXPECT_EQ(call.ok, row.encryptQuery == 0);
  if (call.ok) {
    EXPECT_EQ(len, 128u);
  } else {
    EXPECT_EQ(call.error, row.encryptQuery);
  }
  len = 128;
  call = Run(CPDecrypt(h, key, 0, TRUE, 0, nullptr, &len));
  EXPECT_EQ(call.ok, row.encryptQuery == 0);
  Encrypt(h, key, Pattern(20), true, &call);
  EXPECT_EQ(call.error, row.encrypt);
  prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
  Decrypt(h, key, Pattern(128), true, &call);
  EXPECT_EQ(call.error, row.decrypt);
  EXPECT_EQ(prompts.pinPrompts, row.prompts);
}

INSTANTIATE_TEST_SUITE_P(Setting, CspSignaturePairTest,
                         ::testing::Values(SignatureRow{true, 0, NTE_FAIL, NTE_BAD_KEY, 1},
                                           SignatureRow{false, NTE_BAD_KEY, NTE_BAD_KEY, NTE_BAD_KEY, 0}),
                         [](const ::testing::TestParamInfo<SignatureRow>& info) {
                           return std::string(info.param.setting ? "On" : "Off");
                         });

// ---- The token's ciphers

TEST_F(CspCipherTest, PrivateKeysAndTheTokensCiphersNeedTheUserAndMatchTheEngine) {
  StartTokens();
  const HCRYPTPROV h = Context();
  struct Row {
    ALG_ID alg;
    size_t keyLength;
    CK_MECHANISM_TYPE cbcPad, ecb;
  };
  const Row rows[] = {{CALG_SSF33, 16, CKM_TOKEN_CIPHER16_CBC_PAD, CKM_TOKEN_CIPHER16_ECB},
                      {CALG_SCB2, 32, CKM_TOKEN_CIPHER32_CBC_PAD, CKM_TOKEN_CIPHER32_ECB},
                      {CALG_SCB2, 16, CKM_TOKEN_CIPHER32_CBC_PAD, CKM_TOKEN_CIPHER32_ECB},
                      {CALG_AES_128, 16, CKM_AES_CBC_PAD, CKM_AES_ECB}};
  CSlot* slot = SlotOf(1);
  ASSERT_NE(slot, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.alg) + " " + std::to_string(row.keyLength));
    LoginUser();
    const Bytes iv = Pattern(16, 60);
    const HCRYPTKEY key = MakeKey(h, row.alg, Pattern(row.keyLength, 61), iv);
    ASSERT_NE(key, 0u);
    // The engine's own cipher in a session of the slot, over the same key object.
    auto engine = [&](CK_MECHANISM_TYPE type, const Bytes& in) {
      CPkcs11Session session(slot->GetSlotId(), false);
      CSlotLockGuard guard(*slot);
      CK_MECHANISM mechanism{type, nullptr, 0};
      if (type == row.cbcPad) mechanism = {type, const_cast<uint8_t*>(iv.data()), 16};
      EXPECT_EQ(session.EncryptInit(&mechanism, key), CKR_OK);
      Bytes out(in.size() + 16);
      CK_ULONG n = out.size();
      EXPECT_EQ(session.Encrypt(in.data(), in.size(), out.data(), &n), CKR_OK);
      out.resize(n);
      return out;
    };
    const Bytes plain = Pattern(37);
    Bytes padded = plain;
    padded.insert(padded.end(), 11, 11);
    const Bytes cbc = engine(row.cbcPad, plain), ecb = engine(row.ecb, padded);
    ASSERT_EQ(cbc.size(), 48u);

    // Logged out: the call prompts; a cancel fails and leaves the bytes.
    Logout();
    prompts.pinPrompts = 0;
    prompts.pinAction = test::ScriptedPrompts::Pin::kCancel;
    Bytes buf = plain;
    buf.resize(64);
    DWORD len = 37;
    const CspCall call = Run(CPEncrypt(h, key, 0, TRUE, 0, buf.data(), &len, 64));
    EXPECT_EQ(call.error, SCARD_W_CANCELLED_BY_USER);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buf.begin()));
    prompts.pinAction = test::ScriptedPrompts::Pin::kEnterPin;
    SetKeyDword(h, key, KP_MODE, CRYPT_MODE_CBC);
    EXPECT_EQ(Encrypt(h, key, plain, true), cbc);
    EXPECT_EQ(prompts.pinPrompts, 2);
    EXPECT_EQ(DecryptInParts(h, key, cbc, {16}), plain);
    SetKeyDword(h, key, KP_MODE, CRYPT_MODE_ECB);
    EXPECT_EQ(EncryptInParts(h, key, plain, {20}), ecb);
    EXPECT_EQ(Decrypt(h, key, ecb, true), plain);
    EXPECT_EQ(prompts.pinPrompts, 2);
    SetKeyDword(h, key, KP_MODE, CRYPT_MODE_CBC);
  }
  // A silent context does not prompt: it answers that the user is not logged in.
  const HCRYPTPROV silent = Context(test::kMainContainer, CRYPT_SILENT);
  LoginUser();
  const HCRYPTKEY key = MakeKey(silent, CALG_AES_128, Pattern(16));
  Logout();
  CspCall call;
  Encrypt(silent, key, Pattern(5), true, &call);
  EXPECT_EQ(call.error, SCARD_W_CARD_NOT_AUTHENTICATED);
}

}  // namespace
}  // namespace r7k
