// Command serialisation, secure messaging, the send path and the PIN status mapping.
#include "test_apdu_support.h"

#include "device/apdu_commands.h"

using namespace r7k;
using namespace r7k::test;

namespace {

// Builds into a buffer of capacity bytes, passing the capacity in len and trimming the buffer to
// the length BuildApdu writes back. Any result but CKR_OK yields an empty vector, so the reason
// shows only through rv. Every build uses the support file's kChallenge.
Bytes Build(const CApdu& apdu, const Bytes& key = {}, uint8_t mode = kSmNone, CK_RV* rv = nullptr,
            size_t capacity = kMaxCommandLength) {
  Bytes buf(capacity, 0xEE);
  size_t len = capacity;
  // An empty key goes in as a null pointer, which is how the "no key" case reaches BuildApdu.
  CK_RV r = BuildApdu(apdu, buf.data(), len, key.empty() ? nullptr : key.data(), static_cast<uint8_t>(key.size()),
                      kChallenge.data(), mode);
  if (rv) *rv = r;
  if (r != CKR_OK) return {};
  buf.resize(len);
  return buf;
}

const Bytes kKey8(kBlankTokenKey, kBlankTokenKey + 8);
const Bytes kKey16(kMfKey, kMfKey + 16);
const Bytes kAppKey(kApplicationKey, kApplicationKey + 16);

}  // namespace

// Worked: Lc 300 does not fit one byte, so it becomes 00 01 2C and the total is 4 + 3 + 300 = 307.
// Le 256 becomes 00 01 00, and Lc 0 with Le 0 still ends in a single 00.
TEST(ApduSerialisation, ShortAndExtendedLengths) {
  struct Case {
    uint32_t lc, le;
    Bytes expectedAfterData;
    Bytes expectedBeforeData;
    size_t total;
  };
  const Case cases[] = {
      {0, 0, Hex("00"), {}, 5},  // neither: header and 00
      {3, 0, {}, Hex("03"), 8},
      {0, 16, Hex("10"), {}, 5},
      {255, 255, Hex("FF"), Hex("FF"), 4 + 1 + 255 + 1},
      {300, 0, {}, Hex("00 01 2C"), 4 + 3 + 300},
      {0, 256, Hex("00 01 00"), {}, 7},
      {0, 4096, Hex("00 10 00"), {}, 7},
      {192, 256, Hex("00 01 00"), Hex("C0"), 4 + 1 + 192 + 3},  // short Lc with a long Le
      {4092, 256, Hex("00 01 00"), Hex("00 0F FC"), 4102},      // fills the buffer exactly
  };
  for (const auto& c : cases) {
    Bytes data = Sequence(c.lc);
    // The class 0x180 is wider than a byte, and only its low byte 80 is expected in the header.
    Bytes cmd = Build(CApdu(0x180, 0x2A, 0x86, 0x80, c.lc, data.data(), c.le));
    ASSERT_EQ(cmd.size(), c.total) << c.lc << "/" << c.le;
    EXPECT_EQ(ToHex(Bytes(cmd.begin(), cmd.begin() + 4)), "80 2A 86 80");  // low bytes only
    Bytes expected = Cat({Hex("80 2A 86 80"), c.expectedBeforeData, data, c.expectedAfterData});
    EXPECT_EQ(ToHex(cmd), ToHex(expected));
  }
}

// Worked for "capacity": Lc 16 with no Le needs 4 + 1 + 16 = 21 bytes, one more than the 20
// offered. The last case's Le of 0x10000 needs 17 bits.
TEST(ApduSerialisation, RefusesWhatCannotBeBuilt) {
  Bytes data = Sequence(16);
  struct Case {
    const char* what;
    CApdu apdu;
    Bytes key;
    uint8_t mode;
    size_t capacity;
  };
  CApdu noData(0x00, 0xA4, 0, 0, 2, nullptr, 0);  // Lc without data
  const Case cases[] = {
      {"mode 3", CApdu(0x84, 0xE0, 0, 0, 4, data.data(), 0), kKey8, 3, kMaxCommandLength},
      {"12-byte key", CApdu(0x84, 0xE0, 0, 0, 4, data.data(), 0), Bytes(12, 1), kSmMac, kMaxCommandLength},
      {"no key", CApdu(0x84, 0xE0, 0, 0, 4, data.data(), 0), {}, kSmMac, kMaxCommandLength},
      {"Lc without data", noData, {}, kSmNone, kMaxCommandLength},
      {"capacity", CApdu(0x00, 0xD6, 0, 0, 16, data.data(), 0), {}, kSmNone, 20},
      {"Lc above 16 bits", CApdu(0x00, 0xD6, 0, 0, 0, nullptr, 0x10000), {}, kSmNone, kMaxCommandLength},
  };
  for (const auto& c : cases) {
    CK_RV rv = 0;
    Build(c.apdu, c.key, c.mode, &rv, c.capacity);
    EXPECT_EQ(rv, CKR_ARGUMENTS_BAD) << c.what;
  }
}

// The table fixes the largest accepted Lc: 243 with MAC and a 16-byte key, 238 when encrypting
// with a 16-byte key, and 126 when encrypting with an 8-byte key. One more than each is refused.
// Accepted commands must match RefSecureCommand byte for byte.
TEST(ApduSecureMessaging, MatchesIndependentReferenceUpToTheLengthLimits) {
  struct Case {
    uint8_t mode;
    const Bytes* key;
    uint32_t lc;
    bool accepted;
  };
  const Case cases[] = {
      {kSmMac, &kKey8, 0, true},
      {kSmMac, &kKey8, 8, true},
      {kSmMac, &kKey16, 19, true},
      {kSmMac, &kKey16, 243, true},
      {kSmMac, &kKey16, 244, false},
      {kSmMac, &kKey8, 300, false},
      {kSmEncryptMac, &kKey16, 0, true},
      {kSmEncryptMac, &kKey16, 7, true},
      {kSmEncryptMac, &kKey8, 15, true},
      {kSmEncryptMac, &kKey16, 238, true},
      {kSmEncryptMac, &kKey16, 239, false},
      {kSmEncryptMac, &kKey8, 126, true},
      {kSmEncryptMac, &kKey8, 127, false},
  };
  for (const auto& c : cases) {
    Bytes data = Sequence(c.lc, 0x40);
    CK_RV rv = 0;
    Bytes cmd = Build(CApdu(0x84, 0xF4, 0x2A, 0x01, c.lc, data.data(), 0x10), *c.key, c.mode, &rv);
    SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " key " << c.key->size() << " Lc " << c.lc);
    if (!c.accepted) {
      EXPECT_EQ(rv, CKR_ARGUMENTS_BAD);
      continue;
    }
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(ToHex(cmd), ToHex(RefSecureCommand(Hex("84 F4 2A 01"), data, *c.key, c.mode)));
    EXPECT_LE(cmd.size(), 5u + 255u);
  }
}

// Worked from the cases: the format code's 4 data bytes go out with Lc 08, unchanged and followed
// by 4 more bytes, and its Le of 4 leaves no Le byte at the end. In mode 2, 7 data bytes become a
// body of 0x14 = 20 bytes.
TEST(ApduSecureMessaging, KnownAnswerCommands) {
  // Challenge 01..08 throughout.
  struct Case {
    const char* what;
    CApdu apdu;
    const Bytes* key;
    uint8_t mode;
    const char* expected;
  };
  Bytes ff = Hex("FF FF FF FF"), mf = Hex("3F 00");
  Bytes ef = Hex("2F 01 00 0F 00 80 00 C0 C0 10 10 10 10 10 10 10 10 00 00");
  Bytes seven = Hex("01 02 03 04 05 06 07");
  const Case cases[] = {
      {"format code", CApdu(0x84, 0xEC, 0x02, 0x00, 4, ff.data(), 4), &kKey8, kSmMac,
       "84 EC 02 00 08 FF FF FF FF 17 37 AA 32"},
      {"erase", CApdu(0x84, 0xEE, 0x00, 0x00, 2, mf.data(), 2), &kKey8, kSmMac, "84 EE 00 00 06 3F 00 47 DC D2 6B"},
      {"create EF", CApdu(0x84, 0xE0, 0x02, 0x00, 19, ef.data(), 0), &kKey16, kSmMac,
       "84 E0 02 00 17 2F 01 00 0F 00 80 00 C0 C0 10 10 10 10 10 10 10 10 00 00 E6 57 DA 1F"},
      {"no data", CApdu(0x84, 0xE0, 0x02, 0x00, 0, nullptr, 0), &kKey16, kSmMac, "84 E0 02 00 04 10 2F 9F 45"},
      {"mode 2, Lc 7", CApdu(0x84, 0xF4, 0x2A, 0x01, 7, seven.data(), 0), &kAppKey, kSmEncryptMac,
       "84 F4 2A 01 14 16 6C BF F9 B3 C6 79 A2 80 BD E9 B2 B3 9C 3F EA DB FE 8A C7"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(Build(c.apdu, *c.key, c.mode)), ToHex(Hex(c.expected))) << c.what;
}

// Per the cases, a lone fifth byte is accepted only as 00. One byte after the data is a short Le,
// and three bytes 00 hi lo are an extended one (00 01 00 = 0x100). Four trailing bytes, or an Lc
// of 5 over 2 data bytes, are refused.
TEST(ApduParse, CallerBuiltCommands) {
  struct Case {
    const char* in;
    bool ok;
    uint32_t lc, le;
  };
  const Case cases[] = {
      {"00 84 00 00", true, 0, 0},
      {"00 84 00 00 00", true, 0, 0},
      {"00 84 00 00 08", false, 0, 0},  // a non-zero fifth byte alone
      {"00 A4 00 00 02 3F 00", true, 2, 0},
      {"00 A4 00 00 02 3F 00 64", true, 2, 0x64},
      {"00 A4 00 00 02 3F 00 00 01 00", true, 2, 0x100},
      {"00 A4 00 00 02 3F 00 00 01 00 00", false, 0, 0},  // four trailing bytes
      {"00 A4 00 00 05 3F 00", false, 0, 0},              // data runs short
      {"80 2A 86 80", true, 0, 0},
      {"84", false, 0, 0},
  };
  for (const auto& c : cases) {
    Bytes b = Hex(c.in);
    CApdu apdu;
    EXPECT_EQ(ParseCommandApdu(b.data(), b.size(), apdu), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(apdu.m_lc, c.lc) << c.in;
      EXPECT_EQ(apdu.m_le, c.le) << c.in;
    }
  }
  // Extended Lc: 00 hi lo then the data.
  Bytes ext = Cat({Hex("00 D6 00 00 00 01 2C"), Sequence(300), Hex("00 10")});
  CApdu apdu;
  ASSERT_TRUE(ParseCommandApdu(ext.data(), ext.size(), apdu));
  EXPECT_EQ(apdu.m_lc, 300u);
  EXPECT_EQ(apdu.m_le, 0x10u);
  EXPECT_EQ(apdu.m_data, Sequence(300));
}

// Per the cases, 9000 clears the three user PIN bits, and 6983 leaves only the locked one set.
// 63Cn sets locked for n = 0, low and final-try for n = 1, and low alone above 1, clearing the
// others each time. Any other word leaves the flags alone. With so set, the SO bits change instead
// and the user bits stay.
TEST(ApduPinStatus, StatusWordsMapToResultsAndFlags) {
  constexpr uint32_t kOther = 0x1;  // a token flag outside the PIN bits
  constexpr uint32_t kLow = CKF_USER_PIN_COUNT_LOW, kFinal = CKF_USER_PIN_FINAL_TRY, kLocked = CKF_USER_PIN_LOCKED;
  struct Case {
    uint16_t sw;
    bool so;
    uint32_t before;
    CK_RV rv;
    uint32_t after;
  };
  const Case cases[] = {
      {0x9000, false, kLow | kFinal | kLocked | kOther, CKR_OK, kOther},
      {0x6983, false, kLow | kFinal | kOther, CKR_PIN_LOCKED, kLocked | kOther},
      {0x63C0, false, kLow, CKR_PIN_INCORRECT, kLocked},
      {0x63C1, false, kLocked, CKR_PIN_INCORRECT, kLow | kFinal},
      {0x63C5, false, kLocked, CKR_PIN_INCORRECT, kLow},
      {0x63C5, false, kFinal, CKR_PIN_INCORRECT, kLow},  // a stale final-try mark does not survive
      {0x63CF, false, 0, CKR_PIN_INCORRECT, kLow},
      {0x6A88, false, kFinal | kOther, CKR_PIN_INCORRECT, kFinal | kOther},
      {kSwTransportFailed, false, kLow, CKR_DEVICE_ERROR, kLow},  // no answer: nothing is known of the PIN
      {kSwBuildFailed, true, 0, CKR_DEVICE_ERROR, 0},
      {0x63C1, true, kLow, CKR_PIN_INCORRECT, kLow | CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY},
      {0x6983, true, CKF_SO_PIN_COUNT_LOW, CKR_PIN_LOCKED, CKF_SO_PIN_LOCKED},
      {0x9000, true, kLocked | CKF_SO_PIN_LOCKED, CKR_OK, kLocked},
  };
  for (const auto& c : cases) {
    uint32_t flags = c.before;
    EXPECT_EQ(MapPinStatus(c.sw, c.so, flags), c.rv) << std::hex << c.sw;
    EXPECT_EQ(flags, c.after) << std::hex << c.sw << (c.so ? " SO" : " user");
  }
}

// The return is the status word. len gets the answer's length without the status word, 4 here,
// even when nothing can be copied.
TEST(ApduSendPath, TransmitRawSplitsTheStatusWordAndGuardsTheCallersBuffer) {
  ScriptedTransport t;
  CApduCommands cmd(t);
  const Bytes get = Hex("80 EA 00 00 08");
  t.Expect(get, Hex("01 02 03 04 90 00"));
  uint8_t small[2] = {0xEE, 0xEE};
  size_t len = sizeof small;
  EXPECT_EQ(cmd.TransmitRaw(get.data(), get.size(), small, &len, 1000), kSwAnswerTooLong);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(small[0], 0xEE);  // nothing copied

  t.Expect(get, Hex("01 02 03 04 6A 82"));
  len = 0;
  EXPECT_EQ(cmd.TransmitRaw(get.data(), get.size(), nullptr, &len, 1000), 0x6A82);
  EXPECT_EQ(len, 4u);

  // One byte cannot hold a status word, so it counts as a transport failure, the same as the
  // failed exchange below.
  t.Expect(get, Hex("90"));
  EXPECT_EQ(cmd.TransmitRaw(get.data(), get.size(), nullptr, nullptr, 1000), kSwTransportFailed);
  t.Fail();
  EXPECT_EQ(cmd.TransmitRaw(get.data(), get.size(), nullptr, nullptr, 1000), kSwTransportFailed);
  // m_timeouts holds each exchange's timeout, so the 1000 reached the transport unchanged.
  EXPECT_EQ(t.m_timeouts.back(), 1000u);
}

// With a MAC mode, SendApdu first sends kGetChallenge. A refused or short challenge ends the call
// before the command goes out. A key the build refuses ends the call after the challenge.
TEST(ApduSendPath, ChallengeFailuresAndBadKeys) {
  Bytes four = Hex("01 02 03 04");
  CApdu apdu(0x84, 0xEC, 0x02, 0x00, 4, four.data(), 0);
  {
    ScriptedTransport t;
    CApduCommands cmd(t);
    t.Expect(kGetChallenge, Hex("69 85"));
    EXPECT_EQ(cmd.SendApdu(apdu, nullptr, nullptr, kKey8.data(), 8, kSmMac, 1000), kSwTransportFailed);
    t.Expect(kGetChallenge, Hex("01 02 03 04 90 00"));  // a short challenge is no challenge
    EXPECT_EQ(cmd.SendApdu(apdu, nullptr, nullptr, kKey8.data(), 8, kSmMac, 1000), kSwTransportFailed);
    EXPECT_EQ(t.m_sent.size(), 2u);
  }
  {
    ScriptedTransport t;
    CApduCommands cmd(t);
    Bytes key12(12, 0x11);
    EXPECT_EQ(cmd.SendApdu(apdu, nullptr, nullptr, key12.data(), 12, kSmMac, 1000), kSwBuildFailed);
    ASSERT_EQ(t.m_sent.size(), 1u);  // only the challenge went out
    EXPECT_EQ(t.m_sent[0], kGetChallenge);
  }
}
