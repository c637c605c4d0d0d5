#pragma once
// The two fixed pages: the picture page shown by default and the About page.
#include <QWidget>

namespace r7k::manager {

// The default page: a picture of the token. Escape does not close it.
class CBlankPage : public QWidget {
  Q_OBJECT
 public:
  explicit CBlankPage(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// "BRManager Version 1.0" beside the manager's icon.
class CAboutDlg : public QWidget {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};

}  // namespace r7k::manager
