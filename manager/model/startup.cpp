#include "manager/model/startup.h"

#include <strings.h>

#include <algorithm>

namespace r7k::manager {
namespace {
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}
}  // namespace

std::string_view RoleFromProgramName(std::string_view argv0) {
  std::string_view name = argv0.substr(argv0.find_last_of('/') == std::string_view::npos ? 0 : argv0.find_last_of('/') + 1);
  if (SameIgnoringCase(name, "R7K_Manager_ADMIN")) return kRoleAdmin;
  if (SameIgnoringCase(name, "R7K_Manager_SUPERUSER")) return kRoleSuperUser;
  return kRoleEndUser;
}

bool HasTerminateOption(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) { return SameIgnoringCase(a, "-t"); });
}

std::optional<pid_t> FindManagerToEnd(const std::vector<platform::ProcessEntry>& processes, uid_t uid, pid_t self) {
  for (const auto& p : processes) {
    if (p.pid == self || p.uid != uid) continue;
    for (std::string_view name : kProgramNames)
      if (SameIgnoringCase(p.name, name)) return p.pid;
  }
  return std::nullopt;
}

}  // namespace r7k::manager
