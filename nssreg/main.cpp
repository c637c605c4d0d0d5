// HVMozillaPlugin: registers a PKCS#11 module in an NSS profile, removes one, and imports
// certificates with trust. Failures are reported on standard error; the exit status is always 0,
// as installers that run it expect. "--help" (or "-h") alone prints the usage on standard output.
#include <strings.h>

#include <cstdio>

#include "nssreg/plugin.h"

namespace {

constexpr const char kUsage[] =
    "Usage: HVMozillaPlugin -profile DIR -InstallPKCS11 NAME LIBRARY\n"
    "       HVMozillaPlugin -profile DIR -UninstallPKCS11 NAME\n"
    "       HVMozillaPlugin -profile DIR -AddCertificate FILE [-AddCertificate FILE ...] -TrustInfo TRUST\n"
    "Registers a PKCS#11 module in the NSS profile folder DIR (Firefox, Thunderbird), removes one, or\n"
    "imports certificate files (DER, PEM or DER PKCS#7) with the trust TRUST (as certutil -t: \"CT,C,C\").\n"
    "Options are compared without regard to case. Why nothing was done is printed on standard error;\n"
    "the exit status is always 0.\n";

bool AsksForHelp(int argc, char** argv) {
  return argc == 2 && (strcasecmp(argv[1], "--help") == 0 || strcasecmp(argv[1], "-h") == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  r7k::nssreg::PluginLog log;
  {
    r7k::nssreg::CNssHelper helper(log);
    r7k::nssreg::RunPlugin(std::vector<std::string>(argv + 1, argv + argc), helper, log);
  }
  for (const auto& line : log.errors) std::fprintf(stderr, "%s\n", line.c_str());
  return 0;
}
