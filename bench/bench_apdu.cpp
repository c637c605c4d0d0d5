// APDUs per second through the command layer, with and without secure messaging, and the number
// of APDUs each token operation sends (the figure that costs time on a real token).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/apdu_commands.h"
#include "vtoken/engine/card_engine.h"

using namespace r7k;

namespace {

// Answers like a willing token: GET CHALLENGE and READ BINARY with the bytes asked for, the token
// ciphers with their data, key reads with a 2048-bit public key, everything else 9000.
class LoopbackTransport : public IApduTransport {
 public:
  // Counts every APDU that reaches it, challenges included, then takes the answer length from the
  // instruction byte (cmd[1]) and the command's length; the answer is that many filler bytes
  // followed by the status 90 00.
  CK_RV Transceive(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t& answerLen, uint32_t) override {
    ++m_count;
    size_t n = 0;
    const uint8_t ins = cmd[1];
    // A 5-byte command carries its expected length in its last byte, so cmd[4] = 32 answers 32
    // bytes; a last byte of 0 answers no data here.
    if ((ins == 0x84 || ins == 0xB0 || ins == 0xFC || ins == 0xEA) && cmdLen == 5) {
      n = cmd[4];
    } else if (ins == 0xB0 && cmdLen == 7) {
      // A 7-byte read carries a two-byte big-endian length: bytes 0x01, 0xDA ask for 474 bytes.
      n = static_cast<size_t>((cmd[5] << 8) | cmd[6]);
    } else if (ins == 0x40 || ins == 0x42) {
      // The answer length is the fourth byte (P2) times 16, so P2 = 4 gives 64 bytes.
      n = static_cast<size_t>(cmd[3]) * 16;
    } else if (ins == 0x2A) {
      // A fixed 256 bytes, whatever length the command asks for.
      n = 256;
    } else if (ins == 0xE6) {
      // Answers a fixed 9-byte head, 256 bytes of 0x5A and the status word, 267 bytes in all, and
      // returns before the length check below.
      static const uint8_t head[] = {0x45, 0x03, 0x01, 0x00, 0x01, 0x4E, 0x82, 0x01, 0x00};
      std::memcpy(answer, head, sizeof head);
      std::memset(answer + sizeof head, 0x5A, 256);
      n = sizeof head + 256;
      answer[n] = 0x90;
      answer[n + 1] = 0x00;
      answerLen = n + 2;
      return CKR_OK;
    }
    // The caller's buffer must hold the data plus the two status bytes; otherwise the exchange
    // fails as a device error and answerLen is left as it was.
    if (n + 2 > answerLen) return CKR_DEVICE_ERROR;
    std::memset(answer, 0x11, n);
    answer[n] = 0x90;
    answer[n + 1] = 0x00;
    answerLen = n + 2;
    return CKR_OK;
  }
  // Public so the benchmarks can read and reset it; it counts Transceive calls, not commands
  // issued by the caller.
  size_t m_count = 0;
};

const uint8_t kData[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Sends the same 16-byte command through CApduCommands once per iteration in the given
// secure-messaging mode; the command is built once, outside the loop, so only SendApdu and the
// transport are timed.
void SendOne(benchmark::State& state, uint8_t mode) {
  LoopbackTransport t;
  CApduCommands c(t);
  CApdu apdu(0x84, 0xF4, 0x30, 0x0A, sizeof kData, kData, 0);
  for (auto _ : state) {
    uint16_t sw = c.SendApdu(apdu, nullptr, nullptr, kApplicationKey, 16, mode, kCommandTimeoutMs);
    benchmark::DoNotOptimize(sw);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // commands (without challenges)
  // All transceives divided by iterations: 1.00 means each command went alone, 2.00 that each
  // command brought one extra APDU with it.
  state.counters["wire_apdus_per_command"] = static_cast<double>(t.m_count) / static_cast<double>(state.iterations());
}

// The three benchmarks differ only in the mode handed to SendOne, so main can divide their times
// directly.
void BM_PlainApdu(benchmark::State& state) { SendOne(state, kSmNone); }
void BM_MacApdu(benchmark::State& state) { SendOne(state, kSmMac); }
void BM_EncryptMacApdu(benchmark::State& state) { SendOne(state, kSmEncryptMac); }
BENCHMARK(BM_PlainApdu);
BENCHMARK(BM_MacApdu);
BENCHMARK(BM_EncryptMacApdu);

// The same three kinds of command answered by the in-process card engine, which checks the MACs
// and deciphers the data as the token does.
class EngineTransport : public IApduTransport {
 public:
  // Holds a reference, so the engine must outlive the transport.
  explicit EngineTransport(vtoken::CardEngine& e) : m_engine(e) {}
  CK_RV Transceive(const uint8_t* cmd, size_t cmdLen, uint8_t* answer, size_t& answerLen, uint32_t) override {
    ++m_count;
    // The engine's answer already ends with its status word and is copied whole; an answer longer
    // than the caller's buffer fails as a device error.
    std::vector<uint8_t> out = m_engine.Process(cmd, cmdLen);
    if (out.size() > answerLen) return CKR_DEVICE_ERROR;
    std::memcpy(answer, out.data(), out.size());
    answerLen = out.size();
    return CKR_OK;
  }
  size_t m_count = 0;

 private:
  vtoken::CardEngine& m_engine;
};

// Builds a fresh personalised engine per benchmark run, selects the application by name and
// verifies the SO PIN before timing, so op runs against an authenticated card on every iteration.
void OnEngine(benchmark::State& state, const std::function<CK_RV(CApduCommands&)>& op) {
  auto engine = vtoken::CardEngine::CreatePreset("personalised");
  EngineTransport t(*engine);
  CApduCommands c(t);
  const char name[] = "QUORVANTE-QVPK";
  uint32_t flags = 0;
  c.SelectByName(reinterpret_cast<const uint8_t*>(name), sizeof name - 1);
  c.VerifyPin(true, CKU_SO, reinterpret_cast<const uint8_t*>("87654321"), 8, flags);
  // Zeroed after the select and verify so that the setup APDUs do not enter
  // wire_apdus_per_command.
  t.m_count = 0;
  for (auto _ : state) {
    CK_RV rv = op(c);
    // Any result other than CKR_OK marks the run as failed.
    if (rv != CKR_OK) state.SkipWithError("command refused");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["wire_apdus_per_command"] = static_cast<double>(t.m_count) / static_cast<double>(state.iterations());
}

// The three ops stand for the plain, MAC and encrypt-and-MAC cases of the loopback benchmarks, so
// main can print the same ratios for the engine.
void BM_EnginePlainApdu(benchmark::State& state) {
  uint8_t serial[8];
  OnEngine(state, [&](CApduCommands& c) { return c.GetSerialNumber(serial); });
}
void BM_EngineMacApdu(benchmark::State& state) {
  const uint8_t code[4] = {0x52, 0x37, 0x4B, 0x01};
  OnEngine(state, [&](CApduCommands& c) { return c.WriteFormatCode(code); });
}
void BM_EngineEncryptMacApdu(benchmark::State& state) {
  OnEngine(state, [&](CApduCommands& c) { return c.WriteSecretKey(0x0A, kData, sizeof kData); });
}
BENCHMARK(BM_EnginePlainApdu);
BENCHMARK(BM_EngineMacApdu);
BENCHMARK(BM_EngineEncryptMacApdu);

// Collects the time per iteration of each benchmark so that ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the adjusted real time per iteration of each run that has iterations, keyed by benchmark
  // name, then hands the runs to the console reporter unchanged; a later run of the same name
  // overwrites the earlier figure.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.iterations) m_perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> m_perIteration;
};

// Runs op once on a fresh loopback transport, so the count starts at zero for each row; the result
// of op is ignored and only the number of transceives is returned.
size_t Count(const std::function<void(CApduCommands&)>& op, bool largeChunks = true) {
  LoopbackTransport t;
  CApduCommands c(t);
  c.SetLargeChunks(largeChunks);
  op(c);
  return t.m_count;
}

// Prints, per row, how many APDUs one call sends through the loopback transport; buf is 8192 bytes
// so the largest transfer, 4096 bytes, fits.
void PrintApduCounts() {
  static uint8_t buf[8192];
  static const uint8_t pin[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  static std::vector<uint8_t> big(256, 0x33), e = {1, 0, 1}, crt(128, 0x44), d(128, 0x55);
  uint32_t flags = 0;
  size_t len = 0;
  // k2048 gets a 256-byte modulus and 128-byte CRT parts; k1024 copies it, cuts the modulus to 128
  // bytes and adds a 128-byte private exponent.
  RsaPrivateKeyComponents k2048;
  k2048.modulus = {big.data(), big.size()};
  k2048.publicExponent = {e.data(), e.size()};
  k2048.prime1 = k2048.prime2 = k2048.exponent1 = k2048.exponent2 = k2048.coefficient = {crt.data(), crt.size()};
  RsaPrivateKeyComponents k1024 = k2048;
  k1024.modulus = {big.data(), 128};
  k1024.privateExponent = {d.data(), d.size()};
  // large defaults to true; the rows that set it false repeat a ReadBinary or UpdateBinary with
  // SetLargeChunks(false), so each pair shows what the chunk size costs in APDUs.
  struct Row {
    const char* what;
    std::function<void(CApduCommands&)> op;
    bool large = true;
  };
  const Row rows[] = {
      {"VerifyPin", [&](CApduCommands& c) { c.VerifyPin(true, CKU_USER, pin, 8, flags); }},
      {"ChangePin", [&](CApduCommands& c) { c.ChangePin(CKU_USER, pin, 8, pin, 8, flags); }},
      {"ResetUserPin", [&](CApduCommands& c) { c.ResetUserPin(pin, 8); }},
      {"GetRandom(32)", [&](CApduCommands& c) { c.GetRandom(buf, 32); }},
      {"SelectFile", [&](CApduCommands& c) { c.SelectFileById(0xA001); }},
      {"ReadBinary(474) report mode", [&](CApduCommands& c) { c.ReadBinary(0, buf, 474); }},
      {"ReadBinary(474) feature/storage", [&](CApduCommands& c) { c.ReadBinary(0, buf, 474); }, false},
      {"UpdateBinary(4096) report mode", [&](CApduCommands& c) { c.UpdateBinary(0, buf, 4096); }},
      {"UpdateBinary(4096) feature/storage", [&](CApduCommands& c) { c.UpdateBinary(0, buf, 4096); }, false},
      {"ReadPublicKey",
       [&](CApduCommands& c) {
         size_t a = 8, b = 300;
         c.ReadPublicKey(9, 0, buf, a, buf + 8, b);
       }},
      {"RsaPrivateOperation 1024",
       [&](CApduCommands& c) {
         // len is in/out, so it is reset to the buffer room before each call.
         len = 300;
         c.RsaPrivateOperation(9, 0, big.data(), 128, buf, &len);
       }},
      {"RsaPrivateOperation 2048",
       [&](CApduCommands& c) {
         len = 300;
         c.RsaPrivateOperation(9, 0, big.data(), 256, buf, &len);
       }},
      {"GenerateKeyPair", [&](CApduCommands& c) { c.GenerateKeyPair(0, 2048, nullptr, nullptr); }},
      {"WriteRsaKey 1024 + public", [&](CApduCommands& c) { c.WriteRsaKey(0, 1024, k1024, true); }},
      {"WriteRsaKey 2048 + public", [&](CApduCommands& c) { c.WriteRsaKey(0, 2048, k2048, true); }},
      {"WriteSecretKey", [&](CApduCommands& c) { c.WriteSecretKey(0x0A, big.data(), 16); }},
      {"EraseCard(rewrite)", [&](CApduCommands& c) { c.EraseCard(true); }},
      {"SymmetricCipher 4096 bytes",
       [&](CApduCommands& c) {
         std::vector<uint8_t> in(16 + 4096, 1);
         c.SymmetricCipher(0x0A, kMechToken16Ecb, in.data(), in.data() + 16, in.size(), true);
       }},
  };
  std::printf("\nAPDUs on the wire per operation (GET CHALLENGE included):\n");
  // Count(r.op, r.large) runs the row's operation once on its own transport.
  for (const auto& r : rows) std::printf("  %-36s %zu\n", r.what, Count(r.op, r.large));
}

}  // namespace

// Runs the benchmarks with the collecting reporter, then prints each secure-messaging time as a
// multiple of its plain baseline: 300 ns against 120 ns prints 2.50x. A baseline that was filtered
// out or is zero prints no ratios for its group.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.m_perIteration;
  auto plain = t.find("BM_PlainApdu");
  if (plain != t.end() && plain->second > 0) {
    std::printf("\nCost per command relative to a plain APDU (host side, same run):\n");
    for (const char* name : {"BM_MacApdu", "BM_EncryptMacApdu"}) {
      auto it = t.find(name);
      if (it != t.end()) std::printf("  %-20s %.2fx\n", name, it->second / plain->second);
    }
  }
  auto enginePlain = t.find("BM_EnginePlainApdu");
  if (enginePlain != t.end() && enginePlain->second > 0) {
    std::printf("\nCost per command relative to a plain APDU (host and card engine, same run):\n");
    for (const char* name : {"BM_EngineMacApdu", "BM_EngineEncryptMacApdu"}) {
      auto it = t.find(name);
      if (it != t.end()) std::printf("  %-24s %.2fx\n", name, it->second / enginePlain->second);
    }
  }
  // The APDU counts do not depend on which benchmarks ran.
  PrintApduCounts();
  benchmark::Shutdown();
  return 0;
}
