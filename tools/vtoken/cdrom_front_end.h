#pragma once
// The token's side of the CD-ROM transport: a send request carries a command to the card engine,
// the next receive request takes its answer. Long answers are announced by 61 xx and fetched by
// GET RESPONSE, as the host expects.
#include <cstdint>
#include <string>
#include <vector>

#include "vtoken/engine/card_engine.h"
#include "vtoken/hid_front_end.h"

namespace r7k::vtoken {

// Which storage token the drive says it is.
enum class CdRomModel { kSwiftRun, kAuto };

struct CdRomIdentity {
  const char* vendor;    // 8 characters of inquiry data
  const char* product;   // 16
  const char* revision;  // 4
};
CdRomIdentity IdentityOf(CdRomModel model);

class CdRomFrontEnd {
 public:
  CdRomFrontEnd(CardEngine& engine, uint32_t answerLimit) : m_answers(engine, answerLimit) {}

  struct Reply {
    uint8_t status = 0;  // SCSI status: 0 good, 2 check condition
    std::vector<uint8_t> data;
  };
  static constexpr uint8_t kGood = 0;
  static constexpr uint8_t kCheckCondition = 2;

  // One request. A send (dataIn false) runs the command; a receive hands out its answer (at most
  // `room` bytes) once. Another command block, or a receive with nothing to hand out, is refused
  // with CHECK CONDITION.
  Reply Request(const uint8_t* cdb, bool dataIn, const uint8_t* data, uint32_t length, uint32_t room);
  // Whether the last request ran a command on the engine.
  bool RanCommand() const { return m_ranCommand; }
  const std::vector<uint8_t>& LastCommand() const { return m_command; }
  const std::vector<uint8_t>& LastAnswer() const { return m_lastAnswer; }

 private:
  HidFrontEnd m_answers;  // only its answer logic (the answer limit and GET RESPONSE)
  std::vector<uint8_t> m_command;
  std::vector<uint8_t> m_answer;
  std::vector<uint8_t> m_lastAnswer;
  bool m_answerReady = false;
  bool m_ranCommand = false;
};

}  // namespace r7k::vtoken
