#pragma once
// An edit whose background follows the focus: yellow (#FFF566) while it has the focus, white
// otherwise. A page may set another colour at any time (the options page greys its address edit).
#include <QColor>
#include <QLineEdit>

namespace r7k::manager {

inline const QColor kFocusColour{0xFF, 0xF5, 0x66};
inline const QColor kNoFocusColour{0xFF, 0xFF, 0xFF};
inline const QColor kDisabledEditColour{0xE0, 0xE0, 0xE0};

class CFocusColourEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CFocusColourEdit(QWidget* parent = nullptr);
  // Replaces the background colour and repaints.
  void SetColour(const QColor& colour);
  QColor colour() const;

 signals:
  // After the edit has set its own colour.
  void focusGained();
  void focusLost();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

}  // namespace r7k::manager
