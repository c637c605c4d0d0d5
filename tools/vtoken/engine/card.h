#pragma once
// The card: command parsing, the command table, secure messaging and the command handlers.
#include <map>
#include <mutex>

#include "vtoken/engine/card_engine.h"
#include "vtoken/engine/card_model.h"

namespace r7k::vtoken {

// A command APDU split into its fields. le is 1..65536 when present (a short 00 is 256, an
// extended 00 00 is 65536).
struct Command {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  const uint8_t* data = nullptr;
  size_t lc = 0;
  bool extendedLc = false;
  bool hasLe = false;
  size_t le = 0;
};

// False when the bytes are no command APDU of the forms the card accepts (answer 6700).
bool ParseCommand(const uint8_t* apdu, size_t length, Command& out);

struct Answer {
  Bytes data;
  uint16_t sw = 0x9000;
};

class Card final : public CardEngine {
 public:
  explicit Card(CardImage image);

  bool SaveState(const std::string& path) const override;
  std::vector<uint8_t> Process(const uint8_t* apdu, size_t length) override;
  std::vector<uint8_t> Atr() const override;
  void PowerReset() override;
  std::array<uint8_t, 8> SerialNumber() const override;
  void SetSerialNumber(const std::array<uint8_t, 8>& serial) override;
  void SetApduLog(std::function<void(const ApduLogEntry&)> log) override;
  void SetRsaKeySource(std::function<bool(unsigned, RsaKeyMaterial&)> source) override;
  void SetRandomSource(std::function<void(uint8_t*, size_t)> source) override;
  void ForceStatus(uint8_t ins, uint16_t sw, unsigned count, unsigned skip = 0) override;
  void SetStrict(bool strict) override;
  void SetCipherCapabilities(bool ins40, bool ins42) override;
  void SetMemoryCapacity(uint32_t bytes) override;
  void SetGetResponseChunk(size_t chunk) override;

  // How a command row of the table protects its data.
  enum class Sm : uint8_t { kNone, kMac, kEncryptMac };
  // Which key checks the secure messaging of a row.
  enum class SmKey : uint8_t { kNone, kBlank, kBlankOrDf, kDf, kApplication };
  using Handler = Answer (Card::*)(const Command& c, const Bytes& data);
  struct Row {
    uint8_t ins;
    uint8_t cla[2];  // accepted class bytes (the same twice when one)
    Sm sm;
    SmKey key;
    Handler handler;
  };

  // Serialisation of the persistent image (card_state_io.cpp).
  static Bytes Serialize(const CardImage& image);
  static std::optional<CardImage> Deserialize(const uint8_t* data, size_t size);

 private:
  static const Row kCommands[];

  Answer Dispatch(const Command& c, bool challengeFresh, Bytes& plain);
  Answer Unwrap(const Row& row, const Command& c, bool challengeFresh, Bytes& plain);
  bool SmKeyFor(const Row& row, const Command& c, Bytes& key, uint16_t& sw);

  Answer GetChallenge(const Command& c, const Bytes& data);
  Answer Select(const Command& c, const Bytes& data);
  Answer ReadBinary(const Command& c, const Bytes& data);
  Answer UpdateBinary(const Command& c, const Bytes& data);
  Answer Verify(const Command& c, const Bytes& data);
  Answer ChangeReferenceData(const Command& c, const Bytes& data);
  Answer GetInfo(const Command& c, const Bytes& data);
  Answer GetSerialData(const Command& c, const Bytes& data);
  Answer WriteVendorRecord(const Command& c, const Bytes& data);
  Answer WriteFormatCode(const Command& c, const Bytes& data);
  Answer Erase(const Command& c, const Bytes& data);
  Answer CreateFile(const Command& c, const Bytes& data);
  Answer WriteKey(const Command& c, const Bytes& data);
  Answer WriteKeyBlock(const Command& c, const Bytes& data);
  Answer ManageSecurityEnvironment(const Command& c, const Bytes& data);
  Answer PerformSecurityOperation(const Command& c, const Bytes& data);
  Answer GenerateOrLoadKey(const Command& c, const Bytes& data);
  Answer ReadPublicKey(const Command& c, const Bytes& data);
  Answer Cipher(const Command& c, const Bytes& data);
  Answer GetResponse(const Command& c, const Bytes& data);

  void ClearVolatile();
  void SetCurrentDf(CardFile* df);
  KeyEntry* FindKey(uint8_t kid, uint8_t type);
  KeyEntry* TargetKey(uint8_t type, uint16_t& sw);
  uint32_t UsedMemory() const;
  bool UserAllowed() const { return !m_image.strict || m_userVerified; }
  void Random(uint8_t* out, size_t length);
  std::vector<uint8_t> ProcessLocked(const uint8_t* apdu, size_t length);

  mutable std::mutex m_mutex;
  CardImage m_image;
  // Volatile state.
  CardFile* m_currentDf = nullptr;
  CardFile* m_currentEf = nullptr;
  bool m_userVerified = false;
  bool m_soVerified = false;
  uint8_t m_challenge[8] = {};
  bool m_challengeFresh = false;  // fetched by the command just before
  struct Environment {
    bool hasTarget = false;
    uint8_t kid = 0, type = 0;
    uint8_t algorithm = 0x80;
    Bytes pending;  // first part of the data (tag 89)
  } m_mse;
  Bytes m_pendingAnswer;  // rest of an answer given out through GET RESPONSE
  uint16_t m_pendingSw = 0x9000;
  size_t m_responseChunk = 0;
  struct Forced {
    uint16_t sw;
    unsigned count;
    unsigned skip;
  };
  std::map<uint8_t, Forced> m_forced;
  std::function<void(const ApduLogEntry&)> m_log;
  std::function<bool(unsigned, RsaKeyMaterial&)> m_keySource;
  std::function<void(uint8_t*, size_t)> m_random;
};

}  // namespace r7k::vtoken
