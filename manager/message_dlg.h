#pragma once
// The manager's message box: a QMessageBox set up per kind (icon, caption, buttons) whose width
// follows the size table, and the sink that runs it for every message of the manager.
#include <QMessageBox>

#include "manager/model/message_box.h"

namespace r7k::manager {

class CMessageDlg : public QMessageBox {
  Q_OBJECT
 public:
  explicit CMessageDlg(const MessageRequest& request, QWidget* parent = nullptr);
  // 1 after OK or Yes, 0 after Cancel, No or closing.
  int Run();
  int boxWidth() const { return width_; }

 protected:
  void showEvent(QShowEvent* event) override;
  // The base box sizes itself again on every layout request; the width of the size table wins.
  bool event(QEvent* event) override;

 private:
  int width_;
  QAbstractButton* ok_ = nullptr;
};

// Shows each message in a CMessageDlg over the active window.
class QtMessageSink : public MessageSink {
 public:
  int Show(const MessageRequest& request) override;
};

}  // namespace r7k::manager
