// The screenshot program writes one picture per state, none of a single colour.
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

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
    for (const char* name : {"verify_pin", "verify_pin_keyboard", "wrong_pin", "change_pin", "secure_backdrop",
                             "select_token"}) {
      const QImage img(dir.filePath(QString::fromLatin1(name) + ".png"));
      QVERIFY2(!img.isNull(), name);
      const QRgb first = img.pixel(0, 0);
      bool varied = false;
      for (int y = 0; y < img.height() && !varied; y += 3)
        for (int x = 0; x < img.width() && !varied; x += 3) varied = img.pixel(x, y) != first;
      QVERIFY2(varied, name);
    }
  }
};

QTEST_MAIN(Screenshots)
#include "screenshots_test.moc"
