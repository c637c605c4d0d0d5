#include <gtest/gtest.h>

#include <fstream>

#include "platform/install_layout.h"
#include "runtime/lang_file.h"
#include "support/settings_writer.h"
#include "support/test_support.h"

namespace r7k {
namespace {
namespace fs = std::filesystem;

class LangFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lang().Reset();
    dir_ = root_.path() / "install";
    fs::create_directories(dir_ / "lang");
    lang().SetDirectory(platform::Utf16(dir_.string() + "/"));
    lang().SetBaseName(u"lang/r7kcsp");
  }
  void TearDown() override { lang().Reset(); }
  static CLangFile& lang() { return CLangFile::Instance(); }
  void Write(uint32_t id, const std::string& text) {
    std::ofstream(dir_ / "lang" / ("r7kcsp_" + std::to_string(id) + ".lng"), std::ios::binary)
        << "\xEF\xBB\xBF" << text;
  }
  test::ScopedRoot root_;
  fs::path dir_;
};

TEST_F(LangFileTest, ChosenLanguageReplacesBuiltInTexts) {
  Write(2052,
        "[settings]\r\nCodePage=936\r\nLanguage=Chinese\r\n[strings]\r\n1=\xE7\xA1\xAE\xE5\xAE\x9A\r\n7=a\\nb\r\n");
  lang().SetLanguage(2052);
  EXPECT_EQ(lang().GetString(1, u"OK"), u"\u786e\u5b9a");
  EXPECT_EQ(lang().GetString(7, u"x"), u"a\nb");
  EXPECT_EQ(lang().GetString(99, u"built-in"), u"built-in");  // missing entry
  EXPECT_EQ(lang().LanguageName(), u"Chinese");
  EXPECT_EQ(lang().CodePage(), 936);
  EXPECT_EQ(lang().FontFace(), u"Tahoma");
  EXPECT_EQ(lang().FontHeight(), 8);
}

TEST_F(LangFileTest, UserDefaultLanguageComesFromTheLocale) {
  test::ScopedEnv all("LC_ALL", nullptr);
  test::ScopedEnv messages("LC_MESSAGES", nullptr);
  test::ScopedEnv langVar("LANG", "ru_RU.UTF-8");
  Write(1049, "[settings]\nCodePage=1251\nLanguage=Russian\n[strings]\n1=\xD0\x94\xD0\xB0\n");
  EXPECT_EQ(lang().GetString(1, u"Yes"), u"\u0414\u0430");
  EXPECT_EQ(lang().LanguageId(), 1049u);
}

TEST_F(LangFileTest, IncompleteFilesLeaveTheBuiltInTexts) {
  const std::string broken[] = {
      "[settings]\nLanguage=X\n[strings]\n1=t\n",  // no CodePage
      "[settings]\nCodePage=1\n[strings]\n1=t\n",  // no Language
      "[settings]\nCodePage=1\nLanguage=X\n",      // no strings
  };
  for (const auto& text : broken) {
    SCOPED_TRACE(text);
    Write(1031, text);
    lang().SetLanguage(1031);
    EXPECT_EQ(lang().GetString(1, u"built-in"), u"built-in");
    EXPECT_EQ(lang().LanguageId(), 1033u);
    EXPECT_EQ(lang().LanguageName(), u"English");
    lang().SetLanguage(kLangUserDefault);  // a change, so the next round loads again
  }
}

TEST_F(LangFileTest, FailedLoadIsNotRetriedUntilASetterChangesSomething) {
  lang().SetLanguage(1036);
  EXPECT_EQ(lang().GetString(1, u"b"), u"b");  // no file yet
  Write(1036, "[settings]\nCodePage=1252\nLanguage=French\n[strings]\n1=Oui\n");
  Write(1033, "[settings]\nCodePage=1252\nLanguage=English\n[strings]\n1=Yes\n");
  EXPECT_EQ(lang().GetString(1, u"b"), u"b");  // not tried again
  lang().SetLanguage(1036);                    // the stored id is 1033 after the failure: a change
  EXPECT_EQ(lang().GetString(1, u"b"), u"Oui");
}

TEST_F(LangFileTest, OverlongDirectoryFails) {
  lang().SetDirectory(std::u16string(250, u'd'));
  lang().SetLanguage(1033);
  EXPECT_EQ(lang().GetString(1, u"b"), u"b");
  EXPECT_FALSE(lang().Loaded());
}

TEST_F(LangFileTest, FileNameHasFourDigitsAtLeast) {
  lang().SetLanguage(9);
  EXPECT_EQ(lang().FileName(), dir_.string() + "/lang/r7kcsp_0009.lng");
}

TEST(LangFileInstall, InstallPathFromTheRegistrySetsDirectoryAndBase) {
  test::ScopedRoot root;
  CLangFile::Instance().Reset();
  fs::path install = root.path() / "inst";
  fs::create_directories(install / "lang");
  test::SetInstallPath(install);
  std::ofstream(install / "lang" / "r7kcsp_1033.lng")
      << "[settings]\nCodePage=0\nLanguage=English\n[strings]\n5=Five\n";
  ReadInstallPathAndLanguage(kProductKey, u"lang/r7kcsp");
  CLangFile::Instance().SetLanguage(1033);
  EXPECT_EQ(CLangFile::Instance().GetString(5, u"x"), u"Five");
  CLangFile::Instance().Reset();
}

// The English file that ships in resources/ and installs as <datadir>/r7k/lang/r7kcsp_1033.lng,
// read by the library's own reader: its texts replace the built-in ones (the same English), and the
// ids it leaves out on purpose keep each place's own text.
TEST(LangFileInstall, TheShippedEnglishFileLoads) {
  CLangFile& lang = CLangFile::Instance();
  lang.Reset();
  lang.SetDirectory(platform::Utf16((test::SourceDir() / "resources").string() + "/"));
  lang.SetBaseName(u"lang/r7kcsp");
  lang.SetLanguage(1033);
  EXPECT_EQ(lang.GetString(20002, u"-"), u"USBKEY PIN has been blocked!");
  EXPECT_EQ(lang.GetString(20008, u"-"), u"Some unknown error has occured\uFF0Cplease retry or cancel!");
  EXPECT_EQ(lang.GetString(20011, u"-"), u"Please input %d - %d bytes user PIN");
  EXPECT_TRUE(lang.Loaded());
  EXPECT_EQ(lang.LanguageName(), u"English");
  EXPECT_EQ(lang.CodePage(), 65001);
  for (uint32_t id : {1u, 2u, 20001u, 20009u}) EXPECT_EQ(lang.GetString(id, u"own"), u"own") << id;
  lang.Reset();
}

// Without an install path in the registry, a library that lies in an install's module folder reads
// the language files of that install's data folder (the folder the install puts them in).
TEST(LangFileInstall, TheInstallsDataFolderServesWithoutARegistryPath) {
  const fs::path module = fs::path(R7K_FULL_MODULEDIR) / "libr7kcsp11.so";
  EXPECT_EQ(platform::InstalledDataDirFromModule(module), fs::path(R7K_FULL_DATAROOT));
  EXPECT_EQ(platform::InstalledProgramDirFromModule(module), fs::path(R7K_FULL_BINDIR));
  const fs::path program = fs::path(R7K_FULL_BINDIR) / "R7KManager";
  EXPECT_EQ(platform::InstalledDataDirFromProgram(program), fs::path(R7K_FULL_DATAROOT));
  EXPECT_EQ(platform::InstalledModuleDirFromProgram(program), fs::path(R7K_FULL_MODULEDIR));
  // The test program is no install: no data folder beside it.
  EXPECT_EQ(InstalledLanguageRoot(), "");
}

}  // namespace
}  // namespace r7k
