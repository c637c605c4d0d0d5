/*
 * Builds the logged-in certificate page: a tree of the token's objects above rows of buttons that
 * depend on the role, with View and Logout always present. FillObjectTree reads the current slot's
 * objects into model_ and mirrors them as tree items, keeping items_ as the map from each tree
 * item back to its model item, and every button handler starts from that map. A selection change
 * recomputes which buttons are enabled. Delete runs on CPageProgress with copies of the handles
 * and session, then refreshes the tree; Import refreshes after its dialog, and Logout clears the
 * session globals before leaving.
 */
#include "pages/cert_manager_page.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>
#include <memory>

#include "artwork.h"
#include "cert_viewer.h"
#include "main_dlg.h"
#include "manager/model/message_box.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "pages/export_dlg.h"
#include "pages/import_dlg.h"
#include "pages/object_detail_dlg.h"
#include "pages/page_progress.h"
#include "pages/page_text.h"

namespace r7k::manager {

namespace {

// One button: its control id, which also becomes its object name, and the id of its caption.
struct ButtonSpec {
  int id;
  int textId;
};
constexpr ButtonSpec kButtons[] = {{control::kImport, text::kImport},     {control::kExport, text::kExport},
                                   {control::kView, text::kView},         {control::kDelete, text::kDelete},
                                   {control::kRegister, text::kRegister}, {control::kUnregister, text::kUnregister},
                                   {control::kClose, text::kClose},       {control::kLogout, text::kLogout}};

// A box with a plain title (not the manager's message box), as some failures show.
void PlainBox(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("PlainBox"));
  box.exec();
}

}  // namespace

// The page is parented to the window's child named PageArea, or to nothing without a window. All
// eight buttons are created here; only those the role lays out are shown.
CCertManagerPage::CCertManagerPage(CMainDlg* window)
    : QWidget(window ? window->findChild<QWidget*>(QStringLiteral("PageArea")) : nullptr), window_(window) {
  setObjectName(ControlName(control::kCertManagerPage));
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(MakeTitle(text::kCertificateManager, this));
  tree_ = new QTreeWidget(this);
  tree_->setObjectName(ControlName(control::kCertTree));
  tree_->setHeaderHidden(true);
  tree_->setMinimumSize(340, 200);
  // Items are never elided: the column is as wide as the widest one, scrolled when the page is narrower.
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree_->header()->setStretchLastSection(false);
  outer->addWidget(tree_, 1);
  for (const auto& b : kButtons) {
    auto* button = new QPushButton(PageText(b.textId), this);
    button->setObjectName(QString::number(b.id));
    button->setAutoDefault(false);
    buttons_.insert(b.id, button);
  }
  // The role picks the rows: Admin gets Import, Export, Delete over Register, Unregister, Close;
  // SuperUser gets Delete and Close; any other role, including the empty one used without a
  // window, gets no row and keeps only View and Logout.
  const QString role = window ? window->role() : QString();
  std::vector<std::vector<int>> rows;
  if (role == QLatin1String("Admin"))
    rows = {{control::kImport, control::kExport, control::kDelete},
            {control::kRegister, control::kUnregister, control::kClose}};
  else if (role == QLatin1String("SuperUser")) rows = {{control::kDelete, control::kClose}};
  for (const auto& row : rows) {
    auto* line = new QHBoxLayout;
    for (int id : row) line->addWidget(buttons_[id]);
    line->addStretch(1);
    outer->addLayout(line);
  }
  auto* last = new QHBoxLayout;
  last->addWidget(buttons_[control::kView]);
  last->addWidget(buttons_[control::kLogout]);
  last->addStretch(1);
  outer->addLayout(last);
  // Tab follows the screen: the tree, the rows of buttons left to right, then View and Logout.
  QWidget* previous = tree_;
  for (const auto& row : rows)
    for (int id : row) {
      QWidget::setTabOrder(previous, buttons_[id]);
      previous = buttons_[id];
    }
  for (int id : {control::kView, control::kLogout}) {
    QWidget::setTabOrder(previous, buttons_[id]);
    previous = buttons_[id];
  }
  // Hides each button that is in no row. For SuperUser, Import, Export, Register and Unregister
  // exist but stay hidden; View and Logout are shown for every role.
  for (const auto& b : kButtons) {
    bool shown = b.id == control::kView || b.id == control::kLogout;
    for (const auto& row : rows)
      for (int id : row) shown = shown || id == b.id;
    buttons_[b.id]->setVisible(shown);
  }
  connect(buttons_[control::kImport], &QPushButton::clicked, this, &CCertManagerPage::OnImport);
  connect(buttons_[control::kExport], &QPushButton::clicked, this, &CCertManagerPage::OnExport);
  connect(buttons_[control::kView], &QPushButton::clicked, this, &CCertManagerPage::OnView);
  connect(buttons_[control::kDelete], &QPushButton::clicked, this, &CCertManagerPage::OnDelete);
  connect(buttons_[control::kRegister], &QPushButton::clicked, this, [] { CCertRegisterHelper::Register(); });
  connect(buttons_[control::kClose], &QPushButton::clicked, this, &CCertManagerPage::OnClose);
  connect(buttons_[control::kLogout], &QPushButton::clicked, this, &CCertManagerPage::OnLogout);
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { OnSelChanged(); });
  // Enter (or a double click) on a certificate is View.
  connect(tree_, &QTreeWidget::itemActivated, this, [this] {
    // The guard means activating an item does no more than the View button allows at that moment.
    if (buttons_[control::kView]->isEnabled()) OnView();
  });
  // The first fill runs at construction, so the page opens with the tree and button states of the
  // current slot.
  progress_ = new CPageProgress(this, PageText(text::kCertificateManager));
  FillObjectTree();
}

CCertManagerPage::~CCertManagerPage() { delete progress_; }

QPushButton* CCertManagerPage::button(int id) const { return buttons_.value(id); }

// A null tree item, or one that AddItems did not record, gives null.
const CertTreeItem* CCertManagerPage::ItemOf(QTreeWidgetItem* item) const {
  return item ? items_.value(item) : nullptr;
}

// Creates the item under parent, or at the top level for null, then recurses depth-first over the
// children. Each item's pointer into the model is recorded in items_, so these pointers are valid
// only until model_ is replaced.
QTreeWidgetItem* CCertManagerPage::AddItems(QTreeWidgetItem* parent, const CertTreeItem& item) {
  auto* w = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
  w->setText(0, QString::fromStdString(item.text));
  w->setIcon(0, TreeIcon(item.image));
  w->setData(0, Qt::UserRole, item.image);
  items_.insert(w, &item);
  for (const auto& child : item.children) AddItems(w, child);
  return w;
}

// With no token for the current slot, the old tree and model are left as they are.
void CCertManagerPage::FillObjectTree() {
  CSlotToken* token = CSlotTokenMap::Instance().Find(g_currentSlot.load());
  if (!token) return;
  try {
    // items_ and the tree are emptied before model_ is reassigned, because items_ holds pointers
    // into the old model.
    items_.clear();
    tree_->clear();
    token->FindObjects();
    CK_FUNCTION_LIST* p11 = P11();
    // Without a function list the model becomes empty and the tree shows nothing.
    model_ = p11 ? BuildCertTree(ReadCertRecords(p11, token->slotId, g_loginSession, token->objects)) : CertTree{};
    for (const auto& root : model_.roots) {
      QTreeWidgetItem* w = AddItems(nullptr, root);
      w->setExpanded(true);
      // Expands the roots and their direct children only; deeper levels stay collapsed.
      for (int i = 0; i < w->childCount(); ++i) w->child(i)->setExpanded(true);
    }
    // Selecting the first root fires currentItemChanged, but an empty tree fires nothing, so
    // OnSelChanged is also called directly to set the buttons for no selection.
    if (tree_->topLevelItemCount() > 0) tree_->setCurrentItem(tree_->topLevelItem(0));
    OnSelChanged();
  } catch (const std::exception& e) {
    PlainBox(this, QStringLiteral("ShowCertMgr"), QString::fromUtf8(e.what()));
  }
}

void CCertManagerPage::OnSelChanged() {
  // ButtonsFor decides from the model and the selected item; View, Export and Delete are the only
  // buttons whose enabled state changes here.
  const CertButtons b = ButtonsFor(model_, ItemOf(tree_->currentItem()));
  buttons_[control::kView]->setEnabled(b.view);
  buttons_[control::kExport]->setEnabled(b.exportCert);
  buttons_[control::kDelete]->setEnabled(b.deleteObjects);
}

void CCertManagerPage::OnView() {
  const CertTreeItem* item = ItemOf(tree_->currentItem());
  // Only an object item with a record index is viewed, and only when that record is a certificate;
  // anything else returns silently.
  if (!item || item->kind != CertItemKind::kObject || item->record < 0) return;
  const CertObjectRecord& r = model_.records[item->record];
  if (r.objectClass != CKO_CERTIFICATE) return;
  CCertViewer viewer(this, r.value);
  viewer.exec();
}

void CCertManagerPage::OnExport() {
  const CertTreeItem* item = ItemOf(tree_->currentItem());
  if (!item || item->kind != CertItemKind::kObject || item->record < 0) return;
  const CertObjectRecord& r = model_.records[item->record];
  if (r.objectClass != CKO_CERTIFICATE) return;
  CExportDlg dialog(this, g_currentSlot.load(), r.handle, kExportCertificate);
  dialog.exec();
}

void CCertManagerPage::OnImport() {
  // The import dialog receives the token's current certificates from the model, and the tree is
  // rebuilt afterwards whatever the dialog's outcome.
  CImportDlg dialog(this, g_currentSlot.load(), g_loginSession, model_.certificates);
  dialog.exec();
  FillObjectTree();
}

void CCertManagerPage::OnDelete() {
  const CertTreeItem* item = ItemOf(tree_->currentItem());
  if (!item) {
    CMessageBoxHelper::ShowError(text::kSelectBeforeDelete, DefaultText(text::kSelectBeforeDelete));
    return;
  }
  CMessageBoxHelper::Ask(text::kConfirmDelete, DefaultText(text::kConfirmDelete));
  // Goes on only when the answer is 1 and no token operation of this page is already running.
  if (CMessageBoxHelper::Answer() != 1 || progress_->running()) return;
  // Any item that is not a single object is deleted as a group of the handles HandlesToDelete
  // collects.
  const bool group = item->kind != CertItemKind::kObject;
  const std::vector<CK_OBJECT_HANDLE> handles = HandlesToDelete(model_, *item);
  // The worker and the finishing callback share this outcome. The worker gets copies of the
  // function list, session and handles, so it reads no page state while it runs.
  auto result = std::make_shared<DeleteOutcome>();
  CK_FUNCTION_LIST* p11 = P11();
  const CK_SESSION_HANDLE session = g_loginSession;
  progress_->Start(
      g_currentSlot.load(),
      [p11, session, handles, group, result] {
        if (p11) *result = DeleteObjectsAction(p11, session, handles, group);
        return PageOutcome{};
      },
      [this, result](const PageOutcome&) {
        // The plain box comes before the per-item messages, which are shown in order, and the tree
        // is rebuilt after all of them.
        if (result->plainFailure) PlainBox(this, QStringLiteral("Error"), QStringLiteral("Delete Failed"));
        for (const auto& m : result->messages) {
          if (m.kind == MessageKind::Information) CMessageBoxHelper::ShowInfo(m.id, m.fallback);
          else CMessageBoxHelper::ShowError(m.id, m.fallback);
        }
        FillObjectTree();
      });
}

void CCertManagerPage::OnLogout() {
  const CK_SLOT_ID slot = g_currentSlot.load();
  // The logout outcome is applied to the manager first; then the login globals are cleared and the
  // page switches to the certificates page.
  PageOutcome outcome = CertLogoutAction({P11(), nullptr, slot, g_loginSession});
  ApplyToManager(outcome, slot);
  g_loggedIn = false;
  g_loginSession = 0;
  if (window_) window_->ShowPage(page::kCertificates);
}

void CCertManagerPage::OnClose() {
  if (window_) window_->ShowPage(page::kPicture);
}

QWidget* MakeCertManagerPage(CMainDlg* window) { return new CCertManagerPage(window); }

}  // namespace r7k::manager
