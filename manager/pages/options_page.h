#pragma once
// The options page: the website to visit when a token is inserted, kept as the value "http" of the
// product key. The manager only stores and reads it back. Enter presses OK (or the focused button).
#include <QPointer>
#include <QWidget>

class QCheckBox;
class QPushButton;

namespace r7k::manager {

class CMainDlg;
class CFocusColourEdit;

class COptionsPage : public QWidget {
  Q_OBJECT
 public:
  explicit COptionsPage(CMainDlg* window);

  QCheckBox* checkBox() const { return check_; }
  CFocusColourEdit* addressEdit() const { return edit_; }
  QPushButton* okButton() const { return ok_; }
  // Set at start when an address was stored; cleared when the edit first loses the focus.
  bool addressPresent() const { return present_; }

  void OnOk();
  void OnCancel();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void OnWebsiteCheck();

  QPointer<CMainDlg> window_;
  QCheckBox* check_ = nullptr;
  CFocusColourEdit* edit_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  bool present_ = false;
};

}  // namespace r7k::manager
