#pragma once
// The facts about the operating system that the token library classifies: the version record, the
// native 64-bit flag and the remote-session flag. The default source describes a current system;
// tests inject older ones.
#include <cstdint>
#include <optional>
#include <string>

namespace r7k::platform {

constexpr uint32_t kPlatformWin32s = 0;
constexpr uint32_t kPlatformWindows = 1;  // the 9x family
constexpr uint32_t kPlatformNt = 2;

constexpr uint8_t kProductWorkstation = 1;
constexpr uint8_t kProductDomainController = 2;
constexpr uint8_t kProductServer = 3;

constexpr uint16_t kSuiteEnterprise = 0x0002;
constexpr uint16_t kSuiteDataCenter = 0x0080;
constexpr uint16_t kSuitePersonal = 0x0200;

struct OsVersionRecord {
  uint32_t major = 0, minor = 0, build = 0, platformId = 0;
  std::u16string csd;  // service-pack text
  uint16_t spMajor = 0, spMinor = 0, suiteMask = 0;
  uint8_t productType = 0;
  bool extended = false;  // the product type and suite mask are known
};

class OsFactsSource {
 public:
  virtual ~OsFactsSource() = default;
  // nullopt: the version cannot be queried.
  virtual std::optional<OsVersionRecord> Version() = 0;
  virtual bool Native64() = 0;
  virtual bool Remote() = 0;
  // The "ProductType" value of the product options, when it exists.
  virtual std::optional<std::u16string> ProductTypeValue() = 0;
};

// Version 10.0 workstation, 64-bit on x86-64, remote when R7K_REMOTE is "1"; the product type value
// comes from the machine registry hive.
OsFactsSource& DefaultOsFacts();
// The source in use; UseOsFacts(nullptr) returns to the default. Each change bumps the generation so
// that cached classifications are rebuilt.
OsFactsSource& CurrentOsFacts();
void UseOsFacts(OsFactsSource* source);
uint32_t OsFactsGeneration();

}  // namespace r7k::platform
