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
// quit, end of stdin (unless --ignore-stdin), SIGINT or SIGTERM end the process: the token stops
// answering (unplugged, every connection closed), then with --save (or a --state file) the card state
// is saved, so that every command the token answered is in it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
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

void Reply(const std::string& line) { std::cout << line << std::endl; }

bool ParseU32(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  out = static_cast<uint32_t>(std::stoul(s));
  return true;
}

// A stdin command split into its verb and up to four arguments.
struct Words {
  std::string verb, a, b, c, d;
};

void Plug(VTokenServer& server, const Words& w, const std::string&) {
  if (w.verb == "replug") server.Unplug();
  Reply(server.Plug() ? "ok plugged " + server.DevicePath() : "error plug");
}

void Unplug(VTokenServer& server, const Words&, const std::string&) {
  Reply(server.Unplug() ? "ok unplugged" : "error unplug");
}

void Latency(VTokenServer& server, const Words& w, const std::string&) {
  uint32_t n = 0;
  if (!ParseU32(w.a, n)) return Reply("error unknown command");
  server.SetLatency(n);
  Reply("ok latency " + w.a);
}

void Buffers(VTokenServer& server, const Words& w, const std::string&) {
  uint32_t n = 0;
  if (!ParseU32(w.a, n)) return Reply("error unknown command");
  server.SetInputBufferLimit(n);
  Reply("ok buffers " + w.a);
}

void Stats(VTokenServer& server, const Words&, const std::string&) {
  ServerStats s = server.Stats();
  Reply("ok stats commands=" + std::to_string(s.commands) + " reports_in=" + std::to_string(s.reportsIn) +
        " reports_out=" + std::to_string(s.reportsOut));
}

void Save(VTokenServer& server, const Words& w, const std::string& savePath) {
  std::string path = w.a.empty() ? savePath : w.a;
  Reply(!path.empty() && server.SaveState(path) ? "ok saved" : "error save");
}

void Apdu(VTokenServer& server, const Words& w, const std::string&) {
  const std::string& a = w.a;
  std::vector<uint8_t> command, answer;
  bool ok = !a.empty() && a.size() % 2 == 0 && a.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  for (size_t i = 0; ok && i < a.size(); i += 2)
    command.push_back(static_cast<uint8_t>(std::stoul(a.substr(i, 2), nullptr, 16)));
  ok = ok && server.RunApdu(command, answer);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (uint8_t byte : answer) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  Reply(ok ? "ok apdu " + hex : "error apdu");
}

// "fault KIND [VALUE] [COUNT [SKIP]]": VALUE only for the kinds that take one.
void InjectFault(VTokenServer& server, const Words& w, const std::string&) {
  static const std::map<std::string, Fault> kKinds = {{"drop", Fault::kDrop},
                                                      {"corrupt", Fault::kCorrupt},
                                                      {"vanish", Fault::kVanish},
                                                      {"delay", Fault::kDelay},
                                                      {"busy", Fault::kBusy}};
  const bool valued = w.a == "delay" || w.a == "busy";
  const std::string& countText = valued ? w.c : w.b;
  const std::string& skipText = valued ? w.d : w.c;
  uint32_t value = 0, count = 1, skip = 0;
  const auto kind = kKinds.find(w.a);
  if ((valued && !ParseU32(w.b, value)) || (!countText.empty() && !ParseU32(countText, count)) ||
      (!skipText.empty() && !ParseU32(skipText, skip)) || kind == kKinds.end()) {
    return Reply("error fault");
  }
  server.InjectFault(kind->second, count, value, skip);
  Reply("ok fault " + w.a);
}

// Runs one stdin command; false when the process should end.
bool Command(VTokenServer& server, const std::string& line, const std::string& savePath) {
  using Handler = void (*)(VTokenServer & server, const Words& w, const std::string& savePath);
  static const std::map<std::string, Handler> kVerbs = {
      {"plug", Plug},   {"replug", Plug}, {"unplug", Unplug}, {"latency", Latency},   {"buffers", Buffers},
      {"stats", Stats}, {"save", Save},   {"apdu", Apdu},     {"fault", InjectFault},
  };
  std::istringstream in(line);
  Words w;
  in >> w.verb >> w.a >> w.b >> w.c >> w.d;
  if (w.verb == "quit") return false;
  const auto handler = kVerbs.find(w.verb);
  if (handler == kVerbs.end()) {
    Reply("error unknown command");
  } else {
    handler->second(server, w, savePath);
  }
  return true;
}

// What the command line asks for.
struct Settings {
  ServerOptions options;
  std::string preset = "personalised", statePath, savePath, engineName;
  bool plug = true, useStdin = true;
};

// False on a word it does not know, a missing or malformed value, or a name or engine it cannot take.
bool ParseArguments(int argc, char** argv, Settings& s) {
  const std::map<std::string, std::function<void()>> flags = {
      {"--feature-mode", [&] { s.options.featureMode = true; }},
      {"--unplugged", [&] { s.plug = false; }},
      {"--cdrom", [&] { s.options.cdrom = true; }},
      {"--cdrom-auto",
       [&] {
         s.options.cdrom = true;
         s.options.cdromModel = CdRomModel::kAuto;
       }},
      {"--ignore-stdin", [&] { s.useStdin = false; }},
  };
  const std::map<std::string, std::string*> texts = {
      {"--name", &s.options.name}, {"--preset", &s.preset},     {"--state", &s.statePath},
      {"--save", &s.savePath},     {"--engine", &s.engineName}, {"--log", &s.options.logPath},
  };
  const std::map<std::string, uint32_t*> numbers = {{"--answer-limit", &s.options.answerLimit},
                                                    {"--latency", &s.options.latencyMs}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (const auto flag = flags.find(arg); flag != flags.end()) {
      flag->second();
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (const auto text = texts.find(arg); text != texts.end()) {
      *text->second = value;
      continue;
    }
    const auto number = numbers.find(arg);
    if (number == numbers.end() || !ParseU32(value, *number->second)) return false;
  }
  if (s.options.name.empty() || s.options.name.find('/') != std::string::npos) return false;
  return s.engineName.empty() || s.engineName == "echo";
}

std::unique_ptr<CardEngine> MakeEngine(const Settings& s) {
  if (s.engineName == "echo") return std::make_unique<EchoEngine>();
  if (!s.statePath.empty()) return CardEngine::LoadState(s.statePath);
  return CardEngine::CreatePreset(s.preset);
}

// Blocks SIGINT and SIGTERM (before the loop thread starts, so it inherits the mask) and returns a
// descriptor that reads them.
int StopSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &mask, SFD_CLOEXEC);
}

// Runs the stdin commands until "quit", the end of stdin or a stop signal.
void Serve(VTokenServer& server, int sigfd, bool useStdin, const std::string& savePath) {
  std::string pending;
  for (bool running = true; running;) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {useStdin ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) break;
    if (!fds[1].revents) continue;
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

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArguments(argc, argv, s)) return Usage();
  std::unique_ptr<CardEngine> engine = MakeEngine(s);
  if (!engine) {
    std::fprintf(stderr, "r7k-vtoken: cannot load the card (%s)\n",
                 s.statePath.empty() ? s.preset.c_str() : s.statePath.c_str());
    return 1;
  }
  if (s.savePath.empty()) s.savePath = s.statePath;
  const int sigfd = StopSignals();

  VTokenServer server(std::move(engine), s.options);
  if (!server.Start() || (s.plug && !server.Plug())) {
    std::fprintf(stderr, "r7k-vtoken: cannot create %s\n", server.DevicePath().c_str());
    return 1;
  }
  Reply(std::string("ready ") + (s.plug ? server.DevicePath() : "unplugged"));
  Serve(server, sigfd, s.useStdin, s.savePath);
  int rc = 0;
  if (!server.StopAndSave(s.savePath)) {
    std::fprintf(stderr, "r7k-vtoken: cannot save the card to %s\n", s.savePath.c_str());
    rc = 1;
  }
  Reply("bye");
  return rc;
}
