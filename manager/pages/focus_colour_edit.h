#pragma once
// An edit whose background follows the focus: a yellow while it has the focus, the theme's own base
// otherwise. A page may grey it at any time (the options page greys its address edit). Every
// background comes with the text colour that reads on it, both taken from the theme's palette: a
// light theme gets a light yellow with dark text, a dark theme a dark yellow with light text.
#include <QColor>
#include <QLineEdit>
#include <QPalette>

namespace r7k::manager {

// The focus yellow on a light theme.
inline const QColor kFocusColour{0xFF, 0xF5, 0x66};

enum class EditLook { Rest, Focus, Greyed };

struct EditColours {
  QColor base;
  QColor text;
};

// The background and text of `look` for an edit of the theme `theme`.
EditColours EditLookColours(const QPalette& theme, EditLook look);
// Whether `theme`'s fields are dark (light text on a dark base).
bool IsDarkTheme(const QPalette& theme);

class CFocusColourEdit : public QLineEdit {
  Q_OBJECT
 public:
  explicit CFocusColourEdit(QWidget* parent = nullptr);
  // Sets the background and its text colour for `look` and repaints.
  void SetLook(EditLook look);
  EditLook look() const { return look_; }
  // The background and text colours now in force.
  QColor colour() const;
  QColor textColour() const;

 signals:
  // After the edit has set its own colour.
  void focusGained();
  void focusLost();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  EditLook look_ = EditLook::Rest;
  bool applying_ = false;
};

}  // namespace r7k::manager
