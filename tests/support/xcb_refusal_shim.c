// Preloaded into a program under test: the first R7K_TEST_XCB_REFUSE_QT connections that Qt's X11
// platform makes fail as a busy X server fails some new connections, while the others (the dialogs'
// own look at the display) go through, so that a display that answers the look and then refuses Qt
// can be tried at will.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <xcb/xcb.h>

static atomic_int g_refused;

static int FromQt(const void* caller) {
  Dl_info info;
  // Qt's X11 platform connects through Xlib.
  return dladdr(caller, &info) != 0 && info.dli_fname != NULL &&
         (strstr(info.dli_fname, "libX11") != NULL || strstr(info.dli_fname, "XcbQpa") != NULL);
}

xcb_connection_t* xcb_connect(const char* display, int* screen) {
  typedef xcb_connection_t* (*Connect)(const char*, int*);
  static Connect real;
  // The library's own: the programs under test load it privately, out of RTLD_NEXT's sight.
  if (!real) real = (Connect)dlsym(dlopen("libxcb.so.1", RTLD_NOW | RTLD_GLOBAL), "xcb_connect");
  const char* limit = getenv("R7K_TEST_XCB_REFUSE_QT");
  const int refuse = limit ? atoi(limit) : 0;
  // A display name that cannot be parsed gives the connection object of a failed connection.
  if (FromQt(__builtin_return_address(0)) && atomic_fetch_add(&g_refused, 1) < refuse) return real("refused:", screen);
  return real(display, screen);
}
