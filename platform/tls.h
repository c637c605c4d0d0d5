#pragma once
#include <pthread.h>

#include <cstdint>

namespace r7k::platform {

// A thread-local slot allocated at run time (the provider keeps its per-thread error code in one).
class TlsSlot {
 public:
  bool Alloc() {
    if (allocated_) return true;
    allocated_ = pthread_key_create(&key_, nullptr) == 0;
    return allocated_;
  }
  void Free() {
    if (allocated_) pthread_key_delete(key_);
    allocated_ = false;
  }
  bool allocated() const { return allocated_; }
  void Set(uintptr_t v) {
    if (allocated_) pthread_setspecific(key_, reinterpret_cast<void*>(v));
  }
  uintptr_t Get() const { return allocated_ ? reinterpret_cast<uintptr_t>(pthread_getspecific(key_)) : 0; }

 private:
  pthread_key_t key_{};
  bool allocated_ = false;
};

}  // namespace r7k::platform
