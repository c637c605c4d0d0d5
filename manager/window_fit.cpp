#include "window_fit.h"

#include <QApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace r7k::manager {
namespace {

QSize LeastSize(const QWidget* window) { return window->minimumSize().expandedTo(window->minimumSizeHint()); }

// The area the window itself (inside its frame) may take.
QRect InnerArea(const QWidget* window) {
  const QRect area = AvailableArea(window);
  return area.isEmpty() ? area : area.marginsRemoved(FrameMargins(window));
}

// Fits its window again when it shows, and whenever its frame changes while it is shown: a frame that
// only became known with the native window, or once the window manager framed the shown window (a
// title bar drawn at a larger scale), or a screen other than the one the window was made on, may take
// room the fit gave the window.
class FitOnShow : public QObject {
 public:
  explicit FitOnShow(QWidget* window) : QObject(window) {
    setObjectName(QStringLiteral("FitOnShow"));
    window->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != parent() || fitting_) return false;
    const QEvent::Type type = event->type();
    auto* window = static_cast<QWidget*>(watched);
    const bool framed = (type == QEvent::Move || type == QEvent::Resize || type == QEvent::WindowActivate) &&
                        window->isVisible() && FrameMargins(window) != margins_;
    if (type == QEvent::Show || framed) {
      fitting_ = true;
      margins_ = FrameMargins(window);
      window->resize(FitSize(window->size(), LeastSize(window), InnerArea(window)));
      KeepInside(window);
      fitting_ = false;
    }
    return false;
  }

 private:
  QMargins margins_;
  bool fitting_ = false;
};

}  // namespace

QSize FitSize(QSize wanted, QSize minimum, const QRect& available) {
  if (available.isEmpty()) return wanted.expandedTo(minimum);
  return wanted.boundedTo(available.size()).expandedTo(minimum);
}

QRect AvailableArea(const QWidget* window) {
  QScreen* screen = window ? window->screen() : nullptr;
  if (!screen) screen = QApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

QMargins FrameMargins(const QWidget* window) {
  if (const QWindow* handle = window->windowHandle()) return handle->frameMargins();
  return {};
}

QRect FrameRect(const QWidget* window) { return window->geometry().marginsAdded(FrameMargins(window)); }

void MoveFrameTo(QWidget* window, QPoint at, QMargins margins) {
  window->setGeometry(QRect(at + QPoint(margins.left(), margins.top()), window->size()));
}

void FitToScreen(QWidget* window, QSize wanted) {
  window->resize(FitSize(wanted, LeastSize(window), InnerArea(window)));
  if (!window->findChild<QObject*>(QStringLiteral("FitOnShow"), Qt::FindDirectChildrenOnly)) new FitOnShow(window);
}

void KeepInside(QWidget* window) {
  const QRect area = AvailableArea(window);
  QRect frame = FrameRect(window);
  if (!window->isVisible() || area.isEmpty() || area.contains(frame)) return;
  frame.moveRight(std::min(frame.right(), area.right()));
  frame.moveBottom(std::min(frame.bottom(), area.bottom()));
  frame.moveLeft(std::max(frame.left(), area.left()));
  frame.moveTop(std::max(frame.top(), area.top()));
  MoveFrameTo(window, frame.topLeft(), FrameMargins(window));
}

}  // namespace r7k::manager
