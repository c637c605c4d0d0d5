// r7k-token's command line: a wrong use gets the usage before any token is looked for, with or
// without a token, and the length errors of init say which PIN or the label.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "vtoken/echo_engine.h"
#include "vtoken/vtoken_server.h"

namespace r7k {
namespace {

namespace fs = std::filesystem;

// Quotes a word for /bin/sh.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ToolRun {
  int status = -1;
  std::string out, err;
};

ToolRun RunTool(const std::vector<std::string>& args, const fs::path& scratch) {
  std::string command = "R7K_NO_REAL_DEVICES=1 " + Quote((test::BinaryDir() / "r7k-token").string());
  for (const auto& a : args) command += " " + Quote(a);
  const fs::path err = scratch / "stderr.txt";
  ToolRun r;
  r.status = test::RunCommand("(" + command + " 2>" + Quote(err.string()) + ")", r.out);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  r.err = text.str();
  return r;
}

TEST(TokenTool, AWrongUseGetsTheUsageAndLengthErrorsSayWhich) {
  test::ScopedRoot root;
  const std::string usage = "usage: r7k-token [--device PATH] COMMAND [ARG]...\n";
  const std::string longPin = "1234567890123", shortPin = "1234567";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  } cases[] = {
      {{}, 2, usage},
      {{"bogus"}, 2, usage},
      {{"info", "bogus"}, 2, usage},
      {{"random"}, 2, usage},
      {{"random", "0"}, 2, usage},
      {{"random", "12x"}, 2, usage},
      {{"verify", "user"}, 2, usage},
      {{"verify", "admin", "12345678"}, 2, usage},
      {{"--device"}, 2, usage},
      {{"init", "Label", "87654321"}, 2, usage},
      {{"init", "Label", "87654321", "12345678", "info"}, 2, usage},
      {{"info", "init", "Label", "87654321", "12345678"}, 2, usage},
      {{"init", "Label", shortPin, "12345678"}, 1, "r7k-token: the SO PIN must have 8 to 12 characters\n"},
      {{"init", "Label", "87654321", longPin}, 1, "r7k-token: the user PIN must have 8 to 12 characters\n"},
      {{"init", std::string(33, 'L'), "87654321", "12345678"}, 1, "r7k-token: the label has more than 32 bytes\n"},
  };
  // Without a token, then with one: neither is looked at, and nothing is said on standard output.
  vtoken::ServerOptions options;
  options.name = "tool";
  vtoken::VTokenServer token(std::make_unique<vtoken::EchoEngine>(), options);
  for (const bool plugged : {false, true}) {
    if (plugged) {
      ASSERT_TRUE(token.Start() && token.Plug());
    }
    for (const Case& c : cases) {
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      SCOPED_TRACE((plugged ? "with a token: " : "without a token: ") + line);
      const ToolRun r = RunTool(c.args, root.path());
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
}  // namespace r7k
