#pragma once
// Where an installed copy keeps its pieces, relative to one another, so that an install finds its own
// files wherever its prefix lies (the folders are fixed when the build is configured):
//   <bindir>/          R7KManager (and its role links), HVMozillaPlugin, r7k-token, r7k-rundll
//   <libdir>/pkcs11/   libr7kcsp11.so, and beside it its dialog plug-in libr7kcsp11-ui.so
//   <datadir>/r7k/     the install's data folder: lang/r7kcsp_NNNN.lng, lang/r7kmgr_NNNN.lng
// Each function takes the file of a running program or module and answers the folder where the
// install keeps the other piece; nothing says the folder exists (a build tree has none of them).
#include <filesystem>

namespace r7k::platform {

// From a program in <bindir>: <libdir>/pkcs11 and <datadir>/r7k.
std::filesystem::path InstalledModuleDirFromProgram(const std::filesystem::path& program);
std::filesystem::path InstalledDataDirFromProgram(const std::filesystem::path& program);
// From the module in <libdir>/pkcs11: <datadir>/r7k and <bindir>.
std::filesystem::path InstalledDataDirFromModule(const std::filesystem::path& module);
std::filesystem::path InstalledProgramDirFromModule(const std::filesystem::path& module);

}  // namespace r7k::platform
