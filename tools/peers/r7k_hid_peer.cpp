// r7k_hid_peer: a second process that exchanges APDUs with a token through CHidTokenDevice, for
// the tests of the device lock. Commands on stdin, one per line, each answered by a line starting
// "ok" or "error":
//   open PATH             opens the device
//   lock                  takes the device lock and keeps it, with the hold on the device that its
//                         first exchange takes (a serial-number read) -> "ok lock" or "error lock RV"
//   unlock                lets it go -> "ok unlock" or "error unlock RV"
//   pairs N LEN lock|nolock GAPMS
//                         N pairs of exchanges 80 10 00 00 (begin) and 80 12 00 00 (end), each
//                         carrying LEN bytes that name this process and the pair, GAPMS apart;
//                         "lock" holds the device lock across both. Every answer must echo its
//                         own command.
//                         -> "ok pairs N wrong=W failed=F"
//   erase N               N erases of the card (a challenge and the command it protects)
//                         -> "ok erase N failed=F"
//   quit
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/hid_token_device.h"

using r7k::device::CHidTokenDevice;

namespace {

void Reply(const std::string& line) { std::cout << line << std::endl; }

std::vector<uint8_t> PairCommand(uint8_t ins, size_t length, unsigned pair) {
  std::vector<uint8_t> cmd = {0x80, ins, 0x00, 0x00};
  std::string tag = std::to_string(getpid()) + ":" + std::to_string(pair) + ":";
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(tag[i % tag.size()]);
  if (length) {
    cmd.push_back(static_cast<uint8_t>(length > 255 ? 0 : length));
    if (length > 255) {
      cmd.push_back(static_cast<uint8_t>(length >> 8));
      cmd.push_back(static_cast<uint8_t>(length));
    }
    cmd.insert(cmd.end(), data.begin(), data.end());
  }
  return cmd;
}

// True when the token answered the command itself followed by 90 00.
bool EchoedBack(CHidTokenDevice& dev, const std::vector<uint8_t>& cmd, bool& failed) {
  std::vector<uint8_t> answer(cmd.size() + 64);
  size_t len = answer.size();
  if (dev.Transceive(cmd.data(), cmd.size(), answer.data(), len, 10000) != CKR_OK) {
    failed = true;
    return false;
  }
  answer.resize(len);
  std::vector<uint8_t> expected = cmd;
  expected.push_back(0x90);
  expected.push_back(0x00);
  return answer == expected;
}

}  // namespace

int main() {
  std::unique_ptr<CHidTokenDevice> dev;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb, a, b, c, d;
    in >> verb >> a >> b >> c >> d;
    if (verb == "quit") break;
    if (verb == "open") {
      dev = std::make_unique<CHidTokenDevice>(a);
      CK_RV rv = dev->Open();
      Reply(rv == CKR_OK ? "ok open" : "error open " + std::to_string(rv));
    } else if (verb == "pairs" && dev) {
      const unsigned n = static_cast<unsigned>(std::stoul(a));
      const size_t length = std::stoul(b);
      const bool lock = c == "lock";
      const unsigned gapMs = d.empty() ? 0 : static_cast<unsigned>(std::stoul(d));
      unsigned wrong = 0, failed = 0;
      for (unsigned i = 0; i < n; ++i) {
        if (lock && dev->Lock() != CKR_OK) {
          ++failed;
          continue;
        }
        bool f = false;
        if (!EchoedBack(*dev, PairCommand(0x10, length, i), f)) ++wrong;
        if (gapMs) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
        if (!EchoedBack(*dev, PairCommand(0x12, length, i), f)) ++wrong;
        if (f) ++failed;
        if (lock) dev->Unlock();
      }
      Reply("ok pairs " + std::to_string(n) + " wrong=" + std::to_string(wrong) + " failed=" + std::to_string(failed));
    } else if (verb == "lock" && dev) {
      CK_RV rv = dev->Lock();
      if (rv == CKR_OK) {
        uint8_t serial[8];
        rv = dev->GetSerialNumber(serial);
        if (rv != CKR_OK) dev->Unlock();
      }
      Reply(rv == CKR_OK ? "ok lock" : "error lock " + std::to_string(rv));
    } else if (verb == "unlock" && dev) {
      const CK_RV rv = dev->Unlock();
      Reply(rv == CKR_OK ? "ok unlock" : "error unlock " + std::to_string(rv));
    } else if (verb == "erase" && dev) {
      const unsigned n = static_cast<unsigned>(std::stoul(a));
      unsigned failed = 0;
      for (unsigned i = 0; i < n; ++i)
        if (dev->EraseCard(false) != CKR_OK) ++failed;
      Reply("ok erase " + std::to_string(n) + " failed=" + std::to_string(failed));
    } else {
      Reply("error unknown command");
    }
  }
  return 0;
}
