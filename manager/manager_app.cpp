#include "manager_app.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <QString>

#include "main_dlg.h"
#include "manager/model/cert_import.h"
#include "manager/model/message_box.h"
#include "manager/model/pkcs11_library.h"
#include "manager/model/slot_token.h"
#include "manager/model/startup.h"
#include "manager/model/text_ids.h"
#include "message_dlg.h"
#include "pages/cert_manager_page.h"
#include "pages/manager_pages.h"
#include "platform/message_bus.h"
#include "platform/named_mutex.h"
#include "platform/process_list.h"

namespace r7k::manager {

int RunManager(const std::vector<std::string>& argv) {
  // Every name below is this installation's: this program file under this root.
  const std::u16string instanceName = InstanceName(ProgramFileAt("/proc/self/exe").value_or(ProgramFile{}));
  const uint32_t message = platform::RegisterWindowMessage(instanceName);
  if (message == 0) return 0;

  std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  if (HasTerminateOption(args)) {
    const SameInstallationFn sameInstallation = SameInstallationAsThisProcess();
    auto target = FindManagerToEnd(platform::ListProcesses(), getuid(), getpid(), sameInstallation);
    if (!target || !EndManager(*target, sameInstallation)) return 0;
    _exit(kTerminatedExitCode);
  }

  // One manager per user and installation: the mutex lives as long as this process.
  static platform::NamedMutex instance;
  auto [rc, mutex] = platform::NamedMutex::Create(instanceName, false);
  if (rc == platform::Rc::kExisted) {
    platform::BroadcastMessage(message, 0, 0);
    return 0;
  }
  instance = std::move(mutex);

  static QtMessageSink sink;
  if (!CurrentMessageSink()) SetMessageSink(&sink);

  // Old PKCS#12 files need the "legacy" provider; without it only they fail to import.
  LoadCryptoProviders();
  SetCertificatePageFactory(&MakeCertManagerPage);

  auto& library = CPkcs11Library::Instance();
  if (!library.Load()) {
    // Said on standard error too, with the file tried and the reason, for whoever started us.
    std::fprintf(stderr, "R7KManager: %s %s\n", std::string(DefaultText(text::kLibraryFailed)).c_str(),
                 library.lastError().c_str());
    library.Unload();
    // A start from the desktop's menu has no standard error: the box says the same under its text.
    CMessageBoxHelper::ShowError(text::kLibraryFailed, DefaultText(text::kLibraryFailed), library.lastError());
    return kStartFailedExitCode;
  }
  if (!CSlotTokenMap::Instance().Refresh()) {
    std::fprintf(stderr, "R7KManager: %s\n", std::string(DefaultText(text::kTokenFailed)).c_str());
    library.Unload();
    CMessageBoxHelper::ShowError(text::kTokenFailed, DefaultText(text::kTokenFailed));
    return kStartFailedExitCode;
  }
  {
    CMainDlg window(QString::fromStdString(std::string(RoleFromProgramName(argv.empty() ? "" : argv[0]))), message);
    window.exec();
  }
  library.Unload();
  return 0;
}

}  // namespace r7k::manager
