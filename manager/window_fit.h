#pragma once
// Keeps the manager's top-level windows on the screen: a window never opens larger than the screen's
// available area (its least size still wins). Qt places a dialog inside the area when it shows; the
// main window centres itself in it.
#include <QRect>
#include <QSize>

class QWidget;

namespace r7k::manager {

// `wanted` clamped to `available`, never below `minimum`.
QSize FitSize(QSize wanted, QSize minimum, const QRect& available);

// The available area of the screen `window` is on (or will show on); empty when there is none.
QRect AvailableArea(const QWidget* window);

// Resizes `window` to `wanted` as far as its screen's available area allows, never below its
// minimum size (hint).
void FitToScreen(QWidget* window, QSize wanted);

}  // namespace r7k::manager
