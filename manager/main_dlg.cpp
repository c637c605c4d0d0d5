#include "main_dlg.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QSplitter>
#include <QTimer>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>

#include "artwork.h"
#include "fixed_pages.h"
#include "manager/model/language_table.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "manager/model/startup.h"
#include "manager/model/text_ids.h"
#include "manager/pages/page_text.h"
#include "pages/manager_pages.h"
#include "pages/page_progress.h"
#include "pages/page_registry.h"
#include "platform/message_bus.h"
#include "window_fit.h"
#include "window_focus.h"

namespace r7k::manager {
namespace {
constexpr int kWidth = 550, kHeight = 400, kTreeWidth = 180;
constexpr int kTreeMargin = 4;  // beside the longest item
constexpr auto kRetryWhileModal = std::chrono::milliseconds(50);

QString Tr(int id) { return QString::fromStdString(Text(id, DefaultText(id))); }
}  // namespace

CMainDlg::CMainDlg(QString role, uint32_t busMessage, QWidget* parent) : QDialog(parent), role_(std::move(role)) {
  setObjectName(ControlName(control::kMainWindow));
  KeepKeyboardWithOwners();
  RegisterManagerPages();
  setWindowTitle(Tr(text::kTitle));
  setWindowIcon(ManagerIcon());
  g_defaultPageShown = false;

  banner_ = new QLabel(this);
  banner_->setObjectName(QStringLiteral("Banner"));
  banner_->setFixedHeight(BannerHeight());
  banner_->setMinimumWidth(BannerMinimumWidth(Tr(text::kTitle)));
  banner_->setPixmap(BannerPixmap(QSize(kWidth, BannerHeight()), Tr(text::kTitle), banner_->devicePixelRatioF()));

  tree_ = new QTreeWidget(this);
  tree_->setObjectName(ControlName(control::kMainTree));
  tree_->setHeaderHidden(true);
  tree_->setIconSize(QSize(16, 16));
  tree_->setTextElideMode(Qt::ElideNone);
  tree_->installEventFilter(this);
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { OnTreeSelChanged(); });

  pageArea_ = new QWidget(this);
  pageArea_->setObjectName(QStringLiteral("PageArea"));
  pageLayout_ = new QVBoxLayout(pageArea_);
  pageLayout_->setContentsMargins(8, 8, 8, 8);

  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->setObjectName(QStringLiteral("Divider"));
  splitter_->setChildrenCollapsible(false);
  splitter_->addWidget(tree_);
  splitter_->addWidget(pageArea_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(5);
  outer->addWidget(banner_);
  outer->addWidget(splitter_, 1);

  FitToScreen(this, QSize(kWidth, kHeight));

  BuildTree(true);
  ReadSlotList();
  CK_FUNCTION_LIST* p11 = P11();
  CK_TOKEN_INFO info{};
  if (p11 && p11->C_GetTokenInfo(g_currentSlot, &info) == CKR_OK) ShowPage(page::kPicture);
  else BuildTree(false);
  tree_->expandAll();
  FitTreeWidth();
  splitter_->setSizes({std::max(kTreeWidth, tree_->minimumWidth()), width()});
  if (const QRect area = AvailableArea(this); !area.isEmpty())
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
  // The keys walk the tree from the start.
  tree_->setFocus(Qt::OtherFocusReason);

  if (busMessage != 0) {
    auto listener = std::make_shared<platform::MessageBusListener>();
    if (listener->Open() == platform::Rc::kOk) {
      busListener_ = std::jthread([this, listener, busMessage](std::stop_token stop) {
        const uint32_t self = static_cast<uint32_t>(getpid());
        // The stop wakes the wait: the window's teardown does not wait for a time-out.
        std::stop_callback wake(stop, [&listener] { listener->Interrupt(); });
        while (!stop.stop_requested()) {
          platform::BusMessage message;
          const platform::Rc rc = listener->Receive(message, std::chrono::seconds(10));
          if (rc == platform::Rc::kAbsent) continue;
          if (rc != platform::Rc::kOk) break;
          if (message.message == busMessage && message.senderPid != self)
            QMetaObject::invokeMethod(this, &CMainDlg::BringToFront, Qt::QueuedConnection);
        }
      });
    }
  }
  // The default page, as soon as the window's event loop runs.
  QTimer::singleShot(0, this, [this] { ApplyPending(); });
}

CMainDlg::~CMainDlg() { Teardown(); }

QTreeWidgetItem* CMainDlg::AddItem(QTreeWidgetItem* parent, int textId, int page, int image) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
  item->setText(0, Tr(textId));
  item->setData(0, Qt::UserRole, page);
  item->setIcon(0, TreeIcon(image));
  return item;
}

void CMainDlg::BuildTree(bool withToken) {
  QSignalBlocker quiet(tree_);
  pageItem_ = nullptr;
  walkAnchor_ = -1;
  tree_->clear();
  if (!withToken) {
    AddItem(nullptr, text::kTokenNotFound, page::kPicture, 0);
    FitTreeWidth();
    return;
  }
  // A heading: it opens no page, so it cannot be selected either.
  QTreeWidgetItem* configuration = AddItem(nullptr, text::kConfiguration, page::kNone, 0);
  configuration->setFlags(Qt::ItemIsEnabled);
  if (role_ == QLatin1String("Admin")) {
    AddItem(configuration, text::kInitializeToken, page::kInitToken, 0);
    AddItem(configuration, text::kChangeSoPin, page::kChangeSoPin, 0);
    AddItem(configuration, text::kUnblockUserPin, page::kUnblockPin, 0);
  }
  AddItem(configuration, text::kChangeTokenName, page::kChangeTokenName, 0);
  AddItem(configuration, text::kChangeUserPin, page::kChangeUserPin, 0);
  AddItem(nullptr, text::kCertificates, page::kCertificates, 2);
  AddItem(nullptr, text::kOptions, page::kOptions, 5);
  AddItem(nullptr, text::kAbout, page::kPicture, 6);
  tree_->expandAll();
  FitTreeWidth();
}

void CMainDlg::FitTreeWidth() {
  const int needed = static_cast<QAbstractItemView*>(tree_)->sizeHintForColumn(0) + 2 * tree_->frameWidth() +
                     tree_->verticalScrollBar()->sizeHint().width() + kTreeMargin;
  tree_->setMinimumWidth(needed);
}

bool CMainDlg::ReadSlotList() {
  if (!CSlotTokenMap::Instance().Refresh()) return false;
  return monitor_.Start(P11(), [this](const MonitorEvent& event) {
    // Never wait for the GUI thread here: it may be joining this thread.
    QMetaObject::invokeMethod(
        this, [this, event] { OnMonitorEvent(event); }, Qt::QueuedConnection);
  });
}

void CMainDlg::OnTreeSelChanged() {
  QTreeWidgetItem* item = tree_->currentItem();
  if (!item) return;
  if (PageActionRunning()) {
    // The page that waits for its action's outcome stays (a click before its busy box showed).
    RestoreSelection();
    QTimer::singleShot(0, this, [this] { RestoreSelection(); });
    return;
  }
  int n = item->data(0, Qt::UserRole).toInt();
  if (n == page::kNone) {
    // A heading changes nothing: the selection goes back to the shown page's item, now and once a
    // mouse click that reached the heading has ended.
    RestoreSelection();
    QTimer::singleShot(0, this, [this] { RestoreSelection(); });
    return;
  }
  pageItem_ = item;
  ShowPage(n);
}

std::vector<QTreeWidgetItem*> CMainDlg::WalkItems() const {
  std::vector<QTreeWidgetItem*> items;
  for (QTreeWidgetItemIterator it(tree_); *it; ++it) {
    QTreeWidgetItem* item = *it;
    if (item->data(0, Qt::UserRole).toInt() == page::kNone || item->isHidden()) continue;
    if (item->parent() && !item->parent()->isExpanded()) continue;
    items.push_back(item);
  }
  return items;
}

bool CMainDlg::WalkTree(int key) {
  const std::vector<QTreeWidgetItem*> items = WalkItems();
  if (items.empty()) return true;
  const int last = static_cast<int>(items.size()) - 1;
  int from = walkAnchor_;
  if (pageItem_) from = static_cast<int>(std::find(items.begin(), items.end(), pageItem_) - items.begin());
  if (from > last) from = -1;
  int to = 0;
  switch (key) {
    case Qt::Key_Down: to = from < 0 ? 0 : std::min(from + 1, last); break;
    case Qt::Key_Up: to = from < 0 ? last : std::max(from - 1, 0); break;
    case Qt::Key_Home:
    case Qt::Key_PageUp: to = 0; break;
    case Qt::Key_End:
    case Qt::Key_PageDown: to = last; break;
    default: return false;
  }
  if (items[static_cast<size_t>(to)] == pageItem_ && page_) return true;
  walkAnchor_ = to;
  openedByKey_ = true;
  pageItem_ = items[static_cast<size_t>(to)];
  ShowPage(pageItem_->data(0, Qt::UserRole).toInt());
  tree_->scrollToItem(pageItem_);
  return true;
}

bool CMainDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tree_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return QDialog::eventFilter(watched, event);
    if (WalkTree(key->key())) return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CMainDlg::RestoreSelection() {
  QSignalBlocker quiet(tree_);
  if (pageItem_) {
    tree_->setCurrentItem(pageItem_);
    pageItem_->setSelected(true);
  } else {
    tree_->setCurrentItem(nullptr);
    tree_->clearSelection();
  }
}

void CMainDlg::ShowPage(int n) {
  // The keys that walked to a page keep the focus on the tree while it shows; a page that closes
  // hands the focus back to the tree.
  pageOpenedByKey_ = std::exchange(openedByKey_, false);
  if (page_) {
    page_->hide();
    page_->deleteLater();
    page_ = nullptr;
  }
  // The item that opened the page stays selected while its page (or the page it leads to) shows.
  if (pageItem_ && pageItem_->data(0, Qt::UserRole).toInt() != n) pageItem_ = nullptr;
  if (n == page::kCloseOnly) {
    pageItem_ = nullptr;
    RestoreSelection();
    tree_->setFocus(Qt::OtherFocusReason);
    return;
  }
  QWidget* created = nullptr;
  switch (n) {
    case page::kPicture: created = new CBlankPage(pageArea_); break;
    case page::kAbout: created = new CAboutDlg(pageArea_); break;
    case page::kPictureAlone: created = new CBlankPage(nullptr); break;
    default:
      if (PageFactory factory = FindPage(n)) created = factory(this);
      break;
  }
  if (!created) pageItem_ = nullptr;
  RestoreSelection();
  // The keys are the tree's until the new page takes them (it takes them unless keys opened it).
  tree_->setFocus(Qt::OtherFocusReason);
  if (!created) return;
  if (created->parentWidget() == pageArea_) pageLayout_->addWidget(created);
  created->show();
  page_ = created;
  if (created->parentWidget() == pageArea_) GrowToFit(created);
}

void CMainDlg::GrowToFit(QWidget* page) {
  if (!page->layout()) return;
  layout()->activate();
  const QMargins margins = pageLayout_->contentsMargins();
  const int width = std::max(pageArea_->width(), splitter_->sizes().value(1)) - margins.left() - margins.right();
  const int height = pageArea_->height() - margins.top() - margins.bottom();
  // As wide as the page would like to be (a wide table's columns), as far as the screen allows.
  const int neededWidth = std::max(page->minimumSizeHint().width(), page->sizeHint().width());
  const int usedWidth = std::max(width, neededWidth);
  const int neededHeight =
      page->hasHeightForWidth() ? page->heightForWidth(usedWidth) : page->minimumSizeHint().height();
  const QSize grow(std::max(0, neededWidth - width), std::max(0, neededHeight - height));
  if (grow.isNull()) return;
  const QSize before = size();
  FitToScreen(this, before + grow);
  // Keep the window inside the available area after it grew.
  KeepInside(this);
}

void CMainDlg::CancelPage() {
  if (!page_) return;
  // The page's own way out: its Cancel, else its Close button.
  for (const int id : {control::kCancel, control::kClose}) {
    for (auto* button : page_->findChildren<QPushButton*>(ControlName(id))) {
      if (button->isVisibleTo(page_) && button->isEnabled()) {
        button->click();
        return;
      }
    }
  }
  if (pageItem_ || !qobject_cast<CBlankPage*>(page_.data())) {
    pageItem_ = nullptr;
    ShowPage(page::kPicture);
  }
}

void CMainDlg::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Drawn at the window's width and the screen's pixel ratio, never stretched.
  banner_->setPixmap(BannerPixmap(QSize(width(), BannerHeight()), Tr(text::kTitle), banner_->devicePixelRatioF()));
}

void CMainDlg::OnMonitorEvent(const MonitorEvent& event) {
  if (tornDown_) return;
  pending_.push_back(event);
  ApplyPending();
}

void CMainDlg::ApplyPending() {
  if (tornDown_) return;
  QWidget* modal = QApplication::activeModalWidget();
  if ((modal && modal != this) || PageActionRunning()) {
    // A page's box or dialog runs its own loop; its page must outlive it.
    if (!applyScheduled_) {
      applyScheduled_ = true;
      QTimer::singleShot(kRetryWhileModal, this, [this] {
        applyScheduled_ = false;
        ApplyPending();
      });
    }
    return;
  }
  std::vector<MonitorEvent> events;
  events.swap(pending_);
  for (const auto& event : events) {
    TreeChange change = ApplyMonitorEvent(event);
    if (change != TreeChange::None) BuildTree(change == TreeChange::WithToken);
  }
  if (!g_defaultPageShown) {
    g_defaultPageShown = true;
    ShowPage(page::kPicture);
  }
}

void CMainDlg::BringToFront() {
  showNormal();
  raise();
  activateWindow();
}

void CMainDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // Escape is the page's Cancel; it never closes the window.
    event->accept();
    CancelPage();
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Enter on a page's button presses it (the pages' buttons are no dialog defaults).
    auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
    if (button && page_ && page_->isAncestorOf(button)) {
      event->accept();
      if (button->isEnabled()) button->click();
      return;
    }
  }
  QDialog::keyPressEvent(event);
}

void CMainDlg::done(int result) {
  Teardown();
  QDialog::done(result);
}

void CMainDlg::Teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  monitor_.Stop();
  busListener_ = {};
  if (page_) {
    delete page_.data();
    page_ = nullptr;
  }
  CSlotTokenMap::Instance().Free();
  CPkcs11Library::Instance().Unload();
}

}  // namespace r7k::manager
