// The PIN and token pages against the real module and a personalised virtual token (one per test):
// tries counting down to the block, unblocking, changing PINs and the name, initialising the token
// behind the progress dialog, the end of the login on unplug, and the APDUs each action costs.
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <fstream>
#include <memory>

#include "main_dlg.h"
#include "manager/model/message_box.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "message_dlg.h"
#include "manager/model/text_ids.h"
#include "pages/focus_colour_edit.h"
#include "pages/page_progress.h"
#include "pages/pin_pages.h"
#include "support/test_support.h"
#include "token_window.h"
#include "manager/recording_sink.h"
#include "manager/pages/page_text.h"

using namespace r7k;
using namespace r7k::manager;

namespace {

// User PIN of each personalised token; a login with it succeeds right after Start.
constexpr const char* kUserPin = "12345678";
// SO PIN of each personalised token, entered to unblock the user PIN, change the SO PIN and
// initialise the token.
constexpr const char* kSoPin = "87654321";

// Column-0 texts of the tree's top-level items, in order, so a whole tree state such as {"Token
// not found"} compares in one go.
QStringList TopItems(QTreeWidget* tree) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(0);
  return out;
}

// Counts lines of the APDU log; the difference before and after an action is what the action cost.
// A file that cannot be opened counts as 0.
size_t LineCount(const std::filesystem::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

// Each test gets its own virtual token and window through Start, and cleanup stops them, so no PIN
// counters, names or logins carry over between tests.
class PagesOnVirtualToken : public QObject {
  Q_OBJECT
  test::ScopedRoot root_;
  test::ScopedEnv noRealDevices_{"R7K_NO_REAL_DEVICES", "1"};
  test_ui::TokenWindow fixture_;
  test::Peer* token_ = nullptr;
  CMainDlg* window_ = nullptr;
  std::filesystem::path log_;
  // Incremented by each Start, giving each token its own log file and name: the third Start writes
  // apdu-3.log and names its token "p3".
  int serial_ = 0;

  // A personalised token, the bound module and the window in `role` showing the token's tree.
  bool Start(const char* role = "Admin", std::vector<std::string> extra = {}) {
    log_ = root_.path() / ("apdu-" + std::to_string(++serial_) + ".log");
    // The log option goes in front, so a caller's extra arguments such as "--latency" follow it.
    extra.insert(extra.begin(), {"--log", log_.string()});
    const bool started = fixture_.Start("p" + std::to_string(serial_), role, extra);
    token_ = fixture_.token.get();
    window_ = fixture_.window.get();
    return started;
  }
  // True only if the token peer took the line and answered "ok".
  bool Command(const std::string& command) {
    std::string line;
    return token_->Send(command) && token_->Expect("ok", line);
  }
  // Clears the borrowed pointers with the fixture, so nothing keeps using a stopped token's
  // window.
  void Stop() {
    fixture_.Stop();
    token_ = nullptr;
    window_ = nullptr;
  }

  // Shows page `n`, fills its fields, presses OK and waits for the outcome.
  CPinPage* Run(int n, const QStringList& texts) {
    window_->ShowPage(n);
    auto* p = qobject_cast<CPinPage*>(window_->currentPage());
    // The shown page is not a PIN page: returns nullptr without pressing OK.
    if (!p) return nullptr;
    // Fields are filled in order, so `texts` must not be longer than the page's fields.
    for (int i = 0; i < texts.size(); ++i) p->fields()[i]->setText(texts[i]);
    // The page can be deleted by its own outcome (a successful unblock replaces it with
    // BlankPage), so the wait and the return go through a guard that turns null then.
    QPointer<CPinPage> guard(p);
    p->OnOk();
    // On time-out a failure is recorded and the function still returns what the guard holds.
    if (!QTest::qWaitFor([&] { return !guard || !guard->progress()->running(); }, 60000))
      QTest::qFail("the page's operation did not end", __FILE__, __LINE__);
    return guard;
  }
  std::vector<int> Login(const QString& pin) {
    test::RecordingSink sink;
    Run(page::kCertificates, {pin});
    // Ids of the messages raised while this sink lived; tests treat an empty list as a login that
    // succeeded silently.
    return sink.ids;
  }
  CK_TOKEN_INFO TokenInfo() {
    CK_TOKEN_INFO info{};
    // Asks the module directly about the slot the window works on, so the check does not depend on
    // what the window shows.
    P11()->C_GetTokenInfo(g_currentSlot.load(), &info);
    return info;
  }

 private slots:
  // Runs after every test, also a failing one, so the next Start begins on a fresh token.
  void cleanup() { Stop(); }

  void wrongUserPinsCountDownToTheBlockThenUnblock() {
    QVERIFY(Start());
    // Eight wrong PINs each report invalid, the ninth reports the last try and the tenth blocks.
    for (int i = 1; i <= 8; ++i) QCOMPARE(Login("00000000"), std::vector<int>{text::kUserPinInvalid});
    {
      test::RecordingSink sink;
      Run(page::kCertificates, {"00000000"});
      QCOMPARE(sink.ids, std::vector<int>{text::kUserPinLastTry});
      QCOMPARE(sink.texts[0], std::string(DefaultText(text::kLastChance)));
    }
    QCOMPARE(Login("00000000"), std::vector<int>{text::kUserPinBlocked});
    // Once blocked, even the right PIN is refused with the same message.
    QCOMPARE(Login(kUserPin), std::vector<int>{text::kUserPinBlocked});
    QVERIFY(!g_loggedIn);
    test::RecordingSink sink;
    // Unblocking takes the SO PIN and sets 11112222 as the new user PIN, and that one then logs
    // in.
    Run(page::kUnblockPin, {kSoPin, "11112222", "11112222"});
    QCOMPARE(sink.ids, std::vector<int>{text::kUserPinUnblocked});
    QCOMPARE(window_->currentPage()->objectName(), QStringLiteral("BlankPage"));
    QCOMPARE(Login("11112222"), std::vector<int>{});
    QVERIFY(g_loggedIn);
  }

  void changeUserPinThenOnlyTheNewOneWorks() {
    QVERIFY(Start("End User"));
    QCOMPARE(Login(kUserPin), std::vector<int>{});
    QVERIFY(g_loggedIn);
    test::RecordingSink sink;
    Run(page::kChangeUserPin, {kUserPin, "abcd1234", "abcd1234"});
    QCOMPARE(sink.ids, std::vector<int>{text::kUserPinChanged});
    // The change ended the login: "Certificates" asks for the PIN again.
    window_->ShowPage(page::kCertificates);
    QCOMPARE(window_->currentPage()->objectName(), ControlName(control::kLoginPage));
    QCOMPARE(Login(kUserPin), std::vector<int>{text::kUserPinInvalid});
    QCOMPARE(Login("abcd1234"), std::vector<int>{});
    QVERIFY(g_loggedIn);
  }

  void changeSoPinThenOnlyTheNewOneWorks() {
    QVERIFY(Start());
    test::RecordingSink sink;
    Run(page::kChangeSoPin, {kSoPin, "22223333", "22223333"});
    // The SO PIN is now 22223333, so the old one is refused here and the next line succeeds with
    // the new one.
    Run(page::kChangeSoPin, {kSoPin, "33334444", "33334444"});
    Run(page::kChangeSoPin, {"22223333", "33334444", "33334444"});
    QCOMPARE(sink.ids, (std::vector<int>{text::kSoPinChanged, text::kSoPinInvalid, text::kSoPinChanged}));
  }

  void wrongSoPinsCountDownToTheBlock() {
    QVERIFY(Start());
    test::RecordingSink sink;
    // The SO PIN follows the same count as the user PIN: eight invalid, then the last try, then
    // blocked.
    for (int i = 0; i < 10; ++i) Run(page::kChangeSoPin, {"99999999", "33334444", "33334444"});
    std::vector<int> expect(8, text::kSoPinInvalid);
    expect.push_back(text::kSoPinLastTry);
    expect.push_back(text::kSoPinBlocked);
    QCOMPARE(sink.ids, expect);
  }

  void aNewNameReachesOtherProcesses() {
    QVERIFY(Start("End User"));
    test::RecordingSink sink;
    Run(page::kChangeTokenName, {"Renamed by test"});
    QCOMPARE(sink.ids, std::vector<int>{text::kTokenNameChanged});
    CK_TOKEN_INFO info = TokenInfo();
    // The label is a fixed-width, blank-padded PKCS#11 field, so it is trimmed to its length
    // before comparing.
    QCOMPARE(TrimField(info.label, sizeof info.label), std::string("Renamed by test"));
    // The sanitizer build's module needs its runtime in the host program, which pkcs11-tool lacks.
    std::string out;
    // The check through pkcs11-tool, another process listing the slots with -L, runs only where
    // the tool exists.
    if (!test::SanitizerBuild() && test::RunCommand("command -v pkcs11-tool", out) == 0) {
      QCOMPARE(test::RunCommand("pkcs11-tool --module " + test::ModulePath().string() + " -L", out), 0);
      QVERIFY2(out.find("Renamed by test") != std::string::npos, out.c_str());
    }
  }

  void initialiseTokenBehindTheProgressDialog() {
    // The latency slows every command, so initialising outlasts the progress dialog's delay; the
    // test checks more than one second elapsed.
    QVERIFY(Start("Admin", {"--latency", "60"}));
    test::RecordingSink sink;
    window_->ShowPage(page::kInitToken);
    auto* p = qobject_cast<CPinPage*>(window_->currentPage());
    QVERIFY(p);
    const QStringList texts{kSoPin, "55556666", "55556666", "Fresh token"};
    for (int i = 0; i < texts.size(); ++i) p->fields()[i]->setText(texts[i]);
    // The window's tree keeps painting while the busy dialog shows.
    struct PaintCounter : QObject {
      int paintsWhileBusy = 0;
      // Counts tree paints only while a progress dialog is the active modal widget; returning
      // false lets each paint still reach the tree.
      bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()))
          ++paintsWhileBusy;
        return false;
      }
    } counter;
    window_->tree()->installEventFilter(&counter);
    QString dialogTitle;
    QTimer poke;
    // Every 50 ms the timer notes the busy dialog's title and asks the tree to repaint, so paints
    // can happen during the operation.
    connect(&poke, &QTimer::timeout, [&] {
      if (auto* d = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget())) dialogTitle = d->windowTitle();
      window_->tree()->update();
    });
    poke.start(50);
    QElapsedTimer clock;
    clock.start();
    QPointer<CPinPage> guard(p);
    p->OnOk();
    // Allows 120 s, twice Run's limit, because of the added latency.
    QVERIFY(QTest::qWaitFor([&] { return !guard || !guard->progress()->running(); }, 120000));
    poke.stop();
    window_->tree()->removeEventFilter(&counter);
    QVERIFY2(clock.elapsed() > 1000, "the operation outlasts the dialog's delay");
    QCOMPARE(dialogTitle, QStringLiteral("Configuration - Initialize Token:"));
    QVERIFY(counter.paintsWhileBusy > 0);
    QCOMPARE(sink.ids, std::vector<int>{text::kTokenInitialized});
    CK_TOKEN_INFO info = TokenInfo();
    QCOMPARE(TrimField(info.label, sizeof info.label), std::string("Fresh token"));
    // Initialisation set the user PIN to 55556666, and that PIN logs in.
    QCOMPARE(Login("55556666"), std::vector<int>{});
    QVERIFY(g_loggedIn);
  }

  // A removal ends the login: after unplug and re-plug "Certificates" shows the login page.
  void aRemovalEndsTheLogin() {
    QVERIFY(Start("End User"));
    QCOMPARE(Login(kUserPin), std::vector<int>{});
    QVERIFY(g_loggedIn);
    QVERIFY(Command("unplug"));
    // The removal reaches the window asynchronously, so the tree is polled for up to 15 s.
    QTRY_COMPARE_WITH_TIMEOUT(TopItems(window_->tree()), QStringList{"Token not found"}, 15000);
    QVERIFY(Command("plug"));
    // Four top-level items mean the token is shown again.
    QTRY_COMPARE_WITH_TIMEOUT(window_->tree()->topLevelItemCount(), 4, 15000);
    window_->tree()->setCurrentItem(window_->tree()->findItems("Certificates", Qt::MatchExactly).first());
    QCOMPARE(window_->currentPage()->objectName(), ControlName(control::kLoginPage));
  }

  // A removal while the login page's failure box is open changes nothing until the box closes.
  void aRemovalWaitsForTheLoginFailureBox() {
    QVERIFY(Start("End User"));
    // Real message boxes are needed, so the failure box runs its own modal loop; the previous sink
    // is put back after the box was seen.
    QtMessageSink boxes;
    MessageSink* previous = SetMessageSink(&boxes);
    window_->ShowPage(page::kCertificates);
    QPointer<CPinPage> p = qobject_cast<CPinPage*>(window_->currentPage());
    QVERIFY(p);
    p->fields()[0]->setText(QStringLiteral("00000000"));
    bool sawBox = false, unchanged = false;
    QTimer watch;
    // OnOk stays inside the box's modal loop, so the unplug is done from this timer, which acts
    // only on the first box it sees.
    connect(&watch, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || sawBox) return;
      sawBox = true;
      watch.stop();
      Command("unplug");
      // The removal reaches the window and is held there; the tree and the page stay.
      const bool held = QTest::qWaitFor([&] { return window_->heldReports() > 0; }, 15000);
      unchanged = held && window_->tree()->topLevelItemCount() == 4 && p && window_->currentPage() == p;
      // Closing the box lets OnOk return, after which the held removal is applied: the tree shows
      // "Token not found" and the page turns blank.
      box->button(QMessageBox::Ok)->click();
    });
    watch.start(20);
    p->OnOk();
    QTRY_VERIFY_WITH_TIMEOUT(sawBox, 15000);
    SetMessageSink(previous);
    QVERIFY(unchanged);
    QTRY_COMPARE_WITH_TIMEOUT(TopItems(window_->tree()), QStringList{"Token not found"}, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(window_->currentPage() && window_->currentPage()->objectName() == "BlankPage", 5000);
  }

  // What each action costs on the wire; the flows' extra session calls cost nothing.
  void apduCounts() {
    QVERIFY(Start("Admin"));
    test::RecordingSink sink;
    CK_FUNCTION_LIST* p11 = P11();
    const CK_SLOT_ID slot = g_currentSlot.load();
    // Start-up's commands are over once the window's monitor has polled twice; from then on the
    // calls below are the only ones (a late command would fail the count, never hide a cost).
    QTRY_VERIFY_WITH_TIMEOUT(window_->monitorPolls() >= 2, 10000);
    size_t mark = LineCount(log_);
    p11->C_CloseAllSessions(slot);
    CK_SESSION_HANDLE h = 0;
    QCOMPARE(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
    p11->C_Logout(h);
    p11->C_CloseSession(h);
    // Closing, opening and logging out sessions on the host side added no log line, so they cost
    // no APDU.
    QCOMPARE(LineCount(log_), mark);
    struct Step {
      const char* name;
      std::function<void()> run;
    };
    const Step steps[] = {
        {"login from the picture page", [&] { Login(kUserPin); }},
        {"change user PIN",
         [&] {
           Run(page::kChangeUserPin, {kUserPin, "abcd1234", "abcd1234"});
         }},
        {"change token name", [&] { Run(page::kChangeTokenName, {"Counted"}); }},
        {"initialise token",
         [&] {
           Run(page::kInitToken, {kSoPin, kUserPin, kUserPin, "Counted again"});
         }},
    };
    for (const auto& s : steps) {
      // Each step starts from the picture page, so switching to its own page and the action itself
      // are both counted.
      window_->ShowPage(page::kPicture);
      mark = LineCount(log_);
      s.run();
      // The counts are only printed; the test compares just the messages.
      qInfo("%s: %zu APDUs", s.name, LineCount(log_) - mark);
    }
    // The login raises no message, so four steps give three ids; the initialisation set the user
    // PIN back to kUserPin.
    QCOMPARE(sink.ids, (std::vector<int>{text::kUserPinChanged, text::kTokenNameChanged, text::kTokenInitialized}));
  }
};

// Builds the QApplication and runs every private slot; the moc include is needed because Q_OBJECT
// is declared in this .cpp.
QTEST_MAIN(PagesOnVirtualToken)
#include "pages_vtoken_test.moc"
