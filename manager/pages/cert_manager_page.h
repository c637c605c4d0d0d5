#pragma once
// The certificate page (page 5 while the user is logged in): the tree of the token's key containers
// with their certificates and keys, and the buttons to import, export, view and delete, by role.
// Tab follows the screen (the tree, the rows of buttons, View and Logout); Enter or a double click on
// a certificate views it.
#include <QHash>
#include <QWidget>

#include "manager/model/cert_tree.h"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace r7k::manager {

class CMainDlg;
class CPageProgress;

// Registering a certificate (the Register button): an operation without effect.
class CCertRegisterHelper {
 public:
  static void Register() {}
};

class CCertManagerPage : public QWidget {
  Q_OBJECT
 public:
  explicit CCertManagerPage(CMainDlg* window);
  ~CCertManagerPage() override;

  // Rebuilds the tree from the token's objects.
  void FillObjectTree();

  QTreeWidget* tree() const { return tree_; }
  const CertTree& model() const { return model_; }
  QPushButton* button(int id) const;
  CPageProgress* progress() const { return progress_; }
  // The model item behind a tree item (null for none).
  const CertTreeItem* ItemOf(QTreeWidgetItem* item) const;

  void OnView();
  void OnExport();
  void OnImport();
  void OnDelete();
  void OnLogout();
  void OnClose();

 private:
  void OnSelChanged();
  QTreeWidgetItem* AddItems(QTreeWidgetItem* parent, const CertTreeItem& item);

  CMainDlg* window_;
  QTreeWidget* tree_ = nullptr;
  QHash<int, QPushButton*> buttons_;
  CPageProgress* progress_ = nullptr;
  CertTree model_;
  QHash<QTreeWidgetItem*, const CertTreeItem*> items_;
};

// Page 5's factory while the user is logged in.
QWidget* MakeCertManagerPage(CMainDlg* window);

}  // namespace r7k::manager
