#include "pages/page_progress.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QProgressDialog>

namespace r7k::manager {
namespace {
int g_running = 0;                  // GUI thread only
constexpr int kTitleBarExtra = 96;  // a title bar's margins and its close button

// The busy box. The action cannot be interrupted, so nothing but its end takes the box away: no key
// (Escape included), no close from the window manager, no reject; the helper deletes it.
class CBusyDialog : public QProgressDialog {
 public:
  CBusyDialog(const QString& text, QWidget* parent) : QProgressDialog(text, QString(), 0, 0, parent) {}
  void reject() override {}

 protected:
  void keyPressEvent(QKeyEvent* event) override { event->accept(); }
  void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

}  // namespace

// While the action runs, keys meant for the window it runs in (or for its busy box) are dropped: a
// key could otherwise switch the page that waits for the outcome, or press one of its buttons.
class CPageProgress::KeyHold : public QObject {
 public:
  explicit KeyHold(CPageProgress* progress) : QObject(progress), progress_(progress) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::InputMethod: break;
      default: return false;
    }
    if (!watched->isWidgetType()) return false;
    QWidget* window = static_cast<QWidget*>(watched)->window();
    const QWidget* owner = progress_->owner_ ? progress_->owner_->window() : nullptr;
    if (window != owner && window != progress_->dialog_) return false;
    // Accepted, so that no shortcut of the window acts on it either.
    event->accept();
    return true;
  }

 private:
  CPageProgress* progress_;
};

bool PageActionRunning() { return g_running > 0; }

CPageProgress::CPageProgress(QWidget* owner, QString title) : QObject(owner), owner_(owner), title_(std::move(title)) {
  delay_.setSingleShot(true);
  delay_.setInterval(kProgressDelay);
  connect(&delay_, &QTimer::timeout, this, &CPageProgress::ShowDialog);
}

CPageProgress::~CPageProgress() {
  delay_.stop();
  if (worker_.joinable()) worker_.join();
  delete dialog_.data();
  if (keyHold_) qApp->removeEventFilter(keyHold_);
  if (cursorSet_) {
    QApplication::restoreOverrideCursor();
    --g_running;
  }
  // The page is gone before its outcome arrived: the manager's values still follow the token.
  std::lock_guard guard(lock_);
  if (result_) ApplyToManager(*result_, slot_);
}

bool CPageProgress::Start(CK_SLOT_ID slot, Work work, Done done) {
  if (worker_.joinable()) return false;
  slot_ = slot;
  done_ = std::move(done);
  {
    std::lock_guard guard(lock_);
    result_.reset();
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  cursorSet_ = true;
  ++g_running;
  if (!keyHold_) keyHold_ = new KeyHold(this);
  qApp->installEventFilter(keyHold_);
  if (owner_) owner_->setEnabled(false);
  delay_.start();
  worker_ = std::thread([this, work = std::move(work)] {
    PageOutcome outcome = work();
    {
      std::lock_guard guard(lock_);
      result_ = std::move(outcome);
    }
    // Never waits for the GUI thread, which may be joining this thread.
    QMetaObject::invokeMethod(this, &CPageProgress::Finish, Qt::QueuedConnection);
  });
  return true;
}

void CPageProgress::ShowDialog() {
  if (dialog_ || !worker_.joinable()) return;
  auto* dialog = new CBusyDialog(title_, owner_ ? owner_->window() : nullptr);
  dialog->setObjectName(QStringLiteral("PageProgress"));
  dialog->setWindowTitle(title_);
  dialog->setCancelButton(nullptr);
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->setMinimumDuration(0);
  dialog->setAutoClose(false);
  dialog->setAutoReset(false);
  dialog->setValue(0);
  // Wide enough for its title too, in the bold face title bars commonly use, beside the bar's button.
  QFont titleFont = dialog->font();
  titleFont.setBold(true);
  dialog->setMinimumWidth(QFontMetrics(titleFont).horizontalAdvance(title_) + kTitleBarExtra);
  dialog->show();
  dialog_ = dialog;
}

void CPageProgress::Finish() {
  if (worker_.joinable()) worker_.join();
  delay_.stop();
  std::optional<PageOutcome> outcome;
  {
    std::lock_guard guard(lock_);
    outcome.swap(result_);
  }
  // The owner is enabled before the busy box goes, so that the window system can give it the
  // keyboard back as the box closes.
  if (outcome && owner_) owner_->setEnabled(true);
  delete dialog_.data();
  if (keyHold_) qApp->removeEventFilter(keyHold_);
  if (cursorSet_) {
    QApplication::restoreOverrideCursor();
    cursorSet_ = false;
    --g_running;
  }
  if (!outcome) return;
  if (done_) done_(*outcome);
}

}  // namespace r7k::manager
