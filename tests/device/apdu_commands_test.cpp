// The token commands: bytes on the wire, answer checks and the status-word mapping.
#include "test_apdu_support.h"

#include <openssl/evp.h>

#include "device/apdu_commands.h"

using namespace r7k;
using namespace r7k::test;

namespace {

// The application key as a vector, used to open secure commands the way the card would.
const Bytes kAppKey(kApplicationKey, kApplicationKey + 16);
// The success status word, appended to data answers or sent alone.
const Bytes k9000 = {0x90, 0x00};

// Builds a success answer: the data followed by 90 00.
Bytes Ok(const Bytes& data) { return Cat({data, k9000}); }

// Computes the reference PIN encoding independently of the code under test: the MD5 of the PIN
// with every 0xFF byte changed to 0xFE, always 16 bytes, whatever the PIN's length.
Bytes RefEncodePin(const std::string& pin) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(pin.data(), pin.size(), md, &n, EVP_md5(), nullptr);
  Bytes out(md, md + 16);
  for (auto& b : out)
    if (b == 0xFF) b = 0xFE;
  return out;
}

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Status words of every command, one table. Each row answers every command the operation sends
// with the same answer (GET CHALLENGE excepted).

TEST(ApduCommands, StatusWordMapping) {
  // A 512-byte buffer shared by all the operations below; each row uses it separately.
  uint8_t buf[512];
  size_t len = 0;
  uint32_t u32 = 0;
  uint8_t b = 0;
  // in128 is the 128-byte input for the private-key operation row.
  const Bytes four = Hex("01 02 03 04"), in128(128, 0x11);
  using Op = std::function<CK_RV(CApduCommands&)>;
  const Op random8 = [&](CApduCommands& c) { return c.GetRandom(buf, 8); };
  const Op byName = [&](CApduCommands& c) { return c.SelectByName(four.data(), 4); };
  const Op select = [&](CApduCommands& c) { return c.SelectFile(0xA001, &u32); };
  const Op serial = [&](CApduCommands& c) { return c.GetSerialNumber(buf); };
  const Op format = [&](CApduCommands& c) { return c.ReadFormatCode(buf); };
  const Op firmware = [&](CApduCommands& c) { return c.GetFirmwareVersion(buf); };
  const Op retry = [&](CApduCommands& c) { return c.GetPinRetryByte(0, b); };
  const Op vendor = [&](CApduCommands& c) { return c.WriteVendorRecord(four.data(), four.data(), 4); };
  const Op probe = [&](CApduCommands& c) { return c.ProbeCipher40(); };
  const Op writeFormat = [&](CApduCommands& c) { return c.WriteFormatCode(four.data()); };
  const Op eraseOnly = [&](CApduCommands& c) { return c.EraseCard(false); };
  const Op selectErase = [&](CApduCommands& c) { return c.SelectAndErase(); };
  const Op keyBlock = [&](CApduCommands& c) { return c.WriteKeyBlock(0, 0x30, four.data(), 4); };
  const Op keyGen = [&](CApduCommands& c) { return c.GenerateKeyPair(0, 1024, nullptr, nullptr); };
  // len is reset on every run, because RsaPrivateOperation treats it as the buffer size on entry.
  const Op privOp = [&](CApduCommands& c) {
    len = sizeof buf;
    return c.RsaPrivateOperation(2, 0, in128.data(), in128.size(), buf, &len);
  };
  const Op transmit = [&](CApduCommands& c) {
    Bytes cmd = Hex("00 A4 00 00 02 3F 00");
    return c.TransmitApdu(cmd.data(), cmd.size(), nullptr, nullptr, kSmNone, nullptr, 0);
  };
  const Op read = [&](CApduCommands& c) { return c.ReadBinary(0, buf, 4); };
  const Op update = [&](CApduCommands& c) { return c.UpdateBinary(0, four.data(), 4); };
  struct Row {
    const char* what;
    Op op;
    const char* answer;
    CK_RV rv;
    bool challenge = true;
  };
  // challenge defaults to true, so commands preceded by GET CHALLENGE get an automatic challenge
  // and the scripted answer reaches the command itself. The mapping is not the same for every
  // command. A refused select by name gives CKR_TOKEN_NOT_RECOGNIZED, a refused firmware read
  // returns the raw status 0x6D00, and the probe succeeds only on exactly one 00 byte.
  const Row rows[] = {
      {"random", random8, "01 02 03 04 05 06 07 08 90 00", CKR_OK, false},
      {"random short answer", random8, "01 02 03 04 05 06 07 90 00", CKR_DEVICE_ERROR, false},
      {"random refused", random8, "6A 86", CKR_DEVICE_ERROR, false},
      {"select by name", byName, "90 00", CKR_OK},
      {"select by name refused", byName, "6A 82", CKR_TOKEN_NOT_RECOGNIZED},
      {"select by name no answer", byName, "", CKR_TOKEN_NOT_RECOGNIZED},
      {"select", select, "62 08 83 02 A0 01 80 02 01 DA 90 00", CKR_OK},
      {"select one byte", select, "DA 90 00", CKR_DEVICE_ERROR},
      {"select refused", select, "6A 82", CKR_DEVICE_ERROR},
      {"serial", serial, "01 02 03 04 05 06 07 08 90 00", CKR_OK},
      {"serial short", serial, "01 02 03 04 05 06 07 90 00", CKR_DEVICE_ERROR},
      {"serial refused", serial, "6D 00", CKR_DEVICE_ERROR},
      {"format code", format, "00 11 22 33 90 00", CKR_OK},
      {"format code short", format, "00 11 22 90 00", CKR_DEVICE_ERROR},
      {"format code refused", format, "6D 00", CKR_DEVICE_ERROR},
      {"firmware", firmware, "3B 0F 00 6B 56 64 05 10 03 05 71 F1 F2 F3 00 00 00 90 00", CKR_OK},
      {"firmware refused", firmware, "6D 00", 0x6D00},
      {"firmware short", firmware, "3B 0F 00 6B 56 64 05 10 90 00", CKR_DEVICE_ERROR},
      {"retry byte", retry, "A5 90 00", CKR_OK},
      {"retry byte empty", retry, "90 00", CKR_DEVICE_ERROR},
      {"retry byte refused", retry, "6A 88", CKR_DEVICE_ERROR},
      {"vendor record", vendor, "90 00", CKR_OK},
      {"vendor record refused", vendor, "67 00", CKR_DEVICE_ERROR},
      {"probe", probe, "00 90 00", CKR_OK},
      {"probe other byte", probe, "01 90 00", CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"probe two bytes", probe, "00 00 90 00", CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"probe refused", probe, "6D 00", CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"probe no answer", probe, "", CKR_DEVICE_ERROR},
      {"write format code", writeFormat, "90 00", CKR_OK},
      {"write format code bad MAC", writeFormat, "69 88", CKR_DEVICE_ERROR},
      {"erase", eraseOnly, "90 00", CKR_OK},
      {"erase bad MAC", eraseOnly, "69 88", CKR_DEVICE_ERROR},
      {"erase no answer", eraseOnly, "", CKR_DEVICE_ERROR},
      {"select and erase", selectErase, "90 00", CKR_OK},
      {"select and erase refused", selectErase, "69 88", CKR_GENERAL_ERROR},
      {"key block", keyBlock, "90 00", CKR_OK},
      {"key block refused", keyBlock, "69 88", CKR_DEVICE_ERROR},
      {"key generation", keyGen, "90 00", CKR_OK},
      {"key generation refused", keyGen, "69 82", CKR_DEVICE_ERROR},
      {"private operation refused", privOp, "69 82", CKR_DEVICE_ERROR},
      {"transmit", transmit, "90 00", CKR_OK},
      {"transmit refused", transmit, "6A 82", CKR_DEVICE_ERROR},
      {"read", read, "01 02 03 04 90 00", CKR_OK},
      {"read short chunk", read, "01 02 03 90 00", CKR_DEVICE_ERROR},
      {"read refused", read, "69 82", CKR_DEVICE_ERROR},
      {"update", update, "90 00", CKR_OK},
      {"update refused", update, "6B 00", CKR_DEVICE_ERROR},
  };
  for (const auto& row : rows) {
    ScriptedTransport t;
    t.m_autoChallenge = row.challenge;  // GET CHALLENGE is the command under test for random bytes
    Bytes answer = Hex(row.answer);
    // An empty answer stands for a reply too short to hold even a status word.
    if (answer.empty()) {
      t.Respond([](const Bytes&) -> Bytes { return {}; });  // shorter than a status word
    } else {
      // Every command the operation sends receives this same answer.
      t.RespondAlways(answer);
    }
    CApduCommands c(t);
    EXPECT_EQ(row.op(c), row.rv) << row.what;
  }
}

TEST(ApduCommands, AnswersAreTakenFromTheRightBytes) {
  ScriptedTransport t;
  CApduCommands c(t);
  uint32_t size = 0;
  // The size is read from the tag 80 value 01 DA, which is 474.
  t.Expect(Hex("00 A4 00 00 02 A0 01"), Hex("62 08 83 02 A0 01 80 02 01 DA 90 00"));
  EXPECT_EQ(c.SelectFile(0xA001, &size), CKR_OK);
  EXPECT_EQ(size, 474u);
  uint8_t version[2];
  t.Expect(Hex("80 FC 03 00 11"), Hex("3B 0F 00 6B 56 64 05 10 03 05 71 F1 F2 F3 00 00 00 90 00"));
  EXPECT_EQ(c.GetFirmwareVersion(version), CKR_OK);
  // The version is taken from bytes 7 and 8 of the answer, 10 and 03.
  EXPECT_EQ(version[0], 0x10);
  EXPECT_EQ(version[1], 0x03);
  uint8_t code[4] = {};
  t.Expect(Hex("80 FC 02 00 04"), Hex("6D 00"));
  EXPECT_EQ(c.ReadFormatCode(code), CKR_DEVICE_ERROR);
  // A refused read fills the output with FF instead of leaving it untouched.
  EXPECT_EQ(ToHex(Bytes(code, code + 4)), "FF FF FF FF");
  uint8_t data[5];
  size_t n = 0;
  t.Expect(Hex("80 EA 00 02 05"), Hex("07 00 01 00 00 90 00"));
  EXPECT_EQ(c.ReadDeviceData(data, n), CKR_OK);
  // The answer carries five data bytes, the Le asked for.
  EXPECT_EQ(n, 5u);
  // The vendor record command carries the two id bytes, then the record length and the record
  // itself.
  t.Expect(Hex("80 52 4D 6B 05 AA BB 02 01 02"), k9000);
  const uint8_t id[2] = {0xAA, 0xBB}, rec[2] = {1, 2};
  EXPECT_EQ(c.WriteVendorRecord(id, rec, 2), CKR_OK);
  EXPECT_TRUE(t.ScriptDone());
}

// Requests are split into pieces of at most 8 bytes, and only the last piece is shorter. For
// example, 17 gives 8, 8 and 1, so no request asks for Le 0.
TEST(ApduCommands, GetRandomNeverSendsAZeroLength) {
  struct Case {
    size_t n;
    std::vector<uint8_t> les;
  };
  const Case cases[] = {{1, {1}}, {7, {7}}, {8, {8}}, {9, {8, 1}}, {16, {8, 8}}, {17, {8, 8, 1}}};
  for (const auto& c : cases) {
    ScriptedTransport t;
    t.m_autoChallenge = false;
    uint8_t next = 0;
    // The fake card returns exactly Le bytes of a running counter, so the output matches the
    // sequence only if the pieces are joined in order.
    t.Respond([&next](const Bytes& cmd) {
      Bytes out(cmd[4]);
      for (auto& b : out) b = ++next;
      return Ok(out);
    });
    CApduCommands cmd(t);
    Bytes buf(c.n + 1, 0);
    ASSERT_EQ(cmd.GetRandom(buf.data(), c.n), CKR_OK) << c.n;
    ASSERT_EQ(t.m_sent.size(), c.les.size()) << c.n;
    for (size_t i = 0; i < c.les.size(); ++i)
      EXPECT_EQ(ToHex(t.m_sent[i]), ToHex({0x00, 0x84, 0x00, 0x00, c.les[i]})) << c.n;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.n), Sequence(c.n)) << c.n;
    EXPECT_EQ(buf[c.n], 0) << c.n;  // nothing beyond the request
  }
}

// With large chunks a read takes up to 4096 bytes and an update up to 2045; otherwise both take up
// to 232. One byte more than a limit gives a second command carrying that one byte.
TEST(ApduCommands, BinaryChunkEdges) {
  struct Case {
    bool large;
    bool read;
    size_t n;
    std::vector<size_t> chunks;
  };
  const Case cases[] = {
      {true, true, 4096, {4096}},   {true, true, 4097, {4096, 1}}, {false, true, 232, {232}},
      {false, true, 233, {232, 1}}, {true, false, 2045, {2045}},   {true, false, 2046, {2045, 1}},
      {false, false, 232, {232}},   {false, false, 233, {232, 1}},
  };
  for (const auto& c : cases) {
    ScriptedTransport t;
    // Reads are answered with Le bytes, and updates with only the status.
    t.Respond([](const Bytes& cmd) {
      if (cmd[1] == 0xD6) return k9000;
      // The length is in byte 4 for a short command, or in bytes 5 and 6 when byte 4 is zero (the
      // extended form).
      size_t le = cmd.size() == 5 ? cmd[4] : (cmd[5] << 8 | cmd[6]);
      return Ok(Bytes(le, cmd[3]));  // answer filled with the low offset byte
    });
    CApduCommands cmd(t);
    cmd.SetLargeChunks(c.large);
    Bytes buf(c.n, 0x00);
    const uint32_t offset = 0x10;
    CK_RV rv = c.read ? cmd.ReadBinary(offset, buf.data(), c.n) : cmd.UpdateBinary(offset, Sequence(c.n).data(), c.n);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(t.m_sent.size(), c.chunks.size());
    uint32_t at = offset;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      const Bytes& s = t.m_sent[i];
      EXPECT_EQ(s[0], 0x80);
      EXPECT_EQ(s[1], c.read ? 0xB0 : 0xD6);
      // P1 and P2 carry the offset, which starts at 0x10 and advances by each chunk's length.
      EXPECT_EQ((s[2] << 8) | s[3], static_cast<int>(at));
      size_t len = s[4] ? s[4] : (s[5] << 8 | s[6]);
      EXPECT_EQ(len, c.chunks[i]) << c.n;
      // Lengths under 256 use a 5-byte header and longer ones a 7-byte extended header; updates
      // add their data after the header.
      if (c.read) EXPECT_EQ(s.size(), c.chunks[i] < 256 ? 5u : 7u);
      else EXPECT_EQ(s.size(), (c.chunks[i] < 256 ? 5u : 7u) + c.chunks[i]);
      at += static_cast<uint32_t>(c.chunks[i]);
    }
  }
  // Offsets beyond 16 bits cannot be addressed.
  ScriptedTransport t;
  CApduCommands cmd(t);
  uint8_t b[2];
  // Two bytes from 0xFFFF would run past 0xFFFF, so the call fails before any command is sent.
  EXPECT_EQ(cmd.ReadBinary(0xFFFF, b, 2), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(t.m_sent.empty());
}

// ---------------------------------------------------------------------------------------------
// PINs

TEST(ApduCommands, PinCommandBytes) {
  ScriptedTransport t;
  t.RespondAlways(k9000);
  CApduCommands c(t);
  uint32_t flags = 0;
  const std::string pin = "12345678", longPin = std::string(40, 'x');
  // With encoding on, every PIN goes out as 16 encoded bytes, even the 40-byte one; P2 is 00 for
  // the user and 01 for the SO.
  ASSERT_EQ(c.VerifyPin(true, CKU_USER, U8(pin), pin.size(), flags), CKR_OK);
  ASSERT_EQ(c.VerifyPin(true, CKU_SO, U8(longPin), longPin.size(), flags), CKR_OK);
  // With encoding off, only the 4 bytes passed are sent, raw and with their own length.
  ASSERT_EQ(c.VerifyPin(false, CKU_USER, U8(pin), 4, flags), CKR_OK);
  // ChangePin sends the old and new encoded PINs back to back, 0x20 bytes in all.
  ASSERT_EQ(c.ChangePin(CKU_USER, U8(pin), pin.size(), U8(longPin), longPin.size(), flags), CKR_OK);
  ASSERT_EQ(t.m_sent.size(), 4u);
  EXPECT_EQ(ToHex(t.m_sent[0]), ToHex(Cat({Hex("00 20 00 00 10"), RefEncodePin(pin)})));
  EXPECT_EQ(ToHex(t.m_sent[1]), ToHex(Cat({Hex("00 20 00 01 10"), RefEncodePin(longPin)})));
  EXPECT_EQ(ToHex(t.m_sent[2]), ToHex(Cat({Hex("00 20 00 00 04"), Bytes(pin.begin(), pin.begin() + 4)})));
  EXPECT_EQ(ToHex(t.m_sent[3]), ToHex(Cat({Hex("00 24 00 00 20"), RefEncodePin(pin), RefEncodePin(longPin)})));
}

TEST(ApduCommands, EncodedPinReplacesFFByFE) {
  // Find a PIN whose digest holds 0xFF somewhere.
  std::string pin;
  // Searches small decimal PINs for one whose MD5 contains 0xFF, to exercise the replacement.
  for (int i = 0; i < 100000 && pin.empty(); ++i) {
    std::string candidate = std::to_string(i);
    uint8_t md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(candidate.data(), candidate.size(), md, &n, EVP_md5(), nullptr);
    if (std::find(md, md + 16, 0xFF) != md + 16) pin = candidate;
  }
  ASSERT_FALSE(pin.empty());
  uint8_t out[16];
  ASSERT_EQ(EncodePin(out, U8(pin), pin.size()), 16u);
  EXPECT_EQ(Bytes(out, out + 16), RefEncodePin(pin));
  EXPECT_EQ(std::find(out, out + 16, 0xFF), out + 16);
  // A null PIN encodes to nothing and returns 0.
  EXPECT_EQ(EncodePin(out, nullptr, 4), 0u);
}

TEST(ApduCommands, NullPinIsRefusedBeforeAnythingIsSent) {
  ScriptedTransport t;
  CApduCommands c(t);
  uint32_t flags = CKF_USER_PIN_COUNT_LOW;
  EXPECT_EQ(c.VerifyPin(true, CKU_USER, nullptr, 0, flags), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c.VerifyPin(false, CKU_SO, nullptr, 4, flags), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c.ChangePin(CKU_USER, U8("1"), 1, nullptr, 0, flags), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c.ResetUserPin(nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(t.m_sent.empty());
  // The flags are left exactly as they were on entry.
  EXPECT_EQ(flags, CKF_USER_PIN_COUNT_LOW);
}

// The flags carry state across calls. 63 C2 sets COUNT_LOW, 63 C1 adds FINAL_TRY, success clears
// both, 63 C0 sets LOCKED, and 69 83 keeps LOCKED while returning CKR_PIN_LOCKED.
TEST(ApduCommands, LoginFlagSequenceCountsDownToBlockedAndBack) {
  ScriptedTransport t;
  CApduCommands c(t);
  const std::string pin = "0000";
  uint32_t flags = 0;
  struct Step {
    const char* answer;
    CK_RV rv;
    uint32_t flags;
  };
  const Step steps[] = {
      {"63 C2", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
      {"63 C1", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {"90 00", CKR_OK, 0},
      {"63 C1", CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
      {"63 C0", CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
      {"69 83", CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
  };
  for (const auto& s : steps) {
    // An empty expected command accepts any command, so only the answer matters here.
    t.Expect({}, Hex(s.answer));
    EXPECT_EQ(c.VerifyPin(true, CKU_USER, U8(pin), pin.size(), flags), s.rv) << s.answer;
    EXPECT_EQ(flags, s.flags) << s.answer;
  }
}

// The card reports retry byte A3. The reset then gets a challenge and sends an encrypted F4 whose
// plaintext starts AA 00, so the reported byte is not written back.
TEST(ApduCommands, ResetUserPinWritesFullTriesUnderEncryption) {
  ScriptedTransport t;
  CApduCommands c(t);
  t.Expect(Hex("80 FC 04 00 01"), Hex("A3 90 00"));
  t.Expect(kGetChallenge, Ok(kChallenge));
  t.Expect({}, k9000);
  const std::string pin = "10000002";
  ASSERT_EQ(c.ResetUserPin(U8(pin), pin.size()), CKR_OK);
  ASSERT_EQ(t.m_sent.size(), 3u);
  EXPECT_EQ(ToHex(Bytes(t.m_sent[2].begin(), t.m_sent[2].begin() + 4)), "84 F4 0B 00");
  EXPECT_EQ(ToHex(OpenSecureCommand(t.m_sent[2], kAppKey)), ToHex(Cat({Hex("AA 00"), RefEncodePin(pin)})));

  // The published image for retry byte 0xAA.
  ScriptedTransport t2;
  CApduCommands c2(t2);
  t2.Expect(Hex("80 FC 04 00 01"), Hex("AA 90 00"));
  t2.Expect(kGetChallenge, Ok(kChallenge));
  t2.Expect(Hex("84 F4 0B 00 1C F7 E8 B7 EE 91 F7 A2 B4 56 50 CA AA A5 D7 A6 8A 73 E2 D6 0D 3F 79 A8 0B B9 07 A6 94"),
            k9000);
  EXPECT_EQ(c2.ResetUserPin(U8(pin), pin.size()), CKR_OK);

  ScriptedTransport t3;
  CApduCommands c3(t3);
  t3.Expect({}, Hex("AA AA 90 00"));  // not one byte
  EXPECT_EQ(c3.ResetUserPin(U8(pin), pin.size()), CKR_DEVICE_ERROR);
  // An answer that is not exactly one byte stops the reset after its first command.
  EXPECT_EQ(t3.m_sent.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Keys

TEST(ApduCommands, PrivateKeyOperationImages) {
  // For 128 bytes, an environment command precedes one 00 2A carrying the whole input. For 256
  // bytes, the first 64 input bytes ride in the environment command after 89 40, and the remaining
  // 192 go in the 00 2A command, followed by 00 01 00.
  for (size_t n : {128u, 256u}) {
    ScriptedTransport t;
    CApduCommands c(t);
    Bytes in = Sequence(n), result(n, 0x5C);
    if (n == 128) {
      t.Expect(Hex("00 22 41 B8 07 80 01 80 83 02 02 22"), k9000);
      t.Expect(Cat({Hex("00 2A 86 80 80"), in}), Ok(result));
    } else {
      t.Expect(Cat({Hex("00 22 41 B8 49 80 01 80 83 02 02 22 89 40"), Bytes(in.begin(), in.begin() + 64)}), k9000);
      t.Expect(Cat({Hex("00 2A 86 80 C0"), Bytes(in.begin() + 64, in.end()), Hex("00 01 00")}), Ok(result));
    }
    Bytes out(n);
    size_t len = out.size();
    ASSERT_EQ(c.RsaPrivateOperation(2, 1, in.data(), n, out.data(), &len), CKR_OK) << n;
    EXPECT_EQ(len, n);
    EXPECT_EQ(out, result);
    // The last command is 133 bytes (5 + 128) or 200 bytes (5 + 192 + 3).
    EXPECT_EQ(t.m_sent.back().size(), n == 128 ? 133u : 200u);
  }
}

TEST(ApduCommands, PrivateKeyOperationOutputBuffer) {
  Bytes in(128, 1), result(128, 0x5C);
  ScriptedTransport t;
  t.Respond([&](const Bytes& cmd) { return cmd[1] == 0x2A ? Ok(result) : k9000; });
  CApduCommands c(t);
  Bytes out(127, 0xEE);
  size_t len = out.size();
  // The buffer is one byte short, so the call fails, len is set to the 128 needed, and the output
  // is not written.
  EXPECT_EQ(c.RsaPrivateOperation(1, 0, in.data(), in.size(), out.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(out, Bytes(127, 0xEE));
  len = 0;
  // A null output is a length query: OK, with len set to 128.
  EXPECT_EQ(c.RsaPrivateOperation(1, 0, in.data(), in.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 128u);
}

TEST(ApduCommands, KeyIndexBeyondTheKeyFilesSendsNothing) {
  ScriptedTransport t;
  CApduCommands c(t);
  Bytes in(128, 1), out(300);
  size_t len = out.size(), e = 8, m = 300;
  // Out-of-range key indexes are refused before any command is sent.
  EXPECT_EQ(c.RsaPrivateOperation(2, 2, in.data(), in.size(), out.data(), &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c.RsaPrivateOperation(12, 9, in.data(), in.size(), out.data(), &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c.ReadPublicKey(3, 3, out.data(), e, out.data(), m), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c.ReadPublicKey(12, 9, out.data(), e, out.data(), m), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c.GenerateKeyPair(9, 1024, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(t.m_sent.empty());
  uint8_t id = 0xEE, index = 0;
  // A failed mapping still writes its output, 0 for the id and 0xFF for the index; index 8 maps to
  // id 9.
  EXPECT_EQ(KeyIndexToId(9, id), CKR_GENERAL_ERROR);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(KeyIdToIndex(0x0A, index), CKR_GENERAL_ERROR);
  EXPECT_EQ(index, 0xFF);
  EXPECT_EQ(KeyIndexToId(8, id), CKR_OK);
  EXPECT_EQ(id, 9);
}

TEST(ApduCommands, ReadPublicKeyAnswers) {
  Bytes exp = {0x01, 0x00, 0x01}, mod128 = Sequence(128), mod256 = Sequence(256);
  auto lsb = [](Bytes b) { return Bytes(b.rbegin(), b.rend()); };
  struct Case {
    const char* what;
    Bytes answer;
    CK_RV rv;
    Bytes modulus;
  };
  // The answer holds the exponent under tag 45 and the modulus under tag 4E, both least
  // significant byte first. A length of 80 or more uses 81 plus one byte or 82 plus two bytes, so
  // 4E 82 01 00 announces 256 bytes; 83 is refused.
  const Case cases[] = {
      {"short length", Ok(Cat({Hex("45 03"), lsb(exp), Hex("4E 40"), lsb(Sequence(64))})), CKR_OK, Sequence(64)},
      {"81 length", Ok(Cat({Hex("45 03"), lsb(exp), Hex("4E 81 80"), lsb(mod128)})), CKR_OK, mod128},
      {"82 length", Ok(Cat({Hex("45 03"), lsb(exp), Hex("4E 82 01 00"), lsb(mod256)})), CKR_OK, mod256},
      {"modulus cut", Ok(Cat({Hex("45 03"), lsb(exp), Hex("4E 82 01 00"), Sequence(20)})), CKR_DEVICE_ERROR, {}},
      {"exponent cut", Ok(Hex("45 FF 01 02")), CKR_DEVICE_ERROR, {}},
      {"length bytes cut", Ok(Cat({Hex("45 03"), lsb(exp), Hex("4E 82 01")})), CKR_DEVICE_ERROR, {}},
      {"no modulus tag", Ok(Cat({Hex("45 03"), lsb(exp)})), CKR_DEVICE_ERROR, {}},
      {"83 length", Ok(Cat({Hex("45 03"), lsb(exp), Hex("4E 83 00 00 10"), Sequence(16)})), CKR_DEVICE_ERROR, {}},
      {"empty", k9000, CKR_DEVICE_ERROR, {}},
      {"refused", Hex("6A 88"), CKR_DEVICE_ERROR, {}},
  };
  for (const auto& cs : cases) {
    ScriptedTransport t;
    t.Expect(Hex("80 E6 2A 01 00"), cs.answer);
    CApduCommands c(t);
    Bytes e(8), m(300);
    size_t el = e.size(), ml = m.size();
    ASSERT_EQ(c.ReadPublicKey(9, 0, e.data(), el, m.data(), ml), cs.rv) << cs.what;
    if (cs.rv != CKR_OK) continue;
    // The output is the reverse of the wire order, most significant byte first.
    EXPECT_EQ(Bytes(e.begin(), e.begin() + el), exp) << cs.what;
    EXPECT_EQ(Bytes(m.begin(), m.begin() + ml), cs.modulus) << cs.what;
  }
  // A short buffer: both lengths, nothing copied.
  ScriptedTransport t;
  t.Expect({}, cases[2].answer);
  CApduCommands c(t);
  Bytes e(8, 0xEE), m(255, 0xEE);
  size_t el = e.size(), ml = m.size();
  // The modulus needs 256 bytes but the buffer holds 255, so both lengths are reported and neither
  // buffer is written.
  EXPECT_EQ(c.ReadPublicKey(9, 0, e.data(), el, m.data(), ml), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(el, 3u);
  EXPECT_EQ(ml, 256u);
  EXPECT_EQ(e, Bytes(8, 0xEE));
  EXPECT_EQ(m, Bytes(255, 0xEE));
}

TEST(ApduCommands, GenerateKeyPairBytesAndTimeout) {
  ScriptedTransport t;
  // Index 2 appears as key file 03 2A, and the generation command carries the size 08 00, which is
  // 2048.
  t.Expect(Hex("00 22 01 B8 04 83 02 03 2A"), k9000);
  t.Expect(Hex("00 46 00 00 02 08 00"), k9000);
  CApduCommands c(t);
  size_t len = 10;
  Bytes out(10);
  EXPECT_EQ(c.GenerateKeyPair(2, 2048, out.data(), &len), CKR_OK);
  // len comes back 0, and the generation command alone uses kKeyGenerationTimeoutMs.
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(t.m_timeouts[1], kKeyGenerationTimeoutMs);
}

TEST(ApduCommands, ImportRsaPublicKey) {
  Bytes e3 = {0x01, 0x00, 0x01};
  {  // up to 128 bytes: one encrypted key block
    ScriptedTransport t;
    t.RespondAlways(k9000);
    CApduCommands c(t);
    Bytes mod = Sequence(128);
    // A modulus of up to 128 bytes goes in one encrypted F4 command: 00 00, the exponent under tag
    // 45, then the modulus under 4E 82 00 80, reversed.
    ASSERT_EQ(c.ImportRsaPublicKey(0, mod.data(), mod.size(), e3.data(), e3.size()), CKR_OK);
    auto cmds = t.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(ToHex(Bytes(cmds[0].begin(), cmds[0].begin() + 4)), "84 F4 2A 01");
    EXPECT_EQ(ToHex(OpenSecureCommand(cmds[0], kAppKey)),
              ToHex(Cat({Hex("00 00 45 03 01 00 01 4E 82 00 80"), Bytes(mod.rbegin(), mod.rend())})));
  }
  {  // 256 bytes: four plain commands
    ScriptedTransport t;
    CApduCommands c(t);
    Bytes mod = Sequence(256), rev(mod.rbegin(), mod.rend());
    // A 256-byte modulus is sent as four plain commands: the environment command with its first 64
    // reversed bytes, a 00 46 with the other 192, then another environment command and the
    // exponent.
    t.Expect(Cat({Hex("00 22 01 B8 46 83 02 05 2A 89 40"), Bytes(rev.begin(), rev.begin() + 64)}), k9000);
    t.Expect(Cat({Hex("00 46 0B 00 C0"), Bytes(rev.begin() + 64, rev.end())}), k9000);
    t.Expect(Hex("00 22 01 B8 04 83 02 05 2A"), k9000);
    t.Expect(Hex("00 46 0D 00 03 01 00 01"), k9000);
    EXPECT_EQ(c.ImportRsaPublicKey(4, mod.data(), mod.size(), e3.data(), e3.size()), CKR_OK);
    EXPECT_TRUE(t.ScriptDone());
  }
  struct Case {
    size_t modLen;
    Bytes exp;
    CK_RV rv;
  };
  // Moduli of 63 and 257 bytes are out of range, and 200 is refused as a bad argument. The
  // exponents 05 and 01 01 are refused as well.
  const Case refused[] = {
      {63, e3, CKR_KEY_SIZE_RANGE},     {257, e3, CKR_KEY_SIZE_RANGE},          {200, e3, CKR_ARGUMENTS_BAD},
      {256, {0x05}, CKR_ARGUMENTS_BAD}, {256, {0x01, 0x01}, CKR_ARGUMENTS_BAD},
  };
  for (const auto& r : refused) {
    ScriptedTransport t;
    CApduCommands c(t);
    Bytes mod(r.modLen, 0x80);
    EXPECT_EQ(c.ImportRsaPublicKey(0, mod.data(), mod.size(), r.exp.data(), r.exp.size()), r.rv) << r.modLen;
    EXPECT_TRUE(t.m_sent.empty());
  }
}

TEST(ApduCommands, WriteRsaKeyPadsEveryComponent) {
  Bytes e3 = {0x01, 0x00, 0x01};
  {  // 1024 bits: private exponent of 127 bytes padded to 128
    ScriptedTransport t;
    t.RespondAlways(k9000);
    CApduCommands c(t);
    Bytes d = Sequence(127, 0x20);
    RsaPrivateKeyComponents key;
    key.publicExponent = {e3.data(), e3.size()};
    key.privateExponent = {d.data(), d.size()};
    // The 127-byte private exponent is reversed and followed by a 00 byte, which pads it to 128.
    ASSERT_EQ(c.WriteRsaKey(0, 1024, key, false), CKR_OK);
    auto cmds = t.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(ToHex(Bytes(cmds[0].begin(), cmds[0].begin() + 4)), "84 F4 22 01");
    EXPECT_EQ(ToHex(OpenSecureCommand(cmds[0], kAppKey)),
              ToHex(Cat({Hex("00 00 45 03 01 00 01 44 82 00 80"), Bytes(d.rbegin(), d.rend()), Hex("00")})));
  }
  {  // 2048 bits: five CRT components of 128 bytes each, a short one padded; then the public part
    ScriptedTransport t;
    t.RespondAlways(k9000);
    CApduCommands c(t);
    Bytes p = Sequence(128, 0x10), q = Sequence(128, 0x30), dp = Sequence(127, 0x50), dq = Sequence(128, 0x70);
    Bytes qinv = Cat({Hex("00 00"), Sequence(126, 0x90)}), mod = Sequence(256);
    RsaPrivateKeyComponents key;
    key.modulus = {mod.data(), mod.size()};
    key.publicExponent = {e3.data(), e3.size()};
    key.prime1 = {p.data(), p.size()};
    key.prime2 = {q.data(), q.size()};
    key.exponent1 = {dp.data(), dp.size()};
    key.exponent2 = {dq.data(), dq.size()};
    key.coefficient = {qinv.data(), qinv.size()};
    ASSERT_EQ(c.WriteRsaKey(8, 2048, key, true), CKR_OK);
    auto cmds = t.Commands();
    // The five CRT components take two commands each; the public part follows from command 10 on.
    ASSERT_EQ(cmds.size(), 10u + 4u);
    const Bytes* parts[5] = {&p, &q, &dp, &dq, &qinv};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(ToHex(cmds[2 * i]), "00 22 01 B8 04 84 02 09 22");
      Bytes lsb(parts[i]->rbegin(), parts[i]->rend());
      lsb.resize(128, 0x00);
      // Each component goes out with P1 set to its position, 1 to 5, reversed and zero-padded to
      // 128 bytes; the padding falls at the end after the reversal.
      EXPECT_EQ(ToHex(cmds[2 * i + 1]), ToHex(Cat({{0x00, 0x46, static_cast<uint8_t>(i + 1), 0x00, 0x80}, lsb})));
    }
    EXPECT_EQ(ToHex(Bytes(cmds[10].begin(), cmds[10].begin() + 9)), "00 22 01 B8 46 83 02 09 2A");
  }
  struct Case {
    uint32_t bits;
    size_t dLen;
    CK_RV rv;
  };
  // 511 and 2049 bits are out of range, while 1032 and 2040 are in range but still refused as
  // arguments.
  const Case refused[] = {
      {511, 64, CKR_KEY_SIZE_RANGE},
      {2049, 128, CKR_KEY_SIZE_RANGE},
      {1032, 129, CKR_ARGUMENTS_BAD},
      {2040, 128, CKR_ARGUMENTS_BAD},
      {1024, 129, CKR_ARGUMENTS_BAD} /* d wider than the key */,
      {2048, 129, CKR_ARGUMENTS_BAD} /* CRT value wider than half the key */,
  };
  for (const auto& r : refused) {
    ScriptedTransport t;
    CApduCommands c(t);
    Bytes wide(r.dLen, 0x7F), half(128, 0x7F);
    RsaPrivateKeyComponents key;
    key.publicExponent = {e3.data(), e3.size()};
    key.privateExponent = {wide.data(), wide.size()};
    key.prime1 = key.prime2 = key.exponent1 = key.exponent2 = {half.data(), half.size()};
    key.coefficient = {wide.data(), wide.size()};
    EXPECT_EQ(c.WriteRsaKey(0, r.bits, key, false), r.rv) << r.bits << "/" << r.dLen;
    EXPECT_TRUE(t.m_sent.empty()) << r.bits;
  }
}

TEST(ApduCommands, WriteSecretKeyRules) {
  struct Case {
    uint8_t kid;
    size_t n;
    CK_RV rv;
    uint8_t p1;
  };
  // Kid 0A takes 16 bytes with P1 30, and kid 0B takes 32 bytes with P1 32. Any other length is
  // out of range; kids 11 and FF are bad arguments and 05 an invalid mechanism.
  const Case cases[] = {
      {0x0A, 16, CKR_OK, 0x30},
      {0x0A, 15, CKR_KEY_SIZE_RANGE, 0},
      {0x0B, 32, CKR_OK, 0x32},
      {0x0B, 16, CKR_KEY_SIZE_RANGE, 0},
      {0x11, 16, CKR_ARGUMENTS_BAD, 0},
      {0xFF, 16, CKR_ARGUMENTS_BAD, 0},
      {0x05, 16, CKR_MECHANISM_INVALID, 0},
  };
  for (const auto& cs : cases) {
    ScriptedTransport t;
    t.RespondAlways(k9000);
    CApduCommands c(t);
    Bytes key = Sequence(cs.n, 0xA0);
    ASSERT_EQ(c.WriteSecretKey(cs.kid, key.data(), key.size()), cs.rv) << int(cs.kid);
    auto cmds = t.Commands();
    if (cs.rv != CKR_OK) {
      EXPECT_TRUE(t.m_sent.empty());
      continue;
    }
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0][2], cs.p1);
    EXPECT_EQ(cmds[0][3], cs.kid);
    // The encrypted plaintext is 00 00 followed by the key itself, not reversed.
    EXPECT_EQ(ToHex(OpenSecureCommand(cmds[0], kAppKey)), ToHex(Cat({Hex("00 00"), key})));
  }
}

// ---------------------------------------------------------------------------------------------
// Erase and caller-built commands

TEST(ApduCommands, EraseWithRewriteStillRewritesButReportsTheFailedErase) {
  ScriptedTransport t;
  CApduCommands c(t);
  // The select of 3F00 fails and the erase is refused with 69 88, yet the rewrite is still sent
  // and the result reports the erase failure.
  t.Expect(Hex("00 A4 00 00 02 3F 00"), Hex("6A 82"));
  t.Expect(kGetChallenge, Ok(kChallenge));
  t.Expect(Hex("84 EE 00 00 06 3F 00 47 DC D2 6B"), Hex("69 88"));
  t.Expect(kGetChallenge, Ok(kChallenge));
  t.Expect(Hex("84 EC 02 00 08 FF FF FF FF 17 37 AA 32"), k9000);
  EXPECT_EQ(c.EraseCard(true), CKR_DEVICE_ERROR);
  EXPECT_TRUE(t.ScriptDone());

  ScriptedTransport ok;
  ok.RespondAlways(k9000);
  CApduCommands c2(ok);
  EXPECT_EQ(c2.EraseCard(true), CKR_OK);
  // On success three commands go out, not counting the challenges.
  EXPECT_EQ(ok.Commands().size(), 3u);
}

TEST(ApduCommands, TransmitApduParsesAndSecures) {
  ScriptedTransport t;
  CApduCommands c(t);
  Bytes bad = Hex("00 84 00 00 08"), query = Hex("00 84 00 00 00");
  // This five-byte form is refused before sending, while the same header with 00 is sent.
  EXPECT_EQ(c.TransmitApdu(bad.data(), bad.size(), nullptr, nullptr, kSmNone, nullptr, 0), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(t.m_sent.empty());
  t.Expect(query, Ok(Sequence(8)));
  uint8_t out[8];
  size_t len = sizeof out;
  EXPECT_EQ(c.TransmitApdu(query.data(), query.size(), out, &len, kSmNone, nullptr, 0), CKR_OK);
  EXPECT_EQ(len, 8u);

  Bytes seven = Hex("84 F4 2A 01 07 01 02 03 04 05 06 07");
  t.Expect(kGetChallenge, Ok(kChallenge));
  // Under encryption and MAC the seven data bytes grow to 0x14 on the wire.
  t.Expect(Hex("84 F4 2A 01 14 16 6C BF F9 B3 C6 79 A2 80 BD E9 B2 B3 9C 3F EA DB FE 8A C7"), k9000);
  EXPECT_EQ(c.TransmitApdu(seven.data(), seven.size(), nullptr, nullptr, kSmEncryptMac, kApplicationKey, 16), CKR_OK);

  // Extended Lc under secure messaging cannot be built.
  Bytes big = Cat({Hex("84 D6 00 00 00 01 2C"), Sequence(300)});
  t.Expect(kGetChallenge, Ok(kChallenge));
  EXPECT_EQ(c.TransmitApdu(big.data(), big.size(), nullptr, nullptr, kSmMac, kMfKey, 16), CKR_ARGUMENTS_BAD);
  Bytes key12(12, 1);
  // A 12-byte key fails after its challenge has been fetched, whereas a null key or the unknown
  // mode 3 fails with no challenge at all.
  t.Expect(kGetChallenge, Ok(kChallenge));
  EXPECT_EQ(c.TransmitApdu(seven.data(), seven.size(), nullptr, nullptr, kSmMac, key12.data(), 12), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c.TransmitApdu(seven.data(), seven.size(), nullptr, nullptr, kSmMac, nullptr, 16), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(c.TransmitApdu(seven.data(), seven.size(), nullptr, nullptr, 3, kMfKey, 16), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(t.ScriptDone());
}

// ---------------------------------------------------------------------------------------------
// Token ciphers, against a card stand-in that runs AES with the command's key prefix (zero IV per
// command for CLA C0).

namespace {

// Reference AES with padding off; a 16-byte key picks AES-128 and any other AES-256, and only CBC
// uses the IV.
Bytes Aes(const Bytes& key, const Bytes& data, bool cbc, bool encrypt, const Bytes& iv = Bytes(16, 0)) {
  const EVP_CIPHER* cipher =
      key.size() == 16 ? (cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb()) : (cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), cbc ? iv.data() : nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// Acts as the card: the data is the key prefix followed by the blocks. INS 40 means a 16-byte key
// and any other a 32-byte one, CLA C0 selects CBC, the low bits of P1 equal to 1 mean encrypt, and
// P2 gives the block count.
Bytes CardCipher(const Bytes& cmd) {
  size_t lc = cmd[4] ? cmd[4] : (cmd[5] << 8 | cmd[6]);
  size_t start = cmd[4] ? 5 : 7;
  size_t k = cmd[1] == 0x40 ? 16 : 32;
  Bytes key(cmd.begin() + start, cmd.begin() + start + k);
  Bytes data(cmd.begin() + start + k, cmd.begin() + start + lc);
  EXPECT_EQ(data.size(), cmd[3] * 16u);
  return Ok(Aes(key, data, cmd[0] == 0xC0, (cmd[2] & 3) == 1));
}

}  // namespace

TEST(ApduCommands, SymmetricCipherChainsAcrossCommands) {
  struct Case {
    CK_MECHANISM_TYPE mech;
    size_t k;
    size_t dataLen;
    size_t commands;
    bool cbc;
  };
  // A command holds at most 4080 bytes of key and data together: 16 + 4064 or 32 + 4048. One more
  // block therefore needs a second command, and 3 × 4048 + 32 needs four.
  const Case cases[] = {
      {kMechToken16Cbc, 16, 4064, 1, true},          {kMechToken16Cbc, 16, 4080, 2, true},
      {kMechToken32Cbc, 32, 4048, 1, true},          {kMechToken32Cbc, 32, 4064, 2, true},
      {kMechToken32Cbc, 32, 3 * 4048 + 32, 4, true}, {kMechToken16Ecb, 16, 4080, 2, false},
  };
  for (const auto& cs : cases) {
    for (bool encrypt : {true, false}) {
      ScriptedTransport t;
      t.Respond(CardCipher);
      CApduCommands c(t);
      Bytes key = Sequence(cs.k, 0x61), data = Sequence(cs.dataLen, 0x03);
      Bytes in = Cat({key, data});
      // In place: the output overwrites the data behind the key prefix.
      ASSERT_EQ(c.SymmetricCipher(0x0A, cs.mech, in.data(), in.data() + cs.k, in.size(), encrypt), CKR_OK);
      EXPECT_EQ(t.m_sent.size(), cs.commands);
      EXPECT_EQ(t.m_sent[0][2], encrypt ? 0x29 : 0x2A);  // kid 0A << 2 | direction
      // The output must equal one AES pass over all the data, so for CBC the chain has to carry
      // across commands.
      Bytes expected = Aes(key, data, cs.cbc, encrypt);
      EXPECT_TRUE(Bytes(in.begin() + static_cast<ptrdiff_t>(cs.k), in.end()) == expected)
          << std::hex << cs.mech << " " << cs.dataLen << (encrypt ? " enc" : " dec");
    }
  }
}

TEST(ApduCommands, CipherWithKeyAndIvIsCbcFromThatIv) {
  Bytes key = Sequence(32, 0x11), iv = Sequence(16, 0x77), data = Sequence(4064 + 48, 0x05);
  for (bool encrypt : {true, false}) {
    ScriptedTransport t;
    t.Respond(CardCipher);
    CApduCommands c(t);
    Bytes out(data.size());
    ASSERT_EQ(c.CipherWithKeyIv(kMechToken32Cbc, key.data(), key.size(), iv.data(), iv.size(), data.data(), out.data(),
                                data.size(), encrypt),
              CKR_OK);
    // With a caller's key and IV, P1 is FD to encrypt and FE to decrypt.
    EXPECT_EQ(t.m_sent[0][2], encrypt ? 0xFD : 0xFE);
    EXPECT_TRUE(out == Aes(key, data, true, encrypt, iv)) << encrypt;
  }
}

TEST(ApduCommands, SymmetricCipherRefusalsAndChunkFailures) {
  Bytes in(16 + 32, 1);
  {
    ScriptedTransport t;
    CApduCommands c(t);
    // Refused before sending: an unknown mechanism, data shorter than the key, 8 bytes beyond the
    // key (not a whole block), and a null input.
    EXPECT_EQ(c.SymmetricCipher(0, 0x80000025UL, in.data(), nullptr, in.size(), true), CKR_MECHANISM_INVALID);
    EXPECT_EQ(c.SymmetricCipher(0, kMechToken32Ecb, in.data(), nullptr, 16, true), CKR_ARGUMENTS_BAD);  // < key
    EXPECT_EQ(c.SymmetricCipher(0, kMechToken16Ecb, in.data(), nullptr, 16 + 8, true), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(c.SymmetricCipher(0, kMechToken16Ecb, nullptr, nullptr, 48, true), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(t.m_sent.empty());
  }
  struct Case {
    const char* what;
    size_t dataLen;
    int failAt;
    Bytes answer;
    CK_RV rv;
  };
  // The same answer maps differently by position. On a full chunk, a refusal gives
  // KEY_FUNCTION_NOT_PERMITTED and a short answer GENERAL_ERROR. On the last chunk, 90 90 gives
  // KEY_FUNCTION_NOT_PERMITTED and a refusal GENERAL_ERROR.
  const Case cases[] = {
      {"full chunk refused", 4080, 0, Hex("6A 80"), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"full chunk short", 4080, 0, Ok(Bytes(16)), CKR_GENERAL_ERROR},
      {"last chunk 9090", 4080, 1, Hex("90 90"), CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"last chunk refused", 4080, 1, Hex("6A 80"), CKR_GENERAL_ERROR},
      {"last chunk short", 32, 0, Ok(Bytes(16)), CKR_GENERAL_ERROR},
  };
  for (const auto& cs : cases) {
    ScriptedTransport t;
    int n = 0;
    // n counts the commands sent, and failAt picks the one that gets the bad answer; all others
    // are answered correctly.
    t.Respond([&](const Bytes& cmd) { return n++ == cs.failAt ? cs.answer : CardCipher(cmd); });
    CApduCommands c(t);
    Bytes buf = Cat({Bytes(16, 2), Bytes(cs.dataLen, 3)});
    EXPECT_EQ(c.SymmetricCipher(0, kMechToken16Ecb, buf.data(), nullptr, buf.size(), true), cs.rv) << cs.what;
  }
}
