// A stand-in for the dialog plug-in, for the provider's tests: answers each prompt from a script
// and writes a journal of every dialog and message (never a PIN).
//
// R7K_FAKE_UI_SCRIPT   a file with one answer per line, taken in order:
//                        pin TEXT | change OLD NEW | cancel | slot N | unavailable
// R7K_FAKE_UI_JOURNAL  a file the journal lines are appended to
// R7K_FAKE_UI_VERSION  the interface version the fake claims (default: the current one)
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "ui/ui_api.h"

namespace {

// Guards only the script and its cursor; journal lines are appended without it.
std::mutex g_lock;
std::vector<std::string> g_script;
size_t g_next = 0;
std::string g_loadedFrom;  // the script is read again when the variable names another file
const r7k_ui_host* g_host = nullptr;
r7k_ui_host g_hostCopy{};

// Converts UTF-16 units to UTF-8 for the journal; a high surrogate followed by another unit is
// combined with it. Example: 0x416 is below 0x800, giving 0xD0 0x96, and 0xD83D 0xDE00 becomes
// 0x1F600, which is written as four bytes. Null text gives an empty string.
std::string Utf8(const r7k_ui_char* text, size_t length) {
  std::string out;
  for (size_t i = 0; text && i < length; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Copies at most R7K_UI_TEXT_CAP - 1 bytes, so a longer scripted answer is cut.
void ToSecret(r7k_ui_secret& out, const std::string& ascii) {
  out.length = 0;
  for (char c : ascii)
    if (out.length < R7K_UI_TEXT_CAP - 1) out.text[out.length++] = static_cast<unsigned char>(c);
}

// Opens, appends and closes for each line, so lines from separate calls land in order; without the
// variable nothing is written.
void Journal(const std::string& line) {
  const char* path = std::getenv("R7K_FAKE_UI_JOURNAL");
  if (!path) return;
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

// The next answer of the script; "cancel" once it has run out.
std::string NextAnswer() {
  std::lock_guard<std::mutex> lock(g_lock);
  const char* path = std::getenv("R7K_FAKE_UI_SCRIPT");
  // The file is read again and the cursor rewound only when the variable names a different path
  // from the last load; the same path keeps its place. Empty lines are dropped.
  if (path && g_loadedFrom != path) {
    g_loadedFrom = path;
    g_script.clear();
    g_next = 0;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) g_script.push_back(line);
  }
  // Also the answer when no script variable was ever set, since the script is then empty.
  if (g_next >= g_script.size()) return "cancel";
  return g_script[g_next++];
}

// Splits on single spaces: two spaces in a row give an empty word, and a scripted PIN ends at its
// first space.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    const size_t j = line.find(' ', i);
    out.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

void JournalVerdict(const r7k_ui_verdict& v) {
  char head[160];
  std::snprintf(head, sizeof head, "verdict verified=%u end=%u message=%u style=0x%X focus=%u", v.verified, v.end,
                v.message_id, v.message_style, v.focus_id);
  std::string line = head;
  // The caption and text are written only when the verdict carries a message id or a message.
  if (v.message_id || v.message.length)
    line += " caption=" + Utf8(v.caption.text, v.caption.length) + " text=" + Utf8(v.message.text, v.message.length);
  Journal(line);
}

std::string PromptLine(const char* what, const r7k_ui_pin_prompt& p) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "%s road=%s min=%u max=%u keyboard=%u allowed=%u lang=%u", what,
                p.road == R7K_UI_ROAD_SECURE ? "secure" : "plain", p.min_len, p.max_len, p.soft_keyboard,
                p.keyboard_allowed, p.lang_id);
  return buf;
}

// Keeps a copy of the host table, so the caller's table need not outlive the call; it always
// reports success.
int Init(const r7k_ui_host* host) {
  if (host) {
    g_hostCopy = *host;
    g_host = &g_hostCopy;
  }
  Journal("init");
  return 1;
}

// Takes answers until one ends the dialog: cancel or an exhausted script gives R7K_UI_CANCEL,
// unavailable gives R7K_UI_UNAVAILABLE, and other lines, or pin and change lines missing words,
// are skipped. Each pin or change goes to onEvent, whose verdict decides whether to stop.
int VerifyPin(const r7k_ui_pin_prompt* prompt, r7k_ui_event_fn onEvent, void* context) {
  Journal(PromptLine("verify", *prompt));
  for (;;) {
    const std::vector<std::string> w = Words(NextAnswer());
    if (w.empty() || w[0] == "cancel") {
      Journal("end 2");
      return R7K_UI_CANCEL;
    }
    if (w[0] == "unavailable") {
      Journal("unavailable");
      return R7K_UI_UNAVAILABLE;
    }
    r7k_ui_event event{};
    if (w[0] == "pin" && w.size() >= 2) {
      event.kind = R7K_UI_EVENT_LOGIN;
      ToSecret(event.pin, w[1]);
      Journal("event login");
    } else if (w[0] == "change" && w.size() >= 3) {
      event.kind = R7K_UI_EVENT_CHANGE;
      ToSecret(event.pin, w[1]);
      ToSecret(event.new_pin, w[2]);
      Journal("event change");
    } else {
      continue;
    }
    r7k_ui_verdict verdict{};
    if (onEvent) onEvent(context, &event, &verdict);
    // The PINs in the event are wiped right after the callback, before the verdict is journalled.
    explicit_bzero(&event, sizeof event);
    JournalVerdict(verdict);
    // A verified verdict with no end returns R7K_UI_OK, and a nonzero end is returned as is.
    // Otherwise the loop reads the next answer, so a script can try several PINs in one dialog.
    if (verdict.verified || verdict.end) {
      const int end = verdict.end ? static_cast<int>(verdict.end) : R7K_UI_OK;
      Journal("end " + std::to_string(end));
      return end;
    }
  }
}

// One answer per call. The previous PIN is wiped, change is cleared and switched set to 1 before
// parsing, and any other answer, an exhausted script included, cancels.
int PinAttempt(r7k_ui_attempt* attempt) {
  Journal(PromptLine("attempt", attempt->prompt));
  explicit_bzero(&attempt->pin, sizeof attempt->pin);
  const std::vector<std::string> w = Words(NextAnswer());
  attempt->change = 0;
  attempt->switched = 1;
  if (!w.empty() && w[0] == "pin" && w.size() >= 2) {
    ToSecret(attempt->pin, w[1]);
    Journal("attempt-end 1 change=0");
    return R7K_UI_OK;
  }
  if (!w.empty() && w[0] == "change" && w.size() >= 3) {
    ToSecret(attempt->pin, w[1]);
    ToSecret(attempt->new_pin, w[2]);
    attempt->change = 1;
    Journal("attempt-end 1 change=1");
    return R7K_UI_OK;
  }
  if (!w.empty() && w[0] == "unavailable") {
    Journal("unavailable");
    return R7K_UI_UNAVAILABLE;
  }
  Journal("attempt-end 2");
  return R7K_UI_CANCEL;
}

int MessageBoxFn(const r7k_ui_char* text, size_t textLen, const r7k_ui_char* caption, size_t captionLen,
                 uint32_t style) {
  char head[64];
  std::snprintf(head, sizeof head, "message style=0x%X", style);
  Journal(std::string(head) + " caption=" + Utf8(caption, captionLen) + " text=" + Utf8(text, textLen));
  return 1;
}

// Journals each offered row, then returns the scripted slot number read in decimal; when the
// answer is not slot or unavailable, *slotId is set to 0 and the choice is cancelled.
int SelectToken(const r7k_ui_token_row* rows, size_t count, uint32_t* slotId) {
  std::string line = "select rows=" + std::to_string(count);
  for (size_t i = 0; i < count; ++i)
    line += " [" + std::to_string(rows[i].slot_id) + " " + Utf8(rows[i].label, rows[i].label_len) + " " +
            Utf8(rows[i].serial, rows[i].serial_len) + "]";
  Journal(line);
  const std::vector<std::string> w = Words(NextAnswer());
  if (!w.empty() && w[0] == "slot" && w.size() >= 2) {
    *slotId = static_cast<uint32_t>(std::strtoul(w[1].c_str(), nullptr, 10));
    Journal("select-end 1 slot=" + w[1]);
    return R7K_UI_OK;
  }
  if (!w.empty() && w[0] == "unavailable") {
    Journal("unavailable");
    return R7K_UI_UNAVAILABLE;
  }
  *slotId = 0;
  Journal("select-end 2");
  return R7K_UI_CANCEL;
}

// A single table for the process; r7k_ui_get_api may overwrite its version, and that change stays.
r7k_ui_api g_api = {R7K_UI_API_VERSION, sizeof(r7k_ui_api), Init, VerifyPin, PinAttempt, MessageBoxFn, SelectToken};

}  // namespace

// Without R7K_FAKE_UI_VERSION, only a request for the current version gets the table. With it, the
// table goes out whatever was asked, carrying the claimed number.
extern "C" __attribute__((visibility("default"))) const r7k_ui_api* r7k_ui_get_api(uint32_t version) {
  if (const char* claimed = std::getenv("R7K_FAKE_UI_VERSION")) {
    g_api.version = static_cast<uint32_t>(std::strtoul(claimed, nullptr, 10));
    return &g_api;  // the table of another version: the library must refuse it
  }
  return version == R7K_UI_API_VERSION ? &g_api : nullptr;
}
