// r7k-rundll LIBRARY,ENTRY [words...]: loads a library and calls one of its entry points with
// (no window, the library's handle, the words joined by blanks, show normal). The entry point's own
// outcome is not reported.
#include <cstdio>
#include <string>

#include "platform/module.h"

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
  const r7k::platform::Module module(library);
  if (!module.loaded()) {
    std::fprintf(stderr, "r7k-rundll: cannot load %s: %s\n", library.c_str(), module.error().c_str());
    return 1;
  }
  auto fn = reinterpret_cast<EntryPoint>(module.Symbol(entry.c_str()));
  if (!fn) {
    std::fprintf(stderr, "r7k-rundll: %s has no entry point %s\n", library.c_str(), entry.c_str());
    return 1;
  }
  std::string words;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) words += ' ';
    words += argv[i];
  }
  fn(nullptr, module.handle(), words.c_str(), 1);
  return 0;
}
