#pragma once
// Keeps the manager's top-level windows on the screen: a window never opens larger than the screen's
// available area less its frame (its least size still wins). Qt places a dialog inside the area when
// it shows; the main window centres itself in it and stays inside it when it grows.
#include <QMargins>
#include <QRect>
#include <QSize>

class QWidget;

namespace r7k::manager {

// `wanted` clamped to `available`, never below `minimum`.
QSize FitSize(QSize wanted, QSize minimum, const QRect& available);

// The available area of the screen `window` is on (or will show on); empty when there is none.
QRect AvailableArea(const QWidget* window);

// The window manager's frame around `window` (title bar and borders): known once the window has a
// native window, and on some platforms only once it is on the screen; none before.
QMargins FrameMargins(const QWidget* window);

// The rectangle of `window`'s frame from the frame the window manager drew (the widget's own record
// of its frame may still be the one it had before, such as none); the window itself when unframed.
QRect FrameRect(const QWidget* window);

// Moves `window` so that its frame's top left corner is at `at`, taking the frame to be `margins`: the
// window itself is placed, so the place never depends on the widget's record of its frame.
void MoveFrameTo(QWidget* window, QPoint at, QMargins margins);

// Resizes `window` to `wanted` as far as its screen's available area (less the frame) allows, never
// below its minimum size (hint). The first time the window shows, when its frame may have become
// known, it is fitted once more (it never grows then).
void FitToScreen(QWidget* window, QSize wanted);

// Moves a shown `window` so that its frame lies inside the available area as far as its size allows.
void KeepInside(QWidget* window);

}  // namespace r7k::manager
