// A process that loads the device monitor, for the tests of its hand-over between processes.
// Prints "ready", then "owner" once its thread follows the device notifications, and one line per
// event: "arrival SLOT KIND NAME|PATH" or "removal SLOT KIND NAME|PATH".
// Commands on stdin: "readers" (one "reader SLOT KIND STATE PATH" line each, then "end"), "exit".
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "device/device_monitor.h"

using namespace r7k;
using namespace r7k::device;

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_out);
  std::cout << line << std::endl;
}

CK_RV OnEvent(const MonitorEvent& e, void*) {
  Say(std::string(e.event == kMonitorArrival ? "arrival " : "removal ") + std::to_string(e.slot) + " " +
      std::to_string(e.deviceKind) + " " + e.readerName + "|" + e.devicePath);
  return CKR_OK;
}

}  // namespace

int main() {
  CDeviceMonitor monitor;
  if (monitor.Start(&OnEvent, nullptr) != CKR_OK || monitor.StartThread() != CKR_OK) {
    Say("error start");
    return 1;
  }
  Say("ready");
  bool owner = false;
  std::string pending;
  for (;;) {
    if (!owner && monitor.OwnsMonitor()) {
      owner = true;
      Say("owner");
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    bool done = false;
    while (!done && (eol = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line == "exit") {
        done = true;
      } else if (line == "readers") {
        std::vector<ReaderEntry> readers;
        monitor.GetReaders(readers);
        for (const ReaderEntry& r : readers)
          Say("reader " + std::to_string(r.slot) + " " + std::to_string(r.kind) + " " + std::to_string(r.state) + " " +
              (r.devicePath.empty() ? "-" : r.devicePath));
        Say("end");
      } else {
        Say("error unknown command");
      }
    }
    if (done) break;
  }
  monitor.Stop();
  Say("bye");
  return 0;
}
