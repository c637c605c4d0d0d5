// Operations through the whole PKCS#11 path of this module (a personalised virtual token in its
// own process, sessions opened through the function list) beside SoftHSM2 doing the same calls and
// beside the bare OpenSSL call that does the work, in one run.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/vtoken_process.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One PKCS#11 module with a session on a token.
class Module {
 public:
  bool Load(const std::string& path) {
    m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) return false;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_handle, "C_GetFunctionList"));
    return getList != nullptr && getList(&m_p11) == CKR_OK && m_p11->C_Initialize(nullptr) == CKR_OK;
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

 private:
  void* m_handle = nullptr;
  CK_FUNCTION_LIST_PTR m_p11 = nullptr;
  CK_SESSION_HANDLE m_session = 0;
  CK_SLOT_ID m_slot = 0;
};

struct Setup {
  Setup() {
    if (!ours.Load(std::string(R7K_BINARY_DIR) + "/libr7kcsp11.so") || !ours.OpenSession()) {
      error = "our module has no session";
      return;
    }
    // SoftHSM2 with a token of its own in a scratch folder.
    const std::string dir = std::filesystem::temp_directory_path() / ("r7k-softhsm-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir + "/tokens");
    std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\n";
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    if (!softhsm.Load("/usr/lib/softhsm/libsofthsm2.so")) {
      error = "SoftHSM2 missing";
      return;
    }
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    unsigned char label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "bench", 5);
    char so[] = "87654321";
    if (softhsm.p11()->C_GetSlotList(CK_FALSE, slots, &n) != CKR_OK || n == 0 ||
        softhsm.p11()->C_InitToken(slots[0], reinterpret_cast<CK_UTF8CHAR*>(so), 8, label) != CKR_OK ||
        !softhsm.OpenSession()) {
      error = "SoftHSM2 has no session";
    }
  }
  r7k::bench::TokenProcess token;  // first: it sets the root that our module reads
  Module ours, softhsm;
  std::string error;
};

Setup& Get() {
  static Setup setup;
  return setup;
}

Bytes Data(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

void DigestThrough(benchmark::State& state, const Module& m) {
  if (!Get().error.empty()) return state.SkipWithError(Get().error.c_str());
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  CK_MECHANISM mech{CKM_SHA256, nullptr, 0};
  uint8_t out[32];
  for (auto _ : state) {
    CK_ULONG n = sizeof out;
    if (m.p11()->C_DigestInit(m.session(), &mech) != CKR_OK ||
        m.p11()->C_Digest(m.session(), const_cast<uint8_t*>(data.data()), data.size(), out, &n) != CKR_OK) {
      return state.SkipWithError("digest failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DigestSha256_Ours(benchmark::State& state) { DigestThrough(state, Get().ours); }
void BM_DigestSha256_SoftHsm(benchmark::State& state) { DigestThrough(state, Get().softhsm); }
void BM_DigestSha256_Evp(benchmark::State& state) {
  const Bytes data = Data(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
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

}  // namespace

BENCHMARK(BM_ApduCountsPerCall)->Iterations(1);
BENCHMARK(BM_DigestSha256_Ours)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_DigestSha256_SoftHsm)->Arg(64)->Arg(1 << 20);
BENCHMARK(BM_DigestSha256_Evp)->Arg(64)->Arg(1 << 20);

BENCHMARK_MAIN();
