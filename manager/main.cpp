// R7KManager: the token owner's manager. Runs once per user; the program ends when its window closes.
#include <cstdio>
#include <string>
#include <vector>

#include <QApplication>

#include "display_start.h"
#include "manager/model/startup.h"
#include "manager_app.h"

int main(int argc, char** argv) {
  using namespace r7k::manager;
  const std::vector<std::string> args(argv, argv + argc);
  const std::vector<std::string> options(args.begin() + (argc > 0 ? 1 : 0), args.end());
  if (HasHelpOption(options)) {
    std::fputs(Usage(argc > 0 ? argv[0] : "").c_str(), stdout);
    return 0;
  }
  if (auto why = MissingDisplay(options)) {
    std::fprintf(stderr, "R7KManager: %s\n", why->c_str());
    return kNoDisplayExitCode;
  }
  auto app = StartApplication("R7KManager", [&] { return std::make_unique<QApplication>(argc, argv); });
  return RunManager(args);
}
