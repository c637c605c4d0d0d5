#include "ui/dialog_base.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>

#include "ui/masked_pin_field.h"
#include "ui/secure_pin_edit.h"
#include "ui/strength_indicator.h"
#include "ui/ui_host.h"

namespace r7k::ui {

TableDialog::TableDialog(uint32_t dialogId, QWidget* parent) : QDialog(parent), m_table(LoadDialogTable(dialogId)) {
  setFont(DialogFont(m_table));
  setWindowTitle(m_table.caption);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  m_baseSize = DialogUnits(font()).ToPixels(m_table.units);
  setFixedSize(m_baseSize);
}

QSize TableDialog::KeyboardSize() const {
  static const QSize size = [] {
    const DialogTable kb = LoadDialogTable(131);
    return DialogUnits(DialogFont(kb)).ToPixels(kb.units);
  }();
  return size;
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
    if (!w) continue;
    SetControlId(w, c.id);
    w->setGeometry(du.ToPixels(c.units));
    m_controls.insert(c.id, w);
  }
}

}  // namespace r7k::ui
