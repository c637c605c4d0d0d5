// Loading a library file: a broken one gives a reason, never a signal.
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

}  // namespace
}  // namespace r7k::test
