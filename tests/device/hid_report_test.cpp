// The report framing and the checks of answer reassembly.
#include <gtest/gtest.h>

#include <vector>

#include "device/hid_report.h"

using namespace r7k::device;

namespace {
// Builds a raw answer report. Byte 0 stays zero, total, offset and length go big-endian into bytes
// 1 to 6, and up to 58 fill bytes follow from byte 7. The cap keeps the fill inside the report
// even when the header announces more, as in the 59-byte case below. Total, offset and length all
// zero is the form the busy tests use.
std::vector<uint8_t> Report(uint16_t total, uint16_t offset, uint16_t length, uint8_t fill = 0xAB) {
  std::vector<uint8_t> r(kHidReportLength, 0);
  r[1] = total >> 8, r[2] = total & 0xFF, r[3] = offset >> 8, r[4] = offset & 0xFF;
  r[5] = length >> 8, r[6] = length & 0xFF;
  for (size_t i = 0; i < length && i < 58; ++i) r[7 + i] = fill;
  return r;
}
}  // namespace

// 21 bytes fit one report, so total and length are both 0x15 and offset is 0. Everything after the
// data must be zero, and building report index 1 must fail because only index 0 exists.
TEST(HidReport, VerifyCommandIsOneReportWithTheDocumentedBytes) {
  std::vector<uint8_t> cmd(21);
  for (size_t i = 0; i < cmd.size(); ++i) cmd[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(HidReportCount(cmd.size()), 1u);
  uint8_t r[kHidReportLength];
  ASSERT_TRUE(BuildHidReport(cmd.data(), cmd.size(), 0, r));
  const uint8_t head[] = {0x00, 0x00, 0x15, 0x00, 0x00, 0x00, 0x15};
  EXPECT_TRUE(std::equal(head, head + 7, r));
  EXPECT_TRUE(std::equal(cmd.begin(), cmd.end(), r + 7));
  EXPECT_TRUE(std::all_of(r + 7 + 21, r + kHidReportLength, [](uint8_t b) { return b == 0; }));
  EXPECT_FALSE(BuildHidReport(cmd.data(), cmd.size(), 1, r));
}

TEST(HidReport, TwoHundredByteCommandTakesFourReports) {
  std::vector<uint8_t> cmd(200, 0x5A);
  ASSERT_EQ(HidReportCount(200), 4u);
  // Each chunk carries 58 bytes, and 200 = 3 × 58 + 26. So the offsets step by 58, the fourth
  // chunk holds the last 26, and every header repeats total 0xC8, which is 200.
  const uint16_t offsets[] = {0, 58, 116, 174}, lengths[] = {58, 58, 58, 26};
  for (size_t i = 0; i < 4; ++i) {
    uint8_t r[kHidReportLength];
    ASSERT_TRUE(BuildHidReport(cmd.data(), cmd.size(), i, r));
    HidReportHeader h = ReadHidReportHeader(r);
    EXPECT_EQ(h.total, 0xC8);
    EXPECT_EQ(h.offset, offsets[i]);
    EXPECT_EQ(h.length, lengths[i]);
  }
}

TEST(HidReport, MessagesTooLongForTheLengthFieldsAreNotFramed) {
  std::vector<uint8_t> big(kHidMessageMax + 1);
  uint8_t r[kHidReportLength];
  EXPECT_FALSE(BuildHidReport(big.data(), big.size(), 0, r));
}

// Every malformed answer is refused before a byte lands outside what the sender announced.
TEST(HidReassembly, RefusesReportsThatDoNotContinueTheAnswer) {
  struct Case {
    const char* what;
    size_t capacity;
    std::vector<std::vector<uint8_t>> reports;
  };
  const std::vector<Case> cases = {
      {"total above the capacity", 100, {Report(101, 0, 58)}},
      {"chunk of 59 bytes", 200, {Report(100, 0, 59)}},
      {"chunk past the total", 200, {Report(100, 58, 58)}},
      {"first chunk not at offset 0", 200, {Report(100, 58, 42)}},
      {"gap between chunks", 200, {Report(120, 0, 58), Report(120, 60, 58)}},
      {"chunk sent twice", 200, {Report(120, 0, 58), Report(120, 0, 58)}},
      {"total changes", 200, {Report(120, 0, 58), Report(121, 58, 58)}},
      {"busy report inside an answer", 200, {Report(120, 0, 58), Report(0, 0, 0)}},
      {"empty chunk", 200, {Report(120, 0, 0)}},
  };
  for (const Case& c : cases) {
    // The 64 bytes past the capacity are filled with 0xEE as a guard, and the check after the
    // reports proves that none of them was written.
    std::vector<uint8_t> answer(c.capacity + 64, 0xEE);
    HidReassembler r(answer.data(), c.capacity);
    HidReassembler::Step last = HidReassembler::Step::kMore;
    for (const auto& rep : c.reports) last = r.Add(rep.data());
    EXPECT_EQ(last, HidReassembler::Step::kBad) << c.what;
    EXPECT_TRUE(std::all_of(answer.begin() + static_cast<long>(c.capacity), answer.end(), [](uint8_t b) {
      return b == 0xEE;
    })) << c.what;
  }
}

TEST(HidReassembly, BusyReportsBeforeTheAnswerAreSkipped) {
  std::vector<uint8_t> answer(64);
  HidReassembler r(answer.data(), answer.size());
  // A report with total, offset and length all zero counts as busy and does not start the answer,
  // so the two-byte answer that follows two of them still completes with Total 2.
  EXPECT_EQ(r.Add(Report(0, 0, 0).data()), HidReassembler::Step::kBusy);
  EXPECT_EQ(r.Add(Report(0, 0, 0).data()), HidReassembler::Step::kBusy);
  EXPECT_EQ(r.Add(Report(2, 0, 2, 0x90).data()), HidReassembler::Step::kComplete);
  EXPECT_EQ(r.Total(), 2u);
}
