#pragma once
// The manager's window: the banner, the navigation tree on the left and the page of the chosen item
// on the right, with a divider between them that the user can move (never so far that the tree cuts
// an item). The tree is as wide as its longest item; the window as large as its page needs. The
// tree's selection always names the page shown: the item that opened it, or nothing. It starts the token monitor,
// rebuilds the tree on the monitor's reports (never while a box or dialog of a page runs modally), brings itself to the
// front when another start of the manager asks for it, and tears the binding down when it closes.
//
// Keyboard: the cursor keys, Home and End on the tree walk the items that open a page (headings are
// passed over) and open each as they reach it, the focus staying on the tree; Tab goes on into the
// page. Escape is the page's Cancel. The window starts at its size or larger when its texts need it,
// never beyond the screen's available area.
#include <QDialog>
#include <QPointer>
#include <thread>
#include <vector>

#include "manager/model/token_monitor.h"

class QLabel;
class QSplitter;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace r7k::manager {

// Page numbers of the tree's items and of ShowPage.
namespace page {
inline constexpr int kNone = -1;
inline constexpr int kChangeTokenName = 1;
inline constexpr int kChangeUserPin = 2;
inline constexpr int kChangeSoPin = 3;
inline constexpr int kUnblockPin = 4;
inline constexpr int kCertificates = 5;
inline constexpr int kDiagnostic = 6;
inline constexpr int kSlotInfo = 7;
inline constexpr int kPictureAlone = 8;
inline constexpr int kAbout = 9;
inline constexpr int kPicture = 10;
inline constexpr int kCloseOnly = 11;
inline constexpr int kInitToken = 12;
inline constexpr int kOptions = 13;
}  // namespace page

class CMainDlg : public QDialog {
  Q_OBJECT
 public:
  // `role` decides which items the tree offers ("Admin" adds three). `busMessage` (0: none) is the
  // registered message another start broadcasts to bring this window to the front.
  explicit CMainDlg(QString role, uint32_t busMessage = 0, QWidget* parent = nullptr);
  ~CMainDlg() override;

  const QString& role() const { return role_; }
  // Closes the current page and shows page `n` in the page area.
  void ShowPage(int n);
  void BuildTree(bool withToken);
  // Refresh of the slot map, then the monitor; false when the slot list cannot be read.
  bool ReadSlotList();
  QWidget* currentPage() const { return page_; }
  QTreeWidget* tree() const { return tree_; }
  QSplitter* splitter() const { return splitter_; }
  // The page shown was opened by the keys on the tree: the focus stays there.
  bool pageOpenedByKey() const { return pageOpenedByKey_; }
  // Escape: the shown page's Cancel (or Close) button; a page without one closes to the picture.
  void CancelPage();
  bool monitorRunning() const { return monitor_.running(); }
  uint64_t monitorPolls() const { return monitor_.polls(); }
  // Monitor reports that wait for a modal box or a page action to end.
  size_t heldReports() const { return pending_.size(); }

  void done(int result) override;

 public slots:
  void BringToFront();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void OnTreeSelChanged();
  // Makes the tree's selection name the shown page again.
  void RestoreSelection();
  // The items that open a page, as the tree shows them (headings and folded items left out).
  std::vector<QTreeWidgetItem*> WalkItems() const;
  // Up, Down, Home, End, Page Up and Page Down on the tree: the next item that opens a page opens it.
  // False for any other key.
  bool WalkTree(int key);
  // Grows the window (within the screen) until `page` has the room its texts need.
  void GrowToFit(QWidget* page);
  // The tree's least width: its longest item in full.
  void FitTreeWidth();
  void OnMonitorEvent(const MonitorEvent& event);
  // Applies the monitor's reports and the default page when no other modal widget runs.
  void ApplyPending();
  // Stops the threads, frees the slot objects and unloads the library (once).
  void Teardown();
  QTreeWidgetItem* AddItem(QTreeWidgetItem* parent, int textId, int page, int image);

  QString role_;
  QLabel* banner_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QTreeWidget* tree_ = nullptr;
  QTreeWidgetItem* pageItem_ = nullptr;  // the item whose page is shown; null when none is
  QWidget* pageArea_ = nullptr;
  QVBoxLayout* pageLayout_ = nullptr;
  QPointer<QWidget> page_;
  std::vector<MonitorEvent> pending_;
  int walkAnchor_ = -1;  // the walk's last item while no page is shown
  bool openedByKey_ = false;
  bool pageOpenedByKey_ = false;
  bool applyScheduled_ = false;
  bool tornDown_ = false;
  TokenMonitor monitor_;
  std::jthread busListener_;
};

}  // namespace r7k::manager
