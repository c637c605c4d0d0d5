// The token store against the virtual token in this process (no latency): APDUs per operation as
// counters taken from the token's own log, and the host time of a refresh that finds nothing
// changed beside one raw round trip to the token, in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkcs11/certificate_object.h"
#include "pkcs11/data_object.h"
#include "pkcs11/slot.h"
#include "platform/text.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;

namespace {

class BenchSlot : public CSlot {
 public:
  explicit BenchSlot(bool first) : CSlot(1, u"Bench reader", first) {}
};

struct Env {
  std::string root;
  std::unique_ptr<vtoken::VTokenServer> server;
  std::mutex lock;
  std::vector<uint8_t> ins;  // INS of every command

  Env() {
    char dir[] = "/tmp/r7k-bench-store-XXXXXX";
    root = ::mkdtemp(dir);
    ::setenv("R7K_ROOT", root.c_str(), 1);
    ::setenv("R7K_NO_REAL_DEVICES", "1", 1);
    auto engine = vtoken::CardEngine::CreatePreset("personalised");
    engine->SetApduLog([this](const vtoken::ApduLogEntry& e) {
      std::lock_guard<std::mutex> g(lock);
      ins.push_back(e.command.size() > 1 ? e.command[1] : 0);
    });
    server = std::make_unique<vtoken::VTokenServer>(std::move(engine), vtoken::ServerOptions{});
    server->Start();
    server->Plug();
  }
  ~Env() {
    server->Stop();
    std::filesystem::remove_all(root);
  }
  size_t Mark() {
    std::lock_guard<std::mutex> g(lock);
    return ins.size();
  }
  size_t Count(size_t from, int which = -1) {
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    for (size_t i = from; i < ins.size(); ++i) n += which < 0 || ins[i] == which;
    return n;
  }
  std::u16string Path() const { return platform::Utf16(server->DevicePath()); }
};

Env& TheEnv() {
  static Env* env = new Env;
  return *env;
}

std::shared_ptr<Obj_base> Certificate(size_t length) {
  auto o = std::make_shared<CCertificateObject>(1);
  o->InitDefaultAttributes();
  std::vector<uint8_t> value(length, 0x30);
  const char name[] = "BENCH";
  CTemplate t;
  t.Bool(CKA_TOKEN, true).Bytes(CKA_VALUE, value.data(), value.size()).Bytes(CKA_CONTAINER_NAME, name, sizeof name);
  o->SetAttributeValue(t.Data(), t.Count());
  return o;
}

void Resolve(CSlot& slot) {
  SetObjectSourceResolver([&slot](uint32_t) -> IObjectSource* { return &slot; });
}

void BM_GetTokenInfo(benchmark::State& state) {
  Env& env = TheEnv();
  BenchSlot slot(true);
  slot.Attach(env.Path(), device::kDeviceKindHid);
  size_t apdus = 0, calls = 0;
  for (auto _ : state) {
    CSlotLockGuard g(slot);
    CK_TOKEN_INFO info{};
    const size_t mark = env.Mark();
    slot.CheckTokenPresent();
    slot.GetTokenStore()->GetTokenInfo(info);
    apdus += env.Count(mark);
    ++calls;
  }
  state.counters["apdus"] = static_cast<double>(apdus) / static_cast<double>(calls);
  slot.Detach(true);
}
BENCHMARK(BM_GetTokenInfo);

// Cold: no other user holds the caches, so the index and the used area ranges come from the
// token. Warm: a first user holds them.
void BM_Attach(benchmark::State& state) {
  Env& env = TheEnv();
  const bool warm = state.range(0) != 0;
  BenchSlot holder(true);
  if (warm) holder.Attach(env.Path(), device::kDeviceKindHid);
  size_t apdus = 0, reads = 0, calls = 0;
  for (auto _ : state) {
    BenchSlot slot(!warm);
    const size_t mark = env.Mark();
    slot.Attach(env.Path(), device::kDeviceKindHid);
    apdus += env.Count(mark);
    reads += env.Count(mark, 0xB0);
    ++calls;
    slot.Detach(true);
  }
  state.counters["apdus"] = static_cast<double>(apdus) / static_cast<double>(calls);
  state.counters["reads"] = static_cast<double>(reads) / static_cast<double>(calls);
  holder.Detach(true);
}
BENCHMARK(BM_Attach)->Arg(0)->Arg(1)->ArgNames({"warm"});

// A refresh that finds nothing changed, beside one raw command to the token.
void BM_RefreshNothingChanged(benchmark::State& state) {
  Env& env = TheEnv();
  BenchSlot slot(true);
  Resolve(slot);
  slot.Attach(env.Path(), device::kDeviceKindHid);
  static bool filled = false;  // the benchmark runs this function several times
  if (!filled) {
    filled = true;
    CSlotLockGuard g(slot);
    for (int i = 0; i < 10; ++i) {
      auto o = Certificate(200);
      slot.AddObject(o, *slot.GetTokenStore());
      slot.GetTokenStore()->CreateObject(o);
    }
  }
  {
    CSlotLockGuard g(slot);
    slot.CheckTokenPresent();
  }
  size_t apdus = 0, calls = 0;
  CSlotLockGuard g(slot);
  for (auto _ : state) {
    const size_t mark = env.Mark();
    benchmark::DoNotOptimize(slot.CheckTokenPresent());
    apdus += env.Count(mark);
    ++calls;
  }
  state.counters["apdus"] = static_cast<double>(apdus) / static_cast<double>(calls);
}
BENCHMARK(BM_RefreshNothingChanged);

void BM_RawRoundTrip(benchmark::State& state) {
  Env& env = TheEnv();
  BenchSlot slot(false);
  slot.Attach(env.Path(), device::kDeviceKindHid);
  CSlotLockGuard g(slot);
  uint8_t random[8];
  for (auto _ : state) benchmark::DoNotOptimize(slot.GetTokenDevice()->GetRandom(random, sizeof random));
}
BENCHMARK(BM_RawRoundTrip);

// Create and destroy a 1.5 KB certificate with its new container; the writer's own next refresh
// after its flush; another user's refresh after the write.
void BM_CreateDestroyCertificate(benchmark::State& state) {
  Env& env = TheEnv();
  BenchSlot writer(true), other(false);
  writer.Attach(env.Path(), device::kDeviceKindHid);
  other.Attach(env.Path(), device::kDeviceKindHid);
  for (CSlot* s : {&writer, &other}) {
    Resolve(*s);
    CSlotLockGuard g(*s);
    s->CheckTokenPresent();
  }
  size_t create = 0, destroy = 0, ownRefresh = 0, otherReads = 0, calls = 0;
  for (auto _ : state) {
    Resolve(writer);
    CSlotLockGuard g(writer);
    CTokenStore& store = *writer.GetTokenStore();
    auto cert = Certificate(1500);
    size_t mark = env.Mark();
    if (!writer.AddObject(cert, store) || store.CreateObject(cert) != CKR_OK) {
      state.SkipWithError("create failed");
      break;
    }
    create += env.Count(mark);
    mark = env.Mark();
    writer.CheckTokenPresent();
    ownRefresh += env.Count(mark);
    {
      Resolve(other);
      CSlotLockGuard og(other);
      mark = env.Mark();
      other.CheckTokenPresent();
      otherReads += env.Count(mark, 0xB0);
    }
    Resolve(writer);
    mark = env.Mark();
    if (store.DestroyObject(cert) != CKR_OK) {
      state.SkipWithError("destroy failed");
      break;
    }
    writer.RemoveObject(cert->GetId());
    destroy += env.Count(mark);
    ++calls;
  }
  const double n = static_cast<double>(calls);
  state.counters["create_apdus"] = static_cast<double>(create) / n;
  state.counters["destroy_apdus"] = static_cast<double>(destroy) / n;
  state.counters["own_refresh_apdus"] = static_cast<double>(ownRefresh) / n;
  state.counters["other_refresh_reads"] = static_cast<double>(otherReads) / n;
  other.Detach(true);
  writer.Detach(true);
}
BENCHMARK(BM_CreateDestroyCertificate);

// First fit in a fragmented 64 KB area: 60 directory ranges and 30 still reserved on the token,
// with gaps of every size up to the one that takes the record near the end (host only).
void BM_FirstFitFragmented64K(benchmark::State& state) {
  std::vector<std::pair<uint32_t, uint32_t>> used;
  uint32_t at = 0;
  for (uint32_t i = 0; i < 90; ++i) {
    used.emplace_back(at, 600);
    at += 600 + 1 + i;  // gaps of 1 to 90 bytes
  }
  uint32_t offset = 0;
  for (auto _ : state) benchmark::DoNotOptimize(FirstFit(used, 0xFFFF, 200, &offset));
}
BENCHMARK(BM_FirstFitFragmented64K);

}  // namespace

BENCHMARK_MAIN();
