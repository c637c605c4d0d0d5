#pragma once
// The change mark of a token device: what tells every process on the machine, whatever its area,
// user or build, whether the token's contents may have changed since it last looked, without a word
// to the token.
//
// Every writer moves the mark while it holds the device (see DeviceHold): it sets the modification
// time of the device node to "now", which any user who may write to the node may do. For a real
// token the mark is the node itself (/dev/hidrawN, /dev/srN); for a virtual one, whose socket is
// watched by the device monitor for changes, it is the lock file beside the socket, together with
// the socket's identity. The node's identity (device and inode) is part of the mark, so that a
// token that went away and came back (a new node) never reads as unchanged.
#include <cstdint>
#include <string>

#include "platform/rc.h"

namespace r7k::platform {

struct DeviceMark {
  uint64_t device = 0;  // the node's file system, inode and change time: a node made afresh has
  uint64_t inode = 0;   // another (a file system may give a freed inode number to the next file)
  int64_t made = 0;
  int64_t modified = 0;  // ns since the epoch: set by every writer
  int64_t changed = 0;   // ns: the inode's change time, which nobody can set at will
  bool operator==(const DeviceMark&) const = default;
};

// The mark of the device at `path`: kOk; kAbsent when the device is gone; kFailure otherwise. A
// virtual device not written to yet reads with zero times.
Rc ReadDeviceMark(const std::string& path, DeviceMark& out);

// Moves the mark to now. Called under the hold on the device, after a write to the token.
Rc TouchDeviceMark(const std::string& path);

}  // namespace r7k::platform
