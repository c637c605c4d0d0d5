#pragma once
// Certificate import: certificate files (DER, PEM, PKCS#7 bundles) and PKCS#12 files with their RSA
// key pair, parsed with OpenSSL and stored as token objects through the PKCS#11 function list in the
// user's logged-in session. Every import makes one new key container: all its objects carry the
// container name the caller chose. No window is shown here: the caller turns the result into a message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/pkcs11_types.h"

namespace r7k::manager {

// Import results, as the dialog maps them to its messages.
enum ImportResult : int {
  kImportOk = 0,
  kImportWrongPassword = 1,  // wrong password or an unreadable PKCS#12 structure
  kImportTokenError = 2,     // token error without its own code, file above the limit, no memory
  kImportCannotOpen = 3,
  kImportNotSupported = 4,
  kImportGuidFailed = 5,
  kImportTokenRemoved = 6,
  kImportKeySize = 7,
  kImportKeyType = 8,
  kImportSessionInvalid = 179,
  kImportNotLoggedIn = 257,
  // The certificate is on the token already: nothing was stored and the caller says so itself
  // ("Certificate exist."), with no result message after it.
  kImportDuplicate = -1,
};

// Size limit of a certificate file, as the dialog passes it.
inline constexpr size_t kCertificateFileLimit = 5000;
// The fixed start of CKA_ID of a certificate imported from a certificate file.
inline constexpr char kCertificateIdPrefix[] = "A22BC348-28EF-4AA9-A7CF-4B56651FBC7E";

// Key usage of an imported pair: 0 both, 1 key exchange only, 2 signature only.
enum KeyUsage : int { kUsageBoth = 0, kUsageExchange = 1, kUsageSignature = 2 };

// Loads OpenSSL's "legacy" and "default" providers into the default library context (old PKCS#12
// files use RC2-40). False when "legacy" could not be loaded; everything else still works.
bool LoadCryptoProviders();

// A fresh random (version 4) GUID as 36 upper-case characters "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
// nothing when the random source fails.
std::optional<std::string> MakeContainerGuid();

// The import result for the CK_RV of a failed C_CreateObject.
int MapCreateObjectError(CK_RV rv);
// An import's result once the slot is asked whether its token is still there: a token, session or
// login failure with the token gone is its removal (kImportTokenRemoved); any other result stays.
int ImportResultWithPresence(CK_FUNCTION_LIST* p11, CK_SLOT_ID slot, int result);

// What an import works with: the function list, the logged-in session and the DER of every
// certificate the token holds (a certificate found among them is not stored again).
struct ImportTarget {
  CK_FUNCTION_LIST* p11 = nullptr;
  CK_SESSION_HANDLE session = 0;
  const std::vector<std::vector<uint8_t>>* tokenCertificates = nullptr;
};

// ---- Certificate files ----
enum class CertEncoding { kDer, kPem };
// From the first bytes: a DER SEQUENCE header with a definite length (30 81 .. 30 84) is DER,
// anything else PEM text. kImportCannotOpen when the file cannot be opened.
int DetectCertificateEncoding(const std::string& path, CertEncoding& encoding);
// A DER certificate file of at most `limit` bytes (else kImportTokenError), decoded and passed
// through PEM and back; out is the certificate's DER.
int LoadCertificateFile(const std::string& path, size_t limit, std::vector<uint8_t>& der);
// The first PEM block of a text file (any BEGIN label), its base64 body re-wrapped as a certificate.
int ReadPemOrDerCertificate(const std::string& path, std::vector<uint8_t>& der);
// PKCS#7 signed data (DER or PEM): the end entity of its certificates (the first that issued no other
// one of the bundle). kImportNotSupported when it holds no certificate; nothing when the bytes are
// not PKCS#7 at all.
std::optional<int> ReadPkcs7Certificate(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& der);
// The certificate of a file by its kind: ".p7b" tries PKCS#7 first, then all take the certificate path.
int ReadCertificateFile(const std::string& path, size_t limit, bool tryPkcs7, std::vector<uint8_t>& der);
// The same over bytes in memory (the fuzzer's entry): encoding detection, PEM re-wrap, DER, PKCS#7.
int ParseCertificateBytes(const std::vector<uint8_t>& bytes, size_t limit, bool tryPkcs7, std::vector<uint8_t>& der);

// Reads a certificate file and stores it as one certificate object of the container.
int ImportCertificateFile(const ImportTarget& target, const std::string& path, size_t limit,
                          const std::string& containerName);
// True when der equals one of the token's certificates byte for byte.
bool CertificateExists(const std::vector<std::vector<uint8_t>>* tokenCertificates, const std::vector<uint8_t>& der);

// ---- PKCS#12 ----
// The pair found in a PKCS#12 file; the key's numbers are wiped when it is destroyed.
struct Pkcs12Pair;
struct Pkcs12PairDeleter {
  void operator()(Pkcs12Pair* pair) const;
};
// Opens and parses a PKCS#12 file: kImportCannotOpen, kImportNotSupported (not PKCS#12, no RSA key,
// no certificate), kImportWrongPassword (MAC or decryption failed). The password is UTF-8; an empty
// one stands for "no password" and then the empty string.
int ReadPkcs12File(const std::string& path, const std::string& password,
                   std::unique_ptr<Pkcs12Pair, Pkcs12PairDeleter>& pair);
int ParsePkcs12Bytes(const std::vector<uint8_t>& bytes, const std::string& password,
                     std::unique_ptr<Pkcs12Pair, Pkcs12PairDeleter>& pair);
// The certificate's DER of a parsed pair.
const std::vector<uint8_t>& Pkcs12CertificateDer(const Pkcs12Pair& pair);

// Imports a PKCS#12 file's key pair and certificate as the container's three objects (private key,
// public key, certificate). On any failure the objects made so far are destroyed.
int ImportPkcs12(const ImportTarget& target, const std::string& path, const std::string& password,
                 const std::string& containerName, int usage = kUsageBoth);

// The text id of the message for an import result: 0 for success; text::kCertificateExists "Certificate exist." for the
// duplicate answer; text::kWrongPassword .. text::kUserNotLoggedIn for the known results; text::kUnknownError for any
// other.
int ImportResultTextId(int result);

// The dialog's dispatch by the file's extension (compared without regard to case): ".p7b", ".cer",
// ".der", ".crt" take the certificate-file path with the size limit, ".pfx" and ".p12" the PKCS#12
// path with the password; any other extension answers kImportNotSupported.
int ImportByExtension(const ImportTarget& target, const std::string& path, const std::string& password,
                      const std::string& containerName);

}  // namespace r7k::manager
