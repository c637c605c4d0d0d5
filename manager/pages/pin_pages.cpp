/*
 * Builds pages that collect PIN and token-name texts from a list of fields, keep the OK button in
 * step with whether those texts are complete, and run one action per page on a worker. OnOk copies
 * the field texts into a shared holder that is wiped on release, then hands the progress helper a
 * plain action function plus a completion callback. On completion, Apply updates the manager,
 * shows the outcome's messages and then runs ApplyEnd, which picks the page's next state. Each
 * subclass supplies its field list and its Action, and some supply their own readiness rule or end
 * handling.
 */
#include "pages/pin_pages.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "main_dlg.h"
#include "manager/model/message_box.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "manager/model/token_ops.h"
#include "pages/focus_colour_edit.h"
#include "pages/page_progress.h"
#include "pages/page_text.h"

namespace r7k::manager {
namespace {

// The field texts as the action takes them; wiped when the action is done with them.
struct FieldTexts {
  // One copy of each field's text, in field order; each action reads them by position, so t[0] is
  // the first field shown.
  std::vector<std::u16string> texts;
  ~FieldTexts() {
    // The size passed is in bytes, not characters: a 6-character PIN wipes 12 bytes. The wipe runs
    // when the last shared owner lets go, whether that is OnOk's local or the worker's capture.
    for (auto& t : texts) Wipe(t.data(), t.size() * sizeof(char16_t));
  }
};

// Messages are shown in order, one box each. A nonzero variant is stored before its box, and a
// zero variant leaves the stored value as it was.
void ShowMessages(const std::vector<PageMessage>& messages) {
  for (const auto& m : messages) {
    if (m.variant) g_messageVariant = m.variant;
    // Every kind other than Information is shown as an error.
    if (m.kind == MessageKind::Information) CMessageBoxHelper::ShowInfo(m.id, m.fallback);
    else CMessageBoxHelper::ShowError(m.id, m.fallback);
  }
}

}  // namespace

// With a window, the page is parented to that window's PageArea child; with no window it has no
// parent.
CPinPage::CPinPage(CMainDlg* window, const QString& objectName, int titleId, std::vector<Field> fields, int okTextId,
                   const QString& okObjectName, int cancelTextId)
    : QWidget(window ? window->findChild<QWidget*>(QStringLiteral("PageArea")) : nullptr),
      window_(window),
      titleId_(titleId) {
  setObjectName(objectName);
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(MakeTitle(titleId, this));
  // Each label above its field: the fields take the page's whole width, and a label of any length
  // wraps instead of squeezing them.
  auto* form = new QVBoxLayout;
  form->setSpacing(2);
  // Each row is a label followed by its field. Every row but the first gets 6 pixels of space
  // before it.
  auto addRow = [&](QLabel* label, QWidget* field) {
    if (form->count() > 0) form->addSpacing(6);
    form->addWidget(label);
    form->addWidget(field);
  };
  // Only the Change Token Name page creates extraLabel_; on every other page it stays null.
  if (objectName == ControlName(control::kChangeTokenNamePage)) {
    // Change Token Name shows the current name above the edit.
    extraLabel_ = new QLabel(this);
    extraLabel_->setObjectName(ControlName(control::kCurrentTokenName));
    extraLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    addRow(WrappedLabel(PageText(text::kCurrentTokenName), this), extraLabel_);
  }
  // fields_ and isPin_ grow together, so index i names the same field in both. The filter handles
  // the arrow and Enter keys, and each edit reruns the virtual UpdateReady, which reaches the
  // subclass's override because the signal fires only after construction.
  for (const auto& f : fields) {
    auto* edit = new CFocusColourEdit(this);
    edit->setObjectName(f.objectName);
    edit->setMaxLength(f.pin ? kMaxPinLength : kMaxNameLength);
    if (f.pin) edit->setEchoMode(QLineEdit::Password);
    auto* label = WrappedLabel(PageText(f.labelId), this);
    label->setBuddy(edit);
    addRow(label, edit);
    fields_.push_back(edit);
    isPin_.push_back(f.pin);
    edit->installEventFilter(this);
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateReady(); });
  }
  outer->addLayout(form);
  outer->addStretch(1);
  ok_ = new QPushButton(PageText(okTextId), this);
  ok_->setObjectName(okObjectName);
  cancel_ = new QPushButton(PageText(cancelTextId), this);
  cancel_->setObjectName(ControlName(control::kCancel));
  // Neither button becomes a default button, so Enter is left to eventFilter, which decides per
  // widget.
  for (auto* b : {ok_, cancel_}) {
    b->setAutoDefault(false);
    b->installEventFilter(this);
  }
  connect(ok_, &QPushButton::clicked, this, &CPinPage::OnOk);
  connect(cancel_, &QPushButton::clicked, this, &CPinPage::OnCancel);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  outer->addLayout(buttons);
  // Made last, from the title text; the destructor deletes it before the fields are cleared.
  progress_ = new CPageProgress(this, PageText(titleId));
}

CPinPage::~CPinPage() {
  // The progress helper joins a running action before the fields go.
  delete progress_;
  for (auto* f : fields_) f->clear();
}

// Any PIN field shorter than kMinPinLength keeps the page not ready. On pages with three or more
// fields, fields 1 and 2 must also be the same length. Cancel is re-enabled on every call.
void CPinPage::UpdateReady() {
  bool ready = true;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (isPin_[i] && fields_[i]->text().size() < kMinPinLength) ready = false;
  // Only the lengths are compared here: a new PIN "123456" against a confirmation "12345" gives 6
  // against 5, so the page is not ready.
  if (fields_.size() >= 3 && fields_[1]->text().size() != fields_[2]->text().size()) ready = false;
  ready_ = ready;
  ok_->setEnabled(ready);
  cancel_->setEnabled(true);
}

// Name fields keep their text.
void CPinPage::ClearPins() {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (isPin_[i]) fields_[i]->clear();
}

void CPinPage::FocusFirst() {
  if (!fields_.empty()) fields_.front()->setFocus(Qt::OtherFocusReason);
}

void CPinPage::Done() {
  if (window_) window_->ShowPage(page::kPicture);
}

// Does nothing while the page is not ready or an action is still running, so a repeated Enter
// cannot start a second run. The context is captured by value, so the worker sees the slot as it
// was when OK was pressed.
void CPinPage::OnOk() {
  if (!ready_ || progress_->running()) return;
  if (SelectsSlot()) g_currentSlot = g_selectedSlot.load();
  ActionContext ctx{P11(), g_auxList, g_currentSlot.load(), g_loginSession};
  auto texts = std::make_shared<FieldTexts>();
  // The texts leave the widgets here, on the GUI thread, because the worker touches no widget.
  // Whether Cancel has focus is read now for the same reason.
  for (auto* f : fields_) texts->texts.push_back(f->text().toStdU16String());
  const bool cancelFocused = cancel_->hasFocus();
  // The completion callback gets the same slot the action ran on, even if the current slot changes
  // in the meantime.
  progress_->Start(
      ctx.slot, [action = Action(), ctx, texts, cancelFocused] { return action(ctx, texts->texts, cancelFocused); },
      [this, slot = ctx.slot](const PageOutcome& outcome) { Apply(outcome, slot); });
}

void CPinPage::OnCancel() { Done(); }

// Manager state is updated first and the messages are shown next; only after that may ApplyEnd
// switch the page.
void CPinPage::Apply(const PageOutcome& outcome, CK_SLOT_ID slot) {
  ApplyToManager(outcome, slot);
  ShowMessages(outcome.messages);
  ApplyEnd(outcome);
}

void CPinPage::ApplyEnd(const PageOutcome& outcome) {
  switch (outcome.end) {
    case PageEnd::Nothing:
    case PageEnd::Stay:
    case PageEnd::NameChanged: break;
    case PageEnd::StayEnabled:
      ok_->setEnabled(true);
      cancel_->setEnabled(true);
      break;
    // clear() on a non-empty edit emits textChanged and so reruns UpdateReady; the explicit call
    // covers PINs that were already empty.
    case PageEnd::Retry:
      ClearPins();
      UpdateReady();
      FocusFirst();
      break;
    // Only the first field is cleared; the new and confirm PINs keep their text.
    case PageEnd::RetrySoPin:
      fields_.front()->clear();
      FocusFirst();
      break;
    // Both Done and Cancel return to the picture page.
    case PageEnd::Done:
    case PageEnd::Cancel: Done(); break;
    case PageEnd::LoggedIn:
      if (window_) window_->ShowPage(page::kCertificates);
      break;
  }
}

// Only key presses are handled here, for the edits and buttons this page filters; every other
// event passes to QWidget.
bool CPinPage::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  switch (key->key()) {
    // Down and Up move like Tab and Backtab, in the order the page shows its fields and buttons.
    case Qt::Key_Down: focusNextPrevChild(true); return true;
    case Qt::Key_Up: focusNextPrevChild(false); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Enter on a button clicks it only while the button is enabled. Enter in an edit calls OnOk,
      // which checks readiness itself. Either way the key is consumed.
      if (auto* button = qobject_cast<QPushButton*>(watched)) {
        if (button->isEnabled()) button->click();
      } else {
        OnOk();
      }
      return true;
    default: return QWidget::eventFilter(watched, event);
  }
}

// Runs once per page. The zero-delay timer sets focus from the event loop, after the show has
// finished.
void CPinPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (focusedOnce_) return;
  focusedOnce_ = true;
  // Opened by the keys on the tree, the focus stays there (Tab leads into the page).
  QTimer::singleShot(0, this, [this] {
    if (!window_ || !window_->pageOpenedByKey()) FocusFirst();
  });
}

// The pages.

CLoginPage::CLoginPage(CMainDlg* window)
    : CPinPage(window, ControlName(control::kLoginPage), text::kLoginTitle,
               {{text::kLoginUserPin, ControlName(control::kUserPin), true}}, text::kLoginOk,
               ControlName(control::kLogin), text::kLoginCancel) {
  // A virtual call inside the base constructor would reach CPinPage::UpdateReady, so each subclass
  // calls it again from its own constructor to apply its own rule.
  UpdateReady();
}

void CLoginPage::UpdateReady() {
  // One field: the user PIN at the minimum length. Cancel is not touched here.
  ready_ = fields_[0]->text().size() >= kMinPinLength;
  ok_->setEnabled(ready_);
}

// The lambda captures nothing, so it converts to ActionFn, a plain function pointer.
CLoginPage::ActionFn CLoginPage::Action() const {
  return [](const ActionContext& ctx, const std::vector<std::u16string>& t, bool cancelFocused) {
    (void)cancelFocused;
    return LoginAction(ctx, t[0]);
  };
}

CChangeUserPinPage::CChangeUserPinPage(CMainDlg* window)
    : CPinPage(window, ControlName(control::kChangeUserPinPage), text::kChangeUserPinTitle,
               {{text::kChangeUserPinOld, QStringLiteral("OldUserPin"), true},
                {text::kChangeUserPinNew, QStringLiteral("NewUserPin"), true},
                {text::kChangeUserPinConfirm, QStringLiteral("ConfirmUserPin"), true}},
               text::kPinPageOk, ControlName(control::kOk), text::kPinPageCancel) {
  UpdateReady();
  // Cancel also clears this page's fields.
  connect(cancel_, &QPushButton::clicked, this, [this] { ClearPins(); });
}

CChangeUserPinPage::ActionFn CChangeUserPinPage::Action() const {
  return [](const ActionContext& ctx, const std::vector<std::u16string>& t, bool cancelFocused) {
    (void)cancelFocused;
    return ChangeUserPinAction(ctx, t[0], t[1], t[2]);
  };
}

CChangeSoPinPage::CChangeSoPinPage(CMainDlg* window)
    : CPinPage(window, ControlName(control::kChangeSoPinPage), text::kChangeSoPinTitle,
               {{text::kChangeSoPinOld, QStringLiteral("OldSoPin"), true},
                {text::kChangeSoPinNew, QStringLiteral("NewSoPin"), true},
                {text::kChangeSoPinConfirm, QStringLiteral("ConfirmSoPin"), true}},
               text::kOk, ControlName(control::kOk), text::kCancel) {
  UpdateReady();
}

CChangeSoPinPage::ActionFn CChangeSoPinPage::Action() const {
  return [](const ActionContext& ctx, const std::vector<std::u16string>& t, bool cancelFocused) {
    (void)cancelFocused;
    return ChangeSoPinAction(ctx, t[0], t[1], t[2]);
  };
}

CInitTokenPage::CInitTokenPage(CMainDlg* window)
    : CPinPage(window, ControlName(control::kInitTokenPage), text::kInitTokenTitle,
               {{text::kInitTokenSoPin, QStringLiteral("SoPin"), true},
                {text::kInitTokenNewUserPin, QStringLiteral("NewUserPin"), true},
                {text::kInitTokenConfirmUserPin, QStringLiteral("ConfirmUserPin"), true},
                {text::kInitTokenName, QStringLiteral("TokenName"), false}},
               text::kInitTokenOk, ControlName(control::kOk), text::kInitTokenCancel) {
  UpdateReady();
}

// The three PIN fields must reach the minimum length, the new and confirm PINs must match in
// length, and the token name must not be empty.
void CInitTokenPage::UpdateReady() {
  bool ready = true;
  for (size_t i = 0; i < 3; ++i)
    if (fields_[i]->text().size() < kMinPinLength) ready = false;
  if (fields_[1]->text().size() != fields_[2]->text().size()) ready = false;
  if (fields_[3]->text().isEmpty()) ready = false;
  // Only OK follows the fields here.
  ready_ = ready;
  ok_->setEnabled(ready);
}

CInitTokenPage::ActionFn CInitTokenPage::Action() const {
  return [](const ActionContext& ctx, const std::vector<std::u16string>& t, bool cancelFocused) {
    (void)cancelFocused;
    return InitTokenAction(ctx, t[0], t[1], t[2], t[3]);
  };
}

CUnblockPinPage::CUnblockPinPage(CMainDlg* window)
    : CPinPage(window, ControlName(control::kUnblockPinPage), text::kUnblockTitle,
               {{text::kUnblockSoPin, QStringLiteral("SoPin"), true},
                {text::kUnblockNewUserPin, QStringLiteral("NewUserPin"), true},
                {text::kUnblockConfirmUserPin, QStringLiteral("ConfirmUserPin"), true}},
               text::kPinPageOk, ControlName(control::kOk), text::kPinPageCancel) {
  UpdateReady();
}

CUnblockPinPage::ActionFn CUnblockPinPage::Action() const {
  return [](const ActionContext& ctx, const std::vector<std::u16string>& t, bool cancelFocused) {
    (void)cancelFocused;
    return UnblockPinAction(ctx, t[0], t[1], t[2]);
  };
}

CChangeTokenNamePage::CChangeTokenNamePage(CMainDlg* window)
    : CPinPage(window, ControlName(control::kChangeTokenNamePage), text::kChangeNameTitle,
               {{text::kNewTokenName, ControlName(control::kNewTokenName), false}}, text::kChangeNameOk,
               ControlName(control::kOk), text::kChangeNameCancel) {
  // info starts zeroed. The label is filled only when the library is present and the call
  // succeeds; otherwise it stays empty. The label field's full fixed size is passed for
  // conversion.
  CK_TOKEN_INFO info{};
  CK_FUNCTION_LIST* p11 = P11();
  if (p11 && p11->C_GetTokenInfo(g_currentSlot.load(), &info) == CKR_OK)
    extraLabel_->setText(
        QString::fromStdString(CTokenOps::LabelToAnsi(reinterpret_cast<const char*>(info.label), sizeof info.label)));
  UpdateReady();
}

QString CChangeTokenNamePage::currentName() const { return extraLabel_->text(); }

void CChangeTokenNamePage::UpdateReady() {
  // Any non-empty name makes the page ready.
  ready_ = !fields_[0]->text().isEmpty();
  ok_->setEnabled(ready_);
  cancel_->setEnabled(true);
}

CChangeTokenNamePage::ActionFn CChangeTokenNamePage::Action() const {
  return [](const ActionContext& ctx, const std::vector<std::u16string>& t, bool cancelFocused) {
    (void)cancelFocused;
    return ChangeTokenNameAction(ctx, t[0], cancelFocused);
  };
}

// Every end other than NameChanged goes to the base handling.
void CChangeTokenNamePage::ApplyEnd(const PageOutcome& outcome) {
  if (outcome.end != PageEnd::NameChanged) {
    CPinPage::ApplyEnd(outcome);
    return;
  }
  // The shown name becomes the outcome's new label and the edit is emptied, so a second change
  // starts from a blank field.
  extraLabel_->setText(QString::fromStdString(outcome.newLabel));
  fields_[0]->clear();
  ok_->setEnabled(false);
}

}  // namespace r7k::manager
