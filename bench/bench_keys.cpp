// The key and digest objects beside the bare library call that does their work, in one run:
// - SHA-256 digest object (Init, Update, Final) against EVP_Digest, at 64 B and 1 MiB;
// - AES-128-CBC key object against an EVP cipher context, over 4 KiB and 1 MiB;
// - RSA-2048 session key: PKCS#1 signature (host padding plus raw private operation) against
//   EVP_PKEY_sign with PKCS#1 padding; PKCS#1 verification against EVP_PKEY_verify.
// The goal is a ratio of at most 1.10 for each pair.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "pkcs11/digest_objects.h"
#include "pkcs11/key_slot.h"
#include "pkcs11/rsa_key_objects.h"
#include "pkcs11/secret_key_objects.h"

using namespace r7k;
using Bytes = std::vector<uint8_t>;

namespace {

// Each byte is the low eight bits of i*31+7, so i=9 gives 286, stored as 30. Both sides of each
// pair get identical input.
Bytes Data(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

// A slot with no token device: it reports no login, each key-index lookup returns
// CKR_KEY_HANDLE_INVALID, and allocation returns CKR_DEVICE_MEMORY.
class NoTokenSlot : public IKeySlot {
 public:
  device::CTokenDevice* GetTokenDevice() override { return nullptr; }
  bool IsUserLoggedIn() const override { return false; }
  CK_RV FindRsaKeyIndex(const uint8_t*, size_t, uint8_t*) override { return CKR_KEY_HANDLE_INVALID; }
  CK_RV FindEcKeyIndex(const uint8_t*, size_t, uint8_t*) override { return CKR_KEY_HANDLE_INVALID; }
  CK_RV AllocateKeyIndex(int, uint8_t*) override { return CKR_DEVICE_MEMORY; }
};

// Lives for the whole program, so the address the resolver hands out stays valid.
NoTokenSlot g_slot;

struct RsaFixture {
  RsaFixture() {
    // Installed before any key object is built; every slot id resolves to the same g_slot.
    SetKeySlotResolver([](uint32_t) -> IKeySlot* { return &g_slot; });
    // A new 2048-bit key is generated on each run. The object benchmarks and the EVP benchmarks
    // share this one EVP_PKEY, so both sides use the same key material.
    key = EVP_RSA_gen(2048);
    priv = std::make_unique<CRsaPrivateKeyObject>(1);
    pub = std::make_unique<CRsaPublicKeyObject>(1);
    priv->InitDefaultAttributes();
    pub->InitDefaultAttributes();
    // The names and types arrays are parallel: index i pairs an OpenSSL parameter with the PKCS#11
    // attribute that receives it, and the loop bound of 8 must match both.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    for (int i = 0; i < 8; ++i) {
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(key, names[i], &bn);
      // BN_num_bytes gives the minimal big-endian length with no leading zero bytes; a public
      // exponent of 65537 becomes 3 bytes.
      Bytes v(static_cast<size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, v.data());
      BN_free(bn);
      // a points into v, so SetAttributeValue must be called before v goes out of scope at the end
      // of the iteration.
      CK_ATTRIBUTE a{types[i], v.data(), v.size()};
      priv->SetAttributeValue(&a, 1);
      // Only the first two pairs, modulus and public exponent, also go to the public object.
      if (i < 2) pub->SetAttributeValue(&a, 1);
    }
    const CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    // A key that fails setup would make every RSA result meaningless, so the process aborts.
    if (priv->SetupKey(&m) != CKR_OK || pub->SetupKey(&m) != CKR_OK) abort();
  }
  ~RsaFixture() { EVP_PKEY_free(key); }
  EVP_PKEY* key;
  std::unique_ptr<CRsaPrivateKeyObject> priv;
  std::unique_ptr<CRsaPublicKeyObject> pub;
};

RsaFixture& Rsa() {
  // A function-local static is built once, on first use. It is never deleted, so ~RsaFixture never
  // runs and the key stays valid until exit.
  static RsaFixture* f = new RsaFixture;
  return *f;
}

void BM_Sha256Object(benchmark::State& state) {
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  auto d = CreateDigestObject(CKM_SHA256);
  uint8_t out[32];
  for (auto _ : state) {
    // Init on every iteration starts a fresh digest, so no state carries over from the previous
    // Final.
    d->Init();
    d->Update(data.data(), data.size());
    d->Final(out);
    benchmark::DoNotOptimize(out);
  }
  // With bytes processed set, the report shows throughput; 1 << 20 gives 1 MiB per iteration.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Object)->Arg(64)->Arg(1 << 20);

void BM_Sha256Evp(benchmark::State& state) {
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  // The fetch happens once, outside the timed loop. EVP_Digest does init, update and final in each
  // call.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  uint8_t out[32];
  unsigned int len = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256Evp)->Arg(64)->Arg(1 << 20);

void BM_AesCbcObject(benchmark::State& state) {
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  Bytes out(data.size());
  uint8_t key[16] = {1, 2, 3}, iv[16] = {};
  CAesObject aes(1);
  aes.InitDefaultAttributes();
  CK_ATTRIBUTE a{CKA_VALUE, key, sizeof key};
  aes.SetAttributeValue(&a, 1);
  const CK_MECHANISM m{CKM_AES_CBC, iv, sizeof iv};
  if (aes.SetupKey(&m) != CKR_OK) abort();
  for (auto _ : state) {
    // Both input sizes, 4096 and 1 MiB, are multiples of the 16-byte block, as unpadded CBC needs.
    aes.EncryptCbc(iv, data.data(), out.data(), data.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesCbcObject)->Arg(4096)->Arg(1 << 20);

void BM_AesCbcEvp(benchmark::State& state) {
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  Bytes out(data.size());
  uint8_t key[16] = {1, 2, 3}, iv[16] = {};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, cipher, key, iv, 1, nullptr);
  // With padding off, the output length equals the input length and no EVP_CipherFinal call is
  // needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int len = 0;
    // Passing only the IV keeps the fetched cipher and key and restarts chaining from iv.
    EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, 1, nullptr);
    EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    // The last ciphertext block becomes the next IV, so each iteration chains from the previous
    // output.
    std::copy(out.end() - 16, out.end(), iv);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesCbcEvp)->Arg(4096)->Arg(1 << 20);

void BM_RsaSignObject(benchmark::State& state) {
  RsaFixture& f = Rsa();
  const Bytes hash = Data(35);
  // 256 bytes is the size of a 2048-bit modulus, which is the signature length.
  uint8_t sig[256];
  for (auto _ : state) {
    // Reset on each iteration because the sign call writes the actual length back through this
    // pointer.
    size_t len = sizeof sig;
    if (f.priv->SignPkcs1(hash.data(), hash.size(), sig, &len) != CKR_OK) state.SkipWithError("sign");
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_RsaSignObject)->Unit(benchmark::kMicrosecond);

void BM_RsaSignEvp(benchmark::State& state) {
  RsaFixture& f = Rsa();
  const Bytes hash = Data(35);
  uint8_t sig[256];
  // The context, its init and its padding are set up outside the loop, so only the sign call is
  // timed.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, f.key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  for (auto _ : state) {
    size_t len = sizeof sig;
    if (EVP_PKEY_sign(ctx, sig, &len, hash.data(), hash.size()) != 1) state.SkipWithError("sign");
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_RsaSignEvp)->Unit(benchmark::kMicrosecond);

void BM_RsaVerifyObject(benchmark::State& state) {
  RsaFixture& f = Rsa();
  const Bytes hash = Data(35);
  uint8_t sig[256];
  size_t len = sizeof sig;
  // Signed once, before the loop, by the private-key object; len now holds the signature length.
  f.priv->SignPkcs1(hash.data(), hash.size(), sig, &len);
  for (auto _ : state) {
    if (f.pub->VerifyPkcs1(hash.data(), hash.size(), sig, len) != CKR_OK) state.SkipWithError("verify");
  }
}
BENCHMARK(BM_RsaVerifyObject)->Unit(benchmark::kMicrosecond);

void BM_RsaVerifyEvp(benchmark::State& state) {
  RsaFixture& f = Rsa();
  const Bytes hash = Data(35);
  uint8_t sig[256];
  size_t len = sizeof sig;
  // EVP checks a signature made by the object, so the timed verify also cross-checks that the two
  // agree.
  f.priv->SignPkcs1(hash.data(), hash.size(), sig, &len);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, f.key, nullptr);
  EVP_PKEY_verify_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  for (auto _ : state) {
    if (EVP_PKEY_verify(ctx, sig, len, hash.data(), hash.size()) != 1) state.SkipWithError("verify");
  }
  EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_RsaVerifyEvp)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
