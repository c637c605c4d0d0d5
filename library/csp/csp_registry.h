#pragma once
// The process's provider handles and the contexts behind them. Handles come from a counter that
// only grows (the first is 1), so a released handle never names a newer context; a value that does
// not fit 32 bits names nothing.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace r7k {

class CCspContext;

class CCspContextRegistry {
 public:
  CCspContextRegistry();
  ~CCspContextRegistry();
  CCspContextRegistry(const CCspContextRegistry&) = delete;
  CCspContextRegistry& operator=(const CCspContextRegistry&) = delete;

  void Init() {}
  // A new context with the next handle; null when none can be made.
  std::shared_ptr<CCspContext> Create();
  std::shared_ptr<CCspContext> Find(uintptr_t handle);
  // 0, or NTE_BAD_UID for an unknown handle (0 among them).
  uint32_t Release(uintptr_t handle);
  // Every context bound to the slot looks its container up again; run by the slot's token check
  // under that slot's lock. Always 0.
  uint32_t ReattachContainers(uint32_t slotId);
  // The slot's token left: the contexts bound to it lose their container (not its name).
  void OnTokenRemoved(uint32_t slotId);
  size_t Size();

 private:
  std::recursive_mutex m_lock;
  std::map<uint32_t, std::shared_ptr<CCspContext>> m_contexts;
  std::atomic<uint32_t> m_counter{0};
  std::atomic<bool> m_shuttingDown{false};
};

}  // namespace r7k
