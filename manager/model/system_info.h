#pragma once
// What the diagnostic and slot information pages list: the system's name, the installed files of
// this system and where they are, and the facts of a slot and its token, as rows of plain text.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_facts.h"

namespace r7k::manager {

class CSlotToken;

struct InfoRow {
  std::string subject;  // the diagnostic list's first column; empty on the slot information page
  std::string field;
  std::string value;
  bool operator==(const InfoRow&) const = default;
};

// The old platform's name for a version record ("Windows XP", "Windows Vista", ...); empty for every
// other record, as for every current system.
std::string WindowsName(const platform::OsVersionRecord& record);
// The running system's name: PRETTY_NAME of an os-release file; empty when it has none.
std::string OsReleaseName(const std::filesystem::path& osRelease = "/etc/os-release");
// The name the "System Info" item shows: the version record's name, else the os-release name.
std::string SystemName(const std::filesystem::path& osRelease = "/etc/os-release");
// The rows of "System Info": the system's name, the kernel release and the machine.
std::vector<InfoRow> SystemRows(const std::filesystem::path& osRelease = "/etc/os-release");

// The installed files of this system, in the order the diagnostic tree shows them.
std::vector<std::string> InstalledFileNames();
// Where a file is looked for: the install directory (the product key's "Path") and, under a test
// root, the program-files folder of the product, each with its "lang" folder; then the folders of
// the install that holds this program (<bindir>, <libdir>/pkcs11, <datadir>/r7k/lang).
std::vector<std::filesystem::path> InstallFolders();
// The rows of one file: whether it is present, its path, its size.
std::vector<InfoRow> FileRows(const std::string& name);

// The rows of a slot and of its token (the token's rows are empty without a token).
std::vector<InfoRow> SlotRows(const CSlotToken& slot);
std::vector<InfoRow> TokenRows(const CSlotToken& slot);

}  // namespace r7k::manager
