/*
 * Actions keep a caption and an enabled flag and mirror them onto an optional linked button, while
 * their ActionList owns them and holds two nesting counters that every action reads. Execute
 * refuses while the list is busy or another action is running, runs the update handler, and only
 * then calls the execute handler with the running counter raised. A BusyScope refreshes every
 * button when the outermost scope opens and when it closes, so buttons show disabled for the whole
 * task.
 */
#include "win32/action.h"

namespace tendrion::win32 {

void Action::SetCaption(std::wstring caption) {
  caption_ = std::move(caption);
  // Without a button the caption is only stored; LinkButton shows it later.
  if (button_ != nullptr) ::SetWindowTextW(button_, caption_.c_str());
}

void Action::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Refresh();
}

bool Action::Available() const {
  return enabled_ && !list_.Busy();
}

void Action::LinkButton(HWND button) {
  button_ = button;
  if (button_ != nullptr) ::SetWindowTextW(button_, caption_.c_str());
  Refresh();
}

void Action::Refresh() {
  if (button_ == nullptr) return;
  const bool available = Available();
  // Only a change is passed on: EnableWindow repaints, and idle updates run often.
  if ((::IsWindowEnabled(button_) != FALSE) != available) ::EnableWindow(button_, available);
}

void Action::Update() {
  if (update_) {
    update_(*this);
  } else if (!execute_) {
    // With an execute handler but no update handler, the enabled flag is left as it was.
    SetEnabled(false);
  }
}

bool Action::Execute() {
  // Running blocks re-entry from messages pumped inside a running execute handler.
  if (list_.Busy() || list_.Running()) return false;
  // Updating first makes the availability check use state that is current at the moment of the
  // call.
  Update();
  if (!Available() || !execute_) return false;
  // The guard reaches the list's private counter as a friend, and its destructor lowers the
  // counter even when the execute handler throws.
  struct Running {
    int& count;
    explicit Running(int& c) : count(++c) {}
    ~Running() { --count; }
  } running(list_.running_);
  execute_();
  return true;
}

Action& ActionList::Add(std::wstring caption) {
  actions_.push_back(std::make_unique<Action>(*this, std::move(caption)));
  return *actions_.back();
}

Action* ActionList::ForControl(int controlId) const {
  for (const auto& action : actions_) {
    if (action->Button() != nullptr && ::GetDlgCtrlID(action->Button()) == controlId) {
      return action.get();
    }
  }
  return nullptr;
}

void ActionList::UpdateAll() {
  for (const auto& action : actions_)
    action->Update();
}

void ActionList::RefreshAll() {
  for (const auto& action : actions_)
    action->Refresh();
}

ActionList::BusyScope::BusyScope(ActionList& list) : list_(list) {
  // Only the step from 0 to 1 refreshes, since nested scopes change no availability.
  if (list_.busy_++ == 0) list_.RefreshAll();
}

ActionList::BusyScope::~BusyScope() {
  if (--list_.busy_ == 0) {
    list_.RefreshAll();
  }
}

}  // namespace tendrion::win32
