#pragma once
// The plug-in's view of the library: texts and settings through the host's callbacks. Without a
// host (the screenshot program, widget tests) the built-in texts and default settings apply.
#include <cstdint>
#include <functional>
#include <memory>

#include <QString>

#include "ui/ui_api.h"

class QMessageBox;
class QWidget;

namespace r7k::ui {

void SetHost(const r7k_ui_host* host);
const r7k_ui_host* Host();
QString Text(uint32_t id, const QString& builtIn);
int32_t Setting(uint32_t which, int32_t fallback);
void LogLine(const char* line);

// Replaces the window's caption by the text of `dialogId`, and the text of every direct child
// button, check box and label that carries a control id by the text of that id. Edits and the
// masked fields keep theirs.
void LocalizeWindow(QWidget* window, uint32_t dialogId);

// The control id of a widget (0 when it has none), kept as a property.
uint32_t ControlId(const QWidget* w);
void SetControlId(QWidget* w, uint32_t id);
QWidget* FindControl(QWidget* dialog, uint32_t id);

// Message boxes of the dialogs. A hook replaces the box (tests, the test seam, the screenshots).
struct MessageRequest {
  QString text;
  QString caption;
  uint32_t style = 0;  // R7K_UI_MB_*
  QWidget* owner = nullptr;
};
using MessageHook = std::function<int(const MessageRequest&)>;
void SetMessageHook(MessageHook hook);
int ShowMessage(const MessageRequest& request);
// The box ShowMessage shows without a hook (not yet shown).
std::unique_ptr<QMessageBox> MakeMessageBox(const MessageRequest& request);

}  // namespace r7k::ui
