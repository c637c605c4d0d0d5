// The few checks that need a real X server: the display probe, the backdrop on every screen and
// the input grab. The test starts its own Xvfb and says why it skips when it cannot.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDialog>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/xvfb_server.h"
#include "ui/gui_runtime.h"
#include "ui/secure_backdrop.h"

using namespace r7k::ui;

namespace {

using Xvfb = r7k::test::XvfbServer;

bool KeyboardGrabbedByOthers(const char* display) {
  xcb_connection_t* c = xcb_connect(display, nullptr);
  if (!c || xcb_connection_has_error(c)) return false;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto* reply = xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
  const bool grabbed = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
  std::free(reply);
  xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  xcb_flush(c);
  xcb_disconnect(c);
  return grabbed;
}

// In a child process on the X server: the backdrop and the grab.
int XcbChild() {
  int argc = 1;
  char name[] = "xvfb_child";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const QByteArray display = qgetenv("DISPLAY");
  SecureBackdrop backdrop;
  if (!backdrop.Switch()) return 10;
  if (backdrop.Windows().size() != size_t(QGuiApplication::screens().size())) return 11;
  for (size_t i = 0; i < backdrop.Windows().size(); ++i)
    if (backdrop.Windows()[i]->geometry() != QGuiApplication::screens()[int(i)]->geometry()) return 12;
  QDialog dialog;
  dialog.show();
  if (!QTest::qWaitForWindowExposed(&dialog)) return 13;
  // The grab reaches the server some time after the call: wait for it (up to 10 s on a busy machine).
  auto grabbed = [&display] { return KeyboardGrabbedByOthers(display.constData()); };
  backdrop.HoldInput(&dialog);
  if (!QTest::qWaitFor(grabbed, 10000)) return 14;  // we hold it while the dialog shows
  backdrop.Restore();
  if (!QTest::qWaitFor([&grabbed] { return !grabbed(); }, 10000)) return 15;  // and not after
  return 0;
}

// The environment of the dialogs' peer program on the display: X11 only, the given test actions.
QProcessEnvironment PeerEnvironment(const std::string& display, const char* actions) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", QString::fromStdString(display));
  env.remove("QT_QPA_PLATFORM");
  env.remove("WAYLAND_DISPLAY");
  env.insert("R7K_NO_REAL_DEVICES", "1");
  env.insert("R7K_UI_TEST_ACTIONS", QString::fromLatin1(actions));
  return env;
}

}  // namespace

class XServer : public QObject {
  Q_OBJECT
 private slots:
  void probeBackdropAndGrab() {
    Xvfb server;
    if (server.display().empty()) QSKIP("Xvfb could not be started (is the xvfb package installed?)");
    const QByteArray savedQpa = qgetenv("QT_QPA_PLATFORM");
    qunsetenv("QT_QPA_PLATFORM");
    qputenv("DISPLAY", QByteArray::fromStdString(server.display()));
    QVERIFY(DisplayReachable());
    qputenv("DISPLAY", ":987");
    QVERIFY(!DisplayReachable());
    qputenv("QT_QPA_PLATFORM", savedQpa);

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(server.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QApplication::applicationFilePath(), {QStringLiteral("--xcb-child")});
    QVERIFY(child.waitForFinished(30000));
    QVERIFY2(child.exitCode() == 0,
             qPrintable(QStringLiteral("step %1: %2").arg(child.exitCode()).arg(QString::fromUtf8(child.readAll()))));

    // A process without Qt: the plug-in's own application on the X server, answered by the seam.
    QProcess peer;
    peer.setProcessEnvironment(
        PeerEnvironment(server.display(), "type=1111;click=2000;type=2468;click=2000|row=1;click=1"));
    peer.setProcessChannelMode(QProcess::MergedChannels);
    peer.start(QStringLiteral(R7K_BINARY_DIR "/r7k_ui_peer"),
               {QStringLiteral("verify"), QStringLiteral("1"), QStringLiteral("select")});
    QVERIFY(peer.waitForFinished(30000));
    const QString out = QString::fromUtf8(peer.readAll());
    QCOMPARE(peer.exitCode(), 0);
    QVERIFY2(out.contains(QStringLiteral("verify 1\nselect 1 slot=5\n")), qPrintable(out));
    QVERIFY2(!out.contains(QStringLiteral("2468")), qPrintable(out));
  }

  // A display that answers the plug-in's look and then refuses Qt's own connection (a busy X
  // server drops some new connections): the connection is tried again, and a display that keeps
  // refusing makes the dialogs unavailable; the host process is never ended by Qt.
  void aRefusedConnectionIsTriedAgainAndNeverEndsTheHost() {
    Xvfb server;
    if (server.display().empty()) QSKIP("Xvfb could not be started (is the xvfb package installed?)");
    struct Case {
      const char* refused;
      const char* expected;
    } cases[] = {{"1", "select 1 slot=5\n"}, {"3", "select 1 slot=5\n"}, {"1000", "select -1 slot=0\n"}};
    for (const Case& c : cases) {
      QProcess peer;
      QProcessEnvironment env = PeerEnvironment(server.display(), "row=1;click=1");
      env.insert("R7K_TEST_XCB_REFUSE_QT", QString::fromLatin1(c.refused));
      env.insert("LD_PRELOAD", QStringLiteral(R7K_BINARY_DIR "/libxcb_refusal_shim.so"));
      peer.setProcessEnvironment(env);
      peer.setProcessChannelMode(QProcess::MergedChannels);
      peer.start(QStringLiteral(R7K_BINARY_DIR "/r7k_ui_peer"), {QStringLiteral("select")});
      QVERIFY(peer.waitForFinished(60000));
      const QString out = QString::fromUtf8(peer.readAll());
      QVERIFY2(peer.exitStatus() == QProcess::NormalExit && peer.exitCode() == 0,
               qPrintable(QStringLiteral("refused %1: %2").arg(QString::fromLatin1(c.refused), out)));
      QVERIFY2(out.contains(QString::fromLatin1(c.expected)),
               qPrintable(QStringLiteral("refused %1: %2").arg(QString::fromLatin1(c.refused), out)));
    }
  }
};

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--xcb-child") == 0) return XcbChild();
  QApplication app(argc, argv);
  XServer test;
  return QTest::qExec(&test, argc, argv);
}

#include "xvfb_test.moc"
