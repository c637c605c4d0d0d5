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

struct ButtonSpec {
  int id;
  int textId;
};
constexpr ButtonSpec kButtons[] = {{1001, 3507}, {1003, 3508}, {1004, 3501}, {1052, 3502},
                                   {1053, 3504}, {1055, 3505}, {1054, 3506}, {1072, 3503}};

// A box with a plain title (not the manager's message box), as some failures show.
void PlainBox(QWidget* parent, const QString& title, const QString& text) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
  box.setObjectName(QStringLiteral("PlainBox"));
  box.exec();
}

}  // namespace

CCertManagerPage::CCertManagerPage(CMainDlg* window)
    : QWidget(window ? window->findChild<QWidget*>(QStringLiteral("PageArea")) : nullptr), window_(window) {
  setObjectName(QStringLiteral("129"));
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(MakeTitle(3500, this));
  tree_ = new QTreeWidget(this);
  tree_->setObjectName(QStringLiteral("1000"));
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
  const QString role = window ? window->role() : QString();
  std::vector<std::vector<int>> rows;
  if (role == QLatin1String("Admin"))
    rows = {{1001, 1003, 1052}, {1053, 1055, 1054}};
  else if (role == QLatin1String("SuperUser"))
    rows = {{1052, 1054}};
  for (const auto& row : rows) {
    auto* line = new QHBoxLayout;
    for (int id : row) line->addWidget(buttons_[id]);
    line->addStretch(1);
    outer->addLayout(line);
  }
  auto* last = new QHBoxLayout;
  last->addWidget(buttons_[1004]);
  last->addWidget(buttons_[1072]);
  last->addStretch(1);
  outer->addLayout(last);
  for (const auto& b : kButtons) {
    bool shown = b.id == 1004 || b.id == 1072;
    for (const auto& row : rows)
      for (int id : row) shown = shown || id == b.id;
    buttons_[b.id]->setVisible(shown);
  }
  connect(buttons_[1001], &QPushButton::clicked, this, &CCertManagerPage::OnImport);
  connect(buttons_[1003], &QPushButton::clicked, this, &CCertManagerPage::OnExport);
  connect(buttons_[1004], &QPushButton::clicked, this, &CCertManagerPage::OnView);
  connect(buttons_[1052], &QPushButton::clicked, this, &CCertManagerPage::OnDelete);
  connect(buttons_[1053], &QPushButton::clicked, this, [] { CCertRegisterHelper::Register(); });
  connect(buttons_[1054], &QPushButton::clicked, this, &CCertManagerPage::OnClose);
  connect(buttons_[1072], &QPushButton::clicked, this, &CCertManagerPage::OnLogout);
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this] { OnSelChanged(); });
  progress_ = new CPageProgress(this, PageText(3500));
  FillObjectTree();
}

CCertManagerPage::~CCertManagerPage() { delete progress_; }

QPushButton* CCertManagerPage::button(int id) const { return buttons_.value(id); }

const CertTreeItem* CCertManagerPage::ItemOf(QTreeWidgetItem* item) const { return item ? items_.value(item) : nullptr; }

QTreeWidgetItem* CCertManagerPage::AddItems(QTreeWidgetItem* parent, const CertTreeItem& item) {
  auto* w = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
  w->setText(0, QString::fromStdString(item.text));
  w->setIcon(0, TreeIcon(item.image));
  w->setData(0, Qt::UserRole, item.image);
  items_.insert(w, &item);
  for (const auto& child : item.children) AddItems(w, child);
  return w;
}

void CCertManagerPage::FillObjectTree() {
  CSlotToken* token = CSlotTokenMap::Instance().Find(g_currentSlot.load());
  if (!token) return;
  try {
    items_.clear();
    tree_->clear();
    token->FindObjects();
    CK_FUNCTION_LIST* p11 = P11();
    model_ = p11 ? BuildCertTree(ReadCertRecords(p11, token->slotId, g_loginSession, token->objects)) : CertTree{};
    for (const auto& root : model_.roots) {
      QTreeWidgetItem* w = AddItems(nullptr, root);
      w->setExpanded(true);
      for (int i = 0; i < w->childCount(); ++i) w->child(i)->setExpanded(true);
    }
    if (tree_->topLevelItemCount() > 0) tree_->setCurrentItem(tree_->topLevelItem(0));
    OnSelChanged();
  } catch (const std::exception& e) {
    PlainBox(this, QStringLiteral("ShowCertMgr"), QString::fromUtf8(e.what()));
  }
}

void CCertManagerPage::OnSelChanged() {
  const CertButtons b = ButtonsFor(model_, ItemOf(tree_->currentItem()));
  buttons_[1004]->setEnabled(b.view);
  buttons_[1003]->setEnabled(b.exportCert);
  buttons_[1052]->setEnabled(b.deleteObjects);
}

void CCertManagerPage::OnView() {
  const CertTreeItem* item = ItemOf(tree_->currentItem());
  if (!item || item->kind != CertItemKind::kObject || item->record < 0) return;
  const CertObjectRecord& r = model_.records[item->record];
  if (r.objectClass == CKO_CERTIFICATE) {
    CCertViewer viewer(this, r.value);
    viewer.exec();
  } else {
    CObjectDetailDlg detail(this);
    detail.exec();
  }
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
  CImportDlg dialog(this, g_currentSlot.load(), g_loginSession, model_.certificates);
  dialog.exec();
  FillObjectTree();
}

void CCertManagerPage::OnDelete() {
  const CertTreeItem* item = ItemOf(tree_->currentItem());
  if (!item) {
    CMessageBoxHelper::ShowError(9004, DefaultText(9004));
    return;
  }
  CMessageBoxHelper::Ask(9001, DefaultText(9001));
  if (CMessageBoxHelper::Answer() != 1 || progress_->running()) return;
  const bool group = item->kind != CertItemKind::kObject;
  const std::vector<CK_OBJECT_HANDLE> handles = HandlesToDelete(model_, *item);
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
        if (result->plainFailure) PlainBox(this, QStringLiteral("Error"), QStringLiteral("Delete Failed"));
        for (const auto& m : result->messages) {
          if (m.kind == MessageKind::Information)
            CMessageBoxHelper::ShowInfo(m.id, m.fallback);
          else
            CMessageBoxHelper::ShowError(m.id, m.fallback);
        }
        FillObjectTree();
      });
}

void CCertManagerPage::OnLogout() {
  const CK_SLOT_ID slot = g_currentSlot.load();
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
