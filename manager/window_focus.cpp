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
    // Only a keyboard that is the manager's goes back: when the user turned to another program while
    // the dialog was up, that program keeps it and the manager stays where it is. A dialog that
    // closes just after another one (a busy box, then its dialog) still finds the keyboard the
    // manager's, though the first one's window is gone.
    if (!KeyboardIsOurs() && !handing_) return false;
    handing_ = true;
    // After the events of the close itself, so that the dialog's own window is gone by then.
    QPointer<QWidget> owner = window->parentWidget()->window();
    QTimer::singleShot(0, this, [this, owner] {
      handing_ = false;
      Activate(owner);
    });
    return false;
  }

 private:
  // A window of the manager has the keyboard, as far as the window system has told: another
  // program's window taking it makes the application inactive.
  static bool KeyboardIsOurs() {
    return QApplication::activeWindow() || QGuiApplication::applicationState() == Qt::ApplicationActive;
  }

  static void Activate(QWidget* owner) {
    if (!owner || !owner->isVisible() || !owner->isEnabled()) return;
    // Another dialog that is still up keeps the keyboard.
    if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != owner) return;
    if (QApplication::activeWindow() == owner) return;
    owner->raise();
    owner->activateWindow();
  }

  bool handing_ = false;  // an activation is on its way (the keyboard was ours when it was sent)
};

}  // namespace

void KeepKeyboardWithOwners() {
  if (!qApp || qApp->findChild<QObject*>(QStringLiteral("ReturnActivation"), Qt::FindDirectChildrenOnly)) return;
  qApp->installEventFilter(new ReturnActivation(qApp));
}

}  // namespace r7k::manager
