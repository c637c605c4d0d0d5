// A root that cannot be used: C_Initialize of the module in a child process fails with the reason on
// standard error (one line naming R7K_ROOT, the path and why), and nothing is made on the way: no
// folder above the root, no relative root in the working folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/test_support.h"

namespace r7k::test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> Tree(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Quotes a word for /bin/sh.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// C_Initialize through the built module in a process started in `cwd` with R7K_ROOT=`root`.
std::string InitWithRoot(const fs::path& cwd, const std::string& root) {
  std::string out;
  RunCommand("cd " + Quote(cwd.string()) + " && echo init | R7K_NO_REAL_DEVICES=1 R7K_ROOT=" + Quote(root) + " " +
                 Quote((BinaryDir() / "r7k_p11_peer").string()) + " " + Quote(ModulePath().string()),
             out);
  return out;
}

TEST(Root, ARootThatCannotBeUsedIsRefusedWithItsReasonAndNothingIsMade) {
  ScopedRoot scratch;
  const fs::path s = scratch.path();
  std::ofstream(s / "a-file") << "x";
  struct Case {
    std::string root;
    std::string why;
  } cases[] = {
      {(s / "missing" / "deep" / "root").string(),
       (s / "missing" / "deep").string() + " does not exist (only the root itself is made"},
      {(s / "a-file").string(), "it is not a folder"},
      {(s / "a-file" / "root").string(), (s / "a-file").string() + " is not a folder"},
      {"relative/root", "not an absolute path"},
      {"root", "not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    const std::set<std::string> before = Tree(s);
    const std::string out = InitWithRoot(s, c.root);
    EXPECT_NE(out.find("init rv=0x6\n"), std::string::npos) << out;
    EXPECT_NE(out.find("r7k: R7K_ROOT=" + c.root + " cannot be used: " + c.why), std::string::npos) << out;
    EXPECT_EQ(Count(out, "R7K_ROOT="), 1u) << out;
    EXPECT_EQ(Tree(s), before);
  }
  // The root itself is made in a folder that exists (a trailing '/' names the same root).
  for (const std::string& root : {(s / "fresh").string(), (s / "fresh2").string() + "/"}) {
    const std::string out = InitWithRoot(s, root);
    EXPECT_NE(out.find("init rv=0x0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("R7K_ROOT="), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(fs::path(root) / "kobj")) << root;
  }
}

}  // namespace
}  // namespace r7k::test
