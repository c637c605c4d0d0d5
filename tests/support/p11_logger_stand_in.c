/* A small PKCS#11 module for tests of module registration: it writes every C_Initialize call's
 * flags, reserved pointer and number of mutex callbacks to the file named by R7K_P11_LOG and, like
 * the token library, refuses a non-null reserved pointer. It has no slots. */
#include <p11-kit/pkcs11.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The one function table; every C_GetFunctionList call refills it and hands all callers this same
   table. */
static CK_FUNCTION_LIST g_list;
/* Set by a successful C_Initialize and cleared by C_Finalize, so a second C_Initialize with none
   between gets CKR_CRYPTOKI_ALREADY_INITIALIZED. */
static int g_initialized;

/* Opens and closes the file for every line; with R7K_P11_LOG unset or unopenable nothing is
   written. */
static void LogLine(const char* text) {
  const char* path = getenv("R7K_P11_LOG");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fputs(text, f);
  fputc('\n', f);
  fclose(f);
}

static CK_RV Initialize(void* init_args) {
  char line[128];
  CK_C_INITIALIZE_ARGS* a = init_args;
  if (!a) {
    LogLine("C_Initialize args=null");
  } else {
    int callbacks = !!a->CreateMutex + !!a->DestroyMutex + !!a->LockMutex + !!a->UnlockMutex;
    snprintf(line, sizeof line, "C_Initialize flags=%lu reserved=%s callbacks=%d", (unsigned long)a->flags,
             a->pReserved ? "set" : "null", callbacks);
    /* Logged before the reserved check, so a refused call still shows in the file. */
    LogLine(line);
    if (a->pReserved) return CKR_ARGUMENTS_BAD;
  }
  if (g_initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  g_initialized = 1;
  return CKR_OK;
}

static CK_RV Finalize(void* reserved) {
  if (reserved) return CKR_ARGUMENTS_BAD;
  if (!g_initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  g_initialized = 0;
  /* Only a successful finalize is logged. */
  LogLine("C_Finalize");
  return CKR_OK;
}

static CK_RV GetInfo(CK_INFO* info) {
  if (!info) return CKR_ARGUMENTS_BAD;
  /* Spaces in every byte first leave the text fields blank-padded as PKCS#11 expects. */
  memset(info, ' ', sizeof *info);
  info->cryptokiVersion.major = 2;
  info->cryptokiVersion.minor = 20;
  info->flags = 0;
  info->libraryVersion.major = 1;
  info->libraryVersion.minor = 0;
  return CKR_OK;
}

/* Always reports zero slots; the list is never written. */
static CK_RV GetSlotList(unsigned char present, CK_SLOT_ID* list, unsigned long* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  *count = 0;
  return CKR_OK;
}

static CK_RV NotSupported(void) { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV C_GetFunctionList(CK_FUNCTION_LIST** out) {
  if (!out) return CKR_ARGUMENTS_BAD;
  /* Treats the entries from C_Initialize to the table's end as one array of function pointers,
     points each at NotSupported, then replaces the five implemented ones. */
  void (**slots)(void) = (void (**)(void)) & g_list.C_Initialize;
  size_t n = (sizeof g_list - offsetof(CK_FUNCTION_LIST, C_Initialize)) / sizeof(void (*)(void));
  for (size_t i = 0; i < n; ++i) slots[i] = (void (*)(void))NotSupported;
  g_list.version.major = 2;
  g_list.version.minor = 20;
  g_list.C_Initialize = Initialize;
  g_list.C_Finalize = Finalize;
  g_list.C_GetInfo = GetInfo;
  g_list.C_GetFunctionList = C_GetFunctionList;
  g_list.C_GetSlotList = GetSlotList;
  *out = &g_list;
  return CKR_OK;
}
