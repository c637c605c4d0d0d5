#pragma once
// The PIN and token pages: Login, Change User PIN, Change SO PIN, Initialize Token, Unblock User PIN
// and Change Token Name. Each collects its fields, keeps OK enabled only while they are complete
// (the ready byte), runs its action through the progress helper and applies the outcome.
//
// Keyboard: Tab and Down move forward, Backtab and Up backward, in the order the page shows: the
// fields, then OK (only while the page is ready) and Cancel, and on out of the page to the tree;
// Enter in a field acts as OK, on a button presses it; Escape is Cancel (the window sees to it). The
// first field takes the focus when the page shows, unless the keys on the tree opened it.
#include <QPointer>
#include <QWidget>

#include <vector>

#include "manager/model/page_actions.h"

class QLabel;
class QPushButton;

namespace r7k::manager {

class CMainDlg;
class CFocusColourEdit;
class CPageProgress;

class CPinPage : public QWidget {
  Q_OBJECT
 public:
  ~CPinPage() override;

  // The edits in their order (PIN fields first, then a name field).
  const std::vector<CFocusColourEdit*>& fields() const { return fields_; }
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  bool ready() const { return ready_; }
  CPageProgress* progress() const { return progress_; }
  int titleId() const { return titleId_; }

  // OK (or Enter in a field): runs the action when the page is ready.
  void OnOk();
  void OnCancel();

 protected:
  struct Field {
    int labelId;
    QString objectName;
    bool pin;  // a PIN field: 12 characters, never shown; else a name of 32
  };
  CPinPage(CMainDlg* window, const QString& objectName, int titleId, std::vector<Field> fields, int okTextId,
           const QString& okObjectName, int cancelTextId);

  // The page's action on the fields' texts. It runs on a worker thread and touches no widget, so it
  // is a plain function, never a call on the page.
  using ActionFn = PageOutcome (*)(const ActionContext& ctx, const std::vector<std::u16string>& texts,
                                   bool cancelFocused);
  virtual ActionFn Action() const = 0;
  // Whether the page copies the selected slot into the current slot before it acts.
  virtual bool SelectsSlot() const { return false; }
  // Recomputes the ready byte from the fields and switches the buttons.
  virtual void UpdateReady();
  virtual void ApplyEnd(const PageOutcome& outcome);
  // Clears every PIN field.
  void ClearPins();
  void FocusFirst();
  void Done();

  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

  QPointer<CMainDlg> window_;
  std::vector<CFocusColourEdit*> fields_;
  std::vector<bool> isPin_;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QLabel* extraLabel_ = nullptr;  // Change Token Name: the current name
  CPageProgress* progress_ = nullptr;
  bool ready_ = false;
  int titleId_ = 0;

 private:
  void Apply(const PageOutcome& outcome, CK_SLOT_ID slot);
  bool focusedOnce_ = false;
};

class CLoginPage : public CPinPage {
  Q_OBJECT
 public:
  explicit CLoginPage(CMainDlg* window);

 protected:
  ActionFn Action() const override;
  void UpdateReady() override;
};

class CChangeUserPinPage : public CPinPage {
  Q_OBJECT
 public:
  explicit CChangeUserPinPage(CMainDlg* window);

 protected:
  ActionFn Action() const override;
};

class CChangeSoPinPage : public CPinPage {
  Q_OBJECT
 public:
  explicit CChangeSoPinPage(CMainDlg* window);

 protected:
  ActionFn Action() const override;
  bool SelectsSlot() const override { return true; }
};

class CInitTokenPage : public CPinPage {
  Q_OBJECT
 public:
  explicit CInitTokenPage(CMainDlg* window);

 protected:
  ActionFn Action() const override;
  bool SelectsSlot() const override { return true; }
  void UpdateReady() override;
};

class CUnblockPinPage : public CPinPage {
  Q_OBJECT
 public:
  explicit CUnblockPinPage(CMainDlg* window);

 protected:
  ActionFn Action() const override;
};

class CChangeTokenNamePage : public CPinPage {
  Q_OBJECT
 public:
  explicit CChangeTokenNamePage(CMainDlg* window);
  // The current name as shown.
  QString currentName() const;

 protected:
  ActionFn Action() const override;
  bool SelectsSlot() const override { return true; }
  void UpdateReady() override;
  void ApplyEnd(const PageOutcome& outcome) override;
};

}  // namespace r7k::manager
