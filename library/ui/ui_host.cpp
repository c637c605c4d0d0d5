#include "ui/ui_host.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QVariant>
#include <QWidget>

namespace r7k::ui {

namespace {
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
  return host->get_setting(host->context, which);
}

void LogLine(const char* line) {
  const r7k_ui_host* host = Host();
  if (host && host->log) host->log(host->context, line);
}

uint32_t ControlId(const QWidget* w) {
  const QVariant v = w ? w->property(kIdProperty) : QVariant();
  return v.isValid() ? v.toUInt() : 0;
}

void SetControlId(QWidget* w, uint32_t id) {
  w->setProperty(kIdProperty, id);
  w->setObjectName(QStringLiteral("id%1").arg(id));
}

QWidget* FindControl(QWidget* dialog, uint32_t id) {
  return dialog->findChild<QWidget*>(QStringLiteral("id%1").arg(id), Qt::FindDirectChildrenOnly);
}

void LocalizeWindow(QWidget* window, uint32_t dialogId) {
  if (!window) return;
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
    hook = g_hook;
  }
  if (hook) return hook(request);
  QMessageBox box(request.owner);
  const uint32_t icon = request.style & 0xF0u;
  box.setIcon(icon == R7K_UI_MB_ICONWARNING       ? QMessageBox::Warning
              : icon == R7K_UI_MB_ICONINFORMATION ? QMessageBox::Information
              : icon == 0x10u                     ? QMessageBox::Critical
                                                  : QMessageBox::NoIcon);
  box.setWindowTitle(request.caption);
  box.setText(request.text);
  box.setStandardButtons(QMessageBox::Ok);
  if (request.style & R7K_UI_MB_TOPMOST) box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
  box.exec();
  return 1;
}

}  // namespace r7k::ui
