// The manager's screenshot program: one picture per state, none of a single colour; and no text cut
// anywhere (every page in each role, the dialogs and a message box of every text), with the program's
// default font, with a wide font standing in for the boxes' missing face, with a language file whose
// texts are 40% longer than the shipped ones, and at 1.4 times the default font size. On a dark
// palette every text colour stands out from its background; at a device pixel ratio of 2 on a screen
// 1000 pixels high every window fits the screen; and the keys walk the window from a fresh start.
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <cmath>

#include "support/test_support.h"
#include "tools/manager_text_check.h"
#include "tools/shots_common.h"

namespace {

// Each text of a language file 40% longer: every word grows by its first letters, and the last
// one more where that is not yet 40% of the whole text. Comments and headers stay.
QByteArray Lengthened(const QByteArray& file) {
  QStringList out;
  const QRegularExpression word(QStringLiteral("[A-Za-z]+"));
  for (const QString& line : QString::fromUtf8(file).split(QLatin1Char('\n'))) {
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0 || !line[0].isDigit()) {
      out << line;
      continue;
    }
    const QString value = line.mid(eq + 1);
    QString longer;
    qsizetype at = 0;
    for (auto m = word.globalMatch(value); m.hasNext();) {
      const auto match = m.next();
      longer += value.mid(at, match.capturedStart() - at) + match.captured();
      longer += match.captured().left(static_cast<qsizetype>(std::ceil(match.capturedLength() * 0.4))).toLower();
      at = match.capturedEnd();
    }
    longer += value.mid(at);
    while (longer.size() < static_cast<qsizetype>(std::ceil(value.size() * 1.4))) longer += QLatin1Char('x');
    out << line.left(eq + 1) + longer;
  }
  return out.join(QLatin1Char('\n')).toUtf8();
}

}  // namespace

class ManagerScreenshots : public QObject {
  Q_OBJECT
  QTemporaryDir dir_;

  // Runs the program with `args` (and `extra` in its environment) into a fresh folder; its exit
  // status, and what it wrote on stderr.
  int Run(const QStringList& args, const QString& out, QString& errors, const QStringList& extra = {}) {
    QProcess program;
    // Under the leak checker: its tracer faults reading a thread's dynamic TLS entry of a library
    // unloaded earlier in the run (a bogus range), so thread-local storage is not scanned here.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& pair : extra) env.insert(pair.section('=', 0, 0), pair.section('=', 1));
    // The program's own temporary root goes inside this test's folder, which is removed once the
    // program has ended: the module's threads may still make named objects in it while it exits.
    env.insert(QStringLiteral("TMPDIR"), dir_.path());
    if (env.contains(QStringLiteral("LSAN_OPTIONS")))
      env.insert(QStringLiteral("LSAN_OPTIONS"),
                 env.value(QStringLiteral("LSAN_OPTIONS")) + QStringLiteral(":use_tls=0"));
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(QStringLiteral(R7K_BINARY_DIR "/r7k_manager_shots"), args + QStringList{out});
    if (!program.waitForFinished(240000)) {
      program.kill();
      program.waitForFinished(5000);
      return -1;
    }
    errors = QString::fromLocal8Bit(program.readAllStandardError());
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
  }

  // Fails listing the findings, if there are any; true when there are none.
  static bool Verdict(const QString& found) {
    if (found.isEmpty()) return true;
    QTest::qFail(qPrintable(found), __FILE__, __LINE__);
    return false;
  }

  // The lines of the program's report that name a finding.
  static QString CutLines(const QString& errors) {
    QStringList cut;
    for (const QString& line : errors.split(QLatin1Char('\n')))
      for (const char* kind : {"cut text", "cannot", "off the screen", "low contrast", "key walk"})
        if (line.contains(QLatin1String(kind))) {
          cut << line;
          break;
        }
    return cut.join(QLatin1Char('\n'));
  }

 private slots:
  void initTestCase() { QVERIFY(dir_.isValid()); }

  void everyPictureExistsAndShowsSomething() {
    const QString out = dir_.filePath(QStringLiteral("default"));
    QString errors;
    const int status = Run({}, out, errors);
    QStringList names{"manager_no_token",     "manager_token",      "manager_admin",        "manager_about",
                      "message_information",  "message_warning",    "message_error",        "message_choose",
                      "page_options_address", "page_progress",      "cert_page_enduser",    "cert_page_admin",
                      "cert_page_superuser",  "cert_import_dialog", "cert_import_progress", "cert_export_dialog",
                      "cert_detail_dialog",   "cert_viewer"};
    for (const char* page : {"login", "change_token_name", "change_user_pin", "change_so_pin", "unblock_pin",
                             "init_token", "options", "diagnostic", "slot_info"})
      for (const char* role : {"enduser", "admin", "superuser"})
        names << QStringLiteral("page_%1_%2").arg(QLatin1String(page), QLatin1String(role));
    for (const QString& file : names) {
      const QByteArray bytes = file.toLatin1();
      const char* name = bytes.constData();
      const QImage img(QDir(out).filePath(QString::fromLatin1(name) + ".png"));
      QVERIFY2(!img.isNull(), name);
      QVERIFY2(!r7k::shots::SingleColoured(img), name);
    }
    if (!Verdict(CutLines(errors))) return;
    QCOMPARE(status, 0);
  }

  void noTextIsCut_data() {
    QTest::addColumn<bool>("longer");
    QTest::newRow("the shipped language file") << false;
    QTest::newRow("texts 40% longer") << true;
  }
  void noTextIsCut() {
    QFETCH(bool, longer);
    QFile shipped(QString::fromStdString((r7k::test::SourceDir() / "resources/lang/r7kmgr_1033.lng").string()));
    QVERIFY(shipped.open(QIODevice::ReadOnly));
    QString language = shipped.fileName();
    if (longer) {
      const QByteArray original = shipped.readAll();
      const QByteArray stretched = Lengthened(original);
      QVERIFY(stretched.size() > original.size() * 13 / 10);
      language = dir_.filePath(QStringLiteral("longer.lng"));
      QFile file(language);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(stretched);
    }
    // DejaVu Sans is wide, and it stands in for the boxes' "Tahoma" too.
    QString errors;
    const int status =
        Run({QStringLiteral("--font"), QStringLiteral("DejaVu Sans"), QStringLiteral("--language"), language},
            dir_.filePath(longer ? QStringLiteral("longer") : QStringLiteral("shipped")), errors);
    if (!Verdict(CutLines(errors))) return;
    QCOMPARE(status, 0);
  }

  // Each look of a desktop where users met cut, unreadable or unreachable windows, and the walk with
  // the keys. A screen of `screen` device pixels seen at `factor` times the size (none given: the
  // platform's own).
  void everyLookHolds_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<int>("factor");
    const QSize wide(1920, 1080), scaled(1600, 1000);
    QTest::newRow("1.4 times the default size") << QStringList{"--font-scale", "1.4"} << wide << 1;
    QTest::newRow("1.4 times a 14 pt default") << QStringList{"--point-size", "14", "--font-scale", "1.4"} << wide << 1;
    QTest::newRow("dark palette, text in the fields") << QStringList{"--dark"} << QSize() << 1;
    QTest::newRow("device pixel ratio 2, 1000 px high") << QStringList{} << scaled << 2;
    QTest::newRow("device pixel ratio 2, 14 pt, dark") << QStringList{"--point-size", "14", "--dark"} << scaled << 2;
    QTest::newRow("the keys from a fresh start") << QStringList{"--key-walk"} << QSize() << 1;
  }
  void everyLookHolds() {
    QFETCH(QStringList, args);
    QFETCH(QSize, screen);
    QFETCH(int, factor);
    QStringList env;
    if (screen.isValid()) {
      const QString config =
          dir_.filePath(QStringLiteral("screen-%1x%2.json").arg(screen.width()).arg(screen.height()));
      QFile file(config);
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(QStringLiteral(R"({"screens": [{"name": "shots", "x": 0, "y": 0, "width": %1, "height": %2,
                   "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                     .arg(screen.width())
                     .arg(screen.height())
                     .toUtf8());
      file.close();
      env << QStringLiteral("QT_QPA_PLATFORM=offscreen:configfile=") + config
          << QStringLiteral("QT_SCALE_FACTOR=%1").arg(factor);
    }
    QString errors;
    const int status =
        Run(args, dir_.filePath(QStringLiteral("look-%1").arg(QTest::currentDataTag()).replace(' ', '_')), errors, env);
    if (!Verdict(CutLines(errors))) return;
    QCOMPARE(status, 0);
  }

  // The check itself sees each kind of cut text.
  void theCheckSeesCutText() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* fits = new QLabel(QStringLiteral("Fits"), &window);
    auto* narrow = new QLabel(QStringLiteral("A label narrower than its text"), &window);
    narrow->setFixedWidth(40);
    auto* wrapped = new QLabel(QStringLiteral("wrapped words in a label too low for them"), &window);
    wrapped->setWordWrap(true);
    wrapped->setFixedSize(60, 12);
    auto* button = new QPushButton(QStringLiteral("A button narrower than its text"), &window);
    button->setFixedWidth(30);
    auto* tree = new QTreeWidget(&window);
    tree->setHeaderHidden(true);
    new QTreeWidgetItem(tree, QStringList{QStringLiteral("An item far wider than the tree it sits in")});
    tree->setFixedWidth(60);
    // A table's item below the visible rows, elided all the same.
    auto* table = new QTableWidget(30, 1, &window);
    table->setItem(29, 0, new QTableWidgetItem(QStringLiteral("An item far wider than its column")));
    table->setColumnWidth(0, 50);
    table->setFixedHeight(80);
    for (QWidget* w : std::initializer_list<QWidget*>{fits, narrow, wrapped, button, tree, table})
      layout->addWidget(w);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QStringList cut = r7k::shots::CutTexts(&window) + r7k::shots::ElidedTableItems(&window);
    QCOMPARE(cut.size(), 5);
    QVERIFY(!cut.join(QString()).contains(QStringLiteral("\"Fits\"")));
  }
};

QTEST_MAIN(ManagerScreenshots)
#include "screenshots_test.moc"
