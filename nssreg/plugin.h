#pragma once
// The registration tool's logic: from its arguments to checks, log lines and NSS operations.
#include <string>
#include <vector>

#include "nssreg/nss_helper.h"
#include "nssreg/plugin_log.h"

namespace r7k::nssreg {

// Runs the tool over its arguments (without the program name) with the given helper. The checks
// stop at the first failure, whose text is in the log; NSS is reached only after every check passed.
void RunPlugin(const std::vector<std::string>& args, CNssHelper& helper, PluginLog& log);

}  // namespace r7k::nssreg
