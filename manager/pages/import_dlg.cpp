/*
 * Runs the certificate import dialog. The user picks a file and types its password, and OnOk hands
 * both to a CPageProgress worker. The worker checks the login session, imports into a new
 * container and reports a result code; Finish turns that code into closing the dialog, showing a
 * message, or asking for the password again. The password lives in the edit and in one
 * PasswordBytes copy, and both are wiped after use. The token's existing certificates are passed
 * in at construction and read by the worker through a pointer into this dialog.
 */
#include "pages/import_dlg.h"

#include <openssl/crypto.h>

#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <thread>

#include "manager/model/cert_import.h"
#include "manager/model/message_box.h"
#include "manager/model/page_actions.h"
#include "manager/model/pkcs11_library.h"
#include "pages/focus_colour_edit.h"
#include "pages/page_progress.h"
#include "pages/page_text.h"
#include "window_fit.h"

namespace r7k::manager {

namespace {
// The password as the worker takes it; wiped when the import is done with it.
struct PasswordBytes {
  std::string text;
  // Wipes the copy when the last shared pointer to it goes, the one held by the worker included.
  ~PasswordBytes() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};
}  // namespace

QStringList ImportFileFilters() {
  return {QStringLiteral("PFX Files and P12 Files (*.pfx *.PFX *.p12 *.P12)"),
          QStringLiteral("P7B Files (*.p7b *.P7B)"),
          QStringLiteral("X509 Certificate Files (*.cer *.CER *.der *.DER *.crt *.CRT)"),
          QStringLiteral("All Certificate Files (*.pfx *.PFX *.p12 *.P12 *.p7b *.P7B *.cer *.CER *.der *.DER *.crt "
                         "*.CRT)")};
}

CImportDlg::CImportDlg(QWidget* parent, CK_SLOT_ID slot, CK_SESSION_HANDLE loginSession,
                       std::vector<std::vector<uint8_t>> tokenCertificates)
    : QDialog(parent), slot_(slot), loginSession_(loginSession), tokenCertificates_(std::move(tokenCertificates)) {
  setObjectName(ControlName(control::kImportDialog));
  setWindowTitle(QStringLiteral("Import Certificate"));
  // The dialog's face; where it is missing the system's substitute for it is used.
  QFont face(QStringLiteral("Tahoma"), font().pointSize());
  face.setStyleHint(QFont::SansSerif);
  setFont(face);
  auto* grid = new QGridLayout;
  path_ = new CFocusColourEdit(this);
  path_->setObjectName(ControlName(control::kImportPath));
  auto* browse = new QPushButton(QStringLiteral("..."), this);
  browse->setObjectName(ControlName(control::kBrowse));
  password_ = new CFocusColourEdit(this);
  password_->setObjectName(ControlName(control::kImportPassword));
  password_->setEchoMode(QLineEdit::Password);
  auto* pathLabel = new QLabel(PageText(text::kCertificatePath), this);
  pathLabel->setBuddy(path_);
  auto* passwordLabel = new QLabel(PageText(text::kCertificatePassword), this);
  passwordLabel->setBuddy(password_);
  grid->addWidget(pathLabel, 0, 0);
  grid->addWidget(path_, 0, 1);
  grid->addWidget(browse, 0, 2);
  grid->addWidget(passwordLabel, 1, 0);
  grid->addWidget(password_, 1, 1, 1, 2);
  grid->setColumnMinimumWidth(1, 260);
  ok_ = new QPushButton(PageText(text::kImportOk), this);
  ok_->setObjectName(ControlName(control::kOk));
  // OK is the dialog's default; Enter on a focused button ("...", Cancel) presses that button instead.
  ok_->setDefault(true);
  cancel_ = new QPushButton(PageText(text::kImportCancel), this);
  cancel_->setObjectName(ControlName(control::kCancel));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(grid);
  outer->addLayout(buttons);
  connect(browse, &QPushButton::clicked, this, &CImportDlg::OnBrowse);
  connect(ok_, &QPushButton::clicked, this, &CImportDlg::OnOk);
  // Cancel goes through the overriding reject, so it also does nothing while the import runs.
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  progress_ = new CPageProgress(this, windowTitle());
  path_->setFocus(Qt::OtherFocusReason);
  FitToScreen(this, sizeHint());
}

// progress_ is deleted in the body, before the members are destroyed, so the worker is finished
// before tokenCertificates_, which it points into, goes away.
CImportDlg::~CImportDlg() {
  delete progress_;  // joins a running import
  password_->clear();
}

void CImportDlg::reject() {
  if (progress_ && progress_->running()) return;
  QDialog::reject();
}

void CImportDlg::OnBrowse() {
  QFileDialog dialog(this, windowTitle());
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setNameFilters(ImportFileFilters());
  dialog.setObjectName(QStringLiteral("ImportBrowse"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  path_->setText(dialog.selectedFiles().front());
  // The file is chosen: on to its password.
  password_->setFocus(Qt::TabFocusReason);
}

void CImportDlg::OnOk() {
  if (progress_->running()) return;
  const QString path = path_->text();
  // Only an empty path is checked here; whether the file exists or opens is left to the import.
  if (path.isEmpty()) {
    CMessageBoxHelper::ShowError(text::kCheckPathAndPassword, DefaultText(text::kCheckPathAndPassword));
    path_->setFocus(Qt::OtherFocusReason);
    return;
  }
  auto password = std::make_shared<PasswordBytes>();
  {
    // The temporary UTF-8 buffer is wiped as soon as its bytes are copied, leaving PasswordBytes
    // as the only copy outside the edit.
    QByteArray utf8 = password_->text().toUtf8();
    password->text.assign(utf8.constData(), static_cast<size_t>(utf8.size()));
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
  }
  // Starts at kImportOk; the worker overwrites it unless it stops early with sessionFailed set.
  auto result = std::make_shared<int>(kImportOk);
  auto sessionFailed = std::make_shared<bool>(false);
  CK_FUNCTION_LIST* p11 = P11();
  const CK_SESSION_HANDLE session = loginSession_;
  const std::string file = path.toStdString();
  const std::vector<std::vector<uint8_t>>* certificates = &tokenCertificates_;
  const CK_SLOT_ID slot = slot_;
  progress_->Start(
      slot_,
      [p11, slot, session, file, password, result, sessionFailed, certificates] {
        CK_SESSION_INFO info{};
        if (!p11) {
          *sessionFailed = true;
          return PageOutcome{};
        }
        // A failing C_GetSessionInfo means the login session is gone. A removed token becomes
        // kImportTokenRemoved and gets a message; any other failure sets sessionFailed, and the
        // dialog closes without one.
        if (const CK_RV rv = p11->C_GetSessionInfo(session, &info); rv != CKR_OK) {
          // A token pulled out since the login is said as such; another lost session ends quietly.
          if (TokenRemoved({p11, nullptr, slot, session}, rv)) *result = kImportTokenRemoved;
          else *sessionFailed = true;
          return PageOutcome{};
        }
        auto container = MakeContainerGuid();
        // Without a new container GUID nothing is imported and the result is kImportGuidFailed;
        // the result is then revised by whether the token is still present.
        if (!container) *result = kImportGuidFailed;
        else *result = ImportByExtension({p11, session, certificates}, file, password->text, *container);
        *result = ImportResultWithPresence(p11, slot, *result);
        // Pauses for kImportPause before the result goes to Finish.
        std::this_thread::sleep_for(kImportPause);
        return PageOutcome{};
      },
      [this, result, sessionFailed](const PageOutcome&) { Finish(*result, *sessionFailed); });
}

void CImportDlg::Finish(int result, bool sessionFailed) {
  // The password edit is emptied on every outcome, a wrong password included.
  password_->clear();
  // A lost session closes the dialog with no message.
  if (sessionFailed) {
    reject();
    return;
  }
  lastResult_ = result;
  if (result == kImportOk) {
    imported_ = true;
    accept();
    return;
  }
  // Any other code becomes the message chosen by ImportResultTextId.
  const int id = ImportResultTextId(result);
  CMessageBoxHelper::ShowError(id, DefaultText(id));
  // Only a wrong password keeps the dialog open; every other failure closes it after the message.
  if (result == kImportWrongPassword) {
    // Another try: the path stays, the password is typed again.
    password_->setFocus(Qt::OtherFocusReason);
    return;
  }
  reject();
}

}  // namespace r7k::manager
