// The manager's screenshot program writes one picture per state, none of a single colour.
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "tools/shots_common.h"

class ManagerScreenshots : public QObject {
  Q_OBJECT
 private slots:
  void everyPictureExistsAndShowsSomething() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess program;
    // Under the leak checker: its tracer faults reading a thread's dynamic TLS entry of a library
    // unloaded earlier in the run (a bogus range), so thread-local storage is not scanned here.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (env.contains(QStringLiteral("LSAN_OPTIONS")))
      env.insert(QStringLiteral("LSAN_OPTIONS"), env.value(QStringLiteral("LSAN_OPTIONS")) + QStringLiteral(":use_tls=0"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(R7K_BINARY_DIR "/r7k_manager_shots"), {dir.path()});
    QVERIFY(program.waitForFinished(120000));
    QCOMPARE(program.exitCode(), 0);
    QStringList names{"manager_no_token", "manager_token", "manager_admin", "manager_about",
                      "message_information", "message_warning", "message_error", "message_choose",
                      "page_options_address", "page_progress", "cert_page_enduser", "cert_page_admin",
                      "cert_page_superuser", "cert_import_dialog", "cert_import_progress", "cert_export_dialog",
                      "cert_detail_dialog", "cert_viewer"};
    for (const char* page : {"login", "change_token_name", "change_user_pin", "change_so_pin", "unblock_pin",
                             "init_token", "options", "diagnostic", "slot_info"})
      for (const char* role : {"enduser", "admin", "superuser"})
        names << QStringLiteral("page_%1_%2").arg(QLatin1String(page), QLatin1String(role));
    for (const QString& file : names) {
      const QByteArray bytes = file.toLatin1();
      const char* name = bytes.constData();
      const QImage img(dir.filePath(QString::fromLatin1(name) + ".png"));
      QVERIFY2(!img.isNull(), name);
      QVERIFY2(!r7k::shots::SingleColoured(img), name);
    }
  }
};

QTEST_MAIN(ManagerScreenshots)
#include "screenshots_test.moc"
