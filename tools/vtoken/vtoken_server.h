#pragma once
// The virtual token as a device: a SOCK_SEQPACKET socket "hid-NAME" in the device folder of the
// root, served by one loop thread. Plugging creates the socket under a hidden name, listens and
// renames it into place; unplugging removes it and closes every connection.
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vtoken/cdrom_front_end.h"
#include "vtoken/engine/card_engine.h"
#include "vtoken/hid_front_end.h"

namespace r7k::vtoken {

struct ServerOptions {
  std::string name = "token";
  bool featureMode = false;  // feature reports both ways instead of output/input reports
  uint32_t answerLimit = 0;  // see HidFrontEnd
  uint32_t latencyMs = 0;    // added per report, both directions
  std::string logPath;       // APDU log; empty = none
  bool cdrom = false;        // a CD-ROM drive "cdrom-NAME" taking the vendor SCSI command
  CdRomModel cdromModel = CdRomModel::kSwiftRun;
};

enum class Fault {
  kDrop,     // the answer is never sent
  kCorrupt,  // the first answer report claims a 59-byte chunk
  kDelay,    // the answer goes out `value` ms late
  kBusy,     // `value` busy reports before the answer (CD-ROM: `value` requests refused)
  kVanish,   // the token is unplugged once the command is in
};

struct ServerStats {
  uint64_t commands = 0;
  uint64_t reportsIn = 0;
  uint64_t reportsOut = 0;
};

class VTokenServer {
 public:
  VTokenServer(std::unique_ptr<CardEngine> engine, ServerOptions options);
  ~VTokenServer();
  VTokenServer(const VTokenServer&) = delete;
  VTokenServer& operator=(const VTokenServer&) = delete;

  bool Start();  // the loop thread; the token is not plugged yet
  void Stop();
  bool Plug();
  bool Unplug();
  bool IsPlugged() const { return m_plugged.load(); }
  std::string DevicePath() const;
  // The hidden file beside the socket that holds the device's HELLO reply while it is plugged.
  std::string IdentityPath() const;

  // The next `count` answers get the fault; with `skip`, that many commands pass untouched first,
  // so that the fault lands on command skip + 1 from now.
  void InjectFault(Fault fault, uint32_t count, uint32_t value = 0, uint32_t skip = 0);
  void SetLatency(uint32_t ms);
  // Input-buffer counts above `max` are refused (1 refuses every count a host tries).
  void SetInputBufferLimit(uint32_t max);
  bool SaveState(const std::string& path);
  // The end of the token: it stops answering first (the socket goes, every connection is closed,
  // the loop ends), then the card is saved to `path` (not at all when it is empty), so that every
  // answer the token gave is in the saved state. False when the save fails.
  bool StopAndSave(const std::string& path);
  ServerStats Stats();
  // Runs a command on the card directly, as another computer would while the token is away from
  // this one; nothing goes over the socket and the statistics do not count it.
  bool RunApdu(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    HidReport report;
  };
  struct Connection {
    int fd = -1;
    std::unique_ptr<HidFrontEnd> frontEnd;
    std::deque<Pending> inputReports;    // report mode: to send when due
    std::deque<Pending> featureReports;  // feature mode: handed out by GET_FEATURE when due
    uint32_t busyFeatureReports = 0;
    bool featureRequestWaiting = false;  // a GET_FEATURE held until its report is due
    uint32_t reportsOfCommand = 0;
    std::unique_ptr<CdRomFrontEnd> cdrom;
    uint32_t refuseScsi = 0;  // requests still to refuse as not taken
  };
  struct FaultState {
    uint32_t count = 0;
    uint32_t value = 0;
    uint32_t skip = 0;
  };

  bool Post(std::function<void()> task);
  void Loop();
  bool PlugNow();
  void UnplugNow();
  std::vector<uint8_t> HelloReply() const;
  bool WriteIdentity() const;
  void Accept();
  bool Serve(Connection& c);  // false: connection closed
  void OnCommand(Connection& c, bool viaFeature);
  bool OnScsi(Connection& c, const uint8_t* msg, size_t size);  // false: connection closed
  bool TakeFault(Fault f, uint32_t* value = nullptr);
  void Flush(Connection& c);
  void SendFeatureReply(Connection& c, const HidReport& report);
  void SendMessage(Connection& c, const uint8_t* msg, size_t size);
  void Log(const std::vector<uint8_t>& command, const std::vector<uint8_t>& answer, long micros);

  std::unique_ptr<CardEngine> m_engine;
  ServerOptions m_options;
  std::filesystem::path m_dir;
  int m_wake = -1;
  int m_listen = -1;
  std::vector<std::unique_ptr<Connection>> m_connections;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_plugged{false};
  std::mutex m_mutex;  // everything below and the posted tasks
  std::vector<std::function<void()>> m_tasks;
  FaultState m_faults[5];
  uint32_t m_inputBufferLimit = UINT32_MAX;
  ServerStats m_stats;
  std::chrono::steady_clock::time_point m_started;
};

}  // namespace r7k::vtoken
