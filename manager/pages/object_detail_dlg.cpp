/*
 * Builds a read-only two-column list, a hex value box below it and an OK button that accepts;
 * selecting a row shows that row's stored bytes in the box.
 */
#include "pages/object_detail_dlg.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "pages/page_text.h"
#include "window_fit.h"

namespace r7k::manager {

CObjectDetailDlg::CObjectDetailDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(ControlName(control::kObjectDetailDialog));
  setWindowTitle(QStringLiteral("Cert Info"));
  list_ = new QTableWidget(0, 2, this);
  list_->setObjectName(ControlName(control::kDetailList));
  list_->setHorizontalHeaderLabels({PageText(text::kDetailType), PageText(text::kDetailValue)});
  // Both columns start at a fixed 200 pixels wide.
  list_->setColumnWidth(0, 200);
  list_->setColumnWidth(1, 200);
  list_->setShowGrid(true);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->verticalHeader()->hide();
  value_ = new QPlainTextEdit(this);
  value_->setObjectName(ControlName(control::kDetailValue));
  value_->setReadOnly(true);
  value_->setFont(ValueFont());
  auto* ok = new QPushButton(PageText(text::kOk), this);
  ok->setObjectName(QStringLiteral("OK"));
  ok->setDefault(true);
  auto* info = new QPushButton(QStringLiteral("Certificate Info"), this);
  info->setObjectName(ControlName(control::kDetailInfo));
  // The info button is built and placed in the layout but stays hidden.
  info->hide();
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(info);
  buttons->addStretch(1);
  buttons->addWidget(ok);
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(list_, 2);
  outer->addWidget(value_, 1);
  outer->addLayout(buttons);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(list_, &QTableWidget::itemSelectionChanged, this, &CObjectDetailDlg::OnRowChanged);
  FitToScreen(this, QSize(440, 360));
}

void CObjectDetailDlg::OnRowChanged() {
  const auto rows = list_->selectionModel()->selectedRows();
  // An empty selection keeps whatever the box last showed.
  if (rows.isEmpty()) return;
  // A row keeps its value's bytes with it; the box shows them as hex.
  const QByteArray bytes = list_->item(rows.front().row(), 1)
                               ? list_->item(rows.front().row(), 1)->data(Qt::UserRole).toByteArray()
                               : QByteArray();
  // Bytes are joined by spaces and upper-cased, e.g. 0x0a 0xff becomes "0A FF".
  value_->setPlainText(QString::fromLatin1(bytes.toHex(' ').toUpper()));
}

}  // namespace r7k::manager
