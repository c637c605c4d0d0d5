#pragma once
// Finds text that a window of the manager cuts: a label whose text is wider or taller than the label
// (word wrap taken into account) or than what its parents show of it, a button or check box narrower
// than its text needs, and a tree whose items are elided (and, apart, a table whose items are).
// Shared by the screenshot program, which checks every picture it takes, and the tests.
#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTableView>
#include <QTreeView>
#include <QWidget>

#include <algorithm>

namespace r7k::shots {

// The part of `w` that its parents leave visible is all of it.
inline bool WhollyInside(const QWidget* w) {
  QRect r = w->rect();
  for (const QWidget* at = w; at->parentWidget() && !at->isWindow(); at = at->parentWidget()) {
    r.translate(at->pos());
    if (!at->parentWidget()->rect().contains(r)) return false;
  }
  return true;
}

inline QString Describe(const QWidget* w, const QString& text) {
  return QStringLiteral("%1 \"%2\" (%3 %4x%5)")
      .arg(QString::fromLatin1(w->metaObject()->className()), text, w->objectName())
      .arg(w->width())
      .arg(w->height());
}

// What a label needs for its text in its font: the width of its longest line (or, wrapped, of the
// wrapped text at the label's width) and the height of all lines.
inline QSize LabelTextSize(const QLabel* label, int width) {
  const QFontMetrics metrics = label->fontMetrics();
  const QString text = label->text();
  if (!label->wordWrap()) {
    int widest = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) widest = std::max(widest, metrics.horizontalAdvance(line));
    return {widest, static_cast<int>(lines.size()) * metrics.lineSpacing()};
  }
  return metrics.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::TextExpandTabs, text).size();
}

// Every cut text among the visible widgets of `root` (itself included), described for a message.
inline QStringList CutTexts(QWidget* root) {
  QStringList out;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    if (!w->isVisible()) continue;
    if (auto* label = qobject_cast<QLabel*>(w)) {
      if (label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
      const int margin = label->margin();
      const QRect area = label->contentsRect().adjusted(margin, margin, -margin, -margin);
      const QSize needed = LabelTextSize(label, area.width());
      if (needed.width() > area.width() || needed.height() > area.height() || !WhollyInside(label))
        out << Describe(label, label->text()) + QStringLiteral(" needs %1x%2").arg(needed.width()).arg(needed.height());
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      if (button->text().isEmpty()) continue;
      const QSize needed = button->sizeHint();
      if (button->width() < needed.width() || !WhollyInside(button))
        out << Describe(button, button->text()) + QStringLiteral(" needs %1").arg(needed.width());
    } else if (auto* tree = qobject_cast<QTreeView*>(w)) {
      // An item is elided when its column is narrower than the widest item of the column.
      const int needed = static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(0);
      if (tree->model() && tree->model()->rowCount() > 0 && tree->columnWidth(0) < needed)
        out << Describe(tree, QStringLiteral("items")) +
                   QStringLiteral(" column %1 < %2").arg(tree->columnWidth(0)).arg(needed);
    }
  }
  return out;
}

// Every table among the visible widgets of `root` with an elided item: a column narrower than its
// widest item (scrolled into view or not), unless the table never elides. The screenshot programs
// run it beside CutTexts.
inline QStringList ElidedTableItems(QWidget* root) {
  QStringList out;
  for (QTableView* table : root->findChildren<QTableView*>()) {
    if (!table->isVisible()) continue;
    // A column narrower than its widest item (scrolled into view or not) elides that item, unless
    // the table never elides.
    QAbstractItemModel* model = table->model();
    if (!model || table->textElideMode() == Qt::ElideNone) continue;
    for (int c = 0; c < model->columnCount(); ++c) {
      if (table->isColumnHidden(c)) continue;
      int needed = 0;
      for (int r = 0; r < std::min(model->rowCount(), 1000); ++r)
        needed =
            std::max(needed, static_cast<QAbstractItemView*>(table)->sizeHintForIndex(model->index(r, c)).width());
      if (table->columnWidth(c) < needed)
        out << Describe(table, QStringLiteral("items")) +
                   QStringLiteral(" column %1: %2 < %3").arg(c).arg(table->columnWidth(c)).arg(needed);
    }
  }
  return out;
}

}  // namespace r7k::shots
