#include "pages/page_progress.h"

#include <QApplication>
#include <QFontMetrics>
#include <QProgressDialog>

namespace r7k::manager {
namespace {
int g_running = 0;                  // GUI thread only
constexpr int kTitleBarExtra = 96;  // a title bar's margins and its close button
}  // namespace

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
  auto* dialog = new QProgressDialog(title_, QString(), 0, 0, owner_ ? owner_->window() : nullptr);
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
  if (cursorSet_) {
    QApplication::restoreOverrideCursor();
    cursorSet_ = false;
    --g_running;
  }
  if (!outcome) return;
  if (done_) done_(*outcome);
}

}  // namespace r7k::manager
