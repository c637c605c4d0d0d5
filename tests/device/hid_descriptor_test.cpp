// Report lengths of a real device come from its report descriptor.
#include <gtest/gtest.h>

#include <vector>

#include "platform/hid_device.h"

using r7k::platform::HidReportLengths;
using r7k::platform::ParseHidReportLengths;

// Each case gives a descriptor and the expected result. As the first case shows, each length comes
// out one above the data size, 64 bytes giving 65, because the count includes the id byte. Only
// the two-ids case expects numbered to be true.
TEST(HidDescriptor, LengthsIncludeTheIdByteAndTakeTheLargestReport) {
  struct Case {
    const char* what;
    std::vector<uint8_t> descriptor;
    bool ok;
    HidReportLengths lengths;
    bool numbered;
  };
  const std::vector<Case> cases = {
      {"token: 64-byte input, output and feature",
       {0x06, 0xA0, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x15, 0x00, 0x26, 0xFF,
        0x00, 0x09, 0x01, 0x81, 0x02, 0x09, 0x02, 0x91, 0x02, 0x09, 0x03, 0xB1, 0x02, 0xC0},
       true,
       {65, 65, 65},
       false},
      {"feature only, two ids, the larger counts",
       {0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0xB1, 0x02, 0x85, 0x02, 0x95, 0x20, 0xB1, 0x02},
       true,
       {0, 0, 33},
       true},
      {"bits rounded up, push and pop",
       {0x75, 0x01, 0x95, 0x03, 0xA4, 0x75, 0x08, 0x95, 0x02, 0xB4, 0x81, 0x02},
       true,
       {2, 0, 0},
       false},
      {"item cut short", {0x75, 0x08, 0x96, 0x40}, false, {}, false},
      {"pop without push", {0xB4}, false, {}, false},
      {"long item cut short", {0xFE, 0x10, 0x01, 0x00}, false, {}, false},
  };
  for (const Case& c : cases) {
    HidReportLengths l;
    bool numbered = false;
    ASSERT_EQ(ParseHidReportLengths(c.descriptor.data(), c.descriptor.size(), l, numbered), c.ok) << c.what;
    // A refused descriptor leaves l and numbered unchecked, so the cut-short and pop-without-push
    // cases only need ParseHidReportLengths to return false.
    if (!c.ok) continue;
    EXPECT_EQ(l.input, c.lengths.input) << c.what;
    EXPECT_EQ(l.output, c.lengths.output) << c.what;
    EXPECT_EQ(l.feature, c.lengths.feature) << c.what;
    EXPECT_EQ(numbered, c.numbered) << c.what;
  }
}
