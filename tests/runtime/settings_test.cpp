/*
 * Checks two layers of settings loading. ReadSettingsFile deciphers an installer-written file into
 * UTF-16 text within a size limit and a capacity. CLibraryContextHolder reads that file from the
 * install folder into LibrarySettings and hands lang_id to the CLangFile singleton. Files are
 * written with test::EncipherSettings, so these tests rely on it matching the reader, and
 * CLangFile is reset around each library test because its language id outlives a holder.
 */
#include <gtest/gtest.h>

#include <string>

#include "module/library_context.h"
#include "runtime/ini_file.h"
#include "runtime/lang_file.h"
#include "support/settings_writer.h"
#include "support/test_support.h"

namespace r7k {
namespace {
namespace fs = std::filesystem;

// Each test writes r7kcfg.ini straight into its own root.
class SettingsFile : public ::testing::Test {
 protected:
  fs::path File() const { return root_.path() / "r7kcfg.ini"; }
  test::ScopedRoot root_;
};

TEST_F(SettingsFile, DeciphersWhatTheInstallerWrites) {
  test::WriteFile(File(), test::EncipherSettings("[PIN]\r\nlang_id=1049\r\n"));
  std::u16string text;
  ASSERT_TRUE(ReadSettingsFile(File().string(), text, kSettingsFileMax, true));
  EXPECT_EQ(text, u"[PIN]\r\nlang_id=1049\r\n");
}

TEST_F(SettingsFile, PiecesOf256BytesMeetExactly) {
  // 512 bytes enciphered: two whole pieces, the padding a full block of eights.
  std::string plain(504, 'x');
  test::WriteFile(File(), test::EncipherSettings(plain));
  ASSERT_EQ(fs::file_size(File()), 512u);
  std::u16string text;
  ASSERT_TRUE(ReadSettingsFile(File().string(), text, kSettingsFileMax, true));
  EXPECT_EQ(text, std::u16string(504, u'x'));
}

TEST_F(SettingsFile, RefusesBadPaddingLengthsAndOversizedFiles) {
  std::u16string text;
  // The second argument of EncipherSettings forces the pad length; the reader refuses 0, 9 and
  // 255.
  for (int pad : {0, 9, 255}) {
    SCOPED_TRACE(pad);
    test::WriteFile(File(), test::EncipherSettings("[a]\nk=v\n", pad));
    EXPECT_FALSE(ReadSettingsFile(File().string(), text, kSettingsFileMax, true));
  }
  test::WriteFile(File(), {1, 2, 3, 4, 5, 6, 7});  // no multiple of 8
  EXPECT_FALSE(ReadSettingsFile(File().string(), text, kSettingsFileMax, true));
  // An empty file is refused as well, even though 0 is a multiple of 8.
  test::WriteFile(File(), {});
  EXPECT_FALSE(ReadSettingsFile(File().string(), text, kSettingsFileMax, true));
  // A file over the limit would be cut at an arbitrary block: refused as a whole.
  test::WriteFile(File(), test::EncipherSettings(std::string(kSettingsFileMax, 'a')));
  EXPECT_FALSE(ReadSettingsFile(File().string(), text, kSettingsFileMax, true));
  EXPECT_FALSE(ReadSettingsFile((root_.path() / "absent.ini").string(), text, kSettingsFileMax, true));
}

// The capacity counts the terminator, so four characters need 5 and fail with 4.
TEST_F(SettingsFile, CapacityMustHoldTheTextAndItsTerminator) {
  test::WriteFile(File(), test::EncipherSettings("abcd"));
  std::u16string text;
  EXPECT_FALSE(ReadSettingsFile(File().string(), text, 4, true));
  EXPECT_TRUE(ReadSettingsFile(File().string(), text, 5, true));
  EXPECT_EQ(text, u"abcd");
}

// CLangFile::Instance() is shared by the whole process, so its language id is reset before and
// after each test.
class LibrarySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLangFile::Instance().Reset();
    install_ = root_.path() / "install";
    fs::create_directories(install_);
  }
  void TearDown() override { CLangFile::Instance().Reset(); }
  void WriteSettings(const std::string& plain) {
    test::SetInstallPath(install_);
    test::WriteFile(install_ / "r7kcfg.ini", test::EncipherSettings(plain));
  }
  test::ScopedRoot root_;
  fs::path install_;
};

// Without a readable file the settings differ from the zeroes of an empty file: key_extension_sig
// is true, timeout and save_log are -1, and slot_count_limit is 4.
TEST_F(LibrarySettingsTest, UnreadableFileGivesTheDefaultsColumn) {
  test::SetInstallPath(install_);  // no file there
  CLibraryContextHolder holder;
  const LibrarySettings& s = holder.Get().Settings();
  EXPECT_EQ(s.lang_id, 0);
  EXPECT_FALSE(s.close_SSL_if_removed);
  EXPECT_TRUE(s.key_extension_sig);
  EXPECT_EQ(s.timeout, -1);
  EXPECT_EQ(s.save_log, -1);
  EXPECT_EQ(s.slot_count_limit, 4);
  EXPECT_FALSE(s.soft_keyboard_mdwr);
  EXPECT_FALSE(s.sec_desktop_mdwr);
}

// Present but empty sections give 0 or false for each key checked, not the defaults.
TEST_F(LibrarySettingsTest, ReadableFileWithKeysMissingGivesZeroes) {
  WriteSettings("[Others]\r\n[Applications]\r\n[PIN]\r\n");
  CLibraryContextHolder holder;
  const LibrarySettings& s = holder.Get().Settings();
  EXPECT_FALSE(s.key_extension_sig);
  EXPECT_EQ(s.timeout, 0);
  EXPECT_EQ(s.save_log, 0);
  EXPECT_EQ(s.slot_count_limit, 0);
}

// A blank-padded " 1" counts as true for key_extension_sig, but the word "true" leaves
// sec_desktop_mdwr false.
TEST_F(LibrarySettingsTest, ReadsEveryKey) {
  WriteSettings(
      "[Others]\r\nsave_log=3\r\nslot_count_limit=-1\r\n"
      "[Applications]\r\nclose_SSL_if_removed=1\r\nkey_extension_sig= 1 \r\ntimeout=30\r\n"
      "[PIN]\r\nlang_id=2052\r\nsoft_keyboard_mdwr=1\r\nsec_desktop_mdwr=true\r\n");
  CLibraryContextHolder holder;
  const LibrarySettings& s = holder.Get().Settings();
  EXPECT_EQ(s.save_log, 3);
  EXPECT_EQ(s.slot_count_limit, 4);  // -1 means 4
  EXPECT_TRUE(s.close_SSL_if_removed);
  EXPECT_TRUE(s.key_extension_sig);
  EXPECT_EQ(s.timeout, 30);
  EXPECT_EQ(s.lang_id, 2052);
  EXPECT_TRUE(s.soft_keyboard_mdwr);
  EXPECT_FALSE(s.sec_desktop_mdwr);
  EXPECT_EQ(CLangFile::Instance().LanguageId(), 2052u);  // handed to the language files at once
}

TEST_F(LibrarySettingsTest, FileThatFailsToParseGivesTheDefaultsColumn) {
  // Each file holds good sections before its bad line, whose values must not survive.
  const char* files[] = {
      "[Others]\r\nsave_log=3\r\n[Applications]\r\ntimeout=30\r\ntimeout=31\r\n",  // a key twice
      "[PIN]\r\nlang_id=2052\r\n[Others]\r\nsave_log=3\r\nsave_log=4\r\n",
      "timeout=30\r\n[Applications]\r\ntimeout=30\r\n",  // a key before any section
  };
  // A duplicate key, or a key before any section, fails the whole parse. Every field returns to
  // its default, and CLangFile keeps the id it had after Reset, so no partly parsed lang_id is
  // handed over.
  for (const char* file : files) {
    SCOPED_TRACE(file);
    CLangFile::Instance().Reset();
    const uint32_t unset = CLangFile::Instance().LanguageId();
    WriteSettings(file);
    CLibraryContextHolder holder;
    const LibrarySettings& s = holder.Get().Settings();
    EXPECT_EQ(s.lang_id, 0);
    EXPECT_TRUE(s.key_extension_sig);
    EXPECT_EQ(s.timeout, -1);
    EXPECT_EQ(s.save_log, -1);
    EXPECT_EQ(s.slot_count_limit, 4);
    EXPECT_EQ(CLangFile::Instance().LanguageId(), unset);
  }
  // A file that fails to decipher gives them too.
  test::WriteFile(install_ / "r7kcfg.ini", test::EncipherSettings("[Applications]\r\ntimeout=30\r\n", 9));
  // 9 is a pad length the reader refuses, so deciphering fails and the defaults apply.
  CLibraryContextHolder holder;
  EXPECT_EQ(holder.Get().Settings().timeout, -1);
  EXPECT_EQ(holder.Get().Settings().save_log, -1);
}

// Two 200-character folder names make the path over 400 characters long; it must be read whole for
// the file to be found.
TEST_F(LibrarySettingsTest, LongInstallPathIsReadWhole) {
  install_ = root_.path() / std::string(200, 'd') / std::string(200, 'e');
  fs::create_directories(install_);
  WriteSettings("[Applications]\r\ntimeout=7\r\n");
  CLibraryContextHolder holder;
  EXPECT_EQ(holder.Get().Settings().timeout, 7);
}

// Get repeats initialisation after a failed run and stops once a run succeeds; InitStarted is
// false after the failure and true after the success.
TEST_F(LibrarySettingsTest, FailedInitialisationIsRepeatedWholeByTheNextCall) {
  WriteSettings("[Applications]\r\ntimeout=1\r\n");
  CLibraryContextHolder holder;
  {
    // Shared objects cannot be made below a file: the slot manager fails to start.
    test::ScopedEnv badRoot("R7K_ROOT", (root_.path() / "install" / "r7kcfg.ini" / "x").c_str());
    CLibraryContext& first = holder.Get();
    EXPECT_FALSE(holder.InitStarted());
    EXPECT_EQ(first.InitializeRuns(), 1);
  }
  WriteSettings("[Applications]\r\ntimeout=2\r\n");
  // This Get reads the file again, now with timeout=2, and the context's run count reaches 2.
  CLibraryContext& second = holder.Get();
  EXPECT_TRUE(holder.InitStarted());
  EXPECT_EQ(second.InitializeRuns(), 2);
  EXPECT_EQ(second.Settings().timeout, 2);  // settings read again
  holder.Get();
  EXPECT_EQ(second.InitializeRuns(), 2);  // no third run after a success
}

}  // namespace
}  // namespace r7k
