#pragma once
// The token's side of the HID framing: puts a command back together from its reports, asks the
// card engine, completes long answers by GET RESPONSE and cuts the answer into reports.
#include <array>
#include <cstdint>
#include <vector>

#include "vtoken/engine/card_engine.h"

namespace r7k::vtoken {

using HidReport = std::array<uint8_t, 65>;

class HidFrontEnd {
 public:
  // answerLimit: answer data bytes given in one exchange; a longer answer is announced by 61 xx
  // (report mode: 61 xx alone; feature mode: the first answerLimit bytes then 61 xx) and fetched
  // by GET RESPONSE. 0 = no limit.
  HidFrontEnd(CardEngine& engine, uint32_t answerLimit) : m_engine(engine), m_answerLimit(answerLimit) {}

  enum class Feed { kMore, kCommand, kBad };
  // One report from the host. kCommand: Command() holds a whole command.
  Feed Add(const uint8_t* report);
  const std::vector<uint8_t>& Command() const { return m_command; }

  // The answer to a whole command (data followed by the status word).
  std::vector<uint8_t> Answer(const std::vector<uint8_t>& command, bool featureMode);

  static std::vector<HidReport> Frame(const std::vector<uint8_t>& message);
  static HidReport BusyReport() { return HidReport{}; }

 private:
  CardEngine& m_engine;
  uint32_t m_answerLimit;
  std::vector<uint8_t> m_command;
  size_t m_total = 0;
  bool m_collecting = false;
  std::vector<uint8_t> m_pending;  // answer data still to be fetched by GET RESPONSE
  uint8_t m_pendingSw[2] = {0x90, 0x00};
};

}  // namespace r7k::vtoken
