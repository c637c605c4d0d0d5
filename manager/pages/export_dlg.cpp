/*
 * Runs the export dialog. The user enters or browses to a path and OnOk checks it. In certificate
 * mode a CPageProgress worker reads the object's value from the token and writes it with
 * WriteFileReplacing; the result decides whether the dialog closes with a message or stays open.
 * In report mode OnOk only stores the path and accepts. While the worker runs, OK and reject do
 * nothing.
 */
#include "pages/export_dlg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstdio>
#include <memory>

#include "manager/model/cert_tree.h"
#include "manager/model/message_box.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "pages/focus_colour_edit.h"
#include "pages/page_progress.h"
#include "pages/page_text.h"

namespace r7k::manager {

QStringList ExportFileFilters(int mode) {
  if (mode == kExportReport) return {QStringLiteral("Text Files (*.txt)"), QStringLiteral("All Files (*)")};
  return {QStringLiteral("Cert Files (*.cer *.CER)"), QStringLiteral("All Files (*)")};
}

bool WriteFileReplacing(const std::string& target, const std::vector<uint8_t>& bytes) {
  const size_t slash = target.rfind('/');
  // The temporary file goes in the target's own folder, so the final rename stays on one file
  // system and replaces the target in one step. For "/home/u/a.cer" the folder is "/home/u/" and
  // the template is "/home/u/.r7k-export-XXXXXX".
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string temp = folder + ".r7k-export-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return false;
  // mkstemp creates the file readable only by its owner; 0644 gives the exported file the usual
  // permissions.
  bool ok = fchmod(fd, 0644) == 0;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop continues from where it stopped; an error
  // or a zero return stops it.
  while (ok && done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the target is never replaced by a file whose bytes
  // are not yet on disk. The descriptor is closed even after a failure.
  ok = ok && fsync(fd) == 0;
  ok = (close(fd) == 0) && ok;
  ok = ok && std::rename(temp.c_str(), target.c_str()) == 0;
  // On any failure the temporary file is removed; the target is changed only by a successful
  // rename.
  if (!ok) unlink(temp.c_str());
  return ok;
}

CExportDlg::CExportDlg(QWidget* parent, CK_SLOT_ID slot, CK_OBJECT_HANDLE object, int mode)
    : QDialog(parent), slot_(slot), object_(object), mode_(mode) {
  setObjectName(ControlName(control::kExportDialog));
  setWindowTitle(mode == kExportReport ? QStringLiteral("Diagnostic Report") : QStringLiteral("Certificate Export"));
  auto* label =
      WrappedLabel(QString::fromStdString(Text(text::kEnterPath, "Please enter path of certificate export")), this);
  label->setObjectName(ControlName(control::kExportLabel));
  path_ = new CFocusColourEdit(this);
  path_->setObjectName(ControlName(control::kExportPath));
  label->setBuddy(path_);
  auto* browse = new QPushButton(QStringLiteral("..."), this);
  browse->setObjectName(ControlName(control::kBrowse));
  ok_ = new QPushButton(PageText(text::kOk), this);
  ok_->setObjectName(ControlName(control::kOk));
  // OK is the dialog's default; Enter on a focused button ("...", Cancel) presses that button instead.
  ok_->setDefault(true);
  auto* cancel = new QPushButton(PageText(text::kCancel), this);
  cancel->setObjectName(ControlName(control::kCancel));
  auto* line = new QHBoxLayout;
  line->addWidget(path_, 1);
  line->addWidget(browse);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ok_);
  buttons->addWidget(cancel);
  auto* outer = new QVBoxLayout(this);
  outer->addWidget(label);
  outer->addLayout(line);
  outer->addLayout(buttons);
  path_->setMinimumWidth(300);
  connect(browse, &QPushButton::clicked, this, &CExportDlg::OnBrowse);
  connect(ok_, &QPushButton::clicked, this, &CExportDlg::OnOk);
  connect(cancel, &QPushButton::clicked, this, &CExportDlg::OnCancel);
  progress_ = new CPageProgress(this, QStringLiteral("Certificate Export"));
  path_->setFocus(Qt::OtherFocusReason);
}

CExportDlg::~CExportDlg() { delete progress_; }

void CExportDlg::reject() {
  if (progress_ && progress_->running()) return;
  QDialog::reject();
}

void CExportDlg::OnBrowse() {
  QFileDialog dialog(this, windowTitle());
  dialog.setObjectName(QStringLiteral("ExportBrowse"));
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setAcceptMode(QFileDialog::AcceptSave);  // asks before overwriting
  dialog.setNameFilters(ExportFileFilters(mode_));
  dialog.setDefaultSuffix(mode_ == kExportReport ? QStringLiteral("txt") : QStringLiteral("cer"));
  // Prefills the name box with the mode's pattern, so the user starts from the right extension.
  dialog.selectFile(mode_ == kExportReport ? QStringLiteral("*.txt") : QStringLiteral("*.cer"));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  path_->setText(dialog.selectedFiles().front());
  // The file is chosen: on to OK.
  ok_->setFocus(Qt::TabFocusReason);
}

void CExportDlg::OnOk() {
  if (progress_->running()) return;
  const QString path = path_->text();
  auto refuse = [this](int id, std::string_view fallback) {
    CMessageBoxHelper::ShowError(id, fallback);
    path_->setFocus(Qt::OtherFocusReason);
  };
  if (path.isEmpty()) return refuse(text::kEnterPath, "Please enter path of diagnostic report.");
  // A path of three characters or fewer is refused as lacking a file name.
  if (path.size() <= 3) return refuse(text::kEnterFileName, DefaultText(text::kEnterFileName));
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  const QString folder = slash < 0 ? QString() : path.left(slash);
  // A path must name its folder. "a.cer" has no slash and is refused; "/tmp/x.cer" needs /tmp to
  // exist; a file directly under the root (slash at 0) skips the check.
  if (slash != 0 && (folder.isEmpty() || !QDir(folder).exists()))
    return refuse(text::kNoSuchDirectory, DefaultText(text::kNoSuchDirectory));
  if (mode_ == kExportReport) {
    reportPath_ = path;
    accept();
    return;
  }
  CK_FUNCTION_LIST* p11 = P11();
  // Without a function list or a token in the slot, OK does nothing.
  if (!p11 || !CSlotTokenMap::Instance().Find(slot_)) return;
  auto ok = std::make_shared<bool>(false);
  const CK_SLOT_ID slot = slot_;
  const CK_OBJECT_HANDLE object = object_;
  const std::string target = path.toStdString();
  progress_->Start(
      slot,
      [p11, slot, object, target, ok] {
        CK_RV rv = CKR_OK;
        std::vector<uint8_t> value = ReadObjectValue(p11, slot, object, &rv);
        *ok = rv == CKR_OK && !value.empty() && WriteFileReplacing(target, value);
        return PageOutcome{};
      },
      [this, ok](const PageOutcome&) {
        // exportFailed_ is set on every finished attempt, so a later success clears it.
        exportFailed_ = !*ok;
        if (!*ok) return;  // a failing call: no message, the dialog stays
        CMessageBoxHelper::ShowInfo(text::kCertificateExported, DefaultText(text::kCertificateExported));
        accept();
      });
}

void CExportDlg::OnCancel() {
  // The path is cleared even when reject then refuses because the export is still running.
  path_->clear();
  reject();
}

}  // namespace r7k::manager
