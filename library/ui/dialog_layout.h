#pragma once
// The dialogs' layout tables (resources/dialogs/<id>.json): size and control places in dialog
// units of the dialog's font.
#include <cstdint>
#include <vector>

#include <QFont>
#include <QRect>
#include <QString>

class QScreen;
class QWidget;

namespace r7k::ui {

struct ControlEntry {
  uint32_t id = 0;
  QString kind;  // label, edit, masked, check, button, default, icon, list, round
  QString text;
  QRect units;  // in dialog units
};

struct DialogTable {
  uint32_t id = 0;
  QString caption;
  QString font;
  int points = 8;
  QSize units;
  std::vector<ControlEntry> controls;
  const ControlEntry* Find(uint32_t controlId) const;
};

DialogTable LoadDialogTable(uint32_t id);

// Dialog units to pixels with the base units of a font.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  QRect ToPixels(const QRect& units) const;
  QSize ToPixels(const QSize& units) const;
  double baseX() const { return m_baseX; }
  double baseY() const { return m_baseY; }

 private:
  double m_baseX, m_baseY;
};

// What a window manager's title bar takes: the width that shows `title` in full beside the bar's
// icon and buttons, and the height of the bar and frame above and below a window.
int TitleBarWidth(const QString& title);
int TitleBarHeight();
// The area a window of `screen` (the primary one when null) may take; empty when there is none.
QSize WindowRoom(const QScreen* screen);

// The default font size of the desktop the tables were drawn for.
inline constexpr double kTablePoints = 9.0;

// The table's font at the desktop's default size (times `scale`, for a dialog that has to shrink to
// fit its screen).
QFont DialogFont(const DialogTable& table, double scale = 1.0);

}  // namespace r7k::ui
