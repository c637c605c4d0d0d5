// The PIN controls and the on-screen keyboard, driven offscreen.
#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

#include "ui/masked_pin_field.h"
#include "ui/secure_pin_edit.h"
#include "ui/soft_keyboard_widget.h"
#include "ui/strength_indicator.h"

using namespace r7k::ui;

namespace {

// Black circle centres along the field's centre line.
int CountCircles(QWidget& w) {
  // The scan covers one row at half height, from x = 2 to two pixels before the right edge, and
  // counts runs of at least two pixels with gray below 60. A run is only counted when a lighter
  // pixel ends it, so a run reaching the end of the scan is not counted. For example, runs of
  // widths 1, 5 and 5 give 2, because the first is the caret.
  const QImage img = w.grab().toImage();
  const int y = img.height() / 2;
  int count = 0, run = 0;
  for (int x = 2; x < img.width() - 1; ++x) {
    const bool black = qGray(img.pixel(x, y)) < 60;
    if (black) {
      ++run;
    } else {
      if (run >= 2) ++count;  // the caret is one pixel wide
      run = 0;
    }
  }
  return count;
}

}  // namespace

class Controls : public QObject {
  Q_OBJECT
 private slots:
  void pasteIsRefusedEveryWay() {
    // The clipboard and the selection both hold "9999", so any paste path that reached the field
    // would change the PIN away from "12".
    QGuiApplication::clipboard()->setText(QStringLiteral("9999"));
    QGuiApplication::clipboard()->setText(QStringLiteral("9999"), QClipboard::Selection);
    SecurePinEdit edit;
    edit.show();
    QVERIFY(QTest::qWaitForWindowExposed(&edit));
    edit.setFocus();
    QTest::keyClicks(&edit, QStringLiteral("12"));
    // Ctrl+V, Shift+Insert and a middle click each try a different paste route; the PIN must still
    // read "12" afterwards.
    QTest::keyClick(&edit, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(&edit, Qt::Key_Insert, Qt::ShiftModifier);
    QTest::mouseClick(&edit, Qt::MiddleButton);
    QCOMPARE(edit.Pin().View(), std::u16string_view(u"12"));
    QCOMPARE(edit.contextMenuPolicy(), Qt::NoContextMenu);
    QVERIFY(!edit.acceptDrops());
    QMimeData mime;
    mime.setText(QStringLiteral("9999"));
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // The drop event is sent directly, bypassing acceptDrops, so the edit itself must ignore the
    // dropped text.
    QCoreApplication::sendEvent(&edit, &drop);
    QCOMPARE(edit.Pin().View(), std::u16string_view(u"12"));
    QCOMPARE(edit.echoMode(), QLineEdit::Password);
    QVERIFY(edit.inputMethodHints() & Qt::ImhHiddenText);
    QVERIFY(edit.inputMethodHints() & Qt::ImhSensitiveData);
    // Undo gives nothing back after the owner cleared the field.
    edit.ClearPin();
    QTest::keyClick(&edit, Qt::Key_Z, Qt::ControlModifier);
    QVERIFY(edit.Pin().empty());
  }

  // Escape typed into the edit must not reach the dialog: the spy sees no rejected signal and the
  // dialog stays visible.
  void escapeInTheFieldKeepsTheDialogOpen() {
    QDialog dialog;
    auto* edit = new SecurePinEdit(&dialog);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    edit->setFocus();
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QTest::keyClick(edit, Qt::Key_Escape);
    QCOMPARE(rejected.count(), 0);
    QVERIFY(dialog.isVisible());
  }

  void maskedFieldDrawsOneCircleACharacter() {
    MaskedPinField field;
    field.resize(120, 18);
    field.show();
    QVERIFY(QTest::qWaitForWindowExposed(&field));
    QCOMPARE(CountCircles(field), 0);
    // OnKey with false appends one character per call, giving five circles; OnKey(8, true) then
    // removes one, so the count goes from 5 to 4.
    for (char16_t c : std::u16string(u"12345")) field.OnKey(c, false);
    QCOMPARE(CountCircles(field), 5);
    field.OnKey(8, true);
    QCOMPARE(CountCircles(field), 4);
    // The field's metrics report a step of 6.
    QCOMPARE(field.Model().Metrics().step, 6);
  }

  void indicatorIsFilledWithItsColour() {
    const QColor colours[] = {QColor(255, 0, 0), QColor(192, 192, 0), QColor(0, 255, 0)};
    for (const QColor& colour : colours) {
      // Each colour gets a fresh indicator with empty text, so only the fill is drawn. The centre
      // (20, 15) of the 40x30 widget must equal the colour, while the corner (1, 1) must not.
      StrengthIndicator indicator;
      indicator.setText(QString());
      indicator.SetColour(colour);
      indicator.resize(40, 30);
      const QImage img = indicator.grab().toImage();
      QCOMPARE(img.pixelColor(20, 15), colour);
      QVERIFY(img.pixelColor(1, 1) != colour);  // outside the circle
    }
    StrengthIndicator japanese;
    // With this language id, the caption font's first family must contain "JP" and the font must
    // be bold.
    japanese.SetLanguageId(1041);
    QVERIFY(japanese.CaptionFont().families().first().contains(QStringLiteral("JP")));
    QVERIFY(japanese.CaptionFont().bold());
    // A third larger than the widget's text, in points: it grows with the desktop's font size.
    for (double points : {9.0, 14.0}) {
      QFont f = japanese.font();
      f.setPointSizeF(points);
      japanese.setFont(f);
      // A pixel size of -1 means the caption font is sized in points. Scaling by 4/3 turns 9 pt
      // into 12 pt and 14 pt into about 18.67 pt.
      QCOMPARE(japanese.CaptionFont().pixelSize(), -1);
      QCOMPARE(japanese.CaptionFont().pointSizeF(), points * 4 / 3);
    }
  }

  void keyboardClicksFeedTheBoundField() {
    QWidget window;
    auto* field = new MaskedPinField(&window);
    field->setGeometry(0, 0, 120, 18);
    auto* kb = new SoftKeyboardWidget(&window);
    kb->setGeometry(0, 20, 450, 122);  // four rows of 30: a strip below them hits no key
    int slept = 0;
    // The sleeper is replaced by a counter, so the pressed-key delay is summed instead of waited
    // out.
    kb->SetSleeper([&](int ms) { slept += ms; });
    kb->Attach(field);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy produced(kb, &SoftKeyboardWidget::keyProduced);
    // The clicks are 7, a, Shift, b, 1 and Backspace. Shift turns b into B, and Backspace removes
    // the 1, which leaves "7aB"; five keys produce output, so 5 × 50 ms = 250 ms is slept.
    for (QChar c : QStringLiteral("7a")) QTest::mouseClick(kb, Qt::LeftButton, {}, kb->KeyCentre(c.unicode()));
    QTest::mouseClick(kb, Qt::LeftButton, {}, kb->SpecialKeyCentre(kShift));
    QTest::mouseClick(kb, Qt::LeftButton, {}, kb->KeyCentre(u'b'));
    QTest::mouseClick(kb, Qt::LeftButton, {}, kb->KeyCentre(u'1'));
    QTest::mouseClick(kb, Qt::LeftButton, {}, kb->SpecialKeyCentre(kBackspace));
    QCOMPARE(field->Pin().View(), std::u16string_view(u"7aB"));
    QCOMPARE(produced.count(), 5);                               // Shift itself produces nothing
    QCOMPARE(slept, 50 * 5);                                     // each produced key shows pressed for 50 ms
    // Four rows of 30 end at y = 120, so y = 121 falls in the strip below them, and the produced
    // count stays at 5.
    QTest::mouseClick(kb, Qt::LeftButton, {}, QPoint(10, 121));  // outside every key
    QCOMPARE(produced.count(), 5);
    // The three characters "7aB" show as three circles in the bound field.
    QCOMPARE(CountCircles(*field), 3);
  }
};

QTEST_MAIN(Controls)
#include "controls_test.moc"
