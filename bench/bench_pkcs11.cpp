// Operations through the whole PKCS#11 path of this module (a personalised virtual token in its
// own process, sessions opened through the function list) beside SoftHSM2 doing the same calls and
// beside the bare OpenSSL call that does the work, in one run. The references run first; the row of
// this module then carries ratio_to_evp and ratio_to_softhsm (processor time per call over theirs),
// and for the small digest ratio_to_evp_under_locks, over the floor that the locking every call
// keeps sets (see BM_DigestSha256_EvpUnderLocks). The EVP
// references keep one context and one fetched algorithm, as a program that calls OpenSSL itself would.
// Also: the commands and reports the token receives for one signature with a token key, signing with
// a token key from 8 processes at once beside one process alone (peer processes of the tests,
// tools/peers/r7k_p11_peer.cpp), and signing with a session key from 8 threads beside one thread.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/echo_token.h"
#include "bench/peer_process.h"
#include "bench/references.h"
#include "bench/vtoken_process.h"

namespace {

using r7k::bench::PeerProcess;
using Bytes = std::vector<uint8_t>;

// One PKCS#11 module with a session on a token.
class Module {
 public:
  bool Load(const std::string& path) {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) return false;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
    // Threads call the module at once (the signing rows of 8 threads): the module locks for itself.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    return getList != nullptr && getList(&m_p11) == CKR_OK && m_p11->C_Initialize(&args) == CKR_OK;
  }
  // The first slot with a token, waiting up to 5 s for one to appear.
  bool OpenSession() {
    for (int i = 0; i < 100; ++i) {
      CK_SLOT_ID slots[8];
      CK_ULONG n = 8;
      if (m_p11->C_GetSlotList(CK_TRUE, slots, &n) == CKR_OK) {
        for (CK_ULONG s = 0; s < n; ++s) {
          CK_TOKEN_INFO info{};
          if (m_p11->C_GetTokenInfo(slots[s], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) &&
              m_p11->C_OpenSession(slots[s], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session) ==
                  CKR_OK) {
            m_slot = slots[s];
            return true;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  CK_FUNCTION_LIST_PTR p11() const { return m_p11; }
  CK_SESSION_HANDLE session() const { return m_session; }
  CK_SLOT_ID slot() const { return m_slot; }
  // `n` more sessions on the token (opened once, kept): one for each signing thread.
  const std::vector<CK_SESSION_HANDLE>& ThreadSessions(size_t n) {
    while (m_threadSessions.size() < n) {
      CK_SESSION_HANDLE h = 0;
      if (m_p11->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) break;
      m_threadSessions.push_back(h);
    }
    return m_threadSessions;
  }

 private:
  void* m_handle = nullptr;
  CK_FUNCTION_LIST_PTR m_p11 = nullptr;
  CK_SESSION_HANDLE m_session = 0;
  CK_SLOT_ID m_slot = 0;
  std::vector<CK_SESSION_HANDLE> m_threadSessions;
};

// Seconds per call of the rows run so far, by "operation/argument/module"; the row of this module
// compares itself with the references of its operation.
std::map<std::string, double> g_seconds;

std::string RowKey(const benchmark::State& state, const char* operation, const char* module) {
  return std::string(operation) + "/" + std::to_string(state.range(0)) + "/" + module;
}

// The calling thread's processor time in seconds: the rows run on one thread and wait for nothing,
// so on a loaded machine this is what they cost rather than when they were let run.
double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The processor time of every thread of the process.
double ProcessSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `once` per iteration, timing the loop by hand; the seconds per call, or 0 (the row skipped)
// when a call failed.
template <typename F>
double Timed(benchmark::State& state, F&& once) {
  const double start = ThreadSeconds();
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError("call failed");
      return 0;
    }
  }
  return (ThreadSeconds() - start) / static_cast<double>(state.iterations());
}

// Keeps the seconds of a reference row, or sets the ratios of this module's row to the references.
void Record(benchmark::State& state, const char* operation, const char* module, double seconds) {
  if (seconds <= 0) return;
  g_seconds[RowKey(state, operation, module)] = seconds;
  if (std::strcmp(module, "ours") != 0) return;
  for (const char* reference : {"evp", "evp_under_locks", "softhsm"}) {
    auto it = g_seconds.find(RowKey(state, operation, reference));
    if (it != g_seconds.end()) state.counters[std::string("ratio_to_") + reference] = seconds / it->second;
  }
}

struct Setup {
  Setup() {
    if (!ours.Load(std::string(R7K_BINARY_DIR) + "/libr7kcsp11.so") || !ours.OpenSession()) {
      error = "our module has no session";
      return;
    }
    // SoftHSM2 with a token of its own in a scratch folder.
    const std::string dir = std::filesystem::temp_directory_path() / ("r7k-softhsm-" + std::to_string(getpid()));
    r7k::bench::ConfigureSoftHsm(dir);
    if (!softhsm.Load(r7k::bench::kSoftHsmModule)) {
      error = "SoftHSM2 missing";
      return;
    }
    if (!r7k::bench::InitSoftHsmToken(softhsm.p11()) || !softhsm.OpenSession()) {
      error = "SoftHSM2 has no session";
    }
  }
  r7k::bench::TokenProcess token;  // first: it sets the root that our module reads
  Module ours, softhsm;
  std::string error;
};

Setup& Get();
Bytes Data(size_t n);

// Session keys for the operations: an RSA-2048 pair and an AES-128 key, made by the module itself.
struct Keys {
  CK_OBJECT_HANDLE pub = 0, priv = 0, aes = 0;
  bool ok = false;
};

Keys MakeKeys(const Module& m) {
  Keys k;
  CK_FUNCTION_LIST_PTR p11 = m.p11();
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ULONG bits = 2048, aesLength = 16;
  CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &no, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_VERIFY, &yes, 1}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &no, 1}, {CKA_SIGN, &yes, 1}};
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE aesT[] = {{CKA_TOKEN, &no, 1}, {CKA_VALUE_LEN, &aesLength, sizeof aesLength}, {CKA_ENCRYPT, &yes, 1}};
  CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
  k.ok = p11->C_GenerateKeyPair(m.session(), &gen, pubT, 3, privT, 2, &k.pub, &k.priv) == CKR_OK &&
         p11->C_GenerateKey(m.session(), &aesGen, aesT, 3, &k.aes) == CKR_OK;
  return k;
}

struct KeySetup {
  KeySetup() {
    Setup& s = Get();
    if (!s.error.empty()) return;
    char pin[] = "12345678", so[] = "87654321";
    // Our token's user PIN is 12345678; SoftHSM2's user PIN is set by its SO first.
    // A benchmark run before may have left the user logged in (the login belongs to the whole token).
    const CK_RV login = s.ours.p11()->C_Login(s.ours.session(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin), 8);
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return;
    CK_FUNCTION_LIST_PTR h = s.softhsm.p11();
    if (h->C_Login(s.softhsm.session(), CKU_SO, reinterpret_cast<CK_UTF8CHAR*>(so), 8) != CKR_OK ||
        h->C_InitPIN(s.softhsm.session(), reinterpret_cast<CK_UTF8CHAR*>(pin), 8) != CKR_OK ||
        h->C_Logout(s.softhsm.session()) != CKR_OK ||
        h->C_Login(s.softhsm.session(), CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin), 8) != CKR_OK) {
      return;
    }
    ours = MakeKeys(s.ours);
    softhsm = MakeKeys(s.softhsm);
    evpKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  }
  Keys ours, softhsm;
  EVP_PKEY* evpKey = nullptr;
};

KeySetup& GetKeys() {
  static KeySetup keys;
  return keys;
}

double SignThrough(benchmark::State& state, const Module& m, const Keys& k) {
  if (!k.ok) {
    state.SkipWithError("no keys");
    return 0;
  }
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  uint8_t sig[256];
  return Timed(state, [&] {
    CK_ULONG n = sizeof sig;
    return m.p11()->C_SignInit(m.session(), &mech, k.priv) == CKR_OK &&
           m.p11()->C_Sign(m.session(), const_cast<uint8_t*>(data.data()), data.size(), sig, &n) == CKR_OK;
  });
}

double VerifyThrough(benchmark::State& state, const Module& m, const Keys& k) {
  if (!k.ok) {
    state.SkipWithError("no keys");
    return 0;
  }
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  uint8_t sig[256];
  CK_ULONG n = sizeof sig;
  if (m.p11()->C_SignInit(m.session(), &mech, k.priv) != CKR_OK ||
      m.p11()->C_Sign(m.session(), const_cast<uint8_t*>(data.data()), data.size(), sig, &n) != CKR_OK) {
    state.SkipWithError("sign failed");
    return 0;
  }
  return Timed(state, [&] {
    return m.p11()->C_VerifyInit(m.session(), &mech, k.pub) == CKR_OK &&
           m.p11()->C_Verify(m.session(), const_cast<uint8_t*>(data.data()), data.size(), sig, n) == CKR_OK;
  });
}

// C_EncryptInit + C_Encrypt of range(0) bytes with AES-128 in CBC (whole blocks) or CBC with padding.
double EncryptThrough(benchmark::State& state, const Module& m, const Keys& k, CK_MECHANISM_TYPE mechanism) {
  if (!k.ok) {
    state.SkipWithError("no keys");
    return 0;
  }
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  Bytes out(data.size() + 16);
  uint8_t iv[16] = {};
  CK_MECHANISM mech{mechanism, iv, sizeof iv};
  const double seconds = Timed(state, [&] {
    CK_ULONG n = out.size();
    return m.p11()->C_EncryptInit(m.session(), &mech, k.aes) == CKR_OK &&
           m.p11()->C_Encrypt(m.session(), const_cast<uint8_t*>(data.data()), data.size(), out.data(), &n) == CKR_OK;
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  return seconds;
}

// The same with OpenSSL's EVP on one context: the key and IV set, the data, the final block.
double EncryptEvp(benchmark::State& state, bool padded) {
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  Bytes out(data.size() + 16);
  const uint8_t key[16] = {1}, iv[16] = {};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const double seconds = Timed(state, [&] {
    int n = 0, last = 0;
    return EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0) == 1 &&
           EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx, out.data() + n, &last) == 1;
  });
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  return seconds;
}

void BM_SignRsa2048_Evp(benchmark::State& state) {
  EVP_PKEY* key = GetKeys().evpKey;
  if (key == nullptr) return state.SkipWithError("no key");
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  uint8_t sig[256];
  Record(state, "sign", "evp", Timed(state, [&] {
           EVP_MD_CTX* ctx = EVP_MD_CTX_new();
           size_t n = sizeof sig;
           const bool ok = EVP_DigestSignInit_ex(ctx, nullptr, "SHA2-256", nullptr, nullptr, key, nullptr) == 1 &&
                           EVP_DigestSign(ctx, sig, &n, data.data(), data.size()) == 1;
           EVP_MD_CTX_free(ctx);
           return ok;
         }));
}
void BM_SignRsa2048_SoftHsm(benchmark::State& state) {
  Record(state, "sign", "softhsm", SignThrough(state, Get().softhsm, GetKeys().softhsm));
}
void BM_SignRsa2048_Ours(benchmark::State& state) {
  Record(state, "sign", "ours", SignThrough(state, Get().ours, GetKeys().ours));
}
void BM_VerifyRsa2048_Evp(benchmark::State& state) {
  EVP_PKEY* key = GetKeys().evpKey;
  if (key == nullptr) return state.SkipWithError("no key");
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  uint8_t sig[256];
  size_t n = sizeof sig;
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(sctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(sctx, sig, &n, data.data(), data.size());
  EVP_MD_CTX_free(sctx);
  Record(state, "verify", "evp", Timed(state, [&] {
           EVP_MD_CTX* ctx = EVP_MD_CTX_new();
           const bool ok = EVP_DigestVerifyInit_ex(ctx, nullptr, "SHA2-256", nullptr, nullptr, key, nullptr) == 1 &&
                           EVP_DigestVerify(ctx, sig, n, data.data(), data.size()) == 1;
           EVP_MD_CTX_free(ctx);
           return ok;
         }));
}
void BM_VerifyRsa2048_SoftHsm(benchmark::State& state) {
  Record(state, "verify", "softhsm", VerifyThrough(state, Get().softhsm, GetKeys().softhsm));
}
void BM_VerifyRsa2048_Ours(benchmark::State& state) {
  Record(state, "verify", "ours", VerifyThrough(state, Get().ours, GetKeys().ours));
}
void BM_EncryptAes128Cbc_Evp(benchmark::State& state) { Record(state, "aes-cbc", "evp", EncryptEvp(state, false)); }
void BM_EncryptAes128Cbc_SoftHsm(benchmark::State& state) {
  Record(state, "aes-cbc", "softhsm", EncryptThrough(state, Get().softhsm, GetKeys().softhsm, CKM_AES_CBC));
}
void BM_EncryptAes128Cbc_Ours(benchmark::State& state) {
  Record(state, "aes-cbc", "ours", EncryptThrough(state, Get().ours, GetKeys().ours, CKM_AES_CBC));
}
void BM_EncryptAes128CbcPad_Evp(benchmark::State& state) {
  Record(state, "aes-cbc-pad", "evp", EncryptEvp(state, true));
}
void BM_EncryptAes128CbcPad_SoftHsm(benchmark::State& state) {
  Record(state, "aes-cbc-pad", "softhsm", EncryptThrough(state, Get().softhsm, GetKeys().softhsm, CKM_AES_CBC_PAD));
}
void BM_EncryptAes128CbcPad_Ours(benchmark::State& state) {
  Record(state, "aes-cbc-pad", "ours", EncryptThrough(state, Get().ours, GetKeys().ours, CKM_AES_CBC_PAD));
}

// range(0) threads sign at once with the session RSA key (C_SignInit + C_Sign, SHA256-RSA-PKCS), each
// in a session of its own, kSignsPerThread times per iteration. Counters signs_per_second (all
// threads) and cores_busy (processor time over elapsed time); the row of 8 threads also gives
// speedup_over_1_thread, its rate over that of one thread.
std::map<std::string, double> g_signRates;  // by "module/threads"

void SignThreads(benchmark::State& state, Module& m, const Keys& k, const char* module) {
  constexpr int kSignsPerThread = 8;
  if (!k.ok) return state.SkipWithError("no keys");
  const size_t threads = static_cast<size_t>(state.range(0));
  const std::vector<CK_SESSION_HANDLE>& sessions = m.ThreadSessions(threads);
  if (sessions.size() < threads) return state.SkipWithError("no session for each thread");
  const Bytes data = Data(64);
  std::atomic<bool> failed{false};
  auto sign = [&](CK_SESSION_HANDLE h) {
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    uint8_t sig[256];
    for (int i = 0; i < kSignsPerThread && !failed; ++i) {
      CK_ULONG n = sizeof sig;
      if (m.p11()->C_SignInit(h, &mech, k.priv) != CKR_OK ||
          m.p11()->C_Sign(h, const_cast<uint8_t*>(data.data()), data.size(), sig, &n) != CKR_OK) {
        failed = true;
      }
    }
  };
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = ProcessSeconds();
  for (auto _ : state) {
    std::vector<std::thread> running;
    for (size_t t = 0; t < threads; ++t) running.emplace_back(sign, sessions[t]);
    for (std::thread& t : running) t.join();
    if (failed) return state.SkipWithError("sign failed");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(state.iterations()) * kSignsPerThread * threads / seconds;
  state.counters["signs_per_second"] = rate;
  // Processor time of the whole process over the time that passed: how many signers ran at once.
  state.counters["cores_busy"] = (ProcessSeconds() - cpuStart) / seconds;
  g_signRates[std::string(module) + "/" + std::to_string(threads)] = rate;
  if (auto one = g_signRates.find(std::string(module) + "/1"); threads > 1 && one != g_signRates.end()) {
    state.counters["speedup_over_1_thread"] = rate / one->second;
  }
}

void BM_SignSessionKeyThreads_SoftHsm(benchmark::State& state) {
  SignThreads(state, Get().softhsm, GetKeys().softhsm, "softhsm");
}
void BM_SignSessionKeyThreads_Ours(benchmark::State& state) { SignThreads(state, Get().ours, GetKeys().ours, "ours"); }

Setup& Get() {
  static Setup setup;
  return setup;
}

Bytes Data(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

double DigestThrough(benchmark::State& state, const Module& m) {
  if (!Get().error.empty()) {
    state.SkipWithError(Get().error.c_str());
    return 0;
  }
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
  uint8_t out[32];
  const double seconds = Timed(state, [&] {
    CK_ULONG n = sizeof out;
    return m.p11()->C_DigestInit(m.session(), &mech) == CKR_OK &&
           m.p11()->C_Digest(m.session(), const_cast<uint8_t*>(data.data()), data.size(), out, &n) == CKR_OK;
  });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  return seconds;
}

void BM_DigestSha256_Evp(benchmark::State& state) {
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Record(state, "digest", "evp", Timed(state, [&] {
           unsigned int n = 0;
           return EVP_DigestInit_ex(ctx, md, nullptr) == 1 && EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, out, &n) == 1;
         }));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// The floor the locking of every call sets: the same EVP calls, each of the two steps (start; data
// and result) inside every lock that a digest call of this module takes, bare, with nothing else
// around them: the session table's lock for the look-up, then the two process-shared robust mutexes
// (the slot's lock and the device transaction, which takes no hold on the device for a call that
// does not talk to the token) and the session's own lock around the work.
void BM_DigestSha256_EvpUnderLocks(benchmark::State& state) {
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  r7k::bench::BareRobustMutex slot, device;
  std::mutex table, session;
  auto locked = [&](auto&& step) {
    { std::lock_guard<std::mutex> lookup(table); }
    pthread_mutex_lock(slot.m);
    pthread_mutex_lock(device.m);
    bool ok = false;
    {
      std::lock_guard<std::mutex> work(session);
      ok = step();
    }
    pthread_mutex_unlock(device.m);
    pthread_mutex_unlock(slot.m);
    return ok;
  };
  Record(state, "digest", "evp_under_locks", Timed(state, [&] {
           unsigned int n = 0;
           return locked([&] { return EVP_DigestInit_ex(ctx, md, nullptr) == 1; }) && locked([&] {
                    return EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 &&
                           EVP_DigestFinal_ex(ctx, out, &n) == 1;
                  });
         }));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_DigestSha256_SoftHsm(benchmark::State& state) {
  Record(state, "digest", "softhsm", DigestThrough(state, Get().softhsm));
}
void BM_DigestSha256_Ours(benchmark::State& state) {
  Record(state, "digest", "ours", DigestThrough(state, Get().ours));
}

// The two small operations with a speed goal, measured interleaved so that a load that comes and
// goes weighs on both sides alike: 21 rounds, each timing kCalls calls of this module and then
// kCalls calls of the reference on the thread's processor time. Counters ratio_min (the best round
// of this module over the best of the reference), ratio_median (the median of the rounds' ratios),
// ours_ns and reference_ns (the best rounds, per call).
template <typename Ours, typename Reference>
void Interleaved(benchmark::State& state, int calls, Ours&& ours, Reference&& reference) {
  constexpr int kRounds = 21;
  std::vector<double> mine, theirs, ratios;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const double t0 = ThreadSeconds();
      for (int i = 0; i < calls; ++i)
        if (!ours()) return state.SkipWithError("call failed");
      const double t1 = ThreadSeconds();
      for (int i = 0; i < calls; ++i)
        if (!reference()) return state.SkipWithError("reference failed");
      const double t2 = ThreadSeconds();
      mine.push_back((t1 - t0) / calls);
      theirs.push_back((t2 - t1) / calls);
      ratios.push_back(mine.back() / theirs.back());
    }
  }
  std::sort(ratios.begin(), ratios.end());
  const double bestMine = *std::min_element(mine.begin(), mine.end());
  const double bestTheirs = *std::min_element(theirs.begin(), theirs.end());
  state.counters["ratio_min"] = bestMine / bestTheirs;
  state.counters["ratio_median"] = ratios[ratios.size() / 2];
  state.counters["ours_ns"] = bestMine * 1e9;
  state.counters["reference_ns"] = bestTheirs * 1e9;
}

// C_DigestInit + C_Digest of 64 bytes (SHA-256) beside EVP_DigestInit_ex + EVP_DigestUpdate +
// EVP_DigestFinal_ex on one context (range(0) 0), or beside the same inside the bare locks of
// BM_DigestSha256_EvpUnderLocks (range(0) 1). Goal against EVP: 1.15.
void BM_DigestSha256Interleaved(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  const bool underLocks = state.range(0) != 0;
  const Bytes data = Data(64);
  uint8_t out[32];
  CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
  CK_FUNCTION_LIST_PTR p11 = setup.ours.p11();
  const CK_SESSION_HANDLE h = setup.ours.session();
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  r7k::bench::BareRobustMutex slot, device;
  auto step = [&](auto&& work) {
    if (!underLocks) return work();
    pthread_mutex_lock(slot.m);
    pthread_mutex_lock(device.m);
    const bool ok = work();
    pthread_mutex_unlock(device.m);
    pthread_mutex_unlock(slot.m);
    return ok;
  };
  Interleaved(
      state, 20000,
      [&] {
        CK_ULONG n = sizeof out;
        return p11->C_DigestInit(h, &mech) == CKR_OK &&
               p11->C_Digest(h, const_cast<uint8_t*>(data.data()), data.size(), out, &n) == CKR_OK;
      },
      [&] {
        unsigned int n = 0;
        return step([&] { return EVP_DigestInit_ex(ctx, md, nullptr) == 1; }) && step([&] {
                 return EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(ctx, out, &n) == 1;
               });
      });
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

// C_EncryptInit + C_Encrypt of 4 KiB with AES-128-CBC-PAD beside EVP_EncryptInit_ex2 (key and IV)
// + EVP_EncryptUpdate + EVP_EncryptFinal_ex on one context. Goal: 1.10.
void BM_EncryptAes128CbcPadInterleaved(benchmark::State& state) {
  const Keys& k = GetKeys().ours;
  if (!k.ok) return state.SkipWithError("no keys");
  CK_FUNCTION_LIST_PTR p11 = Get().ours.p11();
  const CK_SESSION_HANDLE h = Get().ours.session();
  const Bytes data = Data(4096);
  Bytes out(data.size() + 16);
  uint8_t iv[16] = {};
  const uint8_t key[16] = {1};
  CK_MECHANISM mech{CKM_AES_CBC_PAD, iv, sizeof iv};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Interleaved(
      state, 3000,
      [&] {
        CK_ULONG n = out.size();
        return p11->C_EncryptInit(h, &mech, k.aes) == CKR_OK &&
               p11->C_Encrypt(h, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &n) == CKR_OK;
      },
      [&] {
        int n = 0, last = 0;
        return EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr) == 1 &&
               EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
               EVP_EncryptFinal_ex(ctx, out.data() + n, &last) == 1;
      });
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

// `pkcs11-tool --hash` (SHA-256) of a file of range(0) MiB, which the tool reads and hands to
// C_DigestUpdate in pieces of 64 bytes: one process per iteration, against this module and the
// virtual token of the run, or against SoftHSM2 and its scratch token. The goal is on 32 MiB; the
// row of 1 MiB is mostly the start of the tool and the module. The time of a row is the
// processor time of the tool's process (all its threads, user and system); the row of this module
// carries ratio_to_softhsm. The digest the tool writes is checked against OpenSSL's.
struct HashToolInput {
  explicit HashToolInput(size_t mib) {
    const char* root = getenv("R7K_ROOT");
    path = std::string(root != nullptr ? root : "/tmp") + "/hash-input-" + std::to_string(mib);
    const Bytes piece = Data(1 << 20);
    std::ofstream out(path, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (size_t i = 0; i < mib; ++i) {
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      EVP_DigestUpdate(ctx, piece.data(), piece.size());
    }
    digest.resize(32);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest.data(), &n);
    EVP_MD_CTX_free(ctx);
    ok = out.good();
  }
  ~HashToolInput() {
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".out");
  }
  std::string path;
  Bytes digest;
  bool ok = false;
};

// One run of the tool on the token of `slot` ("--slot N" or "--token-label L"); its processor time in
// seconds, or 0 when it failed or hashed wrongly.
double RunHashTool(const HashToolInput& input, const char* module, const char* slotOption, const std::string& slot,
                   double& elapsed) {
  const std::string output = input.path + ".out";
  std::filesystem::remove(output);
  std::vector<std::string> args{
      "/usr/bin/pkcs11-tool", "--module", module,          slotOption, slot, "--hash", "--mechanism", "SHA256",
      "--input-file",         input.path, "--output-file", output};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 0;
  // The tool hashes 32 MiB in well under a second; 60 s means it hangs.
  int status = 0;
  rusage usage{};
  for (int waited = 0;; ++waited) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 || waited > 60000) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  std::ifstream result(output, std::ios::binary);
  Bytes written((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
  if (written != input.digest) return 0;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void HashTool(benchmark::State& state, const char* module, const char* slotOption, const std::string& slot,
              const char* name) {
  Setup& setup = Get();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  // One input file per size, made once and shared by the two modules' rows.
  static std::map<int64_t, std::unique_ptr<HashToolInput>> inputs;
  std::unique_ptr<HashToolInput>& made = inputs[state.range(0)];
  if (!made) made = std::make_unique<HashToolInput>(static_cast<size_t>(state.range(0)));
  const HashToolInput& input = *made;
  if (!input.ok) return state.SkipWithError("no input file");
  double processor = 0, wall = 0;
  for (auto _ : state) {
    double elapsed = 0;
    const double seconds = RunHashTool(input, module, slotOption, slot, elapsed);
    if (seconds <= 0) return state.SkipWithError("pkcs11-tool failed or hashed wrongly");
    state.SetIterationTime(seconds);
    processor += seconds;
    wall += elapsed;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["elapsed_ms"] = wall / iterations * 1e3;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) << 20);
  Record(state, "hash-tool", name, processor / iterations);
}
void BM_HashTool_SoftHsm(benchmark::State& state) {
  // SoftHSM2 numbers its slots afresh in every process: its token is found by label.
  HashTool(state, r7k::bench::kSoftHsmModule, "--token-label", "bench", "softhsm");
}
void BM_HashTool_Ours(benchmark::State& state) {
  static const std::string module = std::string(R7K_BINARY_DIR) + "/libr7kcsp11.so";
  HashTool(state, module.c_str(), "--slot", std::to_string(Get().ours.slot()), "ours");
}

// C_GetTokenInfo with the library's caches warm, beside SoftHSM2's; ours also counts the commands
// the token receives per call (goal: none: the PIN flags come from what the library knows), with
// no report latency and with 1 ms per report, as a real token adds.
void BM_GetTokenInfo_Ours(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  const uint32_t latency = static_cast<uint32_t>(state.range(0));
  if (!setup.token.SetLatency(latency)) return state.SkipWithError("latency not set");
  CK_FUNCTION_LIST_PTR p11 = setup.ours.p11();
  CK_TOKEN_INFO info{};
  if (p11->C_GetTokenInfo(setup.ours.slot(), &info) != CKR_OK) return state.SkipWithError("no token information");
  r7k::bench::Stats before, after;
  setup.token.Read(before);
  for (auto _ : state) {
    if (p11->C_GetTokenInfo(setup.ours.slot(), &info) != CKR_OK) {
      state.SkipWithError("token information failed");
      break;
    }
  }
  setup.token.Read(after);
  setup.token.SetLatency(0);
  state.counters["commands_per_call"] = (after.commands - before.commands) / static_cast<double>(state.iterations());
}
void BM_GetTokenInfo_SoftHsm(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  CK_FUNCTION_LIST_PTR p11 = setup.softhsm.p11();
  CK_TOKEN_INFO info{};
  for (auto _ : state) {
    if (p11->C_GetTokenInfo(setup.softhsm.slot(), &info) != CKR_OK) {
      state.SkipWithError("token information failed");
      break;
    }
  }
}

// Commands the token receives for one call of each function (the token's own count).
void BM_ApduCountsPerCall(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  CK_FUNCTION_LIST_PTR p11 = setup.ours.p11();
  const CK_SLOT_ID slot = setup.ours.slot();
  auto count = [&](const char* name, const std::function<CK_RV()>& call) {
    r7k::bench::Stats before, after;
    setup.token.Read(before);
    const CK_RV rv = call();
    setup.token.Read(after);
    state.counters[name] = rv == CKR_OK ? after.commands - before.commands : -1;
  };
  for (auto _ : state) {
    CK_SESSION_HANDLE h = 0;
    CK_MECHANISM_TYPE mechs[64];
    CK_ULONG n = 64;
    char pin[] = "12345678";
    count("GetMechanismList", [&] { return p11->C_GetMechanismList(slot, mechs, &n); });
    count("OpenSession", [&] { return p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h); });
    count("LoginCold", [&] { return p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin), 8); });
    count("FindObjects", [&] {
      CK_OBJECT_HANDLE found[8];
      CK_ULONG got = 0;
      CK_RV rv = p11->C_FindObjectsInit(h, nullptr, 0);
      if (rv == CKR_OK) rv = p11->C_FindObjects(h, found, 8, &got);
      p11->C_FindObjectsFinal(h);
      return rv;
    });
    count("Logout", [&] { return p11->C_Logout(h); });
    count("LoginWarm", [&] { return p11->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin), 8); });
    count("CloseSession", [&] { return p11->C_CloseSession(h); });
    CK_TOKEN_INFO info{};
    count("GetTokenInfo", [&] { return p11->C_GetTokenInfo(slot, &info); });
  }
}

// An RSA-2048 key pair on the token itself (CKA_ID be01), made after the user login of GetKeys().
struct TokenKeySetup {
  TokenKeySetup() {
    Setup& s = Get();
    if (!s.error.empty() || !GetKeys().ours.ok) return;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 2048;
    CK_BYTE id[] = {0xbe, 0x01};
    CK_ATTRIBUTE pubT[] = {
        {CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_VERIFY, &yes, 1}, {CKA_ID, id, sizeof id}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_ID, id, sizeof id}};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    ok = s.ours.p11()->C_GenerateKeyPair(s.ours.session(), &gen, pubT, 4, privT, 4, &pub, &priv) == CKR_OK;
  }
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  bool ok = false;
};

TokenKeySetup& GetTokenKey() {
  static TokenKeySetup key;
  return key;
}

// Commands and reports the token receives for C_SignInit and C_Sign (SHA256-RSA-PKCS) with a token
// key, averaged over the iterations (goal: 2 commands per signature).
void BM_TokenSignApdus(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  const TokenKeySetup& key = GetTokenKey();
  if (!key.ok) return state.SkipWithError("no token key");
  CK_FUNCTION_LIST_PTR p11 = setup.ours.p11();
  const Bytes data = Data(64);
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  r7k::bench::Stats before, after;
  setup.token.Read(before);
  double initCommands = 0;
  for (auto _ : state) {
    r7k::bench::Stats a, b;
    setup.token.Read(a);
    if (p11->C_SignInit(setup.ours.session(), &mech, key.priv) != CKR_OK)
      return state.SkipWithError("sign init failed");
    setup.token.Read(b);
    initCommands += b.commands - a.commands;
    uint8_t sig[256];
    CK_ULONG n = sizeof sig;
    if (p11->C_Sign(setup.ours.session(), const_cast<uint8_t*>(data.data()), data.size(), sig, &n) != CKR_OK) {
      return state.SkipWithError("sign failed");
    }
  }
  setup.token.Read(after);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["commands_per_signature"] = (after.commands - before.commands) / iterations;
  state.counters["commands_in_sign_init"] = initCommands / iterations;
  state.counters["reports_per_signature"] =
      (after.reportsIn + after.reportsOut - before.reportsIn - before.reportsOut) / iterations;
}

// A signature with a token key while the token adds 2 ms to every report in each direction, as a
// real token's report interval does; the raw reference below exchanges as many reports with an
// echo token of the same latency, and the difference is what the library adds to the call.
struct LatencyRun {
  double seconds = 0;  // per C_SignInit + C_Sign
  double reportsToToken = 0, reportsFromToken = 0, commands = 0;
};
LatencyRun g_latencyRun;

void BM_TokenSignAt2msLatency(benchmark::State& state) {
  Setup& setup = Get();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  const TokenKeySetup& key = GetTokenKey();
  if (!key.ok) return state.SkipWithError("no token key");
  if (!setup.token.SetLatency(2)) return state.SkipWithError("latency not set");
  CK_FUNCTION_LIST_PTR p11 = setup.ours.p11();
  const Bytes data = Data(64);
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  r7k::bench::Stats before, after;
  setup.token.Read(before);
  const auto started = std::chrono::steady_clock::now();
  bool failed = false;
  for (auto _ : state) {
    uint8_t sig[256];
    CK_ULONG n = sizeof sig;
    if (p11->C_SignInit(setup.ours.session(), &mech, key.priv) != CKR_OK ||
        p11->C_Sign(setup.ours.session(), const_cast<uint8_t*>(data.data()), data.size(), sig, &n) != CKR_OK) {
      failed = true;
      break;
    }
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  setup.token.Read(after);
  setup.token.SetLatency(0);
  if (failed) return state.SkipWithError("sign failed");
  const double iterations = static_cast<double>(state.iterations());
  g_latencyRun = {elapsed / iterations, (after.reportsIn - before.reportsIn) / iterations,
                  (after.reportsOut - before.reportsOut) / iterations, (after.commands - before.commands) / iterations};
  state.counters["commands_per_signature"] = g_latencyRun.commands;
  state.counters["reports_to_token"] = g_latencyRun.reportsToToken;
  state.counters["reports_from_token"] = g_latencyRun.reportsFromToken;
}

// Command lengths whose echo exchanges exactly `out` reports to the token and `in` back in
// `commands` commands; empty when no split fits.
std::vector<size_t> EchoLengths(size_t out, size_t in, size_t commands) {
  using r7k::device::HidReportCount;
  std::vector<size_t> lengths;
  for (size_t c = commands; c > 0; --c) {
    // Every command but the last takes one report each way; the last takes the rest.
    const size_t wantOut = c == 1 ? out : 1, wantIn = c == 1 ? in : 1;
    size_t found = 0;
    for (size_t len = 1; len <= 8192 && found == 0; ++len)
      if (HidReportCount(len) == wantOut && HidReportCount(len + 2) == wantIn) found = len;
    if (found == 0 || out < wantOut || in < wantIn) return {};
    lengths.push_back(found);
    out -= wantOut;
    in -= wantIn;
  }
  return lengths;
}

void BM_RawReportsAt2msLatency(benchmark::State& state) {
  const LatencyRun run = g_latencyRun;
  if (run.seconds == 0) return state.SkipWithError("the signature at 2 ms latency did not run");
  const std::vector<size_t> lengths =
      EchoLengths(static_cast<size_t>(run.reportsToToken + 0.5), static_cast<size_t>(run.reportsFromToken + 0.5),
                  static_cast<size_t>(run.commands + 0.5));
  if (lengths.empty()) return state.SkipWithError("no echo exchange with the signature's reports");
  // The echo token gets a root of its own; the module keeps the run's.
  const std::string root = getenv("R7K_ROOT") ? getenv("R7K_ROOT") : "";
  static r7k::bench::EchoTokenProcess echo(2);
  setenv("R7K_ROOT", root.c_str(), 1);
  if (!echo.ok()) return state.SkipWithError("r7k-vtoken did not start");
  r7k::bench::RawHidExchange raw(echo.path());
  if (!raw.ok()) return state.SkipWithError("connect failed");
  const std::vector<uint8_t> cmd(8192, 0x5A);
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state)
    for (size_t len : lengths)
      if (!raw.RoundTrip(cmd.data(), len)) return state.SkipWithError("exchange failed");
  const double raw_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / state.iterations();
  state.counters["signature_ms"] = run.seconds * 1e3;
  state.counters["raw_exchange_ms"] = raw_seconds * 1e3;
  // Goal: under 0.05 (the card's own RSA work in the virtual token is counted as overhead here).
  state.counters["library_overhead_fraction"] = (run.seconds - raw_seconds) / run.seconds;
}

// The value of "name=" in a peer's answer.
std::string PeerField(const std::string& line, const std::string& name) {
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return line.substr(start, line.find(' ', start) - start);
}

// range(0) processes each sign kSignsPerRound times with the token key per iteration, all at once.
// Counters: signatures per second per process and in all.
void BM_TokenSignProcesses(benchmark::State& state) {
  constexpr int kSignsPerRound = 4;
  Setup& setup = Get();
  if (!setup.error.empty()) return state.SkipWithError(setup.error.c_str());
  if (!GetTokenKey().ok) return state.SkipWithError("no token key");
  const int count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<PeerProcess>> peers;
  std::vector<std::string> sessions, keys;
  const std::string slot = std::to_string(setup.ours.slot());
  for (int i = 0; i < count; ++i) {
    auto peer = std::make_unique<PeerProcess>();
    if (!peer->ok() || peer->Ask("init") != "init rv=0x0") return state.SkipWithError("peer did not start");
    const std::string open = peer->Ask("open " + slot + " rw");
    const std::string h = PeerField(open, "session");
    const std::string login = peer->Ask("login " + h + " user 12345678");
    if (login != "login rv=0x0" && login != "login rv=0x100") return state.SkipWithError("peer login failed");
    const std::string key = PeerField(peer->Ask("findkey " + h + " private be01"), "handle");
    if (key.empty() || key == "0") return state.SkipWithError("peer does not see the token key");
    sessions.push_back(h);
    keys.push_back(key);
    peers.push_back(std::move(peer));
  }
  for (auto _ : state) {
    for (int i = 0; i < count; ++i) {
      peers[i]->Send("signmany " + sessions[i] + " " + keys[i] + " " + std::to_string(kSignsPerRound) + " b" +
                     std::to_string(i));
    }
    for (int i = 0; i < count; ++i) {
      std::string line;
      if (!peers[i]->Expect("signmany", line) || line.rfind("signmany rv=0x0 ", 0) != 0) {
        return state.SkipWithError("a peer failed to sign");
      }
    }
  }
  const double each = static_cast<double>(state.iterations()) * kSignsPerRound;
  state.counters["signs_per_process"] = benchmark::Counter(each, benchmark::Counter::kIsRate);
  state.counters["signs_all"] = benchmark::Counter(each * count, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ApduCountsPerCall)->Iterations(1);
BENCHMARK(BM_GetTokenInfo_Ours)->Arg(0)->Arg(1)->ArgName("latency_ms");
BENCHMARK(BM_GetTokenInfo_SoftHsm);
BENCHMARK(BM_TokenSignApdus)->Iterations(20);
BENCHMARK(BM_TokenSignAt2msLatency)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawReportsAt2msLatency)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenSignProcesses)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DigestSha256_Evp)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_DigestSha256_EvpUnderLocks)->Arg(64);
BENCHMARK(BM_DigestSha256_SoftHsm)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_DigestSha256_Ours)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_EncryptAes128CbcPad_Evp)->Arg(4096);
BENCHMARK(BM_EncryptAes128CbcPad_SoftHsm)->Arg(4096);
BENCHMARK(BM_EncryptAes128CbcPad_Ours)->Arg(4096);
BENCHMARK(BM_DigestSha256Interleaved)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptAes128CbcPadInterleaved)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashTool_SoftHsm)->Arg(1)->Arg(32)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashTool_Ours)->Arg(1)->Arg(32)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptAes128Cbc_Evp)->Arg(1 << 20);
BENCHMARK(BM_EncryptAes128Cbc_SoftHsm)->Arg(1 << 20);
BENCHMARK(BM_EncryptAes128Cbc_Ours)->Arg(1 << 20);
BENCHMARK(BM_SignRsa2048_Evp)->Arg(64);
BENCHMARK(BM_SignRsa2048_SoftHsm)->Arg(64);
BENCHMARK(BM_SignRsa2048_Ours)->Arg(64);
BENCHMARK(BM_VerifyRsa2048_Evp)->Arg(64);
BENCHMARK(BM_VerifyRsa2048_SoftHsm)->Arg(64);
BENCHMARK(BM_VerifyRsa2048_Ours)->Arg(64);
BENCHMARK(BM_SignSessionKeyThreads_SoftHsm)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignSessionKeyThreads_Ours)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
