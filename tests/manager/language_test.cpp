// The manager's language table, its shipped file and the message boxes' texts and widths.
#include <gtest/gtest.h>

#include <fstream>

#include "manager/model/language_table.h"
#include "manager/model/message_box.h"
#include "manager/model/text_ids.h"
#include "support/test_support.h"

namespace r7k::test {
namespace {
using namespace r7k::manager;

// The three bytes of the UTF-8 byte-order mark, put before a file's text to see how the reader
// treats them.
const std::string kBom = "\xEF\xBB\xBF";

// Each case parses one text into a fresh table and asks for one id. The cases show the reader: the
// key runs up to the first '=' and neither side is trimmed, the first of two equal keys wins,
// section headers and lines starting with '#' or ';' add nothing, CR, LF or CRLF end a line, a
// line needs at least three characters, escapes stay as typed, and without the mark the first
// three characters are dropped anyway, cutting the first key.
TEST(LanguageTable, ReadsTheFileAsItsLenientReaderDoes) {
  struct Case {
    const char* name;
    std::string bytes;
    int id;              // the id of the text asked for; the lines carry it in decimal
    std::string expect;  // "-" for the default
  };
  const Case cases[] = {
      {"value", kBom + "1010=X\n", text::kTitle, "X"},
      {"no byte-order mark loses three characters", "1010=X\n9107=Y\n", text::kTokenNotFound, "Y"},
      {"no byte-order mark: the first key is cut", "1010=X\n", text::kTitle, "-"},
      {"blank before '=' is another key", kBom + "1010 =X\n", text::kTitle, "-"},
      {"nothing trimmed", kBom + "1010= X \n", text::kTitle, " X "},
      {"first value wins", kBom + "1010=A\n1010=B\n", text::kTitle, "A"},
      {"every section enters the table", kBom + "[settings]\n2500=S\n[Other]\n2501=T\n", text::kCertificates, "T"},
      {"CR", kBom + "1=a\r2500=b\r", text::kConfiguration, "b"},
      {"CRLF", kBom + "1=a\r\n2500=b\r\n", text::kConfiguration, "b"},
      {"no final line break", kBom + "2500=b", text::kConfiguration, "b"},
      {"a line of three characters", kBom + "7=a\n", 7, "a"},
      {"a line of two characters is skipped", kBom + "7=\n", 7, "-"},
      {"comments", kBom + "#2500=a\n;2501=b\n", text::kConfiguration, "-"},
      {"no '='", kBom + "2500 b\n", text::kConfiguration, "-"},
      {"value with '='", kBom + "2500=a=b\n", text::kConfiguration, "a=b"},
      {"no unescaping", kBom + "5039=\\nX\n", text::kLastChance, "\\nX"},
      {"UTF-8 text", kBom + "2500=Конфигурация\n", text::kConfiguration, "Конфигурация"},
  };
  for (const auto& c : cases) {
    CLanguageTable table;
    table.Parse(c.bytes);
    EXPECT_EQ(table.Lookup(c.id, "-"), c.expect) << c.name;
  }
}

// ScopedRoot puts the program files folder under a temporary root, so the default path has no
// file: loading fails, the table stays unloaded and lookups return the given default.
TEST(LanguageTable, AMissingFileGivesTheDefaults) {
  ScopedRoot root;
  CLanguageTable table;
  EXPECT_FALSE(table.Load(CLanguageTable::DefaultPath()));
  EXPECT_FALSE(table.loaded());
  EXPECT_EQ(table.Lookup(text::kTitle, "Brisca R7K Manager"), "Brisca R7K Manager");
  EXPECT_EQ(CLanguageTable::DefaultPath(),
            root.path() / "programfiles" / "Halvorn" / "Brisca_R7K" / "lang" / "r7kmgr_1033.lng");
}

// Only an id's first default text is checked; texts holding a line break cannot come back through
// the line reader, so they must be missing from the file.
TEST(LanguageTable, TheShippedFileHoldsEveryTextWithItsDefault) {
  CLanguageTable table;
  ASSERT_TRUE(table.Load(SourceDir() / "resources" / "lang" / "r7kmgr_1033.lng"));
  std::vector<int> seen;
  for (const auto& t : kTextDefaults) {
    if (std::find(seen.begin(), seen.end(), t.id) != seen.end()) continue;  // one text per id
    seen.push_back(t.id);
    if (t.text.find('\n') != std::string_view::npos) {
      EXPECT_EQ(table.Lookup(t.id, "-"), "-") << t.id;  // the reader cannot carry a line break
      continue;
    }
    EXPECT_EQ(table.Lookup(t.id, "-"), t.text) << t.id;
  }
  EXPECT_EQ(table.size(), seen.size() - 1);
}

// Widths step at 31, 50 and 70 characters: up to 30 gives 320, 31 to 49 gives 330, 50 to 69 gives
// 400, and from 70 on 510 is the cap.
TEST(MessageBoxes, WidthFollowsTheTextLength) {
  struct Case {
    size_t length;
    int width;
  };
  const Case cases[] = {{0, 320},  {30, 320}, {31, 330}, {49, 330},  {50, 400},
                        {69, 400}, {70, 510}, {99, 510}, {100, 510}, {400, 510}};
  for (const auto& c : cases) EXPECT_EQ(MessageBoxWidth(c.length), c.width) << c.length;
}

class RecordingSink : public MessageSink {
 public:
  int Show(const MessageRequest& r) override {
    shown.push_back(r);
    return answer;
  }
  std::vector<MessageRequest> shown;
  int answer = 1;
};

// The library-failed text has 34 characters, which falls in 31..49, so its box is 330 wide. With
// g_messageVariant at 1 the first ShowInfo shows the last-chance text at its own width in place of
// its text and puts the variant back to 0, so the second ShowInfo shows its own text; four
// requests reach the sink.
TEST(MessageBoxes, HelpersRunTheirKindAndTheVariantShowsTheLastChanceOnce) {
  RecordingSink sink;
  MessageSink* previous = SetMessageSink(&sink);
  EXPECT_EQ(CMessageBoxHelper::ShowError(text::kLibraryFailed, "Initialize PKCS#11 library failed!"), 0);
  sink.answer = 0;
  CMessageBoxHelper::Ask(text::kYes, "Yes?");
  EXPECT_EQ(CMessageBoxHelper::Answer(), 0);
  sink.answer = 1;
  g_messageVariant = 1;
  CMessageBoxHelper::ShowInfo(text::kUserPinInvalid, "Invalid User PIN!Please check your input and try again.");
  EXPECT_EQ(CMessageBoxHelper::Answer(), 1);
  CMessageBoxHelper::ShowInfo(text::kUserPinInvalid, "Invalid User PIN!Please check your input and try again.");
  // The previous sink is restored before the assertions, so a failing one does not leave the
  // recording sink installed.
  SetMessageSink(previous);
  ASSERT_EQ(sink.shown.size(), 4u);
  EXPECT_EQ(sink.shown[0].kind, MessageKind::Error);
  EXPECT_EQ(sink.shown[0].id, text::kLibraryFailed);
  EXPECT_EQ(sink.shown[0].width, 330);
  EXPECT_EQ(sink.shown[1].kind, MessageKind::Choose);
  EXPECT_EQ(sink.shown[2].text, DefaultText(text::kLastChance));
  EXPECT_EQ(sink.shown[2].width, kLastChanceWidth);
  EXPECT_EQ(sink.shown[3].text, "Invalid User PIN!Please check your input and try again.");
  EXPECT_EQ(g_messageVariant, 0);
  EXPECT_EQ(MessageCaption(MessageKind::Warning), "Brisca R7K - Warning");
}

}  // namespace
}  // namespace r7k::test
