/*
 * Loads the NSS and S/MIME libraries at run time, binds the NSS functions it uses by name, and
 * uses them to register or remove a PKCS#11 module or to import a certificate with trust into the
 * profile m_profile. Each operation calls Initialize, which loads the libraries on first use and
 * then opens the profile database. Every failure adds one line to the PluginLog and returns its
 * own code. Unload, also run by the destructor, shuts NSS down only when the libraries were
 * loaded.
 */
#include "nssreg/nss_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <new>
#include <vector>

// NSS's public headers give the function types; nothing of NSS is linked.
#include <cert.h>
#include <nss.h>
#include <pk11pub.h>
#include <secmod.h>

namespace r7k::nssreg {

// Types come from NSS's own declarations. All pointers are null until Load binds them, and Close
// sets them back to null.
struct CNssHelper::Functions {
  decltype(&::NSS_Initialize) NSS_Initialize = nullptr;
  decltype(&::PK11_GetInternalKeySlot) PK11_GetInternalKeySlot = nullptr;
  decltype(&::PK11_ImportCert) PK11_ImportCert = nullptr;
  decltype(&::PK11_FreeSlot) PK11_FreeSlot = nullptr;
  decltype(&::PK11_Authenticate) PK11_Authenticate = nullptr;
  decltype(&::NSS_Shutdown) NSS_Shutdown = nullptr;
  decltype(&::SECMOD_AddNewModuleEx) SECMOD_AddNewModuleEx = nullptr;
  decltype(&::SECMOD_DeleteModule) SECMOD_DeleteModule = nullptr;
  decltype(&::CERT_DecodeCertFromPackage) CERT_DecodeCertFromPackage = nullptr;
  decltype(&::CERT_DestroyCertificate) CERT_DestroyCertificate = nullptr;
  decltype(&::CERT_DecodeTrustString) CERT_DecodeTrustString = nullptr;
  decltype(&::CERT_ChangeCertTrust) CERT_ChangeCertTrust = nullptr;
  decltype(&::CERT_GetDefaultCertDB) CERT_GetDefaultCertDB = nullptr;
};

namespace {

// Casts the symbol's address to the pointer type and returns true only when the symbol was found.
template <typename T>
bool Bind(const platform::Module& library, const char* symbol, T& out) {
  out = reinterpret_cast<T>(library.Symbol(symbol));
  return out != nullptr;
}

// The whole file, or false when it cannot be opened or a read fails (a failing medium, a file such as
// /proc/self/mem). Reading stops past INT_MAX bytes, more than NSS decodes.
bool ReadWholeFile(const std::string& path, std::vector<char>& data) {
  // O_CLOEXEC keeps the descriptor out of any program started later.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  data.clear();
  char buffer[16384];
  bool ok = true;
  // The loop stops once more than INT_MAX bytes are held, with ok still true. The decode step
  // below then refuses that size.
  while (data.size() <= static_cast<size_t>(INT_MAX)) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried and is not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // A zero return is end of file; a failed read sets ok false and also ends the loop.
    if (n <= 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  ::close(fd);
  return ok;
}

}  // namespace

// Only the library paths are stored here; nothing is loaded until the first operation.
CNssHelper::CNssHelper(PluginLog& log, std::string nssLibrary, std::string smimeLibrary)
    : m_log(log),
      m_nssLibrary(std::move(nssLibrary)),
      m_smimeLibrary(std::move(smimeLibrary)),
      m_fn(std::make_unique<Functions>()) {}

CNssHelper::~CNssHelper() { Unload(); }

// Drops both libraries and every bound function and clears m_loaded, so the next Load tries again
// from scratch.
void CNssHelper::Close() {
  m_smime = platform::Module();
  m_nss = platform::Module();
  *m_fn = Functions{};
  m_loaded = false;
}

// Returns at once when the libraries are already loaded; m_loadAttempts counts only real attempts.
int CNssHelper::Load() {
  if (m_loaded) return kNssOk;
  ++m_loadAttempts;
  // Kept mapped after the close: NSS leaves threads and exit handlers of its own behind.
  m_nss = platform::Module(m_nssLibrary, platform::kModuleKeepLoaded);
  if (!m_nss.loaded()) {
    m_log.Error("Error :Failed Load NSS Library");
    return kNssNoLibrary;
  }
  m_smime = platform::Module(m_smimeLibrary, platform::kModuleKeepLoaded);
  if (!m_smime.loaded()) {
    m_log.Error("Error :Failed Load SMIME Library");
    // A missing S/MIME library also releases the NSS library just loaded.
    Close();
    return kNssNoSmimeLibrary;
  }
  Functions& f = *m_fn;
  // The binding order and the names the failure texts give.
  const char* missing = nullptr;
  // The chain stops at the first missing symbol. Only CERT_DecodeCertFromPackage is taken from the
  // S/MIME library.
  if (!Bind(m_nss, "NSS_Initialize", f.NSS_Initialize)) missing = "NSS_Initialize";
  else if (!Bind(m_nss, "PK11_GetInternalKeySlot", f.PK11_GetInternalKeySlot)) missing = "PK11_GetInternalKeySlot";
  else if (!Bind(m_nss, "PK11_ImportCert", f.PK11_ImportCert)) missing = "PK11_ImportCert";
  else if (!Bind(m_nss, "PK11_FreeSlot", f.PK11_FreeSlot)) missing = "PK11_FreeSlot";
  else if (!Bind(m_nss, "NSS_Shutdown", f.NSS_Shutdown)) missing = "NSS_Shutdown";
  else if (!Bind(m_nss, "CERT_DestroyCertificate", f.CERT_DestroyCertificate)) missing = "Cert_DestroyCertificate";
  else if (!Bind(m_nss, "SECMOD_AddNewModuleEx", f.SECMOD_AddNewModuleEx)) missing = "SECMOD_AddNewModuleEx";
  else if (!Bind(m_nss, "SECMOD_DeleteModule", f.SECMOD_DeleteModule)) missing = "SECMOD_DeleteModule";
  else if (!Bind(m_smime, "CERT_DecodeCertFromPackage", f.CERT_DecodeCertFromPackage))
    missing = "CERT_DecodeCertFromPackage";
  else if (!Bind(m_nss, "CERT_DecodeTrustString", f.CERT_DecodeTrustString)) missing = "CERTDecodeTrustString";
  else if (!Bind(m_nss, "CERT_GetDefaultCertDB", f.CERT_GetDefaultCertDB)) missing = "CERT_GetDefaultCertDB";
  else if (!Bind(m_nss, "CERT_ChangeCertTrust", f.CERT_ChangeCertTrust)) missing = "CERT_ChangeCertTrust";
  else if (!Bind(m_nss, "PK11_Authenticate", f.PK11_Authenticate)) missing = "PK11_Authenticate";
  // Any missing function unloads both libraries, so no operation ever runs with some pointers
  // null.
  if (missing) {
    m_log.Error(std::string("Error :Failed Get Function ") + missing);
    Close();
    return kNssNoFunction;
  }
  m_loaded = true;
  return kNssOk;
}

int CNssHelper::Initialize() {
  if (int rc = Load(); rc != kNssOk) return rc;
  // Opening an open database again succeeds; one NSS_Shutdown at the end closes it.
  if (m_fn->NSS_Initialize(m_profile.c_str(), "", "", "secmod.db", 0) != SECSuccess) {
    m_log.Error("Error :NSS Initialize Failed");
    return kNssInitializeFailed;
  }
  return kNssOk;
}

int CNssHelper::InstallModule(const std::string& name, const std::string& libraryPath) {
  if (int rc = Initialize(); rc != kNssOk) return rc;
  // No module parameters: NSS would hand an empty string to the module's C_Initialize as its
  // reserved pointer, which a conforming module refuses.
  if (m_fn->SECMOD_AddNewModuleEx(name.c_str(), libraryPath.c_str(), 0, 0, nullptr, nullptr) != SECSuccess) {
    m_log.Error("Error :NSS Add New PKCS Module Failed");
    return kNssModuleFailed;
  }
  return kNssOk;
}

int CNssHelper::UninstallModule(const std::string& name) {
  if (int rc = Initialize(); rc != kNssOk) return rc;
  // Receives the deleted module's type, which is not used.
  int type = 0;
  if (m_fn->SECMOD_DeleteModule(name.c_str(), &type) != SECSuccess) {
    m_log.Error("Error :NSS Delete PKCS Module Failed");
    return kNssModuleFailed;
  }
  return kNssOk;
}

int CNssHelper::AddCertificate(const std::string& file, const std::string& trust) {
  if (int rc = Initialize(); rc != kNssOk) return rc;
  const Functions& f = *m_fn;
  std::unique_ptr<CERTCertTrust> record(new (std::nothrow) CERTCertTrust{});
  if (!record) {
    m_log.Error("Error : Allocate trust memory");
    return kNssNoTrustMemory;
  }
  if (f.CERT_DecodeTrustString(record.get(), trust.c_str()) != SECSuccess) {
    m_log.Error("Failed Decode Trust String");
    return kNssBadTrustString;
  }
  CERTCertDBHandle* certDb = f.CERT_GetDefaultCertDB();
  if (!certDb) {
    m_log.Error("Failed Get CertDB");
    return kNssNoCertDb;
  }
  // Each path after this point frees the slot before it returns.
  PK11SlotInfo* slot = f.PK11_GetInternalKeySlot();
  if (!slot) {
    m_log.Error("Error :NSS Get Default Slot Failed");
    return kNssNoSlot;
  }
  std::vector<char> data;
  if (!ReadWholeFile(file, data)) {
    m_log.Error("Error :Cannot Found Certificate");
    f.PK11_FreeSlot(slot);
    return kNssNoCertificateFile;
  }
  // An empty file, or one larger than INT_MAX bytes, never reaches NSS and takes the
  // decode-failure path. Every other size fits the int cast.
  CERTCertificate* cert = data.empty() || data.size() > INT_MAX
                              ? nullptr
                              : f.CERT_DecodeCertFromPackage(data.data(), static_cast<int>(data.size()));
  if (!cert) {
    m_log.Error("Error :Certificate Decode Failed");
    f.PK11_FreeSlot(slot);
    return kNssDecodeFailed;
  }
  int result = kNssOk;
  if (f.PK11_ImportCert(slot, cert, CK_INVALID_HANDLE, nullptr, PR_FALSE) != SECSuccess) {
    m_log.Error("Error :Certificate Import Failed");
    result = kNssImportFailed;
  } else {
    // Its result is not examined: a profile with a password cannot be unlocked here, and the trust
    // change below then reports the failure.
    f.PK11_Authenticate(slot, PR_TRUE, nullptr);
    if (f.CERT_ChangeCertTrust(certDb, cert, record.get()) != SECSuccess) {
      m_log.Error("Change trust info failed");
      result = kNssTrustChangeFailed;
    }
  }
  // The certificate and the slot are released whether the import and the trust change succeeded or
  // not.
  f.CERT_DestroyCertificate(cert);
  f.PK11_FreeSlot(slot);
  return result;
}

// Does nothing when nothing is loaded; otherwise it shuts NSS down before the libraries and
// pointers are dropped.
void CNssHelper::Unload() {
  if (!m_loaded) return;
  m_fn->NSS_Shutdown();
  Close();
}

}  // namespace r7k::nssreg
