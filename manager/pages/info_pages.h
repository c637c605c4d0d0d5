#pragma once
// The diagnostic page (the system and the installed files) and the slot information page (the
// current slot and its token). The tree offers neither; they show through ShowPage only.
#include <QPointer>
#include <QWidget>

class QTableWidget;
class QTreeWidget;
class QTreeWidgetItem;

namespace r7k::manager {

class CMainDlg;

class CDiagnosticPage : public QWidget {
  Q_OBJECT
 public:
  explicit CDiagnosticPage(CMainDlg* window);
  QTreeWidget* tree() const { return tree_; }
  QTableWidget* list() const { return list_; }

 private:
  void OnTreeSelChanged();

  QPointer<CMainDlg> window_;
  QTreeWidget* tree_ = nullptr;
  QTableWidget* list_ = nullptr;
};

class CSlotInfoPage : public QWidget {
  Q_OBJECT
 public:
  explicit CSlotInfoPage(CMainDlg* window);
  QTableWidget* slotList() const { return slotList_; }
  QTableWidget* tokenList() const { return tokenList_; }

 private:
  QTableWidget* slotList_ = nullptr;
  QTableWidget* tokenList_ = nullptr;
};

}  // namespace r7k::manager
