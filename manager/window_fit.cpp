#include "window_fit.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>

namespace r7k::manager {

QSize FitSize(QSize wanted, QSize minimum, const QRect& available) {
  if (available.isEmpty()) return wanted.expandedTo(minimum);
  return wanted.boundedTo(available.size()).expandedTo(minimum);
}

QRect AvailableArea(const QWidget* window) {
  QScreen* screen = window ? window->screen() : nullptr;
  if (!screen) screen = QApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect();
}

void FitToScreen(QWidget* window, QSize wanted) {
  const QSize minimum = window->minimumSize().expandedTo(window->minimumSizeHint());
  window->resize(FitSize(wanted, minimum, AvailableArea(window)));
}

}  // namespace r7k::manager
