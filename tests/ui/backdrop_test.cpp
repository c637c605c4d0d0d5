// The secure-desktop stand-in, offscreen.
#include <QDialog>
#include <QDir>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <filesystem>

#include "ui/secure_backdrop.h"
#include "ui/soft_keyboard_widget.h"

using namespace r7k::ui;

class Backdrop : public QObject {
  Q_OBJECT
 private slots:
  // Fixing the clock and resetting the generator here makes every backdrop name in this run
  // reproducible; the first test below depends on being the first to call Switch after this reset.
  void initTestCase() {
    SecureBackdrop::SetClock([] { return 12345u; });
    SecureBackdrop::ResetGenerator();
  }

  // The first Switch after the reset draws the first 16 values of a generator seeded with 12345,
  // which this test recomputes with its own NameGenerator; b draws the next 16, so the two names
  // differ.
  void namesFollowThePatternAndChangeEveryAttempt() {
    SecureBackdrop a, b;
    QVERIFY(a.Switch());
    QVERIFY(b.Switch());
    const QRegularExpression pattern(
        QStringLiteral("^Brisca R7K-%1-[0-9A-F]{16}$").arg(QCoreApplication::applicationPid()));
    QVERIFY2(pattern.match(a.Name()).hasMatch(), qPrintable(a.Name()));
    QVERIFY2(pattern.match(b.Name()).hasMatch(), qPrintable(b.Name()));
    QVERIFY(a.Name() != b.Name());
    // The generator of the classic form, seeded once from the clock.
    NameGenerator g(12345u);
    QString expected;
    // Each draw is reduced modulo 16 and written as one upper-case hex digit, matching the
    // [0-9A-F]{16} tail of the pattern.
    for (int i = 0; i < 16; ++i) expected += QString::number(g.Next() % 16, 16).toUpper();
    QVERIFY2(a.Name().endsWith(expected), qPrintable(a.Name()));
    QCOMPARE(a.Windows().front()->windowTitle(), a.Name());
    QCOMPARE(a.Windows().front()->objectName(), a.Name());
  }

  void coversEveryScreenDarkened() {
    // A frameless, filled sample in a known colour covers the primary screen, so the backdrop's
    // centre pixel can be checked against it.
    QWidget sample;
    sample.setWindowFlag(Qt::FramelessWindowHint);
    sample.setAutoFillBackground(true);
    QPalette pal = sample.palette();
    pal.setColor(QPalette::Window, QColor(200, 100, 50));
    sample.setPalette(pal);
    sample.setGeometry(QGuiApplication::primaryScreen()->geometry());
    sample.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sample));
    SecureBackdrop backdrop;
    QVERIFY(backdrop.Switch());
    // Switch opens one window per screen, so the window count equals the screen count, and the
    // first window covers the primary screen exactly.
    QCOMPARE(backdrop.Windows().size(), size_t(QGuiApplication::screens().size()));
    QWidget* window = backdrop.Windows().front();
    QVERIFY(window->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(window->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(window->geometry(), QGuiApplication::primaryScreen()->geometry());
    const QImage img = window->grab().toImage();
    const QColor c = img.pixelColor(img.width() / 2, img.height() / 2);
    // Black at alpha 128 over (200, 100, 50): half, within one.
    QVERIFY2(qAbs(c.red() - 100) <= 1 && qAbs(c.green() - 50) <= 1 && qAbs(c.blue() - 25) <= 1,
             qPrintable(QStringLiteral("%1,%2,%3").arg(c.red()).arg(c.green()).arg(c.blue())));
  }

  // The dialog is shown before HoldInput, which gives it both grabs and application modality;
  // Restore releases both grabs and destroys the backdrop windows, which the QPointer turning null
  // confirms.
  void holdsTheInputWhileTheDialogShowsAndRestoreReleasesIt() {
    QDialog dialog;
    SecureBackdrop backdrop;
    QVERIFY(backdrop.Switch());
    dialog.show();
    backdrop.HoldInput(&dialog);
    QCOMPARE(QWidget::keyboardGrabber(), &dialog);
    QCOMPARE(QWidget::mouseGrabber(), &dialog);
    QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
    QPointer<QWidget> window = backdrop.Windows().front();
    backdrop.Restore();
    QVERIFY(QWidget::keyboardGrabber() == nullptr);
    QVERIFY(QWidget::mouseGrabber() == nullptr);
    QVERIFY(window.isNull());
    backdrop.Restore();  // twice is harmless
  }

  // Restore on a backdrop that never switched must not fail and leaves the window list empty.
  void restoreWithoutSwitchIsHarmless() {
    SecureBackdrop backdrop;
    backdrop.Restore();
    QVERIFY(backdrop.Windows().empty());
  }

  void leavesTheHostsRandomSequenceAlone() {
    // Seeding with 1 and recording the first three values, then seeding again, means that any
    // std::rand call by the backdrop, the shuffled keyboard or the held dialog would shift the
    // sequence and fail the comparison below.
    std::srand(1);
    const int expected[3] = {std::rand(), std::rand(), std::rand()};
    std::srand(1);
    {
      SecureBackdrop backdrop;
      QVERIFY(backdrop.Switch());
      SoftKeyboardWidget keyboard;  // a shuffled layout
      QDialog dialog;
      dialog.show();
      backdrop.HoldInput(&dialog);
      backdrop.Restore();
    }
    for (int e : expected) QCOMPARE(std::rand(), e);
  }

  void writesNoFile() {
    // A temporary folder of this test's own: other programs' files do not count.
    QTemporaryDir own;
    QVERIFY(own.isValid());
    const QByteArray saved = qgetenv("TMPDIR");
    // TMPDIR points at a folder owned by this test, which is checked for entries both while
    // switched and after Restore.
    qputenv("TMPDIR", own.path().toUtf8());
    {
      SecureBackdrop backdrop;
      QVERIFY(backdrop.Switch());
      QVERIFY(QDir(own.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
      backdrop.Restore();
    }
    QVERIFY(QDir(own.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    // An empty saved value is treated as unset, so the variable is removed rather than set to an
    // empty string.
    if (saved.isEmpty()) qunsetenv("TMPDIR");
    else qputenv("TMPDIR", saved);
  }
};

QTEST_MAIN(Backdrop)
#include "backdrop_test.moc"
