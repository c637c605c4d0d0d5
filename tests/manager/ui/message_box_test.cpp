// The manager's message boxes: caption, icon, buttons, width and answers per kind; the size table's
// widths as the least widths, and no text cut whatever its length.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "manager/model/message_box.h"
#include "manager/model/text_ids.h"
#include "manager/pages/page_text.h"
#include "message_dlg.h"
#include "support/test_support.h"
#include "tools/manager_text_check.h"

using namespace r7k::manager;

// Counts the layout requests a widget receives.
struct LayoutRequests : QObject {
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++count;
    return false;
  }
};

class MessageBoxes : public QObject {
  Q_OBJECT
  r7k::test::ScopedRoot root_;  // no language file: the defaults

  // Runs one box through the helpers, reads it while it is open and presses `button`.
  struct Seen {
    QString caption, text, okText, cancelText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int width = 0;
    bool cancelShown = false;
  };
  Seen Run(MessageKind kind, int id, const char* fallback, int button) {
    Seen seen;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget());
      if (!box) return;
      QVERIFY(QTest::qWaitForWindowExposed(box));
      seen.caption = box->windowTitle();
      seen.icon = box->icon();
      seen.width = box->width();
      if (auto* text = box->findChild<QLabel*>(ControlName(control::kMessageText))) seen.text = text->text();
      auto* ok = box->findChild<QPushButton*>(ControlName(control::kOk));
      auto* cancel = box->findChild<QPushButton*>(ControlName(control::kCancel));
      if (ok) seen.okText = ok->text();
      if (cancel) {
        seen.cancelShown = true;
        seen.cancelText = cancel->text();
      }
      QVERIFY(box->findChild<QLabel*>(ControlName(control::kMessageIcon)));
      if (auto* b = box->findChild<QPushButton*>(ControlName(button))) b->click();
    });
    if (kind == MessageKind::Error) CMessageBoxHelper::ShowError(id, fallback);
    if (kind == MessageKind::Information) CMessageBoxHelper::ShowInfo(id, fallback);
    if (kind == MessageKind::Choose) CMessageBoxHelper::Ask(id, fallback);
    return seen;
  }

 private slots:
  void initTestCase() { SetMessageSink(&sink_); }

  void eachKindHasItsLook() {
    Seen error = Run(MessageKind::Error, text::kLibraryFailed, "Initialize PKCS#11 library failed!", control::kOk);
    QCOMPARE(error.caption, QStringLiteral("Brisca R7K - Error"));
    QCOMPARE(error.icon, QMessageBox::Critical);
    QCOMPARE(error.text, QStringLiteral("Initialize PKCS#11 library failed!"));
    QVERIFY(error.width >= 330);
    QVERIFY(!error.cancelShown);
    QCOMPARE(CMessageBoxHelper::Answer(), 1);

    Seen info = Run(MessageKind::Information, text::kTokenInitialized, "Initialize token successfully.", control::kOk);
    QCOMPARE(info.caption, QStringLiteral("Brisca R7K - Information"));
    QCOMPARE(info.icon, QMessageBox::Information);
    QVERIFY(info.width >= 320);

    Seen yes = Run(MessageKind::Choose, text::kUserPinMismatch,
                   "New and Confirm New User PIN do not Match. Please check your input and try again!", control::kOk);
    QCOMPARE(yes.caption, QStringLiteral("Brisca R7K - Choose"));
    QCOMPARE(yes.okText, QStringLiteral("Yes"));
    QCOMPARE(yes.cancelText, QStringLiteral("No"));
    QVERIFY(yes.width >= 510);
    QCOMPARE(CMessageBoxHelper::Answer(), 1);
    Run(MessageKind::Choose, 1, "Sure?", control::kCancel);
    QCOMPARE(CMessageBoxHelper::Answer(), 0);
  }

  void theWarningBoxAndTheLastChanceVariant() {
    MessageRequest warning = PrepareMessage(MessageKind::Warning, 1, std::string(60, 'x'));
    CMessageDlg box(warning);
    QCOMPARE(box.windowTitle(), QStringLiteral("Brisca R7K - Warning"));
    QCOMPARE(box.icon(), QMessageBox::Warning);
    box.show();
    QCOMPARE(box.boxWidth(), 400);
    QVERIFY(box.width() >= 400);
    box.close();

    g_messageVariant = 1;
    Seen last = Run(MessageKind::Information, text::kUserPinInvalid,
                    "Invalid User PIN!Please check your input and try again.", control::kOk);
    QCOMPARE(last.text, QString::fromStdString(std::string(DefaultText(text::kLastChance))));
    QVERIFY(last.width >= 500);
    QCOMPARE(g_messageVariant, 0);
  }

  // The table's width when the text fits in it; wider up to the limit when it does not; wrapped at the
  // limit beyond; wider still only for a word that is longer than the limit on its own.
  void aBoxGrowsWithItsTextAndWrapsAtTheLimit() {
    const QString sentence = QStringLiteral("Please check your input and try again. ");
    struct Case {
      const char* name;
      QString text;
      int least;  // the table's width
      int most;   // 0: exactly `least`
      bool wraps;
    };
    const Case cases[] = {
        {"short", QStringLiteral("No"), 320, 0, false},
        {"one line, wider than its width", QString(60, QLatin1Char('m')).replace(5, 1, QLatin1Char(' ')), 400,
         kMaxMessageWidth + 200, false},
        {"many lines", sentence.repeated(8), 510, kMaxMessageWidth, true},
        {"a word longer than the limit", QString(90, QLatin1Char('W')), 510, 4000, false},
        {"lines of their own", QStringLiteral("\nfirst line\r\nsecond line"), 320, kMaxMessageWidth, false},
    };
    for (const auto& c : cases) {
      CMessageDlg box(PrepareMessage(MessageKind::Error, 1, c.text.toStdString()));
      box.show();
      QVERIFY2(QTest::qWaitForWindowExposed(&box), c.name);
      QCoreApplication::sendPostedEvents();
      QCOMPARE(box.boxWidth(), c.least);
      if (c.most == 0) QCOMPARE(box.width(), c.least);
      else QVERIFY2(box.width() >= c.least && box.width() <= c.most, qPrintable(QString::number(box.width())));
      if (c.wraps) {
        QCOMPARE(box.width(), kMaxMessageWidth);
        QVERIFY2(box.textLabel()->height() >= 3 * box.textLabel()->fontMetrics().lineSpacing(), c.name);
      }
      const QStringList cut = r7k::shots::CutTexts(&box);
      QVERIFY2(cut.isEmpty(), qPrintable(c.name + (": " + cut.join(QStringLiteral("; ")))));
      // The size has settled: the box and its base do not resize each other on and on (each round
      // of events would deliver the layout request the last one posted).
      LayoutRequests requests;
      box.installEventFilter(&requests);
      for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
      QVERIFY2(requests.count <= 1, c.name);
      box.close();
    }
  }

 private:
  QtMessageSink sink_;
};

QTEST_MAIN(MessageBoxes)
#include "message_box_test.moc"
