// The certificate page against the real module and a personalised virtual token, Admin role: log in
// through the login page, import a PKCS#12 file through the dialog, export its certificate, refuse a
// duplicate and a key the library cannot hold, show an expired certificate, delete the container
// (checked from another process too) and log out.
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>

#include "main_dlg.h"
#include "manager/cert_fixtures.h"
#include "manager/model/cert_import.h"
#include "manager/model/message_box.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "pages/cert_manager_page.h"
#include "pages/export_dlg.h"
#include "pages/focus_colour_edit.h"
#include "pages/import_dlg.h"
#include "pages/manager_pages.h"
#include "pages/page_progress.h"
#include "pages/pin_pages.h"
#include "support/test_support.h"
#include "token_window.h"
#include "manager/recording_sink.h"
#include "manager/pages/page_text.h"

using namespace r7k;
using namespace r7k::manager;
namespace fs = std::filesystem;
namespace certs = r7k::test::certs;

namespace {

// Polls every event until the progress is gone or stopped, for at most 60 seconds. The QPointer
// makes a destroyed progress count as idle instead of leaving a dangling pointer. Returns false
// only on timeout.
bool WaitIdle(CPageProgress* progress) {
  QPointer<CPageProgress> guard(progress);
  return QTest::qWaitFor([&] { return !guard || !guard->running(); }, 60000);
}

}  // namespace

// One test slot drives everything. token_ and window_ are borrowed from fixture_, set in
// initTestCase and valid until cleanupTestCase stops it.
class CertPageOnVirtualToken : public QObject {
  Q_OBJECT
  test::ScopedRoot root_;
  test::ScopedEnv noRealDevices_{"R7K_NO_REAL_DEVICES", "1"};
  test_ui::TokenWindow fixture_;
  test::Peer* token_ = nullptr;
  CMainDlg* window_ = nullptr;
  fs::path dir_;

  // Sends "stats" to the token peer and reads the number after "commands=". A reply containing
  // "commands=42 ..." gives 42, since stol stops at the first non-digit. Returns -1 when the send,
  // the reply or the key is missing.
  long Commands() {
    std::string line;
    if (!token_->Send("stats") || !token_->Expect("ok stats", line)) return -1;
    size_t at = line.find("commands=");
    return at == std::string::npos ? -1 : std::stol(line.substr(at + 9));
  }
  // Null while another page is current, such as the login page before the login completes.
  CCertManagerPage* Page() { return qobject_cast<CCertManagerPage*>(window_->currentPage()); }
  // Imports a file through the dialog; the messages it showed.
  std::vector<int> Import(const fs::path& file, const QString& password) {
    test::RecordingSink sink;
    CCertManagerPage* page = Page();
    // The negative ids -1 (no certificate page) and -2 (progress never finished) cannot be
    // confused with recorded message ids. An empty result means no message was shown.
    if (!page) return {-1};
    CImportDlg dialog(page, g_currentSlot, g_loginSession, page->model().certificates);
    dialog.show();
    dialog.pathEdit()->setText(QString::fromStdString(file.string()));
    dialog.passwordEdit()->setText(password);
    dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
    if (!WaitIdle(dialog.progress())) return {-2};
    // Refreshes the tree from the token so that callers scanning the tree see the import's result.
    page->FillObjectTree();
    return sink.ids;
  }
  size_t ObjectCount() {
    CSlotToken* token = CSlotTokenMap::Instance().Find(g_currentSlot);
    // Re-reads the current slot's objects each call. Returns size_t(-1) when there is no token or
    // the search fails, so that the relative counts below fail instead of matching by chance.
    return token && token->FindObjects() ? token->objects.size() : size_t(-1);
  }

 private slots:
  // The page factory is set before the fixture creates the window, so showing kCertificates builds
  // a CCertManagerPage.
  void initTestCase() {
    LoadCryptoProviders();
    SetCertificatePageFactory(&MakeCertManagerPage);
    dir_ = root_.path() / "files";
    fs::create_directories(dir_);
    QVERIFY(fixture_.Start("cp"));
    token_ = fixture_.token.get();
    window_ = fixture_.window.get();
  }
  void cleanupTestCase() {
    fixture_.Stop();
    // Undoes initTestCase in reverse order.
    SetCertificatePageFactory(nullptr);
  }

  void importExportDeleteLogout() {
    // The login page, then the certificate page.
    window_->ShowPage(page::kCertificates);
    auto* login = qobject_cast<CPinPage*>(window_->currentPage());
    QVERIFY(login);
    login->fields()[0]->setText(QStringLiteral("12345678"));
    login->OnOk();
    // The switch from the login page happens asynchronously, so the check retries for up to 15
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(Page() != nullptr, 15000);
    // Taken after the login and before any import. Every later count is relative to it, so objects
    // already on the token do not matter.
    const size_t before = ObjectCount();

    // A PKCS#12 file: one container with its usage and three objects.
    const auto key = certs::RsaKey(2048);
    const auto cert = certs::MakeCert(key, {"Page Import"});
    certs::WriteFile(dir_ / "pair.p12", certs::Pkcs12(key, cert));
    QCOMPARE(Import(dir_ / "pair.p12", QStringLiteral("secret")), std::vector<int>{});
    QCOMPARE(ObjectCount(), before + 3);
    QTreeWidgetItem* root = nullptr;
    // If several containers match, the last one wins. Its name is kept so the delete step can find
    // it again.
    for (int i = 0; i < Page()->tree()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* r = Page()->tree()->topLevelItem(i);
      if (r->childCount() && r->child(0)->text(0) == QStringLiteral("Signature and Key Exchange usage") &&
          r->child(0)->childCount() == 3)
        root = r;
    }
    QVERIFY(root);
    const QString container = root->text(0);

    // Export its certificate: the file is the imported DER; the value comes from the library's cache.
    QTreeWidgetItem* certItem = root->child(0)->child(0);
    QCOMPARE(certItem->text(0), QStringLiteral("Certificate"));
    const CertTreeItem* model = Page()->ItemOf(certItem);
    QVERIFY(model && model->record >= 0);
    {
      test::RecordingSink sink;
      CExportDlg dialog(Page(), g_currentSlot, Page()->model().records[model->record].handle, kExportCertificate);
      dialog.show();
      dialog.pathEdit()->setText(QString::fromStdString((dir_ / "out.cer").string()));
      // The command counts before and after the click give the number of APDUs one export costs.
      // The number is only logged, never checked.
      const long apdus = Commands();
      dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
      QVERIFY(WaitIdle(dialog.progress()));
      qInfo("APDUs per export: %ld", Commands() - apdus);
      QCOMPARE(sink.ids, std::vector<int>{text::kCertificateExported});
      std::ifstream in(dir_ / "out.cer", std::ios::binary);
      QVERIFY(certs::Bytes(std::istreambuf_iterator<char>(in), {}) == certs::Der(cert));
    }

    // The same file again: "Certificate exist." and nothing new.
    QCOMPARE(Import(dir_ / "pair.p12", QStringLiteral("secret")), std::vector<int>{text::kCertificateExists});
    // The refused duplicate must add no objects.
    QCOMPARE(ObjectCount(), before + 3);

    // An expired certificate shows its own image.
    certs::WriteFile(dir_ / "old.cer", certs::Der(certs::MakeCert(certs::RsaKey(1024), {"Old", -30, -1})));
    QCOMPARE(Import(dir_ / "old.cer", QString()), std::vector<int>{});
    bool expiredShown = false;
    for (int i = 0; i < Page()->tree()->topLevelItemCount(); ++i) {
      QTreeWidgetItem* r = Page()->tree()->topLevelItem(i);
      // Looks for a container holding exactly one object whose UserRole data is 4.
      if (r->childCount() && r->child(0)->childCount() == 1 &&
          r->child(0)->child(0)->data(0, Qt::UserRole).toInt() == 4)
        expiredShown = true;
    }
    QVERIFY(expiredShown);
    // Includes the single-certificate import, so the refused import and the delete are measured
    // against it.
    const size_t withOld = ObjectCount();

    // A 4096-bit key: refused by the library, shown as text::kUnsupportedKeyPair, nothing left.
    const auto big = certs::RsaKey(4096);
    certs::WriteFile(dir_ / "big.p12", certs::Pkcs12(big, certs::MakeCert(big, {"Big"})));
    QCOMPARE(Import(dir_ / "big.p12", QStringLiteral("secret")), std::vector<int>{text::kUnsupportedKeyPair});
    // An unchanged count shows the refused import left no partial objects behind.
    QCOMPARE(ObjectCount(), withOld);

    // Delete the imported container.
    for (int i = 0; i < Page()->tree()->topLevelItemCount(); ++i)
      if (Page()->tree()->topLevelItem(i)->text(0) == container)
        Page()->tree()->setCurrentItem(Page()->tree()->topLevelItem(i));
    // Confirms the loop found the container, since a failed search would leave some other item
    // current.
    QCOMPARE(Page()->tree()->currentItem()->text(0), container);
    {
      test::RecordingSink sink;
      Page()->OnDelete();
      QVERIFY(WaitIdle(Page()->progress()));
      // The order matters: the confirmation comes before the deletion is reported.
      QCOMPARE(sink.ids, (std::vector<int>{text::kConfirmDelete, text::kObjectsDeleted}));
    }
    // Only the three objects of the PKCS#12 import are removed. The single certificate stays.
    QCOMPARE(ObjectCount(), withOld - 3);
    for (int i = 0; i < Page()->tree()->topLevelItemCount(); ++i)
      QVERIFY(Page()->tree()->topLevelItem(i)->text(0) != container);
    // A second process lists the token's objects with pkcs11-tool, skipped in sanitizer builds.
    // The tool must exit with 0 and its output must not contain the deleted subject.
    if (!test::SanitizerBuild()) {
      std::string out;
      QCOMPARE(
          test::RunCommand("pkcs11-tool --module " + test::ModulePath().string() + " --login --pin 12345678 -O", out),
          0);
      QVERIFY2(out.find("Page Import") == std::string::npos, out.c_str());
    }

    // Logout: the login page again.
    Page()->button(control::kLogout)->click();
    // The click alone must clear the login state and return to the login page.
    QVERIFY(!g_loggedIn);
    QCOMPARE(window_->currentPage()->objectName(), ControlName(control::kLoginPage));
  }
};

// QTEST_MAIN creates the application and runs the private slots in order. The moc include is
// required because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(CertPageOnVirtualToken)
#include "cert_page_vtoken_test.moc"
