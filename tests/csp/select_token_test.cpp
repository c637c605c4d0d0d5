/*
 * Checks how token candidates become rows for the selection dialog, and how that dialog answers
 * when it is driven through the fake UI plug-in. Candidate builds a TokenCandidate whose label and
 * serial fields are padded with blanks. BuildTokenRows is checked for which candidates it keeps
 * and in what order. RunSelectTokenDialog is checked against a script file that the fake plug-in
 * reads one answer at a time, while it writes a journal of the rows it was shown.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "csp/pin_verdict.h"
#include "csp/select_token.h"
#include "support/test_support.h"

namespace r7k {
namespace {

// Blanks both fields first and copies the text without its terminator, so an empty string leaves a
// field that is all blanks; the row test uses that to stand for a missing label or serial.
TokenCandidate Candidate(uint32_t slot, const char* label, const char* serial, bool loaded = true,
                         bool present = true) {
  TokenCandidate c;
  c.slotId = slot;
  c.infoLoaded = loaded;
  c.tokenPresent = present;
  c.label.fill(' ');
  c.serial.fill(' ');
  std::memcpy(c.label.data(), label, std::strlen(label));
  std::memcpy(c.serial.data(), serial, std::strlen(serial));
  return c;
}

TEST(SelectToken, RowsKeepOnlyUsableTokensInCandidateOrder) {
  const std::vector<TokenCandidate> candidates = {
      Candidate(5, "Second", "0002"),        Candidate(1, "", "0001"),
      Candidate(2, "No serial", ""),         Candidate(3, "Gone", "0003", true, false),
      Candidate(4, "Unread", "0004", false), Candidate(9, "First", "0009"),
  };
  // Of the six candidates only 5 and 9 are kept. Slot 1 has a blank label, 2 a blank serial, 3 no
  // token present and 4 no info loaded, and the kept rows follow input order rather than slot
  // order.
  const auto rows = BuildTokenRows(candidates);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].slot_id, 5u);
  EXPECT_EQ(rows[1].slot_id, 9u);
  // Rows hold UTF-16 text whose length counts code units, so the blanks that pad the card field
  // are not part of "Second".
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rows[0].label), rows[0].label_len), u"Second");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(rows[1].serial), rows[1].serial_len), u"0009");
}

TEST(SelectToken, AnswersInTheProvidersCodes) {
  test::ScopedRoot root;
  test::ScopedEnv devices("R7K_NO_REAL_DEVICES", "1");
  test::ScopedEnv plugin("R7K_UI_PLUGIN", (test::BinaryDir() / "libr7k-fake-ui.so").c_str());
  const auto script = root.path() / "script.txt";
  const auto journal = root.path() / "journal.txt";
  // These answers are used one per dialog run that reaches the plug-in: slot 9, then cancel, then
  // slot 0, then unavailable.
  std::ofstream(script) << "slot 9\ncancel\nslot 0\nunavailable\n";
  test::ScopedEnv s("R7K_FAKE_UI_SCRIPT", script.c_str());
  test::ScopedEnv j("R7K_FAKE_UI_JOURNAL", journal.c_str());
  const std::vector<TokenCandidate> two = {Candidate(5, "Second", "0002"), Candidate(9, "First", "0009")};
  uint32_t slot = 77;
  // Neither refused call uses a script line, which is why the third call still receives slot 9.
  EXPECT_EQ(RunSelectTokenDialog({}, &slot), capi::NTE_FAIL);
  EXPECT_EQ(RunSelectTokenDialog(two, nullptr), capi::NTE_FAIL);
  EXPECT_EQ(RunSelectTokenDialog(two, &slot), 0u);
  EXPECT_EQ(slot, 9u);
  EXPECT_EQ(RunSelectTokenDialog(two, &slot), capi::SCARD_W_CANCELLED_BY_USER);
  EXPECT_EQ(RunSelectTokenDialog(two, &slot), 0u);  // no row chosen: 0 with slot 0
  EXPECT_EQ(slot, 0u);
  // The plug-in reporting itself unavailable gives NTE_FAIL, not the cancel code.
  EXPECT_EQ(RunSelectTokenDialog(two, &slot), capi::NTE_FAIL);
  std::ifstream in(journal);
  std::stringstream text;
  text << in.rdbuf();
  // Each row is journaled as slot, label and serial, in the order the candidates were given.
  EXPECT_NE(text.str().find("select rows=2 [5 Second 0002] [9 First 0009]"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace r7k
