/*
 * Builds two pages, each placed in the main window's "PageArea" child, or without a parent when no
 * window is given. The diagnostic page shows a tree with the system and the installed files; each
 * change of the current tree item refills the three-column list below it through Fill, with rows
 * from SystemRows or FileRows. The slot information page asks the current slot's token for fresh
 * slot and token data once, when it is built, and fills its two two-column lists; nothing
 * refreshes them later.
 */
#include "pages/info_pages.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "main_dlg.h"
#include "manager/model/slot_token.h"
#include "manager/model/system_info.h"
#include "pages/page_text.h"

namespace r7k::manager {
namespace {

// Item types handed to QTreeWidgetItem and read back in OnTreeSelChanged; the system name under
// "System Info" also takes kSystemRoot, so either item shows the system rows, while the files root
// shows an empty list.
constexpr int kSystemRoot = 1, kFilesRoot = 2, kFileItem = 3;

// A table that would like to be as wide as its columns (and no higher than any list).
class CInfoList : public QTableWidget {
 public:
  using QTableWidget::QTableWidget;
  // Width is the header's total column length plus both frame edges plus a vertical scroll bar,
  // e.g. 300 + 2 + 15 = 317, never less than the base hint; the base height is kept.
  QSize sizeHint() const override {
    const QSize base = QTableWidget::sizeHint();
    const int columns = horizontalHeader()->length() + 2 * frameWidth() + verticalScrollBar()->sizeHint().width();
    return {std::max(base.width(), columns), base.height()};
  }
};

// A list with grid lines, whole-row selection and tool tips. No item is ever elided: every column is
// as wide as its widest item and its header, the last one stretched over what is left; the list
// scrolls sideways when it is narrower.
QTableWidget* MakeList(QWidget* parent, const QString& objectName, const QStringList& columns) {
  auto* list = new CInfoList(0, columns.size(), parent);
  list->setObjectName(objectName);
  list->setHorizontalHeaderLabels(columns);
  list->verticalHeader()->hide();
  // Rows are the font's height plus 6 pixels, e.g. 16 gives 22.
  list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 6);
  list->setShowGrid(true);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Every column but the last sizes itself to its contents; the last is stretched instead.
  for (int i = 0; i + 1 < columns.size(); ++i)
    list->horizontalHeader()->setSectionResizeMode(i, QHeaderView::ResizeToContents);
  list->horizontalHeader()->setStretchLastSection(true);
  return list;
}

// The list is cleared first, so each call replaces the earlier rows; withSubject adds a leading
// subject cell and must match the list's column count (three on the diagnostic page, two on the
// slot page).
void Fill(QTableWidget* list, const std::vector<InfoRow>& rows, bool withSubject) {
  list->setRowCount(0);
  for (const auto& r : rows) {
    int row = list->rowCount();
    list->insertRow(row);
    QStringList cells;
    if (withSubject) cells << QString::fromStdString(r.subject);
    cells << QString::fromStdString(r.field) << QString::fromStdString(r.value);
    for (int c = 0; c < cells.size(); ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      item->setToolTip(cells[c]);
      list->setItem(row, c, item);
    }
  }
  // The stretched last column never shrinks below its widest item.
  list->resizeColumnToContents(list->columnCount() - 1);
}

}  // namespace

// window_ is a QPointer, so the Close handler does nothing once the main window is gone.
CDiagnosticPage::CDiagnosticPage(CMainDlg* window)
    : QWidget(window ? window->findChild<QWidget*>(QStringLiteral("PageArea")) : nullptr), window_(window) {
  setObjectName(ControlName(control::kDiagnosticPage));
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(MakeTitle(text::kDiagnostic, this, true));
  tree_ = new QTreeWidget(this);
  tree_->setObjectName(ControlName(control::kDiagnosticTree));
  tree_->setHeaderHidden(true);
  QStyle* s = style();
  auto* system = new QTreeWidgetItem(tree_, QStringList{QStringLiteral("System Info")}, kSystemRoot);
  system->setIcon(0, s->standardIcon(QStyle::SP_ComputerIcon));
  auto* name = new QTreeWidgetItem(system, QStringList{QString::fromStdString(SystemName())}, kSystemRoot);
  name->setIcon(0, s->standardIcon(QStyle::SP_DesktopIcon));
  auto* files = new QTreeWidgetItem(tree_, QStringList{QStringLiteral("Installed Files")}, kFilesRoot);
  files->setIcon(0, s->standardIcon(QStyle::SP_DirIcon));
  for (const auto& file : InstalledFileNames()) {
    auto* item = new QTreeWidgetItem(files, QStringList{QString::fromStdString(file)}, kFileItem);
    item->setIcon(0, s->standardIcon(QStyle::SP_FileIcon));
  }
  tree_->expandAll();
  // Items are never elided: the column is as wide as the widest one, scrolled when the page is narrower.
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  // With no stretch, ResizeToContents alone sets the column's width, so a wide item brings a
  // horizontal scroll bar.
  tree_->header()->setStretchLastSection(false);
  // The tree and the list below it share the page's height 3 to 2.
  outer->addWidget(tree_, 3);
  list_ = MakeList(this, ControlName(control::kDiagnosticList),
                   {QStringLiteral("Subject"), QStringLiteral("Fields"), QStringLiteral("Value")});
  outer->addWidget(list_, 2);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(ControlName(control::kClose));
  close->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(close);
  outer->addLayout(buttons);
  connect(tree_, &QTreeWidget::currentItemChanged, this, &CDiagnosticPage::OnTreeSelChanged);
  connect(close, &QPushButton::clicked, this, [this] {
    if (window_) window_->ShowPage(page::kPicture);
  });
}

void CDiagnosticPage::OnTreeSelChanged() {
  // Clearing comes before the checks, so no current item or the files root leaves the list empty.
  list_->setRowCount(0);
  QTreeWidgetItem* item = tree_->currentItem();
  if (!item) return;
  if (item->type() == kSystemRoot) Fill(list_, SystemRows(), true);
  if (item->type() == kFileItem) Fill(list_, FileRows(item->text(0).toStdString()), true);
}

CSlotInfoPage::CSlotInfoPage(CMainDlg* window)
    : QWidget(window ? window->findChild<QWidget*>(QStringLiteral("PageArea")) : nullptr) {
  setObjectName(ControlName(control::kSlotInfoPage));
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(MakeTitle(text::kSlotInfoTitle, this));
  const QStringList columns{QStringLiteral("Field"), QStringLiteral("Value")};
  outer->addWidget(WrappedLabel(PageText(text::kSlotDetails), this));
  slotList_ = MakeList(this, QStringLiteral("SlotList"), columns);
  outer->addWidget(slotList_, 1);
  outer->addWidget(WrappedLabel(PageText(text::kTokenDetails), this));
  tokenList_ = MakeList(this, QStringLiteral("TokenList"), columns);
  outer->addWidget(tokenList_, 2);
  // With no token known for the current slot, both lists stay empty.
  if (CSlotToken* token = CSlotTokenMap::Instance().Find(g_currentSlot.load())) {
    token->ReadSlotInfo();
    token->RefreshTokenInfo();
    Fill(slotList_, SlotRows(*token), false);
    Fill(tokenList_, TokenRows(*token), false);
  }
}

}  // namespace r7k::manager
