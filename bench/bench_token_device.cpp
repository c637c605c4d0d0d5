// Reports and APDUs per operation of the HID token device against a personalised virtual token in
// its own process (the counts come from the token's own statistics), with the time each takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/vtoken_process.h"
#include "device/hid_token_device.h"

extern char** environ;

namespace {

using r7k::bench::Stats;
using r7k::bench::TokenProcess;
using r7k::device::CHidTokenDevice;
using Bytes = std::vector<uint8_t>;

// Copies the characters without the terminating NUL, so kUserPin holds 8 bytes and kStore holds
// 14, which are the lengths passed to VerifyPin and SelectByName.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }
const Bytes kUserPin = Text("12345678");
const Bytes kStore = Text("QUORVANTE-QVPK");

// A store of four RSA key files.
class Owner : public r7k::device::ITokenDeviceOwner {
 public:
  // Four key files give the indices 0 to 3; the rig uses 0 and 1 for private keys and 2 for the
  // imported public key.
  uint32_t GetRsaKeyFileCount() override { return 4; }
  bool GetTokenInfo(CK_TOKEN_INFO& info) override {
    info = CK_TOKEN_INFO{};
    return true;
  }
  uint32_t GetStoreType() override { return 0x20001; }
  uint32_t DetectCardApplication(uint32_t) override { return 1; }
};

struct Rig {
  // The members are built in declaration order: owner, then token, then device. That lets device
  // take token.path() and &owner here. The && chain stops at the first failing step, so keys are
  // written only after the store is selected and the user PIN is verified.
  explicit Rig(bool featureMode) : token(featureMode), device(token.path(), &owner) {
    ready = token.ok() && device.Open() == CKR_OK && device.SelectByName(kStore.data(), kStore.size()) == CKR_OK &&
            device.VerifyPin(true, CKU_USER, kUserPin.data(), kUserPin.size()) == CKR_OK && WriteKeys();
  }
  // Key file 0: a 1024-bit key generated on the token; key file 1: a 2048-bit key written to it.
  bool WriteKeys() {
    // If generation into file 0 fails, the 2048-bit key is never created or written.
    if (device.GenerateKeyPair(0, 1024, nullptr, nullptr) != CKR_OK) return false;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    // Reads one key parameter as a BIGNUM and copies it out as big-endian bytes of minimal length;
    // for example, the exponent 65537 becomes the 3 bytes 01 00 01.
    auto get = [&](const char* name) {
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(key, name, &bn);
      Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
      BN_bn2bin(bn, out.data());
      BN_free(bn);
      return out;
    };
    // n and e stay in the rig because ImportRsaPublicKey/2048 reuses them later. The private parts
    // are locals that only need to live until WriteRsaKey returns.
    n = get(OSSL_PKEY_PARAM_RSA_N);
    e = get(OSSL_PKEY_PARAM_RSA_E);
    Bytes p = get(OSSL_PKEY_PARAM_RSA_FACTOR1), q = get(OSSL_PKEY_PARAM_RSA_FACTOR2),
          dp = get(OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = get(OSSL_PKEY_PARAM_RSA_EXPONENT2),
          qi = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    // Freed only after every component has been copied into its own vector.
    EVP_PKEY_free(key);
    // Each field takes the data pointer and size of a vector declared above.
    r7k::RsaPrivateKeyComponents c;
    c.modulus = {n.data(), n.size()};
    c.publicExponent = {e.data(), e.size()};
    c.prime1 = {p.data(), p.size()};
    c.prime2 = {q.data(), q.size()};
    c.exponent1 = {dp.data(), dp.size()};
    c.exponent2 = {dq.data(), dq.size()};
    c.coefficient = {qi.data(), qi.size()};
    return device.WriteRsaKey(1, 2048, c, true) == CKR_OK;
  }
  Owner owner;
  TokenProcess token;
  CHidTokenDevice device;
  Bytes n, e;
  bool ready = false;
};

// Function-local statics: each rig, with its token process, open device and keys, is built on the
// first benchmark of its mode. That setup happens in Run before the timed loop, and each rig is
// built at most once per process.
Rig& TheRig(bool featureMode) {
  static Rig reports(false);
  static Rig features(true);
  return featureMode ? features : reports;
}

using Operation = std::function<CK_RV(CHidTokenDevice&, Rig&)>;

// Reads the token's statistics before and after the loop and divides the differences by the
// iteration count; for example, 60 commands over 20 iterations gives apdus = 3. Any failure
// returns before the counters are set.
void Run(benchmark::State& state, bool featureMode, const Operation& op) {
  Rig& rig = TheRig(featureMode);
  if (!rig.ready) return state.SkipWithError("the virtual token did not start or take its keys");
  Stats before, after;
  if (!rig.token.Read(before)) return state.SkipWithError("no statistics");
  for (auto _ : state)
    if (op(rig.device, rig) != CKR_OK) return state.SkipWithError("operation failed");
  if (!rig.token.Read(after)) return state.SkipWithError("no statistics");
  const double n = static_cast<double>(state.iterations());
  state.counters["apdus"] = (after.commands - before.commands) / n;
  state.counters["reports_to_token"] = (after.reportsIn - before.reportsIn) / n;
  state.counters["reports_from_token"] = (after.reportsOut - before.reportsOut) / n;
}

// k must be at least 2. With a leading 0x00, a k-byte block read as a big-endian number stays
// below any k-byte modulus whose top bit is set; for example, 128 bytes for the 1024-bit key.
Bytes Block(size_t k) {
  Bytes b(k, 0x5A);
  b[0] = 0x00;
  b[1] = 0x01;
  return b;
}

void Register() {
  // These are statics, so the capture-less lambdas can use them. out's 4096 bytes cover the
  // largest read and the exponent-plus-modulus split below.
  static Bytes key(32, 0x31), iv(16, 0x07), data(64, 0x42), out(4096), file(474, 0x11);
  static Bytes block1024 = Block(128), block2048 = Block(256);
  const std::vector<std::pair<const char*, Operation>> ops = {
      {"Open",
       [](CHidTokenDevice& d, Rig&) {
         // Closing first makes every iteration time a full open, and the device is left open for
         // the benchmarks that follow.
         d.Close();
         return d.Open();
       }},
      {"GetSerialNumber", [](CHidTokenDevice& d, Rig&) { return d.GetSerialNumber(out.data()); }},
      {"GetFirmwareVersion", [](CHidTokenDevice& d, Rig&) { return d.GetFirmwareVersion(out.data()); }},
      {"ReadFormatCode", [](CHidTokenDevice& d, Rig&) { return d.ReadFormatCode(out.data()); }},
      {"GetRandom/8", [](CHidTokenDevice& d, Rig&) { return d.GetRandom(out.data(), 8); }},
      {"GetRandom/32", [](CHidTokenDevice& d, Rig&) { return d.GetRandom(out.data(), 32); }},
      {"GetDeviceInfo",
       [](CHidTokenDevice& d, Rig&) {
         uint8_t r[r7k::device::kDeviceInfoSize] = {1, 0};
         return d.GetDeviceInfo(r);
       }},
      {"SelectByName", [](CHidTokenDevice& d, Rig&) { return d.SelectByName(kStore.data(), kStore.size()); }},
      {"VerifyPin",
       [](CHidTokenDevice& d, Rig&) { return d.VerifyPin(true, CKU_USER, kUserPin.data(), kUserPin.size()); }},
      {"ChangePin",
       [](CHidTokenDevice& d, Rig&) {
         // The PIN is changed to itself, so it stays the same and later VerifyPin calls still
         // succeed.
         return d.ChangePin(CKU_USER, kUserPin.data(), kUserPin.size(), kUserPin.data(), kUserPin.size());
       }},
      {"GetPinInfo",
       [](CHidTokenDevice& d, Rig&) {
         r7k::device::TokenPinInfo info;
         return d.GetPinInfo(&info);
       }},
      {"SelectFile",
       [](CHidTokenDevice& d, Rig&) {
         uint32_t size = 0;
         return d.SelectFile(0xA002, &size);
       }},
      {"UpdateBinary/474", [](CHidTokenDevice& d, Rig&) { return d.UpdateBinary(0, file.data(), file.size()); }},
      {"ReadBinary/474", [](CHidTokenDevice& d, Rig&) { return d.ReadBinary(0, out.data(), 474); }},
      {"UpdateBinary/4096", [](CHidTokenDevice& d, Rig&) { return d.UpdateBinary(0, out.data(), 4096); }},
      {"ReadBinary/4096", [](CHidTokenDevice& d, Rig&) { return d.ReadBinary(0, out.data(), 4096); }},
      {"ReadPublicKey/2048",
       [](CHidTokenDevice& d, Rig&) {
         size_t el = 8, ml = 256;
         // The exponent goes into out[0..8) and the modulus into the 256 bytes after it.
         return d.ReadPublicKey(1, out.data(), el, out.data() + 8, ml);
       }},
      {"RsaPrivateOperation/1024",
       [](CHidTokenDevice& d, Rig&) {
         // 256 bytes of room is more than the 128-byte result of the 1024-bit key needs.
         size_t len = 256;
         return d.RsaPrivateOperation(0, block1024.data(), block1024.size(), out.data(), &len);
       }},
      {"RsaPrivateOperation/2048",
       [](CHidTokenDevice& d, Rig&) {
         size_t len = 256;
         return d.RsaPrivateOperation(1, block2048.data(), block2048.size(), out.data(), &len);
       }},
      {"ImportRsaPublicKey/2048",
       [](CHidTokenDevice& d, Rig& r) {
         // Writes the same public key into file 2 on every iteration.
         return d.ImportRsaPublicKey(2, r.n.data(), r.n.size(), r.e.data(), r.e.size());
       }},
      {"CipherEcb16/64",
       [](CHidTokenDevice& d, Rig&) {
         // Only the first 16 bytes of the 32-byte key are used, and the 64 bytes of data make four
         // 16-byte blocks.
         return d.CipherEcb16(0, key.data(), 16, data.data(), out.data(), data.size(), true);
       }},
      {"CipherWithIv16/64",
       [](CHidTokenDevice& d, Rig&) {
         return d.CipherWithIv16(0, key.data(), 16, iv.data(), data.data(), out.data(), data.size(), true);
       }},
      {"CipherCbcEncrypt16/64",
       [](CHidTokenDevice& d, Rig&) {
         return d.CipherCbcEncrypt16(0, key.data(), 16, iv.data(), data.data(), out.data(), data.size());
       }},
      {"CipherCbcEncrypt32/64",
       [](CHidTokenDevice& d, Rig&) {
         return d.CipherCbcEncrypt32(0, key.data(), 32, iv.data(), data.data(), out.data(), data.size());
       }},
      {"EraseCard", [](CHidTokenDevice& d, Rig&) { return d.EraseCard(false); }},
  };
  // Each operation is registered once per mode, for example "FeatureReports/GetRandom/8". The
  // lambda holds its own copy of op, so it outlives the ops vector. The iteration count is fixed
  // at 20, and EraseCard, which is last in the list, runs once.
  for (bool featureMode : {false, true}) {
    for (const auto& [name, op] : ops) {
      std::string full = std::string(featureMode ? "FeatureReports/" : "OutputInputReports/") + name;
      benchmark::RegisterBenchmark(full.c_str(), [featureMode, op](benchmark::State& s) { Run(s, featureMode, op); })
          ->UseRealTime()
          ->Iterations(std::string(name) == "EraseCard" ? 1 : 20);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Registration comes before Initialize so that command-line filters see these benchmarks. The
  // rigs are built lazily, so a filtered-out mode never starts its token.
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
