// Objects and key generation of a slot against the virtual token in this process: APDUs per
// operation from the token's own log (token key-pair generation, creation and destruction of a
// certificate and of an RSA private key, reading the attributes of a token object), and host
// RSA-2048 generation through the slot beside the bare OpenSSL generation that does the work and
// beside SoftHSM2's C_GenerateKeyPair, in the same run. Generation time varies from key to key:
// each host generation benchmark runs one key per repetition and reports the median.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11/key_slot.h"
#include "pkcs11/object_source.h"
#include "pkcs11/session.h"
#include "pkcs11/slot.h"
#include "platform/text.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;

namespace {

// Reads the named OpenSSL parameter of key as unsigned big-endian bytes with no leading zero
// bytes. If the key lacks that parameter, bn stays null and the result is empty. Both the card's
// key source and the private-key template build their RSA components with it.
std::vector<uint8_t> Number(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::vector<uint8_t> out(bn ? static_cast<size_t>(BN_num_bytes(bn)) : 0);
  if (bn) BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// Shared fixture: a virtual token server in this process with one CSlot, id 1, logged in as the
// user. Every APDU the card engine logs bumps commands. A benchmark reads Commands() before and
// after an operation, and the difference is that operation's APDU count.
struct Env {
  std::string root;
  std::unique_ptr<vtoken::VTokenServer> server;
  std::unique_ptr<CSlot> slot;
  std::mutex lock;
  size_t commands = 0;
  std::map<unsigned, vtoken::RsaKeyMaterial> keys;  // made once: the card hands them out

  Env() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/r7k-bench-objects-XXXXXX";
    root = ::mkdtemp(dir);
    ::setenv("R7K_ROOT", root.c_str(), 1);
    ::setenv("R7K_NO_REAL_DEVICES", "1", 1);
    auto engine = vtoken::CardEngine::CreatePreset("personalised");
    // The mutex guards commands, which this callback writes and Commands() reads.
    engine->SetApduLog([this](const vtoken::ApduLogEntry&) {
      std::lock_guard<std::mutex> g(lock);
      ++commands;
    });
    // Looks up key material by bit length and always reports success. Only the first request for a
    // size pays for EVP_RSA_gen; later requests for that size copy the stored components.
    engine->SetRsaKeySource([this](unsigned bits, vtoken::RsaKeyMaterial& k) {
      auto it = keys.find(bits);
      if (it == keys.end()) {
        EVP_PKEY* key = EVP_RSA_gen(bits);
        vtoken::RsaKeyMaterial m{Number(key, "n"),
                                 Number(key, "e"),
                                 Number(key, "d"),
                                 Number(key, "rsa-factor1"),
                                 Number(key, "rsa-factor2"),
                                 Number(key, "rsa-exponent1"),
                                 Number(key, "rsa-exponent2"),
                                 Number(key, "rsa-coefficient1")};
        EVP_PKEY_free(key);
        it = keys.emplace(bits, std::move(m)).first;
      }
      k = it->second;
      return true;
    });
    server = std::make_unique<vtoken::VTokenServer>(std::move(engine), vtoken::ServerOptions{});
    // The server is started before the token is plugged, and both happen before the slot attaches
    // to the server's device path.
    server->Start();
    server->Plug();
    // Id 1 is the only id the two resolvers below map to this slot. Any other id resolves to null.
    slot = std::make_unique<CSlot>(1, u"Bench reader", true);
    CSlot* s = slot.get();
    SetObjectSourceResolver([s](uint32_t id) -> IObjectSource* { return id == 1 ? s : nullptr; });
    SetKeySlotResolver([s](uint32_t id) -> IKeySlot* { return id == 1 ? s : nullptr; });
    slot->Attach(platform::Utf16(server->DevicePath()), device::kDeviceKindHid);
    // The slot lock is held across Login and CheckTokenPresent.
    CSlotLockGuard g(*slot);
    const char pin[] = "12345678";
    // 8 is the PIN's length without its terminating NUL.
    slot->Login(CKU_USER, reinterpret_cast<const uint8_t*>(pin), 8);
    slot->CheckTokenPresent();
  }
  size_t Commands() {
    std::lock_guard<std::mutex> g(lock);
    return commands;
  }
};

Env& TheEnv() {
  // Built on the first call by whichever benchmark runs first, then shared by all of them. It is
  // allocated on the heap and never deleted, so no destructor runs at exit.
  static Env* env = new Env;
  return *env;
}

// Builds a PKCS#11 template whose pValue pointers point into buffers that the same Tmpl owns. A
// copy's attrs would still point at the original's bytes, so templates are used where they are
// built.
struct Tmpl {
  std::vector<std::vector<uint8_t>> values;
  std::vector<CK_ATTRIBUTE> attrs;
  Tmpl() { values.reserve(32); }
  Tmpl& Raw(CK_ATTRIBUTE_TYPE t, const void* p, size_t n) {
    values.emplace_back(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    // A zero-length attribute gets a null pValue instead of a pointer into an empty buffer.
    attrs.push_back({t, n ? values.back().data() : nullptr, n});
    return *this;
  }
  // Stores the CK_ULONG in native byte order, sizeof(CK_ULONG) bytes long, as PKCS#11 expects for
  // such attributes.
  Tmpl& Ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) { return Raw(t, &v, sizeof v); }
  Tmpl& Bool(CK_ATTRIBUTE_TYPE t, bool v) {
    const CK_BBOOL b = v;
    return Raw(t, &b, 1);
  }
  Tmpl& Bytes(CK_ATTRIBUTE_TYPE t, const std::vector<uint8_t>& v) { return Raw(t, v.data(), v.size()); }
};

// Generates an on-token RSA pair of range(0) bits, then destroys both halves. It counts the APDUs
// of each phase separately and reports per-iteration means.
void TokenKeyPairApdus(benchmark::State& state) {
  Env& env = TheEnv();
  CSlot& slot = *env.slot;
  const CK_ULONG bits = static_cast<CK_ULONG>(state.range(0));
  Tmpl pub, priv;
  pub.Bool(CKA_TOKEN, true).Ulong(CKA_MODULUS_BITS, bits);
  priv.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
  CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  size_t generate = 0, destroy = 0, n = 0;
  for (auto _ : state) {
    CSlotLockGuard g(slot);
    CK_OBJECT_HANDLE hp = 0, hq = 0;
    size_t mark = env.Commands();
    if (slot.GenerateKeyPair(&mech, pub.attrs.data(), pub.attrs.size(), priv.attrs.data(), priv.attrs.size(), &hp, &hq,
                             1, true) != CKR_OK) {
      state.SkipWithError("generation failed");
      break;
    }
    generate += env.Commands() - mark;
    mark = env.Commands();
    // The private half is destroyed first. Both destructions go into one apdus_destroy_pair
    // figure.
    slot.DestroyObject(hq, true);
    slot.DestroyObject(hp, true);
    destroy += env.Commands() - mark;
    ++n;
  }
  // n is 0 when the first generation fails, so no counter is divided by zero.
  if (n) {
    state.counters["apdus_generate"] = static_cast<double>(generate) / n;
    state.counters["apdus_destroy_pair"] = static_cast<double>(destroy) / n;
  }
}
BENCHMARK(TokenKeyPairApdus)->Arg(1024)->Arg(2048)->Iterations(3)->Unit(benchmark::kMillisecond);

// Argument 0 creates a certificate object and argument 1 creates an RSA-1024 private key. Each
// iteration creates the object, then destroys it, counting the APDUs of each step.
void CreateDestroyApdus(benchmark::State& state) {
  Env& env = TheEnv();
  CSlot& slot = *env.slot;
  Tmpl t;
  EVP_PKEY* key = EVP_RSA_gen(1024);
  if (state.range(0) == 0) {
    // 700 filler bytes used as the certificate's value.
    std::vector<uint8_t> der(700, 0x30);
    t.Ulong(CKA_CLASS, CKO_CERTIFICATE)
        .Ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Bytes(CKA_VALUE, der);
    // The length 6 includes the terminating NUL of "BENCH".
    t.Raw(CKA_CONTAINER_NAME, "BENCH", 6);
    state.SetLabel("certificate");
  } else {
    t.Ulong(CKA_CLASS, CKO_PRIVATE_KEY).Ulong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, true);
    const char* names[] = {
        "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                       CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
    // names[i] and types[i] pair up by index. Each OpenSSL component becomes the matching PKCS#11
    // attribute.
    for (int i = 0; i < 8; ++i) t.Bytes(types[i], Number(key, names[i]));
    state.SetLabel("RSA-1024 private key");
  }
  // The key is freed only after its components have been copied into t.
  EVP_PKEY_free(key);
  size_t create = 0, destroy = 0, n = 0;
  for (auto _ : state) {
    CSlotLockGuard g(slot);
    CK_OBJECT_HANDLE h = 0;
    size_t mark = env.Commands();
    if (slot.CreateObject(t.attrs.data(), t.attrs.size(), &h, 1, true) != CKR_OK) {
      state.SkipWithError("creation failed");
      break;
    }
    create += env.Commands() - mark;
    mark = env.Commands();
    slot.DestroyObject(h, true);
    destroy += env.Commands() - mark;
    ++n;
  }
  if (n) {
    state.counters["apdus_create"] = static_cast<double>(create) / n;
    state.counters["apdus_destroy"] = static_cast<double>(destroy) / n;
  }
}
BENCHMARK(CreateDestroyApdus)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

// Creates one public token data object before the timed loop. It then times reading its label
// through session 1, which reaches this slot through the resolver, and reports APDUs per read.
void GetAttributeValueOfATokenObject(benchmark::State& state) {
  Env& env = TheEnv();
  CSlot& slot = *env.slot;
  Tmpl t;
  t.Ulong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Raw(CKA_LABEL, "bench", 5);
  CK_OBJECT_HANDLE h = 0;
  {
    CSlotLockGuard g(slot);
    slot.CreateObject(t.attrs.data(), t.attrs.size(), &h, 1, true);
  }
  CPkcs11Session session(1, false);
  char label[16];
  size_t commands = 0, n = 0;
  for (auto _ : state) {
    // Rebuilt on each iteration because GetAttributeValue may overwrite ulValueLen. The 16-byte
    // buffer holds the 5-byte label.
    CK_ATTRIBUTE a{CKA_LABEL, label, sizeof label};
    const size_t mark = env.Commands();
    benchmark::DoNotOptimize(session.GetAttributeValue(h, &a, 1));
    commands += env.Commands() - mark;
    ++n;
  }
  // With no iterations the counter is 0 rather than a division by zero.
  state.counters["apdus"] = n ? static_cast<double>(commands) / n : 0;
  // The object is destroyed under the slot lock after the loop, so cleanup is not timed.
  CSlotLockGuard g(slot);
  slot.DestroyObject(h, true);
}
BENCHMARK(GetAttributeValueOfATokenObject);

// Host RSA-2048: one key per repetition, the median over the repetitions.
void HostRsa2048ThroughTheSlot(benchmark::State& state) {
  CSlot& slot = *TheEnv().slot;
  Tmpl pub, priv;
  // Session keys (CKA_TOKEN false) with public exponent 65537, given as big-endian bytes.
  pub.Bool(CKA_TOKEN, false).Ulong(CKA_MODULUS_BITS, 2048).Raw(CKA_PUBLIC_EXPONENT, "\x01\x00\x01", 3);
  priv.Bool(CKA_TOKEN, false);
  CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  for (auto _ : state) {
    CSlotLockGuard g(slot);
    CK_OBJECT_HANDLE hp = 0, hq = 0;
    if (slot.GenerateKeyPair(&mech, pub.attrs.data(), pub.attrs.size(), priv.attrs.data(), priv.attrs.size(), &hp, &hq,
                             77, false) != CKR_OK) {
      state.SkipWithError("generation failed");
      break;
    }
    // Removing the pair of session 77 is kept out of the timed part, so only generation is
    // measured.
    state.PauseTiming();
    slot.DestroySessionObjects(77);
    state.ResumeTiming();
  }
}
// One key per repetition. Only the aggregates over the 25 repetitions are reported, and the median
// among them evens out the spread between keys.
BENCHMARK(HostRsa2048ThroughTheSlot)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void HostRsa2048BareOpenSsl(benchmark::State& state) {
  for (auto _ : state) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    // Keeps the generation from being optimised away.
    benchmark::DoNotOptimize(key);
    EVP_PKEY_free(key);
  }
}
BENCHMARK(HostRsa2048BareOpenSsl)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// SoftHSM2 with a token of its own in a temporary folder, a user logged in.
struct SoftHsm {
  // Set up for SoftHSM2 only; stays null if neither known library path exists.
  void* module = nullptr;
  CK_FUNCTION_LIST_PTR f = nullptr;
  CK_SESSION_HANDLE session = 0;
  std::string dir;
  // True only if every step of the constructor succeeded. Any failing call returns early and
  // leaves it false.
  bool ready = false;

  SoftHsm() {
    // Only the first path that exists is used. SOFTHSM2_CONF is set to the fresh configuration
    // before dlopen and C_Initialize, so the module reads that file.
    for (const char* path : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}) {
      if (std::filesystem::exists(path)) {
        char tmp[] = "/tmp/r7k-bench-softhsm-XXXXXX";
        dir = ::mkdtemp(tmp);
        std::filesystem::create_directory(dir + "/tokens");
        std::ofstream(dir + "/softhsm2.conf")
            << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\n";
        ::setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
        module = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        break;
      }
    }
    if (!module) return;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module, "C_GetFunctionList"));
    if (!get || get(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK) return;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    // CK_FALSE lists slots without a token too, which is where C_InitToken is needed.
    if (f->C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK || count == 0) return;
    unsigned char label[32];
    // The token label is a fixed 32 bytes, space-padded and not NUL-terminated.
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "bench", 5);
    unsigned char so[] = "87654321", user[] = "12345678";
    if (f->C_InitToken(slots[0], so, 8, label) != CKR_OK) return;
    // C_GetSlotList overwrote count, so it is reset to the array size before listing again.
    count = 8;
    if (f->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return;
    if (f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK) return;
    // The SO logs in only to set the user PIN. It then logs out, so the session can log in as the
    // user.
    if (f->C_Login(session, CKU_SO, so, 8) != CKR_OK || f->C_InitPIN(session, user, 8) != CKR_OK) return;
    f->C_Logout(session);
    ready = f->C_Login(session, CKU_USER, user, 8) == CKR_OK;
  }
};

void HostRsa2048SoftHsm2(benchmark::State& state) {
  // Built once on the first call and never deleted.
  static SoftHsm* hsm = new SoftHsm;
  if (!hsm->ready) {
    state.SkipWithError("SoftHSM2 is not available");
    for (auto _ : state) {
    }
    return;
  }
  Tmpl pub, priv;
  pub.Bool(CKA_TOKEN, false).Ulong(CKA_MODULUS_BITS, 2048).Raw(CKA_PUBLIC_EXPONENT, "\x01\x00\x01", 3);
  // Unlike the slot benchmark's private template, this one also sets CKA_SIGN.
  priv.Bool(CKA_TOKEN, false).Bool(CKA_SIGN, true);
  CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  for (auto _ : state) {
    CK_OBJECT_HANDLE hp = 0, hq = 0;
    if (hsm->f->C_GenerateKeyPair(hsm->session, &mech, pub.attrs.data(), pub.attrs.size(), priv.attrs.data(),
                                  priv.attrs.size(), &hp, &hq) != CKR_OK) {
      state.SkipWithError("SoftHSM2 generation failed");
      break;
    }
    // Both objects are destroyed with timing paused, as in the slot benchmark.
    state.PauseTiming();
    hsm->f->C_DestroyObject(hsm->session, hp);
    hsm->f->C_DestroyObject(hsm->session, hq);
    state.ResumeTiming();
  }
}
BENCHMARK(HostRsa2048SoftHsm2)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
