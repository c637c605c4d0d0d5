#pragma once
// The references the benchmarks measure beside the module: a bare process-shared robust mutex (what
// every lock of the module is built on) and SoftHSM2 with one initialised token in a scratch folder.
#include <p11-kit/pkcs11.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace r7k::bench {

constexpr char kSoftHsmModule[] = "/usr/lib/softhsm/libsofthsm2.so";

// A process-shared, robust, recursive mutex in shared memory, as the module's named mutexes are.
struct BareRobustMutex {
  BareRobustMutex() {
    void* mem = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    m = static_cast<pthread_mutex_t*>(mem);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~BareRobustMutex() {
    pthread_mutex_destroy(m);
    munmap(m, sizeof(pthread_mutex_t));
  }
  BareRobustMutex(const BareRobustMutex&) = delete;
  BareRobustMutex& operator=(const BareRobustMutex&) = delete;
  pthread_mutex_t* m;
};

// SoftHSM2's configuration for a token folder of its own below `dir`, for modules loaded after it.
inline void ConfigureSoftHsm(const std::string& dir) {
  std::filesystem::create_directories(dir + "/tokens");
  std::ofstream(dir + "/softhsm2.conf") << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\n";
  setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
}

// The first slot's token initialised as "bench" with the SO PIN 87654321.
inline bool InitSoftHsmToken(CK_FUNCTION_LIST* p11) {
  CK_SLOT_ID slots[8];
  CK_ULONG n = 8;
  unsigned char label[32];
  std::memset(label, ' ', sizeof label);
  std::memcpy(label, "bench", 5);
  char so[] = "87654321";
  return p11->C_GetSlotList(CK_FALSE, slots, &n) == CKR_OK && n > 0 &&
         p11->C_InitToken(slots[0], reinterpret_cast<CK_UTF8CHAR*>(so), 8, label) == CKR_OK;
}

}  // namespace r7k::bench
