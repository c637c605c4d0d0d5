// The screenshot program writes one picture per state, none of a single colour.
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "tools/shots_common.h"

class Screenshots : public QObject {
  Q_OBJECT
 private slots:
  void everyPictureExistsAndShowsSomething() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess program;
    program.start(QStringLiteral(R7K_BINARY_DIR "/r7k_ui_shots"), {dir.path()});
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitCode(), 0);
    for (const char* name :
         {"verify_pin", "verify_pin_keyboard", "wrong_pin", "change_pin", "secure_backdrop", "select_token"}) {
      const QImage img(dir.filePath(QString::fromLatin1(name) + ".png"));
      QVERIFY2(!img.isNull(), name);
      QVERIFY2(!r7k::shots::SingleColoured(img), name);
    }
  }
};

QTEST_MAIN(Screenshots)
#include "screenshots_test.moc"
