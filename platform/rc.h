#pragma once
// Result codes that cross the platform boundary. No exceptions cross it.
namespace r7k::platform {
enum Rc : int {
  kOk = 0,
  kExisted = 1,  // created object existed already (the call opened it)
  kAbsent = 2,
  kBadArgument = 3,
  kLockFailure = 4,  // lock or handle failure
  kFailure = 5,
  kFull = 6,
  kUnavailable = 7,
};
}  // namespace r7k::platform
