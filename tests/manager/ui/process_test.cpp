// The built R7KManager as processes (offscreen, the real module, an empty root): one per user, "-t",
// the lock after a crash, the running window brought to the front by a second start, "--help", and a
// start without a display.
#include <signal.h>
#include <unistd.h>

#include <QTest>

#include <filesystem>
#include <fstream>

#include "main_dlg.h"
#include "manager/model/startup.h"
#include "platform/message_bus.h"
#include "platform/named_mutex.h"
#include "support/test_support.h"

using namespace r7k;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string Manager(const char* name = "R7KManager") { return (test::BinaryDir() / name).string(); }

// Whether a child runs (not gone, not a zombie).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The names of the built manager's installation under the current root.
std::u16string InstanceName() { return manager::InstanceName(manager::ProgramFileAt(Manager()).value()); }

// Whether a manager holds the single-instance lock of this root.
bool InstanceHeld() { return platform::NamedMutex::Open(InstanceName()).first == platform::Rc::kOk; }

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

const std::vector<std::string> kEnv{"R7K_NO_REAL_DEVICES=1"};

// A command line for /bin/sh: the words quoted.
std::string Shell(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) {
    line += line.empty() ? "'" : " '";
    for (char c : w) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  return line;
}

}  // namespace

class ManagerProcesses : public QObject {
  Q_OBJECT

 private slots:
  void aSecondStartEndsAtOnceWhileTheFirstRuns() {
    test::ScopedRoot root;
    test::Peer first(Manager(), {}, kEnv);
    QVERIFY(WaitFor(InstanceHeld));
    test::Peer second(Manager(), {}, kEnv);
    QCOMPARE(second.Wait(20s), 0);
    QVERIFY(Alive(first.pid()));
    first.Kill(SIGKILL);
    first.Wait();
  }

  void dashTEndsARunningManager_data() {
    QTest::addColumn<QString>("runningAs");
    QTest::addColumn<QString>("option");
    QTest::newRow("R7KManager") << "R7KManager"
                                << "-t";
    QTest::newRow("R7K_Manager_ADMIN, -T") << "R7K_Manager_ADMIN"
                                           << "-T";
  }
  void dashTEndsARunningManager() {
    QFETCH(QString, runningAs);
    QFETCH(QString, option);
    test::ScopedRoot root;
    test::Peer running(Manager(runningAs.toUtf8().constData()), {}, kEnv);
    QVERIFY(WaitFor(InstanceHeld));
    test::Peer killer(Manager(), {"x", option.toStdString()}, kEnv);
    QCOMPARE(killer.Wait(20s), manager::kTerminatedExitCode & 0xFF);
    QCOMPARE(running.Wait(20s), 128 + SIGKILL);
  }

  // Only this installation's managers are ended: a program under a manager's name that runs another
  // program file, and the same program under another root, keep running.
  void dashTLeavesOtherInstallationsRunning() {
    test::ScopedRoot otherRoot;
    test::ScopedRoot root;  // the current root from here on
    fs::create_directories(root.path() / "a");
    fs::create_symlink("/bin/sleep", root.path() / "a" / "R7K_Manager");
    test::Peer impostor((root.path() / "a" / "R7K_Manager").string(), {"60"});
    test::Peer elsewhere(Manager(), {}, {"R7K_NO_REAL_DEVICES=1", "R7K_ROOT=" + otherRoot.path().string()});
    // Ours, under the current root: the one -t must end.
    test::Peer ours(Manager(), {}, kEnv);
    QVERIFY(WaitFor(InstanceHeld));
    {
      // The other root's manager holds its own lock there: both run at once.
      test::ScopedEnv there("R7K_ROOT", otherRoot.path().c_str());
      QVERIFY(WaitFor(InstanceHeld));
    }
    QVERIFY(WaitFor([&] { return manager::ProgramFileOf(impostor.pid()) == manager::ProgramFileAt("/bin/sleep"); }));
    test::Peer killer(Manager(), {"-t"}, kEnv);
    QCOMPARE(killer.Wait(20s), manager::kTerminatedExitCode & 0xFF);
    QCOMPARE(ours.Wait(20s), 128 + SIGKILL);
    // -t has ended its process: whatever it was going to do to the others is done.
    QVERIFY(Alive(impostor.pid()));
    QVERIFY(Alive(elsewhere.pid()));
    // A second -t finds no manager of its own any more and ends silently.
    test::Peer again(Manager(), {"-t"}, kEnv);
    QCOMPARE(again.Wait(20s), 0);
    QVERIFY(Alive(impostor.pid()));
    QVERIFY(Alive(elsewhere.pid()));
    impostor.Kill(SIGKILL);
    elsewhere.Kill(SIGKILL);
    impostor.Wait();
    elsewhere.Wait();
  }

  void dashTWithNoManagerEndsSilently() {
    test::ScopedRoot root;
    test::Peer alone(Manager(), {"-t"}, kEnv);
    QCOMPARE(alone.Wait(20s), 0);
    QVERIFY(!InstanceHeld());
  }

  void theLockGoesWithAKilledManager() {
    test::ScopedRoot root;
    test::Peer first(Manager(), {}, kEnv);
    QVERIFY(WaitFor(InstanceHeld));
    first.Kill(SIGKILL);
    first.Wait();
    QVERIFY(WaitFor([] { return !InstanceHeld(); }));
    test::Peer next(Manager(), {}, kEnv);
    QVERIFY(WaitFor(InstanceHeld));
    // The lock is the new manager's: another start ends at once, and the new one runs on.
    test::Peer probe(Manager(), {}, kEnv);
    QCOMPARE(probe.Wait(20s), 0);
    QVERIFY(Alive(next.pid()));
    next.Kill(SIGKILL);
    next.Wait();
  }

  // The usage on standard output and status 0, without a window (the offscreen platform would let a
  // window run until the time-out) and without a display.
  void helpPrintsTheUsage_data() {
    QTest::addColumn<QString>("option");
    QTest::addColumn<QString>("display");
    QTest::newRow("--help, offscreen") << "--help" << "QT_QPA_PLATFORM=offscreen";
    QTest::newRow("-h, no display") << "-h" << "";
  }
  void helpPrintsTheUsage() {
    QFETCH(QString, option);
    QFETCH(QString, display);
    test::ScopedRoot root;
    std::string out;
    std::vector<std::string> words{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                   "R7K_NO_REAL_DEVICES=1"};
    if (!display.isEmpty()) words.push_back(display.toStdString());
    words.push_back(Manager());
    words.push_back(option.toStdString());
    const int rc = test::RunCommand(Shell(words) + " 2>/dev/null", out, 20s);
    QCOMPARE(rc, 0);
    QVERIFY2(out.rfind("Usage: R7KManager [-t]\n", 0) == 0, out.c_str());
    QVERIFY2(out.find("  -t ") != std::string::npos && out.find("--help") != std::string::npos, out.c_str());
    QVERIFY(!InstanceHeld());
  }

  // No display, or a platform that does not start: one line on standard error and status 1, Qt's
  // abort never reached.
  void withoutADisplayItSaysSoAndEnds_data() {
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QString>("said");
    QTest::newRow("nothing set") << QStringList{} << "no display";
    QTest::newRow("a display that is not there")
        << QStringList{"QT_QPA_PLATFORM=xcb", "DISPLAY=:64999"} << "cannot show a window: could not connect to display";
    QTest::newRow("a platform plug-in that is not there")
        << QStringList{"QT_QPA_PLATFORM=no-such-platform"} << "cannot show a window: Could not find the Qt platform";
  }
  void withoutADisplayItSaysSoAndEnds() {
    QFETCH(QStringList, env);
    QFETCH(QString, said);
    test::ScopedRoot root;
    std::vector<std::string> words{"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                   "R7K_NO_REAL_DEVICES=1"};
    for (const QString& e : env) words.push_back(e.toStdString());
    words.push_back(Manager());
    std::string err;
    // Standard error alone (standard output goes).
    const int rc = test::RunCommand("{ " + Shell(words) + " 2>&1 >/dev/null; }", err, 20s);
    QCOMPARE(rc, 1);
    QVERIFY2(err.rfind("R7KManager: ", 0) == 0 && err.find('\n') == err.size() - 1, err.c_str());
    QVERIFY2(err.find(said.toStdString()) != std::string::npos, err.c_str());
    QVERIFY(!InstanceHeld());
  }

  // This process plays the running manager: it holds the lock and listens on the bus.
  void aSecondStartBringsTheRunningWindowToTheFront() {
    test::ScopedRoot root;
    auto [rc, lock] = platform::NamedMutex::Create(InstanceName(), false);
    QCOMPARE(int(rc), int(platform::Rc::kOk));
    manager::CMainDlg window(QStringLiteral("End User"), platform::RegisterWindowMessage(InstanceName()));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.hide();
    QVERIFY(!window.isVisible());
    test::Peer second(Manager(), {}, kEnv);
    QCOMPARE(second.Wait(20s), 0);
    QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), 10000);
    window.showMinimized();
    test::Peer third(Manager(), {}, kEnv);
    QCOMPARE(third.Wait(20s), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!window.isMinimized(), 10000);
    window.close();
  }
};

QTEST_MAIN(ManagerProcesses)
#include "process_test.moc"
