// r7k-rundll LIBRARY,ENTRY [words...]: loads a library and calls one of its entry points with
// (no window, the library's handle, the words joined by blanks, show normal). The entry point's own
// outcome is not reported.
#include <dlfcn.h>

#include <cstdio>
#include <string>

using EntryPoint = void (*)(void* window, void* instance, const char* commandLine, int show);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: r7k-rundll LIBRARY,ENTRY [words...]\n");
    return 1;
  }
  const std::string target = argv[1];
  const size_t comma = target.rfind(',');
  if (comma == std::string::npos || comma == 0 || comma + 1 == target.size()) {
    std::fprintf(stderr, "r7k-rundll: expected LIBRARY,ENTRY, got \"%s\"\n", target.c_str());
    return 1;
  }
  const std::string library = target.substr(0, comma), entry = target.substr(comma + 1);
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = dlerror();
    std::fprintf(stderr, "r7k-rundll: cannot load %s: %s\n", library.c_str(), e ? e : "unknown error");
    return 1;
  }
  auto fn = reinterpret_cast<EntryPoint>(dlsym(handle, entry.c_str()));
  if (!fn) {
    std::fprintf(stderr, "r7k-rundll: %s has no entry point %s\n", library.c_str(), entry.c_str());
    dlclose(handle);
    return 1;
  }
  std::string words;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) words += ' ';
    words += argv[i];
  }
  fn(nullptr, handle, words.c_str(), 1);
  dlclose(handle);
  return 0;
}
