#pragma once
// Registered window messages and their broadcast to every listening process: a small bus of Unix
// datagram sockets, one per listener, in the folder ".bus" of the user's object area. A broadcast
// never blocks the sender: a listener whose queue is full misses that message, and a socket whose
// listener is gone is removed.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/rc.h"

namespace r7k::platform {

// The number of a registered message: the same in every process for the same name, in the range
// 0xC000..0xFFFF; 0 for an empty name.
uint32_t RegisterWindowMessage(std::u16string_view name);

struct BusMessage {
  uint32_t message = 0;
  uint64_t wParam = 0;
  uint64_t lParam = 0;
  uint32_t senderPid = 0;
};

// Sends to every listener of the bus, the caller's own included (a broadcast reaches all top-level
// windows). Returns the number of listeners reached.
int BroadcastMessage(uint32_t message, uint64_t wParam, uint64_t lParam);

// One thread receives; any thread may interrupt it, so that a listening thread leaves at once when
// it is stopped instead of at the end of its next time-out.
class MessageBusListener {
 public:
  MessageBusListener() = default;
  ~MessageBusListener() { Close(); }
  MessageBusListener(const MessageBusListener&) = delete;
  MessageBusListener& operator=(const MessageBusListener&) = delete;

  // kOk, or kFailure when the socket cannot be made.
  Rc Open();
  // Waits up to `timeout` for the next message. kOk; kAbsent when nothing came in time; kUnavailable
  // when it would wait once interrupted; kFailure when not open.
  Rc Receive(BusMessage& out, std::chrono::milliseconds timeout);
  // Wakes a Receive under way; every later Receive that has nothing to return returns kUnavailable
  // at once. Safe from any thread while the listener is open.
  void Interrupt();
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

 private:
  int m_fd = -1;
  int m_wake = -1;  // an eventfd, readable once interrupted
  std::string m_path;
  int m_owner = 0;  // the process that bound the address
};

}  // namespace r7k::platform
