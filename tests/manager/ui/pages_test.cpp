// The PIN and token pages, the options page and the information pages against the scripted module,
// offscreen: the ready logic, the field limits and colours, the keyboard ring, Enter and Cancel, the
// progress helper, the end of the login after each PIN flow, the stored address and the lists.
#include <QApplication>
#include <QCheckBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QTableWidget>
#include <QElapsedTimer>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "fake_binding.h"
#include "main_dlg.h"
#include "manager/model/message_box.h"
#include "manager/model/options_store.h"
#include "manager/model/text_ids.h"
#include "manager/model/slot_token.h"
#include "pages/focus_colour_edit.h"
#include "pages/info_pages.h"
#include "pages/options_page.h"
#include "pages/page_progress.h"
#include "pages/pin_pages.h"
#include "platform/os_facts.h"
#include "platform/registry.h"
#include "platform/root.h"
#include "manager/recording_sink.h"
#include "manager/pages/page_text.h"

using namespace r7k;
using namespace r7k::manager;

namespace {

// A window bound to the scripted module with one token in slot 1.
// The columns of `list` narrower than their widest item (which they would elide).
QStringList NarrowColumns(QTableWidget* list) {
  // Reports each column that is narrower than the widest size hint among its items, as "name
  // column c: width < needed". An empty list means no column would elide. For example, a column
  // 120 wide whose widest item hints 134 is reported as "... column 1: 120 < 134". Because
  // `needed` starts at 0, a list with no rows never reports a column.
  QStringList narrow;
  for (int c = 0; c < list->columnCount(); ++c) {
    int needed = 0;
    for (int r = 0; r < list->rowCount(); ++r)
      needed =
          std::max(needed, static_cast<QAbstractItemView*>(list)->sizeHintForIndex(list->model()->index(r, c)).width());
    if (list->columnWidth(c) < needed)
      narrow << QStringLiteral("%1 column %2: %3 < %4")
                    .arg(list->objectName())
                    .arg(c)
                    .arg(list->columnWidth(c))
                    .arg(needed);
  }
  return narrow;
}

// Builds the scripted module's slots before binding it, and creates the main window only after the
// binding, so the window starts against a module that already has slot 1. When `token` is false,
// slot 1 has no token. The "Fake label" given here is the name that the token-name and slot-info
// checks expect.
struct Fixture {
  explicit Fixture(const char* role = "Admin", bool token = true) {
    binding.fake->SetSlots({{1, token, "Fake label"}});
    // The result is kept, not asserted, so each test can decide; readyLogic checks it.
    bound = binding.Bind();
    window = std::make_unique<CMainDlg>(QString::fromLatin1(role));
    window->show();
    // Activating the window lets the focus tests later wait for it to be the active window.
    window->activateWindow();
    // The window shows its default page once its events run; pages come after it.
    if (!QTest::qWaitFor([] { return g_defaultPageShown; }, 5000))
      QTest::qFail("the default page never showed", __FILE__, __LINE__);
  }
  // qobject_cast gives null when the page now shown is not a `Page`, so a wrong page fails the
  // QVERIFY that follows instead of being used. Show<QWidget> reads any page, whatever its kind.
  template <typename Page>
  Page* Show(int n) {
    window->ShowPage(n);
    return qobject_cast<Page*>(window->currentPage());
  }
  // Members are destroyed in reverse order, so the window goes first and the binding it used goes
  // last.
  test::FakeBinding binding;
  bool bound = false;
  std::unique_ptr<CMainDlg> window;
};

// A missing widget gives "(none)", so a failed comparison prints a readable name instead of
// dereferencing null.
QString Name(QWidget* w) { return w ? w->objectName() : QStringLiteral("(none)"); }

// The background an edit shows in `look` under the application's theme.
QColor Look(EditLook look) { return EditLookColours(QApplication::palette(), look).base; }

// The QPointer turns null if the page is deleted while waiting, and a deleted page counts as idle.
// Returns false if the page is still busy after 10 s.
bool WaitIdle(CPinPage* page) {
  QPointer<CPinPage> guard(page);
  return QTest::qWaitFor([&] { return !guard || !guard->progress()->running(); }, 10000);
}

}  // namespace

// root_ lives as long as the test object; tests that need a fresh store (the options tests) make a
// nested ScopedRoot of their own.
class Pages : public QObject {
  Q_OBJECT
  test::ScopedRoot root_;

 private slots:
  // The rows set the length rules. The login needs 8 characters, so 7 is not ready. The PIN pages
  // need an old PIN of at least 8 and new and confirm fields of equal length, and 12 is accepted.
  // Initialising also needs a non-empty name in the fourth field, and the name page needs at least
  // one character.
  void readyLogic_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<bool>("ok");
    QTest::newRow("login 7") << page::kCertificates << QStringList{"1234567"} << false;
    QTest::newRow("login 8") << page::kCertificates << QStringList{"12345678"} << true;
    QTest::newRow("user 8 8 8") << page::kChangeUserPin << QStringList{"12345678", "abcdefgh", "abcdefgh"} << true;
    QTest::newRow("user old 7") << page::kChangeUserPin << QStringList{"1234567", "abcdefgh", "abcdefgh"} << false;
    QTest::newRow("user lengths differ") << page::kChangeUserPin << QStringList{"12345678", "abcdefgh", "abcdefghi"}
                                         << false;
    // Same lengths, different texts: ready (the mismatch is OK's to report).
    QTest::newRow("user same length") << page::kChangeUserPin << QStringList{"12345678", "abcdefgh", "abcdefgX"}
                                      << true;
    QTest::newRow("SO 12") << page::kChangeSoPin << QStringList{"123456789012", "abcdefghijkl", "abcdefghijkl"} << true;
    QTest::newRow("unblock new 7") << page::kUnblockPin << QStringList{"12345678", "abcdefg", "abcdefg"} << false;
    QTest::newRow("init with name") << page::kInitToken << QStringList{"12345678", "abcdefgh", "abcdefgh", "n"} << true;
    QTest::newRow("init without name") << page::kInitToken << QStringList{"12345678", "abcdefgh", "abcdefgh", ""}
                                       << false;
    QTest::newRow("name empty") << page::kChangeTokenName << QStringList{""} << false;
    QTest::newRow("name one") << page::kChangeTokenName << QStringList{"x"} << true;
  }
  void readyLogic() {
    QFETCH(int, page);
    QFETCH(QStringList, texts);
    QFETCH(bool, ok);
    Fixture f;
    QVERIFY(f.bound);
    auto* p = f.Show<CPinPage>(page);
    QVERIFY(p);
    // Texts fill the fields in order; each row gives at most as many texts as its page has fields.
    for (int i = 0; i < texts.size(); ++i) p->fields()[i]->setText(texts[i]);
    QCOMPARE(p->okButton()->isEnabled(), ok);
    QCOMPARE(p->ready(), ok);
    QVERIFY(p->cancelButton()->isEnabled());
    // OK does nothing while the page is not ready.
    test::RecordingSink sink;
    // The log size is taken before OK, so CallsSince counts only calls that OK itself would make.
    const size_t before = f.binding.fake->Log().size();
    // Only rows that are not ready press OK; a ready row would start a real flow against the
    // module.
    if (!ok) {
      p->OnOk();
      // The wait covers the case where OK started an action despite the page not being ready; the
      // checks then see its calls.
      QVERIFY(WaitIdle(p));
      QCOMPARE(f.binding.CallsSince(before), std::vector<std::string>{});
      QVERIFY(sink.shown.empty());
    }
  }

  // The PIN fields keep 12 of 13 typed characters and the name keeps 32 of 33; the PINs are masked
  // and the name is not.
  void fieldsTakeTheirLimitsAndHidePins() {
    Fixture f;
    auto* init = f.Show<CPinPage>(page::kInitToken);
    QVERIFY(init);
    QTest::keyClicks(init->fields()[0], "1234567890123");
    QCOMPARE(init->fields()[0]->text(), QStringLiteral("123456789012"));
    QCOMPARE(init->fields()[0]->echoMode(), QLineEdit::Password);
    QTest::keyClicks(init->fields()[3], QString(33, 'n'));
    QCOMPARE(init->fields()[3]->text().size(), 32);
    QCOMPARE(init->fields()[3]->echoMode(), QLineEdit::Normal);
    // No validator: an accented letter is taken by the field and refused by OK.
    init->fields()[1]->insert(QStringLiteral("\u00e9"));
    QCOMPARE(init->fields()[1]->text(), QStringLiteral("\u00e9"));
  }

  // Colours come from EditLookColours over the application palette, so the expected values follow
  // the theme instead of fixed numbers.
  void focusColoursFollowTheFocus() {
    Fixture f;
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    auto* p = f.Show<CPinPage>(page::kChangeUserPin);
    // Focus reaches the first field only after the page's events run, hence the wait.
    QTRY_VERIFY_WITH_TIMEOUT(p->fields()[0]->hasFocus(), 5000);
    QCOMPARE(p->fields()[0]->colour(), Look(EditLook::Focus));
    QCOMPARE(p->fields()[1]->colour(), Look(EditLook::Rest));
    QTest::keyClick(p->fields()[0], Qt::Key_Tab);
    QVERIFY(p->fields()[1]->hasFocus());
    QCOMPARE(p->fields()[0]->colour(), Look(EditLook::Rest));
    QCOMPARE(p->fields()[1]->colour(), Look(EditLook::Focus));
  }

  // Keys are stored as ints and cast back to Qt::Key when sent. Down moves like Tab. On a page
  // that is not ready, the disabled OK is skipped: three Downs from the old PIN go new, confirm,
  // Cancel. Four Tabs go one step further, to the tree. When ready, OK sits before Cancel, so each
  // count is one Tab longer.
  void keyboardRing_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("focused");
    using K = QList<int>;
    QTest::newRow("tab through the fields")
        << page::kChangeUserPin << false << K{Qt::Key_Tab, Qt::Key_Tab} << "ConfirmUserPin";
    QTest::newRow("then Cancel") << page::kChangeUserPin << false << K{Qt::Key_Down, Qt::Key_Down, Qt::Key_Down}
                                 << ControlName(control::kCancel);
    // The screen's order: the fields, OK (while ready), Cancel; then out to the tree and back in.
    const QString tree = ControlName(control::kMainTree);
    QTest::newRow("not ready: after Cancel the tree")
        << page::kChangeUserPin << false << K{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab} << tree;
    QTest::newRow("ready: OK before Cancel")
        << page::kChangeUserPin << true << K{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab} << ControlName(control::kOk);
    QTest::newRow("ready: then Cancel") << page::kChangeUserPin << true
                                        << K{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab}
                                        << ControlName(control::kCancel);
    QTest::newRow("ready: after Cancel the tree")
        << page::kChangeUserPin << true << K{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab} << tree;
    QTest::newRow("from the tree Tab enters the page again")
        << page::kChangeUserPin << false << K{Qt::Key_Backtab, Qt::Key_Tab} << "OldUserPin";
    QTest::newRow("up from the first: the tree") << page::kChangeSoPin << true << K{Qt::Key_Up} << tree;
    QTest::newRow("backtab from the first: the tree") << page::kUnblockPin << false << K{Qt::Key_Backtab} << tree;
    QTest::newRow("backtab from the tree: Cancel")
        << page::kUnblockPin << false << K{Qt::Key_Backtab, Qt::Key_Backtab} << ControlName(control::kCancel);
    QTest::newRow("login: field, Login, Cancel")
        << page::kCertificates << true << K{Qt::Key_Tab, Qt::Key_Tab} << ControlName(control::kCancel);
    QTest::newRow("init: the name follows the PINs")
        << page::kInitToken << false << K{Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Tab} << "TokenName";
  }
  // Ready rows put "12345678" in every field, which satisfies the login and change-PIN pages used
  // with them.
  void keyboardRing() {
    QFETCH(int, page);
    QFETCH(bool, ready);
    QFETCH(QList<int>, keys);
    QFETCH(QString, focused);
    Fixture f;
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    auto* p = f.Show<CPinPage>(page);
    if (ready) {
      for (auto* field : p->fields()) field->setText(QStringLiteral("12345678"));
      QVERIFY(p->ready());
    }
    QTRY_VERIFY_WITH_TIMEOUT(p->fields()[0]->hasFocus(), 5000);
    // Each key goes to whatever holds focus at that moment, so the keys walk the ring from the
    // last position.
    for (int key : keys) QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    QCOMPARE(Name(QApplication::focusWidget()), focused);
    // Leaving the page for the tree must not change or close the page.
    QCOMPARE(f.window->currentPage(), p);
  }

  // Return in the login field logs in. The second recorded argument of C_Login is the typed PIN,
  // and the window stays open.
  void enterInTheLoginFieldLogsIn() {
    Fixture f;
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    auto* p = f.Show<CPinPage>(page::kCertificates);
    QCOMPARE(p->objectName(), ControlName(control::kLoginPage));
    QTest::keyClicks(p->fields()[0], "12345678");
    QTest::keyClick(p->fields()[0], Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(g_loggedIn, 5000);
    QVERIFY(g_loginSession != 0);
    QCOMPARE(f.binding.fake->LastArguments("C_Login").at(1), std::string("12345678"));
    QVERIFY(f.window->isVisible());
  }

  // Enter in a field acts as OK; Escape is Cancel: the page closes and the tree has the keys again.
  void enterActsAsOkAndEscapeAsCancel() {
    Fixture f;
    test::RecordingSink sink;
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    auto* p = f.Show<CPinPage>(page::kChangeSoPin);
    p->fields()[0]->setText(QStringLiteral("12345678"));
    p->fields()[1]->setText(QStringLiteral("abcdefgh"));
    p->fields()[2]->setText(QStringLiteral("abcdefgX"));
    // Key_Enter, the keypad key, acts as OK here, as Return does in the login test. New and
    // confirm have the same length but differ, so the page is ready and OK reports kSoPinMismatch.
    QTest::keyClick(p->fields()[2], Qt::Key_Enter);
    QVERIFY(WaitIdle(p));
    QCOMPARE(sink.ids, std::vector<int>{text::kSoPinMismatch});
    QCOMPARE(f.window->currentPage(), p);
    // Escape goes to the field, yet it closes the page and hands focus to the tree.
    QTest::keyClick(p->fields()[2], Qt::Key_Escape);
    QCOMPARE(Name(f.window->currentPage()), QStringLiteral("BlankPage"));
    QVERIFY(f.window->isVisible());
    QCOMPARE(QApplication::focusWidget(), f.window->tree());
  }

  // The login is scripted to fail with a wrong PIN while the module reports its last try. The
  // message shown carries the last-chance default text, not the text of kUserPinLastTry.
  void theLastUserTryShowsTheWarning() {
    Fixture f;
    test::RecordingSink sink;
    f.binding.fake->Script("C_Login", CKR_PIN_INCORRECT);
    f.binding.fake->SetTriesLeft(10, 1);
    auto* p = f.Show<CPinPage>(page::kCertificates);
    p->fields()[0]->setText(QStringLiteral("12345678"));
    p->OnOk();
    QVERIFY(WaitIdle(p));
    QCOMPARE(sink.ids, std::vector<int>{text::kUserPinLastTry});
    QCOMPARE(sink.shown[0].text, std::string(DefaultText(text::kLastChance)));
    // Retry: the field is cleared and the page stays.
    QCOMPARE(f.window->currentPage(), p);
    QVERIFY(p->fields()[0]->text().isEmpty());
    QVERIFY(!g_loggedIn);
  }

  // Cancel clears every field before leaving. The page is deleted later, not during the click,
  // which is why the guard is polled.
  void cancelShowsThePicture() {
    Fixture f;
    auto* p = f.Show<CPinPage>(page::kChangeUserPin);
    for (auto* field : p->fields()) field->setText(QStringLiteral("12345678"));
    QPointer<CPinPage> guard(p);
    p->cancelButton()->click();
    for (auto* field : p->fields()) QVERIFY(field->text().isEmpty());
    QCOMPARE(Name(f.window->currentPage()), QStringLiteral("BlankPage"));
    QTRY_VERIFY_WITH_TIMEOUT(!guard, 5000);
  }

  // With Cancel focused, a click on OK behaves as Cancel even for a refused name, and no message
  // is shown.
  void aBadNameWithCancelFocusedActsAsCancel() {
    Fixture f;
    test::RecordingSink sink;
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    auto* p = f.Show<CChangeTokenNamePage>(page::kChangeTokenName);
    QCOMPARE(p->currentName(), QStringLiteral("Fake label"));
    p->fields()[0]->setText(QStringLiteral("caf\u00e9"));
    p->cancelButton()->setFocus();
    QVERIFY(p->cancelButton()->hasFocus());
    p->okButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(Name(f.window->currentPage()), QStringLiteral("BlankPage"), 5000);
    QVERIFY(sink.shown.empty());
    // Elsewhere the same name is refused with text::kBadKeyboardInput and the page stays.
    p = f.Show<CChangeTokenNamePage>(page::kChangeTokenName);
    p->fields()[0]->setText(QStringLiteral("caf\u00e9"));
    p->fields()[0]->setFocus();
    p->okButton()->click();
    QVERIFY(WaitIdle(p));
    QCOMPARE(sink.ids, std::vector<int>{text::kBadKeyboardInput});
    QCOMPARE(f.window->currentPage(), p);
    // The refused name never reaches the module.
    QCOMPARE(f.binding.fake->Calls("SetTokenLabel"), 0);
  }

  // After a rename, the shown name and the slot-1 entry in CSlotTokenMap take the new label. The
  // edit is emptied, and an empty name leaves OK disabled, as the "name empty" row shows.
  void aNewNameIsShownAndTheEditCleared() {
    Fixture f;
    test::RecordingSink sink;
    auto* p = f.Show<CChangeTokenNamePage>(page::kChangeTokenName);
    p->fields()[0]->setText(QStringLiteral("Renamed"));
    p->OnOk();
    QVERIFY(WaitIdle(p));
    QCOMPARE(sink.ids, std::vector<int>{text::kTokenNameChanged});
    QCOMPARE(p->currentName(), QStringLiteral("Renamed"));
    QVERIFY(p->fields()[0]->text().isEmpty());
    QVERIFY(!p->okButton()->isEnabled());
    QCOMPARE(CSlotTokenMap::Instance().Find(1)->label, std::string("Renamed"));
  }

  // Every flow that closes the slot's sessions or logs it out ends the manager's login, whether it
  // succeeds or fails: "Certificates" then shows the login page.
  void eachPinFlowEndsTheLogin_data() {
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("failing");
    // Two rows per PIN page: an empty `failing` scripts no failure, and "C_Login" makes the flow's
    // login fail.
    for (int n : {page::kChangeUserPin, page::kChangeSoPin, page::kInitToken, page::kUnblockPin}) {
      QTest::newRow(qPrintable(QString("page %1 succeeds").arg(n))) << n << QString();
      QTest::newRow(qPrintable(QString("page %1 fails").arg(n))) << n << QStringLiteral("C_Login");
    }
  }
  void eachPinFlowEndsTheLogin() {
    QFETCH(int, page);
    QFETCH(QString, failing);
    Fixture f;
    test::RecordingSink sink;
    auto* login = f.Show<CPinPage>(page::kCertificates);
    login->fields()[0]->setText(QStringLiteral("12345678"));
    // Logging in first gives the flow a login to end.
    login->OnOk();
    QTRY_VERIFY_WITH_TIMEOUT(g_loggedIn, 5000);
    QVERIFY(!f.window->currentPage());  // the certificate page is not part of this build
    // The next C_Login call (the flow's own) fails.
    if (!failing.isEmpty()) f.binding.fake->Script(failing.toStdString(), CKR_PIN_INCORRECT, 2);
    auto* p = f.Show<CPinPage>(page);
    // Only the initialise page has a fourth field, the name; every other field gets the same
    // 8-character PIN, so each page is ready.
    for (size_t i = 0; i < p->fields().size(); ++i) p->fields()[i]->setText(i == 3 ? "name" : "12345678");
    QVERIFY(p->ready());
    p->OnOk();
    QVERIFY(WaitIdle(p));
    // Exactly one message is expected, whether the flow succeeds or fails.
    QCOMPARE(sink.shown.size(), size_t{1});
    QVERIFY(!g_loggedIn);
    // The stored session handle is reset to 0 along with the logged-in flag.
    QCOMPARE(g_loginSession, CK_SESSION_HANDLE{0});
    if (page == page::kChangeSoPin) {
      // No close-all on this page: the login session is closed on its own.
      const auto log = f.binding.CallsSince(0);
      // The last module call of the whole log is the single close of the login session.
      QCOMPARE(QString::fromStdString(log.back()), QStringLiteral("C_CloseSession"));
    }
    // With no login left, Certificates again shows the login page.
    QCOMPARE(Name(f.Show<QWidget>(page::kCertificates)), ControlName(control::kLoginPage));
  }

  // Start takes an action that runs off the event loop and a callback for its outcome. The action
  // polls `release` every 10 ms for at most 2000 rounds, which is 20 s. The flag is held in a
  // shared_ptr captured by value, so the action can still read it if it outlives this scope.
  void progressShowsABusyDialogAfterTheDelay() {
    Fixture f;
    auto* p = f.Show<CPinPage>(page::kInitToken);
    QVERIFY(p);
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(50);
    bool done = false;
    PageOutcome outcome;
    outcome.login = LoginState{true, 42};
    // The action runs until the test has seen the dialog (or gives up after 20 s).
    auto release = std::make_shared<std::atomic<bool>>(false);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(p->progress()->Start(
        1,
        [outcome, release] {
          for (int i = 0; i < 2000 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return outcome;
        },
        [&](const PageOutcome&) { done = true; }));
    // A second Start while one runs is refused and returns false.
    QVERIFY(!p->progress()->Start(
        1, [] { return PageOutcome{}; }, nullptr));  // one at a time
    // While the action runs, the wait cursor is set and the page is disabled.
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    QVERIFY(!p->isEnabled());
    // The dialog appears, and not before the delay: a busy machine makes a timer late, never more
    // than a twentieth early (Qt's coarse timers).
    QVERIFY(QTest::qWaitFor([&] { return p->progress()->dialog() != nullptr; }, 10000));
    // The 5% margin allows for coarse timers: a delay of 500 ms would accept 475 ms and more.
    QVERIFY(clock.elapsed() >= kProgressDelay.count() * 95 / 100);
    QProgressDialog* dialog = p->progress()->dialog();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Configuration - Initialize Token:"));
    QVERIFY(dialog->isModal());
    // A QProgressDialog whose maximum is 0 shows a busy indicator instead of a percentage; having
    // no buttons, it cannot be cancelled.
    QCOMPARE(dialog->maximum(), 0);
    QVERIFY(dialog->findChildren<QPushButton*>().isEmpty());
    QCOMPARE(QApplication::activeModalWidget(), dialog);
    *release = true;
    QTRY_VERIFY_WITH_TIMEOUT(done, 5000);
    // When the callback has run, the dialog, the override cursor and the disabled state are all
    // undone.
    QVERIFY(!p->progress()->dialog());
    QVERIFY(!QApplication::overrideCursor());
    QVERIFY(p->isEnabled());
    // The window went on with its events meanwhile (a 50 ms ticker over at least the delay).
    QVERIFY(ticks >= 3);
    // The page applies the login itself; nothing here did.
    QVERIFY(!g_loggedIn);
  }

  // Deleting the page while its action sleeps waits for the action to finish. The page's callback
  // is then not run, yet the outcome's login still reaches the globals: logged in, with session
  // 42. The cursor is restored.
  void anOutcomeOutlivesItsPage() {
    Fixture f;
    auto* p = f.Show<CPinPage>(page::kChangeUserPin);
    PageOutcome outcome;
    outcome.login = LoginState{true, 42};
    bool applied = false;
    QVERIFY(p->progress()->Start(
        1,
        [outcome] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          return outcome;
        },
        [&](const PageOutcome&) { applied = true; }));
    delete p;  // waits for the action
    QVERIFY(!applied);
    QVERIFY(g_loggedIn);
    QCOMPARE(g_loginSession, CK_SESSION_HANDLE{42});
    QVERIFY(!QApplication::overrideCursor());
  }

  // A fresh root means no address is stored. The check box enables the edit and OK and switches
  // the edit between the Greyed and Focus looks.
  void optionsWithoutAnAddress() {
    test::ScopedRoot root;
    Fixture f;
    test::RecordingSink sink;
    auto* p = f.Show<COptionsPage>(page::kOptions);
    QVERIFY(p);
    QVERIFY(!p->checkBox()->isChecked());
    QVERIFY(!p->addressEdit()->isEnabled());
    QVERIFY(!p->okButton()->isEnabled());
    QCOMPARE(p->addressEdit()->colour(), Look(EditLook::Greyed));
    p->checkBox()->click();
    QVERIFY(p->addressEdit()->isEnabled());
    QVERIFY(p->okButton()->isEnabled());
    QCOMPARE(p->addressEdit()->colour(), Look(EditLook::Focus));
    p->checkBox()->click();
    QVERIFY(!p->addressEdit()->isEnabled());
    QCOMPARE(p->addressEdit()->colour(), Look(EditLook::Greyed));
    p->checkBox()->click();
    // 50 characters are typed and 49 kept.
    QTest::keyClicks(p->addressEdit(), QString(50, 'w'));
    QCOMPARE(p->addressEdit()->text().size(), 49);
    // A non-ASCII address is refused with kBadKeyboardInput; nothing is stored and the page stays.
    p->addressEdit()->setText(QStringLiteral("caf\u00e9.example"));
    p->okButton()->click();
    QCOMPARE(sink.ids, std::vector<int>{text::kBadKeyboardInput});
    QCOMPARE(f.window->currentPage(), p);
    QVERIFY(!ReadWebsite());
    p->addressEdit()->setText(QStringLiteral("www.example.org"));
    // Enter in the address is OK.
    p->addressEdit()->setFocus();
    QTest::keyClick(p->addressEdit(), Qt::Key_Return);
    QCOMPARE(Name(f.window->currentPage()), QStringLiteral("BlankPage"));
    QCOMPARE(ReadWebsite(), std::u16string(u"www.example.org"));
  }

  // The value "x" is written before the window exists, so the page opens with the box checked and
  // "x" in the edit.
  void optionsWithAStoredAddress() {
    test::ScopedRoot root;
    auto [rc, key] = platform::RegistryKey::Create(platform::Hive::LocalMachine, u"SOFTWARE\\Halvorn\\Brisca R7K");
    QCOMPARE(rc, platform::kOk);
    key.SetString(u"http", u"x");
    Fixture f;
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    auto* p = f.Show<COptionsPage>(page::kOptions);
    QVERIFY(p->checkBox()->isChecked());
    QCOMPARE(p->addressEdit()->text(), QStringLiteral("x"));
    QVERIFY(p->okButton()->isEnabled());
    QVERIFY(p->addressPresent());
    QTRY_VERIFY_WITH_TIMEOUT(p->addressEdit()->hasFocus(), 5000);
    // The first loss of focus only clears the flag; the next greys the edit.
    p->okButton()->setFocus();
    QVERIFY(!p->addressPresent());
    QCOMPARE(p->addressEdit()->colour(), Look(EditLook::Rest));
    p->addressEdit()->setFocus();
    QCOMPARE(p->addressEdit()->colour(), Look(EditLook::Focus));
    p->okButton()->setFocus();
    QCOMPARE(p->addressEdit()->colour(), Look(EditLook::Greyed));
    // Unchecked and OK: an empty address.
    p->checkBox()->click();
    // Unchecked then OK clears the address: ReadWebsite returns nothing and the stored value
    // becomes 100 zero bytes.
    p->okButton()->click();
    QCOMPARE(Name(f.window->currentPage()), QStringLiteral("BlankPage"));
    QVERIFY(!ReadWebsite());
    platform::RegValue stored;
    QCOMPARE(key.QueryValue(u"http", stored), platform::kOk);
    QCOMPARE(stored.data, std::vector<uint8_t>(100, 0));
  }

  // A plain file sits where the machine hive's software key would be, so writing there fails. The
  // address then goes to the user's copy, and the page reads it back when shown again.
  void optionsStoreInTheUsersCopyWhenTheMachineHiveIsUnusable() {
    test::ScopedRoot root;
    auto hklm = platform::CurrentRoots().hklm;
    std::filesystem::create_directories(hklm);
    std::ofstream(hklm / "software") << "not a key";
    Fixture f;
    auto* p = f.Show<COptionsPage>(page::kOptions);
    p->checkBox()->click();
    p->addressEdit()->setText(QStringLiteral("user.example"));
    p->okButton()->click();
    QCOMPARE(Name(f.window->currentPage()), QStringLiteral("BlankPage"));
    p = f.Show<COptionsPage>(page::kOptions);
    QCOMPARE(p->addressEdit()->text(), QStringLiteral("user.example"));
    QVERIFY(p->checkBox()->isChecked());
    // Neither hive takes it: nothing happens and the page stays.
    auto hkcu = platform::CurrentRoots().hkcu;
    // The user hive gets the same treatment; with neither writable, OK stores nothing and the page
    // stays.
    std::filesystem::remove_all(hkcu / "software");
    std::ofstream(hkcu / "software") << "not a key";
    p->addressEdit()->setText(QStringLiteral("lost.example"));
    p->okButton()->click();
    QCOMPARE(f.window->currentPage(), p);
    QVERIFY(!ReadWebsite());
  }

  void diagnosticPage_data() {
    QTest::addColumn<bool>("token");
    QTest::newRow("with a token") << true;
    QTest::newRow("without a token") << false;
  }
  void diagnosticPage() {
    QFETCH(bool, token);
    // The OS facts report version 5.1 on the NT platform, not 64-bit, not remote and with no
    // product type; for this record the page shows "Windows XP".
    struct Xp : platform::OsFactsSource {
      std::optional<platform::OsVersionRecord> Version() override {
        platform::OsVersionRecord r;
        r.major = 5;
        r.minor = 1;
        r.platformId = platform::kPlatformNt;
        return r;
      }
      bool Native64() override { return false; }
      bool Remote() override { return false; }
      std::optional<std::u16string> ProductTypeValue() override { return std::nullopt; }
    } xp;
    platform::UseOsFacts(&xp);
    Fixture f("End User", token);
    auto* p = f.Show<CDiagnosticPage>(page::kDiagnostic);
    QVERIFY(p);
    // The tree has two groups, system and files. Selecting the fifth file fills the list with its
    // state in column 1, and selecting the system group puts its name in column 2; neither list
    // may elide a column.
    QCOMPARE(p->tree()->topLevelItemCount(), 2);
    QTreeWidgetItem* system = p->tree()->topLevelItem(0);
    QCOMPARE(system->text(0), QStringLiteral("System Info"));
    QCOMPARE(system->child(0)->text(0), QStringLiteral("Windows XP"));
    QTreeWidgetItem* files = p->tree()->topLevelItem(1);
    QCOMPARE(files->childCount(), 8);
    QCOMPARE(files->child(4)->text(0), QStringLiteral("libr7kcsp11.so"));
    QCOMPARE(p->list()->columnCount(), 3);
    p->tree()->setCurrentItem(files->child(4));
    QCOMPARE(p->list()->item(0, 1)->text(), QStringLiteral("Present"));
    QCOMPARE(NarrowColumns(p->list()), QStringList());
    p->tree()->setCurrentItem(system);
    QCOMPARE(p->list()->item(0, 2)->text(), QStringLiteral("Windows XP"));
    QCOMPARE(NarrowColumns(p->list()), QStringList());
    // The fake OS facts are detached before `xp` goes out of scope at the end of the function.
    platform::UseOsFacts(nullptr);
    auto* close = p->findChild<QPushButton*>(ControlName(control::kClose));
    QVERIFY(close);
    close->click();
    QCOMPARE(Name(f.window->currentPage()), QStringLiteral("BlankPage"));
  }

  // The same two rows, with and without a token.
  void slotInfoPage_data() { diagnosticPage_data(); }
  void slotInfoPage() {
    QFETCH(bool, token);
    Fixture f("End User", token);
    // At a larger font too, no field's name or value is elided ("Maximum read-write sessions" is
    // the longest name).
    QFont larger = f.window->font();
    // The font grows by 1.4 times before the page is built, so the columns are sized for the
    // larger text.
    larger.setPointSizeF(larger.pointSizeF() * 1.4);
    f.window->setFont(larger);
    auto* p = f.Show<CSlotInfoPage>(page::kSlotInfo);
    QVERIFY(p);
    QVERIFY(p->slotList()->rowCount() > 0);
    // Row 1, column 1 of the slot list holds the reader name the module reports.
    QCOMPARE(p->slotList()->item(1, 1)->text(), QStringLiteral("Fake reader 1"));
    // The token list has rows only when slot 1 holds a token.
    QCOMPARE(p->tokenList()->rowCount() > 0, token);
    if (token) QCOMPARE(p->tokenList()->item(0, 1)->text(), QStringLiteral("Fake label"));
    QCOMPARE(NarrowColumns(p->slotList()) + NarrowColumns(p->tokenList()), QStringList());
  }
};

QTEST_MAIN(Pages)
#include "pages_test.moc"
