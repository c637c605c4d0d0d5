/*
 * Fills the page registry with factories: most page numbers build their page directly, while the
 * certificates number chooses between the login page and the certificate factory each time its
 * page is built.
 */
#include "pages/manager_pages.h"

#include "main_dlg.h"
#include "manager/model/slot_token.h"
#include "pages/info_pages.h"
#include "pages/options_page.h"
#include "pages/pin_pages.h"

namespace r7k::manager {
namespace {
// Null until SetCertificatePageFactory is called.
PageFactory g_certificatePage = nullptr;

template <typename Page>
QWidget* Make(CMainDlg* window) {
  return new Page(window);
}

// Logged-in state is read when the page is built; logged in with no factory set gives null, so
// nothing shows.
QWidget* CertificatesOrLogin(CMainDlg* window) {
  if (!g_loggedIn) return new CLoginPage(window);
  return g_certificatePage ? g_certificatePage(window) : nullptr;
}
}  // namespace

void SetCertificatePageFactory(PageFactory factory) { g_certificatePage = factory; }

// Registering again overwrites each entry, so repeated calls change nothing.
void RegisterManagerPages() {
  RegisterPage(page::kChangeTokenName, &Make<CChangeTokenNamePage>);
  RegisterPage(page::kChangeUserPin, &Make<CChangeUserPinPage>);
  RegisterPage(page::kChangeSoPin, &Make<CChangeSoPinPage>);
  RegisterPage(page::kUnblockPin, &Make<CUnblockPinPage>);
  RegisterPage(page::kCertificates, &CertificatesOrLogin);
  RegisterPage(page::kDiagnostic, &Make<CDiagnosticPage>);
  RegisterPage(page::kSlotInfo, &Make<CSlotInfoPage>);
  RegisterPage(page::kInitToken, &Make<CInitTokenPage>);
  RegisterPage(page::kOptions, &Make<COptionsPage>);
}

}  // namespace r7k::manager
