/*
 * Puts host commands back together from HID reports, runs them on the card engine and cuts answers
 * back into reports. Each report carries a big-endian total length at bytes 1–2, an offset at
 * bytes 3–4 and a chunk length at bytes 5–6, with the data starting at byte 7. Add keeps the
 * partial command and its expected total across calls. Answer keeps the unfetched tail of a long
 * answer and its status word until GET RESPONSE commands drain it, and any other command throws
 * that tail away.
 */
#include "vtoken/hid_front_end.h"

#include <algorithm>

namespace r7k::vtoken {
namespace {
// 7 header bytes plus 58 data bytes fill the 65-byte HidReport.
constexpr size_t kChunk = 58;
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Length byte of 61 xx: 256 or more becomes 00, so 300 pending gives 00 and 40 gives 28.
uint8_t ShortLe(size_t n) { return static_cast<uint8_t>(std::min<size_t>(n, 256) & 0xFF); }
}  // namespace

// Byte 0 is not read. Offset 0 always restarts the command; every later report must repeat the
// total and begin where the last ended. For total 100, offset 0 (58 bytes) then offset 58 (42
// bytes) gives kCommand. After kBad, nothing is taken until offset 0. Total 0 at offset 0 yields
// an empty command.
HidFrontEnd::Feed HidFrontEnd::Add(const uint8_t* report) {
  const uint16_t total = Be16(report + 1), offset = Be16(report + 3), length = Be16(report + 5);
  if (length > kChunk || offset + length > total) {
    m_collecting = false;
    return Feed::kBad;
  }
  if (offset == 0) {  // a new command starts, whatever came before
    m_command.clear();
    m_total = total;
    m_collecting = true;
  }
  if (!m_collecting || total != m_total || offset != m_command.size()) {
    m_collecting = false;
    return Feed::kBad;
  }
  m_command.insert(m_command.end(), report + 7, report + 7 + length);
  if (m_command.size() < m_total) return Feed::kMore;
  m_collecting = false;
  return Feed::kCommand;
}

std::vector<uint8_t> HidFrontEnd::Answer(const std::vector<uint8_t>& command, bool featureMode) {
  const bool getResponse = command.size() == 5 && command[0] == 0x00 && command[1] == 0xC0;
  if (getResponse && !m_pending.empty()) {
    // An Le byte of 0 asks for 256 bytes.
    const size_t want = command[4] ? command[4] : 256;
    const size_t take = std::min(want, m_pending.size());
    std::vector<uint8_t> out(m_pending.begin(), m_pending.begin() + static_cast<long>(take));
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(take));
    if (m_pending.empty()) {
      out.insert(out.end(), m_pendingSw, m_pendingSw + 2);
    } else {
      out.push_back(0x61);
      out.push_back(ShortLe(m_pending.size()));
    }
    return out;
  }
  m_pending.clear();
  std::vector<uint8_t> answer = m_engine.Process(command.data(), command.size());
  // An answer shorter than a status word is replaced by 6F 00.
  if (answer.size() < 2) answer = {0x6F, 0x00};
  const size_t dataLen = answer.size() - 2;
  if (m_answerLimit == 0 || dataLen <= m_answerLimit) return answer;
  m_pendingSw[0] = answer[dataLen];
  m_pendingSw[1] = answer[dataLen + 1];
  // Report mode gives no data, only 61 xx; feature mode gives the first m_answerLimit bytes. With
  // limit 100 and 250 data bytes in feature mode, 100 bytes and 61 96 go out and 150 stay pending.
  const size_t given = featureMode ? m_answerLimit : 0;
  std::vector<uint8_t> out(answer.begin(), answer.begin() + static_cast<long>(given));
  m_pending.assign(answer.begin() + static_cast<long>(given), answer.end() - 2);
  out.push_back(0x61);
  out.push_back(ShortLe(m_pending.size()));
  return out;
}

// Byte 5, the high byte of the chunk length, is always 0. Messages are cut at 65535 bytes, and an
// empty message yields no reports.
std::vector<HidReport> HidFrontEnd::Frame(const std::vector<uint8_t>& message) {
  std::vector<HidReport> out;
  const size_t total = std::min<size_t>(message.size(), 0xFFFF);
  for (size_t offset = 0; offset < total; offset += kChunk) {
    const size_t n = std::min(kChunk, total - offset);
    HidReport r{};
    r[1] = static_cast<uint8_t>(total >> 8);
    r[2] = static_cast<uint8_t>(total);
    r[3] = static_cast<uint8_t>(offset >> 8);
    r[4] = static_cast<uint8_t>(offset);
    r[5] = 0;
    r[6] = static_cast<uint8_t>(n);
    std::copy(message.begin() + static_cast<long>(offset), message.begin() + static_cast<long>(offset + n),
              r.begin() + 7);
    out.push_back(r);
  }
  return out;
}

}  // namespace r7k::vtoken
