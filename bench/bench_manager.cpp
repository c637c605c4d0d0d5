// The manager's reads against the real module and a personalised virtual token: the slot map's
// refresh and the first object enumeration, each beside the bare PKCS#11 calls they need, and one
// APDU round trip to the token as the yardstick. APDUs per iteration come from the token's counts.
#include <benchmark/benchmark.h>

#include <string>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "manager/model/cert_import.h"
#include "manager/model/cert_tree.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "vtoken_process.h"

namespace {
using namespace r7k;
using namespace r7k::manager;

bench::TokenProcess& Token() {
  static bench::TokenProcess token;
  return token;
}

CK_FUNCTION_LIST* Bind() {
  static CK_FUNCTION_LIST* p11 = [] {
    setenv("R7K_NO_REAL_DEVICES", "1", 1);
    if (!Token().ok()) return static_cast<CK_FUNCTION_LIST*>(nullptr);
    CPkcs11Library::Instance().setFileName(std::string(R7K_BINARY_DIR) + "/libr7kcsp11.so");
    if (!CPkcs11Library::Instance().Load() || !CSlotTokenMap::Instance().Refresh())
      return static_cast<CK_FUNCTION_LIST*>(nullptr);
    return CPkcs11Library::Instance().FunctionList();
  }();
  return p11;
}

// Logs the user in once and makes sure the token holds at least `count` data objects.
bool Prepare(CK_FUNCTION_LIST* p11, int count) {
  static int made = 0;
  if (!g_loginSession) {
    CK_SESSION_HANDLE h = 0;
    if (p11->C_OpenSession(g_currentSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
      return false;
    CK_UTF8CHAR pin[] = "12345678";
    if (p11->C_Login(h, CKU_USER, pin, 8) != CKR_OK) return false;
    g_loginSession = h;
  }
  for (; made < count; ++made) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string label = "bench object " + std::to_string(made);
    CK_BYTE value[16] = {1, 2, 3};
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_TOKEN, &yes, 1},
                           {CKA_LABEL, label.data(), label.size()},
                           {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE h = 0;
    if (p11->C_CreateObject(g_loginSession, tmpl, 4, &h) != CKR_OK) return false;
  }
  return true;
}

void CountApdus(benchmark::State& state, const bench::Stats& before) {
  bench::Stats after;
  if (Token().Read(after) && state.iterations() > 0)
    state.counters["apdus_per_iter"] = (after.commands - before.commands) / double(state.iterations());
}

void BM_MapRefresh(benchmark::State& state) {
  CK_FUNCTION_LIST* p11 = Bind();
  if (!p11) return state.SkipWithError("no token");
  bench::Stats before;
  Token().Read(before);
  for (auto _ : state) {
    CSlotTokenMap::Instance().Free();
    benchmark::DoNotOptimize(CSlotTokenMap::Instance().Refresh());
  }
  CountApdus(state, before);
}

void BM_BareRefreshCalls(benchmark::State& state) {
  CK_FUNCTION_LIST* p11 = Bind();
  if (!p11) return state.SkipWithError("no token");
  bench::Stats before;
  Token().Read(before);
  for (auto _ : state) {
    CK_SLOT_ID ids[16];
    CK_ULONG n = 16;
    p11->C_GetSlotList(CK_FALSE, nullptr, &n);
    n = 16;
    p11->C_GetSlotList(CK_FALSE, ids, &n);
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_SLOT_INFO slot;
      CK_TOKEN_INFO token;
      p11->C_GetSlotInfo(ids[i], &slot);
      benchmark::DoNotOptimize(p11->C_GetTokenInfo(ids[i], &token));
    }
  }
  CountApdus(state, before);
}

void BM_FindObjects(benchmark::State& state) {
  CK_FUNCTION_LIST* p11 = Bind();
  if (!p11 || !Prepare(p11, int(state.range(0)))) return state.SkipWithError("no token or objects");
  CSlotToken token(g_currentSlot);
  token.FindObjects();  // the library's caches fresh
  bench::Stats before;
  Token().Read(before);
  for (auto _ : state) benchmark::DoNotOptimize(token.FindObjects());
  state.counters["objects"] = double(token.objects.size());
  CountApdus(state, before);
}

// The same enumeration in one read per attribute with fixed buffers.
void BM_BareFindLoop(benchmark::State& state) {
  CK_FUNCTION_LIST* p11 = Bind();
  if (!p11 || !Prepare(p11, int(state.range(0)))) return state.SkipWithError("no token or objects");
  bench::Stats before;
  Token().Read(before);
  for (auto _ : state) {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE filter{CKA_TOKEN, &yes, 1};
    p11->C_FindObjectsInit(g_loginSession, &filter, 1);
    CK_OBJECT_HANDLE h;
    CK_ULONG count = 0;
    while (p11->C_FindObjects(g_loginSession, &h, 1, &count) == CKR_OK && count) {
      CK_OBJECT_CLASS cls;
      char label[64];
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}};
      benchmark::DoNotOptimize(p11->C_GetAttributeValue(g_loginSession, h, tmpl, 2));
    }
    p11->C_FindObjectsFinal(g_loginSession);
  }
  CountApdus(state, before);
}

// One APDU to the token and back (a random challenge).
void BM_ApduRoundTrip(benchmark::State& state) {
  CK_FUNCTION_LIST* p11 = Bind();
  if (!p11 || !Prepare(p11, 0)) return state.SkipWithError("no token");
  bench::Stats before;
  Token().Read(before);
  for (auto _ : state) {
    CK_BYTE random[8];
    benchmark::DoNotOptimize(p11->C_GenerateRandom(g_loginSession, random, sizeof random));
  }
  CountApdus(state, before);
}

// ---- Certificate import and the certificate page's tree ----

// A PKCS#12 file (RSA-2048, password "secret") and a certificate file, written once.
struct ImportFiles {
  std::string p12, cer;
  ImportFiles() {
    LoadCryptoProviders();
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, key, EVP_sha256());
    PKCS12* p = PKCS12_create("secret", nullptr, key, x, nullptr, 0, 0, 0, 0, 0);
    char dir[] = "/tmp/r7k-bench-import-XXXXXX";
    if (p && mkdtemp(dir)) {
      p12 = std::string(dir) + "/pair.p12";
      cer = std::string(dir) + "/one.cer";
      FILE* f = std::fopen(p12.c_str(), "wb");
      if (f) i2d_PKCS12_fp(f, p), std::fclose(f);
      f = std::fopen(cer.c_str(), "wb");
      if (f) i2d_X509_fp(f, x), std::fclose(f);
    }
    PKCS12_free(p);
    X509_free(x);
    EVP_PKEY_free(key);
  }
  ~ImportFiles() {
    if (p12.empty()) return;
    std::remove(p12.c_str());
    std::remove(cer.c_str());
    ::rmdir(p12.substr(0, p12.rfind('/')).c_str());
  }
};
const ImportFiles& Files() {
  static ImportFiles files;
  return files;
}

void DestroyContainer(CK_FUNCTION_LIST* p11, const std::string& name) {
  CK_ATTRIBUTE a{CKA_CONTAINER_NAME, const_cast<char*>(name.c_str()), CK_ULONG(name.size() + 1)};
  std::vector<CK_OBJECT_HANDLE> found;
  if (p11->C_FindObjectsInit(g_loginSession, &a, 1) == CKR_OK) {
    CK_OBJECT_HANDLE h[8];
    CK_ULONG n = 0;
    while (p11->C_FindObjects(g_loginSession, h, 8, &n) == CKR_OK && n) found.insert(found.end(), h, h + n);
    p11->C_FindObjectsFinal(g_loginSession);
  }
  for (CK_OBJECT_HANDLE h : found) p11->C_DestroyObject(g_loginSession, h);
}

// The whole PKCS#12 import onto the token (2 ms per report), without the dialog's pause; the
// container is destroyed again outside the timing.
void BM_Pkcs12ImportOnToken(benchmark::State& state) {
  CK_FUNCTION_LIST* p11 = Bind();
  if (!p11 || !Prepare(p11, 0) || Files().p12.empty()) return state.SkipWithError("no token");
  Token().SetLatency(2);
  std::vector<std::vector<uint8_t>> none;
  long apdus = 0;
  for (auto _ : state) {
    const std::string container = *MakeContainerGuid();
    bench::Stats before, after;
    Token().Read(before);
    if (int rc = ImportPkcs12({p11, g_loginSession, &none}, Files().p12, "secret", container)) {
      state.SkipWithError(("import failed: " + std::to_string(rc)).c_str());
      break;
    }
    state.PauseTiming();
    Token().Read(after);
    apdus += long(after.commands - before.commands);
    DestroyContainer(p11, container);
    state.ResumeTiming();
  }
  Token().SetLatency(0);
  if (state.iterations()) state.counters["apdus_per_import"] = double(apdus) / double(state.iterations());
}

// The manager's own share of the same import: the parse, the key check and the templates, with a
// function list whose C_CreateObject answers at once.
CK_RV InstantCreate(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR h) {
  *h = 1;
  return CKR_OK;
}
void BM_Pkcs12ImportManagerShare(benchmark::State& state) {
  if (Files().p12.empty()) return state.SkipWithError("no file");
  static CK_FUNCTION_LIST instant = [] {
    CK_FUNCTION_LIST list{};
    list.C_CreateObject = InstantCreate;
    return list;
  }();
  std::vector<std::vector<uint8_t>> none;
  for (auto _ : state) benchmark::DoNotOptimize(ImportPkcs12({&instant, 1, &none}, Files().p12, "secret", "0-0"));
}

// The certificate page's tree for four certificate containers: the object list, the CKA_VALUE
// reads, the validity from each certificate and the tree (the bare loop above is its reference).
void BM_FillObjectTree(benchmark::State& state) {
  CK_FUNCTION_LIST* p11 = Bind();
  if (!p11 || !Prepare(p11, 0) || Files().cer.empty()) return state.SkipWithError("no token");
  std::vector<std::vector<uint8_t>> none;
  std::vector<std::string> containers;
  for (int i = 0; i < 4; ++i) {
    containers.push_back(*MakeContainerGuid());
    if (ImportCertificateFile({p11, g_loginSession, &none}, Files().cer, kCertificateFileLimit, containers.back()) !=
        kImportOk)
      return state.SkipWithError("import failed");
  }
  CSlotToken token(g_currentSlot);
  token.FindObjects();
  bench::Stats before;
  Token().Read(before);
  size_t roots = 0;
  for (auto _ : state) {
    token.FindObjects();
    CertTree tree = BuildCertTree(ReadCertRecords(p11, g_currentSlot, g_loginSession, token.objects));
    roots = tree.roots.size();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["roots"] = double(roots);
  state.counters["objects"] = double(token.objects.size());
  CountApdus(state, before);
  // References over the same objects: the bare find-and-read loop, and one session opened and
  // closed (the value reads open one per certificate).
  auto timed = [](auto&& body) {
    constexpr int kRounds = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) body();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kRounds;
  };
  state.counters["bare_loop_us"] = timed([&] {
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE filter{CKA_TOKEN, &yes, 1};
    p11->C_FindObjectsInit(g_loginSession, &filter, 1);
    CK_OBJECT_HANDLE h;
    CK_ULONG count = 0;
    while (p11->C_FindObjects(g_loginSession, &h, 1, &count) == CKR_OK && count) {
      CK_OBJECT_CLASS cls;
      char label[64];
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}};
      benchmark::DoNotOptimize(p11->C_GetAttributeValue(g_loginSession, h, tmpl, 2));
    }
    p11->C_FindObjectsFinal(g_loginSession);
  });
  state.counters["session_open_close_us"] = timed([&] {
    CK_SESSION_HANDLE h = 0;
    if (p11->C_OpenSession(g_currentSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK)
      p11->C_CloseSession(h);
  });
  // The token's memory goes back to the data objects of the benchmarks after this one.
  for (const auto& c : containers) DestroyContainer(p11, c);
}

BENCHMARK(BM_ApduRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MapRefresh)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRefreshCalls)->Unit(benchmark::kMicrosecond);
// The imports and the certificate tree before the data objects below fill the token.
BENCHMARK(BM_Pkcs12ImportOnToken)->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_Pkcs12ImportManagerShare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillObjectTree)->Unit(benchmark::kMicrosecond);
// Each object count beside its bare loop (objects are only ever added).
BENCHMARK(BM_FindObjects)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFindLoop)->Arg(12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindObjects)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareFindLoop)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Finalise before the token goes, as the manager does when its window closes.
  CSlotTokenMap::Instance().Free();
  CPkcs11Library::Instance().Unload();
  return 0;
}
