#pragma once
// The import dialog: a file path and a password, then the import onto the token in the user's
// logged-in session through the progress helper. It ends after every attempt except an empty path
// and a wrong password (the path stays for the next try); `imported()` tells the certificate page to
// rebuild its tree. A token pulled out during the import is said as "Token is removed!".
#include <QDialog>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <vector>

#include "runtime/pkcs11_types.h"

class QPushButton;

namespace r7k::manager {

class CFocusColourEdit;
class CPageProgress;

// The pause after every import attempt, before the result shows.
inline constexpr std::chrono::milliseconds kImportPause{1000};

// The open dialog's name filters (Linux filters are case-sensitive: both cases are listed).
QStringList ImportFileFilters();

class CImportDlg : public QDialog {
  Q_OBJECT
 public:
  CImportDlg(QWidget* parent, CK_SLOT_ID slot, CK_SESSION_HANDLE loginSession,
             std::vector<std::vector<uint8_t>> tokenCertificates);
  ~CImportDlg() override;

  bool imported() const { return imported_; }
  // The import result of the last attempt (for tests); -2 before any.
  int lastResult() const { return lastResult_; }
  CFocusColourEdit* pathEdit() const { return path_; }
  CFocusColourEdit* passwordEdit() const { return password_; }
  CPageProgress* progress() const { return progress_; }

  // Ends the dialog, except while its token operation runs: that cannot be interrupted, so the
  // dialog stays until its result (Escape and the window manager's close alike).
  void reject() override;

 private:
  void OnBrowse();
  void OnOk();
  void Finish(int result, bool sessionFailed);

  CK_SLOT_ID slot_;
  CK_SESSION_HANDLE loginSession_;
  std::vector<std::vector<uint8_t>> tokenCertificates_;
  CFocusColourEdit* path_ = nullptr;
  CFocusColourEdit* password_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  CPageProgress* progress_ = nullptr;
  bool imported_ = false;
  int lastResult_ = -2;
};

}  // namespace r7k::manager
