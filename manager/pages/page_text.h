#pragma once
// Texts and the title label shared by the manager's pages.
#include <QApplication>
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

// `font` at `factor` times its size: faces larger or smaller than the desktop's follow the size the
// user chose; the family stays.
inline QFont ScaledFont(QFont font, qreal factor) {
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
  else if (font.pixelSize() > 0) font.setPixelSize(qRound(font.pixelSize() * factor));
  return font;
}

// The face of byte values shown as text: "Courier New" at the desktop's size; where that face is
// missing the fallback is still a monospaced one (whatever the system's "fixed" font is set to).
inline QFont ValueFont() {
  QFont font(QStringLiteral("Courier New"));
  const QFont desktop = QApplication::font();
  if (desktop.pointSizeF() > 0) font.setPointSizeF(desktop.pointSizeF());
  else font.setPixelSize(desktop.pixelSize());
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  return font;
}

// A label that wraps its text at word boundaries to the width its layout gives it.
inline QLabel* WrappedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

// A page title: bold, a quarter larger than the page's labels, wrapped like any label.
inline QLabel* MakeTitle(int textId, QWidget* parent, bool italic = false) {
  auto* title = WrappedLabel(PageText(textId), parent);
  title->setObjectName(ControlName(control::kTitle));
  QFont font = title->font();
  font.setBold(true);
  font.setItalic(italic);
  title->setFont(ScaledFont(font, 1.25));
  return title;
}

}  // namespace r7k::manager
