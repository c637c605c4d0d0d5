/*
 * Exercises CIniFile. ParseText reads UTF-16 text into named sections of key/value pairs, and
 * GetValue, GetInt and GetBool read them back. LoadBytes picks the text encoding from a byte order
 * mark before parsing. Parameterised cases wrap a single line in a "[s]" section, so each one
 * checks a single rule of trimming or escape handling.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/ini_file.h"

namespace r7k {
namespace {

// One input line, with the key and value it must yield in section "s".
struct ValueCase {
  const char16_t* line;
  const char16_t* key;
  const char16_t* value;
};

class IniValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(IniValues, KeyIsTrimmedValueKeepsBlanksAndResolvesEscapes) {
  CIniFile ini;
  std::u16string text = std::u16string(u"[s]\n") + GetParam().line + u"\n";
  ASSERT_TRUE(ini.ParseText(text));
  EXPECT_EQ(ini.GetValue(u"s", GetParam().key), GetParam().value);
}

// Only the key is trimmed, so "k = v " keeps " v " as its value. The first '=' splits the line, so
// "a=b=c" gives "b=c", and an escaped backslash before t yields a backslash and a t, not a tab.
INSTANTIATE_TEST_SUITE_P(Lines, IniValues,
                         ::testing::Values(ValueCase{u"k = v ", u"k", u" v "}, ValueCase{u"\t k\t=v", u"k", u"v"},
                                           ValueCase{u"a=x\\ty", u"a", u"x\ty"},
                                           ValueCase{u"a=x\\\\ty", u"a", u"x\\ty"},
                                           ValueCase{u"a=one\\ntwo", u"a", u"one\ntwo"},
                                           ValueCase{u"a=x\\ry", u"a", u"x\ry"},
                                           ValueCase{u"a=x\\\\\\\\y", u"a", u"x\\y"}, ValueCase{u"a=b=c", u"a", u"b=c"},
                                           ValueCase{u"a=", u"a", u""}));

// The section name ends at the last ']' on the line, so "[a]b]" names section "a]b".
TEST(IniFile, HeaderNameRunsToTheLastBracket) {
  CIniFile ini;
  ASSERT_TRUE(ini.ParseText(u"[a]b]\nk=1\n"));
  EXPECT_NE(ini.GetSection(u"a]b"), nullptr);
  EXPECT_EQ(ini.GetValue(u"a]b", u"k"), u"1");
}

// Lines starting with ';' or '#', blank lines and a line without '=' are skipped, and blanks
// before a key are trimmed.
TEST(IniFile, CommentsBlankLinesAndLinesWithoutEqualsAreSkipped) {
  CIniFile ini;
  ASSERT_TRUE(ini.ParseText(u"; c\r\n# c\r\n\r\n[s]\r\nno equals here\r\n  k=v\r\n"));
  EXPECT_EQ(ini.GetValue(u"s", u"k"), u"v");  // the CR before the line feed goes with the break
}

// A repeated key within one section makes ParseText return false, yet sections a and b keep the
// values already read. The same key in two different sections is accepted.
TEST(IniFile, RepeatedKeyFailsButSectionsReadSoFarStay) {
  CIniFile ini;
  EXPECT_FALSE(ini.ParseText(u"[a]\nk=1\n[b]\nk=2\nk=3\n"));
  EXPECT_EQ(ini.GetValue(u"a", u"k"), u"1");
  EXPECT_EQ(ini.GetValue(u"b", u"k"), u"2");
  EXPECT_TRUE(ini.ParseText(u"[a]\nk=1\n[b]\nk=1\n"));
}

TEST(IniFile, KeyBeforeAnySectionFails) {
  CIniFile ini;
  EXPECT_FALSE(ini.ParseText(u"k=1\n[s]\n"));
}

// Lookups match case exactly. A missing key reads as kMissingKeyMarker from GetValue and as 0 from
// GetInt.
TEST(IniFile, NamesAreCaseSensitiveAndMissingKeysReadAsTheMarker) {
  CIniFile ini;
  ASSERT_TRUE(ini.ParseText(u"[S]\nKey=5\n"));
  EXPECT_EQ(ini.GetSection(u"s"), nullptr);
  EXPECT_EQ(ini.GetValue(u"S", u"key"), kMissingKeyMarker);
  EXPECT_EQ(ini.GetInt(ini.GetSection(u"S"), u"key"), 0);
  EXPECT_EQ(ini.GetInt(ini.GetSection(u"S"), u"Key"), 5);
}

// After trimming, only the exact text "1" is true; "true", "2", "01" and a missing key are all
// false.
TEST(IniFile, BooleansAreTrueOnlyForTheDigitOne) {
  CIniFile ini;
  ASSERT_TRUE(ini.ParseText(u"[s]\na= 1 \nb=true\nc=2\nd=01\n"));
  const CIniSection* s = ini.GetSection(u"s");
  EXPECT_TRUE(ini.GetBool(s, u"a"));
  EXPECT_FALSE(ini.GetBool(s, u"b"));
  EXPECT_FALSE(ini.GetBool(s, u"c"));
  EXPECT_FALSE(ini.GetBool(s, u"d"));
  EXPECT_FALSE(ini.GetBool(s, u"missing"));
}

// Blanks are trimmed and a leading sign is read, and the digits stop at the first other character.
// No digits give 0, and 99999999999 clamps to INT32_MAX.
TEST(IniFile, IntegersParseLeadingDigitsOnly) {
  CIniFile ini;
  ASSERT_TRUE(ini.ParseText(u"[s]\na= -1 \nb=12abc\nc=abc\nd=99999999999\n"));
  const CIniSection* s = ini.GetSection(u"s");
  EXPECT_EQ(ini.GetInt(s, u"a"), -1);
  EXPECT_EQ(ini.GetInt(s, u"b"), 12);
  EXPECT_EQ(ini.GetInt(s, u"c"), 0);
  EXPECT_EQ(ini.GetInt(s, u"d"), INT32_MAX);
}

struct EncodingCase {
  const char* name;
  std::string bytes;
  bool ok;
  const char16_t* value;
};

// FF FE selects UTF-16LE and EF BB BF selects UTF-8, while FE FF is refused. Without a mark the
// bytes decode as UTF-8 here. A single byte loads successfully, while empty input fails.
TEST(IniFile, EncodingIsDetectedFromTheByteOrderMark) {
  const EncodingCase cases[] = {
      {"utf16le", std::string("\xFF\xFE[\0s\0]\0\n\0k\0=\0\xE9\0", 16), true, u"\u00e9"},
      {"utf16be refused", std::string("\xFE\xFF\0[\0s\0]", 8), false, nullptr},
      {"utf8 bom", "\xEF\xBB\xBF[s]\nk=\xC3\xA9", true, u"\u00e9"},
      {"ansi (utf-8 here)", "[s]\nk=\xC3\xA9", true, u"\u00e9"},
      {"one byte", "x", true, nullptr},
      {"empty", "", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CIniFile ini;
    EXPECT_EQ(ini.LoadBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.ok);
    // Cases with no expected value, such as the one-byte input, skip the lookup.
    if (c.value) {
      EXPECT_EQ(ini.GetValue(u"s", u"k"), c.value);
    }
  }
}

}  // namespace
}  // namespace r7k
