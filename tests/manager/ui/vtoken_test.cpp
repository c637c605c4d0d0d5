// The main window against the real module and virtual tokens: the tree follows plug and unplug.
#include <QTest>
#include <QTreeWidget>

#include <memory>

#include "main_dlg.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "support/test_support.h"

using namespace r7k;
using namespace r7k::manager;

namespace {

QStringList TopItems(QTreeWidget* tree) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(0);
  return out;
}

const QStringList kWithToken{"Configuration", "Certificates", "Options", "About"};
const QStringList kNoToken{"Token not found"};

}  // namespace

class VirtualToken : public QObject {
  Q_OBJECT
  // One root and one load of the module for the whole program.
  test::ScopedRoot root_;
  test::ScopedEnv noRealDevices_{"R7K_NO_REAL_DEVICES", "1"};

  std::unique_ptr<test::Peer> Token(const char* preset, const char* name) {
    auto token =
        std::make_unique<test::Peer>("r7k-vtoken", std::vector<std::string>{"--preset", preset, "--name", name});
    std::string line;
    if (!token->Expect("ready", line)) return nullptr;
    return token;
  }
  static bool Command(test::Peer& token, const std::string& command) {
    std::string line;
    return token.Send(command) && token.Expect("ok", line);
  }
  // The commands the token has answered so far; -1 when it does not answer.
  static long Commands(test::Peer& token) {
    std::string line;
    if (!token.Send("stats") || !token.Expect("ok stats", line)) return -1;
    size_t at = line.find("commands=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 9));
  }
  void Bind() {
    CPkcs11Library::Instance().setFileName(test::ModulePath().string());
    g_selectedSlot = g_currentSlot = g_lastEventSlot = 0;
    g_defaultPageShown = false;
    QVERIFY(CPkcs11Library::Instance().Load());
  }

 private slots:
  void theTreeFollowsAPersonalisedToken() {
    auto token = Token("personalised", "p");
    QVERIFY(token);
    Bind();
    QVERIFY(CSlotTokenMap::Instance().Refresh());
    CMainDlg window(QStringLiteral("End User"));
    window.show();
    QTRY_COMPARE_WITH_TIMEOUT(TopItems(window.tree()), kWithToken, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() && window.currentPage()->objectName() == "BlankPage", 10000);
    QVERIFY(Command(*token, "unplug"));
    QTRY_COMPARE_WITH_TIMEOUT(TopItems(window.tree()), kNoToken, 15000);
    QVERIFY(Command(*token, "plug"));
    QTRY_COMPARE_WITH_TIMEOUT(TopItems(window.tree()), kWithToken, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() && window.currentPage()->objectName() == "BlankPage", 10000);
    // Closing while the monitor runs ends it and unbinds the library.
    window.close();
    QVERIFY(!window.monitorRunning());
    QCOMPARE(CPkcs11Library::Instance().FunctionList(), nullptr);
    token->Send("quit");
  }

  // The monitor's polls are answered from the library's slot events: an idle token sees no command.
  void anIdleMonitorCostsNoApdu() {
    auto token = Token("personalised", "idle");
    QVERIFY(token);
    Bind();
    QVERIFY(CSlotTokenMap::Instance().Refresh());
    CMainDlg window(QStringLiteral("End User"));
    window.show();
    QTRY_COMPARE_WITH_TIMEOUT(TopItems(window.tree()), kWithToken, 10000);
    // Start-up's own commands are done by the monitor's second poll; each later poll is a chance
    // to touch the token, and four of them touch it not once.
    QTRY_VERIFY_WITH_TIMEOUT(window.monitorPolls() >= 2, 10000);
    const long before = Commands(*token);
    const uint64_t polls = window.monitorPolls();
    QTRY_VERIFY_WITH_TIMEOUT(window.monitorPolls() >= polls + 4, 15000);
    QVERIFY(window.monitorRunning());
    QCOMPARE(Commands(*token), before);
    window.close();
    token->Send("quit");
  }

  // Another program initialises the shown token while the user is logged in: the window shows the
  // new token (its label, logged out, none of the objects before) without a restart.
  void anInitialisationByAnotherProgramShowsTheNewToken() {
    auto token = Token("personalised", "init");
    QVERIFY(token);
    Bind();
    QVERIFY(CSlotTokenMap::Instance().Refresh());
    CMainDlg window(QStringLiteral("Admin"));
    window.show();
    QTRY_COMPARE_WITH_TIMEOUT(TopItems(window.tree()), kWithToken, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(g_currentSlot != 0 && CSlotTokenMap::Instance().Find(g_currentSlot), 10000);
    CSlotToken* shown = CSlotTokenMap::Instance().Find(g_currentSlot);
    // Read once the library has probed the token (the first arrival reads it again).
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(shown->label), QStringLiteral("Virtual token"), 10000);
    CK_SESSION_HANDLE session = 0;
    QCOMPARE(P11()->C_OpenSession(g_currentSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
             CKR_OK);
    CK_UTF8CHAR pin[] = "12345678";
    QCOMPARE(P11()->C_Login(session, CKU_USER, pin, 8), CKR_OK);
    g_loggedIn = true;
    g_loginSession = session;
    QVERIFY(shown->FindObjects());

    test::Peer other("r7k_p11_peer", {test::ModulePath().string()}, {"R7K_NO_REAL_DEVICES=1"});
    std::string line;
    QVERIFY(other.Expect("ready", line));
    QVERIFY(other.Send("init") && other.Expect("init", line));
    QVERIFY(other.Send("auxinit " + std::to_string(g_currentSlot) + " Fresh 87654321 11223344") &&
            other.Expect("auxinit", line));
    QCOMPARE(QString::fromStdString(line), QStringLiteral("auxinit rv=0x0"));
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(CSlotTokenMap::Instance().Find(g_currentSlot)->label),
                              QStringLiteral("Fresh"), 10000);
    QVERIFY(!g_loggedIn);
    QVERIFY(CSlotTokenMap::Instance().Find(g_currentSlot)->objects.empty());
    QTRY_COMPARE_WITH_TIMEOUT(TopItems(window.tree()), kWithToken, 10000);
    other.Send("exit");
    window.close();
    token->Send("quit");
  }

  // Two tokens from the start: the later one is shown; the other's removal changes nothing, the
  // shown one's removal empties the tree.
  void withTwoTokensOnlyTheShownOnesRemovalCounts() {
    Bind();
    auto slotsWithToken = [] {
      std::vector<CK_SLOT_ID> out;
      CK_SLOT_ID ids[16];
      CK_ULONG n = 16;
      if (P11()->C_GetSlotList(CK_TRUE, ids, &n) == CKR_OK) out.assign(ids, ids + n);
      return out;
    };
    auto first = Token("personalised", "first");
    QVERIFY(first);
    QTRY_COMPARE_WITH_TIMEOUT(slotsWithToken().size(), size_t(1), 10000);
    const CK_SLOT_ID firstSlot = slotsWithToken()[0];
    auto second = Token("personalised", "second");
    QVERIFY(second);
    QTRY_COMPARE_WITH_TIMEOUT(slotsWithToken().size(), size_t(2), 10000);
    // Both arrivals are old news when the window starts.
    CK_SLOT_ID slot;
    while (P11()->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
    QVERIFY(CSlotTokenMap::Instance().Refresh());
    CMainDlg window(QStringLiteral("End User"));
    window.show();
    QCOMPARE(TopItems(window.tree()), kWithToken);
    const CK_SLOT_ID shown = g_selectedSlot;
    QCOMPARE(g_lastEventSlot.load(), CK_SLOT_ID(0));
    test::Peer& shownToken = shown == firstSlot ? *first : *second;
    test::Peer& otherToken = shown == firstSlot ? *second : *first;
    QVERIFY(Command(otherToken, "unplug"));
    QTRY_COMPARE_WITH_TIMEOUT(slotsWithToken().size(), size_t(1), 10000);
    // The removal's event is queued in the library now; the second poll from here has certainly
    // started after it and taken it (the first may have been under way already).
    const uint64_t polls = window.monitorPolls();
    QTRY_VERIFY_WITH_TIMEOUT(window.monitorPolls() >= polls + 2, 10000);
    QCoreApplication::processEvents();  // a report it made is delivered
    QCOMPARE(TopItems(window.tree()), kWithToken);
    QCOMPARE(g_selectedSlot.load(), shown);
    QVERIFY(Command(shownToken, "unplug"));
    QTRY_COMPARE_WITH_TIMEOUT(TopItems(window.tree()), kNoToken, 15000);
    window.close();
    first->Send("quit");
    second->Send("quit");
  }

  void aBlankTokenIsNotFound() {
    auto token = Token("blank", "b");
    QVERIFY(token);
    Bind();
    QVERIFY(CSlotTokenMap::Instance().Refresh());
    CMainDlg window(QStringLiteral("End User"));
    window.show();
    // The token's arrival is old news by the second poll (see above); a report it made is delivered.
    QTRY_VERIFY_WITH_TIMEOUT(window.monitorPolls() >= 2, 10000);
    QCoreApplication::processEvents();
    QCOMPARE(TopItems(window.tree()), kNoToken);
    window.close();
    token->Send("quit");
  }
};

QTEST_MAIN(VirtualToken)
#include "vtoken_test.moc"
