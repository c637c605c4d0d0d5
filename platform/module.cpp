/*
 * Loads shared libraries with dlopen behind a move-only Module that closes its handle on
 * destruction and records why a load failed. Before dlopen, CutShortLibrary checks a 64-bit ELF
 * file given by path for program headers or loadable segments that reach past the file's size. A
 * truncated file is therefore reported with its path and size. Helpers also find the file that
 * holds an address and the path of the running executable.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>

namespace r7k::platform {

std::string CutShortLibrary(const std::string& path) {
  // A bare name is searched for by dlopen itself, so it is not inspected and passes.
  if (path.find('/') == std::string::npos) return {};
  // Not blocked by a named pipe: only a regular file is looked at.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  Elf64_Ehdr eh{};
  std::string why;
  // A file that cannot be opened or stat'ed, or is not 64-bit ELF, yields an empty string and is
  // left to dlopen.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::pread(fd, &eh, sizeof eh, 0) == sizeof eh &&
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 && eh.e_ident[EI_CLASS] == ELFCLASS64) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t headers = uint64_t{eh.e_phnum} * eh.e_phentsize;
    // Subtracting from the size only after checking e_phoff <= size avoids wrap-around; for
    // example, 4096 bytes with offset 64 and ten headers of 56 bytes end at 624 and pass.
    if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phoff > size || headers > size - eh.e_phoff) {
      why = "its program headers lie past its end";
    } else {
      for (unsigned i = 0; i < eh.e_phnum && why.empty(); ++i) {
        Elf64_Phdr ph{};
        if (::pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) != sizeof ph) {
          why = "its program headers cannot be read";
        } else if (ph.p_type == PT_LOAD && (ph.p_offset > size || ph.p_filesz > size - ph.p_offset)) {
          why = "a segment lies past its end";
        }
      }
    }
    if (!why.empty()) why = path + ": not a whole shared library (" + why + "; " + std::to_string(size) + " bytes)";
  }
  ::close(fd);
  return why;
}

Module::Module(const std::string& path, unsigned flags) {
  if (std::string why = CutShortLibrary(path); !why.empty()) {
    error_ = std::move(why);
    return;
  }
  // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at its first
  // call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | ((flags & kModuleGlobal) ? RTLD_GLOBAL : RTLD_LOCAL) |
                                     ((flags & kModuleKeepLoaded) ? RTLD_NODELETE : 0));
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : "dlopen failed";
  }
}

Module::~Module() {
  if (handle_) dlclose(handle_);
}

Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

Module& Module::operator=(Module&& other) noexcept {
  if (this != &other) {
    // The current library is closed before the other's handle is taken over, and the source is
    // left without a handle.
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

void* Module::Symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

Module Module::IfLoaded(const std::string& name) {
  Module m;
  // RTLD_NOLOAD yields a handle only for a library already in the process; otherwise the Module is
  // empty and carries no error text.
  m.handle_ = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD);
  return m;
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  // Symbolic links are resolved when possible; otherwise the name the loader recorded is returned.
  if (realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

std::string ProcessImagePath() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so one byte of the buffer is kept for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  return buf;
}

}  // namespace r7k::platform
