// The main window's tasks: each runs the support workflow on a worker thread of its own, while
// the window's thread only shows what the worker hands over (lines, the tree, boxes) and answers
// the user at once. Connect, show credentials and refresh start here; "Megszakít", Esc in the
// progress window, closing it, or closing the main window cancel.
#include <windows.h>

#include <commctrl.h>

#include <stdexcept>
#include <utility>
#include <variant>

#include "datasnap/abort_signal.h"
#include "remote/session_credentials.h"
#include "remote/win/downloader.h"
#include "remote/win/file_api.h"
#include "remote/win/process_api.h"
#include "remote/win/window_api.h"
#include "server/server_operation.h"
#include "server/support_request.h"
#include "server/tendrion_server_unit.h"
#include "ui/failure_text.h"
#include "ui/frm_qel_tendrion_host.h"
#include "ui/frm_qel_tendrion_host_progress.h"
#include "ui/resource.h"
#include "ui/task_clock.h"
#include "ui/task_dispatcher.h"
#include "win32/message_box.h"
#include "win32/message_loop.h"
#include "win32/text.h"
#include "workflow/session_bridge.h"

namespace tendrion {

void WindowDispatcher::Post(std::function<void()> call) {
  auto owned = std::make_unique<std::function<void()>>(std::move(call));
  HWND window = window_.load();
  if (window != nullptr &&
      ::PostMessageW(window, WM_TASKCALL, 0, reinterpret_cast<LPARAM>(owned.get()))) {
    owned.release();  // the window procedure frees it
  }
}

void WindowDispatcher::Run(LPARAM message) noexcept {
  const std::unique_ptr<std::function<void()>> call(
      reinterpret_cast<std::function<void()>*>(message));
  try {
    (*call)();
  } catch (...) {
    win32::ReportCurrentException(nullptr);
  }
}

namespace {

std::wstring TextOf(const workflow::Message& message) {
  std::wstring format;
  for (int id : message.textIds)
    format += win32::LoadStringW(static_cast<UINT>(id));
  std::vector<win32::FormatArg> args;
  for (const workflow::MessageArg& arg : message.args) {
    if (const auto* text = std::get_if<std::string>(&arg)) {
      args.emplace_back(*text);
    } else {
      args.emplace_back(std::get<std::int64_t>(arg));
    }
  }
  return win32::Format(format, args);
}

std::string NodeText(HWND tree, HTREEITEM node) {
  std::wstring buffer(512, L'\0');  // names are at most 255 characters, group texts shorter
  TVITEMW item{};
  item.mask = TVIF_TEXT;
  item.hItem = node;
  item.pszText = buffer.data();
  item.cchTextMax = static_cast<int>(buffer.size());
  if (!TreeView_GetItem(tree, &item)) return {};
  buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
  return win32::Narrow(buffer);
}

// The support server through a connection of the task's own, made from the main window's
// connection parameters; every call opens and closes it.
class ConnectionLink final : public workflow::ServerLink {
 public:
  ConnectionLink(std::string driverName, datasnap::TStrings params)
      : driverName_(std::move(driverName)), params_(std::move(params)) {}

  std::string GetClientNameList(const workflow::CancellationToken& token) override {
    try {
      datasnap::TSQLConnection connection;
      Prepare(connection);
      const auto shutdown = ShutDownOnCancel(connection, token);
      std::unique_ptr<TServerMethodsClient> proxy;
      const ServerOperation operation(connection);
      proxy = std::make_unique<TServerMethodsClient>(connection.DBXConnection());
      return proxy->GetClientNameList();
    } catch (...) {
      RethrowServerFailure(ServerName());
    }
  }
  void SendSupportRequest(const SupportRequest& request,
                          const workflow::CancellationToken& token) override {
    try {
      datasnap::TSQLConnection connection;
      Prepare(connection);
      const auto shutdown = ShutDownOnCancel(connection, token);
      tendrion::SendSupportRequest(connection, request);
    } catch (...) {
      RethrowServerFailure(ServerName());
    }
  }

 private:
  [[nodiscard]] std::string ServerName() const {
    return params_.Values("HostName") + ":" + params_.Values("Port");
  }
  // A cancelled task's connection is shut down at once: the call that waits on it fails at
  // once, and the socket is closed instead of living on until its time-out.
  [[nodiscard]] static workflow::CancellationToken::Registration ShutDownOnCancel(
      datasnap::TSQLConnection& connection, const workflow::CancellationToken& token) {
    auto signal = std::make_shared<datasnap::AbortSignal>();
    connection.SetAbortSignal(signal);
    return token.OnCancel([signal] { signal->Abort(); });
  }
  void Prepare(datasnap::TSQLConnection& connection) const {
    connection.DriverName = driverName_;
    connection.LoginPrompt = false;
    connection.Params = params_;
  }
  std::string driverName_;
  datasnap::TStrings params_;
};

// The remote-control session over the Win32 services; its lines, boxes and pauses go through
// the task's view and clock, so a cancellation stops it at its next step.
class WindowSession final : public workflow::RemoteSession {
 public:
  WindowSession(HWND mainWindow, workflow::WorkflowView& view, workflow::WorkflowClock& clock,
                remote::SessionSettings settings)
      : mainWindow_(mainWindow), view_(view), clock_(clock), settings_(std::move(settings)) {}

  bool GetSessionCredentials(std::string& ID, std::string& Password,
                             const workflow::CancellationToken& token) override {
    remote::Win32ProcessApi processes(mainWindow_);
    remote::Win32FileApi files;
    remote::WinHttpDownloader downloader;
    // A cancel ends a download that waits on the server at once, not at its stall limit.
    const auto abortDownload = token.OnCancel([&downloader] { downloader.Abort(); });
    remote::Win32WindowApi windows;
    workflow::CancellableSessionClock clock(clock_, token);
    workflow::SessionViewBridge ui(view_, token);
    remote::SessionServices services{processes, files, downloader, windows, clock, ui};
    try {
      return remote::GetSessionCredentials(services, settings_, ID, Password);
    } catch (const workflow::TaskCancelled&) {
      throw;
    } catch (const std::exception& e) {
      // The download's or the file system's detail after the program's own sentence.
      throw std::runtime_error(win32::Narrow(win32::LoadStringW(IDS_SESSION_FAILED)) + "\r" +
                               e.what());
    }
  }

 private:
  HWND mainWindow_;
  workflow::WorkflowView& view_;
  workflow::WorkflowClock& clock_;
  remote::SessionSettings settings_;
};

}  // namespace

// The windows as the worker sees them: every call crosses to the window's thread.
class TaskView final : public workflow::WorkflowView {
 public:
  TaskView(TFormQelTendrionHost& form, const workflow::TaskRunner::Channel& channel)
      : form_(form), channel_(channel) {}

  void OpenProgress() override {
    channel_.Invoke<void>([form = &form_] { form->OpenTaskProgress(); });
  }
  void CloseProgress() override {
    channel_.Invoke<void>([form = &form_] { form->CloseTaskProgress(); });
  }
  void AddLine(const workflow::Message& line) override {
    channel_.Post([form = &form_, line] {
      if (form->progress_) form->progress_->Add(TextOf(line));
    });
  }
  void ReplaceLastLine(const workflow::Message& line) override {
    channel_.Post([form = &form_, line] {
      if (form->progress_) form->progress_->ReplaceLastLine(TextOf(line));
    });
  }
  void ShowDirectory(const StaffDirectory& directory) override {
    // A slice of entries at a time, so the window answers between them.
    constexpr std::size_t kSlice = 250;
    channel_.Invoke<void>([form = &form_, directory] { form->BeginTree(directory); });
    for (DeviceGroup group : kDeviceGroups) {
      for (std::size_t first = 0; first < directory.NamesOf(group).size(); first += kSlice) {
        channel_.Invoke<void>(
            [form = &form_, group, first] { form->AddTreeEntries(group, first, kSlice); });
      }
    }
    channel_.Invoke<void>([form = &form_] { form->FinishTree(); });
  }
  bool AskYesNo(const workflow::Message& question) override {
    return channel_.Invoke<bool>([form = &form_, question] {
      return form->Box(win32::MessageKind::Error, TextOf(question), win32::MessageButtons::YesNo) ==
             win32::MessageResult::Yes;
    });
  }
  void ShowError(const workflow::Message& text) override {
    channel_.Invoke<void>([form = &form_, text] {
      form->Box(win32::MessageKind::Error, TextOf(text), win32::MessageButtons::Ok);
    });
  }
  void ShowInformation(const workflow::Message& text) override {
    channel_.Invoke<void>([form = &form_, text] {
      form->Box(win32::MessageKind::Information, TextOf(text), win32::MessageButtons::Ok);
    });
  }
  void BringToFront() override {
    channel_.Post([form = &form_] { win32::BringToFront(form->Handle()); });
  }

 private:
  TFormQelTendrionHost& form_;
  const workflow::TaskRunner::Channel& channel_;
};

win32::MessageResult TFormQelTendrionHost::Box(win32::MessageKind kind, const std::wstring& text,
                                               win32::MessageButtons buttons) {
  // While the box waits, the progress window behind it takes no input either: the user answers
  // the box first.
  // The working cursor is off while the box waits for the user.
  HWND progress = progress_ ? progress_->Handle() : nullptr;
  if (progress != nullptr) ::EnableWindow(progress, FALSE);
  const bool working = working_.has_value();
  working_.reset();
  const win32::MessageResult result = win32::ShowMessageBox(hwnd_, kind, text, buttons);
  if (progress_ && progress_->Handle() == progress) ::EnableWindow(progress, TRUE);
  if (working && runner_.Running()) working_.emplace();
  return result;
}

workflow::StaffTarget TFormQelTendrionHost::SelectedStaffTarget() {
  workflow::StaffTarget target;
  HTREEITEM selected = TreeView_GetSelection(TreeView);
  if (selected == nullptr) return target;
  target.text = NodeText(TreeView, selected);
  HTREEITEM deviceNode = TreeView_GetParent(TreeView, selected);
  for (DeviceGroup group : kDeviceGroups) {
    if (deviceNode != nullptr && DeviceNode(group) == deviceNode) target.group = group;
  }
  return target;
}

void TFormQelTendrionHost::AcOkExecute() {
  // The run keeps the entry it started with, whatever the user selects meanwhile.
  StartTask([target = SelectedStaffTarget()](workflow::SupportWorkflow& flow,
                                             const workflow::CancellationToken& token) {
    return flow.Connect(target, token);
  });
}

void TFormQelTendrionHost::AcIDExecute() {
  StartTask([](workflow::SupportWorkflow& flow, const workflow::CancellationToken& token) {
    return flow.ShowCredentials(token);
  });
}

void TFormQelTendrionHost::StartTask(TaskBody run) {
  if (runner_.Running()) return;
  OpenTaskProgress();
  busy_.emplace(ActionList);
  working_.emplace();
  const workflow::WorkflowSettings settings{FirmID, support_.softwareSupportLine,
                                            support_.centralLine};
  const remote::SessionSettings session{support_.downloadUrl, support_.moduleSha256,
                                        remote::ParseSignerList(support_.moduleSigner)};
  HWND window = hwnd_;
  auto work = [this, run = std::move(run), settings, session, window,
               driver = SQLConnection.DriverName,
               params = SQLConnection.Params](const workflow::TaskRunner::Channel& channel) {
    TaskView view(*this, channel);
    workflow::WorkflowClock& clock = TaskClock();
    ConnectionLink link(driver, params);
    WindowSession remoteSession(window, view, clock, session);
    workflow::SupportWorkflow flow(link, remoteSession, view, clock, settings);
    return run(flow, channel.Token());
  };
  if (!runner_.Start(std::move(work), [this](const workflow::TaskEnd& end) { EndTask(end); })) {
    EndTask({});
  }
}

void TFormQelTendrionHost::EndTask(const workflow::TaskEnd& end) {
  // A refresh cancelled while its tree was being drawn leaves the tree empty.
  if (treeDrawing_) {
    ResumeTreeDrawing();
    ClearTree();
  }
  CloseTaskProgress();
  working_.reset();
  busy_.reset();
  ActionList.UpdateAll();
  switch (end.kind) {
    case workflow::TaskEnd::Kind::CloseProgram:
      Close();
      break;
    case workflow::TaskEnd::Kind::Failed:
      // As a failure that no task catches: the program-wide box; the window stays open.
      win32::ShowApplicationError(hwnd_, end.message);
      break;
    case workflow::TaskEnd::Kind::Stay:
    case workflow::TaskEnd::Kind::Cancelled:
      break;
  }
}

void TFormQelTendrionHost::CancelTask() {
  runner_.Cancel();
}

void TFormQelTendrionHost::OpenTaskProgress() {
  CloseTaskProgress();
  progress_ = TFormQelTendrionHostProgress::Create(hwnd_);
  progress_->OnStop = [window = hwnd_] { ::PostMessageW(window, WM_CANCELTASK, 0, 0); };
  FormQelTendrionHostProgress = progress_.get();
  progress_->Show();
}

void TFormQelTendrionHost::CloseTaskProgress() {
  FormQelTendrionHostProgress = nullptr;
  progress_.reset();
}

}  // namespace tendrion
