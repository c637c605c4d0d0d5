/*
 * Lets tests replace the operating-system facts: FakeOsFacts answers each query from a public
 * field, ScopedOsFacts puts a source in use through platform::UseOsFacts for a scope, and Record
 * builds version records with common defaults.
 */
#pragma once
// OS facts injected by the tests.
#include <optional>
#include <string>

#include "platform/os_facts.h"

namespace r7k::test {

class FakeOsFacts : public platform::OsFactsSource {
 public:
  std::optional<platform::OsVersionRecord> version;
  bool native64 = false;
  bool remote = false;
  std::optional<std::u16string> productType;

  std::optional<platform::OsVersionRecord> Version() override { return version; }
  bool Native64() override { return native64; }
  bool Remote() override { return remote; }
  std::optional<std::u16string> ProductTypeValue() override { return productType; }
};

// Puts the facts in use for a scope.
class ScopedOsFacts {
 public:
  explicit ScopedOsFacts(platform::OsFactsSource* facts) { platform::UseOsFacts(facts); }
  // Clears to nullptr instead of restoring the previous source, so an inner scope ends any outer
  // one too.
  ~ScopedOsFacts() { platform::UseOsFacts(nullptr); }
};

// The defaults give an extended record with product type 1, no suite bits, build 0 and an empty
// csd.
inline platform::OsVersionRecord Record(uint32_t platformId, uint32_t major, uint32_t minor, std::u16string csd = u"",
                                        uint32_t build = 0, bool extended = true, uint8_t productType = 1,
                                        uint16_t suite = 0) {
  platform::OsVersionRecord r;
  r.platformId = platformId;
  r.major = major;
  r.minor = minor;
  r.csd = std::move(csd);
  r.build = build;
  r.extended = extended;
  r.productType = productType;
  r.suiteMask = suite;
  return r;
}

}  // namespace r7k::test
