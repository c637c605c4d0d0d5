// The real plug-in in a process that runs Qt itself: a QApplication host gets the dialogs on its
// GUI thread; a QCoreApplication host gets "cancelled".
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "csp/pin_verdict.h"
#include "csp/ui_loader.h"

using namespace r7k;

namespace {

std::atomic<bool> g_wrongThread{false};
std::thread::id g_caller;

void CheckPin(void*, const r7k_ui_event* event, r7k_ui_verdict* verdict) {
  if (std::this_thread::get_id() != g_caller) g_wrongThread = true;  // answered on the calling thread
  const std::u16string pin(reinterpret_cast<const char16_t*>(event->pin.text), event->pin.length);
  if (pin == u"2468") {
    *verdict = MakeVerdict(event->kind, true, nullptr, 0);
    return;
  }
  const LoginFailure f = ClassifyLoginFailure(CKR_PIN_INCORRECT, 2, false, true);
  *verdict = MakeVerdict(event->kind, false, &f, 2);
}

int Prompt() {
  g_caller = std::this_thread::get_id();
  r7k_ui_pin_prompt prompt{sizeof prompt, R7K_UI_ROAD_PLAIN, 4, 12, 0, 1, 0};
  return CUiPlugin::Instance().VerifyPin(prompt, CheckPin, nullptr);
}

QWidget* ShownDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->findChild<QLineEdit*>(QStringLiteral("id1000"))) return w;
  return nullptr;
}

void TypeAndLogin(QWidget* dialog, const char* pin) {
  auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("id1000"));
  QTest::keyClicks(edit, QString::fromLatin1(pin));
  QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("id2000")), Qt::LeftButton);
}

// Answers from a timer, because the dialog runs a modal loop nested in the test's own waits:
// acknowledges message boxes and types the next PIN into the dialog.
class Driver : public QObject {
 public:
  explicit Driver(std::vector<const char*> pins) : m_pins(std::move(pins)) {
    connect(&m_timer, &QTimer::timeout, this, [this] { Tick(); });
    m_timer.start(50);
  }
  QStringList messages;
  QThread* dialogThread = nullptr;

 private:
  void Tick() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        messages << box->text();
        QTimer::singleShot(0, box, [box] { box->accept(); });
        return;
      }
    }
    QWidget* d = ShownDialog();
    if (!d || m_pins.empty() || !d->isEnabled()) return;
    auto* edit = d->findChild<QLineEdit*>(QStringLiteral("id1000"));
    if (!edit->text().isEmpty()) return;
    dialogThread = d->thread();
    const char* pin = m_pins.front();
    m_pins.erase(m_pins.begin());
    // Posted, so that this tick ends before the click opens any nested loop.
    QTimer::singleShot(0, d, [d, pin] { TypeAndLogin(d, pin); });
  }
  std::vector<const char*> m_pins;
  QTimer m_timer;
};

}  // namespace

class QtHost : public QObject {
  Q_OBJECT
 private slots:
  void workerThreadPromptShowsOnTheGuiThread() {
    Driver driver({"1111", "2468"});  // a wrong PIN first: the dialog stays up
    auto result = std::async(std::launch::async, Prompt);
    QTRY_VERIFY_WITH_TIMEOUT(result.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 20000);
    QCOMPARE(result.get(), R7K_UI_OK);
    QVERIFY(!g_wrongThread);
    QCOMPARE(driver.dialogThread, QApplication::instance()->thread());
    QCOMPARE(driver.messages, QStringList{QStringLiteral("User Pin is Wrong! Retry times : 2")});
  }

  void promptOnTheGuiThreadRunsANestedModalLoop() {
    Driver driver({"2468"});
    QCOMPARE(Prompt(), R7K_UI_OK);
    QVERIFY(!g_wrongThread);
  }

  void blockedGuiThreadGetsCancelledAfterTheStartTimeOut() {
    qputenv("R7K_UI_START_TIMEOUT_MS", "400");
    const auto start = std::chrono::steady_clock::now();
    int result = 0;
    std::thread worker([&] { result = Prompt(); });
    worker.join();  // the GUI thread waits for the call: it cannot take the dialog
    const auto waited = std::chrono::steady_clock::now() - start;
    QCOMPARE(result, R7K_UI_CANCEL);
    QVERIFY(waited >= std::chrono::milliseconds(350));
    QVERIFY(waited < std::chrono::seconds(5));
    QTest::qWait(100);  // the abandoned task comes up now and shows nothing
    QVERIFY(ShownDialog() == nullptr);
    qunsetenv("R7K_UI_START_TIMEOUT_MS");
  }

  void coreApplicationHostIsCancelled() {
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QApplication::applicationFilePath(), {QStringLiteral("--core-host")});
    QVERIFY(child.waitForFinished(20000));
    const QString out = QString::fromUtf8(child.readAll());
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(out.contains(QStringLiteral("verify 2")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("no widgets")), qPrintable(out));
  }
};

int main(int argc, char** argv) {
  setenv("R7K_NO_REAL_DEVICES", "1", 1);
  if (argc > 1 && std::strcmp(argv[1], "--core-host") == 0) {
    QCoreApplication app(argc, argv);
    std::printf("verify %d\n", Prompt());
    std::fflush(stdout);
    return 0;
  }
  QApplication app(argc, argv);
  QtHost test;
  return QTest::qExec(&test, argc, argv);
}

#include "qt_host_test.moc"
