// TendrionHost's entry point: one instance per logon, the settings, then the main window's
// modal display, which is the program's only message loop. Every orderly end exits with 0.
#include <windows.h>

#include <commctrl.h>

#include "app/qel_common.h"
#include "app/qel_common_win.h"
#include "datasnap/cipher_filters.h"
#include "server/connection_settings.h"
#include "ui/frm_qel_tendrion_host.h"
#include "ui/resource.h"
#include "win32/message_box.h"
#include "win32/text.h"

namespace {

constexpr const wchar_t* kMutexName = L"TendrionHost";

// True when another process of this logon already owns the mutex. The handle is kept for the
// whole run and never closed: the system ends the ownership when the process ends.
bool AnotherInstanceRuns() {
  static HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  // WAIT_OBJECT_0, WAIT_ABANDONED (a former owner died) and WAIT_FAILED (no mutex) all mean
  // that this instance goes on.
  return WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT;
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
  const std::string key = tendrion::CommonTransportKey.empty() ? tendrion::kDefaultTransportKey
                                                               : tendrion::CommonTransportKey;
  // The firm identifier always comes from the registry.
  tendrion::ShowFormQelTendrionHost(tendrion::CommonServerURL, tendrion::CommonServerPort, "", key);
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
  return 0;
}
