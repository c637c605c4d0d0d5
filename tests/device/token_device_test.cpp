// The token device classes against a scripted token in this process, and the machine-wide device
// mutex between real processes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_token_device.h"
#include "device/test_apdu_support.h"
#include "support/test_support.h"
#include "vtoken/vtoken_server.h"

using namespace r7k;
using device::CHidTokenDevice;
using device::ITokenDeviceOwner;
using device::TokenPinInfo;
using test::Bytes;
using test::Hex;
using vtoken::ServerOptions;
using vtoken::VTokenServer;

namespace {

// A card played by a function of the command; every command is recorded.
class ScriptCard : public vtoken::CardEngine {
 public:
  using Script = std::function<Bytes(const Bytes&)>;
  // An empty script makes every command answer 6D 00, as Process shows below.
  explicit ScriptCard(Script script) : m_script(std::move(script)) {}
  bool SaveState(const std::string&) const override { return true; }
  // The command is copied and recorded under the lock, and the script also runs while that lock is
  // held, so a script must not call Seen or ClearSeen on the same card or it would wait on itself.
  std::vector<uint8_t> Process(const uint8_t* apdu, size_t length) override {
    Bytes cmd(apdu, apdu + length);
    std::lock_guard<std::mutex> g(m_lock);
    m_seen.push_back(cmd);
    return m_script ? m_script(cmd) : Hex("6D 00");
  }
  std::vector<uint8_t> Atr() const override { return {}; }
  // Returns a copy taken under the lock, so a test can walk it while the server keeps recording
  // new commands.
  std::vector<Bytes> Seen() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_seen;
  }
  void ClearSeen() {
    std::lock_guard<std::mutex> g(m_lock);
    m_seen.clear();
  }

 private:
  Script m_script;
  std::mutex m_lock;
  std::vector<Bytes> m_seen;
};

// The size check comes first so std::equal never reads past the end of a short command; an empty
// prefix matches every command.
bool StartsWith(const Bytes& cmd, const Bytes& prefix) {
  return cmd.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), cmd.begin());
}

// Appends the status word high byte first: the default 0x9000 adds 90 00, so WithSw({0x60}) yields
// 60 90 00.
Bytes WithSw(Bytes data, uint16_t sw = 0x9000) {
  data.push_back(static_cast<uint8_t>(sw >> 8));
  data.push_back(static_cast<uint8_t>(sw));
  return data;
}

// A token whose card answers the capability probes as told and everything else by `script`.
struct Token {
  // The wrapper captures the script and both flags by value and answers the two cipher probes and
  // the 80 FC 03 00 11 read before the script is consulted, so a test script never sees those
  // three commands and cannot change their answers.
  explicit Token(ScriptCard::Script script = {}, bool cipher40 = false, bool cipher42 = false,
                 ServerOptions options = {}) {
    auto card = std::make_unique<ScriptCard>([=](const Bytes& c) -> Bytes {
      if (StartsWith(c, Hex("00 40 00 00 01"))) return cipher40 ? Hex("00 90 00") : Hex("6D 00");
      if (StartsWith(c, Hex("00 42 00 00 01"))) return cipher42 ? Hex("00 90 00") : Hex("6D 00");
      if (StartsWith(c, Hex("80 FC 03 00 11")))
        return WithSw(Hex("00 01 02 03 04 05 06 21 07 08 09 0A 0B 0C 0D 0E 0F"));
      return script ? script(c) : Hex("6D 00");
    });
    // The raw pointer is taken before the card is moved into the server, which holds it from then
    // on, so the pointer is usable only while the server lives.
    engine = card.get();
    server = std::make_unique<VTokenServer>(std::move(card), options);
    // Start and Plug failures are recorded but construction goes on, so a later Open against the
    // path fails visibly.
    EXPECT_TRUE(server->Start());
    EXPECT_TRUE(server->Plug());
  }
  std::string Path() const { return server->DevicePath(); }
  test::ScopedRoot root;  // first: the server takes its folder from it
  ScriptCard* engine = nullptr;
  std::unique_ptr<VTokenServer> server;
};

// Answers the owner interface from public fields a test sets beforehand, and counts token-info
// reads so the ATR caching can be checked.
class FakeOwner : public ITokenDeviceOwner {
 public:
  uint32_t GetRsaKeyFileCount() override { return keyFiles; }
  bool GetTokenInfo(CK_TOKEN_INFO& info) override {
    ++tokenInfoReads;
    // Without a store the read fails and leaves info untouched, and GetStoreType reports 0 to
    // match.
    if (!hasStore) return false;
    info = CK_TOKEN_INFO{};
    info.hardwareVersion.major = hardwareMajor;
    return true;
  }
  uint32_t GetStoreType() override { return hasStore ? 0x20001 : 0; }
  // Keeps the reader type the device passed in; the device-info test expects 5 here.
  uint32_t DetectCardApplication(uint32_t readerType) override {
    lastReaderType = readerType;
    return application;
  }
  uint32_t keyFiles = 4;
  bool hasStore = true;
  uint8_t hardwareMajor = 1;
  uint32_t application = 1;
  uint32_t lastReaderType = 0;
  int tokenInfoReads = 0;
};

// The usual two-call PKCS#11 pattern: a null list asks only for the count, and the second call
// fills a vector of exactly that size.
std::vector<CK_MECHANISM_TYPE> Mechanisms(CHidTokenDevice& dev) {
  CK_ULONG n = 0;
  EXPECT_EQ(dev.GetMechanismList(nullptr, &n), CKR_OK);
  std::vector<CK_MECHANISM_TYPE> list(n);
  EXPECT_EQ(dev.GetMechanismList(list.data(), &n), CKR_OK);
  return list;
}

// The card's ECB cipher for the tests: each byte plus (encrypt) or minus (decrypt) the key byte.
Bytes EcbCard(const Bytes& cmd) {
  // INS 42 selects the wide cipher, whose key takes 32 bytes after the five-byte header; INS 40
  // takes 16, and the data follows the key, so a command must hold at least 5 + k bytes.
  const bool wide = cmd[1] == 0x42;
  const size_t k = wide ? 32 : 16;
  // Only P1 with low two bits equal to 1 encrypts and any other value decrypts; the P1 of FD seen
  // later has low bits 01 and so encrypts.
  const bool encrypt = (cmd[2] & 3) == 1;
  Bytes out(cmd.begin() + 5 + k, cmd.end());
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(encrypt ? out[i] + cmd[5 + i % 16] : out[i] - cmd[5 + i % 16]);
  return WithSw(out);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Mechanism table

TEST(TokenDevice, MechanismListAsksForRoomAndComesInTypeOrder) {
  // The device is never opened, so the mechanism table, its counts and its per-mechanism info all
  // answer without a transport and without a token behind the path.
  CHidTokenDevice dev("unused");
  CK_ULONG n = 0;
  ASSERT_EQ(dev.GetMechanismList(nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 29u);
  std::vector<CK_MECHANISM_TYPE> list(n, 0xDEAD);
  // One slot too few: the call reports CKR_BUFFER_TOO_SMALL, writes the needed count of 29 back,
  // and leaves the list untouched, which the 0xDEAD fill in the first slot shows.
  CK_ULONG shortCount = n - 1;
  EXPECT_EQ(dev.GetMechanismList(list.data(), &shortCount), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortCount, 29u);
  EXPECT_EQ(list[0], 0xDEADu);
  EXPECT_EQ(dev.GetMechanismList(list.data(), nullptr), CKR_ARGUMENTS_BAD);
  list = Mechanisms(dev);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_EQ(list.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(list.back(), CKM_GENERIC_SECRET_KEY_GEN);

  CK_MECHANISM_INFO info{};
  EXPECT_EQ(dev.GetMechanismInfo(CKM_RSA_PKCS, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(dev.GetMechanismInfo(CKM_AES_ECB, &info), CKR_MECHANISM_INVALID);
  ASSERT_EQ(dev.GetMechanismInfo(CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 512u);
  EXPECT_EQ(info.ulMaxKeySize, 2048u);
  EXPECT_EQ(info.flags, 0x67b01u);
  ASSERT_EQ(dev.GetMechanismInfo(CKM_DES3_KEY_GEN, &info), CKR_OK);
  EXPECT_EQ(info.ulMinKeySize, 112u);
  EXPECT_EQ(info.flags, CKF_GENERATE);

  // HasHardwareMechanism separates rows the token carries out from rows that are listed but done
  // on the host, such as SHA-1, and from mechanisms not in the table at all.
  EXPECT_TRUE(dev.HasHardwareMechanism(CKM_RSA_X_509));
  EXPECT_FALSE(dev.HasHardwareMechanism(CKM_SHA_1));  // listed, done on the host
  EXPECT_FALSE(dev.HasHardwareMechanism(CKM_AES_ECB));
}

// Each probe that answers adds its own four vendor rows after the 29 base rows; the cases cover
// neither, each alone and both together.
TEST(TokenDevice, CipherProbesAddTheVendorRowsOfTheCiphersThatAnswer) {
  struct Case {
    const char* what;
    bool cipher40, cipher42;
    std::vector<CK_MECHANISM_TYPE> vendor;
  };
  const std::vector<Case> cases = {
      {"neither", false, false, {}},
      {"INS 40 only", true, false, {0x80000021, 0x80000023, 0x80000024, 0x80000025}},
      {"INS 42 only", false, true, {0x80000029, 0x8000002A, 0x8000002B, 0x8000002C}},
      {"both",
       true,
       true,
       {0x80000021, 0x80000023, 0x80000024, 0x80000025, 0x80000029, 0x8000002A, 0x8000002B, 0x8000002C}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh token per case keeps one case's probe answers from reaching the next.
    Token token({}, c.cipher40, c.cipher42);
    CHidTokenDevice dev(token.Path());
    ASSERT_EQ(dev.Open(), CKR_OK);
    auto list = Mechanisms(dev);
    ASSERT_EQ(list.size(), 29 + c.vendor.size());
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // Because the vendor rows are appended after the base rows, the full list stays sorted only
    // because every vendor type is larger than every base type.
    EXPECT_EQ(std::vector<CK_MECHANISM_TYPE>(list.begin() + 29, list.end()), c.vendor);
    for (CK_MECHANISM_TYPE m : c.vendor) EXPECT_TRUE(dev.HasHardwareMechanism(m));
    CK_MECHANISM_INFO info{};
    if (c.cipher42) {
      ASSERT_EQ(dev.GetMechanismInfo(0x8000002B, &info), CKR_OK);
      EXPECT_EQ(info.ulMinKeySize, 32u);
      EXPECT_EQ(info.flags, 0x60301u);
      ASSERT_EQ(dev.GetMechanismInfo(0x80000029, &info), CKR_OK);
      EXPECT_EQ(info.flags, 0x10001u);
    }
    uint8_t fw[2] = {};
    dev.GetCachedFirmwareVersion(fw);
    EXPECT_EQ(fw[0], 0x21);
    EXPECT_EQ(fw[1], 0x07);
  }
}

TEST(TokenDevice, ProbeTransportFailureStopsTheProbesAndOpenStillSucceeds) {
  Token token({}, true, true);
  // Open still succeeds with the corrupt answer, but the probing stops at the first failure and
  // the table stays at the base 29 rows.
  token.server->InjectFault(vtoken::Fault::kCorrupt, 1);  // the INS 40 probe's answer
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  EXPECT_EQ(Mechanisms(dev).size(), 29u);
  auto seen = token.engine->Seen();
  ASSERT_EQ(seen.size(), 1u);  // neither the INS 42 probe nor the firmware read followed
  EXPECT_EQ(seen[0], Hex("00 40 00 00 01"));
  // The rows come once the token answers; a second Open of an open device probes nothing.
  EXPECT_EQ(dev.ProbeCapabilities(), CKR_OK);
  // 37 is the 29 base rows plus four rows for each of the two ciphers.
  EXPECT_EQ(Mechanisms(dev).size(), 37u);
  // The count taken here lets the test show that the repeated Open adds no command at all.
  const size_t before = token.engine->Seen().size();
  EXPECT_EQ(dev.Open(), CKR_OK);
  EXPECT_EQ(token.engine->Seen().size(), before);
}

// Only the INS 42 cipher answers, so mechanism 0x80000024, a row of the INS 40 set, is refused,
// and so is the 16-byte IV cipher; a mechanism of the INS 42 set goes through in exactly one
// command.
TEST(TokenDevice, SymmetricCipherNeedsAMechanismOfTheToken) {
  Token token(EcbCard, false, true);
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  Bytes in(16 + 32, 0x11), out(32);
  EXPECT_EQ(dev.SymmetricCipher(1, 0x80000024, in.data(), out.data(), in.size(), true), CKR_MECHANISM_INVALID);
  Bytes key(16, 1), iv(16, 2);
  EXPECT_EQ(dev.CipherWithIv16(1, key.data(), 16, iv.data(), in.data(), out.data(), 32, true), CKR_MECHANISM_INVALID);
  token.engine->ClearSeen();
  EXPECT_EQ(dev.SymmetricCipher(1, 0x8000002B, Bytes(32 + 32, 0x22).data(), out.data(), 64, true), CKR_OK);
  EXPECT_EQ(token.engine->Seen().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Operations without a transport

TEST(TokenDevice, KeyIndexesAndIdsMapWithinTheTable) {
  // Index 0 to 8 maps to id index + 1, and index 9 and above fail; on failure the id is
  // overwritten with 0, which the 0x77 fill shows is a real write.
  CHidTokenDevice dev("unused");
  struct Case {
    uint8_t index;
    CK_RV rv;
    uint8_t id;
  };
  for (const Case& c :
       std::vector<Case>{{0, CKR_OK, 1}, {8, CKR_OK, 9}, {9, CKR_GENERAL_ERROR, 0}, {0xFF, CKR_GENERAL_ERROR, 0}}) {
    uint8_t id = 0x77;
    EXPECT_EQ(dev.KeyIndexToId(c.index, id), c.rv) << int(c.index);
    EXPECT_EQ(id, c.id) << int(c.index);
  }
  // The same struct is reused with index as the expected output: ids 1 and 9 map back to 0 and 8,
  // while ids 0 and 0x0A both fail and write 0xFF.
  for (const Case& c : std::vector<Case>{
           {0, CKR_OK, 1}, {8, CKR_OK, 9}, {0xFF, CKR_GENERAL_ERROR, 0}, {0xFF, CKR_GENERAL_ERROR, 0x0A}}) {
    uint8_t index = 0x77;
    EXPECT_EQ(dev.KeyIdToIndex(c.id, index), c.rv) << int(c.id);
    EXPECT_EQ(index, c.index) << int(c.id);
  }
}

TEST(TokenDevice, PinEncodingReplacesFfByFe) {
  CHidTokenDevice dev("unused");
  uint8_t out[16];
  const char* pin = "10000002";
  // An eight-character PIN is encoded into 16 bytes, and the call returns the number of bytes
  // written.
  ASSERT_EQ(dev.EncodePin(out, reinterpret_cast<const uint8_t*>(pin), 8), 16u);
  EXPECT_EQ(Bytes(out, out + 16), Hex("2296f8b53a3324e528fe37cba61cb14f"));
  std::memset(out, 0x55, sizeof out);
  // A null PIN returns 0 and writes nothing, which the 0x55 fill shows.
  EXPECT_EQ(dev.EncodePin(out, nullptr, 8), 0u);
  EXPECT_EQ(out[0], 0x55);
}

TEST(TokenDevice, FixedAnswersOfTheDevice) {
  FakeOwner owner;
  CHidTokenDevice dev("unused", &owner);
  EXPECT_EQ(dev.GetDeviceKind(), 4u);
  // With an owner the RSA key-file count comes from the owner, 4 by default; without one it is 0.
  EXPECT_EQ(dev.GetRsaKeyFileCount(), 4u);
  EXPECT_EQ(dev.GetEcKeyFileCount(), 0u);
  EXPECT_EQ(CHidTokenDevice("unused").GetRsaKeyFileCount(), 0u);
  uint8_t buf[64];
  size_t len = sizeof buf;
  EXPECT_EQ(dev.Unused09(), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(dev.Unused47(), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(dev.Unused53(), CKR_OK);
  EXPECT_EQ(dev.Unused55(), CKR_OK);
  // The EC operations are refused whatever buffers and lengths they get.
  EXPECT_EQ(dev.GenerateEcKeyPair(0, buf, &len), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(dev.WriteEcPrivateKey(0, buf, 32), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(dev.WriteEcPublicKey(0, buf, 65), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(dev.ReadEcPublicKey(0, buf, &len), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(dev.EcSign(0, buf, 32, buf, &len), CKR_FUNCTION_NOT_SUPPORTED);
  // No signature is made here, so none may be reported.
  len = sizeof buf;
  EXPECT_EQ(dev.SignWithPadding(0, buf, 20, buf, &len), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(dev.SelectApplicationMode(1), CKR_OK);
  // Types 0 to 2 map to consecutive file ids A001 to A003; anything else, up to ~0u, gives FFFF.
  // The map walks the cases in key order.
  const std::map<uint32_t, uint16_t> types = {{0, 0xA001}, {1, 0xA002}, {2, 0xA003}, {3, 0xFFFF}, {~0u, 0xFFFF}};
  for (auto [type, fid] : types) EXPECT_EQ(dev.MapObjectType(type), fid) << type;
  const uint8_t cardType[2] = {0x12, 0x34};
  // The two bytes given are kept and later returned unchanged by GetCardType; a null pointer is
  // refused.
  EXPECT_EQ(dev.SetCardType(cardType), CKR_OK);
  uint8_t kept[2] = {};
  dev.GetCardType(kept);
  EXPECT_EQ(Bytes(kept, kept + 2), Hex("12 34"));
  EXPECT_EQ(dev.SetCardType(nullptr), CKR_ARGUMENTS_BAD);

  char name[16];
  size_t nameLen = 0;
  // A null length is refused; a null buffer only reports the needed length of 9; a buffer too
  // short is left untouched; a large enough one receives exactly 9 bytes and no terminator, as the
  // 'x' left at name[9] shows.
  EXPECT_EQ(dev.GetModelName(name, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(dev.GetModelName(nullptr, &nameLen), CKR_OK);
  EXPECT_EQ(nameLen, 9u);
  nameLen = 8;
  std::memset(name, 'x', sizeof name);
  EXPECT_EQ(dev.GetModelName(name, &nameLen), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(name[0], 'x');
  nameLen = sizeof name;
  ASSERT_EQ(dev.GetModelName(name, &nameLen), CKR_OK);
  EXPECT_EQ(std::string(name, nameLen), "Tavik2207");
  EXPECT_EQ(name[9], 'x');  // no terminator
}

// The ATR is 17 bytes long and is built from the owner's token info on first use after Open; byte
// 7 follows the hardware major version, reading 0x10, 0x20 and 0x30 for majors 1, 2 and 3, and
// 0x00 when there is no store.
TEST(TokenDevice, AtrIsBuiltOnceFromTheStoreAndNeverOverrunsTheCaller) {
  Token token;
  FakeOwner owner;
  owner.hardwareMajor = 2;
  CHidTokenDevice dev(token.Path(), &owner);
  ASSERT_EQ(dev.Open(), CKR_OK);
  uint8_t atr[40];
  std::memset(atr, 0xEE, sizeof atr);
  size_t len = 16;
  EXPECT_EQ(dev.GetAtr(atr, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 17u);
  EXPECT_EQ(atr[0], 0xEE);
  EXPECT_EQ(dev.GetAtr(nullptr, &len), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(dev.GetAtr(atr, nullptr), CKR_ARGUMENTS_BAD);
  len = sizeof atr;
  ASSERT_EQ(dev.GetAtr(atr, &len), CKR_OK);
  EXPECT_EQ(len, 17u);
  // Eighteen bytes are compared so the 0xEE just past the 17-byte ATR shows nothing was written
  // beyond the reported length.
  EXPECT_EQ(Bytes(atr, atr + 18), Hex("3B 0F 00 6B 56 64 05 20 03 05 71 37 4B 01 00 00 00 EE"));
  owner.hardwareMajor = 3;
  ASSERT_EQ(dev.GetAtr(atr, &len), CKR_OK);
  EXPECT_EQ(atr[7], 0x20);  // cached
  // Two GetAtr calls made only one token-info read, so the changed major version is not seen until
  // the cache is dropped by Close.
  EXPECT_EQ(owner.tokenInfoReads, 1);
  ASSERT_EQ(dev.Close(), CKR_OK);
  ASSERT_EQ(dev.GetAtr(atr, &len), CKR_OK);
  EXPECT_EQ(atr[7], 0x30);  // built again after Close

  // A device with no owner that has never been opened still answers, with byte 7 at zero as for a
  // missing store.
  CHidTokenDevice noStore(token.Path());
  ASSERT_EQ(noStore.GetAtr(atr, &len), CKR_OK);
  EXPECT_EQ(atr[7], 0x00);
}

// ---------------------------------------------------------------------------------------------
// PIN state

TEST(TokenDevice, PinInfoFlagsFollowTheRetryBytes) {
  // Each retry byte holds the maximum tries in its high nibble and the remaining tries in its low
  // nibble; in the cases, 0 remaining locks, 1 is the final try, 3 or 5 is a low count, and 10 of
  // 10 sets nothing.
  struct Case {
    uint8_t user, so;
    uint32_t flagsBefore;
    uint32_t flags;
  };
  const std::vector<Case> cases = {
      {0x60, 0xAA, 0, CKF_USER_PIN_LOCKED},
      {0xA1, 0xAA, 0, CKF_USER_PIN_FINAL_TRY},
      {0xA5, 0xAA, 0, CKF_USER_PIN_COUNT_LOW},
      {0xAA, 0xAA, 0, 0},
      {0xAA, 0x60, 0, CKF_SO_PIN_LOCKED},
      {0xAA, 0xA1, 0, CKF_SO_PIN_FINAL_TRY},
      {0xAA, 0xA5, 0, CKF_SO_PIN_COUNT_LOW},
      // Left from before: a PIN reset elsewhere must not leave it locked or on its final try.
      {0xA5, 0xA3, CKF_USER_PIN_LOCKED | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_COUNT_LOW,
       CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_COUNT_LOW},
      {0xA1, 0xAA, CKF_USER_PIN_LOCKED, CKF_USER_PIN_FINAL_TRY},
      {0xAA, 0xAA, CKF_USER_PIN_LOCKED | CKF_SO_PIN_LOCKED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.user) << " " << int(c.so) << " " << c.flagsBefore);
    // Capturing c by reference is enough because the token and its card are destroyed before the
    // loop moves on.
    Token token([&](const Bytes& cmd) -> Bytes {
      if (cmd == Hex("80 FC 04 00 01")) return WithSw({c.user});
      if (cmd == Hex("80 FC 04 01 01")) return WithSw({c.so});
      // Sets the flags to start from: 6983 locks, 63C1 is a final try, 63C5 a low count.
      if (StartsWith(cmd, Hex("00 20 00"))) {
        // P2 of 1 marks the SO verify, and the SO flags sit four bits above the matching user
        // flags in PKCS#11, hence the shift.
        const bool so = cmd[3] == 1;
        const uint32_t f = c.flagsBefore >> (so ? 4 : 0);
        if (f & CKF_USER_PIN_LOCKED) return Hex("69 83");
        if (f & CKF_USER_PIN_FINAL_TRY) return Hex("63 C1");
        if (f & CKF_USER_PIN_COUNT_LOW) return Hex("63 C5");
        return Hex("90 00");
      }
      return Hex("6D 00");
    });
    CHidTokenDevice dev(token.Path());
    ASSERT_EQ(dev.Open(), CKR_OK);
    const uint8_t pin[1] = {'1'};
    // The verify results are ignored; the calls only seed the device's flags from the 6983 and
    // 63Cx answers, which the next assertion checks before GetPinInfo runs.
    dev.VerifyPin(true, CKU_USER, pin, 1);
    dev.VerifyPin(true, CKU_SO, pin, 1);
    ASSERT_EQ(dev.GetPinFlags(), c.flagsBefore);
    TokenPinInfo info;
    // GetPinInfo replaces the flags outright from the retry bytes: in the first carried-over case,
    // user locked and SO final try are dropped, and both low counts come from 0xA5 and 0xA3.
    ASSERT_EQ(dev.GetPinInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags, c.flags);
    EXPECT_EQ(dev.GetPinFlags(), c.flags);
    EXPECT_EQ(info.userMaxTries, c.user >> 4);
    EXPECT_EQ(info.userRemainingTries, c.user & 15);
    EXPECT_EQ(info.soMaxTries, c.so >> 4);
    EXPECT_EQ(info.soRemainingTries, c.so & 15);
  }
}

// The user retry byte would lock the PIN, but the SO read is refused, so the call fails with
// CKR_DEVICE_ERROR, leaves the caller's flags at 0x1234, and leaves the device's flags at 0.
TEST(TokenDevice, PinInfoFailureLeavesTheFlags) {
  Token token([](const Bytes& cmd) -> Bytes {
    if (cmd == Hex("80 FC 04 00 01")) return WithSw({0x60});
    return Hex("6A 88");
  });
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  TokenPinInfo info;
  info.flags = 0x1234;
  EXPECT_EQ(dev.GetPinInfo(&info), CKR_DEVICE_ERROR);
  EXPECT_EQ(info.flags, 0x1234u);
  EXPECT_EQ(dev.GetPinFlags(), 0u);
  EXPECT_EQ(dev.GetPinInfo(nullptr), CKR_ARGUMENTS_BAD);
}

// ---------------------------------------------------------------------------------------------
// Device information and erase

TEST(TokenDevice, DeviceInfoByModeAndDeviceData) {
  // The record places the version at 0, mode at 1, state at 2, counter at 3, firmware at 4 and 5,
  // a 17-byte ATR at 6 and its length at 38, the serial at 48 and its length at 64, a value at 68
  // and the store type at 72, with all 32-bit fields little-endian.
  struct Case {
    const char* what;
    uint8_t mode;
    bool hasStore;
    uint32_t application;
    Bytes deviceData;  // answer of 80 EA 00 02
    CK_RV rv;
    uint8_t state, counter;
    uint32_t value, storeType;
  };
  // Mode 0 takes a five-byte answer as counter and value, and mode 1 takes four bytes as the value
  // with counter 0; the card's bytes 01 02 03 04 become the value 0x01020304. A refused or short
  // answer gives state 4 with FF and FFFFFFFF, and mode 2 only zeroes the first 72 bytes.
  const std::vector<Case> cases = {
      {"mode 0, five bytes", 0, true, 1, Hex("07 01 02 03 04 90 00"), CKR_OK, 1, 7, 0x01020304, 0},
      {"mode 1, four bytes", 1, true, 1, Hex("0A 0B 0C 0D 90 00"), CKR_OK, 1, 0, 0x0A0B0C0D, 0x20001},
      {"mode 1, refused", 1, true, 0, Hex("6D 00"), CKR_OK, 4, 0xFF, 0xFFFFFFFF, 0x20001},
      {"mode 0, three bytes", 0, false, 0, Hex("01 02 03 90 00"), CKR_OK, 4, 0xFF, 0xFFFFFFFF, 0},
      {"mode 1 without a store", 1, false, 1, Hex("6D 00"), CKR_OK, 1, 0xFF, 0xFFFFFFFF, 0},
      {"mode 2", 2, true, 1, {}, CKR_OK, 0, 0, 0, 0x20001},
      {"mode 3", 3, true, 1, {}, CKR_ARGUMENTS_BAD, 0, 0, 0, 0},
  };
  // Reads four record bytes as a little-endian 32-bit value.
  auto u32le = [](const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Token token([&](const Bytes& cmd) -> Bytes {
      if (cmd == Hex("80 EA 00 00 08")) return WithSw(Hex("52 37 4B 56 00 00 00 2A"));
      // The raw answer, status word included, is returned, so the three-byte and refused cases
      // reach the device as they are written.
      if (cmd == Hex("80 EA 00 02 05")) return c.deviceData;
      return Hex("6D 00");
    });
    FakeOwner owner;
    owner.hasStore = c.hasStore;
    owner.application = c.application;
    CHidTokenDevice dev(token.Path(), &owner);
    ASSERT_EQ(dev.Open(), CKR_OK);
    uint8_t record[device::kDeviceInfoSize];
    // The 0xCC fill would show any byte the device failed to write.
    std::memset(record, 0xCC, sizeof record);
    record[0] = 1;
    record[1] = c.mode;
    ASSERT_EQ(dev.GetDeviceInfo(record), c.rv);
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(u32le(record + 72), c.storeType);
    if (c.mode == 2) {
      EXPECT_EQ(Bytes(record, record + 72), Bytes(72, 0));
      continue;
    }
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], c.mode);
    EXPECT_EQ(record[2], c.state);
    EXPECT_EQ(record[3], c.counter);
    EXPECT_EQ(Bytes(record + 4, record + 6), Hex("21 07"));
    Bytes atr = Hex("3B 0F 00 6B 56 64 05 10 03 05 71 37 4B 01 00 00 00");
    if (!c.hasStore) atr[7] = 0x00;
    EXPECT_EQ(Bytes(record + 6, record + 23), atr);
    EXPECT_EQ(Bytes(record + 23, record + 38), Bytes(15, 0));
    EXPECT_EQ(u32le(record + 38), 17u);
    EXPECT_EQ(Bytes(record + 48, record + 56), Hex("52 37 4B 56 00 00 00 2A"));
    EXPECT_EQ(u32le(record + 64), 8u);
    EXPECT_EQ(u32le(record + 68), c.value);
    EXPECT_EQ(owner.lastReaderType, 5u);
  }
}

TEST(TokenDevice, DeviceInfoRefusesAWrongVersionAndReturnsAFailedRead) {
  Token token;  // the serial number read is refused
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  // Version 2 is refused before anything else; record[1] stays 0, so the later call runs mode 0.
  uint8_t record[device::kDeviceInfoSize] = {2, 0};
  EXPECT_EQ(dev.GetDeviceInfo(record), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(dev.GetDeviceInfo(nullptr), CKR_ARGUMENTS_BAD);
  record[0] = 1;
  token.engine->ClearSeen();
  // The default token refuses the serial read, so the call fails before the mode-specific 80 EA 00
  // 02 read is ever sent, which the loop below checks.
  EXPECT_EQ(dev.GetDeviceInfo(record), CKR_DEVICE_ERROR);
  for (const Bytes& cmd : token.engine->Seen()) EXPECT_FALSE(StartsWith(cmd, Hex("80 EA 00 02")));
}

TEST(TokenDevice, EraseTokenErasesOnlyATokenWithAnApplication) {
  for (uint32_t application : {0u, 3u}) {
    SCOPED_TRACE(application);
    // Apart from the serial and challenge reads the card accepts every command, so only the
    // device's own choice decides whether an erase is sent.
    Token token([](const Bytes& cmd) -> Bytes {
      if (cmd == Hex("80 EA 00 00 08")) return WithSw(Bytes(8, 1));
      if (cmd == Hex("00 84 00 00 08")) return WithSw(Bytes(8, 2));
      return Hex("90 00");
    });
    FakeOwner owner;
    owner.application = application;
    CHidTokenDevice dev(token.Path(), &owner);
    ASSERT_EQ(dev.Open(), CKR_OK);
    token.engine->ClearSeen();
    const uint8_t pin[] = {'8', '7', '6', '5', '4', '3', '2', '1'};
    EXPECT_EQ(dev.EraseToken(pin, sizeof pin), CKR_OK);
    int erases = 0;
    // Each match adds a bool, so erases counts exactly the 84 EE commands; with application 0 none
    // is sent, yet EraseToken still returns CKR_OK.
    for (const Bytes& cmd : token.engine->Seen()) erases += StartsWith(cmd, Hex("84 EE 00 00"));
    EXPECT_EQ(erases, application ? 1 : 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Host CBC over the token's ECB cipher

namespace {

// Mirrors EcbCard's encryption on the host: each plaintext byte is XORed with the chain, then the
// key byte is added, and the block becomes the next chain. Only key bytes 0 to 15 are used, plain
// must be a multiple of 16 bytes, and iv must be 16 bytes.
Bytes ReferenceCbc(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  Bytes out(plain.size()), chain = iv;
  for (size_t at = 0; at < plain.size(); at += 16) {
    for (size_t i = 0; i < 16; ++i) chain[i] = static_cast<uint8_t>((chain[i] ^ plain[at + i]) + key[i]);
    std::copy(chain.begin(), chain.end(), out.begin() + at);
  }
  return out;
}

}  // namespace

TEST(TokenDevice, HostCbcRoundTripsInPlaceOverTheTokenEcb) {
  Token token(EcbCard, true, true);
  CHidTokenDevice dev(token.Path());
  ASSERT_EQ(dev.Open(), CKR_OK);
  const Bytes key = test::Sequence(32, 0x40), iv = test::Sequence(16, 0x90), plain = test::Sequence(64, 3);
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "32" : "16");
    auto enc = wide ? &CHidTokenDevice::CipherCbcEncrypt32 : &CHidTokenDevice::CipherCbcEncrypt16;
    auto dec = wide ? &CHidTokenDevice::CipherCbcDecrypt32 : &CHidTokenDevice::CipherCbcDecrypt16;
    Bytes buf = plain;
    token.engine->ClearSeen();
    // Input and output are the same buffer, so the device must finish reading each block before it
    // overwrites it; 64 bytes are four blocks and so four commands.
    ASSERT_EQ((dev.*enc)(1, key.data(), key.size(), iv.data(), buf.data(), buf.data(), buf.size()), CKR_OK);
    EXPECT_EQ(buf, ReferenceCbc(key, iv, plain));
    EXPECT_EQ(token.engine->Seen().size(), 4u);  // one block per command
    ASSERT_EQ((dev.*dec)(1, key.data(), key.size(), iv.data(), buf.data(), buf.data(), buf.size()), CKR_OK);
    EXPECT_EQ(buf, plain);
    // 17 bytes is not a whole number of 16-byte blocks and is refused with CKR_DATA_LEN_RANGE,
    // separately from the bad-argument checks that follow.
    EXPECT_EQ((dev.*enc)(1, key.data(), key.size(), iv.data(), buf.data(), buf.data(), 17), CKR_DATA_LEN_RANGE);
    EXPECT_EQ((dev.*enc)(1, key.data(), 15, iv.data(), buf.data(), buf.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ((dev.*dec)(1, nullptr, 16, iv.data(), buf.data(), buf.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ((dev.*dec)(1, key.data(), 32, iv.data(), nullptr, buf.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ((dev.*dec)(1, key.data(), 32, iv.data(), buf.data(), nullptr, 16), CKR_ARGUMENTS_BAD);
  }
  // The 32-byte cipher reads 32 key bytes: a shorter key is refused before anything is sent.
  Bytes buf = plain;
  token.engine->ClearSeen();
  EXPECT_EQ(dev.CipherCbcEncrypt32(1, key.data(), 16, iv.data(), buf.data(), buf.data(), 16), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(dev.CipherEcb32(1, key.data(), 31, buf.data(), buf.data(), 16, true), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(dev.CipherWithIv32(1, key.data(), 31, iv.data(), buf.data(), buf.data(), 16, true), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(dev.CipherWithIv16(1, key.data(), 15, iv.data(), buf.data(), buf.data(), 16, true), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token.engine->Seen().empty());
  // The key travels with the command under key id 0xFF (P1 = 1 | 0xFF << 2).
  ASSERT_EQ(dev.CipherEcb16(1, key.data(), 16, buf.data(), buf.data(), 16, true), CKR_OK);
  const auto seen = token.engine->Seen();
  ASSERT_EQ(seen.size(), 1u);
  // Lc 0x20 is 32, the 16 key bytes plus one 16-byte block, which matches where EcbCard splits the
  // key from the data.
  EXPECT_EQ(Bytes(seen[0].begin(), seen[0].begin() + 5), Hex("00 40 FD 01 20"));
}

// ---------------------------------------------------------------------------------------------
// Open, lock, probes

TEST(TokenDevice, KeySlotProbeStopsAtTheEndOfTheTableAndIsCached) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present);
    // The slot query is answered only when present; every other command gets 6A 82.
    Token token([=](const Bytes& cmd) -> Bytes {
      if (present && cmd == Hex("80 E6 2A 09 00")) return WithSw(Hex("45 01 03 4E 01 05"));
      return Hex("6A 82");
    });
    CHidTokenDevice dev(token.Path());
    ASSERT_EQ(dev.Open(), CKR_OK);
    token.engine->ClearSeen();
    // One command finds 9 slots or none; a found result is cached, while an empty one is asked
    // again, hence the second command when absent.
    EXPECT_EQ(dev.ProbeKeySlots(), present ? 9 : 0);
    EXPECT_EQ(token.engine->Seen().size(), 1u);
    EXPECT_EQ(dev.ProbeKeySlots(), present ? 9 : 0);
    EXPECT_EQ(token.engine->Seen().size(), present ? 1u : 2u);
  }
}

TEST(TokenDevice, LockIsReenteredAndUnlockWithoutLockFails) {
  Token token;
  CHidTokenDevice dev(token.Path());
  // Before Open there is no device lock to take, so SignalRead reports CKR_CANT_LOCK.
  EXPECT_EQ(dev.SignalRead(), CKR_CANT_LOCK);
  EXPECT_EQ(dev.Unlock(), CKR_MUTEX_BAD);
  ASSERT_EQ(dev.Open(), CKR_OK);
  EXPECT_EQ(dev.SignalRead(), CKR_OK);
  EXPECT_EQ(dev.Unlock(), CKR_MUTEX_BAD);
  // The lock counts re-entries: two Locks need two Unlocks, and a third Unlock reports
  // CKR_MUTEX_BAD.
  ASSERT_EQ(dev.Lock(), CKR_OK);
  ASSERT_EQ(dev.Lock(), CKR_OK);
  uint8_t serial[8];
  EXPECT_EQ(dev.GetSerialNumber(serial), CKR_DEVICE_ERROR);  // refused, but exchanged under the held lock
  EXPECT_EQ(dev.Unlock(), CKR_OK);
  EXPECT_EQ(dev.Unlock(), CKR_OK);
  EXPECT_EQ(dev.Unlock(), CKR_MUTEX_BAD);
  EXPECT_EQ(dev.Close(), CKR_OK);
  EXPECT_EQ(dev.SignalRead(), CKR_CANT_LOCK);

  // An empty path can neither be locked nor opened.
  CHidTokenDevice none("");
  EXPECT_EQ(none.Lock(), CKR_CANT_LOCK);
  EXPECT_EQ(none.Open(), CKR_TOKEN_NOT_PRESENT);
}

// Two device objects on one path in one process share the device lock, so the second thread's
// serial read waits for the holder's Unlock. The 150 ms wait only shows the read has not finished
// yet, and 10 s bounds the wait after the release.
TEST(TokenDevice, AnotherThreadWaitsForTheHeldDeviceLock) {
  // Every command is answered with eight 09 bytes and 9000, so the serial read succeeds once it
  // gets through.
  Token token([](const Bytes&) { return WithSw(Bytes(8, 9)); });
  CHidTokenDevice holder(token.Path());
  CHidTokenDevice other(token.Path());
  ASSERT_EQ(holder.Open(), CKR_OK);
  ASSERT_EQ(other.Open(), CKR_OK);
  ASSERT_EQ(holder.Lock(), CKR_OK);
  auto otherSerial = std::async(std::launch::async, [&] {
    uint8_t serial[8];
    return other.GetSerialNumber(serial);
  });
  EXPECT_EQ(otherSerial.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  EXPECT_EQ(holder.Unlock(), CKR_OK);
  ASSERT_EQ(otherSerial.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(otherSerial.get(), CKR_OK);
}

// ---------------------------------------------------------------------------------------------
// Two processes on one token

namespace {

// Counts transactions that another one broke into: a begin while another is open, or an end that
// does not close the open one.
struct TransactionCard {
  // The mutex serializes the check itself, so two commands arriving at once cannot both see the
  // same open state.
  std::mutex lock;
  std::optional<Bytes> open;
  std::atomic<int> brokenInto{0};
  Bytes Process(const Bytes& cmd) {
    std::lock_guard<std::mutex> g(lock);
    // The tag is every byte after the first four; std::min keeps a command shorter than four bytes
    // from going past the end and gives it an empty tag.
    Bytes tag(cmd.begin() + std::min<size_t>(cmd.size(), 4), cmd.end());
    if (StartsWith(cmd, Hex("80 10 00 00"))) {
      if (open) ++brokenInto;
      open = tag;
    } else if (StartsWith(cmd, Hex("80 12 00 00"))) {
      if (!open || *open != tag) ++brokenInto;
      open.reset();
    }
    // Echoing the command back lets each peer tell whether the answer it got belongs to its own
    // command, which the peer reports as "wrong".
    return WithSw(cmd);
  }
};

// Finds "name=" and parses the integer after it, giving -1 when the field is missing, so an
// expected 0 fails on a missing field; std::stoi throws if no number follows.
int Field(const std::string& line, const std::string& name) {
  auto at = line.find(name + "=");
  return at == std::string::npos ? -1 : std::stoi(line.substr(at + name.size() + 1));
}

}  // namespace

TEST(TokenDeviceProcesses, TwoProcessesNeverBreakIntoEachOthersTransaction) {
  // The run without the lock must see break-ins, which shows the card's check can catch them; the
  // 1 ms latency keeps each pair open long enough to overlap.
  for (bool lock : {true, false}) {
    SCOPED_TRACE(lock ? "lock held across each pair" : "no lock across the pair");
    auto card = std::make_shared<TransactionCard>();
    ServerOptions options;
    options.latencyMs = 1;
    // The lambda holds its own shared copy of the card, and the test reads the count after both
    // peers have quit.
    Token token([card](const Bytes& cmd) { return card->Process(cmd); }, false, false, options);
    const std::string peer = (test::BinaryDir() / "r7k_hid_peer").string();
    test::Peer a(peer), b(peer);
    ASSERT_TRUE(a.started() && b.started());
    std::string line;
    for (test::Peer* p : {&a, &b}) {
      ASSERT_TRUE(p->Send("open " + token.Path()));
      ASSERT_TRUE(p->Expect("ok open", line)) << line;
    }
    const std::string cmd = std::string("pairs 25 200 ") + (lock ? "lock" : "nolock") + " 3";
    ASSERT_TRUE(a.Send(cmd));
    ASSERT_TRUE(b.Send(cmd));
    for (test::Peer* p : {&a, &b}) {
      ASSERT_TRUE(p->Expect("ok pairs", line, std::chrono::seconds(60))) << line;
      EXPECT_EQ(Field(line, "wrong"), 0) << line;  // every answer reached its own caller
      EXPECT_EQ(Field(line, "failed"), 0) << line;
      ASSERT_TRUE(p->Send("quit"));
      EXPECT_EQ(p->Wait(), 0);
    }
    // Only the locked run must keep the count at zero.
    if (lock) EXPECT_EQ(card->brokenInto.load(), 0);
    else EXPECT_GT(card->brokenInto.load(), 0);  // the check sees it when nothing prevents it
  }
}

// A card's challenge is good for the one command after it: two processes erasing one virtual token
// (a process of its own) at once each get their challenge and command through together.
TEST(TokenDeviceProcesses, ChallengeAndItsCommandStayTogetherAcrossProcesses) {
  test::ScopedRoot root;
  test::Peer token((test::BinaryDir() / "r7k-vtoken").string(), {"--preset", "blank", "--name", "sm"});
  std::string line;
  ASSERT_TRUE(token.started());
  // The token process prints "ready " followed by its device path, and substr(6) strips that
  // prefix.
  ASSERT_TRUE(token.Expect("ready ", line)) << line;
  const std::string path = line.substr(6);
  const std::string peer = (test::BinaryDir() / "r7k_hid_peer").string();
  test::Peer a(peer), b(peer);
  for (test::Peer* p : {&a, &b}) {
    ASSERT_TRUE(p->Send("open " + path));
    ASSERT_TRUE(p->Expect("ok open", line)) << line;
  }
  ASSERT_TRUE(a.Send("erase 40"));
  ASSERT_TRUE(b.Send("erase 40"));
  for (test::Peer* p : {&a, &b}) {
    ASSERT_TRUE(p->Expect("ok erase", line, std::chrono::seconds(60))) << line;
    EXPECT_EQ(Field(line, "failed"), 0) << line;
    ASSERT_TRUE(p->Send("quit"));
    EXPECT_EQ(p->Wait(), 0);
  }
  ASSERT_TRUE(token.Send("stats"));
  ASSERT_TRUE(token.Expect("ok stats", line));
  // Per erase: SELECT, GET CHALLENGE, ERASE; plus three probe commands per open.
  EXPECT_NE(line.find("commands=" + std::to_string(2 * (40 * 3 + 3))), std::string::npos) << line;
  ASSERT_TRUE(token.Send("quit"));
  EXPECT_EQ(token.Wait(), 0);
}
