// Loading a library file: a broken one gives a reason, never a signal, in every loader of the
// project.
#include <elf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/module.h"
#include "support/test_support.h"

namespace r7k::test {
namespace {

namespace fs = std::filesystem;

// The built module cut at `size` bytes, as a truncated copy or a download cut short leaves it.
fs::path CutCopy(const fs::path& dir, const std::string& name, size_t size) {
  std::ifstream in(ModulePath(), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.resize(std::min(size, bytes.size()));
  const fs::path out = dir / name;
  std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out;
}

// Where the last loaded segment of the built module ends (what follows is debugging information).
size_t LoadedEnd() {
  std::ifstream in(ModulePath(), std::ios::binary);
  Elf64_Ehdr eh{};
  in.read(reinterpret_cast<char*>(&eh), sizeof eh);
  size_t end = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    in.seekg(static_cast<std::streamoff>(eh.e_phoff + i * sizeof ph));
    in.read(reinterpret_cast<char*>(&ph), sizeof ph);
    if (ph.p_type == PT_LOAD) end = std::max<size_t>(end, ph.p_offset + ph.p_filesz);
  }
  return end;
}

TEST(Module, ABrokenLibraryFileIsRefusedWithItsReason) {
  ScopedRoot root;
  const size_t whole = fs::file_size(ModulePath());
  const size_t loaded = LoadedEnd();
  ASSERT_GT(loaded, 8192u);
  struct Case {
    const char* what;
    size_t size;
  } cases[] = {
      {"empty", 0},
      {"the ELF header only", 64},
      {"cut in its program headers", 100},
      {"cut after the first page", 4096},
      {"cut in the middle of what is loaded", loaded / 2},
      {"the last loaded byte missing", loaded - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = CutCopy(root.path(), "libcut.so", c.size);
    platform::Module m(file.string());
    EXPECT_FALSE(m.loaded());
    EXPECT_FALSE(m.error().empty());
  }
  std::ofstream(root.path() / "text.so") << "not a library\n";
  platform::Module text((root.path() / "text.so").string());
  EXPECT_FALSE(text.loaded());
  EXPECT_FALSE(text.error().empty());
  platform::Module whole_((root.path() / CutCopy(root.path(), "libwhole.so", whole).filename()).string());
  EXPECT_TRUE(whole_.loaded()) << whole_.error();
}

// Quotes a word for /bin/sh.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Each program that loads a library a user names (or one found beside it) is given the module cut
// after its first page: it says why and ends as it ends on any failure, not with SIGBUS.
TEST(Module, EveryLoaderRefusesACutLibraryWithItsReason) {
  ScopedRoot root;
  const std::string cut = Quote(CutCopy(root.path(), "libcut.so", 4096).string());
  const std::string bin = BinaryDir().string();
  fs::create_directories(root.path() / "profile");
  const std::string profile = Quote((root.path() / "profile").string());
  struct Case {
    const char* loader;
    std::string command;
    int status;  // the program's own status for a library it cannot load
  } cases[] = {
      {"r7k-rundll", Quote(bin + "/r7k-rundll") + " " + cut + ",eb_service", 1},
      {"r7k-csp --module", Quote(bin + "/r7k-csp") + " --module " + cut + " info", 1},
      {"the dialog plug-in", "R7K_UI_PLUGIN=" + cut + " " + Quote(bin + "/r7k_ui_peer") + " verify 1", 0},
      {"HVMozillaPlugin's module check",
       Quote(bin + "/HVMozillaPlugin") + " -profile " + profile + " -InstallPKCS11 Cut " + cut, 0},
      {"the PKCS#11 peer", Quote(bin + "/r7k_p11_peer") + " " + cut + " </dev/null", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loader);
    std::string out;
    EXPECT_EQ(RunCommand(c.command, out, std::chrono::seconds(60)), c.status) << out;
    EXPECT_NE(out.find("libcut.so: not a whole shared library (a segment lies past its end; 4096 bytes)"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace r7k::test
