#pragma once
// The dialogs' layout tables (resources/dialogs/<id>.json): size and control places in dialog
// units of the dialog's font.
#include <cstdint>
#include <vector>

#include <QFont>
#include <QRect>
#include <QString>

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

QFont DialogFont(const DialogTable& table);

}  // namespace r7k::ui
