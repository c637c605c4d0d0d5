/*
 * Builds the two fixed pages: CBlankPage paints the token picture at its own current size, and
 * CAboutDlg lays the manager's 48-pixel icon beside the version and description lines.
 */
#include "fixed_pages.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "artwork.h"

namespace r7k::manager {

CBlankPage::CBlankPage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("BlankPage"));
  setMinimumSize(200, 150);
  resize(372, 310);
}

// The picture is drawn anew on each paint at the widget's size and pixel ratio, so a resize gives
// a sharp picture rather than a stretched one.
void CBlankPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(0, 0, TokenPicture(size(), devicePixelRatioF()));
}

CAboutDlg::CAboutDlg(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("AboutPage"));
  auto* icon = new QLabel(this);
  // The icon is taken once, at the page's pixel ratio at construction.
  icon->setPixmap(ManagerIcon().pixmap(QSize(48, 48), devicePixelRatioF()));
  auto* version = new QLabel(QStringLiteral("BRManager Version 1.0"), this);
  version->setObjectName(QStringLiteral("AboutVersion"));
  auto* line = new QLabel(QStringLiteral("Manager of the Brisca R7K token"), this);
  auto* texts = new QVBoxLayout;
  texts->addWidget(version);
  texts->addWidget(line);
  auto* row = new QHBoxLayout;
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addLayout(texts, 1);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(row);
  outer->addStretch(1);
}

}  // namespace r7k::manager
