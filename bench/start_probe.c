/* One start of a PKCS#11 module in a fresh process, for bench_startup: dlopen, C_GetFunctionList
 * and C_Initialize, then the first C_GetSlotList of slots with a token, then C_Finalize, then exit
 * (the module's unload hooks run at exit). Prints "START_US LIST_US SLOTS LOAD_US FINALIZE_AT_US"
 * (the microseconds from before dlopen to after C_Initialize and to after the slot list, the number
 * of slots with a token, the microseconds dlopen took, and the CLOCK_MONOTONIC time in microseconds
 * at which C_Finalize was called, so that the parent can tell how long the process took from there
 * until it was reaped), or "error WHAT" with exit status 1.
 *
 *   r7k_start_probe MODULE
 *
 * A plain loop of fresh processes, as an application starts the module:
 *   for i in $(seq 1000); do build/bench/r7k_start_probe build/libr7kcsp11.so; done
 */
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <time.h>

static long long NowUs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: r7k_start_probe MODULE\n");
    return 2;
  }
  const long long t0 = NowUs();
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    printf("error dlopen %s\n", dlerror());
    return 1;
  }
  const long long tLoaded = NowUs();
  CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(handle, "C_GetFunctionList");
  CK_FUNCTION_LIST_PTR p11 = NULL;
  if (!getList || getList(&p11) != CKR_OK || !p11) {
    printf("error C_GetFunctionList\n");
    return 1;
  }
  const CK_RV initialized = p11->C_Initialize(NULL);
  if (initialized != CKR_OK) {
    printf("error C_Initialize 0x%lx\n", (unsigned long)initialized);
    return 1;
  }
  const long long t1 = NowUs();
  CK_ULONG count = 0;
  const CK_RV listed = p11->C_GetSlotList(CK_TRUE, NULL, &count);
  if (listed != CKR_OK) {
    printf("error C_GetSlotList 0x%lx\n", (unsigned long)listed);
    return 1;
  }
  const long long t2 = NowUs();
  p11->C_Finalize(NULL);
  printf("%lld %lld %lu %lld %lld\n", t1 - t0, t2 - t0, (unsigned long)count, tLoaded - t0, t2);
  fflush(stdout);
  return 0;
}
