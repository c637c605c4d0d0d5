// The busy box of a page action, against the real module and a virtual token that answers slowly
// (offscreen): while the action runs no key, Escape included, changes anything, before its busy box
// shows and while it shows, nor does the window manager's close take the box away; the outcome's
// message always comes, and the window keeps its page, its selection and its size.
#include <QApplication>
#include <QPointer>
#include <QProgressDialog>
#include <QTest>
#include <QTreeWidget>
#include <QWindow>

#include <string>
#include <utility>
#include <vector>

#include "main_dlg.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "manager/model/text_ids.h"
#include "manager/pages/page_text.h"
#include "manager/recording_sink.h"
#include "pages/focus_colour_edit.h"
#include "pages/page_progress.h"
#include "pages/pin_pages.h"
#include "support/test_support.h"
#include "token_window.h"

using namespace r7k;
using namespace r7k::manager;

namespace {

// What a user may type at a busy window: the keys that answer, cancel, walk the tree and the page,
// and text.
const std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> kKeys = {
    {Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_Return, Qt::NoModifier}, {Qt::Key_Enter, Qt::KeypadModifier},
    {Qt::Key_Space, Qt::NoModifier},  {Qt::Key_Down, Qt::NoModifier},   {Qt::Key_End, Qt::NoModifier},
    {Qt::Key_Up, Qt::NoModifier},     {Qt::Key_Home, Qt::NoModifier},   {Qt::Key_PageDown, Qt::NoModifier},
    {Qt::Key_Tab, Qt::NoModifier},    {Qt::Key_Backtab, Qt::ShiftModifier}, {Qt::Key_X, Qt::NoModifier},
    {Qt::Key_C, Qt::AltModifier},     {Qt::Key_Escape, Qt::NoModifier},
};

}  // namespace

class BusyBox : public QObject {
  Q_OBJECT
  test::ScopedRoot root_;
  test::ScopedEnv noRealDevices_{"R7K_NO_REAL_DEVICES", "1"};
  test_ui::TokenWindow fixture_;
  int serial_ = 0;

 private slots:
  void cleanup() { fixture_.Stop(); }

  void keysChangeNothingWhileTheActionRuns_data() {
    QTest::addColumn<bool>("boxShown");
    QTest::newRow("before the box shows") << false;
    QTest::newRow("while the box shows") << true;
  }
  void keysChangeNothingWhileTheActionRuns() {
    QFETCH(bool, boxShown);
    QVERIFY(fixture_.Start("busy" + std::to_string(++serial_), "End User"));
    CMainDlg* window = fixture_.window.get();
    window->activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == window, 10000);
    window->ShowPage(page::kChangeTokenName);
    QPointer<CPinPage> page = qobject_cast<CPinPage*>(window->currentPage());
    QVERIFY(page);
    page->fields()[0]->setText(QStringLiteral("Slow rename"));
    const QSize size = window->size();
    QTreeWidgetItem* item = window->tree()->currentItem();
    // From here every report takes the token 300 ms: the action outlasts the keys.
    std::string line;
    QVERIFY(fixture_.token->Send("latency 300") && fixture_.token->Expect("ok", line));
    test::RecordingSink sink;
    page->OnOk();
    QVERIFY(page->progress()->running());
    QWindow* target = window->windowHandle();
    if (boxShown) {
      QTRY_VERIFY_WITH_TIMEOUT(page->progress()->dialog() && QApplication::activeWindow() == page->progress()->dialog(),
                               20000);
      target = page->progress()->dialog()->windowHandle();
    }
    // Keys as the window system delivers them, to the window that has the keyboard.
    for (const auto& [key, modifiers] : kKeys) QTest::keyClick(target, key, modifiers);
    if (boxShown) {
      QVERIFY2(page && page->progress()->dialog() && page->progress()->dialog()->isVisible(), "a key hid the box");
      // The window manager's close (its button, Alt+F4) is refused as well.
      QVERIFY(!target->close());
      QVERIFY(page->progress()->dialog() && page->progress()->dialog()->isVisible());
    }
    QVERIFY2(page && window->currentPage() == page, "the page that runs the action went");
    QCOMPARE(window->tree()->currentItem(), item);
    QCOMPARE(page->fields()[0]->text(), QStringLiteral("Slow rename"));
    QCOMPARE(window->size(), size);
    // The outcome comes, to the same page.
    QVERIFY(QTest::qWaitFor([&] { return !page || !page->progress()->running(); }, 60000));
    QVERIFY(page);
    QCOMPARE(sink.ids, std::vector<int>{text::kTokenNameChanged});
    QVERIFY(!page->progress()->dialog());
    QCOMPARE(window->size(), size);
    CK_TOKEN_INFO info{};
    QCOMPARE(P11()->C_GetTokenInfo(g_currentSlot.load(), &info), CKR_OK);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(info.label), sizeof info.label).trimmed(),
             QByteArray("Slow rename"));
  }
};

QTEST_MAIN(BusyBox)
#include "busy_box_test.moc"
