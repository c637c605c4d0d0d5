// Renders the manager's window and boxes offscreen and writes one PNG per state into the output
// folder. The token is a virtual one, started beside this program in a root of its own; the library
// is the built module beside this program.
//
// Every picture is checked for cut text (see manager_text_check.h), and so is a message box of every
// text of the manager; every window for its place within the screen and for text colours of enough
// contrast (shots_checks.h). Any finding is reported and fails the run. Options: --font FAMILY renders
// with that family at the default size (and substitutes it for a missing "Tahoma"); --language FILE
// takes the texts from that language file; --point-size P, --font-scale F and --dark set the
// desktop's look (with --dark, the empty fields get some text typed in); --key-walk only walks the
// window with the keyboard and reports where a key does not do what it should.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "main_dlg.h"
#include "manager/model/message_box.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "message_dlg.h"
#include "platform/module.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <QProgressDialog>
#include <QPushButton>

#include "cert_viewer.h"
#include "manager/model/cert_import.h"
#include "pages/cert_manager_page.h"
#include "pages/export_dlg.h"
#include "pages/focus_colour_edit.h"
#include "pages/import_dlg.h"
#include "pages/manager_pages.h"
#include "pages/object_detail_dlg.h"
#include "pages/page_progress.h"
#include "pages/page_text.h"
#include "pages/pin_pages.h"
#include "manager/model/options_store.h"
#include "manager/model/language_table.h"
#include "manager/model/text_ids.h"
#include "manager_text_check.h"
#include "shots_checks.h"
#include "shots_common.h"

using namespace r7k::manager;
namespace fs = std::filesystem;

extern char** environ;

namespace {

QString g_out;
int g_failures = 0;
bool g_typeInFields = false;

// Lets posted work (layout requests, queued calls) run.
void Settle() {
  for (int i = 0; i < 5; ++i) {
    QApplication::sendPostedEvents();
    QApplication::processEvents();
  }
}

// Runs the events until `done` holds, for at most `ms` milliseconds.
bool WaitFor(const std::function<bool()>& done, int ms = 10000) {
  for (int waited = 0; !done(); waited += 10) {
    if (waited >= ms) return false;
    QApplication::processEvents();
    QThread::msleep(10);
  }
  Settle();
  return true;
}

// Reports every cut text of `w`; true when there is none.
bool CheckTexts(QWidget& w, const char* name) {
  Settle();
  const QStringList cut = r7k::shots::CutTexts(&w) + r7k::shots::ElidedTableItems(&w);
  for (const QString& c : cut) std::fprintf(stderr, "%s: cut text: %s\n", name, qPrintable(c));
  g_failures += static_cast<int>(cut.size());
  return cut.isEmpty();
}

// Reports every window off the screen and every text colour too faint on its background.
void CheckLook(QWidget& w, const char* name) {
  if (g_typeInFields)
    for (QLineEdit* edit : w.findChildren<QLineEdit*>())
      if (edit->isVisible() && edit->isEnabled() && !edit->isReadOnly() && edit->text().isEmpty())
        edit->setText(QStringLiteral("1234"));
  Settle();
  QStringList found = r7k::shots::OffScreen();
  for (const QString& f : found) std::fprintf(stderr, "%s: off the screen: %s\n", name, qPrintable(f));
  const QStringList faint = r7k::shots::LowContrast(&w);
  for (const QString& f : faint) std::fprintf(stderr, "%s: low contrast: %s\n", name, qPrintable(f));
  g_failures += static_cast<int>(found.size() + faint.size());
}

void Shoot(QWidget& w, const char* name) {
  CheckTexts(w, name);
  CheckLook(w, name);
  r7k::shots::Save(g_out, r7k::shots::Framed(w), name, g_failures);
}

// The token library loaded and its slots read afresh, for a window about to be made; false (and a
// failure counted) when the library does not load.
bool PrepareWindow() {
  if (!CPkcs11Library::Instance().Load()) {
    std::fprintf(stderr, "cannot load the token library\n");
    ++g_failures;
    return false;
  }
  CSlotTokenMap::Instance().Refresh();
  g_defaultPageShown = false;
  return true;
}

void ShootWindow(const char* name, const QString& role, int page = 0, const char* itemToSelect = nullptr) {
  if (!PrepareWindow()) return;
  CMainDlg window(role);
  window.show();
  WaitFor([] { return g_defaultPageShown; });
  if (page) {
    // Through the tree's item where the role offers one (so the picture shows it selected).
    QTreeWidgetItem* item = nullptr;
    for (QTreeWidgetItemIterator it(window.tree()); *it && !item; ++it)
      if ((*it)->data(0, Qt::UserRole).toInt() == page && page != page::kPicture) item = *it;
    if (item) window.tree()->setCurrentItem(item);
    else window.ShowPage(page);
  }
  if (itemToSelect) {
    auto items = window.tree()->findItems(QString::fromLatin1(itemToSelect), Qt::MatchExactly | Qt::MatchRecursive);
    if (!items.isEmpty()) window.tree()->setCurrentItem(items.first());
  }
  Shoot(window, name);
  window.close();
}

// A PKCS#12 file with a fresh RSA-2048 key and a certificate for it, password "secret".
bool WritePkcs12(const QString& path, const char* commonName) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  PKCS12* p12 = PKCS12_create("secret", commonName, key, x, nullptr, 0, 0, 0, 0, 0);
  bool ok = false;
  if (FILE* f = p12 ? std::fopen(path.toLocal8Bit().constData(), "wb") : nullptr) {
    ok = i2d_PKCS12_fp(f, p12) == 1;
    std::fclose(f);
  }
  PKCS12_free(p12);
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

// A login that succeeded, or found the token's user logged in already.
bool LoggedIn(CK_RV rv) { return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN; }

// The certificate page in each role with an imported container, and its dialogs.
void ShootCertificates(const QString& folder) {
  if (!CPkcs11Library::Instance().Load()) {
    ++g_failures;
    return;
  }
  CSlotTokenMap::Instance().Refresh();
  CK_FUNCTION_LIST* p11 = P11();
  CK_SESSION_HANDLE session = 0;
  CK_UTF8CHAR pin[] = "12345678";
  if (p11->C_OpenSession(g_currentSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK ||
      !LoggedIn(p11->C_Login(session, CKU_USER, pin, 8))) {
    std::fprintf(stderr, "cannot log in to the virtual token\n");
    ++g_failures;
    return;
  }
  SetCertificatePageFactory(&MakeCertManagerPage);
  const QString file = QDir(folder).filePath(QStringLiteral("signer.p12"));
  std::vector<std::vector<uint8_t>> none;
  const int imported = WritePkcs12(file, "Imported Signer")
                           ? ImportByExtension({p11, session, &none}, file.toStdString(), "secret",
                                               "7A1C3E5B-2D4F-4A6B-8C0D-1E2F3A4B5C6D")
                           : -100;
  if (imported != 0) {
    std::fprintf(stderr, "the certificate import failed (%d)\n", imported);
    ++g_failures;
  }
  for (const auto& [role, name] : {std::pair{"Admin", "cert_page_admin"}, std::pair{"SuperUser", "cert_page_superuser"},
                                   std::pair{"End User", "cert_page_enduser"}}) {
    g_defaultPageShown = false;
    CMainDlg window(QString::fromLatin1(role));
    window.show();
    WaitFor([] { return g_defaultPageShown; });
    g_loggedIn = true;
    g_loginSession = session;
    window.ShowPage(page::kCertificates);
    auto* page = qobject_cast<CCertManagerPage*>(window.currentPage());
    if (page && page->tree()->topLevelItemCount() > 0) {
      auto* root = page->tree()->topLevelItem(0);
      if (root->childCount() && root->child(0)->childCount()) page->tree()->setCurrentItem(root->child(0)->child(0));
    }
    Shoot(window, name);
    if (page && std::string_view(role) == "Admin") {
      const CertTree& model = page->model();
      std::vector<uint8_t> der = model.certificates.empty() ? std::vector<uint8_t>{} : model.certificates.front();
      {
        CImportDlg dialog(page, g_currentSlot, session, model.certificates);
        dialog.pathEdit()->setText(file);
        dialog.passwordEdit()->setText(QStringLiteral("secret"));
        dialog.show();
        Shoot(dialog, "cert_import_dialog");
        // The same file again runs the import long enough for the busy dialog (the pause alone is longer).
        dialog.findChild<QPushButton*>(ControlName(control::kOk))->click();
        if (WaitFor([&] { return dialog.progress()->dialog() != nullptr; }))
          Shoot(*dialog.progress()->dialog(), "cert_import_progress");
        else ++g_failures;
        WaitFor([&] { return !dialog.progress()->running(); }, 20000);
      }
      {
        CExportDlg dialog(page, g_currentSlot, 0, kExportCertificate);
        dialog.pathEdit()->setText(QDir(folder).filePath(QStringLiteral("signer.cer")));
        dialog.show();
        Shoot(dialog, "cert_export_dialog");
      }
      {
        CObjectDetailDlg dialog(page);
        dialog.show();
        Shoot(dialog, "cert_detail_dialog");
      }
      {
        CCertViewer viewer(page, der);
        viewer.show();
        Shoot(viewer, "cert_viewer");
      }
    }
    window.close();
    // The window's close unbinds the library: bind again for the next role.
    if (!CPkcs11Library::Instance().FunctionList()) {
      CPkcs11Library::Instance().Load();
      CSlotTokenMap::Instance().Refresh();
      p11 = P11();
      if (p11->C_OpenSession(g_currentSlot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) !=
              CKR_OK ||
          !LoggedIn(p11->C_Login(session, CKU_USER, pin, 8))) {
        std::fprintf(stderr, "cannot log in to the virtual token again\n");
        ++g_failures;
      }
    }
  }
  g_loggedIn = false;
  g_loginSession = 0;
  CSlotTokenMap::Instance().Free();
  CPkcs11Library::Instance().Unload();
}

// The PIN, token, options and information pages in each role, the options page with a stored
// address and the busy dialog of a page action.
void ShootPages() {
  struct Shot {
    int page;
    const char* name;
  };
  const Shot shots[] = {{page::kCertificates, "login"},
                        {page::kChangeTokenName, "change_token_name"},
                        {page::kChangeUserPin, "change_user_pin"},
                        {page::kChangeSoPin, "change_so_pin"},
                        {page::kUnblockPin, "unblock_pin"},
                        {page::kInitToken, "init_token"},
                        {page::kOptions, "options"},
                        {page::kDiagnostic, "diagnostic"},
                        {page::kSlotInfo, "slot_info"}};
  for (const auto& [role, suffix] :
       {std::pair{"End User", "enduser"}, std::pair{"Admin", "admin"}, std::pair{"SuperUser", "superuser"}})
    for (const auto& s : shots)
      ShootWindow((std::string("page_") + s.name + "_" + suffix).c_str(), QString::fromLatin1(role), s.page);
  if (!WriteWebsite(u"www.example.org")) ++g_failures;
  ShootWindow("page_options_address", QStringLiteral("End User"), page::kOptions);

  if (!CPkcs11Library::Instance().Load()) {
    ++g_failures;
    return;
  }
  CSlotTokenMap::Instance().Refresh();
  g_defaultPageShown = false;
  CMainDlg window(QStringLiteral("Admin"));
  window.show();
  WaitFor([] { return g_defaultPageShown; });
  window.ShowPage(page::kInitToken);
  auto* p = qobject_cast<CPinPage*>(window.currentPage());
  if (!p) {
    ++g_failures;
    return;
  }
  // An action that outlasts the dialog's delay (it ends once the picture is taken), without touching
  // the token.
  auto release = std::make_shared<std::atomic<bool>>(false);
  p->progress()->Start(
      g_currentSlot,
      [release] {
        for (int i = 0; i < 2000 && !*release; ++i) QThread::msleep(10);
        return PageOutcome{};
      },
      nullptr);
  if (WaitFor([&] { return p->progress()->dialog() != nullptr; })) Shoot(*p->progress()->dialog(), "page_progress");
  else ++g_failures;
  *release = true;
  WaitFor([&] { return !p->progress()->running(); }, 30000);
  window.close();
}

// Presses `key` where the keyboard's focus is (the window when nothing has it), and lets it act.
void Press(QWidget& window, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : &window;
  QKeyEvent down(QEvent::KeyPress, key, modifiers);
  QApplication::sendEvent(target, &down);
  QKeyEvent up(QEvent::KeyRelease, key, modifiers);
  QApplication::sendEvent(target, &up);
  Settle();
}

QString FocusName() {
  QWidget* w = QApplication::focusWidget();
  return w ? QStringLiteral("%1 %2").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
           : QStringLiteral("nothing");
}

void WalkFailed(const char* what) {
  std::fprintf(stderr, "key walk: %s (the focus is on %s)\n", what, qPrintable(FocusName()));
  ++g_failures;
}

// The page of a tree item shows, and it is not `before`.
bool ItemPageShown(CMainDlg& window, const QPointer<QWidget>& before) {
  QTreeWidgetItem* item = window.tree()->currentItem();
  QWidget* page = window.currentPage();
  return item && item->data(0, Qt::UserRole).toInt() > 0 && page && page->isVisible() && page != before.data();
}

// From a fresh start: Down opens a page, Escape leaves it, Down opens one again; Tab from a page's
// last button (in screen order) reaches the tree.
void KeyWalk() {
  if (!PrepareWindow()) return;
  CMainDlg window(QStringLiteral("Admin"));
  window.show();
  window.activateWindow();
  WaitFor([] { return g_defaultPageShown; });
  WaitFor([&] { return QApplication::activeWindow() == &window; }, 2000);
  QPointer<QWidget> start = window.currentPage();
  Press(window, Qt::Key_Down);
  if (!ItemPageShown(window, start)) WalkFailed("Down from a fresh start opens no page");
  QPointer<QWidget> opened = window.currentPage();
  Press(window, Qt::Key_Escape);
  if (!window.isVisible()) WalkFailed("Escape on a page closed the window");
  else if (opened && opened->isVisible() && window.currentPage() == opened.data())
    WalkFailed("Escape does not leave the page");
  QPointer<QWidget> left = window.currentPage();
  Press(window, Qt::Key_Down);
  if (!ItemPageShown(window, left)) WalkFailed("Down after Escape opens no page");

  // A page with fields and buttons; its last button in screen order, then Tab.
  for (QTreeWidgetItemIterator it(window.tree()); *it; ++it)
    if ((*it)->data(0, Qt::UserRole).toInt() == page::kChangeUserPin) window.tree()->setCurrentItem(*it);
  Settle();
  QPushButton* last = nullptr;
  QPoint lastAt(-1, -1);
  if (QWidget* page = window.currentPage())
    for (QPushButton* b : page->findChildren<QPushButton*>()) {
      if (!b->isVisible() || !b->isEnabled()) continue;
      const QPoint at = b->mapTo(&window, QPoint(0, 0));
      if (at.y() > lastAt.y() || (at.y() == lastAt.y() && at.x() > lastAt.x())) last = b, lastAt = at;
    }
  if (!last) {
    WalkFailed("the change of user PIN has no button");
  } else {
    last->setFocus(Qt::TabFocusReason);
    Settle();
    Press(window, Qt::Key_Tab);
    QWidget* focus = QApplication::focusWidget();
    if (!focus || (focus != window.tree() && !window.tree()->isAncestorOf(focus)))
      WalkFailed("Tab from the page's last button does not reach the tree");
  }
  window.close();
}

pid_t StartToken(const std::string& program, const fs::path& root) {
  std::vector<std::string> args{program, "--preset", "personalised", "--name", "shots", "--ignore-stdin"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  for (int i = 0; pid > 0 && i < 200 && !fs::exists(root / "dev" / "hid-shots"); ++i) QThread::msleep(25);
  return pid;
}

}  // namespace

// A message box of every text of the manager in the two looks (one button, two buttons), and the
// last-chance variant: each checked, none saved.
void CheckEveryMessage() {
  for (const auto& t : kTextDefaults) {
    for (MessageKind kind : {MessageKind::Error, MessageKind::Choose}) {
      CMessageDlg box(PrepareMessage(kind, t.id, Text(t.id, t.text)));
      box.show();
      CheckTexts(box, ("message " + std::to_string(t.id)).c_str());
      box.close();
    }
  }
  g_messageVariant = 1;
  CMessageDlg box(PrepareMessage(MessageKind::Information, text::kUserPinInvalid,
                                 Text(text::kUserPinInvalid, DefaultText(text::kUserPinInvalid))));
  box.show();
  CheckTexts(box, "message last chance");
  box.close();
}

int main(int argc, char** argv) {
  QString font, language, out;
  r7k::shots::Look look;
  bool keyWalk = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (look.Take(argc, argv, i)) continue;
    if (a == "--key-walk") keyWalk = true;
    else if (a == "--font" && i + 1 < argc) font = QString::fromLocal8Bit(argv[++i]);
    else if (a == "--language" && i + 1 < argc) language = QString::fromLocal8Bit(argv[++i]);
    else if (out.isEmpty() && !a.starts_with("--")) out = QString::fromLocal8Bit(argv[i]);
    else out.clear(), i = argc;
  }
  if (out.isEmpty()) {
    std::fprintf(stderr,
                 "usage: %s [--font FAMILY] [--language FILE] [--point-size P] [--font-scale F] [--dark] "
                 "[--key-walk] OUTPUT-FOLDER\n",
                 argv[0]);
    return 2;
  }
  QTemporaryDir root;
  if (!root.isValid()) return 1;
  setenv("R7K_ROOT", root.path().toUtf8().constData(), 1);
  setenv("R7K_NO_REAL_DEVICES", "1", 1);
  look.BeforeApplication();
  QApplication app(argc, argv);
  look.AfterApplication();
  g_typeInFields = look.Dark();
  if (!font.isEmpty()) {
    QFont f = QApplication::font();
    f.setFamily(font);
    QApplication::setFont(f);
    QFont::insertSubstitution(QStringLiteral("Tahoma"), font);
  }
  if (!language.isEmpty() && !CLanguageTable::Instance().Load(language.toStdString())) {
    std::fprintf(stderr, "cannot read %s\n", qPrintable(language));
    return 2;
  }
  LoadCryptoProviders();
  g_out = out;
  QDir().mkpath(g_out);
  const fs::path here = fs::path(r7k::platform::ProcessImagePath()).parent_path();
  CPkcs11Library::Instance().setFileName((here / kLibraryFileName).string());

  if (!keyWalk) ShootWindow("manager_no_token", QStringLiteral("End User"));
  const pid_t token = StartToken((here / "r7k-vtoken").string(), root.path().toStdString());
  if (token <= 0) {
    std::fprintf(stderr, "cannot start the virtual token\n");
    return 1;
  }
  if (keyWalk) {
    KeyWalk();
    ::kill(token, SIGTERM);
    ::waitpid(token, nullptr, 0);
    return g_failures == 0 ? 0 : 1;
  }
  ShootWindow("manager_token", QStringLiteral("End User"));
  ShootWindow("manager_admin", QStringLiteral("Admin"));
  ShootWindow("manager_about", QStringLiteral("End User"), page::kAbout);
  ShootPages();
  {
    QTemporaryDir files;
    ShootCertificates(files.path());
  }
  ::kill(token, SIGTERM);
  ::waitpid(token, nullptr, 0);

  struct Box {
    MessageKind kind;
    const char* text;
    const char* name;
  };
  const Box boxes[] = {
      {MessageKind::Information, "Initialize token successfully.", "message_information"},
      {MessageKind::Warning, "Token has been removed", "message_warning"},
      {MessageKind::Error, "Initialize PKCS#11 library failed!", "message_error"},
      {MessageKind::Choose, "New and Confirm New User PIN do not Match. Please check your input and try again!",
       "message_choose"},
  };
  for (const auto& b : boxes) {
    CMessageDlg box(PrepareMessage(b.kind, 0, b.text));
    box.show();
    Shoot(box, b.name);
    box.close();
  }
  CheckEveryMessage();
  return g_failures == 0 ? 0 : 1;
}
