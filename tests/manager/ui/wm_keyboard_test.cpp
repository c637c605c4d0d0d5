// The manager under a real X server with a window manager (Xvfb and openbox), at scale 2, the server,
// the window manager and the manager sharing one CPU, driven by the keyboard alone (keys through the
// server's XTEST, as a user's): after each of many certificate imports the main window is active, the
// window manager says so too, and keys reach it; a box shows centred over the window; the certificate
// viewer fits the screen with its frame; both give the keyboard back when they close; and the end of a
// dialog gives the keyboard back only when it was the manager's, never taking it from another program
// the user turned to. Every key is pressed once, when the window meant to get it is the window
// manager's active one; a key that goes astray fails the test. Skipped where Xvfb, openbox, xdotool,
// xprop or xmessage is missing.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cert_viewer.h"
#include "main_dlg.h"
#include "message_dlg.h"
#include "manager/model/message_box.h"
#include "manager/model/text_ids.h"
#include "manager/cert_fixtures.h"
#include "manager/model/cert_import.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "manager/pages/page_text.h"
#include "pages/cert_manager_page.h"
#include "pages/focus_colour_edit.h"
#include "pages/import_dlg.h"
#include "pages/manager_pages.h"
#include "pages/page_progress.h"
#include "pages/pin_pages.h"
#include "support/test_support.h"
#include "support/xvfb_server.h"
#include "token_window.h"

using namespace r7k;
using namespace r7k::manager;
namespace fs = std::filesystem;
namespace certs = r7k::test::certs;

namespace {

// The X server and the window manager of the run; `why` says what is missing when they are not there.
struct Desktop {
  std::unique_ptr<test::XvfbServer> server;
  pid_t wm = 0;
  std::string why;
  ~Desktop() {
    if (wm > 0) {
      kill(wm, SIGTERM);
      waitpid(wm, nullptr, 0);
    }
  }
};
Desktop g_desktop;

bool Installed(const char* program) {
  for (const char* dir : {"/usr/bin/", "/bin/"})
    if (access((std::string(dir) + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Output of a short command (xprop, xdotool); empty when it failed.
QString Output(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(10000) || p.exitCode() != 0) return {};
  return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

// Keys (or a window activation) as the user's, through the X server. Whatever the manager has asked
// of the server so far reaches it first: Qt sends its requests when it next waits for events, and
// this process waits for xdotool instead, so a request the manager made before the user acted (a
// new dialog's activation) would otherwise arrive after it.
void Keys(const QStringList& args) {
  QGuiApplication::sync();
  Output(QStringLiteral("xdotool"), args);
}

// The window the window manager calls active (_NET_ACTIVE_WINDOW); 0 when none.
WId ActiveWindowOfTheManager() {
  const QString line = Output(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_ACTIVE_WINDOW")});
  const int at = line.indexOf(QStringLiteral("# "));
  return at < 0 ? 0 : line.mid(at + 2).split(QLatin1Char(',')).front().toULongLong(nullptr, 16);
}

// The windows in the window manager's stacking order, the bottom one first.
std::vector<WId> Stacking() {
  const QString line =
      Output(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_CLIENT_LIST_STACKING")});
  std::vector<WId> out;
  const int at = line.indexOf(QStringLiteral("# "));
  if (at < 0) return out;
  for (const QString& id : line.mid(at + 2).split(QLatin1Char(','))) out.push_back(id.trimmed().toULongLong(nullptr, 16));
  return out;
}

// The frame the window manager drew around `window`, as the X server has it now (the widget's own
// record of its frame may lag behind).
QRect FrameOnScreen(const QWidget* window) {
  return window->geometry().marginsAdded(window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins());
}

QString Describe(const QRect& r) {
  return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// `window` is active for Qt and for the window manager: a key sent now reaches it.
bool ActiveForBoth(QWidget* window) {
  return window && QApplication::activeWindow() == window && ActiveWindowOfTheManager() == window->winId();
}

void StartDesktop() {
  for (const char* program : {"Xvfb", "openbox", "xdotool", "xprop", "xmessage"}) {
    if (!Installed(program)) {
      g_desktop.why = std::string(program) + " is not installed";
      return;
    }
  }
  // Everything on one CPU, as on a busy or small machine.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  sched_setaffinity(0, sizeof one, &one);
  g_desktop.server = std::make_unique<test::XvfbServer>("1600x1000x24");
  if (g_desktop.server->display().empty()) {
    g_desktop.why = "Xvfb did not start";
    return;
  }
  setenv("DISPLAY", g_desktop.server->display().c_str(), 1);
  g_desktop.wm = fork();
  if (g_desktop.wm == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("openbox", "openbox", "--sm-disable", nullptr);
    _exit(127);
  }
  // The window manager runs once it has claimed the screen.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
            .contains(QStringLiteral("window id")))
      return;
    usleep(50000);
  }
  g_desktop.why = "openbox did not take the screen";
}

// Runs `step` every 20 ms, inside any dialog's event loop too, until it says it is done (true) or the
// time is up; the test waits for it outside.
class Driver : public QObject {
 public:
  explicit Driver(std::function<bool(Driver&)> step) : step_(std::move(step)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
      // A step that waits for the window system runs the event loop: never entered twice.
      if (done_ || stepping_) return;
      stepping_ = true;
      if (step_(*this)) done_ = true;
      stepping_ = false;
    });
    timer_.start(20);
  }
  bool Wait(int ms) { return QTest::qWaitFor([this] { return done_ || !failure.isEmpty(); }, ms) && failure.isEmpty(); }
  void Fail(const QString& why) {
    failure = why;
    done_ = true;
  }
  void Stop() { done_ = true; }
  QString failure;

 private:
  std::function<bool(Driver&)> step_;
  QTimer timer_;
  bool done_ = false;
  bool stepping_ = false;
};

}  // namespace

class WindowManagerKeyboard : public QObject {
  Q_OBJECT
  test::ScopedRoot root_;
  test::ScopedEnv noRealDevices_{"R7K_NO_REAL_DEVICES", "1"};
  test_ui::TokenWindow fixture_;
  CMainDlg* window_ = nullptr;
  fs::path dir_;
  std::unique_ptr<QProcess> other_;  // another program's window
  int moves_ = 0;

  CCertManagerPage* Page() { return qobject_cast<CCertManagerPage*>(window_->currentPage()); }
  // The main window has the keyboard, in Qt's view and in the window manager's.
  bool MainWindowActive() { return !QApplication::activeModalWidget() && ActiveForBoth(window_); }

  // The window of another program (xmessage); 0 when it did not show.
  WId StartOtherProgram() {
    other_ = std::make_unique<QProcess>();
    other_->start(QStringLiteral("xmessage"), {QStringLiteral("-name"), QStringLiteral("r7kother"),
                                               QStringLiteral("-geometry"), QStringLiteral("+20+20"),
                                               QStringLiteral("Another program")});
    WId id = 0;
    (void)QTest::qWaitFor(
        [&] {
          const QString found = Output(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                                   QStringLiteral("--classname"), QStringLiteral("r7kother")});
          id = found.split(QLatin1Char('\n')).front().toULongLong();
          return id != 0;
        },
        20000);
    return id;
  }
  // The window manager has handled every request made before this call (two requests of a client
  // of its own, each waited for, that it handles in turn behind them).
  void WindowManagerCaughtUp(WId other) {
    for (int i = 0; i < 2; ++i) {
      ++moves_;
      Keys({QStringLiteral("windowmove"), QStringLiteral("--sync"), QString::number(other), QString::number(20 + moves_),
            QStringLiteral("20")});
    }
  }

 private slots:
  void initTestCase() {
    if (!g_desktop.why.empty()) QSKIP(g_desktop.why.c_str());
    LoadCryptoProviders();
    SetCertificatePageFactory(&MakeCertManagerPage);
    dir_ = root_.path() / "files";
    fs::create_directories(dir_);
    QVERIFY(fixture_.Start("wm"));
    window_ = fixture_.window.get();
    window_->activateWindow();
    // The login page, answered from the keyboard once the window manager has made the window active.
    window_->ShowPage(page::kCertificates);
    auto* login = qobject_cast<CPinPage*>(window_->currentPage());
    QVERIFY(login);
    QVERIFY2(QTest::qWaitFor([&] { return MainWindowActive() && login->fields()[0]->hasFocus(); }, 20000),
             "the main window did not become active with the PIN field focused");
    Keys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("12345678")});
    QVERIFY2(QTest::qWaitFor([&] { return login->fields()[0]->text().size() == 8; }, 20000), "a key of the PIN went astray");
    Keys({QStringLiteral("key"), QStringLiteral("Return")});
    QVERIFY2(QTest::qWaitFor([this] { return Page() != nullptr; }, 30000), "Return did not log in");
  }

  void cleanupTestCase() {
    if (other_) {
      other_->kill();
      other_->waitForFinished(10000);
    }
    fixture_.Stop();
    SetCertificatePageFactory(nullptr);
  }

  // Twelve imports in a row, each from the keyboard: Tab to Import, Return, the file's path typed,
  // Return; then the main window has the keyboard again. Each key once, to the window the window
  // manager has made active; a key that goes astray leaves a stage waiting and fails the test.
  void theKeyboardStaysWithTheManagerAfterEveryImport() {
    constexpr int kImports = 12;
    std::vector<fs::path> files;
    for (int i = 0; i < kImports; ++i) {
      const auto key = certs::RsaKey(1024);
      files.push_back(dir_ / ("import" + std::to_string(i) + ".cer"));
      certs::WriteFile(files.back(), certs::Der(certs::MakeCert(key, {"Keyboard Import " + std::to_string(i)})));
    }
    int done = 0, stage = 0, tabs = 0;
    QPointer<QWidget> tabbedFrom;
    auto since = std::chrono::steady_clock::now();
    auto next = [&](int to) {
      stage = to;
      since = std::chrono::steady_clock::now();
    };
    Driver driver([&](Driver& d) {
      if (std::chrono::steady_clock::now() - since > std::chrono::seconds(30)) {
        d.Fail(QStringLiteral("import %1: stuck at stage %2 (a key went astray?) (active window %3, modal %4)")
                   .arg(done)
                   .arg(stage)
                   .arg(QApplication::activeWindow() ? QApplication::activeWindow()->objectName() : QStringLiteral("none"))
                   .arg(QApplication::activeModalWidget() ? QApplication::activeModalWidget()->objectName()
                                                          : QStringLiteral("none")));
        return true;
      }
      CCertManagerPage* page = Page();
      if (!page) return d.Fail(QStringLiteral("the certificate page went")), true;
      auto* import = page->findChild<QPushButton*>(ControlName(control::kImport));
      switch (stage) {
        case 0:  // the manager has the keyboard: Tab until Import has the focus, then press it
          if (!MainWindowActive()) return false;
          if (QApplication::focusWidget() == import) {
            tabs = 0;
            Keys({QStringLiteral("key"), QStringLiteral("Return")});
            next(2);
          } else {
            if (++tabs > 20) return d.Fail(QStringLiteral("Tab never reached Import")), true;
            tabbedFrom = QApplication::focusWidget();
            Keys({QStringLiteral("key"), QStringLiteral("Tab")});
            next(1);
          }
          return false;
        case 1:  // the Tab moved the focus
          if (QApplication::focusWidget() != tabbedFrom) next(0);
          return false;
        case 2: {  // the import dialog has the keyboard: the path, then Return
          auto* dialog = qobject_cast<CImportDlg*>(QApplication::activeModalWidget());
          if (!dialog || !ActiveForBoth(dialog) || !dialog->pathEdit()->hasFocus()) return false;
          Keys({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("5"),
                QString::fromStdString(files[done].string())});
          Keys({QStringLiteral("key"), QStringLiteral("Return")});
          next(3);
          return false;
        }
        default:  // the dialog ended: the main window has the keyboard again
          if (QApplication::activeModalWidget() && !qobject_cast<CImportDlg*>(QApplication::activeModalWidget()) &&
              !QApplication::activeModalWidget()->inherits("QProgressDialog")) {
            return d.Fail(QStringLiteral("import %1 showed a box").arg(done)), true;
          }
          if (!MainWindowActive()) return false;
          if (++done == kImports) return true;
          next(0);
          return false;
      }
    });
    QVERIFY2(driver.Wait(kImports * 60000), qPrintable(driver.failure));
    QCOMPARE(done, kImports);
  }

  // A box shows centred over the main window and inside the screen with its frame, once the window
  // manager has framed it and made it active; Return, pressed then, answers it, and the keyboard is
  // back in the main window.
  void aBoxIsCentredOverItsWindowAndGivesTheKeyboardBack() {
    QtMessageSink sink;
    MessageSink* previous = SetMessageSink(&sink);
    QString offCentre;
    auto since = std::chrono::steady_clock::now();
    bool pressed = false;
    // The box's frame against the centre of the main window's, as far as the screen allows (a box
    // near its edge is moved inside); empty when centred.
    auto offCentreBy = [this](QWidget* box) {
      const QRect boxFrame = FrameOnScreen(box), ownerFrame = FrameOnScreen(window_);
      const QRect area = window_->screen()->availableGeometry();
      if (!area.contains(boxFrame)) return QStringLiteral("outside the screen");
      const QPoint offset = boxFrame.center() - ownerFrame.center();
      const QRect centred(ownerFrame.center() - QPoint(boxFrame.width() / 2, boxFrame.height() / 2), boxFrame.size());
      if (!area.contains(centred) || offset.manhattanLength() <= 4) return QString();
      return QStringLiteral("off centre by %1,%2 (frame %3 over %4)")
          .arg(offset.x())
          .arg(offset.y())
          .arg(Describe(boxFrame), Describe(ownerFrame));
    };
    Driver driver([&](Driver& d) {
      auto* box = qobject_cast<CMessageDlg*>(QApplication::activeModalWidget());
      const bool late = std::chrono::steady_clock::now() - since > std::chrono::seconds(20);
      if (pressed) {
        // Return went astray: the box is closed here so that the test can say so.
        if (late && box) {
          d.Fail(QStringLiteral("Return did not answer the box"));
          box->reject();
        }
        return false;
      }
      const bool ready = box && ActiveForBoth(box) && !box->windowHandle()->frameMargins().isNull();
      if (ready) offCentre = offCentreBy(box);
      if (late) {
        d.Fail(ready ? QStringLiteral("the box: %1").arg(offCentre)
                     : QStringLiteral("the box never became active for the window manager"));
        if (box) box->reject();
        return true;
      }
      if (!ready || !offCentre.isEmpty()) return false;
      Keys({QStringLiteral("key"), QStringLiteral("Return")});
      pressed = true;
      since = std::chrono::steady_clock::now();
      return false;
    });
    CMessageBoxHelper::ShowError(text::kSelectBeforeDelete, DefaultText(text::kSelectBeforeDelete));
    SetMessageSink(previous);
    driver.Stop();
    // The keyboard back first, whatever went wrong, so that a fault here fails this test alone.
    const bool back = QTest::qWaitFor([this] { return MainWindowActive(); }, 20000);
    QVERIFY2(driver.failure.isEmpty(), qPrintable(driver.failure));
    QVERIFY2(pressed, "the box closed before Return was pressed");
    QVERIFY2(back, "the main window did not get the keyboard back");
  }

  // The viewer at scale 2 fits the screen with its frame once the window manager has framed it, and
  // Escape, pressed once the window manager has made it active, closes it with the keyboard back in
  // the main window.
  void theViewerFitsTheScreenAndGivesTheKeyboardBack() {
    const auto key = certs::RsaKey(1024);
    const auto der = certs::Der(certs::MakeCert(key, {"Viewer"}));
    auto* viewer = new CCertViewer(window_, std::vector<uint8_t>(der.begin(), der.end()));
    viewer->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<CCertViewer> guard(viewer);
    viewer->show();
    QVERIFY2(QTest::qWaitFor([&] { return guard && ActiveForBoth(guard); }, 20000), "the viewer did not become active");
    QVERIFY2(QTest::qWaitFor([&] { return guard && !guard->windowHandle()->frameMargins().isNull(); }, 20000),
             "the window manager did not frame the viewer");
    // The fit that follows the frame's arrival.
    const QRect area = viewer->screen()->availableGeometry();
    QVERIFY2(QTest::qWaitFor([&] { return guard && area.contains(FrameOnScreen(guard)); }, 20000),
             qPrintable(QStringLiteral("frame %1 outside %2").arg(Describe(FrameOnScreen(viewer)), Describe(area))));
    QVERIFY2(ActiveForBoth(viewer), "the viewer lost the keyboard");
    Keys({QStringLiteral("key"), QStringLiteral("Escape")});
    QVERIFY2(QTest::qWaitFor([&] { return !guard; }, 20000), "Escape did not close the viewer");
    QVERIFY2(QTest::qWaitFor([this] { return MainWindowActive(); }, 20000), "the main window did not get the keyboard back");
  }

  // A dialog's action ends behind its busy box, and the dialog with it (as an import does). With the
  // keyboard in the manager the main window has it back; when the user turned to another program
  // while the box showed, that program keeps the keyboard and stays above the manager.
  void theKeyboardComesBackOnlyWhenItWasTheManagers_data() {
    QTest::addColumn<bool>("turnAway");
    QTest::newRow("the keyboard stays in the manager") << false;
    QTest::newRow("the user turns to another program") << true;
  }
  void theKeyboardComesBackOnlyWhenItWasTheManagers() {
    QFETCH(bool, turnAway);
    const WId other = other_ ? Output(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                                  QStringLiteral("--classname"), QStringLiteral("r7kother")})
                                   .split(QLatin1Char('\n'))
                                   .front()
                                   .toULongLong()
                             : StartOtherProgram();
    QVERIFY2(other != 0, "the other program's window did not show");
    if (!MainWindowActive()) Keys({QStringLiteral("windowactivate"), QString::number(window_->winId())});
    QVERIFY2(QTest::qWaitFor([this] { return MainWindowActive(); }, 20000), "the main window did not become active");

    QDialog dialog(window_);
    dialog.setWindowTitle(QStringLiteral("A dialog"));
    new QLineEdit(&dialog);
    dialog.show();
    QVERIFY2(QTest::qWaitFor([&] { return ActiveForBoth(&dialog); }, 20000), "the dialog did not become active");
    CPageProgress progress(&dialog, QStringLiteral("Busy"));
    auto release = std::make_shared<std::atomic<bool>>(false);
    QVERIFY(progress.Start(
        0,
        [release] {
          for (int i = 0; i < 6000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return PageOutcome{};
        },
        [&](const PageOutcome&) { dialog.accept(); }));
    QVERIFY2(QTest::qWaitFor([&] { return ActiveForBoth(progress.dialog()); }, 20000), "the busy box did not become active");
    if (turnAway) {
      Keys({QStringLiteral("windowactivate"), QString::number(other)});
      QVERIFY2(QTest::qWaitFor(
                   [&] {
                     return ActiveWindowOfTheManager() == other && !QApplication::activeWindow() &&
                            QGuiApplication::applicationState() != Qt::ApplicationActive;
                   },
                   20000),
               qPrintable(QStringLiteral("the other program did not get the keyboard (active for the window manager: %1, "
                                         "the other program %2, the busy box %3; for Qt: %4, %5)")
                              .arg(ActiveWindowOfTheManager())
                              .arg(other)
                              .arg(progress.dialog() ? progress.dialog()->winId() : 0)
                              .arg(QApplication::activeWindow() ? QApplication::activeWindow()->objectName()
                                                                : QStringLiteral("none"))
                              .arg(QGuiApplication::applicationState() == Qt::ApplicationActive
                                       ? QStringLiteral("active")
                                       : QStringLiteral("not active"))));
    }
    *release = true;
    QVERIFY2(QTest::qWaitFor([&] { return !dialog.isVisible() && !progress.running(); }, 20000), "the dialog did not end");
    if (!turnAway) {
      QVERIFY2(QTest::qWaitFor([this] { return MainWindowActive(); }, 20000), "the main window did not get the keyboard back");
      return;
    }
    // Whatever the manager does after the dialog's end has been done (its events in turn behind this
    // one's), and has reached the window manager.
    bool after = false;
    QTimer::singleShot(0, this, [&] { after = true; });
    QVERIFY(QTest::qWaitFor([&] { return after; }, 20000));
    WindowManagerCaughtUp(other);
    QCOMPARE(ActiveWindowOfTheManager(), other);
    QVERIFY(!QApplication::activeWindow());
    const std::vector<WId> stacking = Stacking();
    const auto at = [&](WId id) { return std::find(stacking.begin(), stacking.end(), id) - stacking.begin(); };
    QVERIFY2(at(window_->winId()) < at(other), "the manager was raised above the other program");
    // The user comes back: the keyboard is the manager's again.
    Keys({QStringLiteral("windowactivate"), QString::number(window_->winId())});
    QVERIFY2(QTest::qWaitFor([this] { return MainWindowActive(); }, 20000), "the main window did not take the keyboard back");
  }
};

int main(int argc, char** argv) {
  StartDesktop();
  if (g_desktop.why.empty()) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    qputenv("QT_SCALE_FACTOR", "2");
  }
  QApplication app(argc, argv);
  WindowManagerKeyboard test;
  return QTest::qExec(&test, argc, argv);
}

#include "wm_keyboard_test.moc"
