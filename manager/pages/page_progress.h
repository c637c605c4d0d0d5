#pragma once
// Runs a page action that calls the token without freezing the window: the wait cursor at once, the
// library sequence on a worker thread, after kProgressDelay without an answer a modal busy dialog
// titled with the page's title, and the outcome handed back on the GUI thread while the owning page
// lives. A token operation cannot be interrupted: the busy dialog has no cancel button, and no key
// (Escape included) nor the window manager's close takes it away; keys meant for the owner's window
// are dropped while the action runs, so none switches or presses anything meanwhile.
//
// The owner's destruction waits for a running action, so the library is never unloaded under it;
// an outcome that no page can take any more still reaches the manager's login values.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "manager/model/page_actions.h"

#include <QProgressDialog>

namespace r7k::manager {

inline constexpr std::chrono::milliseconds kProgressDelay{500};

// Whether a page action is running: the window holds back its page switches until none is, so the
// page that waits for an outcome is still there when it arrives.
bool PageActionRunning();

class CPageProgress : public QObject {
  Q_OBJECT
 public:
  using Work = std::function<PageOutcome()>;
  using Done = std::function<void(const PageOutcome&)>;

  // `owner` is disabled while the action runs; `title` names the busy dialog.
  CPageProgress(QWidget* owner, QString title);
  ~CPageProgress() override;

  // False while an action runs. `slot` is the slot the action works on (for the manager's values).
  bool Start(CK_SLOT_ID slot, Work work, Done done);
  bool running() const { return worker_.joinable(); }
  // The busy dialog while it shows.
  QProgressDialog* dialog() const { return dialog_; }

 private:
  class KeyHold;
  void ShowDialog();
  void Finish();

  QPointer<QWidget> owner_;
  QString title_;
  QTimer delay_;
  QPointer<QProgressDialog> dialog_;
  std::thread worker_;
  std::mutex lock_;
  std::optional<PageOutcome> result_;
  Done done_;
  CK_SLOT_ID slot_ = 0;
  bool cursorSet_ = false;
  KeyHold* keyHold_ = nullptr;  // a child of this helper
};

}  // namespace r7k::manager
