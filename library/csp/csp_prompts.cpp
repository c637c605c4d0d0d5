/*
 * Routes the provider's PIN prompts, GUID making and pauses through hooks that tests can replace.
 * An atomic pointer selects the prompts. A mutex guards the GUID source and the sleeper, and each
 * call copies its hook out before running it, so the lock is never held while the hook runs.
 */
#include "csp/csp_prompts.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/capi.h"
#include "runtime/random.h"

namespace r7k {
namespace {

std::atomic<ICspPrompts*> g_prompts{nullptr};
std::mutex g_hooksLock;
CspGuidSource g_guidSource;
CspSleeper g_sleeper;

}  // namespace

ICspPrompts& CspPrompts() {
  ICspPrompts* p = g_prompts.load();
  // With no installed prompts, the module's dialogs answer.
  return p ? *p : DialogCspPrompts();
}

ICspPrompts* SetCspPromptsForTesting(ICspPrompts* prompts) { return g_prompts.exchange(prompts); }

bool MakeCspGuid(CspGuid& out) {
  CspGuidSource source;
  {
    std::lock_guard g(g_hooksLock);
    source = g_guidSource;
  }
  if (source) return source(out);
  uint8_t b[16];
  if (RandomBytes(b, sizeof b) != sizeof b) return false;
  // A version-4 GUID.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top bits of byte 8 become 10, the variant that goes with version 4.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  // Bytes are read big-endian: 0x12, 0x34, 0x56, 0x78 give data1 0x12345678.
  out.data1 =
      static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
  out.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  out.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  for (int i = 0; i < 8; ++i) out.data4[i] = b[8 + i];
  return true;
}

CspGuidSource SetCspGuidSourceForTesting(CspGuidSource source) {
  std::lock_guard g(g_hooksLock);
  // After the swap, source holds the previous hook, which the caller gets back to restore later.
  std::swap(source, g_guidSource);
  return source;
}

void CspSleep(int ms) {
  CspSleeper sleeper;
  {
    std::lock_guard g(g_hooksLock);
    sleeper = g_sleeper;
  }
  if (sleeper) return sleeper(ms);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

CspSleeper SetCspSleeperForTesting(CspSleeper sleeper) {
  std::lock_guard g(g_hooksLock);
  std::swap(sleeper, g_sleeper);
  return sleeper;
}

}  // namespace r7k
