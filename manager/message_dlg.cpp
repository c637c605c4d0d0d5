#include "message_dlg.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "manager/model/language_table.h"
#include "manager/model/text_ids.h"

namespace r7k::manager {

CMessageDlg::CMessageDlg(const MessageRequest& request, QWidget* parent) : QMessageBox(parent), width_(request.width) {
  setObjectName(QStringLiteral("106"));
  setWindowTitle(QString::fromStdString(std::string(MessageCaption(request.kind))));
  setText(QString::fromStdString(request.text));
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(13);
  setFont(font);
  switch (request.kind) {
    case MessageKind::Warning: setIcon(QMessageBox::Warning); break;
    case MessageKind::Error: setIcon(QMessageBox::Critical); break;
    default: setIcon(QMessageBox::Information); break;
  }
  if (request.kind == MessageKind::Choose) {
    ok_ = addButton(QString::fromStdString(Text(text::kYes, DefaultText(text::kYes))), QMessageBox::YesRole);
    auto* no = addButton(QString::fromStdString(Text(text::kNo, DefaultText(text::kNo))), QMessageBox::NoRole);
    no->setObjectName(QStringLiteral("1023"));
    setEscapeButton(no);
  } else {
    ok_ = addButton(QMessageBox::Ok);
  }
  ok_->setObjectName(QStringLiteral("1022"));
  setDefaultButton(qobject_cast<QPushButton*>(ok_));
  if (auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) label->setObjectName(QStringLiteral("1069"));
  if (auto* icon = findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label"))) icon->setObjectName(QStringLiteral("1071"));
}

void CMessageDlg::showEvent(QShowEvent* event) {
  QMessageBox::showEvent(event);
  setFixedWidth(width_);
}

bool CMessageDlg::event(QEvent* event) {
  bool handled = QMessageBox::event(event);
  if (event->type() == QEvent::LayoutRequest && isVisible() && width() != width_) setFixedWidth(width_);
  return handled;
}

int CMessageDlg::Run() {
  exec();
  return clickedButton() == ok_ ? 1 : 0;
}

int QtMessageSink::Show(const MessageRequest& request) {
  CMessageDlg box(request, QApplication::activeWindow());
  return box.Run();
}

}  // namespace r7k::manager
