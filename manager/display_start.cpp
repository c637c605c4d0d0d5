#include "display_start.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QString>
#include <QStringList>

namespace r7k::manager {
namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// A message of the platform's start, kept until the platform runs.
struct HeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};

struct StartState {
  const char* program = "R7KManager";
  QtMessageHandler previous = nullptr;
  std::vector<HeldMessage> held;
};
StartState* g_start = nullptr;  // only while the application object is made (the main thread)

bool PlatformCategory(const char* category) { return category && QByteArrayView(category).startsWith("qt.qpa"); }

void OnStartMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  StartState* state = g_start;
  if (state && type == QtFatalMsg) {
    // Qt ends here when no platform plug-in started: its own reasons, on one line.
    QStringList reasons;
    for (const HeldMessage& m : state->held) reasons << m.text.simplified();
    if (reasons.isEmpty()) reasons << text.section(QLatin1Char('\n'), 0, 0).simplified();
    std::fprintf(stderr, "%s: cannot show a window: %s\n", state->program, qPrintable(reasons.join(QStringLiteral("; "))));
    std::fflush(stderr);
    _exit(kNoDisplayExitCode);
  }
  if (state && PlatformCategory(context.category)) {
    state->held.push_back({type, context.category, text});
    return;
  }
  if (state && state->previous) state->previous(type, context, text);
  else qt_message_output(type, context, text);
}

}  // namespace

std::optional<std::string> MissingDisplay(const std::vector<std::string>& args) {
  if (Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM")) return std::nullopt;
  for (const std::string& a : args)
    if (a == "-platform" || a.rfind("-platform=", 0) == 0) return std::nullopt;
  return "no display to show the window on (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are not set)";
}

std::unique_ptr<QApplication> StartApplication(const char* program,
                                               const std::function<std::unique_ptr<QApplication>()>& make) {
  StartState state;
  state.program = program;
  g_start = &state;
  state.previous = qInstallMessageHandler(&OnStartMessage);
  std::unique_ptr<QApplication> app = make();
  qInstallMessageHandler(state.previous);
  g_start = nullptr;
  // The platform started: what it said on the way is said now, as any other message.
  for (const HeldMessage& m : state.held) {
    const QMessageLogContext context(nullptr, 0, nullptr, m.category.c_str());
    if (state.previous) state.previous(m.type, context, m.text);
    else qt_message_output(m.type, context, m.text);
  }
  return app;
}

}  // namespace r7k::manager
