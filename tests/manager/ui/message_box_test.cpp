// The manager's message boxes: caption, icon, buttons, width and answers per kind.
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "manager/model/message_box.h"
#include "manager/model/text_ids.h"
#include "message_dlg.h"
#include "support/test_support.h"

using namespace r7k::manager;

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
  Seen Run(MessageKind kind, int id, const char* fallback, const char* button) {
    Seen seen;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget());
      if (!box) return;
      QVERIFY(QTest::qWaitForWindowExposed(box));
      seen.caption = box->windowTitle();
      seen.icon = box->icon();
      seen.width = box->width();
      if (auto* text = box->findChild<QLabel*>("1069")) seen.text = text->text();
      auto* ok = box->findChild<QPushButton*>("1022");
      auto* cancel = box->findChild<QPushButton*>("1023");
      if (ok) seen.okText = ok->text();
      if (cancel) {
        seen.cancelShown = true;
        seen.cancelText = cancel->text();
      }
      QVERIFY(box->findChild<QLabel*>("1071"));
      if (auto* b = box->findChild<QPushButton*>(button)) b->click();
    });
    if (kind == MessageKind::Error) CMessageBoxHelper::ShowError(id, fallback);
    if (kind == MessageKind::Information) CMessageBoxHelper::ShowInfo(id, fallback);
    if (kind == MessageKind::Choose) CMessageBoxHelper::Ask(id, fallback);
    return seen;
  }

 private slots:
  void initTestCase() { SetMessageSink(&sink_); }

  void eachKindHasItsLook() {
    Seen error = Run(MessageKind::Error, 5000, "Initialize PKCS#11 library failed!", "1022");
    QCOMPARE(error.caption, QStringLiteral("Brisca R7K - Error"));
    QCOMPARE(error.icon, QMessageBox::Critical);
    QCOMPARE(error.text, QStringLiteral("Initialize PKCS#11 library failed!"));
    QCOMPARE(error.width, 330);
    QVERIFY(!error.cancelShown);
    QCOMPARE(CMessageBoxHelper::Answer(), 1);

    Seen info = Run(MessageKind::Information, 1410, "Initialize token successfully.", "1022");
    QCOMPARE(info.caption, QStringLiteral("Brisca R7K - Information"));
    QCOMPARE(info.icon, QMessageBox::Information);
    QCOMPARE(info.width, 320);

    Seen yes = Run(MessageKind::Choose, 5036,
                   "New and Confirm New User PIN do not Match. Please check your input and try again!", "1022");
    QCOMPARE(yes.caption, QStringLiteral("Brisca R7K - Choose"));
    QCOMPARE(yes.okText, QStringLiteral("Yes"));
    QCOMPARE(yes.cancelText, QStringLiteral("No"));
    QCOMPARE(yes.width, 510);
    QCOMPARE(CMessageBoxHelper::Answer(), 1);
    Run(MessageKind::Choose, 1, "Sure?", "1023");
    QCOMPARE(CMessageBoxHelper::Answer(), 0);
  }

  void theWarningBoxAndTheLastChanceVariant() {
    MessageRequest warning = PrepareMessage(MessageKind::Warning, 1, std::string(60, 'x'));
    CMessageDlg box(warning);
    QCOMPARE(box.windowTitle(), QStringLiteral("Brisca R7K - Warning"));
    QCOMPARE(box.icon(), QMessageBox::Warning);
    box.show();
    QCOMPARE(box.width(), 400);
    box.close();

    g_messageVariant = 1;
    Seen last = Run(MessageKind::Information, 5035, "Invalid User PIN!Please check your input and try again.", "1022");
    QCOMPARE(last.text, QString::fromStdString(std::string(DefaultText(text::kLastChance))));
    QCOMPARE(last.width, 500);
    QCOMPARE(g_messageVariant, 0);
  }

 private:
  QtMessageSink sink_;
};

QTEST_MAIN(MessageBoxes)
#include "message_box_test.moc"
