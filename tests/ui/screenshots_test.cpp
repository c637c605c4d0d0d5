// The screenshot program writes one picture per state, none of a single colour; and its checks (no
// cut text or key cap, titles shown in full, windows within the screen, readable text colours) hold
// for the default look, large fonts, a dark palette and a screen at device pixel ratio 2.
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "tools/shots_common.h"

class Screenshots : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

  // Runs the program with `args` (and `env` added) into `out`; its exit code, and its stderr.
  static int Run(const QStringList& args, const QStringList& env, const QString& out, QString& errors) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const QString& pair : env) environment.insert(pair.section('=', 0, 0), pair.section('=', 1));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(R7K_BINARY_DIR "/r7k_ui_shots"), args + QStringList{out});
    if (!program.waitForFinished(120000)) {
      program.kill();
      program.waitForFinished(5000);
      return -1;
    }
    errors = QString::fromLocal8Bit(program.readAllStandardError());
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  }

  // The lines of the program's report that name a finding.
  static QString Findings(const QString& errors) {
    QStringList found;
    for (const QString& line : errors.split(QLatin1Char('\n')))
      if (line.startsWith(QStringLiteral("check failed")) || line.startsWith(QStringLiteral("cannot"))) found << line;
    return found.join(QLatin1Char('\n'));
  }

 private slots:
  void initTestCase() { QVERIFY(dir_.isValid()); }

  void everyPictureExistsAndShowsSomething() {
    const QString out = dir_.filePath(QStringLiteral("pictures"));
    QString errors;
    const int status = Run({}, {}, out, errors);
    QVERIFY2(status == 0, qPrintable(Findings(errors)));
    for (const char* name :
         {"verify_pin", "verify_pin_keyboard", "wrong_pin", "change_pin", "secure_backdrop", "select_token"}) {
      const QImage img(QDir(out).filePath(QString::fromLatin1(name) + ".png"));
      QVERIFY2(!img.isNull(), name);
      QVERIFY2(!r7k::shots::SingleColoured(img), name);
    }
  }

  // Each look of a desktop where users met cut or unreadable text.
  void everyCheckHolds_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("scaled");
    QTest::newRow("14 pt default font") << QStringList{"--point-size", "14"} << false;
    QTest::newRow("1.4 times the default size") << QStringList{"--font-scale", "1.4"} << false;
    QTest::newRow("1.4 times a 14 pt default") << QStringList{"--point-size", "14", "--font-scale", "1.4"} << false;
    QTest::newRow("dark palette") << QStringList{"--dark"} << false;
    QTest::newRow("device pixel ratio 2, 1000 px high") << QStringList{} << true;
    QTest::newRow("device pixel ratio 2, 14 pt, dark") << QStringList{"--point-size", "14", "--dark"} << true;
  }
  void everyCheckHolds() {
    QFETCH(QStringList, args);
    QFETCH(bool, scaled);
    QStringList env;
    if (scaled) {
      // One screen of 1600x1000 device pixels, seen at twice the size.
      const QString config = dir_.filePath(QStringLiteral("screen.json"));
      QFile file(config);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(R"({"screens": [{"name": "shots", "x": 0, "y": 0, "width": 1600, "height": 1000,
                   "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
      file.close();
      env << QStringLiteral("QT_QPA_PLATFORM=offscreen:configfile=") + config << QStringLiteral("QT_SCALE_FACTOR=2");
    }
    QString errors;
    const int status = Run(args, env, dir_.filePath(QString::fromLatin1(QTest::currentDataTag())), errors);
    QVERIFY2(Findings(errors).isEmpty(), qPrintable(Findings(errors)));
    QCOMPARE(status, 0);
  }
};

QTEST_MAIN(Screenshots)
#include "screenshots_test.moc"
