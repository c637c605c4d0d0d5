#pragma once
// Service manager stand-in: one record per service below the services root. A service is a command
// line that is started as a detached child process; that process calls the dispatcher, which hands it
// the pending start's arguments and runs the service's main function. The service reports its state
// into the record, where the starter and anyone else reads it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/rc.h"

namespace r7k::platform {

constexpr uint32_t kServiceWin32OwnProcess = 0x10;
constexpr uint32_t kServiceInteractiveProcess = 0x100;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceErrorIgnore = 0;

constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceAcceptStop = 1;
// The exit code that says the service-specific code holds the reason.
constexpr uint32_t kServiceSpecificError = 1066;

struct ServiceConfig {
  std::string name, displayName;
  uint32_t type = kServiceWin32OwnProcess;
  uint32_t startType = kServiceDemandStart;
  uint32_t errorControl = kServiceErrorIgnore;
  std::string commandLine;
};

struct ServiceStatus {
  uint32_t state = kServiceStopped;
  uint32_t controlsAccepted = 0;
  uint32_t exitCode = 0;
  uint32_t specificExitCode = 0;
};

struct ServiceRecord {
  ServiceConfig config;
  ServiceStatus status;
  uint32_t pid = 0;           // the service's process, once its dispatcher took the start
  bool startPending = false;  // a start waits for the service's dispatcher
  std::vector<std::string> startArgs;
};

// The record's byte form, every field checked on reading (exposed for the fuzzer and tests).
std::vector<uint8_t> SerializeServiceRecord(const ServiceRecord& record);
bool ParseServiceRecord(const uint8_t* data, size_t size, ServiceRecord& out);

class ServiceManager {
 public:
  // The manager with all access: the services folder exists (or is made) and the caller may write
  // there. nullopt otherwise (an ordinary user in production).
  static std::optional<ServiceManager> OpenAll();

  // kExisted when a service of that name exists already (names compare without regard to case).
  Rc Create(const ServiceConfig& config);
  bool Exists(const std::string& name) const;
  Rc Read(const std::string& name, ServiceRecord& out) const;
  Rc Delete(const std::string& name);
  // Starts the service with its arguments; returns when the service reported running or stopped
  // (kOk), its process ended without a report or could not be started (kFailure), or the time-out
  // passed (kUnavailable). kExisted when it is not stopped; kAbsent when there is no such service.
  Rc Start(const std::string& name, const std::vector<std::string>& args,
           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Marks a start as pending without starting a process (the first half of Start; tests run the
  // dispatcher themselves).
  Rc PrepareStart(const std::string& name, const std::vector<std::string>& args);

 private:
  ServiceManager() = default;
};

// What a service process calls: takes the pending start of `name` and runs `main` on a thread with
// {name, arguments...}, returning when it returns. Without a pending start it fails at once
// (kAbsent), as it does for a program not started as a service.
Rc RunServiceDispatcher(const std::string& name, const std::function<void(std::vector<std::string>)>& main);

// Inside a running service: registers its control handler (nothing in the system sends control
// requests, so it is never called) and gives the handle its status reports go through. nullopt when
// no dispatcher of that name runs in this process.
struct ServiceStatusHandle {
  std::string name;
};
std::optional<ServiceStatusHandle> RegisterServiceControlHandler(const std::string& name,
                                                                 std::function<void(uint32_t)> handler);
Rc SetServiceStatus(const ServiceStatusHandle& handle, const ServiceStatus& status);

}  // namespace r7k::platform
