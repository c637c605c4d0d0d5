/*
 * Supplies the operating-system facts through one process-wide source pointer. CurrentOsFacts
 * answers from an injected source when one is set, and from a never-deleted default otherwise.
 * UseOsFacts stores the pointer before it bumps a generation counter, so a reader that acquires
 * the new generation also sees the new source.
 */
#include "platform/os_facts.h"

#include <atomic>

#include "platform/registry.h"
#include "platform/root.h"

namespace r7k::platform {

namespace {

class DefaultSource final : public OsFactsSource {
 public:
  // A fixed record of a version 10.0 NT workstation; extended is set so the product type counts as
  // known, while the service-pack fields and suite mask stay zero.
  std::optional<OsVersionRecord> Version() override {
    OsVersionRecord r;
    r.major = 10;
    r.minor = 0;
    r.build = 19045;
    r.platformId = kPlatformNt;
    r.productType = kProductWorkstation;
    r.extended = true;
    return r;
  }
  bool Native64() override {
#if defined(__x86_64__)
    return true;
#else
    return false;  // only x86-64 counts as the 64-bit architecture
#endif
  }
  // Only the exact text "1" counts; an unset variable or any other value means local.
  bool Remote() override { return GetEnv("R7K_REMOTE") == "1"; }
  std::optional<std::u16string> ProductTypeValue() override {
    auto [rc, key] = RegistryKey::Open(Hive::LocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions");
    std::u16string v;
    // Any failure to open the key or read the value, including a value that is not a string, gives
    // nullopt.
    if (rc != kOk || key.QueryString(u"ProductType", v) != kOk) return std::nullopt;
    return v;
  }
};

std::atomic<OsFactsSource*> g_source{nullptr};
std::atomic<uint32_t> g_generation{0};

}  // namespace

OsFactsSource& DefaultOsFacts() {
  // Allocated once and never deleted, so the reference stays valid until the process ends.
  static DefaultSource* s = new DefaultSource;
  return *s;
}

OsFactsSource& CurrentOsFacts() {
  OsFactsSource* s = g_source.load(std::memory_order_acquire);
  return s ? *s : DefaultOsFacts();
}

void UseOsFacts(OsFactsSource* source) {
  g_source.store(source, std::memory_order_release);
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

uint32_t OsFactsGeneration() { return g_generation.load(std::memory_order_acquire); }

}  // namespace r7k::platform
