/*
 * Reaches the library through the host table stored by SetHost, falling back to built-in texts and
 * the caller's defaults when there is no host or no callback. Controls carry a numeric id, stored
 * both as a property and as the object name "id<N>". FindControl and LocalizeWindow look these up
 * among a dialog's direct children. ShowMessage passes each request to an optional hook, copied
 * under its own lock, and otherwise shows the box MakeMessageBox builds.
 */
#include "ui/ui_host.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QVariant>
#include <QWidget>

#include "ui/dialog_layout.h"

namespace r7k::ui {

namespace {
// Atomic so any thread can read the pointer. The table it points to must outlive every call.
std::atomic<const r7k_ui_host*> g_host{nullptr};
std::mutex g_hookLock;
MessageHook g_hook;
constexpr const char* kIdProperty = "r7kControlId";
}  // namespace

void SetHost(const r7k_ui_host* host) { g_host.store(host); }
const r7k_ui_host* Host() { return g_host.load(); }

QString Text(uint32_t id, const QString& builtIn) {
  const r7k_ui_host* host = Host();
  if (!host || !host->get_string) return builtIn;
  std::vector<r7k_ui_char> out(R7K_UI_TEXT_CAP);
  size_t n = host->get_string(host->context, id, reinterpret_cast<const r7k_ui_char*>(builtIn.utf16()),
                              static_cast<size_t>(builtIn.size()), out.data(), out.size());
  // get_string returns the full length, so a longer text triggers a second call with room for all
  // of it. For example, a 300-unit text first fills 261 units, then all 300. The second result is
  // clamped to the buffer.
  if (n > out.size()) {
    out.resize(n);
    n = host->get_string(host->context, id, reinterpret_cast<const r7k_ui_char*>(builtIn.utf16()),
                         static_cast<size_t>(builtIn.size()), out.data(), out.size());
    n = std::min(n, out.size());
  }
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(out.data()), static_cast<qsizetype>(n));
}

int32_t Setting(uint32_t which, int32_t fallback) {
  const r7k_ui_host* host = Host();
  if (!host || !host->get_setting) return fallback;
  // The host's answer is returned unchanged. The fallback applies only when there is no host or
  // callback.
  return host->get_setting(host->context, which);
}

void LogLine(const char* line) {
  const r7k_ui_host* host = Host();
  if (host && host->log) host->log(host->context, line);
}

uint32_t ControlId(const QWidget* w) {
  const QVariant v = w ? w->property(kIdProperty) : QVariant();
  // A null widget, or one without the property, reads as id 0, which LocalizeWindow skips.
  return v.isValid() ? v.toUInt() : 0;
}

void SetControlId(QWidget* w, uint32_t id) {
  w->setProperty(kIdProperty, id);
  // FindControl searches by this object name, so ids set any other way are not found.
  w->setObjectName(QStringLiteral("id%1").arg(id));
}

QWidget* FindControl(QWidget* dialog, uint32_t id) {
  return dialog->findChild<QWidget*>(QStringLiteral("id%1").arg(id), Qt::FindDirectChildrenOnly);
}

void LocalizeWindow(QWidget* window, uint32_t dialogId) {
  if (!window) return;
  // The current title, cut to 260 units, serves as the built-in text.
  window->setWindowTitle(Text(dialogId, window->windowTitle().left(260)));
  for (QObject* child : window->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    const uint32_t id = ControlId(w);
    if (!id) continue;
    if (auto* button = qobject_cast<QAbstractButton*>(w)) button->setText(Text(id, button->text()));
    else if (auto* label = qobject_cast<QLabel*>(w); label && label->pixmap().isNull())
      label->setText(Text(id, label->text()));
  }
}

void SetMessageHook(MessageHook hook) {
  std::lock_guard<std::mutex> lock(g_hookLock);
  g_hook = std::move(hook);
}

int ShowMessage(const MessageRequest& request) {
  MessageHook hook;
  {
    std::lock_guard<std::mutex> lock(g_hookLock);
    // Copied out under the lock so the hook runs unlocked and may call SetMessageHook itself.
    hook = g_hook;
  }
  if (hook) return hook(request);
  const std::unique_ptr<QMessageBox> box = MakeMessageBox(request);
  box->exec();
  // The box offers only OK, so 1 is returned however it was closed.
  return 1;
}

std::unique_ptr<QMessageBox> MakeMessageBox(const MessageRequest& request) {
  auto box = std::make_unique<QMessageBox>(request.owner);
  // Only bits 4–7 choose the icon. 0x10 gives Critical, and any unlisted value gives no icon.
  const uint32_t icon = request.style & 0xF0u;
  box->setIcon(icon == R7K_UI_MB_ICONWARNING       ? QMessageBox::Warning
               : icon == R7K_UI_MB_ICONINFORMATION ? QMessageBox::Information
               : icon == 0x10u                     ? QMessageBox::Critical
                                                   : QMessageBox::NoIcon);
  box->setWindowTitle(request.caption);
  box->setText(request.text);
  box->setStandardButtons(QMessageBox::Ok);
  if (request.style & R7K_UI_MB_TOPMOST) box->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  // At least as wide as its title needs in the window manager's bar (within the screen): the box
  // sizes itself to its text, and a short text under a long title would get the title cut.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    const QMargins margins = grid->contentsMargins();
    int width = TitleBarWidth(request.caption);
    const QSize room = WindowRoom(request.owner ? request.owner->screen() : nullptr);
    if (!room.isEmpty()) width = std::min(width, room.width());
    width -= margins.left() + margins.right();
    // The spacer fills a new bottom row across every column to force the width. For example, a
    // 500-pixel title in an 800-pixel room with 10-pixel margins gives a 480-pixel spacer.
    if (width > 0)
      grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                    grid->columnCount());
  }
  return box;
}

}  // namespace r7k::ui
