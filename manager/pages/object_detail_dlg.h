#pragma once
// The detail dialog of a token object other than a certificate: a two-column list (type, value) and
// a value box showing a selected row's bytes as hex. Nothing fills the list: it opens empty, and the
// certificate page no longer opens it (View is offered for certificates only).
#include <QDialog>

class QPlainTextEdit;
class QTableWidget;

namespace r7k::manager {

class CObjectDetailDlg : public QDialog {
  Q_OBJECT
 public:
  explicit CObjectDetailDlg(QWidget* parent = nullptr);
  QTableWidget* list() const { return list_; }
  QPlainTextEdit* valueBox() const { return value_; }

 private:
  void OnRowChanged();
  QTableWidget* list_ = nullptr;
  QPlainTextEdit* value_ = nullptr;
};

}  // namespace r7k::manager
