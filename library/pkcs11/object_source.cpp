/*
 * Holds one process-wide resolver function behind a mutex and answers slot lookups through it.
 */
#include "pkcs11/object_source.h"

#include <mutex>
#include <utility>

namespace r7k {

namespace {

std::mutex& ResolverLock() {
  static auto* lock = new std::mutex;  // lives until the process ends
  return *lock;
}

ObjectSourceResolver& Resolver() {
  static auto* resolver = new ObjectSourceResolver;
  return *resolver;
}

}  // namespace

IObjectSource* GetObjectSource(uint32_t slotId) {
  // The resolver is copied under the lock and called outside it, so a resolver that replaces the
  // resolver does not deadlock.
  ObjectSourceResolver resolver;
  {
    std::lock_guard<std::mutex> guard(ResolverLock());
    resolver = Resolver();
  }
  return resolver ? resolver(slotId) : nullptr;
}

ObjectSourceResolver SetObjectSourceResolver(ObjectSourceResolver resolver) {
  std::lock_guard<std::mutex> guard(ResolverLock());
  return std::exchange(Resolver(), std::move(resolver));
}

}  // namespace r7k
