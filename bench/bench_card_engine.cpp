// The card engine in-process: commands per second without and with secure messaging, and the
// private-key operation. Secure-messaging commands are computed once against a fixed challenge so
// that only the card's work is measured; each counts as two APDUs (GET CHALLENGE + command).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "vtoken/engine/card_crypto.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/engine/card_profile.h"

using namespace r7k::vtoken;

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a personalised engine whose random source fills every request with 0x5A, with the
// application selected once so later commands need no selection of their own.
std::unique_ptr<CardEngine> Card() {
  auto card = CardEngine::CreatePreset("personalised");
  // Fixed random bytes make every challenge the same, which is what lets Sm compute each MAC once
  // with an IV of eight 0x5A bytes.
  card->SetRandomSource([](uint8_t* out, size_t n) { std::memset(out, 0x5A, n); });
  const Bytes select{0x00, 0xA4, 0x04, 0x00, 0x0E, 'Q', 'U', 'O', 'R', 'V',
                     'A',  'N',  'T',  'E',  '-',  'Q', 'V', 'P', 'K'};
  card->Process(select.data(), select.size());
  return card;
}

// Builds a secure-messaging command: mode 2 ciphers a length-prefixed, padded copy of data with
// key, any other mode sends data as it is; header and body are MACed with the fixed IV and the
// first 4 MAC bytes appended. For mode 1 with 4 data bytes, Lc is 8 and the command 13 bytes long.
Bytes Sm(int mode, const Bytes& key, uint8_t ins, uint8_t p1, uint8_t p2, const Bytes& data) {
  Bytes body = data;
  if (mode == 2) {
    Bytes plain(data.size() + 1);
    // The length prefix is a single byte, so data must stay under 256 bytes.
    plain[0] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), plain.begin() + 1);
    plain = crypto::PadM2(plain.data(), plain.size());
    body.resize(plain.size());
    crypto::EcbEncrypt(key.data(), key.size(), plain.data(), plain.size(), body.data());
  }
  // Lc counts the body and the 4-byte MAC and must fit in one byte.
  Bytes cmd{0x84, ins, p1, p2, static_cast<uint8_t>(body.size() + 4)};
  cmd.insert(cmd.end(), body.begin(), body.end());
  uint8_t iv[8], mac[8];
  std::memset(iv, 0x5A, 8);
  crypto::Mac(key.data(), key.size(), iv, cmd.data(), cmd.size(), mac);
  cmd.insert(cmd.end(), mac, mac + 4);
  return cmd;
}

// Each iteration sends every APDU in order, and apdus/s counts each of them, so a challenge plus a
// command counts as two.
void Run(benchmark::State& state, CardEngine& card, const std::vector<Bytes>& apdus) {
  for (auto _ : state)
    for (const Bytes& a : apdus) benchmark::DoNotOptimize(card.Process(a.data(), a.size()));
  state.counters["apdus/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * apdus.size()), benchmark::Counter::kIsRate);
}

// Asks for 8 bytes, the size of the IV that Sm MACs with.
const Bytes kChallenge{0x00, 0x84, 0x00, 0x00, 0x08};

void BM_PlainRead232(benchmark::State& state) {
  auto card = Card();
  // Selects a file once before timing; each iteration then reads 0xE8 = 232 bytes.
  const Bytes sel{0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x02};
  card->Process(sel.data(), sel.size());
  Run(state, *card, {{0x80, 0xB0, 0x00, 0x00, 0xE8}});
}
BENCHMARK(BM_PlainRead232);

void BM_PlainRetryByte(benchmark::State& state) {
  auto card = Card();
  Run(state, *card, {{0x80, 0xFC, 0x04, 0x00, 0x01}});
}
BENCHMARK(BM_PlainRetryByte);

void BM_MacFormatCode(benchmark::State& state) {
  auto card = Card();
  const Bytes key(profile::kBlankKey.begin(), profile::kBlankKey.end());
  Run(state, *card, {kChallenge, Sm(1, key, 0xEC, 0x02, 0x00, {1, 2, 3, 4})});
}
BENCHMARK(BM_MacFormatCode);

void BM_EncryptedKeyBlock(benchmark::State& state) {
  auto card = Card();
  const Bytes key(profile::kApplicationKey.begin(), profile::kApplicationKey.end());
  Bytes payload(18, 0);
  Run(state, *card, {kChallenge, Sm(2, key, 0xF4, 0x30, 0x0A, payload)});
}
BENCHMARK(BM_EncryptedKeyBlock);

// Verifies the PIN by its MD5, sets the environment and generates a pair of the given size once,
// outside the timed loop; only the operation APDUs built below are measured.
void PrivateOp(benchmark::State& state, unsigned bits) {
  auto card = Card();
  const Bytes verify = [] {
    Bytes v{0x00, 0x20, 0x00, 0x00, 0x10};
    Bytes pin = crypto::Md5(reinterpret_cast<const uint8_t*>("12345678"), 8);
    v.insert(v.end(), pin.begin(), pin.end());
    return v;
  }();
  card->Process(verify.data(), verify.size());
  const Bytes mseGen{0x00, 0x22, 0x01, 0xB8, 0x04, 0x83, 0x02, 0x01, 0x2A};
  card->Process(mseGen.data(), mseGen.size());
  const Bytes gen{0x00, 0x46, 0x00, 0x00, 0x02, static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
  card->Process(gen.data(), gen.size());
  // k is the modulus length in bytes: 128 for 1024 bits, 256 for 2048.
  const size_t k = bits / 8;
  // The block keeps 00 01 in its first two bytes and 0xFF after them.
  Bytes block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  std::vector<Bytes> apdus;
  // 128 bytes fit in one PSO with a one-byte Lc.
  if (k < 256) {
    apdus.push_back({0x00, 0x22, 0x41, 0xB8, 0x07, 0x80, 0x01, 0x80, 0x83, 0x02, 0x01, 0x22});
    Bytes pso{0x00, 0x2A, 0x86, 0x80, static_cast<uint8_t>(k)};
    pso.insert(pso.end(), block.begin(), block.end());
    apdus.push_back(pso);
  } else {
    // A one-byte Lc cannot carry 256 bytes, so the first 64 ride in the MSE data: 9 template bytes
    // plus 64 give Lc 0x49 = 73, and the PSO carries the other 192 (0xC0).
    Bytes mse{0x00, 0x22, 0x41, 0xB8, 0x49, 0x80, 0x01, 0x80, 0x83, 0x02, 0x01, 0x22, 0x89, 0x40};
    mse.insert(mse.end(), block.begin(), block.begin() + 64);
    Bytes pso{0x00, 0x2A, 0x86, 0x80, 0xC0};
    pso.insert(pso.end(), block.begin() + 64, block.end());
    pso.insert(pso.end(), {0x00, 0x01, 0x00});
    apdus = {mse, pso};
  }
  Run(state, *card, apdus);
}
void BM_PrivateOp1024(benchmark::State& state) { PrivateOp(state, 1024); }
void BM_PrivateOp2048(benchmark::State& state) { PrivateOp(state, 2048); }
BENCHMARK(BM_PrivateOp1024);
BENCHMARK(BM_PrivateOp2048);

}  // namespace

BENCHMARK_MAIN();
