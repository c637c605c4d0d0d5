#pragma once
// The export dialog: a path for a certificate's DER (read from the token and written through a
// temporary file in the target's folder, renamed over the target), or, in report mode, a path that
// is only stored for the diagnostic page.
#include <QDialog>
#include <QStringList>

#include <string>

#include "runtime/pkcs11_types.h"

class QLabel;
class QPushButton;

namespace r7k::manager {

class CFocusColourEdit;
class CPageProgress;

inline constexpr int kExportCertificate = 0;
inline constexpr int kExportReport = 1;

// The browse dialog's name filters of each mode.
QStringList ExportFileFilters(int mode);

// Writes bytes through a temporary file in the folder of `target`, renamed over it. False (and the
// target untouched) when any step fails.
bool WriteFileReplacing(const std::string& target, const std::vector<uint8_t>& bytes);

class CExportDlg : public QDialog {
  Q_OBJECT
 public:
  CExportDlg(QWidget* parent, CK_SLOT_ID slot, CK_OBJECT_HANDLE object, int mode);
  ~CExportDlg() override;

  // Report mode: the path the user entered.
  const QString& reportPath() const { return reportPath_; }
  CFocusColourEdit* pathEdit() const { return path_; }
  CPageProgress* progress() const { return progress_; }
  // Whether the last export attempt failed (the dialog then stays).
  bool exportFailed() const { return exportFailed_; }

  // Ends the dialog, except while its token operation runs: that cannot be interrupted, so the
  // dialog stays until its result (Escape and the window manager's close alike).
  void reject() override;

 private:
  void OnBrowse();
  void OnOk();
  void OnCancel();

  CK_SLOT_ID slot_;
  CK_OBJECT_HANDLE object_;
  int mode_;
  CFocusColourEdit* path_ = nullptr;
  QPushButton* ok_ = nullptr;
  CPageProgress* progress_ = nullptr;
  QString reportPath_;
  bool exportFailed_ = false;
};

}  // namespace r7k::manager
