/*
 * Builds a QDialog from its layout table: the constructor picks a font scale at which the dialog,
 * plus the keyboard when the table has a masked field, fits the screen, and records base and
 * keyboard sizes. BuildControls then creates one widget per known control kind, placed from dialog
 * units at that font and registered by id for Control and ControlAs. FitTitle widens the dialog to
 * show its title, and Resize keeps the framed window inside the screen's available area when its
 * size changes.
 */
#include "ui/dialog_base.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QTableWidget>

#include "ui/masked_pin_field.h"
#include "ui/soft_keyboard_widget.h"
#include "ui/secure_pin_edit.h"
#include "ui/strength_indicator.h"
#include "ui/ui_host.h"

namespace r7k::ui {

TableDialog::TableDialog(uint32_t dialogId, QWidget* parent) : QDialog(parent), m_table(LoadDialogTable(dialogId)) {
  setWindowTitle(m_table.caption);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The dialogs with a masked field may show the keyboard below them.
  const bool keyboard = std::any_of(m_table.controls.begin(), m_table.controls.end(),
                                    [](const ControlEntry& c) { return c.kind == QLatin1String("masked"); });
  // The keyboard's size and font are worked out even for dialogs without a masked field; they only
  // count in the fit check when it has one.
  const DialogTable kb = LoadDialogTable(131);
  const QSize room = WindowRoom(parent ? parent->screen() : nullptr);
  // At the desktop's font size, or smaller where the dialog would not fit its screen otherwise.
  for (double scale = 1.0;; scale *= 0.95) {
    setFont(DialogFont(m_table, scale));
    // Dialog units depend on the font, so the size is recomputed for every scale.
    m_baseSize = DialogUnits(font()).ToPixels(m_table.units);
    m_keyboardFont = DialogFont(kb, scale);
    m_keyboardSize = SoftKeyboardWidget::FittingSize(m_keyboardFont, DialogUnits(m_keyboardFont).ToPixels(kb.units));
    const QSize whole(std::max(m_baseSize.width(), keyboard ? m_keyboardSize.width() : 0),
                      m_baseSize.height() + (keyboard ? m_keyboardSize.height() : 0));
    if (room.isEmpty() || (whole.width() <= room.width() && whole.height() <= room.height()) || scale < 0.5) break;
  }
  // Runs before setFixedSize so a widened base size is the one fixed.
  FitTitle();
  setFixedSize(m_baseSize);
}

void TableDialog::FitTitle() {
  const QSize room = WindowRoom(screen());
  int needed = TitleBarWidth(windowTitle());
  // The title's width is capped at the screen room, so a long title cannot push the dialog past
  // the screen.
  if (!room.isEmpty()) needed = std::min(needed, room.width());
  if (m_baseSize.width() >= needed) return;
  m_baseSize.setWidth(needed);
  // The fixed width only grows here; a wider size already set, such as one with the keyboard, is
  // kept.
  if (width() < needed) setFixedWidth(needed);
}

void TableDialog::Resize(QSize size) {
  setFixedSize(size);
  if (!isVisible() || !screen()) return;
  const QRect area = screen()->availableGeometry();
  // The window manager's frame as it is now around the dialog.
  const QRect frame = frameGeometry();
  // The margins are the current frame's extra on each side, measured before the move.
  const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                         frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
  QRect wanted = QRect(geometry().topLeft(), size).marginsAdded(margins);
  // Right and bottom are clamped before left and top, so a window larger than the area keeps its
  // top-left corner inside it.
  if (wanted.right() > area.right()) wanted.moveRight(area.right());
  if (wanted.bottom() > area.bottom()) wanted.moveBottom(area.bottom());
  if (wanted.left() < area.left()) wanted.moveLeft(area.left());
  if (wanted.top() < area.top()) wanted.moveTop(area.top());
  if (wanted.topLeft() != frame.topLeft()) move(wanted.topLeft());
}

void TableDialog::changeEvent(QEvent* event) {
  // The base size is still invalid while the constructor sets the title, so the title is fitted
  // only after the sizes exist.
  if (event->type() == QEvent::WindowTitleChange && m_baseSize.isValid()) FitTitle();
  QDialog::changeEvent(event);
}

void TableDialog::BuildControls() {
  const DialogUnits du(font());
  for (const ControlEntry& c : m_table.controls) {
    QWidget* w = nullptr;
    if (c.kind == "label") {
      auto* l = new QLabel(c.text, this);
      l->setWordWrap(true);
      w = l;
    } else if (c.kind == "icon") {
      auto* l = new QLabel(this);
      const int size = du.ToPixels(c.units).height();
      // Control 2003 gets the drive icon and every other icon the question icon, sized to the
      // control's height.
      l->setPixmap(style()
                       ->standardIcon(c.id == 2003 ? QStyle::SP_DriveHDIcon : QStyle::SP_MessageBoxQuestion)
                       .pixmap(size, size));
      w = l;
    } else if (c.kind == "edit") {
      w = new SecurePinEdit(this);
    } else if (c.kind == "masked") {
      w = new MaskedPinField(this);
      w->setAccessibleName(c.text);
    } else if (c.kind == "check") {
      w = new QCheckBox(c.text, this);
    } else if (c.kind == "button" || c.kind == "default") {
      auto* b = new QPushButton(c.text, this);
      if (c.kind == "default") {
        b->setDefault(true);
        b->setAutoDefault(true);
      }
      w = b;
    } else if (c.kind == "round") {
      auto* b = new StrengthIndicator(this);
      b->setText(c.text);
      w = b;
    } else if (c.kind == "list") {
      w = new QTableWidget(this);
    }
    // Controls of an unknown kind are skipped and cannot be found by id; for a repeated id, the
    // last control wins in the hash.
    if (!w) continue;
    SetControlId(w, c.id);
    w->setGeometry(du.ToPixels(c.units));
    m_controls.insert(c.id, w);
  }
}

}  // namespace r7k::ui
