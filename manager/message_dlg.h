#pragma once
// The manager's message box: a QMessageBox set up per kind (icon, caption, buttons), and the sink that
// runs it for every message of the manager.
//
// Its width: the size table's width for the text's length at least; wider when the text needs it in
// the font actually used (the "Tahoma" it asks for, or the substitute the system picks), up to
// kMaxMessageWidth, beyond which the text wraps; and wider still for a single word that does not fit.
#include <QMessageBox>

#include "manager/model/message_box.h"

class QLabel;

namespace r7k::manager {

inline constexpr int kMaxMessageWidth = 560;

class CMessageDlg : public QMessageBox {
  Q_OBJECT
 public:
  explicit CMessageDlg(const MessageRequest& request, QWidget* parent = nullptr);
  // 1 after OK or Yes, 0 after Cancel, No or closing.
  int Run();
  // The size table's width: the box's least width.
  int boxWidth() const { return width_; }
  QLabel* textLabel() const { return text_; }

 protected:
  void showEvent(QShowEvent* event) override;
  // The base box sizes itself again on every layout request; the rules above are applied after it.
  bool event(QEvent* event) override;

 private:
  void FitToText();

  void Centre();
  int width_;
  QAbstractButton* ok_ = nullptr;
  QLabel* text_ = nullptr;
  bool fitting_ = false;
  QMargins centredFor_;  // the frame the last centring knew of
};

// Shows each message in a CMessageDlg over the active window.
class QtMessageSink : public MessageSink {
 public:
  int Show(const MessageRequest& request) override;
};

}  // namespace r7k::manager
