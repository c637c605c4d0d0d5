/*
 * Turns system, install and slot facts into rows of plain text for the diagnostic and slot
 * information pages. The system's name comes from the platform's version record and falls back to
 * the os-release file; uname adds the kernel and machine rows. Each installed file is looked for
 * in InstallFolders() order, and the first folder holding it supplies its rows. Slot and token
 * facts from a CSlotToken are shaped by the local helpers for trimming, hex flags, versions and
 * counts.
 */
#include "manager/model/system_info.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>

#include "manager/model/slot_token.h"
#include "platform/install_layout.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "platform/text.h"

namespace r7k::manager {
namespace fs = std::filesystem;
namespace {

// Formats a version as "major.minor", so {2, 10} gives "2.10"; both parts are single bytes, so 16
// chars is ample.
std::string Version(const CK_VERSION& v) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u", v.major, v.minor);
  return text;
}

// Pads to at least eight upper-case hex digits, so flags 0x407 give "0x00000407".
std::string Hex(CK_FLAGS flags) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(flags));
  return text;
}

// A token text for a list: trailing NULs and blanks dropped, other control bytes shown as '?'.
std::string Shown(std::string text) {
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  // Replacement runs after trimming, so only embedded NULs and control bytes become '?'; "AB\x01C
  // " shows as "AB?C".
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return text;
}

// Maps the two PKCS#11 sentinel counts to words; any other value is printed in decimal.
std::string Count(CK_ULONG n) {
  if (n == CK_UNAVAILABLE_INFORMATION) return "unavailable";
  if (n == CK_EFFECTIVELY_INFINITE) return "unlimited";
  return std::to_string(n);
}

}  // namespace

// Only exact platform, major and minor matches get a name; any other record yields an empty
// string, which SystemName treats as "no name".
std::string WindowsName(const platform::OsVersionRecord& r) {
  if (r.platformId == platform::kPlatformNt && r.major == 5 && r.minor == 1) return "Windows XP";
  if (r.platformId == platform::kPlatformNt && r.major == 6 && r.minor == 0) return "Windows Vista";
  // The minor-version rules name systems of the 4.x (9x) and 5.x (NT) lines; a later system, such as
  // 10.0, has no name here.
  if (r.platformId == platform::kPlatformWindows && r.major == 4 && r.minor == 0) return "Windows 95";
  if (r.platformId == platform::kPlatformWindows && r.major == 4 && r.minor == 10) return "Windows 98";
  if (r.platformId == platform::kPlatformNt && r.major == 5 && r.minor == 0) return "Windows 2000";
  if (r.platformId == platform::kPlatformNt && r.major == 5 && r.minor == 2) return "Windows 2003";
  return {};
}

std::string OsReleaseName(const fs::path& osRelease) {
  std::ifstream in(osRelease);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test, so only lines that begin with the key match.
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME="; the first matching line wins and later ones are not
    // read.
    std::string value = line.substr(12);
    // Strips one pair of matching quotes, so PRETTY_NAME="My OS 1" gives My OS 1, while a lone or
    // mismatched quote is kept.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  // A missing or unreadable file fails the first getline and also ends here with an empty name.
  return {};
}

std::string SystemName(const fs::path& osRelease) {
  // An empty optional and a record with no name both fall through to the os-release name.
  auto record = platform::CurrentOsFacts().Version();
  std::string name = record ? WindowsName(*record) : std::string();
  return name.empty() ? OsReleaseName(osRelease) : name;
}

std::vector<InfoRow> SystemRows(const fs::path& osRelease) {
  std::vector<InfoRow> rows{{"System", "Name", SystemName(osRelease)}};
  struct utsname u {};
  // When uname fails, only the name row is returned.
  if (uname(&u) == 0) {
    rows.push_back({"System", "Kernel release", u.release});
    rows.push_back({"System", "Machine", u.machine});
  }
  return rows;
}

std::vector<std::string> InstalledFileNames() {
  return {"R7KManager",     "HVMozillaPlugin",   "r7k-token",       "r7k-rundll",
          "libr7kcsp11.so", "libr7kcsp11-ui.so", "r7kcsp_1033.lng", "r7kmgr_1033.lng"};
}

std::vector<fs::path> InstallFolders() {
  std::vector<fs::path> folders;
  // The install folder is used only if the key opens and its Path value reads back non-empty.
  auto [rc, key] = platform::RegistryKey::Open(platform::Hive::LocalMachine, u"SOFTWARE\\Halvorn\\Brisca R7K");
  std::u16string path;
  if (rc == platform::kOk && key.QueryString(u"Path", path) == platform::kOk && !path.empty()) {
    fs::path install = platform::Utf8(path);
    folders.push_back(install);
    folders.push_back(install / "lang");
  }
  // An empty program-files root adds no folders.
  if (const fs::path programFiles = platform::CurrentRoots().programFiles; !programFiles.empty()) {
    fs::path product = programFiles / "Halvorn" / "Brisca_R7K";
    folders.push_back(product);
    folders.push_back(product / "lang");
  }
  // The install that holds this program, when it is one (its data folder exists): the program's
  // folder, the module folder and the language folder.
  const fs::path program = platform::ProcessImagePath();
  const fs::path data = platform::InstalledDataDirFromProgram(program);
  std::error_code ec;
  // The error_code overload keeps a missing or unreadable data folder from throwing; it just adds
  // nothing.
  if (!data.empty() && fs::is_directory(data, ec)) {
    folders.push_back(program.parent_path());
    folders.push_back(platform::InstalledModuleDirFromProgram(program));
    folders.push_back(data / "lang");
  }
  return folders;
}

std::vector<InfoRow> FileRows(const std::string& name) {
  // The first folder holding a regular file with this name supplies the rows; later folders are
  // not checked.
  for (const auto& folder : InstallFolders()) {
    std::error_code ec;
    fs::path file = folder / name;
    if (!fs::is_regular_file(file, ec)) continue;
    // A size error reports "unknown" but still counts the file as present.
    auto size = fs::file_size(file, ec);
    return {{name, "Present", "yes"},
            {name, "Path", file.string()},
            {name, "Size", ec ? std::string("unknown") : std::to_string(size) + " bytes"}};
  }
  return {{name, "Present", "no"}};
}

std::vector<InfoRow> SlotRows(const CSlotToken& s) {
  return {{"", "Slot", std::to_string(s.slotId)},
          {"", "Description", Shown(s.description)},
          {"", "Manufacturer", Shown(s.manufacturer)},
          {"", "Flags", Hex(s.slotFlags)},
          {"", "Hardware version", Version(s.slotHardware)},
          {"", "Firmware version", Version(s.slotFirmware)},
          {"", "Token present", s.tokenPresent ? "yes" : "no"}};
}

std::vector<InfoRow> TokenRows(const CSlotToken& s) {
  // A slot without a token, or whose token info was not read, has no token rows.
  if (!s.tokenPresent || !s.tokenInfoRead) return {};
  return {{"", "Label", Shown(s.label)},
          {"", "Model", Shown(s.model)},
          {"", "Serial number", Shown(s.serialNumber)},
          {"", "Time", Shown(s.utcTime)},
          {"", "Sessions", Count(s.sessionCount)},
          {"", "Maximum sessions", Count(s.maxSessionCount)},
          {"", "Read-write sessions", Count(s.rwSessionCount)},
          {"", "Maximum read-write sessions", Count(s.maxRwSessionCount)},
          {"", "Minimum PIN length", Count(s.minPinLength)},
          {"", "Maximum PIN length", Count(s.maxPinLength)},
          {"", "Total public memory", Count(s.totalPublicMemory)},
          {"", "Free public memory", Count(s.freePublicMemory)},
          {"", "Total private memory", Count(s.totalPrivateMemory)},
          {"", "Free private memory", Count(s.freePrivateMemory)},
          {"", "Flags", Hex(s.tokenFlags)},
          {"", "User PIN locked", s.userPinLocked ? "yes" : "no"},
          {"", "Hardware version", Version(s.tokenHardware)},
          {"", "Firmware version", Version(s.tokenFirmware)}};
}

}  // namespace r7k::manager
