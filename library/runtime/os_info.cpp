/*
 * Turns an OS version record into a kind, a display name and a version text, and keeps one COsInfo
 * per facts generation for the process. Classify uses only its arguments. The constructor reads
 * the record from a facts source and passes it in, reading the product type value only for a
 * non-extended NT record. Process builds a new instance whenever the platform reports a new
 * generation, and keeps the earlier ones.
 */
#include "runtime/os_info.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/text.h"

namespace r7k {

namespace {

// Only ASCII a to z are raised, so the comparisons with the fixed words ignore case for ASCII
// letters only.
std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return s;
}

// An extended record decides by its product type and suite mask; otherwise the product type string
// decides, upper-cased, so "ServerNT" gives " Advanced Server". Any unmatched value gives an empty
// word.
std::u16string EditionWord(const platform::OsVersionRecord& r, const std::optional<std::u16string>& productType) {
  if (r.extended) {
    if (r.productType == platform::kProductWorkstation)
      return (r.suiteMask & platform::kSuitePersonal) ? u" Personal" : u" Professional";
    if (r.productType == platform::kProductServer) {
      if (r.suiteMask & platform::kSuiteDataCenter) return u" DataCenter Server";
      if (r.suiteMask & platform::kSuiteEnterprise) return u" Advanced Server";
      return u" Server";
    }
    return u"";
  }
  if (!productType) return u"";
  std::u16string t = Upper(*productType);
  if (t == u"WINNT") return u" Professional";
  if (t == u"LANMANNT") return u" Server";
  if (t == u"SERVERNT") return u" Advanced Server";
  return u"";
}

}  // namespace

COsClassification COsInfo::Classify(const std::optional<platform::OsVersionRecord>& record,
                                    const std::optional<std::u16string>& productType) {
  COsClassification c;
  c.name = u"Unknown";
  if (!record) return c;
  const platform::OsVersionRecord& r = *record;
  // The second character of the service pack text tells the 95 and 98 sub-releases apart, so csd "
  // B" means OSR2. With fewer than two characters it is '\0', which matches none.
  char16_t sp2 = r.csd.size() > 1 ? r.csd[1] : u'\0';
  std::string csd = platform::Utf8(r.csd);
  char text[256];
  switch (r.platformId) {
    case platform::kPlatformWin32s:
      c.kind = kOsWin32s;
      c.name = u"Microsoft Win32s";
      break;
    case platform::kPlatformWindows:
      if (r.major == 4 && r.minor == 0) {
        bool osr2 = sp2 == u'B' || sp2 == u'C';
        c.kind = osr2 ? kOsWin95Osr2 : kOsWin95;
        c.name = osr2 ? u"Microsoft Windows 95 OSR2" : u"Microsoft Windows 95";
      } else if (r.major == 4 && r.minor == 10) {
        bool se = sp2 == u'A';
        c.kind = se ? kOsWin98Se : kOsWin98;
        c.name = se ? u"Microsoft Windows 98 SE" : u"Microsoft Windows 98";
      } else if (r.major == 4 && r.minor == 90) {
        c.kind = kOsWinMe;
        c.name = u"Microsoft Windows Me";
      }
      // Only the low 16 bits of the build are printed, so build 0x040A0950 prints as 2384.
      snprintf(text, sizeof text, "Version %u.%u Build %u %s", r.major, r.minor, r.build & 0xFFFFu, csd.c_str());
      c.versionText = platform::Utf16(text);
      break;
    case platform::kPlatformNt:
      if (r.major <= 4) {
        c.kind = kOsNt4;
        c.name = u"Microsoft Windows NT";
      } else if (r.major == 5) {
        static const char16_t* names[] = {u"Microsoft Windows 2000", u"Microsoft Windows XP",
                                          u"Microsoft Windows Server 2003"};
        // Minors 0 and 1 index the table directly, and any minor of 2 or more takes the last
        // entry, so 5.2 and 5.3 both give index 2. The kind is the same offset from kOsWin2000 as
        // the name is in the table.
        unsigned i = r.minor >= 2 ? 2 : r.minor;
        c.kind = kOsWin2000 + static_cast<int>(i);
        c.name = names[i];
      } else if (r.major == 6 && r.minor == 0) {
        c.kind = kOsWinVista;
        c.name = u"Microsoft Windows Vista";
      } else if (r.major == 6 && r.minor == 1) {
        c.kind = kOsWinSevenOrLater;
        c.name = u"Microsoft Windows seven";
      } else {
        c.kind = kOsWinSevenOrLater;
        c.name = u"Unknown Windows version, but above Windows 7";
      }
      c.name += EditionWord(r, productType);
      snprintf(text, sizeof text, "Version %u.%u %s (Build %u)", r.major, r.minor, csd.c_str(), r.build & 0xFFFFu);
      c.versionText = platform::Utf16(text);
      break;
    default: break;
  }
  return c;
}

COsInfo::COsInfo() : COsInfo(platform::CurrentOsFacts()) {}

COsInfo::COsInfo(platform::OsFactsSource& source) {
  std::optional<platform::OsVersionRecord> record = source.Version();
  if (!record) {
    m_class = Classify(std::nullopt, std::nullopt);
    return;  // nothing else is determined
  }
  m_version = *record;
  m_versionKnown = true;
  m_extended = record->extended;
  std::optional<std::u16string> productType;
  // This matches EditionWord, which uses the string only when the record is not extended.
  if (!record->extended && record->platformId == platform::kPlatformNt) productType = source.ProductTypeValue();
  m_class = Classify(record, productType);
  m_64bit = source.Native64();
  m_remote = source.Remote();
}

const COsInfo& COsInfo::Process() {
  static std::mutex lock;
  // The vector is never deleted, so every reference returned stays valid until the process ends.
  static std::vector<std::unique_ptr<COsInfo>>* built = new std::vector<std::unique_ptr<COsInfo>>;
  static uint32_t generation = 0;
  std::lock_guard<std::mutex> guard(lock);
  uint32_t now = platform::OsFactsGeneration();
  // The first call builds an instance; later calls return it until OsFactsGeneration reports
  // another value.
  if (built->empty() || generation != now) {
    // Earlier instances stay alive: callers may still hold references to them.
    built->push_back(std::make_unique<COsInfo>());
    generation = now;
  }
  return *built->back();
}

}  // namespace r7k
