#include "platform/install_layout.h"

namespace r7k::platform {
namespace fs = std::filesystem;

namespace {

// The relative paths between the install folders come from the build's configuration.
#ifndef R7K_REL_BIN_TO_MODULES
#define R7K_REL_BIN_TO_MODULES "../lib/pkcs11"
#endif
#ifndef R7K_REL_BIN_TO_DATA
#define R7K_REL_BIN_TO_DATA "../share/r7k"
#endif
#ifndef R7K_REL_MODULES_TO_DATA
#define R7K_REL_MODULES_TO_DATA "../../share/r7k"
#endif
#ifndef R7K_REL_MODULES_TO_BIN
#define R7K_REL_MODULES_TO_BIN "../../bin"
#endif

fs::path Beside(const fs::path& file, const char* relative) {
  if (file.empty() || !file.has_parent_path()) return {};
  fs::path dir = (file.parent_path() / relative).lexically_normal();
  // "a/b/" and "a/b" name one folder; callers join names to it.
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  return dir;
}

}  // namespace

fs::path InstalledModuleDirFromProgram(const fs::path& program) { return Beside(program, R7K_REL_BIN_TO_MODULES); }
fs::path InstalledDataDirFromProgram(const fs::path& program) { return Beside(program, R7K_REL_BIN_TO_DATA); }
fs::path InstalledDataDirFromModule(const fs::path& module) { return Beside(module, R7K_REL_MODULES_TO_DATA); }
fs::path InstalledProgramDirFromModule(const fs::path& module) { return Beside(module, R7K_REL_MODULES_TO_BIN); }

}  // namespace r7k::platform
