// TendrionHost's entry point: one instance per logon, the settings, then the main window's
// modal display, which is the program's only message loop. Every orderly end exits with 0.
#include <windows.h>

#include <commctrl.h>

#include "app/qel_common.h"
#include "app/qel_common_win.h"
#include "datasnap/cipher_filters.h"
#include "remote/session_credentials.h"
#include "remote/win/background_work.h"
#include "server/connection_settings.h"
#include "ui/frm_qel_tendrion_host.h"
#include "ui/resource.h"
#include "win32/message_box.h"
#include "win32/text.h"
#include "workflow/task_runner.h"

namespace {

constexpr const wchar_t* kMutexName = L"TendrionHost";

// The single-instance mutex, owned while the window is up.
HANDLE instanceMutex = nullptr;

// True when another process of this logon already owns the mutex. Otherwise this one owns it
// until ReleaseInstance or its end.
bool AnotherInstanceRuns() {
  instanceMutex = CreateMutexW(nullptr, FALSE, kMutexName);
  // WAIT_OBJECT_0, WAIT_ABANDONED (a former owner died) and WAIT_FAILED (no mutex) all mean
  // that this instance goes on.
  return WaitForSingleObject(instanceMutex, 0) == WAIT_TIMEOUT;
}

// Lets a new instance start while this one, without a window, still finishes background work.
void ReleaseInstance() {
  if (instanceMutex == nullptr) return;
  ReleaseMutex(instanceMutex);
  CloseHandle(instanceMutex);
  instanceMutex = nullptr;
}

void Run() {
  // The transport filters register before anything connects.
  datasnap::CipherFilters::RegisterCipherFilters();

  if (AnotherInstanceRuns()) {
    tendrion::win32::ShowMessageBox(nullptr, tendrion::win32::MessageKind::Error,
                                    tendrion::win32::LoadStringW(IDS_SINGLE_INSTANCE),
                                    tendrion::win32::MessageButtons::Ok);
    return;
  }

  INITCOMMONCONTROLSEX controls{sizeof controls,
                                ICC_TREEVIEW_CLASSES | ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);

  tendrion::ReadCommonSettings(tendrion::IniFileNameOfExecutable());
  // Read once here and handed down as one value; nothing below reads the globals.
  const tendrion::HostSettings settings{
      tendrion::CommonServerURL,
      tendrion::CommonServerPort,
      tendrion::CommonTransportKey.empty() ? std::string(tendrion::kDefaultTransportKey)
                                           : tendrion::CommonTransportKey,
      tendrion::CommonServerTLS,
      tendrion::CommonServerCertSha256,
      tendrion::ModuleDownloadUrl(tendrion::CommonDownloadServer,
                                  tendrion::remote::kModuleDownloadPath),
      tendrion::CommonModuleSha256,
      tendrion::CommonModuleSigner,
      tendrion::SoftwareSupportLine,
      tendrion::CentralLine};
  // The firm identifier always comes from the registry.
  tendrion::ShowFormQelTendrionHost(settings, "");
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // Whatever is loaded from now on comes from the system folder only, never from the
  // program's folder or the current one (the imported DLLs are covered by load_config.cpp).
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  try {
    Run();
  } catch (...) {
    tendrion::win32::ReportCurrentException(nullptr);
  }
  // A client stopped for the support module is brought back once the module has ended, even
  // when the window closed long before.
  if (tendrion::remote::PendingBackgroundWork() > 0) {
    ReleaseInstance();
    tendrion::remote::WaitForBackgroundWork();
  }
  // A cancelled task's worker may still wait on the network; it must not hold the program.
  if (tendrion::workflow::TaskRunner::LiveWorkers() > 0) ::ExitProcess(0);
  return 0;
}
