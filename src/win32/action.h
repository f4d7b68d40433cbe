// Commands with a caption and an enabled state that buttons mirror. Executing an action first
// runs its update handler, and a disabled action does not run. Update handlers also run when
// the program is idle, so the buttons follow the state of their window.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tendrion::win32 {

class ActionList;

class Action {
 public:
  using ExecuteHandler = std::function<void()>;
  using UpdateHandler = std::function<void(Action&)>;

  Action(ActionList& list, std::wstring caption) : list_(list), caption_(std::move(caption)) {}
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  void SetExecuteHandler(ExecuteHandler handler) { execute_ = std::move(handler); }
  void SetUpdateHandler(UpdateHandler handler) { update_ = std::move(handler); }

  [[nodiscard]] const std::wstring& Caption() const { return caption_; }
  void SetCaption(std::wstring caption);
  // The state the update handler asked for; a busy list disables every action besides.
  [[nodiscard]] bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  // Enabled, and its list is not busy with a task.
  [[nodiscard]] bool Available() const;

  // The button shows the caption and the availability from now on. Not owned.
  void LinkButton(HWND button);
  [[nodiscard]] HWND Button() const { return button_; }

  // Runs the update handler. An action without an execute handler disables itself, the way
  // the platform treats such an action.
  void Update();
  // Update, then the execute handler when the action is available and no action of the list
  // is running. Returns whether it ran.
  bool Execute();

  // Called by the list when its busy state changes.
  void Refresh();

 private:
  ActionList& list_;
  std::wstring caption_;
  bool enabled_ = true;
  ExecuteHandler execute_;
  UpdateHandler update_;
  HWND button_ = nullptr;
};

// The actions of one window. Only one of them runs at a time: while an execute handler runs,
// input pumped inside it cannot start another action of the list. A task also marks the list
// busy (BeginTask), which shows every action disabled for its duration.
class ActionList {
 public:
  ActionList() = default;
  ActionList(const ActionList&) = delete;
  ActionList& operator=(const ActionList&) = delete;

  // The action lives as long as the list.
  Action& Add(std::wstring caption);

  // The action whose button has this control id, or nullptr.
  [[nodiscard]] Action* ForControl(int controlId) const;

  // Idle processing: every action's update handler.
  void UpdateAll();

  [[nodiscard]] bool Busy() const { return busy_ > 0; }
  // An execute handler of this list is running.
  [[nodiscard]] bool Running() const { return running_ > 0; }

  class BusyScope {
   public:
    explicit BusyScope(ActionList& list);
    ~BusyScope();
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

   private:
    ActionList& list_;
  };
  // Marks the list busy until the scope ends; nests.
  [[nodiscard]] BusyScope BeginTask() { return BusyScope(*this); }

 private:
  void RefreshAll();

  friend class Action;

  std::vector<std::unique_ptr<Action>> actions_;
  int busy_ = 0;
  int running_ = 0;
};

}  // namespace tendrion::win32
