// The dialogs on a desktop with large fonts or a dark palette: fonts that follow the desktop's default
// size, key caps that fit their keys, a wrong-PIN box wide enough for its title, every dialog within
// its screen, and the masked field in the palette's field colours.
#include <QApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

#include "../../tools/keyboard_check.h"
#include "ui/change_pin_dialog.h"
#include "ui/dialog_layout.h"
#include "ui/masked_pin_field.h"
#include "ui/soft_keyboard_widget.h"
#include "ui/ui_host.h"
#include "ui/verify_pin_dialog.h"

using namespace r7k::ui;

namespace {

void SetDefaultPoints(double points) {
  // This changes the application-wide default font, which the keyboard and the dialogs follow;
  // cleanup puts the original back after each test function so sizes don't carry over.
  QFont f = QApplication::font();
  f.setPointSizeF(points);
  QApplication::setFont(f);
}

// The frame geometry includes the window decorations, so the whole window, not just its client
// area, must lie inside the screen's available area.
bool OnScreen(QWidget& w) { return w.screen()->availableGeometry().contains(w.frameGeometry()); }

}  // namespace

class DesktopLook : public QObject {
  Q_OBJECT
  QFont original_;

 private slots:
  void initTestCase() { original_ = QApplication::font(); }
  void cleanup() { QApplication::setFont(original_); }

  void dialogFontFollowsTheDefaultSize_data() {
    QTest::addColumn<double>("points");
    QTest::newRow("9 pt") << 9.0;
    QTest::newRow("14 pt") << 14.0;
  }
  void dialogFontFollowsTheDefaultSize() {
    QFETCH(double, points);
    SetDefaultPoints(points);
    VerifyPinDialog d({Road::kPlain, 4, 12, false, true, 0}, {});
    // The verify table is drawn at the tables' default size: the dialog takes the desktop's.
    QCOMPARE(d.font().pointSizeF(), points);
    // The keyboard's table is a point smaller.
    QCOMPARE(d.KeyboardFont().pointSizeF(), points * 8 / 9);
  }

  void capsFitTheirKeys_data() {
    QTest::addColumn<double>("points");
    QTest::newRow("9 pt") << 9.0;
    QTest::newRow("1.4 times 9 pt") << 9.0 * 1.4;
    QTest::newRow("14 pt") << 14.0;
    QTest::newRow("1.4 times 14 pt") << 14.0 * 1.4;
  }
  void capsFitTheirKeys() {
    QFETCH(double, points);
    SetDefaultPoints(points);
    // The generator returns the same value for a given n every time, so each run lays out the same
    // keyboard and a cut cap can be reproduced; it is cleared at the end of the test.
    SoftKeyboardWidget::SetGeneratorForNewKeyboards([](uint32_t n) { return (n * 7 + 3) % n; });
    {
      VerifyPinDialog d({Road::kPlain, 4, 12, true, true, 0}, {});
      d.show();
      QVERIFY(QTest::qWaitForWindowExposed(&d));
      QVERIFY(d.Keyboard());
      // CutCaps returns one line per cap that does not fit its key; an empty list passes, and
      // otherwise the lines become the failure message.
      const QStringList cut = r7k::shots::CutCaps(d.Keyboard());
      QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
      QVERIFY(OnScreen(d));
    }
    {
      ChangePinDialog d(Road::kPlain, 4, 16, true, true, 0);
      d.show();
      QVERIFY(QTest::qWaitForWindowExposed(&d));
      // The change dialog exposes no Keyboard accessor here, so its keyboard is found as a child
      // widget.
      const QStringList cut = r7k::shots::CutCaps(d.findChild<SoftKeyboardWidget*>());
      QVERIFY2(cut.isEmpty(), qPrintable(cut.join('\n')));
      QVERIFY(OnScreen(d));
    }
    SoftKeyboardWidget::SetGeneratorForNewKeyboards({});
  }

  // Turned on once the dialog shows, the keyboard grows it downwards: it moves to stay on the screen.
  void keyboardLaterKeepsTheDialogOnTheScreen() {
    SetDefaultPoints(14.0);
    VerifyPinDialog d({Road::kPlain, 4, 12, false, true, 0}, {});
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    const QRect area = d.screen()->availableGeometry();
    // The dialog is placed 10 pixels inside the bottom-right corner of the available area and
    // confirmed on screen. Checking control 2003 then turns on the keyboard, which grows the
    // dialog downward; the dialog must move so that it still fits.
    d.move(area.right() - d.width() - 10, area.bottom() - d.height() - 10);
    QVERIFY2(OnScreen(d), qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                         .arg(d.x())
                                         .arg(d.y())
                                         .arg(d.width())
                                         .arg(d.height())
                                         .arg(area.width())
                                         .arg(area.height())));
    FindControl(&d, 2003)->setProperty("checked", true);
    QVERIFY(d.KeyboardShown());
    QVERIFY2(OnScreen(d),
             qPrintable(QStringLiteral("%1,%2 %3x%4").arg(d.x()).arg(d.y()).arg(d.width()).arg(d.height())));
  }

  // Larger caps make a larger keyboard, never a smaller one.
  void keyboardGrowsForItsCaps() {
    QFont small = QApplication::font(), large = small;
    small.setPointSizeF(8);
    large.setPointSizeF(20);
    const QSize base(300, 110);
    // A small font yields a size that expandedTo(base) leaves unchanged, so it is never below the
    // base in either dimension; a 20 pt font must exceed the base in both.
    QCOMPARE(SoftKeyboardWidget::FittingSize(small, base).expandedTo(base),
             SoftKeyboardWidget::FittingSize(small, base));
    const QSize grown = SoftKeyboardWidget::FittingSize(large, base);
    QVERIFY(grown.width() > base.width());
    QVERIFY(grown.height() > base.height());
  }

  void wrongPinBoxShowsItsTitle_data() {
    QTest::addColumn<double>("points");
    QTest::addColumn<QString>("caption");
    const QString usual = QStringLiteral("Initial Password Verfication");
    QTest::newRow("9 pt") << 9.0 << usual;
    QTest::newRow("14 pt") << 14.0 << usual;
    QTest::newRow("1.4 times 14 pt") << 14.0 * 1.4 << usual;
    // Repeated 12 times, the caption is wider than the screen, so the width check below falls back
    // to the available width minus 8.
    QTest::newRow("a title wider than the screen") << 14.0 << usual.repeated(12);
  }
  void wrongPinBoxShowsItsTitle() {
    QFETCH(double, points);
    QFETCH(QString, caption);
    SetDefaultPoints(points);
    const auto box =
        MakeMessageBox({QStringLiteral("User Pin is Wrong! Retry times : 2"), caption, R7K_UI_MB_ICONWARNING, nullptr});
    box->show();
    QVERIFY(QTest::qWaitForWindowExposed(box.get()));
    const QRect area = box->screen()->availableGeometry();
    // The box must be at least as wide as its title bar needs, capped at the available width minus
    // 8, and never wider than the available area.
    QVERIFY2(box->width() >= std::min(TitleBarWidth(caption), area.width() - 8),
             qPrintable(QStringLiteral("%1 < %2").arg(box->width()).arg(TitleBarWidth(caption))));
    QVERIFY(box->width() <= area.width());
  }

  void titleWidensATableDialog() {
    // At 1.4 times 14 pt, a long title set after construction must widen both the dialog and its
    // BaseSize, up to the width of WindowRoom for that screen.
    SetDefaultPoints(14.0 * 1.4);
    VerifyPinDialog d({Road::kPlain, 4, 12, false, true, 0}, {});
    d.setWindowTitle(QStringLiteral("A caption a translation made much longer than the English one"));
    QVERIFY(d.width() >= std::min(TitleBarWidth(d.windowTitle()), WindowRoom(d.screen()).width()));
    QVERIFY(d.BaseSize().width() >= std::min(TitleBarWidth(d.windowTitle()), WindowRoom(d.screen()).width()));
  }

  // Base and text of the palette, a pair: dark base, light circles.
  void maskedFieldPaintsInThePalettesFieldColours() {
    MaskedPinField field;
    QPalette p = field.palette();
    p.setColor(QPalette::Base, QColor(40, 40, 40));
    p.setColor(QPalette::Text, QColor(230, 230, 230));
    field.setPalette(p);
    field.resize(120, 18);
    field.SetPin(u"1234", 4);
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    const QImage img = field.grab().toImage();
    int light = 0, black = 0;
    for (int x = 0; x < img.width(); ++x) {
      // At least 8 pixels on the middle row must have exactly the text colour, two per circle. No
      // pixel may have gray below 20, so no black is drawn; the pixel 10 from the right edge, past
      // the circles, must be the base colour.
      light += img.pixelColor(x, img.height() / 2) == QColor(230, 230, 230);
      black += qGray(img.pixel(x, img.height() / 2)) < 20;
    }
    QVERIFY(light >= 4 * 2);  // four circles
    QCOMPARE(black, 0);
    QCOMPARE(img.pixelColor(img.width() - 10, img.height() / 2), QColor(40, 40, 40));
    // The r7kFieldLength property carries the length passed to SetPin, here 4.
    QCOMPARE(field.property("r7kFieldLength").toInt(), 4);
  }
};

QTEST_MAIN(DesktopLook)
#include "desktop_look_test.moc"
