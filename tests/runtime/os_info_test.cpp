/*
 * Checks COsInfo against injected version facts. The static Classify turns a version record and an
 * optional product-type string into a kind number, a display name and a version text. Instances
 * built from an OsFactsSource answer the kind questions and the 64-bit and remote-session queries.
 * COsInfo::Process follows whatever source ScopedOsFacts has put in use, and falls back to default
 * facts that classify as kind 12.
 */
#include <gtest/gtest.h>

#include "os_facts_fake.h"
#include "platform/text.h"
#include "runtime/os_info.h"

namespace r7k {
namespace {

using platform::kPlatformNt;
using platform::kPlatformWin32s;
using platform::kPlatformWindows;
using test::Record;

TEST(OsInfo, ClassifiesVersionRecords) {
  struct Case {
    std::optional<platform::OsVersionRecord> record;
    std::optional<std::u16string> productType;
    int kind;
    std::u16string name;
    std::u16string text;
  } cases[] = {
      {std::nullopt, std::nullopt, 0, u"Unknown", u""},
      {Record(kPlatformWin32s, 3, 10), std::nullopt, 1, u"Microsoft Win32s", u""},
      {Record(kPlatformWindows, 4, 0, u" A", 0x04000395), std::nullopt, 3, u"Microsoft Windows 95",
       u"Version 4.0 Build 917  A"},
      {Record(kPlatformWindows, 4, 0, u" B"), std::nullopt, 4, u"Microsoft Windows 95 OSR2", u"Version 4.0 Build 0  B"},
      {Record(kPlatformWindows, 4, 0, u" C"), std::nullopt, 4, u"Microsoft Windows 95 OSR2", u"Version 4.0 Build 0  C"},
      {Record(kPlatformWindows, 4, 10, u"", 1998), std::nullopt, 5, u"Microsoft Windows 98",
       u"Version 4.10 Build 1998 "},
      {Record(kPlatformWindows, 4, 10, u" A", 2222), std::nullopt, 6, u"Microsoft Windows 98 SE",
       u"Version 4.10 Build 2222  A"},
      {Record(kPlatformWindows, 4, 90, u" ", 3000), std::nullopt, 7, u"Microsoft Windows Me",
       u"Version 4.90 Build 3000  "},
      {Record(kPlatformNt, 4, 0, u"Service Pack 6", 1381, false), u"lanmanNT", 2, u"Microsoft Windows NT Server",
       u"Version 4.0 Service Pack 6 (Build 1381)"},
      {Record(kPlatformNt, 4, 0, u"", 1381, false), u"WinNT", 2, u"Microsoft Windows NT Professional",
       u"Version 4.0  (Build 1381)"},
      {Record(kPlatformNt, 5, 0, u"", 2195, false), u"ServerNT", 8, u"Microsoft Windows 2000 Advanced Server",
       u"Version 5.0  (Build 2195)"},
      {Record(kPlatformNt, 5, 0, u"", 2195, false), std::nullopt, 8, u"Microsoft Windows 2000",
       u"Version 5.0  (Build 2195)"},
      {Record(kPlatformNt, 5, 1, u"Service Pack 3", 0x0A280A28, true, 1, 0x0200), std::nullopt, 9,
       u"Microsoft Windows XP Personal", u"Version 5.1 Service Pack 3 (Build 2600)"},
      {Record(kPlatformNt, 5, 1, u"", 2600), u"SERVERNT", 9, u"Microsoft Windows XP Professional",
       u"Version 5.1  (Build 2600)"},
      {Record(kPlatformNt, 5, 2, u"", 3790, true, 3, 0x0080), std::nullopt, 10,
       u"Microsoft Windows Server 2003 DataCenter Server", u"Version 5.2  (Build 3790)"},
      {Record(kPlatformNt, 5, 3, u"", 1, true, 3, 0x0002), std::nullopt, 10,
       u"Microsoft Windows Server 2003 Advanced Server", u"Version 5.3  (Build 1)"},
      {Record(kPlatformNt, 6, 0, u"", 6002, true, 3), std::nullopt, 11, u"Microsoft Windows Vista Server",
       u"Version 6.0  (Build 6002)"},
      {Record(kPlatformNt, 6, 0, u"", 6002, true, 2), std::nullopt, 11, u"Microsoft Windows Vista",
       u"Version 6.0  (Build 6002)"},
      {Record(kPlatformNt, 6, 1, u"", 7601), std::nullopt, 12, u"Microsoft Windows seven Professional",
       u"Version 6.1  (Build 7601)"},
      {Record(kPlatformNt, 6, 2, u"", 9200), std::nullopt, 12,
       u"Unknown Windows version, but above Windows 7 Professional", u"Version 6.2  (Build 9200)"},
      {Record(kPlatformNt, 10, 0, u"", 19045), std::nullopt, 12,
       u"Unknown Windows version, but above Windows 7 Professional", u"Version 10.0  (Build 19045)"},
      {Record(3, 1, 0), std::nullopt, 0, u"Unknown", u""},
  };
  // On the 9x platform the text is "Version M.m Build B", then a blank, then csd, so csd " A"
  // yields two blanks. On NT, csd sits between "Version M.m " and " (Build B)", so an empty csd
  // leaves two blanks. Only the low 16 bits of the build show: 0x04000395 prints 917 and
  // 0x0A280A28 prints 2600.
  for (const auto& c : cases) {
    COsClassification k = COsInfo::Classify(c.record, c.productType);
    EXPECT_EQ(k.kind, c.kind) << platform::Utf8(c.name);
    EXPECT_EQ(k.name, c.name);
    EXPECT_EQ(k.versionText, c.text) << platform::Utf8(c.name);
  }
}

// cases and records are parallel arrays indexed together, so both must keep the same length and
// order; each record goes to its own FakeOsFacts and COsInfo.
TEST(OsInfo, AnswersTheKindQuestions) {
  struct Case {
    int kind;
    bool win9x, win98, nt4, w2000, vista, vistaOrLater;
  } cases[] = {
      {0, false, false, false, false, false, false}, {2, false, false, true, false, false, false},
      {3, true, false, false, false, false, false},  {5, true, true, false, false, false, false},
      {6, true, false, false, false, false, false},  {7, true, false, false, false, false, false},
      {8, false, false, false, true, false, false},  {9, false, false, false, false, false, false},
      {11, false, false, false, false, true, true},  {12, false, false, false, false, false, true},
  };
  const platform::OsVersionRecord records[] = {
      Record(3, 0, 0),
      Record(kPlatformNt, 4, 0),
      Record(kPlatformWindows, 4, 0),
      Record(kPlatformWindows, 4, 10),
      Record(kPlatformWindows, 4, 10, u" A"),
      Record(kPlatformWindows, 4, 90),
      Record(kPlatformNt, 5, 0),
      Record(kPlatformNt, 5, 1),
      Record(kPlatformNt, 6, 0),
      Record(kPlatformNt, 6, 1),
  };
  // Kind 6 is not IsWin98, and kind 9 answers false to every question here; only IsVistaOrLater
  // covers both 11 and 12.
  for (size_t i = 0; i < std::size(cases); ++i) {
    test::FakeOsFacts facts;
    facts.version = records[i];
    COsInfo os(facts);
    const Case& c = cases[i];
    EXPECT_EQ(os.GetKind(), c.kind);
    EXPECT_EQ(os.IsWin9x(), c.win9x) << c.kind;
    EXPECT_EQ(os.IsWin98(), c.win98) << c.kind;
    EXPECT_EQ(os.IsNt4(), c.nt4) << c.kind;
    EXPECT_EQ(os.IsWin2000(), c.w2000) << c.kind;
    EXPECT_EQ(os.IsVista(), c.vista) << c.kind;
    EXPECT_EQ(os.IsVistaOrLater(), c.vistaOrLater) << c.kind;
  }
}

// A source without a version record makes Is64Bit and IsRemoteSession false even when native64 and
// remote are true; once a record is present, they report those fields.
TEST(OsInfo, UnknownVersionDeterminesNothingElse) {
  test::FakeOsFacts facts;
  facts.native64 = true;
  facts.remote = true;
  COsInfo unknown(facts);
  EXPECT_EQ(unknown.GetKind(), 0);
  EXPECT_FALSE(unknown.Is64Bit());
  EXPECT_FALSE(unknown.IsRemoteSession());
  facts.version = Record(kPlatformNt, 5, 1);
  COsInfo xp(facts);
  EXPECT_TRUE(xp.Is64Bit());
  EXPECT_TRUE(xp.IsRemoteSession());
  facts.remote = false;  // a console session
  // A new COsInfo is built after the change, so the check holds whether an instance reads its
  // facts once or on each call.
  EXPECT_FALSE(COsInfo(facts).IsRemoteSession());
}

// With no source injected, the default facts give kind 12 and a Process that is not of the 9x
// family.
TEST(OsInfo, DefaultFactsDescribeACurrentSystemAndInjectionReplacesThem) {
  COsInfo current;
  EXPECT_EQ(current.GetKind(), 12);
  EXPECT_TRUE(current.IsVistaOrLater());
  EXPECT_FALSE(COsInfo::Process().IsWin9x());
  test::FakeOsFacts facts;
  facts.version = Record(kPlatformWindows, 4, 10);
  {
    // While use lives, Process answers from facts; once it ends, the defaults answer again, as the
    // final check shows.
    test::ScopedOsFacts use(&facts);
    EXPECT_TRUE(COsInfo::Process().IsWin98());
  }
  EXPECT_EQ(COsInfo::Process().GetKind(), 12);
}

}  // namespace
}  // namespace r7k
