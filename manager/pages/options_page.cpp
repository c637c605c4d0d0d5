/*
 * Builds the options page from the stored website address: a stored address checks the box and
 * enables the edit and OK, none greys them. The checkbox toggles the edit; OK checks that the
 * address is printable ASCII, writes it and returns to the picture page, while Cancel returns
 * without writing. Enter is handled in keyPressEvent.
 */
#include "pages/options_page.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "main_dlg.h"
#include "manager/model/message_box.h"
#include "manager/model/options_store.h"
#include "manager/model/token_ops.h"
#include "pages/focus_colour_edit.h"
#include "pages/page_text.h"

namespace r7k::manager {

COptionsPage::COptionsPage(CMainDlg* window)
    : QWidget(window ? window->findChild<QWidget*>(QStringLiteral("PageArea")) : nullptr), window_(window) {
  setObjectName(ControlName(control::kOptionsPage));
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(MakeTitle(text::kDefaultTokenOption, this));
  auto* visit = WrappedLabel(PageText(text::kWebsiteVisit), this);
  QFont bold = visit->font();
  bold.setBold(true);
  visit->setFont(bold);
  outer->addWidget(visit);
  check_ = new QCheckBox(PageText(text::kVisitWhenInserted), this);
  check_->setObjectName(ControlName(control::kVisitCheck));
  outer->addWidget(check_);
  edit_ = new CFocusColourEdit(this);
  edit_->setObjectName(ControlName(control::kVisitAddress));
  edit_->setMaxLength(kMaxWebsiteLength);
  outer->addWidget(edit_);
  outer->addStretch(1);
  ok_ = new QPushButton(PageText(text::kOk), this);
  ok_->setObjectName(ControlName(control::kOk));
  cancel_ = new QPushButton(PageText(text::kCancel), this);
  cancel_->setObjectName(ControlName(control::kCancel));
  ok_->setAutoDefault(false);
  cancel_->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  outer->addLayout(buttons);

  // present_ marks a stored address so that the edit's first focus loss does not grey it.
  if (auto address = ReadWebsite()) {
    edit_->setText(QString::fromStdU16String(*address));
    check_->setChecked(true);
    edit_->setEnabled(true);
    ok_->setEnabled(true);
    present_ = true;
    // The zero-delay timer moves the focus after the page has been shown, not while it is still
    // being built.
    QTimer::singleShot(0, edit_, [this] {
      // Opened by the keys on the tree, the focus stays there.
      if (!window_ || !window_->pageOpenedByKey()) edit_->setFocus(Qt::OtherFocusReason);
    });
  } else {
    check_->setChecked(false);
    edit_->setEnabled(false);
    edit_->SetLook(EditLook::Greyed);
    ok_->setEnabled(false);
  }
  connect(check_, &QCheckBox::clicked, this, &COptionsPage::OnWebsiteCheck);
  // present_ is true only when an address was read at start; with none, every focus loss greys the
  // edit.
  connect(edit_, &CFocusColourEdit::focusLost, this, [this] {
    // The first loss after start only clears the flag; later ones grey the edit.
    if (present_) present_ = false;
    else edit_->SetLook(EditLook::Greyed);
  });
  connect(ok_, &QPushButton::clicked, this, &COptionsPage::OnOk);
  connect(cancel_, &QPushButton::clicked, this, &COptionsPage::OnCancel);
}

void COptionsPage::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // Enter presses the focused button, else OK.
    event->accept();
    // A focused, enabled button inside this page is clicked; a disabled one swallows Enter;
    // otherwise OK runs if enabled. The event is accepted in each case, so it never reaches the
    // parent.
    if (auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget()); button && isAncestorOf(button)) {
      if (button->isEnabled()) button->click();
    } else if (ok_->isEnabled()) {
      OnOk();
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

// Unchecking greys the edit but leaves OK enabled.
void COptionsPage::OnWebsiteCheck() {
  if (check_->isChecked()) {
    edit_->setEnabled(true);
    edit_->setFocus(Qt::OtherFocusReason);
    ok_->setEnabled(true);
    edit_->SetLook(EditLook::Focus);
  } else {
    edit_->setEnabled(false);
    edit_->SetLook(EditLook::Greyed);
  }
}

void COptionsPage::OnOk() {
  // An unchecked box sends an empty address to the check and the write.
  const std::u16string address = check_->isChecked() ? edit_->text().toStdU16String() : std::u16string();
  if (!IsPrintableAscii(address)) {
    // On bad input an error box shows and the page stays open.
    CMessageBoxHelper::ShowError(text::kBadKeyboardInput, "Invalid keyboard input! Only english character is allow.");
    return;
  }
  // Neither hive takes the value: nothing happens, the page stays.
  if (!WriteWebsite(address)) return;
  // Only a successful write leaves the page.
  if (window_) window_->ShowPage(page::kPicture);
}

void COptionsPage::OnCancel() {
  if (window_) window_->ShowPage(page::kPicture);
}

}  // namespace r7k::manager
