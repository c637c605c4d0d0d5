#include "window_focus.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace r7k::manager {
namespace {

class ReturnActivation : public QObject {
 public:
  explicit ReturnActivation(QObject* parent) : QObject(parent) { setObjectName(QStringLiteral("ReturnActivation")); }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Hide || !watched->isWidgetType()) return false;
    auto* window = static_cast<QWidget*>(watched);
    const Qt::WindowType type = window->windowType();
    if (!window->isWindow() || !window->parentWidget() || (type != Qt::Dialog && type != Qt::Window)) return false;
    // After the events of the close itself, so that the dialog's own window is gone by then.
    QPointer<QWidget> owner = window->parentWidget()->window();
    QTimer::singleShot(0, this, [owner] { Activate(owner); });
    return false;
  }

 private:
  static void Activate(QWidget* owner) {
    if (!owner || !owner->isVisible() || !owner->isEnabled()) return;
    // Another dialog that is still up keeps the keyboard.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != owner) return;
    if (QApplication::activeWindow() == owner) return;
    owner->raise();
    owner->activateWindow();
  }
};

}  // namespace

void KeepKeyboardWithOwners() {
  if (!qApp || qApp->findChild<QObject*>(QStringLiteral("ReturnActivation"), Qt::FindDirectChildrenOnly)) return;
  qApp->installEventFilter(new ReturnActivation(qApp));
}

}  // namespace r7k::manager
