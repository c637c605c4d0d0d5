#include "nssreg/plugin.h"

#include <strings.h>

#include <filesystem>
#include <system_error>

#include "platform/module.h"

namespace r7k::nssreg {
namespace fs = std::filesystem;

namespace {

struct Options {
  std::string profile, moduleName, libraryPath, trust;
  std::vector<std::string> certificates;
  bool install = false, uninstall = false;
};

bool Is(const std::string& token, const char* option) { return strcasecmp(token.c_str(), option) == 0; }

bool ParseOptions(const std::vector<std::string>& tokens, Options& o) {
  for (size_t i = 0; i < tokens.size();) {
    const std::string& t = tokens[i];
    const size_t left = tokens.size() - i - 1;
    if (Is(t, "-profile") && left >= 1) {
      o.profile = tokens[i + 1];
      i += 2;
    } else if (Is(t, "-InstallPKCS11") && left >= 2) {
      o.install = true;
      o.moduleName = tokens[i + 1];
      o.libraryPath = tokens[i + 2];
      i += 3;
    } else if (Is(t, "-UninstallPKCS11") && left >= 1) {
      o.uninstall = true;
      o.moduleName = tokens[i + 1];
      i += 2;
    } else if (Is(t, "-AddCertificate") && left >= 1) {
      o.certificates.push_back(tokens[i + 1]);
      i += 2;
    } else if (Is(t, "-TrustInfo") && left >= 1) {
      o.trust = tokens[i + 1];
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// A regular file (or a link to one): a folder is refused, and so are pipes and devices, which could
// leave the tool waiting for data that never comes.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

void RunPlugin(const std::vector<std::string>& args, CNssHelper& helper, PluginLog& log) {
  // The shell has split and unquoted the command line already; empty arguments are dropped.
  std::vector<std::string> tokens;
  std::string raw;
  for (const auto& a : args) {
    if (!raw.empty()) raw += ' ';
    raw += a;
    if (!a.empty()) tokens.push_back(a);
  }
  log.Info("Argument :");
  log.Info(raw);
  if (tokens.empty()) return log.Error("Failed Parse");
  if (tokens.size() < 2) return log.Error("Error :Invalid Argument. Argument cannot be less than 2");

  Options o;
  if (!ParseOptions(tokens, o)) return log.Error("Error :Invalid Parameter");
  if (o.install && o.uninstall) return log.Error("Error : Install and Uninstall cannot run in same time");
  if (o.profile.empty()) return log.Error("Error :Invalid Parameter. profile cannot be empty");
  if (!o.certificates.empty() && o.trust.empty()) return log.Error("trust Info Cannot be empty");
  std::string registeredPath;
  if (o.install) {
    log.Info("Module: " + o.moduleName);
    log.Info("PKCS11 File : " + o.libraryPath);
    if (o.moduleName.empty() || o.libraryPath.empty())
      return log.Error("Error :ModuleName or PKCS11 path cannot empty");
    if (!IsFile(o.libraryPath)) return log.Error("Error :Pkcs11 path not found or not a valid file");
    // The browser loads the module from wherever it was started: register the absolute form of the
    // path that was checked (a symbolic link stays one).
    std::error_code ec;
    fs::path absolute = fs::absolute(o.libraryPath, ec);
    registeredPath = ec ? o.libraryPath : absolute.lexically_normal().string();
    // NSS loads the module to register it: a file cut short would end the tool with SIGBUS there.
    if (const std::string why = platform::CutShortLibrary(registeredPath); !why.empty())
      return log.Error("Error :Pkcs11 file cannot be loaded: " + why);
  }
  if (o.uninstall && o.moduleName.empty()) return log.Error("Error :ModuleName cannot empty");
  std::error_code ec;
  if (!fs::is_directory(o.profile, ec)) return log.Error("Error :Profile path not found or not a valid directory");
  log.Info("Trust Info : " + o.trust);
  log.Info("profile : " + o.profile);
  log.Info("Certificate Path :");
  for (size_t i = 0; i < o.certificates.size(); ++i) {
    if (!IsFile(o.certificates[i])) return log.Error("Error :Certificate path not found or not valid file");
    log.Info(std::to_string(i + 1) + ". " + o.certificates[i]);
  }

  helper.SetProfile(o.profile);
  if (o.install) helper.InstallModule(o.moduleName, registeredPath);
  if (o.uninstall) helper.UninstallModule(o.moduleName);
  for (const auto& c : o.certificates) helper.AddCertificate(c, o.trust);
  helper.Unload();
}

}  // namespace r7k::nssreg
