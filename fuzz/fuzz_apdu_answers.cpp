// Token answers come from a device we do not control: every command of the command layer is fed
// answers cut from the fuzzer's input (a 2-byte big-endian length, then that many bytes; input
// that runs out reads as a transport failure).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/apdu_commands.h"
#include "runtime/der.h"

using namespace r7k;

namespace {

class FuzzTransport : public IApduTransport {
 public:
  FuzzTransport(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  CK_RV Transceive(const uint8_t*, size_t, uint8_t* answer, size_t& answerLen, uint32_t) override {
    if (m_size - m_pos < 2) return CKR_DEVICE_ERROR;
    size_t n = static_cast<size_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
    m_pos += 2;
    n = std::min(n, m_size - m_pos);
    if (n > answerLen) return CKR_DEVICE_ERROR;  // the transport bounds every answer by the capacity
    if (n) std::memcpy(answer, m_data + m_pos, n);
    m_pos += n;
    answerLen = n;
    return CKR_OK;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzTransport t(data, size);
  CApduCommands c(t);
  c.SetLargeChunks(size % 2 == 0);
  uint8_t buf[600];
  size_t len = 0, el = 0, ml = 0;
  uint32_t size32 = 0, flags = 0;
  uint8_t b = 0;
  const uint8_t pin[4] = {'1', '2', '3', '4'};
  std::vector<uint8_t> in(256, 0x42);

  c.GetRandom(buf, 17);
  c.SelectFile(0xA001, &size32);
  c.ReadBinary(0, buf, 300);
  c.GetSerialNumber(buf);
  c.ReadDeviceData(buf, len);
  c.ReadFormatCode(buf);
  c.GetFirmwareVersion(buf);
  c.GetPinRetryByte(0, b);
  el = 8;
  ml = 300;
  c.ReadPublicKey(9, 0, buf, el, buf + 8, ml);
  el = 0;
  ml = 0;
  c.ReadPublicKey(9, 1, nullptr, el, nullptr, ml);
  c.ProbeCipher40();
  c.VerifyPin(true, CKU_USER, pin, sizeof pin, flags);
  len = sizeof buf;
  c.RsaPrivateOperation(9, 0, in.data(), 128, buf, &len);
  len = sizeof buf;
  c.RsaPrivateOperation(9, 0, in.data(), 256, buf, &len);
  len = sizeof buf;
  c.GenerateKeyPair(0, 1024, buf, &len);
  c.ResetUserPin(pin, sizeof pin);
  c.EraseCard(true);
  std::vector<uint8_t> cipher(16 + 64, 1);
  c.SymmetricCipher(0x0A, kMechToken16Cbc, cipher.data(), cipher.data() + 16, cipher.size(), false);
  len = sizeof buf;
  c.TransmitApdu(data, size, buf, &len, kSmNone, nullptr, 0);

  // The parsers of outside bytes, directly.
  CApdu apdu;
  ParseCommandApdu(data, size, apdu);
  uint8_t cls;
  bool constructed;
  uint32_t tag;
  const uint8_t* content;
  size_t contentLength;
  DerReadHeader(data, size, cls, constructed, tag, content, contentLength);
  return 0;
}
