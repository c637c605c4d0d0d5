#pragma once
// The manager's window over the built module and a virtual token of the test's own: the token's
// process, the module loaded with this token as its only one, and the window in a role showing the
// token's tree; then their end, in the order that lets each go.
#include <QString>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "main_dlg.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "support/test_support.h"

namespace r7k::manager::test_ui {

struct TokenWindow {
  // A personalised token named `name` (with `extra` arguments); false when a step failed.
  bool Start(const std::string& name, const char* role = "Admin", std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--preset", "personalised", "--name", name};
    args.insert(args.end(), extra.begin(), extra.end());
    token = std::make_unique<r7k::test::Peer>("r7k-vtoken", args);
    std::string line;
    if (!token->Expect("ready", line)) return false;
    CPkcs11Library::Instance().setFileName(r7k::test::ModulePath().string());
    g_selectedSlot = g_currentSlot = g_lastEventSlot = 0;
    g_loggedIn = false;
    g_loginSession = 0;
    g_defaultPageShown = false;
    if (!CPkcs11Library::Instance().Load()) return false;
    // The library notices tokens on its own thread: right after the load it may not list this one
    // yet, nor have let go of an earlier test's. The window starts once this token is the only one,
    // so that it opens on it rather than meeting it in an arrival while the test already acts.
    auto tokens = [] {
      CK_ULONG n = 0;
      return P11()->C_GetSlotList(CK_TRUE, nullptr, &n) == CKR_OK ? n : CK_ULONG(0);
    };
    if (!QTest::qWaitFor([&] { return tokens() == 1; }, 15000) || !CSlotTokenMap::Instance().Refresh()) return false;
    window = std::make_unique<CMainDlg>(QString::fromLatin1(role));
    window->show();
    // The library tells of the token's arrival as a slot event too: the window's first poll reports
    // it, and the window applies it (its own page again), before the test acts; a test that opened a
    // page meanwhile would see it replaced.
    if (!QTest::qWaitFor([this] { return window->monitorPolls() >= 1; }, 20000)) return false;
    QCoreApplication::sendPostedEvents();
    return QTest::qWaitFor([this] { return g_defaultPageShown && window->tree()->topLevelItemCount() == 4; }, 20000);
  }
  void Stop() {
    if (window) window->close();
    window.reset();
    CSlotTokenMap::Instance().Free();
    CPkcs11Library::Instance().Unload();
    if (token) {
      token->Send("quit");
      token->Wait();
    }
    token.reset();
  }

  std::unique_ptr<r7k::test::Peer> token;
  std::unique_ptr<CMainDlg> window;
};

}  // namespace r7k::manager::test_ui
