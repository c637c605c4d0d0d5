#pragma once
// Texts and the title label shared by the manager's pages.
#include <QFont>
#include <QLabel>
#include <QString>

#include "manager/model/language_table.h"
#include "manager/model/text_ids.h"

namespace r7k::manager {

// The object name of a control id.
inline QString ControlName(int id) { return QString::number(id); }

// The language table's text of `id`, with the table's default.
inline QString PageText(int id) { return QString::fromStdString(Text(id, DefaultText(id))); }

// The face of byte values shown as text: "Courier New", 12 pixels high; where that face is missing
// the fallback is still a monospaced one (whatever the system's "fixed" font is set to).
inline QFont ValueFont() {
  QFont font(QStringLiteral("Courier New"));
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  font.setPixelSize(12);
  return font;
}

// A label that wraps its text at word boundaries to the width its layout gives it.
inline QLabel* WrappedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// A page title: bold, 16 pixels high, wrapped like any label.
inline QLabel* MakeTitle(int textId, QWidget* parent, bool italic = false) {
  auto* title = WrappedLabel(PageText(textId), parent);
  title->setObjectName(ControlName(control::kTitle));
  QFont font = title->font();
  font.setBold(true);
  font.setItalic(italic);
  font.setPixelSize(16);
  title->setFont(font);
  return title;
}

}  // namespace r7k::manager
