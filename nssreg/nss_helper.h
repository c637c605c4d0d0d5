#pragma once
// NSS bound at run time: the two libraries are opened (platform::Module) and thirteen functions are
// bound by name, so the tool runs its checks without NSS and reports a missing library or function
// itself.
#include <memory>
#include <string>

#include "nssreg/plugin_log.h"
#include "platform/module.h"

namespace r7k::nssreg {

// Results of the helper's operations.
enum NssResult : int {
  kNssOk = 0,
  kNssNoLibrary = 1,
  kNssNoSmimeLibrary = 2,
  kNssNoFunction = 3,
  kNssNoCertificateFile = 5,
  kNssInitializeFailed = 6,
  kNssNoSlot = 7,
  kNssDecodeFailed = 8,
  kNssImportFailed = 9,
  kNssModuleFailed = 10,
  kNssNoTrustMemory = 11,
  kNssBadTrustString = 12,
  kNssNoCertDb = 13,
  kNssTrustChangeFailed = 14,
};

class CNssHelper {
 public:
  explicit CNssHelper(PluginLog& log, std::string nssLibrary = "libnss3.so", std::string smimeLibrary = "libsmime3.so");
  ~CNssHelper();
  CNssHelper(const CNssHelper&) = delete;
  CNssHelper& operator=(const CNssHelper&) = delete;

  void SetProfile(const std::string& profile) { m_profile = profile; }

  int Load();
  int InstallModule(const std::string& name, const std::string& libraryPath);
  int UninstallModule(const std::string& name);
  int AddCertificate(const std::string& file, const std::string& trust);
  void Unload();

  // How many times the libraries were opened (tests check that the checks never reach NSS).
  int loadAttempts() const { return m_loadAttempts; }
  bool loaded() const { return m_loaded; }

 private:
  struct Functions;
  int Initialize();
  void Close();

  PluginLog& m_log;
  std::string m_nssLibrary, m_smimeLibrary;
  std::unique_ptr<Functions> m_fn;
  platform::Module m_nss, m_smime;
  bool m_loaded = false;
  int m_loadAttempts = 0;
  std::string m_profile;
};

}  // namespace r7k::nssreg
