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
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "pkcs11/digest_objects.h"
#include "pkcs11/impl.h"
#include "pkcs11/slot.h"
#include "pkcs11/slot_mgr.h"
#include "platform/capi.h"
#include "runtime/library_context.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
using namespace r7k::capi;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr char kContainer[] = "Big";
constexpr size_t kTotal = size_t{1} << 20;

Bytes Data(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

struct Env {
  std::string root, error;
  std::unique_ptr<vtoken::VTokenServer> server;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE privateKey = 0;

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
    for (int i = 0; i < 500 && slot == nullptr; ++i) {
      GetLibraryContext().GetSlotMgr().RefreshPresentSlots();
      std::vector<CSlot*> present;
      GetLibraryContext().GetSlotMgr().GetPresentSlots(present, true);
      for (CSlot* s : present) {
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
    if (C_InitializeImpl(nullptr) != CKR_OK ||
        C_OpenSessionImpl(slot->GetSlotId(), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
            CKR_OK ||
        C_LoginImpl(session, CKU_USER, reinterpret_cast<unsigned char*>(pin), 8) != CKR_OK) {
      error = "no PKCS#11 login";
      return;
    }
    CSlotLockGuard guard(*slot);
    if (auto c = slot->FindContainer(kContainer)) privateKey = c->GetHandle(kKindExchangePrivate);
    if (privateKey == 0) error = "no private key";
  }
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
  uint64_t Commands() { return server->Stats().commands; }
};

Env& Get() {
  static Env env;
  return env;
}

// A context on the token's container; 0 on failure.
HCRYPTPROV Acquire() {
  HCRYPTPROV h = 0;
  return CPAcquireContext(&h, kContainer, 0, nullptr) ? h : 0;
}

// ---- Hash throughput

// Seconds per iteration of the reference runs, by (algorithm, chunk).
std::map<std::pair<int, int64_t>, double> g_evpSeconds;

struct HashAlg {
  ALG_ID alg;
  CK_MECHANISM_TYPE mechanism;
  const char* evp;
};
const HashAlg kAlgs[] = {{CALG_SHA1, CKM_SHA_1, "SHA1"}, {CALG_SHA_256, CKM_SHA256, "SHA256"}};

// Runs the loop, timing it by hand for the ratio; bytes processed per iteration: 1 MiB.
template <typename F>
double Timed(benchmark::State& state, F&& once) {
  const auto start = Clock::now();
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError("call failed");
      return 0;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
  return std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
}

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
  auto it = g_evpSeconds.find({static_cast<int>(state.range(0)), state.range(1)});
  if (it != g_evpSeconds.end() && it->second > 0 && seconds > 0) state.counters["ratio_to_evp"] = seconds / it->second;
}

void BM_HashDigestObject(benchmark::State& state) {
  const HashAlg& a = kAlgs[state.range(0)];
  const size_t chunk = static_cast<size_t>(state.range(1));
  const Bytes data = Data(kTotal);
  std::unique_ptr<CDigestBase> digest = CreateDigestObject(a.mechanism);
  uint8_t out[64];
  RatioToEvp(state, Timed(state, [&] {
               bool ok = digest->Init() == CKR_OK;
               for (size_t at = 0; ok && at < kTotal; at += chunk) ok = digest->Update(data.data() + at, chunk) == CKR_OK;
               return ok && digest->Final(out) == CKR_OK;
             }));
}

void BM_HashProvider(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  const HashAlg& a = kAlgs[state.range(0)];
  const size_t chunk = static_cast<size_t>(state.range(1));
  const Bytes data = Data(kTotal);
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
               return CPDestroyHash(h, hash) && ok;
             }));
  state.counters["token_commands"] =
      static_cast<double>(env.Commands() - before) / static_cast<double>(state.iterations());
  CPReleaseContext(h, 0);
}

// ---- Signing

std::map<int64_t, double> g_pkcs11SignSeconds;  // by latency

void BM_SignPkcs11(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  env.server->SetLatency(static_cast<uint32_t>(state.range(0)));
  Bytes data = Data(64);
  CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
  uint8_t sig[256];
  const auto start = Clock::now();
  for (auto _ : state) {
    unsigned long n = sizeof sig;
    if (C_SignInitImpl(env.session, &mech, env.privateKey) != CKR_OK ||
        C_SignImpl(env.session, data.data(), data.size(), sig, &n) != CKR_OK) {
      env.server->SetLatency(0);
      return state.SkipWithError("sign failed");
    }
  }
  g_pkcs11SignSeconds[state.range(0)] =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  env.server->SetLatency(0);
}

void BM_SignProvider(benchmark::State& state) {
  Env& env = Get();
  if (!env.error.empty()) return state.SkipWithError(env.error.c_str());
  const HCRYPTPROV h = Acquire();
  if (h == 0) return state.SkipWithError("no context");
  env.server->SetLatency(static_cast<uint32_t>(state.range(0)));
  const Bytes data = Data(64);
  uint8_t sig[256];
  bool failed = false;
  const auto start = Clock::now();
  for (auto _ : state) {
    HCRYPTHASH hash = 0;
    DWORD len = sizeof sig;
    const bool ok = CPCreateHash(h, CALG_SHA1, 0, 0, &hash) && CPHashData(h, hash, data.data(), 64, 0) &&
                    CPSignHash(h, hash, AT_KEYEXCHANGE, nullptr, 0, sig, &len);
    CPDestroyHash(h, hash);
    if (!ok) {
      failed = true;
      break;
    }
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  env.server->SetLatency(0);
  CPReleaseContext(h, 0);
  if (failed) return state.SkipWithError("CPSignHash failed");
  if (auto it = g_pkcs11SignSeconds.find(state.range(0)); it != g_pkcs11SignSeconds.end() && it->second > 0) {
    state.counters["ratio_to_pkcs11"] = seconds / it->second;
  }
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

void HashArgs(benchmark::internal::Benchmark* b) {
  for (int alg = 0; alg < 2; ++alg) {
    for (int64_t chunk : {int64_t{64}, int64_t{4096}, int64_t{1} << 20}) b->Args({alg, chunk});
  }
}

}  // namespace

BENCHMARK(BM_TokenCommands)->Iterations(1);
BENCHMARK(BM_HashEvp)->Apply(HashArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashDigestObject)->Apply(HashArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HashProvider)->Apply(HashArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignPkcs11)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignProvider)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
