/*
 * Adapts the remote session's callbacks to the workflow. TokenClock turns a cancellation into an
 * early end of a sleep. SessionViewBridge maps each session text to a string-table id and sends
 * lines, errors and download percentages to the view, checking the token before every call.
 */
#include "workflow/session_bridge.h"

#include "workflow/download_progress.h"
#include "workflow/text_ids.h"

namespace tendrion::workflow {

void TokenClock::Sleep(std::chrono::milliseconds duration, const CancellationToken& token) {
  if (token.WaitFor(duration)) throw TaskCancelled();
}

int SessionTextId(remote::SessionText text) {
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
  // This is reached only for a value outside the listed texts, and zero is then passed on as the
  // id.
  return 0;
}

void SessionViewBridge::AddProgressLine(remote::SessionText text, const std::string& argument) {
  token_.ThrowIfCancelled();
  Message line{{SessionTextId(text)}, {}};
  // Only the checking line carries its argument; every other text is shown without one.
  if (text == remote::SessionText::CheckingModule) line.args.push_back(argument);
  view_.AddLine(line);
}

void SessionViewBridge::AddEmptyLine() {
  token_.ThrowIfCancelled();
  view_.AddLine({});
}

void SessionViewBridge::ShowError(remote::SessionText text) {
  token_.ThrowIfCancelled();
  view_.ShowError({{SessionTextId(text)}, {}});
}

void SessionViewBridge::ShowErrorWithReason(remote::SessionText text, const std::string& reason) {
  token_.ThrowIfCancelled();
  view_.ShowError({{SessionTextId(text)}, {reason}});
}

void SessionViewBridge::WorkBegin(std::int64_t total) {
  token_.ThrowIfCancelled();
  total_ = KeepLow32(total);
  // Clearing the last shown figure ensures the first percentage of a new download always appears.
  shown_.reset();
}

void SessionViewBridge::Work(std::int64_t count) {
  token_.ThrowIfCancelled();
  const std::optional<std::int64_t> percent = DownloadPercent(count, total_);
  // A zero total shows nothing, and an unchanged figure does not replace the line again. With a
  // total of 200, counts of 50 and 51 both give 25, so only the first updates the view.
  if (!percent || percent == shown_) return;
  shown_ = percent;
  view_.ReplaceLastLine({{IDS_DOWNLOADED}, {*percent}});
}

}  // namespace tendrion::workflow
