// A peer process for the notification channel tests: reads one command per line on stdin and answers
// one line on stdout. Every message that its handler receives is printed as "msg <hex>", the first
// BYTES bytes of the message area (argument 1, default all of it).
//
//   open BASE | register | unregister | send TARGET HEX | count | listeners
//   hold | release      (the handler waits before it prints, until release)
//   exit                (closes the channel and ends)
//   crash               (ends at once, without any clean-up)
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/text.h"
#include "runtime/notify_channel.h"

using namespace r7k;

namespace {

std::mutex g_outLock;
size_t g_printBytes = CNotifyChannel::kMaxMessage;

std::mutex g_holdLock;
std::condition_variable g_holdChanged;
bool g_hold = false;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_outLock);
  std::string out = line + "\n";
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = write(1, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string Hex(const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

bool FromHex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string byte = text.substr(i, 2);
    unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    if (*end) return false;
    out.push_back(static_cast<uint8_t>(v));
  }
  return true;
}

void OnMessage(const uint8_t* message, void*) {
  {
    std::unique_lock<std::mutex> guard(g_holdLock);
    g_holdChanged.wait(guard, [] { return !g_hold; });
  }
  Say("msg " + Hex(message, g_printBytes));
}

void SetHold(bool hold) {
  {
    std::lock_guard<std::mutex> guard(g_holdLock);
    g_hold = hold;
  }
  g_holdChanged.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_printBytes = std::min<size_t>(std::strtoul(argv[1], nullptr, 10), CNotifyChannel::kMaxMessage);
  CNotifyChannel channel;
  channel.SetHandler(OnMessage, nullptr);
  Say("ready " + std::to_string(getpid()));
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "exit") break;
    if (cmd == "crash") _exit(3);
    if (cmd == "open") {
      std::string base;
      in >> base;
      Say("rc " + std::to_string(channel.Open(platform::Utf16(base))));
    } else if (cmd == "register") {
      Say("rc " + std::to_string(channel.Register()));
    } else if (cmd == "unregister") {
      Say("rc " + std::to_string(channel.Unregister()));
    } else if (cmd == "send") {
      unsigned long target = 0;
      std::string hex;
      in >> target >> hex;
      std::vector<uint8_t> data;
      if (!FromHex(hex, data)) {
        Say("rc bad hex");
        continue;
      }
      uint8_t none = 0;
      Say("rc " +
          std::to_string(channel.Send(static_cast<uint32_t>(target), data.empty() ? &none : data.data(), data.size())));
    } else if (cmd == "count") {
      uint32_t n = 0;
      int rc = channel.CountListeners(n);
      Say("count " + std::to_string(rc) + " " + std::to_string(n));
    } else if (cmd == "listeners") {
      Say("listeners " + std::to_string(channel.GetListenerCount()));
    } else if (cmd == "hold" || cmd == "release") {
      SetHold(cmd == "hold");
      Say("rc 0");
    } else {
      Say("unknown " + cmd);
    }
  }
  SetHold(false);
  channel.Close();
  return 0;
}
