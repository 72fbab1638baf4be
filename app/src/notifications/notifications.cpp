// The toast manager: slots, ids, showing, placing and closing the toast windows, the expiry task,
// and the toast actions with their wait for the telephony page's answer.
#include "app/src/notifications/notifications.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "app/src/core/monotonic.h"
#include "app/src/page/permissions.h"
#include "common/text.h"
#include "tavo/toast_action_js.h"

namespace tavo {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kNotYourWindow = "janela de aviso inválida";
constexpr std::string_view kReplaced = "aviso substituído";
constexpr std::string_view kNoMonitor = "monitor indisponível";
constexpr std::string_view kUpdated = "Este aviso já foi atualizado.";
constexpr std::string_view kBusy = "Aguarde a ação em andamento.";
constexpr std::string_view kInvalidAction = "Ação inválida para este aviso.";
constexpr std::string_view kNoMainWindow = "A janela do sistema não está disponível.";
// The limit in this text is written out by hand, while run_action checks against REPLY_MAX_CHARS,
// so the two have to change together.
constexpr std::string_view kBadReply = "Digite uma resposta de até 4000 caracteres.";
constexpr std::string_view kNoConfirmation =
    "O sistema não confirmou a ação. Abra a janela principal e tente novamente.";
constexpr std::string_view kFailedWithoutText = "Não foi possível executar a ação.";
constexpr std::string_view kWrongOrigin = "origem da ação inválida";

std::string err(std::string_view text) { return std::string(text); }

// Sets the first deadline of a toast from its kind. A kind other than "call" and "msg" falls
// through to INFO_TIMEOUT, which is how "info" gets its time.
std::chrono::seconds timeout_for(std::string_view kind) {
  if (kind == "call") return CALL_TIMEOUT;
  if (kind == "msg") return MSG_TIMEOUT;
  return INFO_TIMEOUT;
}

// toast_action asks this before it marks the slot busy, so a refused action leaves the toast as it
// was. "open" fits every kind, "reply" needs a "msg" toast, and an unknown action is refused.
bool action_valid_for(std::string_view action, std::string_view kind) {
  if (action == "open") return true;
  if (action == "answer" || action == "reject") return kind == "call";
  if (action == "reply") return kind == "msg";
  return false;
}

// Rounds first and then saturates, because casting a double outside the int32 range is undefined
// in C++. For example 2.5 gives 3, -2.5 gives -3, and 1e12 gives the int32 maximum.
std::int32_t to_int32(double value) {
  const double rounded = std::round(value);  // halves away from zero
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

// Positions are computed in 64 bits, so sums cannot wrap on the way. Only the final result is
// narrowed here, held at the int32 limits instead of losing its high bits.
std::int32_t clamp32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

class SystemToastClock final : public ToastClock {
 public:
  Clock::time_point now() override { return monotonic_now(); }
  asio::awaitable<void> sleep(Clock::duration duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    // as_tuple hands the wait's error code back as a value instead of throwing it. A sleep that is
    // cancelled, as happens to the loser of the race in run_action, therefore ends quietly.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

// Both ways a page gets its toast, the renderToast script and the answer to toast_ready, use this
// one shape, so the page's reader has to change with these keys. on_open is left out because it is
// a callback that run_action calls in this process.
json::Value ToastPayload::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["k"] = kind;
  v["n"] = name;
  v["b"] = body;
  v["p"] = peer;
  return v;
}

// Stacks toasts upwards from the bottom right corner of the work area, with index 0 the lowest.
// With area.y 0, a height of 1000, h 100 and m 10, index 0 gets y = 1000 - 100 - 10 = 890 and
// index 1 gets 890 - 110 = 780. A count of zero gives an empty list.
std::vector<ToastPosition> toast_positions(const WorkArea& area, std::size_t count) {
  const std::int64_t m = to_int32(TOAST_MARGIN * area.scale);
  const std::int64_t h = to_int32(TOAST_HEIGHT * area.scale);
  const std::int64_t w = to_int32(TOAST_WIDTH * area.scale);
  // When the area is narrower than a toast plus its margin, the left edge wins, so the toast
  // starts inside the area and runs over on the right. The max on y does the same with the top
  // edge.
  const std::int64_t x = std::max(area.x + area.width - w - m, area.x);
  std::vector<ToastPosition> out;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t y =
        std::max(area.y + area.height - h - m - static_cast<std::int64_t>(i) * (h + m), area.y);
    out.push_back({clamp32(x), clamp32(y)});
  }
  return out;
}

// Both parts are wrapped in parentheses, so the embedded source is evaluated as a function
// expression and called at once with the action object.
std::string toast_action_script(const json::Value& action) {
  // The action is one JSON argument: no peer or reply text can leave its string.
  return "(" + std::string(embedded::TOAST_ACTION_JS) + ")(" + json::write_compact(action) + ")";
}

std::shared_ptr<ToastClock> make_system_toast_clock() { return std::make_shared<SystemToastClock>(); }

Notifications::Notifications(const asio::any_io_executor& executor, std::shared_ptr<ToastPort> shell,
                             std::shared_ptr<ToastClock> clock, Log log)
    : shell_(std::move(shell)),
      clock_(std::move(clock)),
      log_(std::move(log)),
      executor_(executor),
      op_lock_(executor),
      toast_asked_(executor) {}

// True means the user is already looking at the program, and incoming_call and notify then show no
// toast. client_notice does not ask, so its notices appear even over a focused main window.
bool Notifications::main_window_in_use(const MainWindowState& state) const {
  // Asked in this order: focused, visible, minimised; the first that decides ends it.
  if (!state.exists || !state.focused) return false;
  if (!state.visible) return false;
  return !state.minimized;
}

// Arguments of co_await calls are named locals first: GCC 12 destroys temporaries of a co_await
// expression twice.
asio::awaitable<CommandResult> Notifications::incoming_call(std::string name, std::string number) {
  // Every field is cut to its limit before anything waits with it.
  Waiting toast{"call",
                std::string(text::cut_code_points(text::trim(name).empty() ? number : name, NAME_MAX_CHARS)),
                std::string(text::cut_code_points(number, BODY_MAX_CHARS)),
                "",
                {}};
  // A coroutine's parameters live until it finishes, which may be long if it has to wait for
  // op_lock_. The cut copies are already in toast, so the full originals are released here.
  name = {};
  number = {};
  const MainWindowState main = co_await shell_->main_window_state();
  // A suppressed toast is a success with a null result, so the caller cannot tell it from one that
  // was shown or queued.
  if (main_window_in_use(main)) co_return nullptr;
  std::string label(TOAST_CALL_LABEL);
  co_return co_await show_newest(std::move(label), std::move(toast));
}

asio::awaitable<CommandResult> Notifications::notify(std::string title, std::string body,
                                                     std::optional<std::string> peer,
                                                     std::optional<std::string> name) {
  Waiting toast;
  // A missing or blank name falls back to the title: the title "Nova mensagem" with the name "  "
  // shows "Nova mensagem".
  toast.name = std::string(
      text::cut_code_points((name && !text::trim(*name).empty()) ? *name : title, NAME_MAX_CHARS));
  toast.body = std::string(text::cut_code_points(body, BODY_MAX_CHARS));
  toast.peer = std::string(text::cut_code_points(peer.value_or(""), PEER_MAX_CHARS));
  // The peer decides the kind. Without one there is nobody to answer, so the toast becomes "info",
  // which action_valid_for refuses a "reply". Both kinds share the TOAST_MSG_LABEL window.
  toast.kind = toast.peer.empty() ? "info" : "msg";
  // What the caller sent goes now, before the call waits.
  title = {};
  body = {};
  peer.reset();
  name.reset();
  const MainWindowState main = co_await shell_->main_window_state();
  if (main_window_in_use(main)) co_return nullptr;
  std::string label(TOAST_MSG_LABEL);
  co_return co_await show_newest(std::move(label), std::move(toast));
}

asio::awaitable<CommandResult> Notifications::client_notice(std::string title, std::string body,
                                                            std::function<void()> on_open) {
  // The kind is "info" and the peer is empty, so the toast offers no reply. on_open travels with
  // it through the mailbox and the slot, and run_action calls it in place of raising the main
  // window.
  Waiting toast{"info", std::string(text::cut_code_points(title, NAME_MAX_CHARS)),
                std::string(text::cut_code_points(body, BODY_MAX_CHARS)), "", std::move(on_open)};
  std::string label(TOAST_MSG_LABEL);
  co_return co_await show_newest(std::move(label), std::move(toast));
}

// Collapses a burst into its newest toast, using one mailbox per window. If A, B and C arrive
// while op_lock_ is taken, A fills the box and waits for the lock, B replaces A (dropped 1) and C
// replaces B (dropped 2). B and C return at once, and A's coroutine then shows C and logs 2
// dropped.
asio::awaitable<CommandResult> Notifications::show_newest(std::string label, Waiting toast) {
  // While a reply is being typed every toast for that window waits its turn, none is dropped for
  // a newer one (up to MSG_WAITING_MAX).
  if (co_await wait_if_holding(label, toast)) co_return nullptr;
  {
    std::lock_guard lock(waiting_mutex_);
    Mailbox& box = waiting_[label];
    const bool taken = box.newest.has_value();
    box.newest = std::move(toast);
    // A toast already waits for this window: it will show this newer one instead.
    if (taken) {
      ++box.dropped;
      co_return nullptr;
    }
  }
  // The lock stays held until show_toast has finished, so closing, expiry and the page's own
  // commands cannot interleave with it. The order is op_lock_ first and a mutex second, and no
  // mutex may stay locked across a co_await, since the coroutine can resume on another thread.
  auto held = co_await op_lock_.lock();
  Waiting next;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(waiting_mutex_);
    Mailbox& box = waiting_[label];
    // Whoever found the box empty is the one waiter, and the box stays full until it takes it.
    if (!box.newest) co_return nullptr;
    // Taking the toast and emptying the box happen under one lock. The next arrival then finds the
    // box empty and becomes the new waiter, instead of leaving its toast with nobody to show it.
    next = std::move(*box.newest);
    box.newest.reset();
    dropped = std::exchange(box.dropped, 0);
  }
  if (dropped > 0)
    log_("aviso " + label + ": " + std::to_string(dropped) + " avisos mais antigos descartados");
  co_return co_await show_toast(std::move(label), std::move(next.kind), std::move(next.name),
                                std::move(next.body), std::move(next.peer), std::move(next.on_open));
}

// Tells whether the shown message toast must not be replaced because of its reply field. Focus
// holds it with no time limit of its own, and recent typing holds it for MSG_TYPING_HOLD even
// after the focus is lost. The caller must have slots_mutex_ locked.
bool Notifications::holding(const Slot& slot, Clock::time_point now) const {
  if (!slot.payload || slot.payload->kind != "msg") return false;
  return slot.field_focused || (slot.typed_at && now - *slot.typed_at < MSG_TYPING_HOLD);
}

// Moves the toast into the window's queue and returns true, or returns false and leaves it
// untouched, so the caller can go on using it. It may be called with or without op_lock_, because
// slots_mutex_ alone guards the queue.
asio::awaitable<bool> Notifications::wait_if_holding(const std::string& label, Waiting& toast) {
  if (label != TOAST_MSG_LABEL) co_return false;
  std::size_t count = 0;
  std::uint64_t dropped = 0;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(slots_mutex_);
    auto it = slots_.find(label);
    if (it == slots_.end() || !holding(it->second, clock_->now())) co_return false;
    // The same conversation's next message replaces it in place: the page keeps the field as it is.
    const auto& shown = it->second.payload;
    if (toast.kind == "msg" && shown && toast.peer == shown->peer) co_return false;
    std::deque<Waiting>& queue = held_[label];
    queue.push_back(std::move(toast));
    // The oldest toasts leave from the front. With a limit of 3, a fourth arrival would push out
    // the first, giving dropped 1 and count 3.
    for (; queue.size() > MSG_WAITING_MAX; ++dropped) queue.pop_front();
    count = queue.size();
    // The version is raised under the same lock as the queue change, so a higher version always
    // goes with a later count.
    version = ++held_version_;
  }
  if (dropped > 0)
    log_("aviso " + label + ": " + std::to_string(dropped) + " avisos mais antigos descartados");
  log_("aviso " + label + ": aguardando a resposta em digitação (" + std::to_string(count) + " em espera)");
  co_await tell_waiting(label, version, count);
  co_return true;
}

// The script does nothing on a page that has no renderWaiting. The result is ignored because the
// count is only a display, and failing to update it must not fail the toast itself.
asio::awaitable<void> Notifications::tell_waiting(const std::string& label, std::uint64_t version,
                                                  std::size_t count) {
  // The version orders the counts: a later one never loses to an earlier one arriving late.
  std::string script = "window.renderWaiting && window.renderWaiting(" + std::to_string(version) + "," +
                       std::to_string(count) + ")";
  std::string target = label;
  (void)co_await shell_->run_in_window(std::move(target), std::move(script));
}

// Puts the oldest held toast into the window; the caller must hold op_lock_. With expected_id it
// replaces a toast that is still on show, provided it is the same one, has no action running and
// no reply being typed. Without it the slot must already be empty, as close_toast leaves it. False
// means nothing was taken from the queue.
asio::awaitable<bool> Notifications::show_next_waiting(const std::string& label,
                                                       std::optional<std::uint64_t> expected_id) {
  Waiting next;
  std::size_t left = 0;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(slots_mutex_);
    auto queue = held_.find(label);
    auto it = slots_.find(label);
    if (queue == held_.end() || queue->second.empty() || it == slots_.end()) co_return false;
    const Slot& slot = it->second;
    if (expected_id) {
      if (!slot.payload || slot.payload->id != *expected_id || slot.busy || holding(slot, clock_->now()))
        co_return false;
    } else if (slot.payload) {
      co_return false;
    }
    next = std::move(queue->second.front());
    queue->second.pop_front();
    left = queue->second.size();
    version = ++held_version_;
  }
  // The last argument turns off show_toast's own waiting check. This toast has just had its turn,
  // and queuing it again would put it behind the newer ones.
  std::string target = label;
  (void)co_await show_toast(std::move(target), std::move(next.kind), std::move(next.name),
                            std::move(next.body), std::move(next.peer), std::move(next.on_open), false);
  // A message may join the queue while show_toast is running. Its count then carries a higher
  // version than this one, which lets the page keep the right number.
  co_await tell_waiting(label, version, left);
  co_return true;
}

// Closes whichever call toast is on show, since no id is given. When no call toast was ever made
// this still succeeds.
asio::awaitable<CommandResult> Notifications::incoming_end() {
  std::string label(TOAST_CALL_LABEL);
  auto ended = co_await end_toast(std::move(label));
  if (!ended) co_return std::unexpected(ended.error());
  co_return nullptr;
}

// Writes the toast into its slot and then gets it to the page in one of three ways: a ready page
// is sent renderToast, a page still loading will fetch it with toast_ready, and a missing window
// is created. The caller must hold op_lock_. Returning success means the toast was handed over or
// queued, not that it is visible yet.
asio::awaitable<CommandResult> Notifications::show_toast(std::string label, std::string kind,
                                                         std::string name, std::string body, std::string peer,
                                                         std::function<void()> on_open, bool may_wait) {
  if (may_wait) {
    // Asked again under the window lock: show_newest's first look keeps a burst of messages from
    // replacing each other in the mailbox, and this one sees a reply that began to be typed while
    // this toast waited for the lock.
    Waiting toast{std::move(kind), std::move(name), std::move(body), std::move(peer), std::move(on_open)};
    if (co_await wait_if_holding(label, toast)) co_return nullptr;
    kind = std::move(toast.kind);
    name = std::move(toast.name);
    body = std::move(toast.body);
    peer = std::move(toast.peer);
    on_open = std::move(toast.on_open);
  }
  ToastPayload payload;
  payload.on_open = std::move(on_open);
  // Ids grow with each toast and are not reused. Pages send them back, so a late command for an
  // earlier toast is recognised, and newest_shown takes the highest one as the latest.
  payload.id = next_id_.fetch_add(1) + 1;
  payload.kind = std::move(kind);
  payload.name = std::string(text::cut_code_points(name, NAME_MAX_CHARS));
  payload.body = std::string(text::cut_code_points(body, BODY_MAX_CHARS));
  payload.peer = std::move(peer);
  const bool window_exists = co_await shell_->window_exists(label);

  bool ready = false;
  {
    std::lock_guard lock(slots_mutex_);
    const Clock::time_point now = clock_->now();
    // Slots are never erased: closing a toast clears only its payload and flags. The ready mark
    // thus outlives the toast, and the hidden window can be used again without loading its page
    // anew.
    auto [it, created] = slots_.try_emplace(label);
    Slot& slot = it->second;
    if (created) slot.updated_at = slot.deadline = now;
    // A window that is gone took its loaded page with it, so the next page has to report ready
    // again before it can be sent scripts.
    if (!window_exists) slot.ready = false;
    slot.payload = payload;
    slot.updated_at = now;
    slot.deadline = now + timeout_for(payload.kind);
    // Until the page confirms with toast_present, the toast is left out of the layout, and
    // expiry_pass judges it by PRESENT_TIMEOUT instead of its deadline.
    slot.presented = false;
    slot.busy = false;
    slot.field_focused = false;
    slot.typed_at.reset();
    ready = slot.ready;
  }
  // Wakes expiry_task, which waits without a timer while no slot has a payload.
  toast_asked_.notify();
  log_("aviso " + label + ": preparando id=" + std::to_string(payload.id) + ", tipo=" + payload.kind);

  bool create = !window_exists;
  // When the window exists but its page is not ready, neither this branch nor the creation below
  // runs. The payload is already in the slot, and toast_ready will return it.
  if (window_exists && ready) {
    std::string script = "window.renderToast(" + json::write_compact(payload.to_json()) + ")";
    auto ran = co_await shell_->run_in_window(label, std::move(script));
    if (!ran) {
      // The hidden window was let go in between: a new one pulls the payload.
      std::lock_guard lock(slots_mutex_);
      // The slot is looked up again because slots_mutex_ was released while the script ran.
      if (auto it = slots_.find(label); it != slots_.end()) it->second.ready = false;
      create = true;
    } else if (!*ran) {
      (void)co_await close_toast(label, payload.id, "falha ao atualizar");
      co_return std::unexpected(ran->error());
    }
  }
  // op_lock_ is still held here, and the new page's toast_ready has to wait for it. Creating the
  // window must therefore not wait for that call, or neither would ever finish.
  if (create) {
    // The new page pulls its payload with toast_ready and confirms it with toast_present.
    auto created = co_await shell_->create_toast_window(label);
    if (!created) {
      (void)co_await close_toast(label, payload.id, "falha na criação");
      log_("aviso " + label + ": criação falhou: " + created.error());
      co_return std::unexpected(created.error());
    }
  }
  co_return nullptr;
}

// The page's first call after loading. It marks the page as able to take scripts and returns the
// toast to draw, or null if that toast was closed while the page was loading.
asio::awaitable<CommandResult> Notifications::toast_ready(std::string label) {
  auto held = co_await op_lock_.lock();
  std::lock_guard lock(slots_mutex_);
  auto it = slots_.find(label);
  if (it == slots_.end()) co_return std::unexpected(err(kNotYourWindow));
  Slot& slot = it->second;
  slot.ready = true;
  log_("aviso " + label + ": página pronta");
  if (!slot.payload) co_return nullptr;
  co_return slot.payload->to_json();
}

// The page calls this once it has drawn the toast. An id that is no longer in the slot is refused,
// so a confirmation for an earlier toast cannot reveal the window for a newer one that is not
// drawn yet.
asio::awaitable<CommandResult> Notifications::toast_present(std::string label, std::uint64_t id) {
  auto held = co_await op_lock_.lock();
  {
    std::lock_guard lock(slots_mutex_);
    auto it = slots_.find(label);
    if (it == slots_.end()) co_return std::unexpected(err(kNotYourWindow));
    Slot& slot = it->second;
    if (!slot.payload || slot.payload->id != id) co_return std::unexpected(err(kReplaced));
    // This has to come before layout_toasts, which gives a place only to presented toasts.
    slot.presented = true;
  }
  // On failure the toast stays presented and hidden; the expiry task closes it at its deadline.
  if (auto placed = co_await layout_toasts(); !placed) co_return std::unexpected(placed.error());
  // The window is shown only after it has been moved, so it does not flash up at its previous
  // place.
  if (auto shown = co_await shell_->show_window_inactive(label); !shown)
    co_return std::unexpected(shown.error());
  log_("aviso " + label + ": exibido id=" + std::to_string(id));
  co_return nullptr;
}

// Notes which toasts are presented under the mutex, then moves their windows with the mutex
// released. A toast that is not presented takes no place in the stack. The first move that fails
// ends the layout and is returned.
asio::awaitable<Notifications::Outcome> Notifications::layout_toasts() {
  std::vector<std::string> listed;
  {
    std::lock_guard lock(slots_mutex_);
    // The order decides the stacking: the call toast is listed first and gets the corner, with the
    // message toast above it. When only one is presented, that one gets the corner.
    for (std::string_view label : {TOAST_CALL_LABEL, TOAST_MSG_LABEL}) {
      auto it = slots_.find(label);
      if (it != slots_.end() && it->second.payload && it->second.presented) listed.emplace_back(label);
    }
  }
  const std::optional<WorkArea> area = co_await shell_->toast_work_area();
  if (!area) co_return std::unexpected(err(kNoMonitor));
  const std::vector<ToastPosition> positions = toast_positions(*area, listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    auto moved = co_await shell_->move_window(listed[i], positions[i].x, positions[i].y);
    if (!moved) co_return moved;
  }
  co_return Outcome{};
}

// Empties the slot, then either hands the window to the next held toast or hides it. The caller
// must hold op_lock_. Without expected_id it closes whatever is there. The reason is more than log
// text: it is compared below to decide what becomes of the held toasts, so a caller's wording
// cannot change on its own.
asio::awaitable<Notifications::Outcome> Notifications::close_toast(std::string label,
                                                                   std::optional<std::uint64_t> expected_id,
                                                                   std::string_view reason) {
  {
    std::lock_guard lock(slots_mutex_);
    auto it = slots_.find(label);
    if (it == slots_.end()) co_return Outcome{};
    Slot& slot = it->second;
    // Already closed or replaced: the newer toast is not this caller's to close.
    if (expected_id && (!slot.payload || slot.payload->id != *expected_id)) co_return Outcome{};
    slot.payload.reset();
    slot.presented = false;
    slot.busy = false;
    slot.field_focused = false;
    slot.typed_at.reset();
  }
  // The user is done with this toast (sent, closed, or let it run out): the next held-back one
  // takes its place in the window, which stays where it is. Ended or failed, the held go too.
  const bool done_by_user =
      reason == "usuário" || reason == "ação executada" || reason == "tempo limite nativo";
  bool next_comes = false;
  std::size_t ended = 0;
  std::uint64_t version = 0;
  {
    // Nothing can join the queue between the two locked steps, because holding() is false once the
    // payload is gone.
    std::lock_guard lock(slots_mutex_);
    auto queue = held_.find(label);
    if (queue != held_.end() && !queue->second.empty()) {
      if (done_by_user) {
        next_comes = true;
      } else {
        ended = queue->second.size();
        queue->second.clear();
        version = ++held_version_;
      }
    }
  }
  if (next_comes) {
    log_("aviso " + label + ": fechado (" + std::string(reason) + ")");
    (void)co_await show_next_waiting(label, std::nullopt);
    // Hiding and layout are skipped on purpose, as the window now belongs to the next toast.
    co_return Outcome{};
  }
  if (ended > 0) {
    log_("aviso " + label + ": " + std::to_string(ended) + " avisos em espera fechados");
    co_await tell_waiting(label, version, 0);
  }
  // The slot is already empty at this point, so a failed hide is reported but does not bring the
  // toast back.
  if (auto hidden = co_await shell_->hide_window(label); !hidden) co_return hidden;
  (void)co_await layout_toasts();  // the remaining toast moves down into the corner
  log_("aviso " + label + ": fechado (" + std::string(reason) + ")");
  co_return Outcome{};
}

// Takes op_lock_ itself, so it must not be called from code that already holds it; such code calls
// close_toast directly. The reason used here also discards the toasts held for that window.
asio::awaitable<Notifications::Outcome> Notifications::end_toast(std::string label) {
  auto held = co_await op_lock_.lock();
  co_return co_await close_toast(std::move(label), std::nullopt, "encerrado");
}

// The lock is taken separately for each window, and an error from the first does not keep the
// second from being closed.
asio::awaitable<void> Notifications::dismiss_all() {
  std::string call(TOAST_CALL_LABEL);
  std::string msg(TOAST_MSG_LABEL);
  (void)co_await end_toast(std::move(call));
  (void)co_await end_toast(std::move(msg));
}

// One sweep over the slots. The due toasts are collected first and closed afterwards, because
// close_toast locks slots_mutex_ itself and waits on the shell.
asio::awaitable<void> Notifications::expiry_pass() {
  auto held = co_await op_lock_.lock();
  std::vector<std::pair<std::string, std::uint64_t>> selected;
  {
    std::lock_guard lock(slots_mutex_);
    const Clock::time_point now = clock_->now();
    for (const auto& [label, slot] : slots_) {
      if (!slot.payload) continue;
      // Age counts from show_toast, while toast_interaction moves only the deadline. If the
      // deadline were 10 s away and MAX_TOAST_AGE 300 s, a focused reply field would keep the
      // toast past 10 s, but at 300 s it would close anyway.
      const auto age = now - slot.updated_at;
      // A reply being typed keeps its toast up to the maximum age.
      const bool due = slot.presented
                           ? ((now >= slot.deadline && !holding(slot, now)) || age >= MAX_TOAST_AGE)
                           : age >= PRESENT_TIMEOUT;
      if (due) selected.emplace_back(label, slot.payload->id);
    }
  }
  for (const auto& [label, id] : selected) {
    auto closed = co_await close_toast(label, id, "tempo limite nativo");
    if (!closed) log_("aviso: falha no fechamento: " + closed.error());
  }
  // The user left the reply field: the toasts that waited for it come next.
  std::optional<std::uint64_t> current;
  {
    std::lock_guard lock(slots_mutex_);
    auto it = slots_.find(TOAST_MSG_LABEL);
    if (it != slots_.end()) {
      const auto& shown = it->second.payload;
      // If the sweep above closed the message toast and a held one took its place, that one is not
      // presented yet. Leaving current empty then keeps it from being replaced before anyone has
      // seen it.
      if (shown && it->second.presented) current = shown->id;
    }
  }
  if (current) (void)co_await show_next_waiting(std::string(TOAST_MSG_LABEL), current);
}

asio::awaitable<void> Notifications::expiry_task() {
  for (;;) {
    // No toast: nothing can come due before one is asked for (a tray program spends its days so).
    bool any = false;
    {
      std::lock_guard lock(slots_mutex_);
      any = std::ranges::any_of(slots_, [](const auto& entry) { return entry.second.payload.has_value(); });
    }
    if (!any) co_await toast_asked_.wait();
    // The tick also sets the precision of every timeout, since a toast that comes due is noticed
    // only at the next pass.
    co_await clock_->sleep(EXPIRY_TICK);
    try {
      co_await expiry_pass();
    } catch (const std::exception& e) {
      // An exception that left this loop would end the task, and later toasts would no longer
      // expire.
      log_(std::string("aviso: falha no fechamento: ") + e.what());
    }
  }
}

// Runs in three steps: claim the toast under op_lock_, carry out the action with the lock free,
// then take the lock again to settle the result. The busy mark set in the first step keeps a
// second click from starting the action twice.
asio::awaitable<CommandResult> Notifications::toast_action(std::string label, std::uint64_t id,
                                                           std::string action,
                                                           std::optional<std::string> text) {
  ToastPayload payload;
  {
    auto held = co_await op_lock_.lock();
    std::lock_guard lock(slots_mutex_);
    auto it = slots_.find(label);
    if (it == slots_.end()) co_return std::unexpected(err(kNotYourWindow));
    Slot& slot = it->second;
    if (!slot.payload || slot.payload->id != id) co_return std::unexpected(err(kUpdated));
    if (slot.busy) co_return std::unexpected(err(kBusy));
    if (!action_valid_for(action, slot.payload->kind)) co_return std::unexpected(err(kInvalidAction));
    // The action works from its own copy, because the slot may be closed or given a newer toast
    // while the main window is answering.
    payload = *slot.payload;
    slot.busy = true;
  }
  // op_lock is free while the main window works: new toasts and the expiry task go on.
  const std::string given = text.value_or("");
  const Outcome outcome = co_await run_action(payload, action, given);

  auto held = co_await op_lock_.lock();
  if (outcome) {
    // Passing the id matters here: if a newer toast took the slot in the meantime, close_toast
    // leaves it alone and the action still counts as a success.
    auto closed = co_await close_toast(label, payload.id, "ação executada");
    if (!closed) co_return std::unexpected(closed.error());
  } else {
    std::lock_guard lock(slots_mutex_);
    auto it = slots_.find(label);
    // A newer toast in the slot is not this action's: it keeps its own flags and deadline.
    if (it != slots_.end()) {
      Slot& slot = it->second;
      if (slot.payload && slot.payload->id == payload.id) {
        slot.busy = false;
        // After a failure the toast stays up for ACTION_RETRY_TIME from now, so that the user can
        // read the error and try again.
        slot.deadline = clock_->now() + ACTION_RETRY_TIME;
      }
    }
  }
  log_("aviso " + label + ": ação=" + action + ", sucesso=" + (outcome ? "true" : "false"));
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return nullptr;
}

// Carries out the action without op_lock_. A notice's callback runs right here, and opening a call
// or info toast only raises the main window. The rest is sent to the main page as a script, whose
// answer comes back through toast_action_result.
asio::awaitable<Notifications::Outcome> Notifications::run_action(const ToastPayload& payload,
                                                                  const std::string& action,
                                                                  const std::string& text) {
  const MainWindowState main = co_await shell_->main_window_state();
  if (!main.exists) co_return std::unexpected(err(kNoMainWindow));
  if (action == "open" && payload.on_open) {
    payload.on_open();
    co_return Outcome{};
  }
  if (action == "open") {
    co_await shell_->bring_main_window_to_front();
    // Opening a message goes on to the page as well, because the page has to be told which peer it
    // belongs to.
    if (payload.kind != "msg") co_return Outcome{};
  }
  // Refused before anything is registered in pending_. The trimmed text serves only to detect a
  // blank reply; the length check and the script use the text as typed.
  if (action == "reply" && (text::trim(text).empty() || text::code_point_count(text) > REPLY_MAX_CHARS))
    co_return std::unexpected(err(kBadReply));

  json::Value object = json::Value::object();
  object["id"] = payload.id;
  object["kind"] = payload.kind;
  object["action"] = action;
  object["peer"] = payload.peer;
  object["text"] = text;
  auto [sender, receiver] = rt::make_oneshot<Outcome>(executor_);
  {
    std::lock_guard lock(pending_mutex_);
    // The sender is registered before the script runs, so an answer that arrives even before
    // run_in_main_window returns finds it.
    pending_.insert_or_assign(payload.id, std::move(sender));  // an earlier sender closes
  }
  Outcome outcome;
  std::string script = toast_action_script(object);
  auto ran = co_await shell_->run_in_main_window(std::move(script));
  if (!ran) {
    outcome = std::unexpected(ran.error());
  } else {
    auto receiving = receiver.receive();
    auto timing = clock_->sleep(ACTION_RESULT_TIMEOUT);
    // The operator finishes with whichever side ends first and cancels the other. Index 0 is the
    // receiver and index 1 the sleep; index 0 with an empty optional means the sender was
    // destroyed without sending.
    std::variant<std::optional<Outcome>, std::monostate> first =
        co_await (std::move(receiving) || std::move(timing));
    if (auto* delivered = std::get_if<0>(&first); delivered != nullptr && delivered->has_value()) {
      outcome = std::move(**delivered);
    } else {
      outcome = std::unexpected(err(kNoConfirmation));  // timed out, or the sender went away
    }
  }
  {
    std::lock_guard lock(pending_mutex_);
    // After an answer the entry is already gone and this does nothing; after a timeout or a failed
    // script it removes the sender, so a late answer is ignored. It cannot remove another action's
    // sender, as the busy mark allows one action at a time for each toast id.
    pending_.erase(payload.id);
  }
  co_return outcome;
}

// Delivers the main page's answer to the run_action waiting under this id. It needs only
// pending_mutex_, so an answer gets through while op_lock_ is taken by another toast.
CommandResult Notifications::toast_action_result(std::string_view caller_label, std::uint64_t id, bool ok,
                                                 std::optional<std::string> error) {
  if (caller_label != MAIN_LABEL) return std::unexpected(err(kWrongOrigin));
  std::lock_guard lock(pending_mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;  // unknown, or the action stopped waiting
  // A default Outcome is a success, so an error text sent together with ok = true is ignored.
  Outcome value;
  if (!ok)
    value = std::unexpected(std::string(
        text::cut_code_points(error.value_or(std::string(kFailedWithoutText)), RESULT_ERROR_MAX_CHARS)));
  (void)it->second.send(std::move(value));
  // Each sender is used once; a second answer for the same id finds nothing and returns null.
  pending_.erase(it);
  return nullptr;
}

// An id that is no longer on show succeeds without closing anything. The reason counts as the user
// being done, so a held toast may follow in the same window.
asio::awaitable<CommandResult> Notifications::toast_close(std::string label, std::uint64_t id) {
  auto held = co_await op_lock_.lock();
  auto closed = co_await close_toast(std::move(label), id, "usuário");
  if (!closed) co_return std::unexpected(closed.error());
  co_return nullptr;
}

// Records activity in the reply field without taking op_lock_, so typing counts even while another
// toast is being prepared. That is what lets show_toast's second check see it. A wrong label, an
// old id or a toast that is not a message is ignored without an error.
CommandResult Notifications::toast_interaction(std::string_view label, std::uint64_t id, bool active,
                                               std::optional<std::string> field) {
  std::lock_guard lock(slots_mutex_);
  auto it = slots_.find(label);
  if (it == slots_.end()) return nullptr;
  Slot& slot = it->second;
  if (slot.payload && slot.payload->id == id && slot.payload->kind == "msg") {
    const Clock::time_point now = clock_->now();
    // The deadline is set afresh from now, not added to, so a report with active = false can bring
    // it closer. A missing or unknown field changes only the deadline.
    slot.deadline = now + (active ? MSG_ACTIVE_TIMEOUT : MSG_TIMEOUT);
    if (field == "focus") {
      slot.field_focused = true;
    } else if (field == "input") {
      slot.field_focused = true;
      slot.typed_at = now;
    } else if (field == "blur") {
      // typed_at is kept on purpose: a user who has just typed and then clicked elsewhere still
      // has MSG_TYPING_HOLD before the toast can be replaced.
      slot.field_focused = false;
    }
  }
  return nullptr;
}

// Picks the presented toast with the highest id: with a call toast of id 7 and a message toast of
// id 9, it returns the message window's label. Toasts still being prepared do not count, and with
// none presented the result is empty.
std::optional<std::string> Notifications::newest_shown() const {
  std::lock_guard lock(slots_mutex_);
  std::optional<std::string> label;
  std::uint64_t newest = 0;
  for (const auto& [l, slot] : slots_) {
    if (slot.payload && slot.presented && slot.payload->id > newest) {
      newest = slot.payload->id;
      label = l;
    }
  }
  return label;
}

std::optional<Notifications::SlotView> Notifications::slot_for_test(std::string_view label) const {
  std::lock_guard lock(slots_mutex_);
  auto it = slots_.find(label);
  if (it == slots_.end()) return std::nullopt;
  // The view is a copy made under the lock, so it stays valid after the slot changes.
  SlotView view = it->second;
  if (auto queue = held_.find(label); queue != held_.end()) view.waiting = queue->second.size();
  return view;
}

// Connects the page commands to the manager. Each handler captures the shared_ptr by value, which
// keeps the manager alive as long as the handler. The toast commands take the window label from
// the caller and not from the arguments, so a page can act only on its own window's toast.
void register_notification_commands(Dispatcher& d, std::shared_ptr<Notifications> n) {
  // Treats an absent key and an explicit null alike, as no value.
  auto opt_text = [](const json::Value& args, const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  d.set_task_body("incoming_call", [n](Caller, json::Value args) -> asio::awaitable<CommandResult> {
    co_return co_await n->incoming_call(args.at("name").get<std::string>(),
                                        args.at("number").get<std::string>());
  });
  d.set_task_body("incoming_end", [n](Caller, json::Value) -> asio::awaitable<CommandResult> {
    co_return co_await n->incoming_end();
  });
  d.set_task_body("notify", [n, opt_text](Caller, json::Value args) -> asio::awaitable<CommandResult> {
    co_return co_await n->notify(args.at("title").get<std::string>(), args.at("body").get<std::string>(),
                                 opt_text(args, "peer"), opt_text(args, "name"));
  });
  d.set_task_body("toast_ready", [n](Caller caller, json::Value) -> asio::awaitable<CommandResult> {
    co_return co_await n->toast_ready(std::move(caller.window_label));
  });
  d.set_task_body("toast_present", [n](Caller caller, json::Value args) -> asio::awaitable<CommandResult> {
    co_return co_await n->toast_present(std::move(caller.window_label), args.at("id").get<std::uint64_t>());
  });
  d.set_task_body(
      "toast_action", [n, opt_text](Caller caller, json::Value args) -> asio::awaitable<CommandResult> {
        co_return co_await n->toast_action(std::move(caller.window_label), args.at("id").get<std::uint64_t>(),
                                           args.at("action").get<std::string>(), opt_text(args, "text"));
      });
  d.set_task_body("toast_action_result",
                  [n, opt_text](Caller caller, json::Value args) -> asio::awaitable<CommandResult> {
                    co_return n->toast_action_result(caller.window_label, args.at("id").get<std::uint64_t>(),
                                                     args.at("ok").get<bool>(), opt_text(args, "error"));
                  });
  d.set_task_body("toast_close", [n](Caller caller, json::Value args) -> asio::awaitable<CommandResult> {
    co_return co_await n->toast_close(std::move(caller.window_label), args.at("id").get<std::uint64_t>());
  });
  d.set_task_body("toast_interaction",
                  [n, opt_text](Caller caller, json::Value args) -> asio::awaitable<CommandResult> {
                    co_return n->toast_interaction(caller.window_label, args.at("id").get<std::uint64_t>(),
                                                   args.at("active").get<bool>(), opt_text(args, "field"));
                  });
}

// The lambda owns a shared_ptr and expiry_task has no normal end, so the manager lives as long as
// this coroutine does. The strand keeps the task's own steps from running at the same time as each
// other.
void start_expiry_task(const asio::any_io_executor& executor, std::shared_ptr<Notifications> notifications) {
  asio::co_spawn(
      asio::make_strand(executor),
      [n = std::move(notifications)]() -> asio::awaitable<void> { co_await n->expiry_task(); },
      asio::detached);
}

}  // namespace tavo
