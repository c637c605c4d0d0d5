#include "message_dlg.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QWindow>

#include <algorithm>

#include "manager/model/language_table.h"
#include "window_fit.h"
#include "manager/model/text_ids.h"
#include "manager/pages/page_text.h"

namespace r7k::manager {

CMessageDlg::CMessageDlg(const MessageRequest& request, QWidget* parent) : QMessageBox(parent), width_(request.width) {
  setObjectName(ControlName(control::kMessageBox));
  setWindowTitle(QString::fromStdString(std::string(MessageCaption(request.kind))));
  setText(QString::fromStdString(request.text));
  if (!request.detail.empty()) setInformativeText(QString::fromStdString(request.detail));
  // The box's face at the desktop's size; where it is missing the system's substitute for it is used,
  // whatever its width.
  QFont font(QStringLiteral("Tahoma"));
  const QFont desktop = QApplication::font();
  if (desktop.pointSizeF() > 0) font.setPointSizeF(desktop.pointSizeF());
  else font.setPixelSize(desktop.pixelSize());
  font.setStyleHint(QFont::SansSerif);
  setFont(font);
  switch (request.kind) {
    case MessageKind::Warning: setIcon(QMessageBox::Warning); break;
    case MessageKind::Error: setIcon(QMessageBox::Critical); break;
    default: setIcon(QMessageBox::Information); break;
  }
  if (request.kind == MessageKind::Choose) {
    ok_ = addButton(QString::fromStdString(Text(text::kYes, DefaultText(text::kYes))), QMessageBox::YesRole);
    auto* no = addButton(QString::fromStdString(Text(text::kNo, DefaultText(text::kNo))), QMessageBox::NoRole);
    no->setObjectName(ControlName(control::kCancel));
    setEscapeButton(no);
  } else {
    ok_ = addButton(QMessageBox::Ok);
  }
  ok_->setObjectName(ControlName(control::kOk));
  setDefaultButton(qobject_cast<QPushButton*>(ok_));
  text_ = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
  if (text_) text_->setObjectName(ControlName(control::kMessageText));
  if (auto* detail = findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
  if (auto* icon = findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label")))
    icon->setObjectName(ControlName(control::kMessageIcon));
}

void CMessageDlg::showEvent(QShowEvent* event) {
  QMessageBox::showEvent(event);
  FitToText();
  Centre();  // whatever the window system would place it at (a box of an unchanged size too)
}

bool CMessageDlg::event(QEvent* event) {
  bool handled = QMessageBox::event(event);
  const QEvent::Type type = event->type();
  if (type == QEvent::LayoutRequest && isVisible()) FitToText();
  // The window manager's frame arrives after the box showed: centred again with it.
  if ((type == QEvent::Move || type == QEvent::Resize || type == QEvent::WindowActivate) && isVisible() &&
      windowHandle() && windowHandle()->frameMargins() != centredFor_)
    Centre();
  return handled;
}

void CMessageDlg::FitToText() {
  if (fitting_ || !text_ || !layout()) return;
  fitting_ = true;
  layout()->activate();
  const QFontMetrics metrics = text_->fontMetrics();
  const QString text = text_->text();
  // What the box needs beside its text, as the base box has just laid it out.
  const int chrome = std::max(0, width() - text_->contentsRect().width());
  const int natural = chrome + metrics.boundingRect(QRect(0, 0, 1 << 20, 1 << 20), Qt::TextExpandTabs, text).width();
  int longestWord = 0;
  for (const QString& word : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts))
    longestWord = std::max(longestWord, metrics.horizontalAdvance(word));
  int limit = std::max(width_, kMaxMessageWidth);
  if (const QScreen* s = screen()) limit = std::max(width_, std::min(limit, s->availableGeometry().width() * 9 / 10));
  int target = std::max({width_, natural, layout()->totalMinimumSize().width()});
  if (target > limit) {
    if (!text_->wordWrap()) text_->setWordWrap(true);
    target = std::max({limit, chrome + longestWord + 1, layout()->totalMinimumSize().width()});
  }
  layout()->activate();
  const int height =
      layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(target) : layout()->totalMinimumSize().height();
  if (size() != QSize(target, height)) {
    setFixedSize(target, height);
    Centre();
  }
  fitting_ = false;
}

void CMessageDlg::Centre() {
  // Placed when it showed at the size it had then: centred again at its size now, over the window it
  // belongs to (or the screen), inside the screen's available area.
  const QScreen* s = screen();
  if (!s) return;
  const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
  QMargins margins = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  centredFor_ = margins;
  // Until the window manager has framed the box, its frame is taken to be the one around the window
  // it belongs to (the same decorations): the box is placed centred from the start, rather than
  // placed by its inner size and moved once the frame is known.
  if (margins.isNull() && owner && owner->windowHandle()) margins = owner->windowHandle()->frameMargins();
  const QRect area = s->availableGeometry();
  const QRect over = owner && owner->isVisible() ? FrameRect(owner) : area;
  const QSize frame = size().grownBy(margins);
  QPoint at = over.center() - QPoint(frame.width() / 2, frame.height() / 2);
  at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())));
  at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
  MoveFrameTo(this, at, margins);
}

int CMessageDlg::Run() {
  exec();
  return clickedButton() == ok_ ? 1 : 0;
}

int QtMessageSink::Show(const MessageRequest& request) {
  // Over the active window; when none is (a progress box just closed), over the manager's window.
  QWidget* owner = QApplication::activeWindow();
  if (!owner || !owner->isVisible()) {
    owner = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->objectName() == ControlName(control::kMainWindow)) owner = w;
  }
  CMessageDlg box(request, owner);
  return box.Run();
}

}  // namespace r7k::manager
