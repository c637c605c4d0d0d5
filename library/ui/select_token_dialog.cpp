/*
 * Converts the caller's token rows and shows them in a three-column table: a blank column, the
 * label and the serial, one row per token, with its slot id stored on the first cell. A change of
 * selection enables OK and records the slot of the selected row. OK ends the dialog with
 * R7K_UI_OK, and Cancel zeroes the choice first. The first dialog of the process works out the
 * column widths, and later dialogs share them under a lock until ResetColumnWidths.
 */
#include "ui/select_token_dialog.h"

#include <mutex>

#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>

#include "ui/ui_host.h"

namespace r7k::ui {

namespace {
std::mutex g_widthLock;
bool g_widthsSet = false;
// Columns 0 and 1 are fixed at 35 and 100 pixels; the first dialog fills in column 2.
int g_widths[3] = {35, 100, 0};

QString FromUnits(const r7k_ui_char* text, uint32_t length, size_t cap) {
  return QString::fromUtf16(reinterpret_cast<const char16_t*>(text),
                            static_cast<qsizetype>(std::min<size_t>(length, cap)));
}
}  // namespace

// A null rows pointer gives an empty list. The label and the serial are each cut to 33 units.
std::vector<TokenRow> RowsFrom(const r7k_ui_token_row* rows, size_t count) {
  std::vector<TokenRow> out;
  for (size_t i = 0; rows && i < count; ++i)
    out.push_back({rows[i].slot_id, FromUnits(rows[i].label, rows[i].label_len, 33),
                   FromUnits(rows[i].serial, rows[i].serial_len, 33)});
  return out;
}

void SelectTokenDialog::ResetColumnWidths() {
  std::lock_guard<std::mutex> lock(g_widthLock);
  g_widthsSet = false;
}

SelectTokenDialog::SelectTokenDialog(std::vector<TokenRow> rows, QWidget* parent)
    : TableDialog(106, parent), m_rows(std::move(rows)) {
  BuildControls();
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  const QString prompt = Text(1007, QStringLiteral("Select a USB Key to continue operate:"));
  LocalizeWindow(this, 106);
  ControlAs<QLabel>(1013)->setText(prompt);
  m_ok = ControlAs<QPushButton>(1);
  m_list = ControlAs<QTableWidget>(1002);

  m_list->setColumnCount(3);
  m_list->setHorizontalHeaderLabels(
      {QStringLiteral(" "), Text(10000, QStringLiteral("Name")), Text(10001, QStringLiteral("Serial Number"))});
  m_list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  m_list->verticalHeader()->hide();
  m_list->setShowGrid(true);
  m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_list->setSelectionMode(QAbstractItemView::SingleSelection);
  m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The selection stays visible when the list loses the focus.
  QPalette pal = m_list->palette();
  pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
  pal.setColor(QPalette::Inactive, QPalette::HighlightedText, pal.color(QPalette::Active, QPalette::HighlightedText));
  m_list->setPalette(pal);
  {
    std::lock_guard<std::mutex> lock(g_widthLock);
    if (!g_widthsSet) {
      // The third column takes what is left after 35 + 100 = 135 and both frame edges. For
      // example, a list 400 wide with a 1-pixel frame gives 400 - 2 - 135 = 263.
      g_widths[2] = m_list->width() - 2 * m_list->frameWidth() - 135;
      g_widthsSet = true;
    }
    for (int i = 0; i < 3; ++i) m_list->setColumnWidth(i, g_widths[i]);
  }

  m_list->setRowCount(0);
  for (size_t i = 0; i < m_rows.size(); ++i) {
    const int row = static_cast<int>(i);
    m_list->insertRow(row);
    m_list->setItem(row, 0, new QTableWidgetItem(QString()));
    m_list->setItem(row, 1, new QTableWidgetItem(m_rows[i].label));
    m_list->setItem(row, 2, new QTableWidgetItem(m_rows[i].serial));
    m_list->item(row, 0)->setData(Qt::UserRole, m_rows[i].slotId);
    if (row < 3) m_list->resizeColumnToContents(row);  // column i after row i
  }
  // This is connected before the first row is selected, so that selection already runs
  // OnSelectionChanged, which enables OK and records the first slot.
  connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &SelectTokenDialog::OnSelectionChanged);
  if (!m_rows.empty()) {
    m_list->selectRow(0);
    m_list->setCurrentCell(0, 0);
    m_list->setFocus();
  }
  connect(m_ok, &QPushButton::clicked, this, [this] { done(R7K_UI_OK); });
  connect(ControlAs<QPushButton>(2), &QPushButton::clicked, this, [this] {
    m_chosen = 0;
    done(R7K_UI_CANCEL);
  });
}

void SelectTokenDialog::OnSelectionChanged() {
  const QModelIndexList selected = m_list->selectionModel()->selectedRows();
  // With nothing selected, OK is disabled. m_chosen keeps its last value, but it cannot be
  // returned through OK.
  if (selected.isEmpty()) {
    m_ok->setEnabled(false);
    return;
  }
  m_ok->setEnabled(true);
  const QTableWidgetItem* item = m_list->item(selected.first().row(), 0);
  m_chosen = item ? item->data(Qt::UserRole).toUInt() : 0;
}

void SelectTokenDialog::showEvent(QShowEvent* event) {
  TableDialog::showEvent(event);
  // The dialog is raised and activated each time it shows, in addition to staying on top.
  raise();
  activateWindow();
}

}  // namespace r7k::ui
