// The certificate import's parsers over untrusted file contents: encoding detection, the PEM
// re-wrap, DER, PKCS#7 bundles and PKCS#12 with a fixed password. No token is involved.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "manager/model/cert_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool providers = (r7k::manager::LoadCryptoProviders(), true);
  (void)providers;
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const std::vector<uint8_t> bytes(data + 1, data + size);
  std::vector<uint8_t> der;
  if (mode == 2) {
    std::unique_ptr<r7k::manager::Pkcs12Pair, r7k::manager::Pkcs12PairDeleter> pair;
    r7k::manager::ParsePkcs12Bytes(bytes, "secret", pair);
    r7k::manager::ParsePkcs12Bytes(bytes, "", pair);
  } else {
    r7k::manager::ParseCertificateBytes(bytes, r7k::manager::kCertificateFileLimit, mode == 1, der);
  }
  return 0;
}
