#pragma once
// Classification of the running system, built once from the OS facts, and the questions the rest of
// the library asks of it.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/os_facts.h"

namespace r7k {

enum OsKind : int {
  kOsUnknown = 0,
  kOsWin32s = 1,
  kOsNt4 = 2,
  kOsWin95 = 3,
  kOsWin95Osr2 = 4,
  kOsWin98 = 5,
  kOsWin98Se = 6,
  kOsWinMe = 7,
  kOsWin2000 = 8,
  kOsWinXp = 9,
  kOsWinServer2003 = 10,
  kOsWinVista = 11,
  kOsWinSevenOrLater = 12,
};

struct COsClassification {
  int kind = kOsUnknown;
  std::u16string name;         // system name with the edition word
  std::u16string versionText;  // "Version ..." text; empty when the version is unknown
};

class COsInfo {
 public:
  // From the OS facts in use.
  COsInfo();
  explicit COsInfo(platform::OsFactsSource& source);
  virtual ~COsInfo() = default;
  COsInfo(const COsInfo&) = default;
  COsInfo& operator=(const COsInfo&) = default;

  // The classifier itself: kind, name and version text of a version record. `productType` is the
  // product options' "ProductType" value, consulted only without the extended record.
  static COsClassification Classify(const std::optional<platform::OsVersionRecord>& record,
                                    const std::optional<std::u16string>& productType);

  // The process-wide instance; rebuilt when other OS facts are put in use.
  static const COsInfo& Process();

  int GetKind() const { return m_class.kind; }
  bool IsWin9x() const { return m_class.kind >= kOsWin95 && m_class.kind <= kOsWinMe; }
  bool IsWin98() const { return m_class.kind == kOsWin98; }
  bool IsNt4() const { return m_class.kind == kOsNt4; }
  bool IsWin2000() const { return m_class.kind == kOsWin2000; }
  bool IsVista() const { return m_class.kind == kOsWinVista; }
  bool IsVistaOrLater() const { return m_class.kind >= kOsWinVista; }
  bool Is64Bit() const { return m_64bit; }
  bool IsRemoteSession() const { return m_remote; }
  bool IsVersionKnown() const { return m_versionKnown; }
  bool IsExtended() const { return m_extended; }
  const std::u16string& GetName() const { return m_class.name; }
  const std::u16string& GetVersionText() const { return m_class.versionText; }
  const platform::OsVersionRecord& GetVersion() const { return m_version; }

 private:
  platform::OsVersionRecord m_version;
  bool m_versionKnown = false;
  bool m_extended = false;
  bool m_remote = false;
  bool m_64bit = false;
  COsClassification m_class;
};

}  // namespace r7k
