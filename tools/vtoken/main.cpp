// r7k-vtoken: the virtual token as a process.
//
//   r7k-vtoken [--name NAME] [--preset blank|personalised | --state FILE | --engine echo]
//              [--save FILE] [--feature-mode] [--answer-limit N] [--latency MS] [--log FILE]
//              [--unplugged] [--ignore-stdin] [--cdrom | --cdrom-auto]
//
// The token appears as $R7K_ROOT/dev/hid-NAME, or with --cdrom (--cdrom-auto: the second storage
// model) as the CD-ROM drive $R7K_ROOT/dev/cdrom-NAME. Commands on stdin, one per line, each
// answered by one line starting "ok" or "error":
//   plug | unplug | replug | latency MS | buffers MAX | stats | save [FILE] | quit
//   apdu HEX  (runs a command on the card as another computer would; answers "ok apdu HEX")
//   fault drop|corrupt|vanish [COUNT [SKIP]] | fault delay MS [COUNT [SKIP]] | fault busy N [COUNT [SKIP]]
//   (SKIP commands pass untouched first: the fault lands on command SKIP + 1 from now)
// End of stdin (unless --ignore-stdin), SIGINT or SIGTERM end the process; with --save (or a
// --state file) the card state is saved first.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vtoken/echo_engine.h"
#include "vtoken/vtoken_server.h"

using namespace r7k::vtoken;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: r7k-vtoken [--name NAME] [--preset blank|personalised | --state FILE | "
               "--engine echo] [--save FILE] [--feature-mode] [--answer-limit N] [--latency MS] "
               "[--log FILE] [--unplugged] [--ignore-stdin] [--cdrom | --cdrom-auto]\n");
  return 2;
}

void Reply(const std::string& line) {
  std::cout << line << std::endl;
}

bool ParseU32(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = static_cast<uint32_t>(std::stoul(s));
  return true;
}

// Runs one stdin command; false when the process should end.
bool Command(VTokenServer& server, const std::string& line, const std::string& savePath) {
  std::istringstream in(line);
  std::string verb, a, b, c, d;
  in >> verb >> a >> b >> c >> d;
  uint32_t n = 0, m = 1;
  if (verb == "quit") return false;
  if (verb == "plug" || verb == "replug") {
    if (verb == "replug") server.Unplug();
    Reply(server.Plug() ? "ok plugged " + server.DevicePath() : "error plug");
  } else if (verb == "unplug") {
    Reply(server.Unplug() ? "ok unplugged" : "error unplug");
  } else if (verb == "latency" && ParseU32(a, n)) {
    server.SetLatency(n);
    Reply("ok latency " + a);
  } else if (verb == "buffers" && ParseU32(a, n)) {
    server.SetInputBufferLimit(n);
    Reply("ok buffers " + a);
  } else if (verb == "stats") {
    ServerStats s = server.Stats();
    Reply("ok stats commands=" + std::to_string(s.commands) + " reports_in=" +
          std::to_string(s.reportsIn) + " reports_out=" + std::to_string(s.reportsOut));
  } else if (verb == "save") {
    std::string path = a.empty() ? savePath : a;
    Reply(!path.empty() && server.SaveState(path) ? "ok saved" : "error save");
  } else if (verb == "apdu") {
    std::vector<uint8_t> command, answer;
    bool ok = !a.empty() && a.size() % 2 == 0 && a.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    for (size_t i = 0; ok && i < a.size(); i += 2) command.push_back(static_cast<uint8_t>(std::stoul(a.substr(i, 2), nullptr, 16)));
    ok = ok && server.RunApdu(command, answer);
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t byte : answer) {
      hex.push_back(kDigits[byte >> 4]);
      hex.push_back(kDigits[byte & 15]);
    }
    Reply(ok ? "ok apdu " + hex : "error apdu");
  } else if (verb == "fault") {
    bool valued = a == "delay" || a == "busy";
    uint32_t value = 0;
    if (valued && !ParseU32(b, value)) {
      Reply("error fault");
      return true;
    }
    const std::string& countText = valued ? c : b;
    const std::string& skipText = valued ? d : c;
    uint32_t skip = 0;
    if ((!countText.empty() && !ParseU32(countText, m)) || (!skipText.empty() && !ParseU32(skipText, skip))) {
      Reply("error fault");
      return true;
    }
    Fault f;
    if (a == "drop") f = Fault::kDrop;
    else if (a == "corrupt") f = Fault::kCorrupt;
    else if (a == "vanish") f = Fault::kVanish;
    else if (a == "delay") f = Fault::kDelay;
    else if (a == "busy") f = Fault::kBusy;
    else {
      Reply("error fault");
      return true;
    }
    server.InjectFault(f, m, value, skip);
    Reply("ok fault " + a);
  } else {
    Reply("error unknown command");
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ServerOptions options;
  std::string preset = "personalised", statePath, savePath, engineName;
  bool plug = true, useStdin = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    uint32_t n = 0;
    if (arg == "--name" && next(options.name)) continue;
    if (arg == "--preset" && next(preset)) continue;
    if (arg == "--state" && next(statePath)) continue;
    if (arg == "--save" && next(savePath)) continue;
    if (arg == "--engine" && next(engineName)) continue;
    if (arg == "--log" && next(options.logPath)) continue;
    if (arg == "--feature-mode") { options.featureMode = true; continue; }
    if (arg == "--unplugged") { plug = false; continue; }
    if (arg == "--cdrom") { options.cdrom = true; continue; }
    if (arg == "--cdrom-auto") {
      options.cdrom = true;
      options.cdromModel = CdRomModel::kAuto;
      continue;
    }
    if (arg == "--ignore-stdin") { useStdin = false; continue; }
    if (arg == "--answer-limit" && next(v) && ParseU32(v, n)) { options.answerLimit = n; continue; }
    if (arg == "--latency" && next(v) && ParseU32(v, n)) { options.latencyMs = n; continue; }
    return Usage();
  }
  if (options.name.empty() || options.name.find('/') != std::string::npos) return Usage();

  std::unique_ptr<CardEngine> engine;
  if (engineName == "echo") engine = std::make_unique<EchoEngine>();
  else if (!engineName.empty()) return Usage();
  else if (!statePath.empty()) engine = CardEngine::LoadState(statePath);
  else engine = CardEngine::CreatePreset(preset);
  if (!engine) {
    std::fprintf(stderr, "r7k-vtoken: cannot load the card (%s)\n",
                 statePath.empty() ? preset.c_str() : statePath.c_str());
    return 1;
  }
  if (savePath.empty()) savePath = statePath;

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);  // before the loop thread starts, so it inherits it
  signal(SIGPIPE, SIG_IGN);
  int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);

  VTokenServer server(std::move(engine), options);
  if (!server.Start() || (plug && !server.Plug())) {
    std::fprintf(stderr, "r7k-vtoken: cannot create %s\n", server.DevicePath().c_str());
    return 1;
  }
  Reply(std::string("ready ") + (plug ? server.DevicePath() : "unplugged"));

  std::string pending;
  for (bool running = true; running;) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {useStdin ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents) {
      char buf[512];
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t eol;
      while (running && (eol = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) running = Command(server, line, savePath);
      }
    }
  }
  int rc = 0;
  if (!savePath.empty() && !server.SaveState(savePath)) {
    std::fprintf(stderr, "r7k-vtoken: cannot save the card to %s\n", savePath.c_str());
    rc = 1;
  }
  server.Stop();
  Reply("bye");
  return rc;
}
