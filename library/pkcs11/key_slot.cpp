/*
 * Holds one process-wide slot resolver behind a mutex; SetKeySlotResolver swaps it and returns the
 * old one.
 */
#include "pkcs11/key_slot.h"

#include <mutex>
#include <utility>

namespace r7k {

namespace {

std::mutex& ResolverLock() {
  static auto* lock = new std::mutex;  // lives until the process ends
  return *lock;
}

KeySlotResolver& Resolver() {
  static auto* resolver = new KeySlotResolver;
  return *resolver;
}

}  // namespace

IKeySlot* GetKeySlot(uint32_t slotId) {
  KeySlotResolver resolver;
  {
    std::lock_guard<std::mutex> guard(ResolverLock());
    // The resolver is copied under the lock and called outside it, so it may itself call
    // SetKeySlotResolver without deadlock.
    resolver = Resolver();
  }
  return resolver ? resolver(slotId) : nullptr;
}

KeySlotResolver SetKeySlotResolver(KeySlotResolver resolver) {
  std::lock_guard<std::mutex> guard(ResolverLock());
  return std::exchange(Resolver(), std::move(resolver));
}

}  // namespace r7k
