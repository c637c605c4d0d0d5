// The provider's hashes and signatures, in this process against a prepared virtual token (the
// 2048-bit exchange pair of container "Big", made by r7k_csp_prepare):
//  - hash throughput through CPCreateHash, CPHashData in chunks of 64 B, 4 KiB and 1 MiB (1 MiB in
//    all per iteration) and CPGetHashParam, beside OpenSSL's EVP digest and the library's own digest
//    object fed the same chunks in the same run (SHA-1, SHA-256); counter ratio_to_evp;
//  - CPSignHash (SHA-1 of 64 bytes, create to destroy) beside C_SignInit + C_Sign with
//    CKM_SHA1_RSA_PKCS on the same token key, with 0 and 1 ms added per report; counter
//    ratio_to_pkcs11;
//  - the commands the token receives per CPSignHash (goal 2), per size query (goal 0) and per whole
//    sequence acquire / create hash / hash / sign / destroy / release (goal 2).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "csp/cp_exports.h"
#include "module/library_context.h"
#include "pkcs11/digest_objects.h"
#include "pkcs11/impl.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "platform/capi.h"
#include "tests/support/rsa_reference.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
using namespace r7k::capi;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The prepared container every context is acquired on and every slot is searched for.
constexpr char kContainer[] = "Big";
// 1 MiB, the bytes hashed or ciphered per iteration; 64, 4096 and 1 MiB all divide it, so the
// chunk loops end exactly at kTotal.
constexpr size_t kTotal = size_t{1} << 20;

// A fixed pattern, byte i = (i * 7 + 1) mod 256, so every run hashes and ciphers the same bytes.
Bytes Data(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// The shared fixture: a scratch root, the prepared token served by a virtual token server, and a
// logged-in PKCS#11 session with the container's private exchange key. Each failing step sets
// error and stops; every benchmark that needs the fixture skips with that text.
struct Env {
  std::string root, error;
  std::unique_ptr<vtoken::VTokenServer> server;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE privateKey = 0;

  // Steps run in order: scratch folder and environment, r7k_csp_prepare into root/prepared, engine
  // loaded from its token2.state, server started and plugged, slot found, PKCS#11 login, key
  // handle.
  Env() {
    char dir[] = "/tmp/r7k-bench-csp-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      error = "no scratch folder";
      return;
    }
    root = dir;
    ::setenv("R7K_ROOT", root.c_str(), 1);
    ::setenv("R7K_NO_REAL_DEVICES", "1", 1);
    const std::string prepared = root + "/prepared";
    const std::string command =
        std::string("'") + R7K_BINARY_DIR + "/r7k_csp_prepare' --out '" + prepared + "' >/dev/null 2>&1";
    // Any nonzero status from the shell, a missing tool included, ends setup here.
    if (std::system(command.c_str()) != 0) {
      error = "r7k_csp_prepare failed";
      return;
    }
    auto engine = vtoken::CardEngine::LoadState(prepared + "/token2.state");
    if (!engine) {
      error = "no prepared token";
      return;
    }
    vtoken::ServerOptions options;
    options.name = "bench";
    server = std::make_unique<vtoken::VTokenServer>(std::move(engine), options);
    if (!server->Start() || !server->Plug()) {
      error = "the token is not served";
      return;
    }
    // The library sees the token, then a PKCS#11 session logs the user in for the whole token.
    CSlot* slot = nullptr;
    // Up to 500 tries 20 ms apart, about 10 s, for the slot manager to list a present slot holding
    // the container.
    for (int i = 0; i < 500 && slot == nullptr; ++i) {
      GetLibraryContext().GetSlotMgr().RefreshPresentSlots();
      std::vector<CSlot*> present;
      GetLibraryContext().GetSlotMgr().GetPresentSlots(present, true);
      for (CSlot* s : present) {
        // FindContainer is called only when the lock guard reports CKR_OK.
        CSlotLockGuard guard(*s);
        if (guard.Result() == CKR_OK && s->FindContainer(kContainer)) slot = s;
      }
      if (slot == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (slot == nullptr) {
      error = "the library does not see the token";
      return;
    }
    char pin[] = "12345678";
    // The session is opened read-write on the slot found and stays logged in as user until the
    // destructor.
    if (C_InitializeImpl(nullptr) != CKR_OK ||
        C_OpenSessionImpl(slot->GetSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK ||
        C_LoginImpl(session, CKU_USER, reinterpret_cast<unsigned char*>(pin), 8) != CKR_OK) {
      error = "no PKCS#11 login";
      return;
    }
    CSlotLockGuard guard(*slot);
    // A handle of 0 means the container has no private exchange key, which counts as failure.
    if (auto c = slot->FindContainer(kContainer)) privateKey = c->GetHandle(kKindExchangePrivate);
    if (privateKey == 0) error = "no private key";
  }
  // Tears down in reverse: session closed and library finalised before the token is unplugged and
  // the server stopped, then the scratch root removed.
  ~Env() {
    if (session != 0) C_CloseSessionImpl(session);
    C_FinalizeImpl(nullptr);
    if (server) {
      server->Unplug();
      server->Stop();
    }
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  // A running total from the server; callers subtract a reading taken before a call to count what
  // that call sent.
  uint64_t Commands() { return server->Stats().commands; }
};

// A function-local static, built by the first benchmark that asks for it, so the EVP and
// digest-object benchmarks need no token; destroyed at program exit.
Env& Get() {
  static Env env;
  return env;
}

// A context on the token's container; 0 on failure.
HCRYPTPROV Acquire() {
  HCRYPTPROV h = 0;
  // h is returned only when CPAcquireContext succeeds.
  return CPAcquireContext(&h, kContainer, 0, nullptr) ? h : 0;
}

// ---- Hash throughput

// Seconds per iteration of the reference runs, by (algorithm, chunk).
std::map<std::pair<int, int64_t>, double> g_evpSeconds;

// One hash under three interfaces: the provider's ALG_ID, the PKCS#11 mechanism and OpenSSL's
// digest name; benchmarks index kAlgs with range(0).
struct HashAlg {
  ALG_ID alg;
  CK_MECHANISM_TYPE mechanism;
  const char* evp;
};
const HashAlg kAlgs[] = {{CALG_SHA1, CKM_SHA_1, "SHA1"}, {CALG_SHA_256, CKM_SHA256, "SHA256"}};

// Runs the loop, timing it by hand for the ratio; bytes processed per iteration: 1 MiB.
template <typename F>
double Timed(benchmark::State& state, F&& once) {
  // The clock spans only the loop. On a failed call the run is skipped and 0 returned, which the
  // ratio helpers treat as no figure.
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError("call failed");
      return 0;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
  // For example 0.5 s over 250 iterations returns 2 ms.
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
}

// Runs `once` per iteration with the virtual token answering each report after the latency of
// range(0) ms; the seconds per call, or a negative value (the benchmark skipped) when a call failed.
template <typename Env, typename F>
double AtLatency(benchmark::State& state, Env& env, const char* failure, F&& once) {
  // The latency is set before the loop and reset to 0 before any return, failure included, so
  // later benchmarks run without it.
  env.server->SetLatency(static_cast<uint32_t>(state.range(0)));
  bool failed = false;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!once()) {
      failed = true;
      break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  env.server->SetLatency(0);
  if (failed) {
    state.SkipWithError(failure);
    // -1 rather than a time, so callers can tell a failed run; it fails every seconds > 0 check.
    return -1;
  }
  return seconds;
}

// The ratio of a provider figure to the PKCS#11 figure at the same latency, when both are known.
void RatioToPkcs11(benchmark::State& state, const std::map<int64_t, double>& pkcs11, double seconds) {
  // Pairs figures by range(0), the latency in ms: 12 ms for the provider against 10 ms for PKCS#11
  // gives 1.2. No counter unless both figures are positive.
  if (auto it = pkcs11.find(state.range(0)); seconds > 0 && it != pkcs11.end() && it->second > 0) {
    state.counters["ratio_to_pkcs11"] = seconds / it->second;
  }
}

// One EVP context reused and re-initialised each iteration; its seconds per iteration are stored
// under (algorithm index, chunk) for RatioToEvp.
void BM_HashEvp(benchmark::State& state) {
  const HashAlg& a = kAlgs[state.range(0)];
  const size_t chunk = static_cast<size_t>(state.range(1));
  const Bytes data = Data(kTotal);
  const EVP_MD* md = EVP_get_digestbyname(a.evp);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[EVP_MAX_MD_SIZE];
  g_evpSeconds[{static_cast<int>(state.range(0)), state.range(1)}] = Timed(state, [&] {
    unsigned int n = 0;
    bool ok = EVP_DigestInit_ex2(ctx, md, nullptr) == 1;
    for (size_t at = 0; ok && at < kTotal; at += chunk) ok = EVP_DigestUpdate(ctx, data.data() + at, chunk) == 1;
    return ok && EVP_DigestFinal_ex(ctx, out, &n) == 1;
  });
  EVP_MD_CTX_free(ctx);
}

void RatioToEvp(benchmark::State& state, double seconds) {
  // Reads the EVP figure under the same (algorithm, chunk) pair; no counter if BM_HashEvp did not
  // run for it or either figure is not positive.
  auto it = g_evpSeconds.find({static_cast<int>(state.range(0)), state.range(1)});
  if (it != g_evpSeconds.end() && it->second > 0 && seconds > 0) state.counters["ratio_to_evp"] = seconds / it->second;
}

void BM_HashDigestObject(benchmark::State& state) {
  const HashAlg& a = kAlgs[state.range(0)];
  const size_t chunk = static_cast<size_t>(state.range(1));
  const Bytes data = Data(kTotal);
  // The library's digest object fed the same chunks; out has room for the 20 or 32 bytes of SHA-1
  // and SHA-256.
  std::unique_ptr<CDigestBase> digest = CreateDigestObject(a.mechanism);
  uint8_t out[64];
  RatioToEvp(state, Timed(state, [&] {
               bool ok = digest->Init() == CKR_OK;
               for (size_t at = 0; ok && at < kTotal; at += chunk)
                 ok = digest->Update(data.data() + at, chunk) == CKR_OK;
               return ok && digest->Final(out) == CKR_OK;
             }));
}

void BM_HashProvider(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  const HashAlg& a = kAlgs[state.range(0)];
  const size_t chunk = static_cast<size_t>(state.range(1));
  const Bytes data = Data(kTotal);
  // The context is acquired once outside the loop, so each iteration times create, hash, read and
  // destroy only.
  const HCRYPTPROV h = Acquire();
  if (h == 0) return state.SkipWithError("no context");
  const uint64_t before = env.Commands();
  uint8_t out[64];
  RatioToEvp(state, Timed(state, [&] {
               HCRYPTHASH hash = 0;
               bool ok = CPCreateHash(h, a.alg, 0, 0, &hash);
               for (size_t at = 0; ok && at < kTotal; at += chunk) {
                 ok = CPHashData(h, hash, data.data() + at, static_cast<DWORD>(chunk), 0);
               }
               DWORD len = sizeof out;
               ok = ok && CPGetHashParam(h, hash, HP_HASHVAL, out, &len, 0);
               // CPDestroyHash is the left operand, so the hash is destroyed even when an earlier
               // step failed.
               return CPDestroyHash(h, hash) && ok;
             }));
  // Token commands sent per iteration of hashing, from the difference in the server's total.
  state.counters["token_commands"] =
      static_cast<double>(env.Commands() - before) / static_cast<double>(state.iterations());
  CPReleaseContext(h, 0);
}

// ---- Signing

std::map<int64_t, double> g_pkcs11SignSeconds;  // by latency

// C_SignInit runs on every call because a single-part C_Sign ends the signing operation; sig has
// room for a 2048-bit signature.
void BM_SignPkcs11(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  Bytes data = Data(64);
  CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
  uint8_t sig[256];
  const double seconds = AtLatency(state, env, "sign failed", [&] {
    unsigned long n = sizeof sig;
    return C_SignInitImpl(env.session, &mech, env.privateKey) == CKR_OK &&
           C_SignImpl(env.session, data.data(), data.size(), sig, &n) == CKR_OK;
  });
  // Only a positive figure becomes the baseline for BM_SignProvider at the same latency.
  if (seconds > 0) g_pkcs11SignSeconds[state.range(0)] = seconds;
}

void BM_SignProvider(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  const HCRYPTPROV h = Acquire();
  if (h == 0) return state.SkipWithError("no context");
  const Bytes data = Data(64);
  uint8_t sig[256];
  // Each call creates, feeds, signs with the exchange key and destroys a hash; the hash is
  // destroyed whatever the result.
  const double seconds = AtLatency(state, env, "CPSignHash failed", [&] {
    HCRYPTHASH hash = 0;
    DWORD len = sizeof sig;
    const bool ok = CPCreateHash(h, CALG_SHA1, 0, 0, &hash) && CPHashData(h, hash, data.data(), 64, 0) &&
                    CPSignHash(h, hash, AT_KEYEXCHANGE, nullptr, 0, sig, &len);
    CPDestroyHash(h, hash);
    return ok;
  });
  CPReleaseContext(h, 0);
  RatioToPkcs11(state, g_pkcs11SignSeconds, seconds);
}

// ---- Token commands per call

void BM_TokenCommands(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  constexpr int kRounds = 10;
  const Bytes data = Data(64);
  uint8_t sig[256];
  for (auto _ : state) {
    const HCRYPTPROV h = Acquire();
    if (h == 0) return state.SkipWithError("no context");
    uint64_t sign = 0, query = 0;
    for (int i = 0; i < kRounds; ++i) {
      HCRYPTHASH hash = 0;
      CPCreateHash(h, CALG_SHA1, 0, 0, &hash);
      CPHashData(h, hash, data.data(), 64, 0);
      // len 0 with a null buffer asks only for the signature size.
      DWORD len = 0;
      uint64_t before = env.Commands();
      if (!CPSignHash(h, hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &len)) return state.SkipWithError("size query");
      query += env.Commands() - before;
      len = sizeof sig;
      before = env.Commands();
      if (!CPSignHash(h, hash, AT_KEYEXCHANGE, nullptr, 0, sig, &len)) return state.SkipWithError("sign failed");
      sign += env.Commands() - before;
      CPDestroyHash(h, hash);
    }
    CPReleaseContext(h, 0);
    uint64_t sequence = 0;
    for (int i = 0; i < kRounds; ++i) {
      const uint64_t before = env.Commands();
      const HCRYPTPROV s = Acquire();
      HCRYPTHASH hash = 0;
      DWORD len = sizeof sig;
      // The chain stops at its first failure; the rest of the sequence is then not called and the
      // benchmark is skipped.
      const bool ok = s != 0 && CPCreateHash(s, CALG_SHA1, 0, 0, &hash) && CPHashData(s, hash, data.data(), 64, 0) &&
                      CPSignHash(s, hash, AT_KEYEXCHANGE, nullptr, 0, sig, &len) && CPDestroyHash(s, hash) &&
                      CPReleaseContext(s, 0);
      if (!ok) return state.SkipWithError("sequence failed");
      sequence += env.Commands() - before;
    }
    state.counters["commands_per_sign"] = static_cast<double>(sign) / kRounds;
    state.counters["commands_per_size_query"] = static_cast<double>(query) / kRounds;
    state.counters["commands_per_sequence"] = static_cast<double>(sequence) / kRounds;
  }
}

// Two algorithms by three chunk sizes: six (index, chunk) pairs.
void HashArgs(benchmark::internal::Benchmark* b) {
  for (int alg = 0; alg < 2; ++alg) {
    for (int64_t chunk : {int64_t{64}, int64_t{4096}, int64_t{1} << 20}) b->Args({alg, chunk});
  }
}

}  // namespace

// Benchmarks run in registration order, so BM_HashEvp fills g_evpSeconds before the digest-object
// and provider runs read it, and BM_SignPkcs11 runs before BM_SignProvider. The signing runs use
// real time because their latency is spent waiting, not on the CPU.
BENCHMARK(BM_TokenCommands)->Iterations(1);
BENCHMARK(BM_HashEvp)->Apply(HashArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashDigestObject)->Apply(HashArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashProvider)->Apply(HashArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignPkcs11)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignProvider)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Encryption and decryption
//  - CPEncrypt AES-128-CBC over 1 MiB per iteration in chunks of 4 KiB and 1 MiB (Final with the
//    last), beside OpenSSL's EVP and C_EncryptUpdate on the same key object in the same run;
//    counters ratio_to_evp and ratio_to_pkcs11 (goals: within 1.1 of C_EncryptUpdate, and of EVP at
//    1 MiB);
//  - CPDecrypt of one RSA block with the exchange pseudo handle beside C_DecryptInit + C_Decrypt on
//    the same token key, with 0 and 1 ms added per report; counter ratio_to_pkcs11 (goal: below
//    1.05 at 1 ms).
namespace {

// Sixteen bytes from Data, an AES-128 key; all three AES benchmarks use this key and IV, so they
// do the same work.
const Bytes kAesKey = Data(16);
const Bytes kAesIv(16, 0x5A);
// Filled by BM_AesEvp and BM_AesPkcs11 under the chunk size and read by BM_AesProvider.
std::map<int64_t, double> g_aesEvpSeconds, g_aesPkcs11Seconds;  // by chunk
std::map<int64_t, double> g_rsaPkcs11Seconds;                   // by latency

// A context with the AES key imported from a plain-text blob and its IV set; 0 on failure.
HCRYPTPROV AesContext(HCRYPTKEY& key) {
  const HCRYPTPROV h = Acquire();
  if (h == 0) return 0;
  // A 12-byte head: blob type, version, two zero bytes, the 4-byte ALG_ID written at offset 4,
  // then the key length 16 as a 4-byte little-endian value; the 16 key bytes follow, 28 bytes in
  // all.
  Bytes blob = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0};
  const ALG_ID alg = CALG_AES_128;
  std::memcpy(blob.data() + 4, &alg, 4);
  blob.insert(blob.end(), kAesKey.begin(), kAesKey.end());
  key = 0;
  if (!CPImportKey(h, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key) ||
      !CPSetKeyParam(h, key, KP_IV, kAesIv.data(), 0)) {
    // On any failure the context is released, so the caller has nothing to free.
    CPReleaseContext(h, 0);
    return 0;
  }
  return h;
}

void BM_AesEvp(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  // out has 16 bytes past kTotal for the padding block that EVP_EncryptFinal_ex writes there.
  Bytes data = Data(kTotal), out(kTotal + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  g_aesEvpSeconds[state.range(0)] = Timed(state, [&] {
    int n = 0;
    bool ok = EVP_EncryptInit_ex2(ctx, EVP_aes_128_cbc(), kAesKey.data(), kAesIv.data(), nullptr) == 1;
    for (size_t at = 0; ok && at < kTotal; at += chunk) {
      ok = EVP_EncryptUpdate(ctx, out.data() + at, &n, data.data() + at, static_cast<int>(chunk)) == 1;
    }
    return ok && EVP_EncryptFinal_ex(ctx, out.data() + kTotal, &n) == 1;
  });
  EVP_CIPHER_CTX_free(ctx);
}

void BM_AesPkcs11(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  HCRYPTKEY key = 0;
  // The provider context holds the imported key; its handle is passed below to C_EncryptInitImpl
  // as the PKCS#11 object handle, and the context is released only after timing.
  const HCRYPTPROV h = AesContext(key);
  if (h == 0) return state.SkipWithError("no key");
  const size_t chunk = static_cast<size_t>(state.range(0));
  Bytes data = Data(kTotal), out(kTotal + 16);
  CK_MECHANISM mech{CKM_AES_CBC_PAD, const_cast<uint8_t*>(kAesIv.data()), 16};
  g_aesPkcs11Seconds[state.range(0)] = Timed(state, [&] {
    bool ok = C_EncryptInitImpl(env.session, &mech, key) == CKR_OK;
    for (size_t at = 0; ok && at < kTotal; at += chunk) {
      // n is the room at out + at; each update gets exactly one chunk of room.
      unsigned long n = chunk;
      ok = C_EncryptUpdateImpl(env.session, data.data() + at, chunk, out.data() + at, &n) == CKR_OK;
    }
    // Room for the single padding block CBC_PAD adds after a whole number of blocks.
    unsigned long n = 16;
    return ok && C_EncryptFinalImpl(env.session, out.data() + kTotal, &n) == CKR_OK;
  });
  CPReleaseContext(h, 0);
}

void BM_AesProvider(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  HCRYPTKEY key = 0;
  const HCRYPTPROV h = AesContext(key);
  if (h == 0) return state.SkipWithError("no key");
  const size_t chunk = static_cast<size_t>(state.range(0));
  // In place, as the interface works; what the buffer holds does not change the work.
  Bytes buf = Data(kTotal + 16);
  const double seconds = Timed(state, [&] {
    bool ok = true;
    for (size_t at = 0; ok && at < kTotal; at += chunk) {
      // Only the call that ends at kTotal is Final; with 4096-byte chunks that is the 256th call,
      // at offset 1044480.
      const bool last = at + chunk == kTotal;
      DWORD len = static_cast<DWORD>(chunk);
      // The buffer length for the last chunk is 16 bytes more than its data, room for the padding
      // block; buf is kTotal + 16 long so that room exists.
      ok = CPEncrypt(h, key, 0, last, 0, buf.data() + at, &len, static_cast<DWORD>(last ? chunk + 16 : chunk));
    }
    return ok;
  });
  CPReleaseContext(h, 0);
  if (auto it = g_aesEvpSeconds.find(state.range(0)); it != g_aesEvpSeconds.end() && seconds > 0) {
    state.counters["ratio_to_evp"] = seconds / it->second;
  }
  if (auto it = g_aesPkcs11Seconds.find(state.range(0)); it != g_aesPkcs11Seconds.end() && seconds > 0) {
    state.counters["ratio_to_pkcs11"] = seconds / it->second;
  }
}

// One RSA block for the exchange pair of the container, little-endian as the provider takes it.
Bytes SealedBlock() {
  // Encrypts 32 bytes of Data in a 256-byte buffer with the public exchange pseudo key; anything
  // but a full 256-byte result yields an empty block.
  const HCRYPTPROV h = Acquire();
  if (h == 0) return {};
  Bytes block(256);
  const Bytes plain = Data(32);
  std::memcpy(block.data(), plain.data(), plain.size());
  DWORD len = static_cast<DWORD>(plain.size());
  const bool ok = CPEncrypt(h, kExchangePublicPseudoKey, 0, TRUE, 0, block.data(), &len, 256);
  CPReleaseContext(h, 0);
  if (!ok || len != 256) return {};
  return block;
}

void BM_RsaDecryptPkcs11(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  Bytes bigEndian = SealedBlock();
  if (bigEndian.empty()) return state.SkipWithError("no block");
  // PKCS#11 takes the block big-endian, so the provider's little-endian bytes are reversed once,
  // before timing.
  std::reverse(bigEndian.begin(), bigEndian.end());
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  uint8_t out[256];
  // C_DecryptInit runs on each call because a single-part C_Decrypt ends the operation.
  const double seconds = AtLatency(state, env, "decrypt failed", [&] {
    unsigned long n = sizeof out;
    return C_DecryptInitImpl(env.session, &mech, env.privateKey) == CKR_OK &&
           C_DecryptImpl(env.session, bigEndian.data(), bigEndian.size(), out, &n) == CKR_OK;
  });
  if (seconds > 0) g_rsaPkcs11Seconds[state.range(0)] = seconds;
}

void BM_RsaDecryptProvider(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  const Bytes sealed = SealedBlock();
  if (sealed.empty()) return state.SkipWithError("no block");
  const HCRYPTPROV h = Acquire();
  if (h == 0) return state.SkipWithError("no context");
  Bytes buf(sealed.size());
  const double seconds = AtLatency(state, env, "CPDecrypt failed", [&] {
    // CPDecrypt works in place and shrinks len, so each call starts from a fresh copy of the
    // sealed block and its full length.
    std::memcpy(buf.data(), sealed.data(), sealed.size());
    DWORD len = static_cast<DWORD>(buf.size());
    return CPDecrypt(h, kExchangePublicPseudoKey, 0, TRUE, 0, buf.data(), &len) != 0;
  });
  CPReleaseContext(h, 0);
  RatioToPkcs11(state, g_rsaPkcs11Seconds, seconds);
}

}  // namespace

// As above, the EVP and PKCS#11 runs come first so BM_AesProvider and BM_RsaDecryptProvider find
// their baselines.
BENCHMARK(BM_AesEvp)->Arg(4096)->Arg(int64_t{1} << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesPkcs11)->Arg(4096)->Arg(int64_t{1} << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AesProvider)->Arg(4096)->Arg(int64_t{1} << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RsaDecryptPkcs11)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RsaDecryptProvider)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Keys: token commands per call
//  - per session key made by CPGenKey (goal 0) and per public-key blob export from a fresh context
//    (goal 0);
//  - per CPGenKey of a 1024-bit signature pair (which replaces the previous one), beside
//    C_GenerateKeyPair of the same pair and C_DestroyObject of its two keys;
//  - per KP_CERTIFICATE (a new certificate in place of the old one, the label on both keys), beside
//    the same work through C_CreateObject, C_DestroyObject and C_SetAttributeValue.
// Counters commands_per_*; the PKCS#11 figures are pkcs11_commands_per_*.
namespace {

// An EC P-256 key made once per KeyCa; Issue signs every certificate with it.
struct KeyCa {
  KeyCa() : key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {}
  ~KeyCa() { EVP_PKEY_free(key); }
  // The DER of a certificate for the RSA public key of a public-key blob.
  Bytes Issue(const Bytes& publicBlob, long serial) const {
    // The modulus starts after the 20-byte head of the blob and is stored little-endian, so it is
    // reversed into a big-endian number; the exponent is fixed, not read from the blob.
    if (publicBlob.size() < 20) return {};
    Bytes n(publicBlob.begin() + 20, publicBlob.end());
    std::reverse(n.begin(), n.end());
    EVP_PKEY* pub = test::RsaKeyFromNumbers(n, {0x01, 0x00, 0x01});
    X509* cert = X509_new();
    // Version value 2 is X.509 v3; the certificate is valid from one hour before now to one day
    // after.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench CA"), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuer);
    X509_NAME_free(issuer);
    X509_set_pubkey(cert, pub);
    X509_sign(cert, key, EVP_sha256());
    // i2d_X509 is called once without a buffer for the size, then again to write, advancing p past
    // what it wrote.
    Bytes der(static_cast<size_t>(i2d_X509(cert, nullptr)));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    X509_free(cert);
    EVP_PKEY_free(pub);
    return der;
  }
  EVP_PKEY* key;
};

// Two calls: the first without a buffer for the length, the second to fill; empty on either
// failure.
Bytes PublicBlob(HCRYPTPROV h, HCRYPTKEY pair) {
  DWORD len = 0;
  if (!CPExportKey(h, pair, 0, PUBLICKEYBLOB, 0, nullptr, &len)) return {};
  Bytes blob(len);
  if (!CPExportKey(h, pair, 0, PUBLICKEYBLOB, 0, blob.data(), &len)) return {};
  return blob;
}

// Searches the present slots under each slot's lock and returns the handle of the given kind in
// the first slot holding the container, 0 when none does.
CK_OBJECT_HANDLE ContainerHandle(int kind) {
  std::vector<CSlot*> present;
  GetLibraryContext().GetSlotMgr().GetPresentSlots(present, true);
  for (CSlot* s : present) {
    CSlotLockGuard guard(*s);
    if (auto c = s->FindContainer(kContainer)) return c->GetHandle(kind);
  }
  return 0;
}

// Four rounds in a single iteration; each counter is a per-round mean of the token commands
// counted around one step.
void BM_KeyCommands(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  constexpr int kRounds = 4;
  const KeyCa ca;
  for (auto _ : state) {
    const HCRYPTPROV h = Acquire();
    if (h == 0) return state.SkipWithError("no context");
    uint64_t sessionKeys = 0, exports = 0, pairs = 0, certs = 0, p11Pairs = 0, p11Certs = 0;
    for (int i = 0; i < kRounds; ++i) {
      uint64_t before = env.Commands();
      HCRYPTKEY key = 0;
      // Only the generation is counted; the key is destroyed outside the count.
      if (!CPGenKey(h, CALG_AES_128, 0, &key)) return state.SkipWithError("CPGenKey AES");
      sessionKeys += env.Commands() - before;
      CPDestroyKey(h, key);

      // The export runs on a newly acquired context, and the count starts after Acquire, so only
      // the two export calls are measured.
      const HCRYPTPROV fresh = Acquire();
      before = env.Commands();
      const Bytes blob = PublicBlob(fresh, kExchangePublicPseudoKey);
      exports += env.Commands() - before;
      CPReleaseContext(fresh, 0);
      if (blob.empty()) return state.SkipWithError("public-key blob");

      before = env.Commands();
      // Replaces the container's signature pair; the certificate below is issued for this new
      // pair.
      if (!CPGenKey(h, AT_SIGNATURE, 0, &key)) return state.SkipWithError("CPGenKey pair");
      pairs += env.Commands() - before;

      // The same pair through PKCS#11, then its keys destroyed.
      CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
      CK_ULONG bits = 1024;
      uint8_t exponent[4] = {0, 1, 0, 1};
      char name[] = "bench-p11";
      // Six attributes each, matching the counts passed to C_GenerateKeyPairImpl; the container
      // name's length includes its terminating zero.
      CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                            {CKA_ENCRYPT, &no, 1},
                            {CKA_VERIFY, &yes, 1},
                            {CKA_MODULUS_BITS, &bits, sizeof bits},
                            {CKA_PUBLIC_EXPONENT, exponent, 4},
                            {CKA_CONTAINER_NAME, name, sizeof name}};
      CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, 1},  {CKA_PRIVATE, &yes, 1}, {CKA_SENSITIVE, &yes, 1},
                             {CKA_DECRYPT, &no, 1}, {CKA_SIGN, &yes, 1},    {CKA_CONTAINER_NAME, name, sizeof name}};
      CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
      CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
      // The PKCS#11 count covers generating the pair and destroying both its keys.
      before = env.Commands();
      if (C_GenerateKeyPairImpl(env.session, &mech, pub, 6, priv, 6, &hPub, &hPriv) != CKR_OK ||
          C_DestroyObjectImpl(env.session, hPub) != CKR_OK || C_DestroyObjectImpl(env.session, hPriv) != CKR_OK) {
        return state.SkipWithError("C_GenerateKeyPair");
      }
      p11Pairs += env.Commands() - before;

      // A certificate for the new signature pair, in place of the last one.
      const Bytes signatureBlob = PublicBlob(h, kSignaturePublicPseudoKey);
      // Serials 2i + 1 and 2i + 2 keep every certificate of the run distinct: round 0 issues 1 and
      // 2, round 3 issues 7 and 8.
      Bytes der = ca.Issue(signatureBlob, 2 * i + 1);
      before = env.Commands();
      if (!CPSetKeyParam(h, kSignaturePublicPseudoKey, KP_CERTIFICATE, der.data(), 0)) {
        return state.SkipWithError("KP_CERTIFICATE");
      }
      certs += env.Commands() - before;

      // The same work through PKCS#11: a new certificate object, the old one destroyed, the labels.
      der = ca.Issue(signatureBlob, 2 * i + 2);
      // The handles are looked up after the provider's certificate step and before the count
      // starts, so oldCert is the certificate that step left.
      const CK_OBJECT_HANDLE oldCert = ContainerHandle(kKindSignatureCertificate);
      const CK_OBJECT_HANDLE keys[] = {ContainerHandle(kKindSignaturePublic), ContainerHandle(kKindSignaturePrivate)};
      CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
      CK_CERTIFICATE_TYPE type = CKC_X_509;
      // The label is passed without its terminating zero, the ID and container name with theirs.
      char label[] = "Bench's Bench CA ID";
      char id[] = "Big2";
      char container[] = "Big";
      CK_ATTRIBUTE cert[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_PRIVATE, &no, 1},
                             {CKA_LABEL, label, sizeof label - 1},
                             {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                             {CKA_VALUE, der.data(), der.size()},
                             {CKA_ID, id, sizeof id},
                             {CKA_CONTAINER_NAME, container, sizeof container}};
      CK_ATTRIBUTE labelAttr{CKA_LABEL, label, sizeof label - 1};
      CK_OBJECT_HANDLE created = 0;
      before = env.Commands();
      // A missing old certificate (handle 0) skips the destroy; the label is then set on both
      // keys, and any failure skips the benchmark.
      bool ok = C_CreateObjectImpl(env.session, cert, 8, &created) == CKR_OK &&
                (oldCert == 0 || C_DestroyObjectImpl(env.session, oldCert) == CKR_OK);
      for (CK_OBJECT_HANDLE k : keys) ok = ok && C_SetAttributeValueImpl(env.session, k, &labelAttr, 1) == CKR_OK;
      if (!ok) return state.SkipWithError("C_CreateObject");
      p11Certs += env.Commands() - before;
    }
    CPReleaseContext(h, 0);
    // Each figure is divided by kRounds = 4.
    state.counters["commands_per_session_key"] = static_cast<double>(sessionKeys) / kRounds;
    state.counters["commands_per_public_blob"] = static_cast<double>(exports) / kRounds;
    state.counters["commands_per_pair"] = static_cast<double>(pairs) / kRounds;
    state.counters["pkcs11_commands_per_pair"] = static_cast<double>(p11Pairs) / kRounds;
    state.counters["commands_per_certificate"] = static_cast<double>(certs) / kRounds;
    state.counters["pkcs11_commands_per_certificate"] = static_cast<double>(p11Certs) / kRounds;
  }
}

}  // namespace

BENCHMARK(BM_KeyCommands)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
