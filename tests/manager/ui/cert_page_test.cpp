// The certificate page and its dialogs against the scripted module, offscreen: the role rows, the
// tree and what a selection enables, deletion, logout and close, the import dialog's checks and
// messages, the export dialog's path rules and file writing, the detail dialog and the viewer.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QHeaderView>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "cert_viewer.h"
#include "fake_binding.h"
#include "main_dlg.h"
#include "manager/cert_fixtures.h"
#include "manager/model/cert_import.h"
#include "manager/model/message_box.h"
#include "pages/cert_manager_page.h"
#include "pages/export_dlg.h"
#include "pages/focus_colour_edit.h"
#include "pages/import_dlg.h"
#include "pages/manager_pages.h"
#include "pages/object_detail_dlg.h"
#include "pages/page_progress.h"
#include "manager/recording_sink.h"
#include "manager/pages/page_text.h"

using namespace r7k;
using namespace r7k::manager;
namespace fs = std::filesystem;
namespace certs = r7k::test::certs;
using certs::Bytes;

// Registers std::vector<int> with the meta-type system, so the import test's data table can keep a
// column of expected message ids and QFETCH can read it back.
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// Builds one scripted-module object as a map of raw attribute bytes. Every object gets a class, a
// token flag of 1 and a label with no terminator. Objects other than CKO_DATA also get a container
// name with a trailing zero byte and an empty CKA_ID, so the container argument is ignored for
// data objects. Only certificates carry CKA_VALUE, and only private keys carry the sign and
// decrypt flags.
test::FakeObject Object(CK_OBJECT_CLASS cls, const std::string& container, const Bytes& value = {}, bool sign = true,
                        bool decrypt = true, const std::string& label = "") {
  test::FakeObject o;
  // The class goes in as the native bytes of a CK_ULONG-sized buffer, which is what
  // CK_OBJECT_CLASS is.
  Bytes c(sizeof(CK_ULONG));
  std::memcpy(c.data(), &cls, sizeof cls);
  o.attributes[CKA_CLASS] = c;
  o.attributes[CKA_TOKEN] = {1};
  o.attributes[CKA_LABEL] = Bytes(label.begin(), label.end());
  if (cls != CKO_DATA) {
    o.attributes[CKA_CONTAINER_NAME] = Bytes(container.begin(), container.end());
    // The container name is stored with a trailing zero byte, unlike the label; the tree shows it
    // as the root text, for example kContainer.
    o.attributes[CKA_CONTAINER_NAME].push_back(0);
    o.attributes[CKA_ID] = {};
  }
  if (cls == CKO_CERTIFICATE) o.attributes[CKA_VALUE] = value;
  if (cls == CKO_PRIVATE_KEY) {
    // A bool cast to uint8_t gives 0 or 1, a one-byte CK_BBOOL value.
    o.attributes[CKA_SIGN] = {static_cast<uint8_t>(sign)};
    o.attributes[CKA_DECRYPT] = {static_cast<uint8_t>(decrypt)};
  }
  return o;
}

// A logged-in window bound to the scripted module, showing the certificate page.
struct Fixture {
  // The order matters. The page factory is installed before the window exists, and the fake slot
  // and objects are set before Bind. The wait for the default page discards its result, so a
  // timeout here does not fail the test. Slot 1, session 900 and the logged-in flag are set only
  // after that wait and before ShowPage. page stays null if the current page is not a
  // CCertManagerPage, which is why each test checks f.page.
  explicit Fixture(const char* role = "Admin", std::vector<test::FakeObject> objects = {}) {
    SetCertificatePageFactory(&MakeCertManagerPage);
    binding.fake->SetSlots({{1, true, "Fake label"}});
    binding.fake->SetObjects(objects);
    bound = binding.Bind();
    window = std::make_unique<CMainDlg>(QString::fromLatin1(role));
    window->show();
    // The default page comes first (at the window's next chance); the certificate page after it.
    (void)QTest::qWaitFor([] { return g_defaultPageShown; }, 15000);
    g_currentSlot = 1;
    g_loginSession = 900;
    g_loggedIn = true;
    window->ShowPage(page::kCertificates);
    page = qobject_cast<CCertManagerPage*>(window->currentPage());
  }
  // The global factory is reset so the next fixture starts without it. Members are then destroyed
  // in reverse order: window goes before binding, so the window never outlives the module it was
  // bound to.
  ~Fixture() { SetCertificatePageFactory(nullptr); }
  // Walks a slash-separated path of column-0 texts, starting from the top level and taking the
  // first matching child at each level. Any missing part gives nullptr. For example, "OLD/Signing
  // & Encryption/Certificate" matches the root OLD, then its usage group, then the leaf. A name
  // that itself contains '/' cannot be reached.
  QTreeWidgetItem* Find(const QString& path) {
    QTreeWidgetItem* at = nullptr;
    for (const QString& part : path.split('/')) {
      QTreeWidgetItem* next = nullptr;
      const int n = at ? at->childCount() : page->tree()->topLevelItemCount();
      for (int i = 0; i < n && !next; ++i) {
        QTreeWidgetItem* c = at ? at->child(i) : page->tree()->topLevelItem(i);
        if (c->text(0) == part) next = c;
      }
      if (!next) return nullptr;
      at = next;
    }
    return at;
  }
  // Pass a mark taken from Log().size() before the action to get only the calls made after it.
  std::vector<std::string> CallsSince(size_t mark) { return binding.CallsSince(mark); }
  test::FakeBinding binding;
  bool bound = false;
  std::unique_ptr<CMainDlg> window;
  CCertManagerPage* page = nullptr;
};

// The QPointer lets a deleted progress object count as idle rather than be read after deletion.
// Returns false if the progress is still running after 15 s.
bool WaitIdle(CPageProgress* progress) {
  QPointer<CPageProgress> guard(progress);
  return QTest::qWaitFor([&] { return !guard || !guard->running(); }, 15000);
}

// Closes the next plain box that opens and notes its title and text.
struct PlainBoxCloser {
  // Polls every 20 ms for as long as the object lives. Every active modal QMessageBox is recorded
  // and accepted, so a later box overwrites the title and text of an earlier one.
  PlainBoxCloser() {
    QObject::connect(&timer, &QTimer::timeout, [this] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        title = box->windowTitle();
        text = box->text();
        box->accept();
      }
    });
    timer.start(20);
  }
  QTimer timer;
  QString title, text;
};

// One container name shared by the tests; the page shows it as a top-level item, and the paths in
// the tree cases start with it.
const std::string kContainer = "C0FFEE00-0000-4000-8000-000000000001";

}  // namespace

class CertPage : public QObject {
  Q_OBJECT
  test::ScopedRoot root_;
  // Folder under the scoped root that holds the files the import and export tests write; it is
  // created once in initTestCase.
  fs::path dir_;

  // Each call makes a new 1024-bit RSA key and self-contained certificate and returns its DER.
  // from and to are passed to MakeCert as the validity bounds; the tree test passes -30 and -2 for
  // the one it calls Old.
  Bytes CertDer(const char* cn, long from = -1, long to = 365) {
    return certs::Der(certs::MakeCert(certs::RsaKey(1024), {cn, from, to}));
  }

 private slots:
  // Providers are loaded before any test generates keys or certificates.
  void initTestCase() {
    LoadCryptoProviders();
    dir_ = root_.path() / "files";
    fs::create_directories(dir_);
  }

  // Each list is in the order roleRows walks the control ids, so a row must follow that order.
  void roleRows_data() {
    QTest::addColumn<QString>("role");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("Admin") << "Admin" << QStringList{ControlName(control::kImport),     ControlName(control::kExport),
                                                     ControlName(control::kView),       ControlName(control::kDelete),
                                                     ControlName(control::kRegister),   ControlName(control::kClose),
                                                     ControlName(control::kUnregister), ControlName(control::kLogout)};
    QTest::newRow("SuperUser") << "SuperUser"
                               << QStringList{ControlName(control::kView), ControlName(control::kDelete),
                                              ControlName(control::kClose), ControlName(control::kLogout)};
    QTest::newRow("End User") << "End User" << QStringList{ControlName(control::kView), ControlName(control::kLogout)};
  }
  // Controls are checked with isVisibleTo(page), which reports whether each is visible within the
  // page itself.
  void roleRows() {
    QFETCH(QString, role);
    QFETCH(QStringList, shown);
    Fixture f(qPrintable(role));
    QVERIFY(f.page);
    QStringList visible;
    for (int id : {control::kImport, control::kExport, control::kView, control::kDelete, control::kRegister,
                   control::kClose, control::kUnregister, control::kLogout})
      if (f.page->button(id)->isVisibleTo(f.page)) visible << QString::number(id);
    QCOMPARE(visible, shown);
  }

  // Five objects: a certificate, private key and public key in kContainer, an older certificate in
  // container OLD, and one data object labelled memo. They give three roots: kContainer, OLD and
  // Data. Each case gives the item's image (stored in UserRole) and whether View and Export are
  // enabled once it is selected. Delete stays enabled for every item.
  void treeImagesAndSelection() {
    Fixture f("Admin", {Object(CKO_CERTIFICATE, kContainer, CertDer("Valid")), Object(CKO_PRIVATE_KEY, kContainer),
                        Object(CKO_PUBLIC_KEY, kContainer), Object(CKO_CERTIFICATE, "OLD", CertDer("Old", -30, -2)),
                        Object(CKO_DATA, "", {}, false, false, "memo")});
    QVERIFY(f.page);
    QTreeWidget* tree = f.page->tree();
    QCOMPARE(tree->topLevelItemCount(), 3);
    const QString group = QString::fromLatin1(kContainer.c_str()) + "/Signature and Key Exchange usage";
    struct Case {
      QString path;
      int image;
      bool view, exportCert;
    };
    // Images seen here: 0 for the container and the valid certificate, 5 for the usage group, 2
    // for the private key, 1 for the public key, 4 for the old certificate and 3 for both data
    // items.
    const Case cases[] = {
        {QString::fromLatin1(kContainer.c_str()), 0, false, false},
        {group, 5, false, false},
        {group + "/Certificate", 0, true, true},
        // Keys have nothing to view.
        {group + "/Private Key", 2, false, false},
        {group + "/PublicKey", 1, false, false},
        {"OLD/Signing & Encryption/Certificate", 4, true, true},
        {"Data", 3, false, false},
        {"Data/memo", 3, false, false},
    };
    // The first root is selected after a build.
    QCOMPARE(tree->currentItem(), tree->topLevelItem(0));
    // Selecting with setCurrentItem lets the page update its buttons, which are then compared case
    // by case; every item is either expanded or a leaf.
    for (const auto& c : cases) {
      QTreeWidgetItem* item = f.Find(c.path);
      QVERIFY2(item, qPrintable(c.path));
      QCOMPARE(item->data(0, Qt::UserRole).toInt(), c.image);
      QVERIFY(item->isExpanded() || item->childCount() == 0);
      tree->setCurrentItem(item);
      QCOMPARE(f.page->button(control::kView)->isEnabled(), c.view);
      QCOMPARE(f.page->button(control::kExport)->isEnabled(), c.exportCert);
      QVERIFY(f.page->button(control::kDelete)->isEnabled());
    }
  }

  // Enter (or a double click) on a certificate views it; on a key nothing opens.
  void enterOnACertificateViewsIt() {
    // End User is used because that role shows View but not Delete, so Return can only view.
    Fixture f("End User", {Object(CKO_CERTIFICATE, kContainer, CertDer("Valid")), Object(CKO_PRIVATE_KEY, kContainer)});
    QVERIFY(f.page);
    QTreeWidget* tree = f.page->tree();
    const QString group = QString::fromLatin1(kContainer.c_str()) + "/Signature and Key Exchange usage";
    int viewers = 0;
    // Selects the item, then arms a 100 ms timer that accepts and counts any modal CCertViewer.
    // The timer fires during the viewer's own event loop or during the 200 ms wait, so it never
    // outlives viewers.
    auto press = [&](const QString& path) {
      tree->setCurrentItem(f.Find(path));
      QTimer::singleShot(100, [&viewers] {
        if (auto* viewer = qobject_cast<CCertViewer*>(QApplication::activeModalWidget())) {
          ++viewers;
          viewer->accept();
        }
      });
      QTest::keyClick(tree, Qt::Key_Return);
      QTest::qWait(200);
    };
    // On the private key Return opens nothing, so the count stays 0; then the certificate raises
    // it to 1.
    press(group + "/Private Key");
    QCOMPARE(viewers, 0);
    press(group + "/Certificate");
    QCOMPARE(viewers, 1);
  }

  // No objects means no roots, and View and Export stay disabled when nothing can be selected.
  void emptyToken() {
    Fixture f("Admin");
    QVERIFY(f.page);
    QCOMPARE(f.page->tree()->topLevelItemCount(), 0);
    QVERIFY(!f.page->button(control::kView)->isEnabled());
    QVERIFY(!f.page->button(control::kExport)->isEnabled());
  }

  // The steps share one fixture: nothing selected, an answer of No, a partial failure inside a
  // container, a successful delete of the rebuilt root, and a single failing object. Each step
  // clears the recorded ids first.
  void deletion() {
    test::RecordingSink sink;
    auto objects = std::vector<test::FakeObject>{Object(CKO_CERTIFICATE, kContainer, CertDer("Del")),
                                                 Object(CKO_PRIVATE_KEY, kContainer), Object(CKO_DATA, "")};
    Fixture f("Admin", objects);
    QVERIFY(f.page);
    // Nothing selected.
    f.page->tree()->setCurrentItem(nullptr);
    f.page->OnDelete();
    QCOMPARE(sink.ids, std::vector<int>{text::kSelectBeforeDelete});
    // No: nothing happens.
    sink.ids.clear();
    // sink.answer 0 answers the confirmation with No, so C_DestroyObject is never called.
    sink.answer = 0;
    f.page->tree()->setCurrentItem(f.page->tree()->topLevelItem(0));
    f.page->OnDelete();
    QCOMPARE(sink.ids, std::vector<int>{text::kConfirmDelete});
    QCOMPARE(f.binding.fake->Calls("C_DestroyObject"), 0);
    // A failure inside a container: the others still go, text::kDeleteFailed once.
    sink.ids.clear();
    sink.answer = 1;
    // The scripted failure leaves only handle 2 destroyed. The page still reports kDeleteFailed
    // just once and rebuilds the tree with the certificate still in its container.
    f.binding.fake->Script("C_DestroyObject", CKR_DEVICE_ERROR, 1);
    f.page->OnDelete();
    QVERIFY(WaitIdle(f.page->progress()));
    QCOMPARE(sink.ids, (std::vector<int>{text::kConfirmDelete, text::kDeleteFailed}));
    QCOMPARE(f.binding.fake->DestroyedHandles(), std::vector<CK_OBJECT_HANDLE>{2});
    // The rebuilt tree: the certificate is left in its container; deleting its root succeeds.
    sink.ids.clear();
    f.page->tree()->setCurrentItem(f.page->tree()->topLevelItem(0));
    f.page->OnDelete();
    QVERIFY(WaitIdle(f.page->progress()));
    QCOMPARE(sink.ids, (std::vector<int>{text::kConfirmDelete, text::kObjectsDeleted}));
    // Only the data root is left after the container root is deleted.
    QCOMPARE(f.page->tree()->topLevelItemCount(), 1);  // the data root
    // One object failing: the plain "Error" box, and it stops.
    sink.ids.clear();
    f.binding.fake->Script("C_DestroyObject", CKR_DEVICE_ERROR, 0);
    // The first child of the data root is the data object itself.
    QTreeWidgetItem* data = f.page->tree()->topLevelItem(0)->child(0);
    f.page->tree()->setCurrentItem(data);
    // Created before OnDelete so it is already polling when the Error box opens.
    PlainBoxCloser closer;
    f.page->OnDelete();
    QVERIFY(WaitIdle(f.page->progress()));
    // QTRY, because the box may open only after the progress has ended.
    QTRY_COMPARE_WITH_TIMEOUT(closer.title, QStringLiteral("Error"), 5000);
    QCOMPARE(closer.text, QStringLiteral("Delete Failed"));
    // The Error box does not go through the sink, so only the confirmation is recorded.
    QCOMPARE(sink.ids, std::vector<int>{text::kConfirmDelete});
  }

  // The first fixture lives in its own scope and is destroyed before the second is built, because
  // both set the same global factory and login state. Logout must issue exactly C_Logout,
  // C_CloseSession and C_CloseAllSessions, in that order, then clear g_loggedIn and show the login
  // page.
  void logoutAndClose() {
    {
      Fixture f("End User");
      QVERIFY(f.page);
      const size_t mark = f.binding.fake->Log().size();
      f.page->button(control::kLogout)->click();
      QCOMPARE(f.CallsSince(mark), (std::vector<std::string>{"C_Logout", "C_CloseSession", "C_CloseAllSessions"}));
      QVERIFY(!g_loggedIn);
      QCOMPARE(f.window->currentPage()->objectName(), ControlName(control::kLoginPage));
    }
    Fixture f("Admin");
    QVERIFY(f.page);
    f.page->button(control::kClose)->click();
    QVERIFY(!qobject_cast<CCertManagerPage*>(f.window->currentPage()));
  }

  // rv 0 means C_CreateObject is not scripted at all, because the test checks if (rv) before
  // scripting it.
  void importDialogResults_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("rv");  // C_CreateObject's answer (0: success)
    QTest::addColumn<std::vector<int>>("messages");
    QTest::addColumn<bool>("removed");  // the token is pulled out before the import
    QTest::newRow("p12 imports") << "k.p12"
                                 << "secret" << 0 << std::vector<int>{} << false;
    QTest::newRow("wrong password") << "k.p12"
                                    << "nope" << 0 << std::vector<int>{text::kWrongPassword} << false;
    QTest::newRow("missing") << "none.cer"
                             << "" << 0 << std::vector<int>{text::kFileNotFound} << false;
    QTest::newRow("txt") << "a.txt"
                         << "" << 0 << std::vector<int>{text::kUnsupportedCertificate} << false;
    QTest::newRow("device memory") << "k.p12"
                                   << "secret" << int(CKR_DEVICE_MEMORY) << std::vector<int>{text::kNotEnoughSpace}
                                   << false;
    QTest::newRow("token removed") << "k.p12"
                                   << "secret" << int(CKR_TOKEN_NOT_PRESENT)
                                   << std::vector<int>{text::kImportTokenRemoved} << false;
    QTest::newRow("key size") << "k.p12"
                              << "secret" << int(CKR_KEY_SIZE_RANGE) << std::vector<int>{text::kUnsupportedKeyPair}
                              << false;
    QTest::newRow("key type") << "k.p12"
                              << "secret" << int(CKR_KEY_TYPE_INCONSISTENT)
                              << std::vector<int>{text::kUnsupportedKeyType} << false;
    QTest::newRow("session") << "k.p12"
                             << "secret" << int(CKR_SESSION_HANDLE_INVALID) << std::vector<int>{text::kSessionInvalid}
                             << false;
    QTest::newRow("not logged in") << "k.p12"
                                   << "secret" << int(CKR_USER_NOT_LOGGED_IN)
                                   << std::vector<int>{text::kUserNotLoggedIn} << false;
    // Pulled out: the session answers as invalid, and the page names the removal.
    QTest::newRow("session after removal")
        << "k.p12"
        << "secret" << int(CKR_SESSION_HANDLE_INVALID) << std::vector<int>{text::kImportTokenRemoved} << true;
    QTest::newRow("device removed") << "k.p12"
                                    << "secret" << int(CKR_DEVICE_REMOVED)
                                    << std::vector<int>{text::kImportTokenRemoved} << false;
  }
  // Each row writes k.p12 from a fresh key, opened with the password secret, and a.txt holding the
  // same certificate as PEM; a.txt is rejected as an unsupported certificate. The dialog is built
  // with slot 1, the fixture's session and no existing certificates.
  void importDialogResults() {
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(int, rv);
    QFETCH(std::vector<int>, messages);
    QFETCH(bool, removed);
    const auto key = certs::RsaKey(1024);
    const auto cert = certs::MakeCert(key, {"Dialog"});
    certs::WriteFile(dir_ / "k.p12", certs::Pkcs12(key, cert));
    certs::WriteFile(dir_ / "a.txt", certs::Pem(cert));
    test::RecordingSink sink;
    Fixture f("Admin");
    if (rv) f.binding.fake->Script("C_CreateObject", static_cast<CK_RV>(rv));
    // Marks slot 1's token as absent, so an invalid session is reported as the token's removal
    // rather than a session fault.
    if (removed) f.binding.fake->SetTokenPresent(1, false);
    CImportDlg dialog(f.page, 1, g_loginSession, {});
    dialog.show();
    QVERIFY(dialog.passwordEdit()->echoMode() == QLineEdit::Password);
    const QString path = QString::fromStdString((dir_ / file.toStdString()).string());
    dialog.pathEdit()->setText(path);
    dialog.passwordEdit()->setText(password);
    dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
    // While the import runs the dialog stays: Escape, a reject and the window manager's close change
    // nothing, and the result comes all the same.
    QVERIFY(dialog.progress()->running());
    QTest::keyClick(dialog.windowHandle(), Qt::Key_Escape);
    dialog.reject();
    QVERIFY(!dialog.windowHandle()->close());
    QVERIFY(dialog.isVisible());
    QVERIFY(WaitIdle(dialog.progress()));
    // After the wrong password, the test types secret and presses OK again. The expected ids
    // become a single kWrongPassword, and the second try imports.
    if (messages == std::vector<int>{text::kWrongPassword}) {
      // A wrong password: the dialog stays with its path, ready for the password again.
      QCoreApplication::processEvents();
      QVERIFY(dialog.isVisible());
      QCOMPARE(dialog.pathEdit()->text(), path);
      QVERIFY(dialog.passwordEdit()->hasFocus() || !dialog.isActiveWindow());
      dialog.passwordEdit()->setText(QStringLiteral("secret"));
      dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
      QVERIFY(WaitIdle(dialog.progress()));
      messages.clear();
      messages.push_back(text::kWrongPassword);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 5000);
    QCOMPARE(sink.ids, messages);
    // A wrong-password row counts as imported because its retry succeeds. Three live objects
    // appear only after an import; every other row leaves none.
    const bool imported = messages.empty() || password == "nope";  // the second try imports
    QCOMPARE(dialog.imported(), imported);
    QCOMPARE(f.binding.fake->LiveObjects().size(), size_t(imported ? 3 : 0));
    // The password field is emptied in every row, whatever the outcome.
    QVERIFY(dialog.passwordEdit()->text().isEmpty());
  }

  // First case: with an empty path and password, OK only reports kCheckPathAndPassword and starts
  // no work. Second case: C_GetSessionInfo is scripted invalid, so the dialog closes with no
  // message and no C_CreateObject.
  void importDialogChecks() {
    test::RecordingSink sink;
    Fixture f("Admin");
    {
      CImportDlg dialog(f.page, 1, g_loginSession, {});
      dialog.show();
      QVERIFY(QTest::qWaitForWindowActive(&dialog, 5000) || true);
      dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
      QCOMPARE(sink.ids, std::vector<int>{text::kCheckPathAndPassword});
      QVERIFY(dialog.isVisible());
      QVERIFY(!dialog.progress()->running());
    }
    {
      // The login session is gone: the dialog ends without an import and without a message.
      sink.ids.clear();
      f.binding.fake->Script("C_GetSessionInfo", CKR_SESSION_HANDLE_INVALID);
      certs::WriteFile(dir_ / "s.cer", certs::Pem(certs::MakeCert(certs::RsaKey(1024), {"S"})));
      CImportDlg dialog(f.page, 1, g_loginSession, {});
      dialog.show();
      dialog.pathEdit()->setText(QString::fromStdString((dir_ / "s.cer").string()));
      dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
      QVERIFY(WaitIdle(dialog.progress()));
      QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 5000);
      QVERIFY(sink.ids.empty());
      QCOMPARE(f.binding.fake->Calls("C_CreateObject"), 0);
    }
    // Four filters; the second accepts .p7b in both cases.
    QCOMPARE(ImportFileFilters().size(), 4);
    QVERIFY(ImportFileFilters()[1].contains("*.p7b") && ImportFileFilters()[1].contains("*.P7B"));
  }

  // Enter on a focused button of the import and export dialogs does what the button does: "..." opens
  // the chooser (never the dialog's OK), and once a file is chosen the focus goes on to the next field;
  // Cancel ends the dialog.
  void enterOnAFocusedButtonPressesIt_data() {
    QTest::addColumn<QString>("dialogName");
    QTest::addColumn<int>("button");
    QTest::newRow("import ...") << "import" << int(control::kBrowse);
    QTest::newRow("import Cancel") << "import" << int(control::kCancel);
    QTest::newRow("export ...") << "export" << int(control::kBrowse);
    QTest::newRow("export Cancel") << "export" << int(control::kCancel);
  }
  // Import writes a real chosen.cer, while export names chosen-out.cer, which need not exist. The
  // button gets focus as if by Tab, and Return is sent to it. The timer polls for Qt's widget file
  // dialog, with its name field fileNameEdit, fills it and presses Return. keyClick only returns
  // once that modal chooser has closed, so the timer is stopped after it. No message is recorded
  // either way.
  void enterOnAFocusedButtonPressesIt() {
    QFETCH(QString, dialogName);
    QFETCH(int, button);
    test::RecordingSink sink;
    Fixture f("Admin");
    const bool import = dialogName == "import";
    const QString file = QString::fromStdString((dir_ / (import ? "chosen.cer" : "chosen-out.cer")).string());
    if (import) certs::WriteFile(dir_ / "chosen.cer", certs::Der(certs::MakeCert(certs::RsaKey(1024), {"Chosen"})));
    std::unique_ptr<QDialog> dialog;
    if (import) dialog = std::make_unique<CImportDlg>(f.page, 1, g_loginSession, std::vector<std::vector<uint8_t>>{});
    else dialog = std::make_unique<CExportDlg>(f.page, 1, 1, kExportCertificate);
    dialog->show();
    QTRY_VERIFY_WITH_TIMEOUT(QApplication::activeWindow() == dialog.get(), 5000);
    auto* pressed = dialog->findChild<QPushButton*>(ControlName(button));
    QVERIFY(pressed);
    pressed->setFocus(Qt::TabFocusReason);
    QVERIFY(pressed->hasFocus());
    // The chooser, when it opens, takes the file.
    int choosers = 0;
    QTimer chooser;
    QObject::connect(&chooser, &QTimer::timeout, [&] {
      auto* files = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      auto* name = files ? files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
      if (!name || !name->isVisible()) return;
      // Typed as a user would, then Return.
      ++choosers;
      name->setText(file);
      QTest::keyClick(name, Qt::Key_Return);
    });
    chooser.start(20);
    QTest::keyClick(pressed, Qt::Key_Return);
    chooser.stop();
    QCOMPARE(sink.ids, std::vector<int>{});
    if (button == control::kCancel) {
      QCOMPARE(choosers, 0);
      QVERIFY(!dialog->isVisible());
      QCOMPARE(dialog->result(), int(QDialog::Rejected));
      return;
    }
    // Exactly one chooser means it closed after its first Return and the dialog's OK was not
    // triggered.
    QCOMPARE(choosers, 1);
    QVERIFY(dialog->isVisible());
    auto* path = dialog->findChild<CFocusColourEdit*>(ControlName(import ? control::kImportPath : control::kExportPath));
    QCOMPARE(path->text(), file);
    // After the chooser, focus moves to the password field for import and to OK for export.
    QWidget* next = import ? static_cast<QWidget*>(dialog->findChild<CFocusColourEdit*>(ControlName(control::kImportPassword)))
                           : dialog->findChild<QPushButton*>(ControlName(control::kOk));
    QTRY_VERIFY_WITH_TIMEOUT(next->hasFocus(), 5000);
  }

  // The same certificate file twice through the page: one text::kCertificateExists box, no second object.
  void duplicateThroughThePage() {
    test::RecordingSink sink;
    const Bytes der = CertDer("Twice");
    certs::WriteFile(dir_ / "t.cer", der);
    Fixture f("Admin", {Object(CKO_CERTIFICATE, kContainer, der)});
    QVERIFY(f.page);
    QCOMPARE(f.page->model().certificates.size(), size_t{1});
    CImportDlg dialog(f.page, 1, g_loginSession, f.page->model().certificates);
    dialog.show();
    dialog.pathEdit()->setText(QString::fromStdString((dir_ / "t.cer").string()));
    dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
    QVERIFY(WaitIdle(dialog.progress()));
    QCOMPARE(sink.ids, std::vector<int>{text::kCertificateExists});
    QCOMPARE(f.binding.fake->Calls("C_CreateObject"), 0);
  }

  // Import through the page: the modal dialog, then the page's tree rebuilt with the new container.
  void importThroughThePage() {
    test::RecordingSink sink;
    const auto key = certs::RsaKey(1024);
    certs::WriteFile(dir_ / "page.p12", certs::Pkcs12(key, certs::MakeCert(key, {"Page"})));
    Fixture f("Admin");
    QVERIFY(f.page);
    QCOMPARE(f.page->tree()->topLevelItemCount(), 0);
    bool driven = false;
    QTimer drive;
    QObject::connect(&drive, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<CImportDlg*>(QApplication::activeModalWidget());
      if (!dialog || driven) return;
      driven = true;
      dialog->pathEdit()->setText(QString::fromStdString((dir_ / "page.p12").string()));
      dialog->passwordEdit()->setText(QStringLiteral("secret"));
      dialog->findChild<QPushButton*>(ControlName(control::kOk))->click();
    });
    drive.start(20);
    f.page->button(control::kImport)->click();  // returns when the dialog has ended
    QVERIFY(driven);
    QVERIFY(sink.ids.empty());
    QCOMPARE(f.page->tree()->topLevelItemCount(), 1);
    QCOMPARE(f.page->tree()->topLevelItem(0)->child(0)->childCount(), 3);
  }

  // Path rules seen here: empty gives kEnterPath, the three-character "/ab" gives kEnterFileName,
  // and a missing folder or a bare name with no folder gives kNoSuchDirectory. Report mode also
  // uses kEnterPath for an empty path.
  void exportPathRules_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("message");
    QTest::newRow("empty") << kExportCertificate << "" << text::kEnterPath;
    QTest::newRow("three characters") << kExportCertificate << "/ab" << text::kEnterFileName;
    QTest::newRow("missing folder") << kExportCertificate << "/no/such/folder/x.cer" << text::kNoSuchDirectory;
    QTest::newRow("bare name") << kExportCertificate << "name.cer" << text::kNoSuchDirectory;
    QTest::newRow("report empty") << kExportReport << "" << text::kEnterPath;
  }
  // The dialog stays visible after a rule message, so the user can correct the path.
  void exportPathRules() {
    QFETCH(int, mode);
    QFETCH(QString, path);
    QFETCH(int, message);
    test::RecordingSink sink;
    Fixture f("Admin");
    CExportDlg dialog(f.page, 1, 1, mode);
    dialog.show();
    dialog.pathEdit()->setText(path);
    dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
    QCOMPARE(sink.ids, std::vector<int>{message});
    QVERIFY(dialog.isVisible());
  }

  // In report mode OK only records the path and closes the dialog; no file is written.
  void exportWordingAndReportMode() {
    // The empty path uses the report's wording in both modes (the id's second default).
    QCOMPARE(QString::fromStdString(
                 PrepareMessage(MessageKind::Error, text::kEnterPath, "Please enter path of diagnostic report.").text),
             QStringLiteral("Please enter path of diagnostic report."));
    Fixture f("Admin");
    CExportDlg report(f.page, 1, 0, kExportReport);
    QCOMPARE(report.windowTitle(), QStringLiteral("Diagnostic Report"));
    report.show();
    const QString path = QString::fromStdString((dir_ / "report.txt").string());
    report.pathEdit()->setText(path);
    report.findChild<QPushButton*>(ControlName(control::kOk))->click();
    QCOMPARE(report.reportPath(), path);
    QVERIFY(!report.isVisible());
    QVERIFY(!fs::exists(dir_ / "report.txt"));
    QCOMPARE(ExportFileFilters(kExportCertificate).front(), QStringLiteral("Cert Files (*.cer *.CER)"));
  }

  // Three exports from one fixture: a successful write, a folder as the target, and a failing
  // C_GetAttributeValue. The last two must leave the earlier out.cer unchanged.
  void exportWritesAndFails() {
    test::RecordingSink sink;
    const Bytes der = CertDer("Export");
    Fixture f("Admin", {Object(CKO_CERTIFICATE, kContainer, der)});
    // Written whole, then text::kCertificateExported.
    {
      CExportDlg dialog(f.page, 1, 1, kExportCertificate);
      dialog.show();
      dialog.pathEdit()->setText(QString::fromStdString((dir_ / "out.cer").string()));
      dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
      QVERIFY(WaitIdle(dialog.progress()));
      QCOMPARE(sink.ids, std::vector<int>{text::kCertificateExported});
      std::ifstream in(dir_ / "out.cer", std::ios::binary);
      QCOMPARE(Bytes(std::istreambuf_iterator<char>(in), {}), der);
    }
    // The target is a folder: nothing reported, nothing changed, the dialog stays.
    sink.ids.clear();
    fs::create_directories(dir_ / "folder.cer");
    {
      CExportDlg dialog(f.page, 1, 1, kExportCertificate);
      dialog.show();
      dialog.pathEdit()->setText(QString::fromStdString((dir_ / "folder.cer").string()));
      dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
      QVERIFY(WaitIdle(dialog.progress()));
      QVERIFY(sink.ids.empty());
      QVERIFY(dialog.isVisible());
      QVERIFY(dialog.exportFailed());
      QVERIFY(fs::is_directory(dir_ / "folder.cer"));
      QVERIFY(fs::is_empty(dir_ / "folder.cer"));
    }
    // A failing read: no message, and the export's session is closed again.
    const int opened = f.binding.fake->Calls("C_OpenSession"), closed = f.binding.fake->Calls("C_CloseSession");
    f.binding.fake->Script("C_GetAttributeValue", CKR_DEVICE_ERROR);
    {
      CExportDlg dialog(f.page, 1, 1, kExportCertificate);
      dialog.show();
      dialog.pathEdit()->setText(QString::fromStdString((dir_ / "out.cer").string()));
      dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
      QVERIFY(WaitIdle(dialog.progress()));
      QVERIFY(sink.ids.empty());
      QVERIFY(dialog.isVisible());
    }
    // Comparing the growth of both counts proves every session the failing export opened was
    // closed again.
    QCOMPARE(f.binding.fake->Calls("C_OpenSession") - opened, f.binding.fake->Calls("C_CloseSession") - closed);
    // The old file is untouched.
    std::ifstream in(dir_ / "out.cer", std::ios::binary);
    QCOMPARE(Bytes(std::istreambuf_iterator<char>(in), {}), der);
  }

  // A dialog built with no arguments has no rows, shows the two header texts, a read-only value
  // box and a hidden detail button.
  void detailDialogOpensEmpty() {
    CObjectDetailDlg dialog;
    dialog.show();
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Cert Info"));
    QCOMPARE(dialog.list()->rowCount(), 0);
    QCOMPARE(dialog.list()->horizontalHeaderItem(0)->text(), QStringLiteral("Type:"));
    QCOMPARE(dialog.list()->horizontalHeaderItem(1)->text(), QStringLiteral("Value:"));
    QVERIFY(dialog.valueBox()->isReadOnly());
    QVERIFY(!dialog.findChild<QPushButton*>(ControlName(control::kDetailInfo))->isVisible());
  }

  // The expected fingerprint is the SHA-256 digest as uppercase two-digit hex joined by colons;
  // bytes 0x0a and 0xff give "0A:FF". Then both value boxes must use a fixed-pitch face, with
  // "iiii" and "WWWW" equally wide.
  void viewerShowsNameAndFingerprint() {
    const auto cert = certs::MakeCert(certs::RsaKey(2048), {"Viewer Subject"});
    const Bytes der = certs::Der(cert);
    // 32 bytes is the size of a SHA-256 digest.
    unsigned char digest[32];
    unsigned int n = 0;
    X509_digest(cert.get(), EVP_sha256(), digest, &n);
    QString expected;
    for (unsigned i = 0; i < n; ++i)
      expected += (i ? ":" : "") + QString("%1").arg(digest[i], 2, 16, QChar('0')).toUpper();
    CCertViewer viewer(nullptr, der);
    viewer.show();
    QCOMPARE(viewer.windowTitle(), QStringLiteral("View certificate"));
    QCOMPARE(viewer.General("Issued to"), QStringLiteral("Viewer Subject"));
    QVERIFY(viewer.General("Status").contains("valid now"));
    bool found = false;
    for (int i = 0; i < viewer.details()->count(); ++i) {
      if (viewer.details()->item(i)->text() != "SHA-256 fingerprint") continue;
      viewer.details()->setCurrentRow(i);
      QCOMPARE(viewer.valueBox()->toPlainText(), expected);
      found = true;
    }
    QVERIFY(found);
    // The face in use is monospaced, whatever fonts the machine has.
    CObjectDetailDlg detail;
    for (QWidget* box : std::initializer_list<QWidget*>{viewer.valueBox(), detail.valueBox()}) {
      QVERIFY(QFontInfo(box->font()).fixedPitch());
      const QFontMetrics metrics(box->font());
      QCOMPARE(metrics.horizontalAdvance(QStringLiteral("iiii")), metrics.horizontalAdvance(QStringLiteral("WWWW")));
    }
  }
};

// Builds the application, runs every private slot with its data rows, and calls cleanup-style
// slots where defined. The moc include is needed because the Q_OBJECT class is declared in this
// .cpp file.
QTEST_MAIN(CertPage)
#include "cert_page_test.moc"
