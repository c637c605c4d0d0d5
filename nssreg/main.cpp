// HVMozillaPlugin: registers a PKCS#11 module in an NSS profile, removes one, and imports
// certificates with trust. Failures are reported on standard error; the exit status is always 0,
// as installers that run it expect.
#include <cstdio>

#include "nssreg/plugin.h"

int main(int argc, char** argv) {
  r7k::nssreg::PluginLog log;
  {
    r7k::nssreg::CNssHelper helper(log);
    r7k::nssreg::RunPlugin(std::vector<std::string>(argv + 1, argv + argc), helper, log);
  }
  for (const auto& line : log.errors) std::fprintf(stderr, "%s\n", line.c_str());
  return 0;
}
