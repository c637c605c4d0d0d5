// The manager on a screen scaled twice over (the whole program runs with QT_SCALE_FACTOR=2): every
// top-level window opens within the screen's available area unless its least size is larger, and
// the artwork is drawn at the screen's pixel ratio.
#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include "artwork.h"
#include "cert_viewer.h"
#include "fake_binding.h"
#include "main_dlg.h"
#include "manager/cert_fixtures.h"
#include "pages/import_dlg.h"
#include "window_fit.h"

using namespace r7k;
using namespace r7k::manager;

namespace {

// `w`'s size is what it asked for, cut to the available area but not below its least size.
QString Oversized(QWidget* w) {
  const QRect area = AvailableArea(w);
  const QSize least = w->minimumSize().expandedTo(w->minimumSizeHint());
  if (w->width() > std::max(area.width(), least.width()) || w->height() > std::max(area.height(), least.height()))
    return QStringLiteral("%1 is %2x%3 on %4x%5 (least %6x%7)")
        .arg(w->objectName())
        .arg(w->width())
        .arg(w->height())
        .arg(area.width())
        .arg(area.height())
        .arg(least.width())
        .arg(least.height());
  return {};
}

// A shown window whose frame (title bar and borders) reaches out of the available area, unless its
// least size leaves it no choice.
QString FrameOutside(QWidget* w) {
  const QRect area = AvailableArea(w);
  const QRect frame = w->frameGeometry();
  const QSize least = w->minimumSize().expandedTo(w->minimumSizeHint()).grownBy(FrameMargins(w));
  if (area.contains(frame) || least.width() > area.width() || least.height() > area.height()) return {};
  return QStringLiteral("%1's frame is %2x%3 at %4,%5 on %6x%7")
      .arg(w->objectName())
      .arg(frame.width())
      .arg(frame.height())
      .arg(frame.x())
      .arg(frame.y())
      .arg(area.width())
      .arg(area.height());
}

}  // namespace

class Scale : public QObject {
  Q_OBJECT
  test::ScopedRoot root_;

 private slots:
  void fitSizeClampsButKeepsTheLeastSize() {
    struct Case {
      QSize wanted, least;
      QRect area;
      QSize expect;
    };
    const Case cases[] = {
        {{520, 560}, {300, 400}, {0, 0, 800, 500}, {520, 500}},   // too tall: cut to the area
        {{520, 560}, {300, 520}, {0, 0, 800, 500}, {520, 520}},   // the least size wins
        {{1040, 300}, {200, 100}, {0, 0, 800, 500}, {800, 300}},  // too wide
        {{400, 300}, {200, 100}, {0, 0, 800, 500}, {400, 300}},   // fits as it is
        {{400, 300}, {200, 100}, {}, {400, 300}},                 // no screen: as asked
    };
    for (const auto& c : cases) QCOMPARE(FitSize(c.wanted, c.least, c.area), c.expect);
  }

  void windowsFitTheScreen() {
    QVERIFY(QApplication::primaryScreen());
    QCOMPARE(QApplication::primaryScreen()->devicePixelRatio(), 2.0);
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}});
    QVERIFY(binding.Bind());
    CMainDlg window(QStringLiteral("Admin"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QVERIFY2(Oversized(&window).isEmpty(), qPrintable(Oversized(&window)));
    QVERIFY2(FrameOutside(&window).isEmpty(), qPrintable(FrameOutside(&window)));
    const auto key = test::certs::RsaKey(1024);
    const auto der = test::certs::Der(test::certs::MakeCert(key, {"Scaled"}));
    CCertViewer viewer(&window, der);
    QVERIFY2(Oversized(&viewer).isEmpty(), qPrintable(Oversized(&viewer)));
    // Shown, its frame too stays on the screen (the fit before it showed knew no frame yet).
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QVERIFY2(FrameOutside(&viewer).isEmpty(), qPrintable(FrameOutside(&viewer)));
    viewer.hide();
    CImportDlg import(&window, 1, 0, {});
    QVERIFY2(Oversized(&import).isEmpty(), qPrintable(Oversized(&import)));
    // The banner at the screen's ratio: twice as many pixels as it is wide and high.
    auto* banner = window.findChild<QLabel*>(QStringLiteral("Banner"));
    QVERIFY(banner);
    const QPixmap picture = banner->pixmap();
    QCOMPARE(picture.devicePixelRatio(), 2.0);
    QCOMPARE(picture.width(), window.width() * 2);
  }

  void artworkIsDrawnAtThePixelRatio() {
    const QPixmap token = TokenPicture(QSize(372, 310), 2.0);
    QCOMPARE(token.size(), QSize(744, 620));
    QCOMPARE(token.devicePixelRatio(), 2.0);
    const QPixmap banner = BannerPixmap(QSize(550, 55), QStringLiteral("Title"), 2.0);
    QCOMPARE(banner.size(), QSize(1100, 110));
    QCOMPARE(banner.devicePixelRatio(), 2.0);
    QCOMPARE(ManagerIcon().pixmap(QSize(48, 48), 2.0).size(), QSize(96, 96));
  }
};

int main(int argc, char** argv) {
  qputenv("QT_SCALE_FACTOR", "2");
  QApplication app(argc, argv);
  Scale test;
  return QTest::qExec(&test, argc, argv);
}
#include "scale_test.moc"
