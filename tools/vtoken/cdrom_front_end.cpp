/*
 * Serves the token's side of a CD-ROM transport: a send with the fixed command block runs the
 * command through the HID front end's answer logic and holds the answer, and the next receive
 * hands it out once, cut to the caller's room.
 */
#include "vtoken/cdrom_front_end.h"

#include <algorithm>

namespace r7k::vtoken {
namespace {
constexpr uint8_t kCdb[10] = {0xFF, 0x54, 0x41, 0x56, 0x49, 0x4B, 0x00, 0x00, 0x00, 0x55};
}  // namespace

CdRomIdentity IdentityOf(CdRomModel model) {
  return model == CdRomModel::kAuto ? CdRomIdentity{"USB", "TOKEN 5100AUTO", "1.00"}
                                    : CdRomIdentity{"USB", "TOKEN SWIFTRUN", "1.00"};
}

CdRomFrontEnd::Reply CdRomFrontEnd::Request(const uint8_t* cdb, bool dataIn, const uint8_t* data, uint32_t length,
                                            uint32_t room) {
  m_ranCommand = false;
  Reply reply;
  if (!cdb || !std::equal(kCdb, kCdb + sizeof kCdb, cdb)) {
    reply.status = kCheckCondition;
    return reply;
  }
  // A send computes the answer now and holds it until a receive takes it.
  if (!dataIn) {
    m_command.assign(data, data + length);
    m_answer = m_answers.Answer(m_command, false);
    m_lastAnswer = m_answer;
    m_answerReady = true;
    m_ranCommand = true;
    return reply;
  }
  if (!m_answerReady) {
    reply.status = kCheckCondition;
    return reply;
  }
  // Cleared first, so a second receive without a new send gets CHECK CONDITION.
  m_answerReady = false;
  // With room 256 and a 300-byte answer, only the first 256 bytes are returned.
  reply.data.assign(m_answer.begin(), m_answer.begin() + static_cast<long>(std::min<size_t>(room, m_answer.size())));
  return reply;
}

}  // namespace r7k::vtoken
