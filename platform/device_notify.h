#pragma once
// Device arrival and removal as the system reports them: kernel uevents for real hidraw and CD-ROM
// nodes, the virtual device folder's changes for virtual tokens, and a resume from suspend seen as
// a jump of the boot-time clock against the monotonic one. One thread waits; any thread may cancel.
//
// The virtual device folder is looked at again whenever whoever changed it rings its bell (a named
// pipe, ".hotplug", that the process following the devices keeps open), and at every wait's end
// otherwise, so a change made without the bell is seen within one wait. A bell rather than a file
// watch: closing a file watch waits for the kernel's grace period, milliseconds (tens of them on a
// busy machine) added to the end of every process that followed the devices.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/hid_device.h"
#include "platform/rc.h"

namespace r7k::platform {

struct DeviceEvent {
  enum Kind { kArrival, kRemoval, kNodesChanged, kResume };
  Kind kind = kArrival;
  DeviceClass cls = DeviceClass::kHid;
  std::string path;
};

// One kernel uevent message ("ACTION@DEVPATH\0KEY=VALUE\0..."): true with the event for an add or
// remove of a hidraw node or of a CD-ROM drive (block device sr*).
bool ParseUevent(const uint8_t* msg, size_t size, DeviceEvent& out);

// Notices a resume: the boot-time clock runs on during a suspend, the monotonic one stands still,
// so their difference grows by the time asleep.
class ResumeDetector {
 public:
  static constexpr std::chrono::milliseconds kThreshold{1000};
  // The first reading sets the base; later ones answer whether the difference grew by more than
  // the threshold since the previous reading.
  bool Check(std::chrono::nanoseconds bootMinusMonotonic);
  // Reads both clocks.
  static std::chrono::nanoseconds CurrentOffset();

 private:
  bool m_started = false;
  std::chrono::nanoseconds m_last{0};
};

class DeviceNotifier {
 public:
  static constexpr const char* kOwnerMarker = ".monitor";
  static constexpr const char* kBell = ".hotplug";

  // Rings the bell of the device folder `folder` (the user's when empty): a virtual device was
  // plugged or unplugged there, or a resume noted. Nothing happens when nobody follows the devices.
  static void RingBell(const std::string& folder = {});

  DeviceNotifier();  // makes the wake-up; Open starts watching
  ~DeviceNotifier();
  DeviceNotifier(const DeviceNotifier&) = delete;
  DeviceNotifier& operator=(const DeviceNotifier&) = delete;

  // Follows the virtual device folder (made when missing) and, unless R7K_NO_REAL_DEVICES=1, the
  // kernel's uevents. kFailure when the folder cannot be followed or the wake-up does not exist.
  Rc Open();
  void Close();

  // Waits for events until `timeoutMs` passes. kOk with the events in `out` (none at the time-out);
  // kUnavailable once Cancel was called; kFailure when nothing is being watched.
  Rc Wait(std::vector<DeviceEvent>& out, int timeoutMs);
  // Sleeps `ms` milliseconds; false when cancelled before or meanwhile.
  bool Sleep(int ms);

  // The hand-over of the device watch between processes. The marker is a named pipe in the device
  // folder. The process that follows the devices keeps it open for writing (HoldOwnerMarker) from
  // the moment it owns the watch until it has given the ownership up (DropOwnerMarker) or dies; the
  // processes that wait for their turn hold it open for reading (WatchOwnerMarker) and sleep until
  // the last writer has closed it, which the kernel tells them as a hang-up (WaitOwnerChange), so
  // that none of them polls. (A pipe rather than a file watch: closing a file watch waits for the
  // kernel's grace period, milliseconds that every waiting process would add to its exit.)
  // Opens the marker for the wait, made when missing; a watch opened before is dropped, so that
  // a hang-up seen is not seen again. kFailure when it cannot be watched.
  Rc WatchOwnerMarker();
  void UnwatchOwnerMarker();
  // Waits until the marker's last holder closes it or `timeoutMs` passes: false when cancelled.
  // The watch is to be opened again before the next wait.
  bool WaitOwnerChange(int timeoutMs);
  void HoldOwnerMarker();
  void DropOwnerMarker();
  // Wakes the waiter; every later wait returns at once until Reset.
  void Cancel();
  void Reset();
  bool Cancelled() const;

 private:
  // What the folder holds: the devices by name with the stamp of their file (inode and change time:
  // a device unplugged and plugged again between two looks is a new file, maybe on the inode that
  // the old one freed), and the stamp of the resume note.
  struct FolderView {
    std::map<std::string, std::string> devices;
    std::string resumeStamp;
  };
  FolderView LookAtFolder() const;
  void CompareFolder(std::vector<DeviceEvent>& out);
  void ReadUevents(std::vector<DeviceEvent>& out);

  int m_wake = -1;
  int m_bell = -1;  // the folder's bell, open for reading and writing while following it
  FolderView m_folder;
  int m_uevents = -1;
  int m_ownerWatch = -1;  // the marker open for reading, while waiting for the turn
  int m_ownerHold = -1;   // the marker held open for writing, while owning the watch
  std::string m_dir;
  ResumeDetector m_resume;
};

}  // namespace r7k::platform
