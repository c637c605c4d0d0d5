// The window as a desktop user meets it, offscreen: the keys alone reach every page and leave it
// again; under a dark palette every colour the manager sets comes with its pair and reads; at a
// 14-point desktop font every page and box of every role shows its texts whole.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cmath>
#include <fstream>

#include "cert_viewer.h"
#include "fake_binding.h"
#include "fixed_pages.h"
#include "main_dlg.h"
#include "manager/cert_fixtures.h"
#include "manager/model/message_box.h"
#include "manager/model/slot_token.h"
#include "manager/model/text_ids.h"
#include "manager/pages/page_text.h"
#include "message_dlg.h"
#include "pages/cert_manager_page.h"
#include "pages/focus_colour_edit.h"
#include "pages/import_dlg.h"
#include "pages/manager_pages.h"
#include "pages/pin_pages.h"
#include "tools/manager_text_check.h"

using namespace r7k;
using namespace r7k::manager;

namespace {

QString Name(QWidget* w) { return w ? w->objectName() : QStringLiteral("(none)"); }

QString Selected(QTreeWidget* tree) {
  const auto items = tree->selectedItems();
  return items.size() == 1 ? items[0]->text(0) : QStringLiteral("(none)");
}

// A window bound to the scripted module with one token in slot 1, shown and active.
struct Fixture {
  explicit Fixture(const char* role) {
    binding.fake->SetSlots({{1, true, "Fake label"}});
    bound = binding.Bind();
    window = std::make_unique<CMainDlg>(QString::fromLatin1(role));
    window->show();
    window->activateWindow();
    if (!QTest::qWaitForWindowActive(window.get())) QTest::qFail("the window never became active", __FILE__, __LINE__);
    if (!QTest::qWaitFor([] { return g_defaultPageShown; }, 5000))
      QTest::qFail("the default page never showed", __FILE__, __LINE__);
  }
  // A key to whatever has the focus, and the events it leads to.
  void Press(int key, Qt::KeyboardModifiers modifiers = {}) {
    QWidget* focus = QApplication::focusWidget();
    QTest::keyClick(focus ? focus : window.get(), Qt::Key(key), modifiers);
    QCoreApplication::processEvents();
  }
  test::FakeBinding binding;
  bool bound = false;
  std::unique_ptr<CMainDlg> window;
};

// The relative luminance of a colour and the contrast ratio of two.
double Luminance(const QColor& c) {
  auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double Contrast(const QColor& a, const QColor& b) {
  const double x = Luminance(a) + 0.05, y = Luminance(b) + 0.05;
  return std::max(x, y) / std::min(x, y);
}

// Every widget below `root` that carries a palette of its own: its text reads on its background.
QStringList UnreadableColours(QWidget* root) {
  QStringList bad;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for (QWidget* w : widgets) {
    if (!w->isVisibleTo(root) && w != root) continue;
    const QPalette p = w->palette();
    for (auto [back, fore] : {std::pair{QPalette::Base, QPalette::Text}, {QPalette::Window, QPalette::WindowText}}) {
      const double ratio = Contrast(p.color(QPalette::Active, back), p.color(QPalette::Active, fore));
      if (ratio < 4.5)
        bad << QStringLiteral("%1 %2: %3 on %4 (%5)")
                   .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName(),
                        p.color(QPalette::Active, fore).name(), p.color(QPalette::Active, back).name())
                   .arg(ratio, 0, 'f', 1);
    }
  }
  return bad;
}

// A dark scheme like the desktop's "darker" one.
QPalette DarkPalette() {
  QPalette p;
  const QColor window(0x42, 0x42, 0x42), base(0x2e, 0x2e, 0x2e), text(0xf0, 0xf0, 0xf0);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, QColor(0x12, 0x60, 0x9e));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  return p;
}

const int kAllPages[] = {page::kInitToken,     page::kChangeSoPin,  page::kUnblockPin, page::kChangeTokenName,
                         page::kChangeUserPin, page::kCertificates, page::kOptions,    page::kDiagnostic,
                         page::kSlotInfo,      page::kAbout};

}  // namespace

class KeyboardLook : public QObject {
  Q_OBJECT
  test::ScopedRoot root_;

 private slots:
  void initTestCase() {
    auto dir = root_.path() / "programfiles" / "Halvorn" / "Brisca_R7K" / "lang";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "r7kmgr_1033.lng") << "\xEF\xBB\xBF[Manager]\n";
    SetCertificatePageFactory(&MakeCertManagerPage);
  }

  // From a fresh start the keys open the pages one after another, the headings passed over; Escape
  // leaves a page for the picture and the keys go on from there.
  void theKeysWalkTheTree() {
    Fixture f("End User");
    QVERIFY(f.bound);
    QTreeWidget* tree = f.window->tree();
    QCOMPARE(QApplication::focusWidget(), tree);
    f.Press(Qt::Key_Down);
    QCOMPARE(Name(f.window->currentPage()), ControlName(control::kChangeTokenNamePage));
    QCOMPARE(Selected(tree), QStringLiteral("Change Token Name"));
    // Opened by the keys, the page leaves the focus on the tree.
    QTest::qWait(20);
    QCOMPARE(QApplication::focusWidget(), tree);
    f.Press(Qt::Key_Up);  // the heading above is no stop
    QCOMPARE(Selected(tree), QStringLiteral("Change Token Name"));
    const QStringList walk{ControlName(control::kChangeUserPinPage), ControlName(control::kLoginPage),
                           ControlName(control::kOptionsPage), QStringLiteral("BlankPage")};
    for (const QString& expected : walk) {
      f.Press(Qt::Key_Down);
      QCOMPARE(Name(f.window->currentPage()), expected);
    }
    QCOMPARE(Selected(tree), QStringLiteral("About"));
    f.Press(Qt::Key_Home);
    QCOMPARE(Name(f.window->currentPage()), ControlName(control::kChangeTokenNamePage));
    f.Press(Qt::Key_End);
    QCOMPARE(Selected(tree), QStringLiteral("About"));
    f.Press(Qt::Key_Up);
    QCOMPARE(Name(f.window->currentPage()), ControlName(control::kOptionsPage));
    // Escape is the page's Cancel: the picture, nothing selected, the keys on the tree again.
    f.Press(Qt::Key_Escape);
    QCOMPARE(Name(f.window->currentPage()), QStringLiteral("BlankPage"));
    QCOMPARE(Selected(tree), QStringLiteral("(none)"));
    QCOMPARE(QApplication::focusWidget(), tree);
    // The walk goes on after the page it left: About.
    f.Press(Qt::Key_Down);
    QCOMPARE(Selected(tree), QStringLiteral("About"));
    f.Press(Qt::Key_Escape);
    f.Press(Qt::Key_Home);
    QCOMPARE(Name(f.window->currentPage()), ControlName(control::kChangeTokenNamePage));
    QVERIFY(f.window->isVisible());
  }

  // Tab from the tree enters the page; the page's order is the screen's; past its last button the
  // tree has the keys again. Escape from inside the page closes it and hands the keys to the tree.
  void tabEntersAndLeavesAPage() {
    Fixture f("Admin");
    QTreeWidget* tree = f.window->tree();
    f.Press(Qt::Key_Down);
    f.Press(Qt::Key_Down);  // Change SO PIN
    auto* p = qobject_cast<CPinPage*>(f.window->currentPage());
    QVERIFY(p);
    QCOMPARE(p->objectName(), ControlName(control::kChangeSoPinPage));
    QStringList order;
    f.Press(Qt::Key_Tab);
    for (int i = 0; i < 3; ++i) {
      order << Name(QApplication::focusWidget());
      QTest::keyClicks(QApplication::focusWidget(), "12345678");
      f.Press(Qt::Key_Tab);
    }
    order << Name(QApplication::focusWidget());
    f.Press(Qt::Key_Tab);
    order << Name(QApplication::focusWidget());
    f.Press(Qt::Key_Tab);
    order << Name(QApplication::focusWidget());
    QCOMPARE(order, (QStringList{"OldSoPin", "NewSoPin", "ConfirmSoPin", ControlName(control::kOk),
                                 ControlName(control::kCancel), ControlName(control::kMainTree)}));
    // Backtab from the tree comes back to Cancel, then OK.
    f.Press(Qt::Key_Backtab);
    QCOMPARE(Name(QApplication::focusWidget()), ControlName(control::kCancel));
    f.Press(Qt::Key_Backtab);
    QCOMPARE(Name(QApplication::focusWidget()), ControlName(control::kOk));
    f.Press(Qt::Key_Escape);
    QCOMPARE(Name(f.window->currentPage()), QStringLiteral("BlankPage"));
    QCOMPARE(QApplication::focusWidget(), tree);
  }

  // After the login the certificate page takes Tab in the screen's order: its list, the rows of
  // buttons, View and Logout, then the tree; Enter on a button presses it.
  void theCertificatePageFollowsTheScreen() {
    Fixture f("Admin");
    f.window->ShowPage(page::kCertificates);
    auto* login = qobject_cast<CPinPage*>(f.window->currentPage());
    QVERIFY(login);
    QTRY_VERIFY_WITH_TIMEOUT(login->fields()[0]->hasFocus(), 5000);
    QTest::keyClicks(login->fields()[0], "12345678");
    f.Press(Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(Name(f.window->currentPage()), ControlName(control::kCertManagerPage), 5000);
    QCOMPARE(QApplication::focusWidget(), f.window->tree());
    QStringList order;
    for (int i = 0; i < 6; ++i) {
      f.Press(Qt::Key_Tab);
      order << Name(QApplication::focusWidget());
    }
    // Export, Delete and View have nothing to act on yet: Tab passes them.
    QCOMPARE(order, (QStringList{ControlName(control::kCertTree), ControlName(control::kImport),
                                 ControlName(control::kRegister), ControlName(control::kUnregister),
                                 ControlName(control::kClose), ControlName(control::kLogout)}));
    f.Press(Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), f.window->tree());
    f.Press(Qt::Key_Backtab);
    QCOMPARE(Name(QApplication::focusWidget()), ControlName(control::kLogout));
    f.Press(Qt::Key_Backtab);  // Close
    f.Press(Qt::Key_Return);
    QCOMPARE(Name(f.window->currentPage()), QStringLiteral("BlankPage"));
  }

  // Every page closes on Escape, whatever inside it has the focus; the window stays.
  void escapeClosesEveryPage() {
    Fixture f("Admin");
    for (int n : kAllPages) {
      f.window->ShowPage(n);
      QWidget* page = f.window->currentPage();
      QVERIFY(page);
      // The page's first field, list or button, as a click would leave it.
      QWidget* inside = page->nextInFocusChain();
      while (inside != page &&
             (!page->isAncestorOf(inside) || !inside->isVisibleTo(page) || inside->focusPolicy() == Qt::NoFocus))
        inside = inside->nextInFocusChain();
      if (inside != page) inside->setFocus();
      f.Press(Qt::Key_Escape);
      QVERIFY2(Name(f.window->currentPage()) == QStringLiteral("BlankPage"), qPrintable(QString::number(n)));
      QVERIFY2(Selected(f.window->tree()) == QStringLiteral("(none)"), qPrintable(QString::number(n)));
      QVERIFY(f.window->isVisible());
    }
  }

  // With a dark palette the tree, every field (with and without the focus) and every box read.
  void aDarkPaletteStaysReadable() {
    const QPalette before = QApplication::palette();
    QApplication::setPalette(DarkPalette());
    {
      Fixture f("Admin");
      QCOMPARE(f.window->tree()->palette().color(QPalette::Base), DarkPalette().color(QPalette::Base));
      for (int n : kAllPages) {
        f.window->ShowPage(n);
        QWidget* page = f.window->currentPage();
        QVERIFY(page);
        const QStringList bad = UnreadableColours(f.window.get());
        QVERIFY2(bad.isEmpty(), qPrintable(QString::number(n) + ": " + bad.join(QStringLiteral("; "))));
        for (auto* edit : page->findChildren<CFocusColourEdit*>()) {
          for (EditLook look : {EditLook::Rest, EditLook::Focus, EditLook::Greyed}) {
            edit->SetLook(look);
            QVERIFY2(Contrast(edit->colour(), edit->textColour()) >= 4.5, qPrintable(edit->objectName()));
            // What is typed is drawn in the text colour.
            QCOMPARE(edit->palette().color(QPalette::Active, QPalette::Text), edit->textColour());
          }
        }
      }
      CImportDlg import(f.window.get(), 1, 0, {});
      QVERIFY(UnreadableColours(&import).isEmpty());
      import.pathEdit()->setFocus();
      QVERIFY(Contrast(import.pathEdit()->colour(), import.pathEdit()->textColour()) >= 4.5);
    }
    QApplication::setPalette(before);
  }

  // At a 14-point desktop font: every page of every role and the boxes show their texts whole, and
  // the faces the manager scales stay in proportion (a title above its labels).
  void aLargeFontFitsEveryPage() {
    const QFont before = QApplication::font();
    QFont large = before;
    large.setPointSizeF(14);
    QApplication::setFont(large);
    for (const char* role : {"End User", "Admin", "SuperUser"}) {
      Fixture f(role);
      for (int n : kAllPages) {
        f.window->ShowPage(n);
        QWidget* page = f.window->currentPage();
        QVERIFY(page);
        QCoreApplication::processEvents();
        const QStringList cut = shots::CutTexts(f.window.get());
        QVERIFY2(cut.isEmpty(),
                 qPrintable(QStringLiteral("%1 page %2: ").arg(QLatin1String(role)).arg(n) + cut.join("; ")));
        if (auto* title = page->findChild<QLabel*>(ControlName(control::kTitle)))
          QVERIFY(title->font().pointSizeF() > large.pointSizeF());
      }
    }
    {
      MessageRequest request =
          PrepareMessage(MessageKind::Error, text::kLibraryFailed, std::string(DefaultText(text::kLibraryFailed)));
      request.detail = "cannot load /nowhere/libr7kcsp11.so: /nowhere/libr7kcsp11.so: cannot open shared object file";
      CMessageDlg box(request);
      box.show();
      QVERIFY(QTest::qWaitForWindowExposed(&box));
      QCOMPARE(box.font().pointSizeF(), large.pointSizeF());
      QVERIFY2(shots::CutTexts(&box).isEmpty(), qPrintable(shots::CutTexts(&box).join("; ")));
      box.close();
    }
    QCOMPARE(ValueFont().pointSizeF(), large.pointSizeF());
    QApplication::setFont(before);
  }
};

QTEST_MAIN(KeyboardLook)
#include "keyboard_look_test.moc"
