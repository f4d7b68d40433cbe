// The main window's part in the remote-control session: the Win32 services, the progress lines
// and error boxes from the string table, and the download's work events.
#include "app/qel_common.h"
#include "remote/session_credentials.h"
#include "remote/win/downloader.h"
#include "remote/win/file_api.h"
#include "remote/win/process_api.h"
#include "remote/win/window_api.h"
#include "ui/frm_qel_tendrion_host.h"
#include "ui/frm_qel_tendrion_host_progress.h"
#include "ui/resource.h"
#include "win32/message_box.h"
#include "win32/text.h"

namespace tendrion {

namespace {

// Maps each session text to its string-table id.
UINT TextId(remote::SessionText text) {
  switch (text) {
    case remote::SessionText::CheckingModule:
      return IDS_MODULE_CHECKING;
    case remote::SessionText::ModuleAvailable:
      return IDS_MODULE_AVAILABLE;
    case remote::SessionText::DownloadingModule:
      return IDS_MODULE_DOWNLOADING;
    case remote::SessionText::StartingModule:
      return IDS_MODULE_STARTING;
    case remote::SessionText::SearchingWindow:
      return IDS_MODULE_WINDOW_SEARCH;
    case remote::SessionText::WindowNotAvailable:
      return IDS_MODULE_WINDOW_MISSING;
    case remote::SessionText::FieldsNotReachable:
      return IDS_MODULE_FIELDS_UNREACHABLE;
    case remote::SessionText::FieldsEmpty:
      return IDS_MODULE_FIELDS_EMPTY;
    case remote::SessionText::ModuleNotAuthentic:
      return IDS_MODULE_NOT_AUTHENTIC;
    case remote::SessionText::ModuleStartFailed:
      return IDS_MODULE_START_FAILED;
  }
  // Reached only for a value outside the listed cases; 0 is passed on to LoadStringW.
  return 0;
}

// The session's lines go to the task's progress window, its errors to boxes over the main
// window, and the download's progress to the main window's work events.
class WindowSessionUi final : public remote::SessionUi {
 public:
  explicit WindowSessionUi(TFormQelTendrionHost& form) : form_(form) {}

  void AddProgressLine(remote::SessionText text, const std::string& argument) override {
    const std::wstring format = win32::LoadStringW(TextId(text));
    // The argument is formatted in only when the text holds a %s, so a text without one is shown
    // as loaded.
    Add(format.find(L"%s") == std::wstring::npos ? format : win32::Format(format, {argument}));
  }
  // An empty line still becomes a list item, so it shows as a blank row.
  void AddEmptyLine() override { Add(L""); }
  void ShowError(remote::SessionText text) override {
    win32::ShowMessageBox(form_.Handle(), win32::MessageKind::Error,
                          win32::LoadStringW(TextId(text)), win32::MessageButtons::Ok);
  }
  // The reason goes into the loaded text's placeholder through win32::Format.
  void ShowErrorWithReason(remote::SessionText text, const std::string& reason) override {
    win32::ShowMessageBox(form_.Handle(), win32::MessageKind::Error,
                          win32::Format(win32::LoadStringW(TextId(text)), {reason}),
                          win32::MessageButtons::Ok);
  }
  // Download progress goes to the main window's work events, not to the progress list.
  void WorkBegin(std::int64_t total) override { form_.IdHTTPWorkBegin(total); }
  void Work(std::int64_t count) override { form_.IdHTTPWork(count); }

 private:
  // Lines are dropped while no progress window exists.
  static void Add(std::wstring_view line) {
    if (FormQelTendrionHostProgress != nullptr) FormQelTendrionHostProgress->Add(line);
  }

  TFormQelTendrionHost& form_;
};

}  // namespace

bool TFormQelTendrionHost::GetSessionCredentials(std::string& ID, std::string& Password) {
  // Each service lives on the stack only for the one GetSessionCredentials call below.
  remote::Win32ProcessApi processes(Handle());
  remote::Win32FileApi files;
  remote::WinHttpDownloader downloader;
  remote::Win32WindowApi windows;
  remote::Win32Clock clock;
  WindowSessionUi ui(*this);
  remote::SessionServices services{processes, files, downloader, windows, clock, ui};
  // Download address, expected SHA-256 and accepted signers come from the program-wide common
  // settings.
  const remote::SessionSettings settings{
      ModuleDownloadUrl(CommonDownloadServer, remote::kModuleDownloadPath), CommonModuleSha256,
      remote::ParseSignerList(CommonModuleSigner)};
  return remote::GetSessionCredentials(services, settings, ID, Password);
}

}  // namespace tendrion
