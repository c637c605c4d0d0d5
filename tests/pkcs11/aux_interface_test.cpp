// The token initialisation record: its fixed layout and the records that are refused.
#include <gtest/gtest.h>

#include <vector>

#include "pkcs11/aux_interface.h"

namespace r7k {
namespace {

// Each field gets a distinct value so that it can be found in the packed bytes. The 13-byte label
// and the 8- and 12-byte PINs are shorter than their fields.
TokenInitRecord Sample() {
  TokenInitRecord r;
  r.label = "Virtual token";
  r.containers = 2;
  r.flagByte = 7;
  r.publicAreaSize = 0x1234;
  r.privateAreaSize = 0x0800;
  r.idleTimeoutMs = 60000;
  r.storeType = 0x20001;
  r.soTries = 5;
  r.userTries = 3;
  r.soPin = "87654321";
  r.userPin = "123456789012";
  return r;
}

// Packs the sample and checks fields at fixed offsets, then unpacks the bytes and compares every
// field, so packing and unpacking must agree on the layout.
TEST(InitRecord, LayoutIsFixed) {
  std::vector<uint8_t> bytes(kInitRecordSize);
  ASSERT_TRUE(PackInitRecord(Sample(), bytes.data()));
  // The version 0x0101 takes bytes 0 and 1 and the label starts at byte 2. The 13 bytes of
  // "Virtual token" end at byte 14, so byte 15 is the NUL after the label.
  EXPECT_EQ(bytes[0], 0x01);  // the version is big-endian
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(std::string(bytes.begin() + 2, bytes.begin() + 15), "Virtual token");
  EXPECT_EQ(bytes[15], 0);
  EXPECT_EQ(bytes[34], 2);
  EXPECT_EQ(bytes[35], 7);
  EXPECT_EQ(bytes[36], 0x34);  // little-endian sizes
  EXPECT_EQ(bytes[37], 0x12);
  EXPECT_EQ(bytes[44], 0x60);  // 60000 = 0xEA60
  EXPECT_EQ(bytes[45], 0xEA);
  // storeType 0x20001 is stored little-endian over bytes 48 to 51, which puts 01 at byte 48 and 02
  // at byte 50.
  EXPECT_EQ(bytes[48], 0x01);
  EXPECT_EQ(bytes[50], 0x02);
  EXPECT_EQ(bytes[52], 5);
  EXPECT_EQ(bytes[53], 3);
  // Bytes 54 and 55 hold the PIN lengths, 8 and 12. The SO PIN field runs from byte 56 to byte 71,
  // and the user PIN field begins at byte 72.
  EXPECT_EQ(bytes[54], 8);
  EXPECT_EQ(bytes[55], 12);
  EXPECT_EQ(std::string(bytes.begin() + 56, bytes.begin() + 64), "87654321");
  EXPECT_EQ(std::string(bytes.begin() + 72, bytes.begin() + 84), "123456789012");

  TokenInitRecord back;
  ASSERT_EQ(UnpackInitRecord(bytes.data(), bytes.size(), back), CKR_OK);
  const TokenInitRecord want = Sample();
  EXPECT_EQ(back.label, want.label);
  EXPECT_EQ(back.containers, want.containers);
  EXPECT_EQ(back.flagByte, want.flagByte);
  EXPECT_EQ(back.publicAreaSize, want.publicAreaSize);
  EXPECT_EQ(back.privateAreaSize, want.privateAreaSize);
  EXPECT_EQ(back.idleTimeoutMs, want.idleTimeoutMs);
  EXPECT_EQ(back.storeType, want.storeType);
  EXPECT_EQ(back.soTries, want.soTries);
  EXPECT_EQ(back.userTries, want.userTries);
  EXPECT_EQ(back.soPin, want.soPin);
  EXPECT_EQ(back.userPin, want.userPin);
}

// Each case copies a good record and changes one byte or the length passed, and expects
// CKR_ARGUMENTS_BAD. For example, 17 at byte 54 exceeds the 16-byte SO PIN field.
TEST(InitRecord, RefusedRecords) {
  std::vector<uint8_t> good(kInitRecordSize);
  ASSERT_TRUE(PackInitRecord(Sample(), good.data()));
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    size_t length;
  } cases[] = {
      {"version 01 00", 1, 0x00, kInitRecordSize},
      {"version 00 FF", 0, 0x00, kInitRecordSize},
      {"short record", 0, 0x01, kInitRecordSize - 1},
      {"SO PIN longer than its field", 54, 17, kInitRecordSize},
      {"user PIN longer than its field", 55, 200, kInitRecordSize},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    bytes[c.at] = c.value;
    TokenInitRecord r;
    EXPECT_EQ(UnpackInitRecord(bytes.data(), c.length, r), CKR_ARGUMENTS_BAD) << c.name;
  }
  TokenInitRecord r;
  EXPECT_EQ(UnpackInitRecord(nullptr, kInitRecordSize, r), CKR_ARGUMENTS_BAD);
  // A later version with a longer record is read as far as this layout goes.
  std::vector<uint8_t> later = good;
  later[1] = 0x02;
  // The 20 trailing 0xEE bytes past kInitRecordSize are ignored, and the version 0x0102 is still
  // read back.
  later.resize(kInitRecordSize + 20, 0xEE);
  ASSERT_EQ(UnpackInitRecord(later.data(), later.size(), r), CKR_OK);
  EXPECT_EQ(r.version, 0x0102);
  // A label of exactly 32 bytes has no NUL.
  TokenInitRecord full = Sample();
  full.label = std::string(32, 'L');
  std::vector<uint8_t> bytes(kInitRecordSize);
  ASSERT_TRUE(PackInitRecord(full, bytes.data()));
  ASSERT_EQ(UnpackInitRecord(bytes.data(), bytes.size(), r), CKR_OK);
  EXPECT_EQ(r.label, std::string(32, 'L'));
  // The label field spans bytes 2 to 33, so it holds 32 bytes, and a 33-byte label makes packing
  // fail.
  full.label = std::string(33, 'L');
  EXPECT_FALSE(PackInitRecord(full, bytes.data()));
}

}  // namespace
}  // namespace r7k
