// The real dialog plug-in in real processes: each case runs the peer program in a process of its
// own, with the environment that case needs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/test_support.h"

namespace r7k {
namespace {

// Holds the exit status and the combined stdout and stderr of one peer run.
struct PeerRun {
  int status;
  std::string out;
};

// Removes the display variables and any plug-in override, so each case adds only what it tests.
// Stderr is merged into the output so that Qt warnings are caught, and XDG_RUNTIME_DIR points into
// the build folder.
PeerRun Peer(const std::string& env, const std::string& steps) {
  const std::string cmd =
      "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u R7K_UI_PLUGIN "
      "R7K_NO_REAL_DEVICES=1 XDG_RUNTIME_DIR='" +
      (test::BinaryDir() / "xdg-runtime").string() + "' " + env + " '" + (test::BinaryDir() / "r7k_ui_peer").string() +
      "' " + steps + " 2>&1";
  PeerRun r;
  r.status = test::RunCommand(cmd, r.out, std::chrono::seconds(60));
  return r;
}

bool Has(const std::string& out, const std::string& what) { return out.find(what) != std::string::npos; }

TEST(UiPluginProcess, NoPromptMapsNoQt) {
  // The offscreen platform is available here, but the maps step never prompts, so Qt must stay
  // unmapped.
  const PeerRun r = Peer("QT_QPA_PLATFORM=offscreen", "maps");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "qt-mapped 0")) << r.out;
}

TEST(UiPluginProcess, WithoutADisplayPromptsAnswerCancelledAtOnce) {
  struct Case {
    const char* name;
    const char* env;
  } cases[] = {
      {"no display at all", ""},
      {"a display that does not exist", "DISPLAY=:987"},
      {"a Wayland socket that does not exist", "WAYLAND_DISPLAY=wayland-r7k-none"},
  };
  for (const Case& c : cases) {
    const PeerRun r = Peer(c.env, "verify 1 select elapsed verify 1");
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
    // Without a display, verify answers 2 and selection answers -1 with slot 0, as in the
    // unavailable cases of the loader tests.
    EXPECT_TRUE(Has(r.out, "verify 2\nselect -1 slot=0\n")) << c.name << ": " << r.out;
    EXPECT_TRUE(Has(r.out, "dialogs unavailable")) << c.name << ": " << r.out;
    const size_t at = r.out.find("elapsed ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The number after "elapsed " must stay below 1000, so a missing display fails at once instead
    // of waiting on a connection.
    EXPECT_LT(std::stoi(r.out.substr(at + 8)), 1000) << c.name;
  }
}

TEST(UiPluginProcess, OwnUiThreadServesPromptsInTurnAndStopsCleanly) {
  struct Case {
    const char* name;
    std::string actions;
    const char* steps;
    const char* expected;
  } cases[] = {
      {"a wrong PIN, then the right one", "type=1111;click=2000;type=2468;click=2000", "verify 1", "verify 1\n"},
      {"cancel", "click=2001", "verify 1", "verify 2\n"},
      {"two threads one after the other", "type=2468;click=2000|type=2468;click=2000", "threads",
       "verify 1\nverify 1\n"},
      {"the PIN clicked on the on-screen keyboard", "check=2003;kbd=2468;click=2000", "verify 1", "verify 1\n"},
      {"a token chosen", "row=1;click=1", "select", "select 1 slot=5\n"},
      {"the selection cancelled", "click=2", "select", "select 2 slot=0\n"},
      {"a secure attempt", "type=2468;click=2000", "attempt", "attempt 1 change=0 switched=1 pin=right\n"},
      {"a change of PIN on the secure road", "click=2008|type=2468;focus=1029;type=13579;focus=1030;type=13579;click=1",
       "attempt", "attempt 1 change=1 switched=1 pin=right\n"},
      {"a forked child", "type=2468;click=2000", "verify 1 fork", "child 2\n"},
  };
  for (const Case& c : cases) {
    // The actions script the real dialog: ';' separates steps within a dialog and '|' separates
    // successive dialogs, for example the two threads or the change-of-PIN dialog that follows the
    // first prompt.
    const PeerRun r = Peer("QT_QPA_PLATFORM=offscreen R7K_UI_TEST_ACTIONS='" + c.actions + "'", c.steps);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.out;
    EXPECT_TRUE(Has(r.out, c.expected)) << c.name << ": " << r.out;
    // No PIN typed in any case may be echoed to the output.
    EXPECT_FALSE(Has(r.out, "2468")) << c.name << ": a PIN in the output";
    EXPECT_FALSE(Has(r.out, "13579")) << c.name << ": a PIN in the output";
    // Any Qt diagnostic counts as a failure, including object warnings printed at shutdown.
    EXPECT_FALSE(Has(r.out, "QObject")) << c.name << ": " << r.out;
    EXPECT_FALSE(Has(r.out, "WARNING")) << c.name << ": " << r.out;
    EXPECT_FALSE(Has(r.out, "qt.")) << c.name << ": " << r.out;
  }
}

TEST(UiPluginProcess, FakePluginJournalsNoPin) {
  // Covered in-process by UiLoader.ScriptedPromptsThroughTheFakePlugin; here the other interface
  // version in a process of its own.
  const PeerRun r = Peer(
      "R7K_UI_PLUGIN='" + (test::BinaryDir() / "libr7k-fake-ui.so").string() + "' R7K_FAKE_UI_VERSION=7", "verify 1");
  ASSERT_EQ(r.status, 0) << r.out;
  // The fake claims interface version 7, so it is rejected: the prompt answers 2 and the reason is
  // reported.
  EXPECT_TRUE(Has(r.out, "verify 2")) << r.out;
  EXPECT_TRUE(Has(r.out, "another interface version")) << r.out;
}

}  // namespace
}  // namespace r7k
