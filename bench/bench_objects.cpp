// The object model's costs beside references in the same run: writing and reading the token
// object record of a 1.5 KB certificate beside a plain copy of its bytes, and matching a
// (class, id) search template against 1000 objects beside one raw 65-byte exchange with a virtual
// token process (a search over the objects should cost less than one exchange with the token).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/echo_token.h"
#include "pkcs11/certificate_object.h"
#include "pkcs11/data_object.h"
#include "pkcs11/object_source.h"

namespace {
using namespace r7k;

// A certificate object with a 1.5 KB value and the usual identifying attributes.
std::unique_ptr<CCertificateObject> MakeCertificate(uint32_t id) {
  auto cert = std::make_unique<CCertificateObject>(1);
  cert->InitDefaultAttributes();
  std::vector<uint8_t> value(1536, 0x5A), subject(64, 0x31), serial = {0x02, 0x02, 0x10, 0x01};
  const CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE set[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1},
                        {CKA_VALUE, value.data(), value.size()},
                        {CKA_SUBJECT, subject.data(), subject.size()},
                        {CKA_ISSUER, subject.data(), subject.size()},
                        {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
                        {CKA_LABEL, const_cast<char*>("certificate"), 11},
                        {CKA_ID, &id, sizeof id},
                        {CKA_CONTAINER_NAME, const_cast<char*>("AB"), 3}};
  cert->SetAttributesOnCreate(set, 8);
  cert->SetId(id);
  return cert;
}

void BM_CertificateRecordRoundTrip(benchmark::State& state) {
  auto cert = MakeCertificate(7);
  SetObjectSourceResolver(nullptr);
  size_t bytes = 0;
  for (auto _ : state) {
    const uint8_t* record = nullptr;
    size_t length = 0;
    if (!cert->Serialize(&record, &length)) return state.SkipWithError("serialize failed");
    CCertificateObject loaded(1);
    loaded.InitDefaultAttributes();
    // Without a slot the load ends after every attribute was read (device removed).
    benchmark::DoNotOptimize(loaded.Deserialize(true, record, length));
    bytes = length;
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
}

void BM_PlainCopyOfTheRecord(benchmark::State& state) {
  auto cert = MakeCertificate(7);
  const uint8_t* record = nullptr;
  size_t length = 0;
  cert->Serialize(&record, &length);
  for (auto _ : state) {
    std::vector<uint8_t> copy(record, record + length);
    std::vector<uint8_t> back(copy.begin(), copy.end());
    benchmark::DoNotOptimize(back.data());
  }
}

void BM_MatchClassAndIdOver1000Objects(benchmark::State& state) {
  std::vector<std::unique_ptr<Obj_base>> objects;
  for (uint32_t id = 1; id <= 1000; ++id) {
    if (id % 2) {
      objects.push_back(MakeCertificate(id));
    } else {
      auto data = std::make_unique<CDataObject>(1);
      data->InitDefaultAttributes();
      CK_ATTRIBUTE set[] = {{CKA_ID, &id, sizeof id}, {CKA_VALUE, &id, sizeof id}};
      data->SetAttributeValue(set, 2);
      objects.push_back(std::move(data));
    }
  }
  const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  uint32_t wanted = 999;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, const_cast<CK_OBJECT_CLASS*>(&cls), sizeof cls},
                          {CKA_ID, &wanted, sizeof wanted}};
  for (auto _ : state) {
    Obj_base search(1);
    search.ReplaceAttributes(templ, 2);
    size_t found = 0;
    for (const auto& o : objects) found += o->MatchTemplate(search) ? 1 : 0;
    if (found != 1) return state.SkipWithError("wrong match count");
  }
}

void BM_RawHidRoundTrip65(benchmark::State& state) {
  if (!bench::EchoToken().ok()) return state.SkipWithError("r7k-vtoken did not start");
  bench::RawHidExchange raw(bench::EchoToken().path());
  if (!raw.ok()) return state.SkipWithError("connect failed");
  std::vector<uint8_t> cmd(5, 0x5A);  // one report out, one back
  for (auto _ : state) {
    if (!raw.RoundTrip(cmd.data(), cmd.size())) return state.SkipWithError("exchange failed");
  }
}

}  // namespace

BENCHMARK(BM_CertificateRecordRoundTrip);
BENCHMARK(BM_PlainCopyOfTheRecord);
BENCHMARK(BM_MatchClassAndIdOver1000Objects);
BENCHMARK(BM_RawHidRoundTrip65)->UseRealTime();

BENCHMARK_MAIN();
