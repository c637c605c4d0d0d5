// The main window against the scripted module: the tree in each state and role, the pages behind its
// items, Escape, the monitor's rebuilds (held back while a box is open) and the clean close.
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QSplitter>
#include <QTreeWidget>

#include <fstream>

#include <QAbstractButton>
#include <QTimer>

#include "fake_binding.h"
#include "fixed_pages.h"
#include "main_dlg.h"
#include "manager/model/language_table.h"
#include "manager/model/message_box.h"
#include "manager/pages/page_text.h"
#include "message_dlg.h"
#include "tools/manager_text_check.h"

using namespace r7k;
using namespace r7k::manager;

namespace {

QStringList Items(QTreeWidget* tree) {
  QStringList out;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* top = tree->topLevelItem(i);
    out << top->text(0);
    for (int j = 0; j < top->childCount(); ++j) out << "  " + top->child(j)->text(0);
  }
  return out;
}

QString Name(QWidget* w) { return w ? w->objectName() : QStringLiteral("(none)"); }

QTreeWidgetItem* ItemNamed(QTreeWidget* tree, const QString& text) {
  auto found = tree->findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return found.isEmpty() ? nullptr : found.first();
}

}  // namespace

class MainWindow : public QObject {
  Q_OBJECT
  test::ScopedRoot root_;

 private slots:
  void initTestCase() {
    // The language table is read once per process: give it a file that renames one item.
    auto dir = root_.path() / "programfiles" / "Halvorn" / "Brisca_R7K" / "lang";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "r7kmgr_1033.lng") << "\xEF\xBB\xBF[Manager]\n2501=My Certificates\n";
    QCOMPARE(QString::fromStdString(Text(text::kCertificates, "Certificates")), QStringLiteral("My Certificates"));
  }

  void withoutTokenTheTreeHasOneItem() {
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, false}});
    QVERIFY(binding.Bind());
    CMainDlg window(QStringLiteral("End User"));
    QCOMPARE(Items(window.tree()), QStringList{"Token not found"});
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() && window.currentPage()->objectName() == "BlankPage", 5000);
  }

  void theTreeFollowsTheRole_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<QStringList>("items");
    const QStringList endUser{"Configuration", "  Change Token Name", "  Change User PIN", "My Certificates", "Options",
                              "About"};
    QTest::newRow("End User") << "End User" << endUser;
    QTest::newRow("SuperUser") << "SuperUser" << endUser;
    QTest::newRow("Admin") << "Admin"
                           << QStringList{"Configuration",
                                          "  Initialize Token",
                                          "  Change SO PIN",
                                          "  Unblock User PIN",
                                          "  Change Token Name",
                                          "  Change User PIN",
                                          "My Certificates",
                                          "Options",
                                          "About"};
  }
  void theTreeFollowsTheRole() {
    QFETCH(QString, role);
    QFETCH(QStringList, items);
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}});
    QVERIFY(binding.Bind());
    CMainDlg window(role);
    QCOMPARE(Items(window.tree()), items);
    QCOMPARE(window.tree()->objectName(), ControlName(control::kMainTree));
    QCOMPARE(window.windowTitle(), QStringLiteral("Brisca R7K Manager"));
  }

  void itemsShowTheirPages() {
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}});
    QVERIFY(binding.Bind());
    CMainDlg window(QStringLiteral("End User"));
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() && window.currentPage()->objectName() == "BlankPage", 5000);
    QWidget* picture = window.currentPage();
    // "Configuration" carries no page: the picture stays, and nothing is selected.
    window.tree()->setCurrentItem(ItemNamed(window.tree(), "Configuration"));
    QCOMPARE(window.currentPage(), picture);
    QVERIFY(window.tree()->selectedItems().isEmpty());
    window.tree()->setCurrentItem(ItemNamed(window.tree(), "About"));
    QVERIFY(window.currentPage() && window.currentPage() != picture);
    QCOMPARE(window.currentPage()->objectName(), QStringLiteral("BlankPage"));
    window.tree()->setCurrentItem(ItemNamed(window.tree(), "Options"));
    QCOMPARE(window.currentPage()->objectName(), ControlName(control::kOptionsPage));
    // A page number without a page closes the current one and shows nothing.
    window.ShowPage(99);
    QVERIFY(!window.currentPage());
    window.ShowPage(page::kAbout);
    QCOMPARE(window.currentPage()->objectName(), QStringLiteral("AboutPage"));
    window.ShowPage(page::kCloseOnly);
    QVERIFY(!window.currentPage());
  }

  // The tree's selection names the page shown: the item that opened it, or none.
  void theSelectionNamesTheShownPage() {
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}});
    QVERIFY(binding.Bind());
    CMainDlg window(QStringLiteral("End User"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(g_defaultPageShown, 5000);
    QTreeWidget* tree = window.tree();
    auto selected = [&] {
      const auto items = tree->selectedItems();
      return items.size() == 1 && items[0] == tree->currentItem() ? items[0]->text(0) : QStringLiteral("(none)");
    };
    auto click = [&](const char* name) {
      QTreeWidgetItem* item = ItemNamed(tree, QString::fromLatin1(name));
      QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    };
    click("Options");
    QCOMPARE(Name(window.currentPage()), ControlName(control::kOptionsPage));
    QCOMPARE(selected(), QStringLiteral("Options"));
    // A click on the heading, and the keyboard onto it: the page and the selection stay.
    click("Configuration");
    QCOMPARE(Name(window.currentPage()), ControlName(control::kOptionsPage));
    QCOMPARE(selected(), QStringLiteral("Options"));
    click("Change User PIN");
    QCOMPARE(Name(window.currentPage()), ControlName(control::kChangeUserPinPage));
    QTest::keyClick(tree, Qt::Key_Up);
    QTest::keyClick(tree, Qt::Key_Up);
    QCoreApplication::processEvents();
    QCOMPARE(Name(window.currentPage()), ControlName(control::kChangeTokenNamePage));
    QCOMPARE(selected(), QStringLiteral("Change Token Name"));
    // A page that ends shows the picture: nothing is selected, and the item opens its page again.
    window.ShowPage(page::kPicture);
    QCOMPARE(selected(), QStringLiteral("(none)"));
    click("Change Token Name");
    QCOMPARE(Name(window.currentPage()), ControlName(control::kChangeTokenNamePage));
    QCOMPARE(selected(), QStringLiteral("Change Token Name"));
    // The login page leads to the certificate page: "Certificates" stays selected across the two.
    click("My Certificates");
    QCOMPARE(Name(window.currentPage()), ControlName(control::kLoginPage));
    window.ShowPage(page::kCertificates);
    QCOMPARE(selected(), QStringLiteral("My Certificates"));
    // "About" shows the picture page, and is selected with it.
    click("About");
    QCOMPARE(Name(window.currentPage()), QStringLiteral("BlankPage"));
    QCOMPARE(selected(), QStringLiteral("About"));
    window.ShowPage(page::kCloseOnly);
    QCOMPARE(selected(), QStringLiteral("(none)"));
  }

  // Every item in full, in each role and with a long text, beside a divider that moves but never
  // so far that the tree cuts an item.
  void theTreeShowsEveryItemWhole() {
    const QString longName = QStringLiteral("Change the name the token shows to its owner");
    for (const bool longText : {false, true}) {
      if (longText)
        CLanguageTable::Instance().Parse("\xEF\xBB\xBF[Manager]\n2501=My Certificates\n2506=" + longName.toStdString() +
                                         "\n");
      for (const char* role : {"End User", "Admin"}) {
        test::FakeBinding binding;
        binding.fake->SetSlots({{1, true}});
        QVERIFY(binding.Bind());
        CMainDlg window(QString::fromLatin1(role));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTreeWidget* tree = window.tree();
        QVERIFY(ItemNamed(tree, longText ? longName : QStringLiteral("Change Token Name")));
        const int needed = static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(0);
        QVERIFY2(tree->viewport()->width() >= needed, role);
        QVERIFY(r7k::shots::CutTexts(tree).isEmpty());
        QSplitter* divider = window.splitter();
        QVERIFY(divider);
        const int total = divider->sizes()[0] + divider->sizes()[1];
        divider->setSizes({tree->width() + 40, total - tree->width() - 40});
        QCOMPARE(tree->width(), divider->sizes()[0]);
        divider->setSizes({10, total - 10});
        QVERIFY(tree->viewport()->width() >= needed);
      }
    }
    // The file's texts again for the tests that follow.
    CLanguageTable::Instance().Parse("\xEF\xBB\xBF[Manager]\n2501=My Certificates\n");
  }

  void replacedPagesAreDeleted() {
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}});
    QVERIFY(binding.Bind());
    CMainDlg window(QStringLiteral("End User"));
    for (int i = 0; i < 100; ++i) window.ShowPage(i % 2 ? page::kPicture : page::kAbout);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(window.findChildren<CBlankPage*>().size() + window.findChildren<CAboutDlg*>().size(), 1);
  }

  // On the picture Escape has nothing to cancel, and never closes the window.
  void escapeNeverClosesTheWindow() {
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}});
    QVERIFY(binding.Bind());
    CMainDlg window(QStringLiteral("End User"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() != nullptr, 5000);
    QTest::keyClick(&window, Qt::Key_Escape);
    QTest::keyClick(window.currentPage(), Qt::Key_Escape);
    QTest::keyClick(window.tree(), Qt::Key_Escape);
    QVERIFY(window.isVisible());
    QVERIFY(window.currentPage() != nullptr);
  }

  void aPlugRebuildsTheTreeAndBringsThePictureBack() {
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, false}, {2, false}});
    QVERIFY(binding.Bind());
    CMainDlg window(QStringLiteral("End User"));
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() != nullptr, 5000);
    window.ShowPage(page::kAbout);
    binding.fake->SetTokenPresent(2, true);
    binding.fake->QueueEvent(2);
    QTRY_COMPARE_WITH_TIMEOUT(window.tree()->topLevelItemCount(), 4, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() && window.currentPage()->objectName() == "BlankPage", 5000);
    QCOMPARE(g_selectedSlot.load(), 2u);
    binding.fake->SetTokenPresent(2, false);
    binding.fake->QueueEvent(2);
    QTRY_COMPARE_WITH_TIMEOUT(Items(window.tree()), QStringList{"Token not found"}, 5000);
  }

  // A removal while a page's box is open waits until the box closes.
  void rebuildsWaitForAnOpenBox() {
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}});
    QVERIFY(binding.Bind());
    CMainDlg window(QStringLiteral("End User"));
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() != nullptr, 5000);
    window.ShowPage(page::kAbout);
    QPointer<QWidget> about = window.currentPage();
    QtMessageSink sink;
    MessageSink* previous = SetMessageSink(&sink);
    bool checked = false;
    QTimer::singleShot(0, [&] {
      binding.fake->SetTokenPresent(1, false);
      binding.fake->QueueEvent(1);
      // The removal reaches the window and is held there; the tree and the page stay.
      const bool held = QTest::qWaitFor([&] { return window.heldReports() > 0; }, 10000);
      checked = held && window.tree()->topLevelItemCount() == 4 && about;
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        box->button(QMessageBox::Ok)->click();
    });
    CMessageBoxHelper::ShowInfo(text::kTokenInitialized, "Initialize token successfully.");
    SetMessageSink(previous);
    QVERIFY(checked);
    QTRY_COMPARE_WITH_TIMEOUT(Items(window.tree()), QStringList{"Token not found"}, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(window.currentPage() && window.currentPage()->objectName() == "BlankPage", 5000);
    QVERIFY(!about);
  }

  void closingStopsTheMonitorAndFinalisesOnce() {
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}});
    QVERIFY(binding.Bind());
    auto* window = new CMainDlg(QStringLiteral("End User"));
    window->show();
    QVERIFY(window->monitorRunning());
    QTRY_VERIFY_WITH_TIMEOUT(window->monitorPolls() >= 1, 10000);
    window->close();
    // Joined: no poll can follow the final call.
    QVERIFY(!window->monitorRunning());
    delete window;
    const auto log = binding.fake->Log();
    QCOMPARE(binding.fake->Calls("C_Finalize"), 1);
    QCOMPARE(QString::fromStdString(log.back()), QStringLiteral("C_Finalize"));
  }

  // The slot count changes between the window's list calls: no monitor, and closing still returns.
  void aFailedSlotListStartsNoMonitorAndClosingReturns() {
    test::FakeBinding binding;
    binding.fake->SetSlots({{1, true}, {2, true}});
    QVERIFY(binding.Bind());
    binding.fake->SetSlotListSequence({{1}, {1, 2}});
    CMainDlg window(QStringLiteral("End User"));
    QVERIFY(!window.monitorRunning());
    window.show();
    window.close();
    QCOMPARE(binding.fake->Calls("C_Finalize"), 1);
  }
};

QTEST_MAIN(MainWindow)
#include "main_window_test.moc"
