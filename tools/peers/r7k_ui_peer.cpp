// Drives the library's dialog plug-in from a plain process (no Qt of its own): each argument is a
// step, each step prints one line. The PIN "2468" is the right one; no PIN is ever printed.
//   verify N       N plain-road prompts in turn     -> "verify <result>" per prompt
//   attempt        one secure-road attempt          -> "attempt <result> change=C switched=S pin=right|wrong"
//   select         a selection between two tokens   -> "select <result> slot=<id>"
//   threads        two threads prompt one after the other -> "verify <result>" twice
//   fork           a prompt in a child made by fork -> "child <result>"
//   maps           "qt-mapped 0|1"
//   elapsed        "elapsed <ms>" since the start
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "csp/pin_verdict.h"
#include "csp/ui_loader.h"

namespace {

using namespace r7k;

void CheckPin(void*, const r7k_ui_event* event, r7k_ui_verdict* verdict) {
  const std::u16string pin(reinterpret_cast<const char16_t*>(event->pin.text), event->pin.length);
  if (pin == u"2468") {
    *verdict = MakeVerdict(event->kind, true, nullptr, 0);
    return;
  }
  const LoginFailure f = ClassifyLoginFailure(CKR_PIN_INCORRECT, 2, false, true);
  *verdict = MakeVerdict(event->kind, false, &f, 2);
}

int Verify() {
  r7k_ui_pin_prompt prompt{sizeof prompt, R7K_UI_ROAD_PLAIN, 4, 12, 0, 1, 0};
  return CUiPlugin::Instance().VerifyPin(prompt, CheckPin, nullptr);
}

void Line(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    if (step == "verify") {
      const int n = i + 1 < argc ? std::atoi(argv[++i]) : 1;
      for (int k = 0; k < n; ++k) Line("verify " + std::to_string(Verify()));
    } else if (step == "attempt") {
      r7k_ui_attempt a{};
      a.size = sizeof a;
      a.prompt = {sizeof a.prompt, R7K_UI_ROAD_SECURE, 4, 12, 0, 1, 0};
      const int r = CUiPlugin::Instance().PinAttempt(a);
      const std::u16string pin(reinterpret_cast<const char16_t*>(a.pin.text), a.pin.length);
      Line("attempt " + std::to_string(r) + " change=" + std::to_string(a.change) +
           " switched=" + std::to_string(a.switched) + " pin=" + (pin == u"2468" ? "right" : "wrong"));
      explicit_bzero(&a, sizeof a);
    } else if (step == "select") {
      r7k_ui_token_row rows[2] = {};
      rows[0].slot_id = 3;
      rows[1].slot_id = 5;
      const char16_t* labels[2] = {u"First token", u"Second token"};
      const char16_t* serials[2] = {u"0011223344556677", u"8899AABBCCDDEEFF"};
      for (int r = 0; r < 2; ++r) {
        rows[r].label_len = static_cast<uint32_t>(std::char_traits<char16_t>::length(labels[r]));
        std::memcpy(rows[r].label, labels[r], rows[r].label_len * 2);
        rows[r].serial_len = 16;
        std::memcpy(rows[r].serial, serials[r], 32);
      }
      uint32_t slot = 0;
      const int r = CUiPlugin::Instance().SelectToken(rows, 2, &slot);
      Line("select " + std::to_string(r) + " slot=" + std::to_string(slot));
    } else if (step == "threads") {
      int results[2] = {};
      std::thread a([&] { results[0] = Verify(); });
      std::thread b([&] { results[1] = Verify(); });
      a.join();
      b.join();
      Line("verify " + std::to_string(results[0]));
      Line("verify " + std::to_string(results[1]));
    } else if (step == "fork") {
      const pid_t pid = fork();
      if (pid == 0) {
        Line("child " + std::to_string(Verify()));
        std::fflush(stdout);
        _exit(0);
      }
      int status = 0;
      waitpid(pid, &status, 0);
    } else if (step == "maps") {
      std::ifstream in("/proc/self/maps");
      std::stringstream s;
      s << in.rdbuf();
      Line(std::string("qt-mapped ") + (s.str().find("libQt6") != std::string::npos ? "1" : "0"));
    } else if (step == "elapsed") {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      Line("elapsed " + std::to_string(ms.count()));
    }
  }
  return 0;
}
