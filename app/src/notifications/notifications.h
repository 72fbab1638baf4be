// The toast manager: the call and message toast windows, their time-outs, and the user's actions on
// them carried into the telephony page of the main window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/src/notifications/toast_port.h"
#include "app/src/page/page_commands.h"
#include "common/json.h"
#include "common/runtime/notifier.h"
#include "common/runtime/oneshot.h"
#include "common/runtime/task_mutex.h"

namespace tavo {

inline constexpr int TOAST_WIDTH = 380;  // logical pixels, the window's inner size
inline constexpr int TOAST_HEIGHT = 224;
inline constexpr int TOAST_MARGIN = 12;
inline constexpr std::uint32_t TOAST_BACKGROUND = 0xff2b2b2b;  // ARGB, fully opaque
inline constexpr std::size_t NAME_MAX_CHARS = 80;
inline constexpr std::size_t BODY_MAX_CHARS = 200;
// A conversation's identifier: longer ones are cut like the other fields.
inline constexpr std::size_t PEER_MAX_CHARS = 256;
inline constexpr std::size_t REPLY_MAX_CHARS = 4000;
inline constexpr std::size_t RESULT_ERROR_MAX_CHARS = 180;
inline constexpr std::chrono::seconds CALL_TIMEOUT{60};
inline constexpr std::chrono::seconds MSG_TIMEOUT{12};
inline constexpr std::chrono::seconds INFO_TIMEOUT{8};
inline constexpr std::chrono::seconds MSG_ACTIVE_TIMEOUT{45};
inline constexpr std::chrono::seconds PRESENT_TIMEOUT{8};
inline constexpr std::chrono::seconds MAX_TOAST_AGE{300};
inline constexpr std::chrono::seconds EXPIRY_TICK{1};
inline constexpr std::chrono::seconds ACTION_RESULT_TIMEOUT{8};
inline constexpr std::chrono::seconds ACTION_RETRY_TIME{30};
// A message toast whose reply field has the focus, or was typed into this recently, is not
// replaced by another conversation's message or a notice: those wait, at most MSG_WAITING_MAX of
// them (the oldest go). The same conversation's next message still replaces it in place.
inline constexpr std::chrono::seconds MSG_TYPING_HOLD{3};
inline constexpr std::size_t MSG_WAITING_MAX = 20;
// The packaged page both toast windows load.
inline constexpr std::string_view TOAST_PAGE_URL = "qrc:/ui/toast.html";

// One notification: JSON {"id":…,"k":…,"n":…,"b":…,"p":…} in this order for the toast page.
struct ToastPayload {
  std::uint64_t id = 0;
  std::string kind;  // "call", "msg" or "info"
  std::string name;  // at most NAME_MAX_CHARS code points
  std::string body;  // the caller's number, or the message; at most BODY_MAX_CHARS code points
  std::string peer;  // the conversation of a message; empty otherwise
  // A notice of the client's own: what "open" does instead of bringing the main window forward.
  // Never sent to the page.
  std::function<void()> on_open;
  [[nodiscard]] json::Value to_json() const;
};

// Where the toasts stand: the windows listed (first in the corner, each further one above) at
// these physical positions on the work area. Rounded half away from zero, clamped to 32 bits.
struct ToastPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
[[nodiscard]] std::vector<ToastPosition> toast_positions(const WorkArea& area, std::size_t count);

// The action script run in the main window for one toast action: the packaged function of
// toast_action.js called with the action object's JSON.
[[nodiscard]] std::string toast_action_script(const json::Value& action);

// Monotonic time and waits; tests move a clock of their own.
class ToastClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ToastClock() = default;
  virtual Clock::time_point now() = 0;
  virtual asio::awaitable<void> sleep(Clock::duration duration) = 0;
};
// monotonic_now and a steady timer on the calling task's executor.
[[nodiscard]] std::shared_ptr<ToastClock> make_system_toast_clock();

class Notifications {
 public:
  using Clock = ToastClock::Clock;
  using Log = std::function<void(std::string_view)>;
  using Outcome = std::expected<void, std::string>;

  // `executor` runs the tasks (op_lock and the result channels live on it).
  Notifications(const asio::any_io_executor& executor, std::shared_ptr<ToastPort> shell,
                std::shared_ptr<ToastClock> clock, Log log);

  // Page commands. `label` is the calling window's label.
  asio::awaitable<CommandResult> incoming_call(std::string name, std::string number);
  asio::awaitable<CommandResult> incoming_end();
  // A notice of the client's own (a download that ended): shown also while the main window is in
  // use, in the message toast's window; a click on it runs `on_open`.
  asio::awaitable<CommandResult> client_notice(std::string title, std::string body,
                                               std::function<void()> on_open);
  asio::awaitable<CommandResult> notify(std::string title, std::string body, std::optional<std::string> peer,
                                        std::optional<std::string> name);
  asio::awaitable<CommandResult> toast_ready(std::string label);
  asio::awaitable<CommandResult> toast_present(std::string label, std::uint64_t id);
  asio::awaitable<CommandResult> toast_action(std::string label, std::uint64_t id, std::string action,
                                              std::optional<std::string> text);
  CommandResult toast_action_result(std::string_view caller_label, std::uint64_t id, bool ok,
                                    std::optional<std::string> error);
  asio::awaitable<CommandResult> toast_close(std::string label, std::uint64_t id);
  // `field`: "focus", "input" or "blur" of the reply field, when the activity was the field's.
  CommandResult toast_interaction(std::string_view label, std::uint64_t id, bool active,
                                  std::optional<std::string> field = std::nullopt);
  // The label of the newest toast on screen, if any.
  [[nodiscard]] std::optional<std::string> newest_shown() const;

  // A close request on a toast window, incoming_end and dismiss_all.
  asio::awaitable<Outcome> end_toast(std::string label);
  // end_toast for the call toast, then the message toast; errors ignored.
  asio::awaitable<void> dismiss_all();
  // One pass of the expiry task, and the task itself (never ends).
  asio::awaitable<void> expiry_pass();
  asio::awaitable<void> expiry_task();

  // What a slot holds now, for tests and diagnostics.
  struct SlotView {
    std::optional<ToastPayload> payload;
    Clock::time_point updated_at;
    Clock::time_point deadline;
    bool ready = false;
    bool presented = false;
    bool busy = false;
    // The reply field of the current message: focused, last typed into.
    bool field_focused = false;
    std::optional<Clock::time_point> typed_at;
    std::size_t waiting = 0;  // toasts held back behind the current one (filled in by slot_for_test)
  };
  [[nodiscard]] std::optional<SlotView> slot_for_test(std::string_view label) const;

 private:
  using Slot = SlotView;  // plus the label, which is the map's key

  [[nodiscard]] bool main_window_in_use(const MainWindowState& state) const;
  // A toast that waits for op_lock: at most one per window, the newest; the ones it replaced are
  // counted and logged when it is shown.
  struct Waiting {
    std::string kind, name, body, peer;
    std::function<void()> on_open;
  };
  asio::awaitable<CommandResult> show_newest(std::string label, Waiting toast);
  // Whether the slot's message is being answered now (slots_mutex_ held).
  [[nodiscard]] bool holding(const Slot& slot, Clock::time_point now) const;
  // Holds `toast` back behind the slot's message when that is being answered (takes slots_mutex_);
  // false when it may show now. The page is told the count.
  asio::awaitable<bool> wait_if_holding(const std::string& label, Waiting& toast);
  asio::awaitable<void> tell_waiting(const std::string& label, std::uint64_t version, std::size_t count);
  // Each of these needs op_lock held by the caller, and takes `slots_mutex_` itself.
  asio::awaitable<CommandResult> show_toast(std::string label, std::string kind, std::string name,
                                            std::string body, std::string peer,
                                            std::function<void()> on_open = {}, bool may_wait = true);
  // Shows the next held-back toast of this window in place of `expected_id` (none: of an empty slot)
  // once nothing holds it; false when there was none to show.
  asio::awaitable<bool> show_next_waiting(const std::string& label, std::optional<std::uint64_t> expected_id);
  asio::awaitable<Outcome> close_toast(std::string label, std::optional<std::uint64_t> expected_id,
                                       std::string_view reason);
  asio::awaitable<Outcome> layout_toasts();
  // The action's run in the main window, between the two holds of op_lock.
  asio::awaitable<Outcome> run_action(const ToastPayload& payload, const std::string& action,
                                      const std::string& text);

  std::shared_ptr<ToastPort> shell_;
  std::shared_ptr<ToastClock> clock_;
  Log log_;
  asio::any_io_executor executor_;
  rt::TaskMutex op_lock_;
  // Told when a toast is asked for: with none, the expiry task waits here instead of ticking.
  rt::Notifier toast_asked_;
  // Lock order: op_lock_, then slots_mutex_; pending_mutex_ is never held with slots_mutex_.
  mutable std::mutex slots_mutex_;
  std::map<std::string, Slot, std::less<>> slots_;
  // Under slots_mutex_: the toasts held back per window, oldest first, and the count's version.
  std::map<std::string, std::deque<Waiting>, std::less<>> held_;
  std::uint64_t held_version_ = 0;
  std::mutex waiting_mutex_;
  struct Mailbox {
    std::optional<Waiting> newest;
    std::uint64_t dropped = 0;
  };
  std::map<std::string, Mailbox, std::less<>> waiting_;
  std::mutex pending_mutex_;
  std::map<std::uint64_t, rt::OneShotSender<Outcome>> pending_;
  std::atomic<std::uint64_t> next_id_{0};
};

// The bodies of notify, incoming_call, incoming_end and the toast_* commands.
void register_notification_commands(Dispatcher& dispatcher, std::shared_ptr<Notifications> notifications);

// Spawns the expiry task on `executor`; it runs for the life of the process.
void start_expiry_task(const asio::any_io_executor& executor, std::shared_ptr<Notifications> notifications);

}  // namespace tavo
