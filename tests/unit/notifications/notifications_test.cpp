// The toast manager over a recording shell and a test clock: ids, payloads, placement, time-outs,
// closing, and the toast actions with their wait for the telephony page.
#include "app/src/notifications/notifications.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <list>
#include <map>
#include <set>

#include "tavo/toast_action_js.h"

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;

namespace tavo {
namespace {

// Virtual time: a sleep ends when the test moves the clock past it. Waiters run in time order, each
// at its own moment, so a one-second tick fires once per second of an advance.
class TestClock final : public ToastClock {
 public:
  // Must be the io_context that the code under test runs on, because settle() polls this one to
  // let woken sleepers continue.
  explicit TestClock(asio::io_context& io) : io_(io) {}
  Clock::time_point now() override { return now_; }
  // The timer is set to the end of time, so it never fires by itself; advance() wakes the sleeper
  // by cancelling it. as_tuple turns the cancellation into a plain result instead of an exception,
  // so the line that erases the entry still runs.
  asio::awaitable<void> sleep(Clock::duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The entry points to a timer inside this coroutine, so it must be erased before the coroutine
    // ends. A std::list keeps the iterator valid while other sleepers come and go.
    auto it = sleepers_.insert(sleepers_.end(), Sleeper{now_ + d, &timer, false});
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    sleepers_.erase(it);
  }
  // Wakes one sleeper per round and looks again, because a woken task may go back to sleep before
  // the target. With a task that sleeps 1 s at a time, advance(3s) wakes it at 1, 2 and 3 s, and
  // it reads those times from now().
  void advance(Clock::duration d) {
    const Clock::time_point target = now_ + d;
    for (;;) {
      Sleeper* next = nullptr;
      // The earliest sleeper that is due wins; on a tie the strict comparison keeps the one that
      // went to sleep first.
      for (auto& s : sleepers_)
        if (!s.fired && s.at <= target && (!next || s.at < next->at)) next = &s;
      if (!next) break;
      // A sleep of negative length has its end in the past; the maximum keeps the clock from
      // running backwards.
      now_ = std::max(now_, next->at);
      // Marked before its task runs, so the loop cannot choose the same entry twice.
      next->fired = true;
      next->timer->cancel();
      settle();
    }
    // Reached also when nobody slept, or when the last sleeper woke before the target.
    now_ = target;
    settle();
  }
  // Runs what is ready without waiting for real time. An io_context that ran out of work is
  // stopped, and poll() would then do nothing, hence the restart first.
  void settle() {
    io_.restart();
    io_.poll();
  }

 private:
  struct Sleeper {
    Clock::time_point at;
    asio::steady_timer* timer;
    bool fired;
  };
  asio::io_context& io_;
  // Starts 1000 hours after the clock's zero point, so a default-constructed time point lies in
  // the past.
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  std::list<Sleeper> sleepers_;
};

// The shell as the toast manager sees it: windows by label, their positions, what ran where.
struct RecordingShell final : ToastPort {
  MainWindowState main{true, false, true, false};  // exists, not focused
  std::optional<WorkArea> area = WorkArea{0, 0, 1600, 1000, 1.0};
  // Windows that exist, hidden or not. Hiding leaves the entry here; only the tests or
  // lets_go_after_look remove it.
  std::set<std::string> windows;
  std::map<std::string, bool> shown;
  std::map<std::string, std::pair<int, int>> positions;
  // Creations, scripts, shows, hides and bringing the main window forward, in order. Moves are
  // left out, so checks on the last call do not see the layout work that may follow it.
  std::vector<std::string> calls;
  std::vector<std::string> main_scripts;
  // Each stays in force until the test resets it, so every later call of that kind fails too.
  std::optional<std::string> create_error, render_error, hide_error, main_script_error;

  asio::awaitable<MainWindowState> main_window_state() override { co_return main; }
  asio::awaitable<void> bring_main_window_to_front() override {
    calls.push_back("front");
    co_return;
  }
  // The script is recorded even when it is about to fail, and apart from calls, so "front" can
  // still be the last call after it.
  asio::awaitable<WindowResult> run_in_main_window(std::string script) override {
    main_scripts.push_back(script);
    if (main_script_error) co_return std::unexpected(*main_script_error);
    co_return WindowResult{};
  }
  // The shell lets a hidden toast window go after a while; this one does it right after the look.
  bool lets_go_after_look = false;
  asio::awaitable<bool> window_exists(std::string label) override {
    // Read before the erase, so the caller is told the window exists although it is gone by the
    // time the answer arrives.
    const bool exists = windows.contains(label);
    if (lets_go_after_look) windows.erase(label);
    co_return exists;
  }
  // A failed attempt is recorded as a call but leaves no window behind.
  asio::awaitable<WindowResult> create_toast_window(std::string label) override {
    calls.push_back("create " + label);
    if (create_error) co_return std::unexpected(*create_error);
    windows.insert(label);
    co_return WindowResult{};
  }
  // Three answers: nullopt when there is no such window, an error when the script failed, and
  // success. A script for a missing window is not recorded.
  asio::awaitable<std::optional<WindowResult>> run_in_window(std::string label, std::string script) override {
    if (!windows.contains(label)) co_return std::nullopt;
    calls.push_back("script " + label + " " + script);
    // The explicit WindowResult puts the error inside the optional, which keeps it apart from the
    // nullopt that means no window.
    if (render_error) co_return WindowResult(std::unexpected(*render_error));
    co_return WindowResult{};
  }
  asio::awaitable<WindowResult> show_window_inactive(std::string label) override {
    calls.push_back("show " + label);
    shown[label] = true;
    co_return WindowResult{};
  }
  // On failure the call is recorded but the window still counts as shown.
  asio::awaitable<WindowResult> hide_window(std::string label) override {
    calls.push_back("hide " + label);
    if (hide_error) co_return std::unexpected(*hide_error);
    shown[label] = false;
    co_return WindowResult{};
  }
  asio::awaitable<WindowResult> move_window(std::string label, std::int32_t x, std::int32_t y) override {
    // Positions are kept only for windows that exist, so a move that comes before the creation
    // leaves no trace here.
    if (windows.contains(label)) positions[label] = {x, y};
    co_return WindowResult{};
  }
  // Empty stands for no monitor; a test gets that by resetting area.
  asio::awaitable<std::optional<WorkArea>> toast_work_area() override { co_return area; }
};

const std::string kCall(TOAST_CALL_LABEL);
const std::string kMsg(TOAST_MSG_LABEL);

class ToastTest : public testing::Test {
 protected:
  // The order of declaration matters: the clock needs io, and the manager needs the executor, the
  // shell, the clock and, through its log callback, logs.
  asio::io_context io;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>(io);
  std::vector<std::string> logs;
  std::shared_ptr<Notifications> n = std::make_shared<Notifications>(
      io.get_executor(), shell, clock, [this](std::string_view m) { logs.emplace_back(m); });

  // A task started on the test's io_context; its result is there once the task ended (the
  // completion runs on this thread, so nothing races the checks).
  template <typename T>
  struct Started {
    // Shared with the completion handler, so a Started may go out of scope while its task is still
    // running.
    std::shared_ptr<std::optional<T>> value = std::make_shared<std::optional<T>>();
    [[nodiscard]] bool ready() const { return value->has_value(); }
    // Moves the result out, so call it once. If the task has not ended, the test fails and a
    // default value comes back.
    T get() {
      EXPECT_TRUE(ready());
      return ready() ? std::move(**value) : T{};
    }
  };
  template <typename T>
  Started<T> start(asio::awaitable<T> task) {
    Started<T> started;
    asio::co_spawn(io, std::move(task), [value = started.value](std::exception_ptr e, T v) {
      // An exception in the task leaves through poll(), so it surfaces in the settle() call that
      // ran the task and not in get().
      if (e) std::rethrow_exception(e);
      value->emplace(std::move(v));
    });
    // On return the task has either ended or is suspended, waiting for the clock or for a result
    // that the test has yet to deliver.
    clock->settle();
    return started;
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    // Fits only tasks that end without a move of the clock or a report from the page; use start()
    // for the others.
    return start(std::move(task)).get();
  }
  void run(asio::awaitable<void> task) {
    // The handler refers to this local variable, so the task has to end within the settle() below.
    bool done = false;
    asio::co_spawn(io, std::move(task), [&done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    clock->settle();
    EXPECT_TRUE(done);
  }
  // The expiry task stays in the background and is started only by the tests about time-outs. A
  // test that does not call this can advance the clock without that task closing anything.
  void run_expiry() {
    asio::co_spawn(io, n->expiry_task(), [](std::exception_ptr) {});
    clock->settle();
  }
  // What the toast page does after it loaded: pull the payload, confirm it.
  std::uint64_t page_loads(const std::string& label) {
    // There must be a toast in the window's slot, since the object pulled here supplies the id
    // that the confirmation has to name.
    CommandResult ready = run(n->toast_ready(label));
    EXPECT_TRUE(ready && ready->is_object());
    const std::uint64_t id = ready->at("id").get<std::uint64_t>();
    EXPECT_TRUE(run(n->toast_present(label, id)));
    return id;
  }
  std::uint64_t call_shown(std::string name = "João", std::string number = "3333") {
    EXPECT_TRUE(run(n->incoming_call(std::move(name), std::move(number))));
    return page_loads(kCall);
  }
  // No name is passed, so the title "Maria" becomes the toast's name. The returned id is the one
  // the page confirmed.
  std::uint64_t message_shown(std::string peer = "p1", std::string body = "oi") {
    EXPECT_TRUE(run(n->notify("Maria", std::move(body), std::move(peer), std::nullopt)));
    return page_loads(kMsg);
  }
  // Empty both when the window has no slot yet and when its slot holds no toast.
  std::optional<ToastPayload> payload(const std::string& label) {
    auto slot = n->slot_for_test(label);
    return slot ? slot->payload : std::nullopt;
  }
  // Counts whole lines that are equal, not lines that merely contain the text.
  std::size_t count_log(std::string_view line) {
    return static_cast<std::size_t>(std::ranges::count(logs, line));
  }
};

TEST_F(ToastTest, Ids_FirstIsOneSharedByBothWindowsAndPayloadKeysInOrder) {
  EXPECT_EQ(call_shown("Ana", "3333"), 1u);
  // The message gets 2 although it is the first in its own window: the counter is common to both
  // windows, and tests below rely on this when they use msg + 1 or call + 10.
  EXPECT_EQ(message_shown("p1", "olá"), 2u);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(json::write_compact(payload(kCall)->to_json()),
            R"({"id":1,"k":"call","n":"Ana","b":"3333","p":""})");
  EXPECT_EQ(json::write_compact(payload(kMsg)->to_json()),
            R"({"id":2,"k":"msg","n":"Maria","b":"olá","p":"p1"})");
  EXPECT_THAT(logs, testing::IsSupersetOf(
                        {"aviso toast-call: preparando id=1, tipo=call", "aviso toast-call: página pronta",
                         "aviso toast-call: exibido id=1", "aviso toast-msg: preparando id=2, tipo=msg"}));
}

// A hidden toast window the shell let go, before the next call looks for it or between the look and
// the script: a new window is made, pulls that call and shows it.
TEST_F(ToastTest, WindowLetGo_TheNextToastGetsANewWindow) {
  for (const bool between : {false, true}) {
    SCOPED_TRACE(between ? "between the look and the script" : "before the look");
    // Leaves a hidden window that still exists, which is the state both rounds start from.
    call_shown("Ana");
    ASSERT_TRUE(run(n->incoming_end()));
    const auto creations = [&] { return std::ranges::count(shell->calls, "create " + kCall); };
    const auto before = creations();
    // With the flag, the manager is told the window is there and then gets nullopt from the
    // script. With the erase, the look itself already says no. Both ways must end in one creation.
    if (between)
      shell->lets_go_after_look = true;
    else
      shell->windows.erase(kCall);
    ASSERT_TRUE(run(n->incoming_call("Bia", "4444")));
    shell->lets_go_after_look = false;
    // Compared with the count from before, since the earlier calls of this test created windows
    // too.
    EXPECT_EQ(creations(), before + 1);
    const std::uint64_t id = page_loads(kCall);
    EXPECT_EQ(payload(kCall)->id, id);
    EXPECT_EQ(payload(kCall)->name, "Bia");
    EXPECT_TRUE(shell->shown[kCall]);
    ASSERT_TRUE(run(n->incoming_end()));
  }
}

TEST_F(ToastTest, NotifyAndCall_KindTitleAndTimeoutFromTheArguments) {
  struct Case {
    const char* what;
    bool call;
    std::optional<std::string> name, peer;
    std::string title_or_number;
    // The kind follows the peer: missing or empty gives "info" with 8 s, anything else "msg" with
    // 12 s. A blank name gives way to the title, or to the number for a call.
    std::string want_kind, want_name;
    std::chrono::seconds want_timeout;
  } cases[] = {
      {"no peer", false, std::nullopt, std::nullopt, "Aviso", "info", "Aviso", 8s},
      {"empty peer", false, std::nullopt, "", "Aviso", "info", "Aviso", 8s},
      {"peer of spaces is a peer", false, std::nullopt, " ", "Aviso", "msg", "Aviso", 12s},
      {"peer", false, "Maria", "p1", "Grupo", "msg", "Maria", 12s},
      {"blank name", false, "   ", "p1", "Grupo", "msg", "Grupo", 12s},
      {"call with name", true, "João", std::nullopt, "3333", "call", "João", 60s},
      {"call with blank name", true, " \t", std::nullopt, "3333", "call", "3333", 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string label = c.call ? kCall : kMsg;
    CommandResult r = c.call ? run(n->incoming_call(c.name.value_or(""), c.title_or_number))
                             : run(n->notify(c.title_or_number, "corpo", c.peer, c.name));
    ASSERT_TRUE(r) << r.error();
    auto slot = n->slot_for_test(label);
    ASSERT_TRUE(slot && slot->payload);
    EXPECT_EQ(slot->payload->kind, c.want_kind);
    EXPECT_EQ(slot->payload->name, c.want_name);
    // Taken before any page confirms, so this is the toast's full time, not the shorter limit for
    // unconfirmed toasts.
    EXPECT_EQ(slot->deadline - slot->updated_at, c.want_timeout);
  }
}

TEST_F(ToastTest, Show_CutsNameAndBodyByCodePoints) {
  std::string name, body;
  for (int i = 0; i < 100; ++i) name += "ç";
  for (int i = 0; i < 250; ++i) body += "€";
  ASSERT_TRUE(run(n->notify("t", body, "p", name)));
  // "ç" takes two bytes and "€" three, so 80 and 200 characters are 160 and 600 bytes. A cut by
  // bytes would end at another place and could split a character.
  EXPECT_EQ(payload(kMsg)->name, name.substr(0, 80 * 2));
  EXPECT_EQ(payload(kMsg)->body, body.substr(0, 200 * 3));
}

// A flood: one call waits for the window, holding only the newest toast (already cut, peer too); the
// others are answered at once and counted in one line.
TEST_F(ToastTest, Flood_OnlyTheNewestWaitsAndTheDroppedAreCounted) {
  std::string peer;
  for (int i = 0; i < 1000; ++i) peer += "é";
  std::vector<Started<CommandResult>> started(100);
  for (int i = 0; i < 100; ++i) {
    Started<CommandResult>& s = started[static_cast<std::size_t>(i)];
    // Spawned directly and not through start(), which would settle after each one. This way all
    // 100 are pending before the first runs, and that makes the flood.
    asio::co_spawn(io, n->notify("t", std::to_string(i), i == 99 ? peer : "p", std::nullopt),
                   [value = s.value](std::exception_ptr e, CommandResult v) {
                     if (e) std::rethrow_exception(e);
                     value->emplace(std::move(v));
                   });
  }
  clock->settle();
  // A dropped toast is answered with the same success as the one that was shown, so the caller
  // cannot tell them apart.
  for (auto& s : started) EXPECT_EQ(s.get(), CommandResult(nullptr));
  EXPECT_EQ(payload(kMsg)->body, "99");
  // The peer is 1000 characters of two bytes each, hence the doubled limit.
  EXPECT_EQ(payload(kMsg)->peer, peer.substr(0, PEER_MAX_CHARS * 2));
  EXPECT_EQ(std::ranges::count_if(logs, [](const std::string& l) { return l.find("preparando") != l.npos; }),
            1)
      << testing::PrintToString(logs);
  // Of 100 calls one is prepared, which leaves 99 in a single log line.
  EXPECT_EQ(count_log("aviso toast-msg: 99 avisos mais antigos descartados"), 1u);

  // Afterwards, one at a time, nothing is dropped.
  EXPECT_TRUE(run(n->notify("t", "depois", "p", std::nullopt)));
  EXPECT_EQ(payload(kMsg)->body, "depois");
  EXPECT_EQ(std::ranges::count_if(logs, [](const std::string& l) { return l.find("descartados") != l.npos; }),
            1);
}

TEST_F(ToastTest, MainWindowInUse_OnlyFocusedVisibleAndNotMinimisedSuppressesTheToast) {
  struct Case {
    MainWindowState main;
    bool toast;
  } cases[] = {
      {{true, true, true, false}, false},   {{true, true, true, true}, true},
      {{true, true, false, false}, true},   {{true, false, true, false}, true},
      {{false, false, false, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.main.focused << c.main.visible << c.main.minimized);
    // Both windows are emptied in each round, here and at the end, or a toast from an earlier case
    // would pass for a new one.
    shell->main = c.main;
    (void)run(n->incoming_end());
    ASSERT_TRUE(run(n->incoming_call("A", "1")));
    ASSERT_TRUE(run(n->notify("B", "2", std::nullopt, std::nullopt)));

    // A suppressed toast still counts as success for the caller; only the empty slot shows that
    // nothing was made.
    EXPECT_EQ(payload(kCall).has_value(), c.toast);
    EXPECT_EQ(payload(kMsg).has_value(), c.toast);
    (void)run(n->end_toast(kMsg));
  }
}

TEST_F(ToastTest, Replace_NewIdRenderedInPlaceFreshTimeoutAndOldPresentRefused) {
  const std::uint64_t first = message_shown("p1", "um");
  // Five seconds of the first toast's 12 are used up, so a deadline carried over from it would
  // differ from the fresh one checked below.
  clock->advance(5s);
  ASSERT_TRUE(run(n->notify("Maria", "dois", "p1", std::nullopt)));
  const auto slot = n->slot_for_test(kMsg);
  EXPECT_EQ(slot->payload->id, first + 1);
  // The confirmation belongs to one id, so the new toast must be confirmed again although its
  // window is already open.
  EXPECT_FALSE(slot->presented);
  EXPECT_EQ(slot->deadline, clock->now() + 12s);
  EXPECT_EQ(shell->calls.back(),
            R"(script toast-msg window.renderToast({"id":2,"k":"msg","n":"Maria","b":"dois","p":"p1"}))");
  // A page that is late in confirming the old toast must not mark the new one as presented.
  EXPECT_EQ(run(n->toast_present(kMsg, first)), CommandResult(std::unexpected("aviso substituído")));
  EXPECT_TRUE(run(n->toast_present(kMsg, first + 1)));
  EXPECT_EQ(std::ranges::count(shell->calls, "create toast-msg"), 1);
}

TEST_F(ToastTest, Present_FromAnotherWindowOrWithoutMonitorFails) {
  EXPECT_EQ(run(n->toast_ready("main")), CommandResult(std::unexpected("janela de aviso inválida")));
  EXPECT_EQ(run(n->toast_present("main", 1)), CommandResult(std::unexpected("janela de aviso inválida")));
  // Without a work area the window cannot be placed, so it stays hidden and the page gets an
  // error, yet the confirmation itself is recorded. The id is 1 because the refused calls above
  // used none up.
  shell->area.reset();
  ASSERT_TRUE(run(n->incoming_call("A", "1")));
  ASSERT_TRUE(run(n->toast_ready(kCall)));
  EXPECT_EQ(run(n->toast_present(kCall, 1)), CommandResult(std::unexpected("monitor indisponível")));
  EXPECT_FALSE(shell->shown[kCall]);
  EXPECT_TRUE(n->slot_for_test(kCall)->presented);
}

// At 100 % the first toast starts 392 left of the right edge and 236 above the bottom, and the
// next one 236 higher: 1600 - 392 = 1208, 1000 - 236 = 764, 764 - 236 = 528. The scale multiplies
// these: at 150 %, 2400 - 588 = 1812 and 1500 - 354 = 1146. The area's own origin is added, as in
// 1920 + 1280 - 392 = 2808. A result before the area's left or top edge is held at that edge, so
// 50 + 400 - 472 = -22 becomes 50.
TEST_F(ToastTest, Layout_PhysicalPositionsFromTheWorkArea) {
  struct Case {
    const char* what;
    WorkArea area;
    std::size_t count;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {"one toast, 100 %", {0, 0, 1600, 1000, 1.0}, 1, {{1208, 764}}},
      {"two toasts, 100 %", {0, 0, 1600, 1000, 1.0}, 2, {{1208, 764}, {1208, 528}}},
      {"two toasts, 150 %", {0, 0, 2400, 1500, 1.5}, 2, {{1812, 1146}, {1812, 792}}},
      {"second monitor with a top panel", {1920, 30, 1280, 994, 1.0}, 1, {{2808, 788}}},
      {"125 % rounds halves away from zero", {0, 0, 2000, 1250, 1.25}, 1, {{1510, 955}}},
      {"narrower than a toast", {100, 0, 300, 1000, 1.0}, 1, {{100, 764}}},
      {"lower than two toasts", {0, 50, 1600, 400, 1.0}, 2, {{1208, 214}, {1208, 50}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<int, int>> got;
    for (const auto& p : toast_positions(c.area, c.count)) got.emplace_back(p.x, p.y);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(ToastTest, Layout_CallInTheCornerMessageAboveAndClosingMovesTheOtherDown) {
  shell->area = WorkArea{0, 0, 2400, 1500, 1.5};
  const std::uint64_t msg = message_shown();
  // Alone, the message takes the corner; the call that follows pushes it up by one place.
  EXPECT_EQ(shell->positions[kMsg], std::make_pair(1812, 1146));
  call_shown();
  EXPECT_EQ(shell->positions[kCall], std::make_pair(1812, 1146));
  EXPECT_EQ(shell->positions[kMsg], std::make_pair(1812, 792));
  // The call was made right after the message, so its id is the next number.
  ASSERT_TRUE(run(n->toast_close(kCall, msg + 1)));
  EXPECT_FALSE(shell->shown[kCall]);
  EXPECT_EQ(shell->positions[kMsg], std::make_pair(1812, 1146));
  EXPECT_EQ(logs.back(), "aviso toast-call: fechado (usuário)");
}

TEST_F(ToastTest, Close_OldIdLeavesTheNewerToastOpen) {
  const std::uint64_t old = message_shown();
  message_shown();
  // Closing by an old id succeeds but does nothing, so a click that crosses with a replacement
  // cannot close a toast the user has not seen.
  ASSERT_TRUE(run(n->toast_close(kMsg, old)));
  EXPECT_TRUE(payload(kMsg).has_value());
  EXPECT_TRUE(shell->shown[kMsg]);
  EXPECT_EQ(count_log("aviso toast-msg: fechado (usuário)"), 0u);
}

TEST_F(ToastTest, Expiry_UnconfirmedToastClosesAfterEightToNineSeconds) {
  run_expiry();
  ASSERT_TRUE(run(n->notify("t", "b", "p", std::nullopt)));  // the page never confirms
  // A message would normally have 12 s; without a confirmation from the page it is gone by 9 s.
  // The two steps check 7 s and 9 s and leave the moment in between open.
  clock->advance(7s);
  EXPECT_TRUE(payload(kMsg).has_value());
  clock->advance(2s);
  EXPECT_FALSE(payload(kMsg).has_value());
  EXPECT_EQ(count_log("aviso toast-msg: fechado (tempo limite nativo)"), 1u);
  EXPECT_TRUE(shell->windows.contains(kMsg));  // hidden, never destroyed
  // With no toast left the task waits for the next one, which closes on time as well.
  clock->advance(60s);
  // The long pause before this one makes sure that the expiry task still watches after a time
  // without toasts.
  ASSERT_TRUE(run(n->notify("t", "b2", "p", std::nullopt)));
  clock->advance(7s);
  EXPECT_TRUE(payload(kMsg).has_value());
  clock->advance(2s);
  EXPECT_FALSE(payload(kMsg).has_value());
  EXPECT_EQ(count_log("aviso toast-msg: fechado (tempo limite nativo)"), 2u);
}

TEST_F(ToastTest, Expiry_PresentedToastsCloseAtTheirDeadlines) {
  run_expiry();
  call_shown();
  message_shown();
  // Both toasts begin at the same moment, since showing them does not move the clock. The message
  // ends at 11 + 1 = 12 s, the call at 12 + 47 + 1 = 60 s.
  clock->advance(11s);
  EXPECT_TRUE(payload(kMsg).has_value());
  clock->advance(1s);
  EXPECT_FALSE(payload(kMsg).has_value());
  EXPECT_EQ(shell->positions[kCall], std::make_pair(1208, 764));  // the call keeps the corner
  clock->advance(47s);
  EXPECT_TRUE(payload(kCall).has_value());
  clock->advance(1s);
  EXPECT_FALSE(payload(kCall).has_value());
}

TEST_F(ToastTest, Interaction_KeepsAMessageOpenUpToTheMaximumAgeAndIgnoresCalls) {
  run_expiry();
  const std::uint64_t call = call_shown();
  const std::uint64_t msg = message_shown();
  const auto call_deadline = n->slot_for_test(kCall)->deadline;
  // Activity on a message puts off its end well past 12 s. The same report for a call is accepted
  // without effect, so its deadline stays as it was.
  EXPECT_TRUE(n->toast_interaction(kMsg, msg, true));
  EXPECT_TRUE(n->toast_interaction(kCall, call, true));
  EXPECT_EQ(n->slot_for_test(kCall)->deadline, call_deadline);
  clock->advance(44s);
  EXPECT_TRUE(payload(kMsg).has_value());
  EXPECT_TRUE(n->toast_interaction(kMsg, msg, false));  // the pointer leaves: 12 s more
  clock->advance(11s);
  EXPECT_TRUE(payload(kMsg).has_value());
  clock->advance(1s);
  EXPECT_FALSE(payload(kMsg).has_value());

  const std::uint64_t again = message_shown();
  for (int i = 0; i < 8; ++i) {  // busy for longer than the maximum age
    EXPECT_TRUE(n->toast_interaction(kMsg, again, true));
    // Eight rounds make 320 s, with activity reported anew every 40 s, sooner than the 44 s a
    // single report was seen to last above. What closes the toast is therefore its age.
    clock->advance(40s);
  }
  EXPECT_FALSE(payload(kMsg).has_value());
}

// While the reply field is in use, newer toasts for the message window wait in order; they come one
// by one as the user sends, closes or leaves, and the page is told how many wait.
TEST_F(ToastTest, Typing_NewerToastsWaitAndComeInTurnOnSendCloseAndLeave) {
  std::uint64_t first = message_shown("p1", "m1");
  EXPECT_TRUE(n->toast_interaction(kMsg, first, true, "focus"));
  // Four messages from other peers and the notice without a peer below make the five that wait.
  for (int i = 2; i <= 5; ++i)
    EXPECT_TRUE(run(n->notify("t", "m" + std::to_string(i), "p" + std::to_string(i), std::nullopt)));
  EXPECT_TRUE(run(n->notify("Caixa postal", "recado", std::nullopt, std::nullopt)));
  EXPECT_EQ(payload(kMsg)->id, first);
  EXPECT_EQ(n->slot_for_test(kMsg)->waiting, 5u);
  EXPECT_TRUE(run(n->notify("t", "m1 de novo", "p1", std::nullopt)));  // the same conversation: in place
  EXPECT_EQ(payload(kMsg)->body, "m1 de novo");
  // The replacement in place has a new id, so the page has to confirm it and report the focus
  // again under that id.
  first = payload(kMsg)->id;
  EXPECT_TRUE(run(n->toast_present(kMsg, first)));
  EXPECT_TRUE(n->toast_interaction(kMsg, first, true, "focus"));
  EXPECT_EQ(n->slot_for_test(kMsg)->waiting, 5u);
  // The second number is how many wait: five here, four once the next one has moved up.
  EXPECT_THAT(shell->calls,
              testing::Contains("script toast-msg window.renderWaiting && window.renderWaiting(5,5)"));
  run_expiry();
  clock->advance(60s);  // focused: it neither expires nor gives way
  EXPECT_EQ(payload(kMsg)->id, first);

  // Sent: the next one renders in place, the window stays shown.
  shell->calls.clear();
  // The action stays suspended until the main window reports its result; settle() then lets it
  // finish and bring up the next toast.
  auto action = start(n->toast_action(kMsg, first, "reply", "ok"));
  EXPECT_TRUE(n->toast_action_result(MAIN_LABEL, first, true, std::nullopt));
  clock->settle();
  EXPECT_TRUE(action.get());
  EXPECT_EQ(payload(kMsg)->body, "m2");
  EXPECT_THAT(shell->calls, testing::Not(testing::Contains("hide toast-msg")));
  EXPECT_EQ(shell->calls.back(), "script toast-msg window.renderWaiting && window.renderWaiting(6,4)");
  const std::uint64_t second = payload(kMsg)->id;
  EXPECT_TRUE(run(n->toast_present(kMsg, second)));

  // Typed into and left: it holds for MSG_TYPING_HOLD after the last key, then gives way.
  EXPECT_TRUE(n->toast_interaction(kMsg, second, true, "input"));
  EXPECT_TRUE(n->toast_interaction(kMsg, second, false, "blur"));
  // Still held 2 s after the field was left and given way by 4 s, so the hold ends somewhere
  // between.
  clock->advance(2s);
  EXPECT_EQ(payload(kMsg)->id, second);
  clock->advance(2s);
  EXPECT_EQ(payload(kMsg)->body, "m3");
  const std::uint64_t third = payload(kMsg)->id;
  EXPECT_TRUE(run(n->toast_present(kMsg, third)));

  // Closed by the user while focused: the next one.
  EXPECT_TRUE(n->toast_interaction(kMsg, third, true, "focus"));
  // A close by the user ends only the current toast and moves the queue on; dismiss_all() below
  // also empties the queue.
  EXPECT_TRUE(run(n->toast_close(kMsg, third)));
  EXPECT_EQ(payload(kMsg)->body, "m4");
  EXPECT_EQ(count_log("aviso toast-msg: fechado (usuário)"), 1u);

  // "Fechar notificações" ends it and the rest that waited.
  run(n->dismiss_all());
  EXPECT_FALSE(payload(kMsg).has_value());
  EXPECT_EQ(n->slot_for_test(kMsg)->waiting, 0u);
  // "m5" and the notice without a peer were still waiting behind "m4".
  EXPECT_EQ(count_log("aviso toast-msg: 2 avisos em espera fechados"), 1u);
  EXPECT_EQ(shell->shown[kMsg], false);
}

TEST_F(ToastTest, Typing_AtMostTwentyWaitAndACallNeverWaits) {
  const std::uint64_t first = message_shown("p1", "m1");
  EXPECT_TRUE(n->toast_interaction(kMsg, first, true, "input"));
  // They all share one peer but are not merged, because none of them belongs to the conversation
  // on screen.
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(run(n->notify("t", std::to_string(i), "p2", std::nullopt)));
  EXPECT_EQ(n->slot_for_test(kMsg)->waiting, MSG_WAITING_MAX);
  // 25 arrive and 20 fit, so five are dropped. Each call runs to its end before the next, so every
  // drop has its own line, unlike in a flood.
  EXPECT_EQ(std::ranges::count_if(logs, [](const std::string& l) { return l.find("descartados") != l.npos; }),
            5);
  const std::uint64_t call = call_shown();
  EXPECT_EQ(payload(kCall)->id, call);  // the call window is not held by the reply
  EXPECT_EQ(payload(kMsg)->id, first);
  EXPECT_TRUE(run(n->toast_close(kMsg, first)));
  // Toasts "0" to "4" were dropped from the front of the queue.
  EXPECT_EQ(payload(kMsg)->body, "5");  // the oldest kept
}

TEST_F(ToastTest, Failures_CreationAndRenderClearThePayload) {
  shell->create_error = "falha de teste";
  EXPECT_EQ(run(n->incoming_call("A", "1")), CommandResult(std::unexpected("falha de teste")));
  EXPECT_FALSE(payload(kCall).has_value());
  EXPECT_THAT(logs, testing::IsSupersetOf({"aviso toast-call: fechado (falha na criação)",
                                           "aviso toast-call: criação falhou: falha de teste"}));
  shell->create_error.reset();
  message_shown();
  // The message window exists by now, so the next toast goes through the script for an open page
  // and not through creation.
  shell->render_error = "página perdida";
  EXPECT_EQ(run(n->notify("t", "b", "p", std::nullopt)), CommandResult(std::unexpected("página perdida")));
  // A toast that could not be drawn must not keep its slot, or it would count as shown.
  EXPECT_FALSE(payload(kMsg).has_value());
  EXPECT_EQ(logs.back(), "aviso toast-msg: fechado (falha ao atualizar)");
}

TEST_F(ToastTest, End_NothingBeforeAnyCallAlwaysHidesAfterDismissAllClosesCallFirst) {
  ASSERT_TRUE(run(n->incoming_end()));
  // Before the first toast there is nothing to hide, so the end of a call leaves no trace in the
  // log or the shell.
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(shell->calls.empty());
  call_shown();
  ASSERT_TRUE(run(n->incoming_end()));
  ASSERT_TRUE(run(n->incoming_end()));  // already closed: hidden again, logged again
  EXPECT_EQ(std::ranges::count(shell->calls, "hide toast-call"), 2);
  EXPECT_EQ(count_log("aviso toast-call: fechado (encerrado)"), 2u);

  logs.clear();
  call_shown();
  message_shown();
  run(n->dismiss_all());
  EXPECT_THAT(std::vector(logs.end() - 2, logs.end()),
              ElementsAre("aviso toast-call: fechado (encerrado)", "aviso toast-msg: fechado (encerrado)"));
  shell->hide_error = "sem janela";
  // The shell's error on hiding comes back to the caller unchanged.
  EXPECT_EQ(run(n->end_toast(kCall)), Notifications::Outcome(std::unexpected("sem janela")));
}

// Actions.

TEST_F(ToastTest, Action_RefusedBeforeItStartsWithNothingChanged) {
  const std::uint64_t call = call_shown();
  const std::uint64_t msg = message_shown();
  // One character over the limit of 4000; a later test sends exactly 4000.
  std::string long_reply(4001, 'a');
  struct Case {
    const char* what;
    std::string label;
    std::uint64_t id;
    std::string action;
    std::optional<std::string> text;
    std::string want;
  } cases[] = {
      {"reply on a call", kCall, call, "reply", "oi", "Ação inválida para este aviso."},
      {"answer on a message", kMsg, msg, "answer", std::nullopt, "Ação inválida para este aviso."},
      {"unknown action", kCall, call, "Answer", std::nullopt, "Ação inválida para este aviso."},
      {"stale id", kCall, call + 10, "answer", std::nullopt, "Este aviso já foi atualizado."},
      {"from the main window", "main", call, "answer", std::nullopt, "janela de aviso inválida"},
      {"reply of spaces", kMsg, msg, "reply", "   ", "Digite uma resposta de até 4000 caracteres."},
      {"reply too long", kMsg, msg, "reply", long_reply, "Digite uma resposta de até 4000 caracteres."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(run(n->toast_action(c.label, c.id, c.action, c.text)), CommandResult(std::unexpected(c.want)));
    // Checked after each refusal: both toasts stay open and neither is left busy, which would
    // block the next action.
    EXPECT_TRUE(payload(kCall) && payload(kMsg));
    EXPECT_FALSE(n->slot_for_test(kCall)->busy || n->slot_for_test(kMsg)->busy);
  }
  EXPECT_TRUE(shell->main_scripts.empty());
}

TEST_F(ToastTest, Action_AnswerRunsTheScriptAndClosesOnTheResult) {
  const std::uint64_t id = call_shown();
  // Suspended after handing over the script, so the checks below see the state in the middle of an
  // action.
  auto acting = start(n->toast_action(kCall, id, "answer", std::nullopt));
  ASSERT_EQ(shell->main_scripts.size(), 1u);
  EXPECT_THAT(shell->main_scripts[0],
              testing::EndsWith(R"()({"id":1,"kind":"call","action":"answer","peer":"","text":""}))"));
  EXPECT_TRUE(n->slot_for_test(kCall)->busy);
  // One action at a time per toast: even a different one is refused until the result of the first
  // arrives.
  EXPECT_EQ(run(n->toast_action(kCall, id, "reject", std::nullopt)),
            CommandResult(std::unexpected("Aguarde a ação em andamento.")));
  // Only the main window may report a result; the toast's own window is refused and the action
  // goes on waiting.
  EXPECT_EQ(n->toast_action_result(kCall, id, true, std::nullopt),
            CommandResult(std::unexpected("origem da ação inválida")));
  EXPECT_TRUE(n->toast_action_result("main", id, true, std::nullopt));
  clock->settle();
  ASSERT_EQ(acting.ready(), true);
  EXPECT_TRUE(acting.get());
  EXPECT_FALSE(payload(kCall).has_value());
  // The closing is logged before the outcome of the action.
  EXPECT_THAT(std::vector(logs.end() - 2, logs.end()),
              ElementsAre("aviso toast-call: fechado (ação executada)",
                          "aviso toast-call: ação=answer, sucesso=true"));
}

TEST_F(ToastTest, Action_ReplyOfExactly4000CharactersIsSent) {
  const std::uint64_t id = message_shown("p7");
  std::string reply;
  // 4000 characters but 8000 bytes, so a limit counted in bytes would refuse this reply.
  for (int i = 0; i < 4000; ++i) reply += "é";
  auto acting = start(n->toast_action(kMsg, id, "reply", reply));
  ASSERT_EQ(shell->main_scripts.size(), 1u);
  EXPECT_THAT(shell->main_scripts[0], HasSubstr(R"("action":"reply","peer":"p7","text":")" + reply + "\"}"));
  EXPECT_TRUE(n->toast_action_result("main", id, true, std::nullopt));
  clock->settle();
  EXPECT_TRUE(acting.get());
}

TEST_F(ToastTest, Action_PageFailureOrSilenceKeepsTheToast30SecondsAndLateResultsAreIgnored) {
  run_expiry();
  const std::uint64_t id = call_shown();
  auto failing = start(n->toast_action(kCall, id, "answer", std::nullopt));
  std::string long_error;
  for (int i = 0; i < 200; ++i) long_error += "ã";
  EXPECT_TRUE(n->toast_action_result("main", id, false, long_error));
  clock->settle();
  // The page's error text is cut to 180 characters, at two bytes each, before it is passed on.
  EXPECT_EQ(failing.get(), CommandResult(std::unexpected(long_error.substr(0, 180 * 2))));
  // The failure sets a new deadline 30 s from now in place of the rest of the call's 60 s, and
  // frees the toast for another try.
  EXPECT_EQ(n->slot_for_test(kCall)->deadline, clock->now() + 30s);
  EXPECT_FALSE(n->slot_for_test(kCall)->busy);

  auto silent = start(n->toast_action(kCall, id, "reject", std::nullopt));
  // The page gets 8 s to report. Nothing is reported here, so the wait ends by itself at 7 + 1 s.
  clock->advance(7s);
  EXPECT_FALSE(silent.ready());
  clock->advance(1s);
  ASSERT_TRUE(silent.ready());
  EXPECT_EQ(silent.get(), CommandResult(std::unexpected(
                              "O sistema não confirmou a ação. Abra a janela principal e tente novamente.")));
  EXPECT_EQ(n->slot_for_test(kCall)->deadline, clock->now() + 30s);
  // No action is waiting any more, so a late success neither closes the toast nor adds a log line,
  // as the last check of this test shows.
  EXPECT_TRUE(n->toast_action_result("main", id, true, std::nullopt));  // late: accepted, ignored
  clock->settle();
  EXPECT_TRUE(payload(kCall).has_value());
  clock->advance(29s);
  EXPECT_TRUE(payload(kCall).has_value());
  clock->advance(2s);
  EXPECT_FALSE(payload(kCall).has_value());
  EXPECT_EQ(count_log("aviso toast-call: ação=reject, sucesso=false"), 1u);
}

TEST_F(ToastTest, Action_ErrorsWithoutTextAndWithoutMainWindow) {
  const std::uint64_t id = message_shown();
  auto failing = start(n->toast_action(kMsg, id, "open", std::nullopt));
  // The script is not among these calls, so this shows only that the main window was brought
  // forward.
  EXPECT_EQ(shell->calls.back(), "front");
  EXPECT_THAT(shell->main_scripts.back(), HasSubstr(R"("action":"open","peer":"p1")"));
  EXPECT_TRUE(n->toast_action_result("main", id, false, std::nullopt));
  clock->settle();
  // A failure without a text from the page gets a general message.
  EXPECT_EQ(failing.get(), CommandResult(std::unexpected("Não foi possível executar a ação.")));

  shell->main_script_error = "script recusado";
  // When the script cannot be run there is no result to wait for, so the error returns without any
  // move of the clock.
  EXPECT_EQ(run(n->toast_action(kMsg, id, "reply", "oi")), CommandResult(std::unexpected("script recusado")));
  shell->main.exists = false;
  EXPECT_EQ(run(n->toast_action(kMsg, id, "reply", "oi")),
            CommandResult(std::unexpected("A janela do sistema não está disponível.")));
}

TEST_F(ToastTest, Action_OpenOnACallBringsTheMainWindowWithoutAScript) {
  const std::uint64_t id = call_shown();
  // No result from the page is awaited, so run() is enough and the toast closes at once.
  EXPECT_TRUE(run(n->toast_action(kCall, id, "open", std::nullopt)));
  EXPECT_EQ(std::ranges::count(shell->calls, "front"), 1);
  EXPECT_TRUE(shell->main_scripts.empty());
  EXPECT_FALSE(payload(kCall).has_value());
}

TEST_F(ToastTest, Action_ANewerToastIsNotTouchedByTheOldActionsEnd) {
  const std::uint64_t old = message_shown();
  auto acting = start(n->toast_action(kMsg, old, "reply", "oi"));
  // Replaces the toast whose action is still waiting, under the next id.
  message_shown();  // a new message while the page works on the reply
  const auto before = n->slot_for_test(kMsg);
  EXPECT_TRUE(n->toast_action_result("main", old, false, "falhou"));
  clock->settle();
  EXPECT_EQ(acting.get(), CommandResult(std::unexpected("falhou")));
  const auto after = n->slot_for_test(kMsg);
  EXPECT_EQ(after->payload->id, old + 1);
  // The newer toast has 12 s from now. Had the failed action reached it, the deadline would be 30
  // s from now.
  EXPECT_EQ(after->deadline, before->deadline);
  EXPECT_TRUE(shell->shown[kMsg]);
}

TEST(ToastActionScript, ThePackagedFunctionCalledWithTheActionObjectReportsThroughTheBridge) {
  json::Value action = json::Value::object();
  action["id"] = 3;
  action["kind"] = "msg";
  action["action"] = "reply";
  // The quote must come out escaped, as it would otherwise end the string inside the script.
  action["peer"] = "p\"1";
  action["text"] = "</script>";
  const std::string script = toast_action_script(action);
  // The packaged function is put in parentheses and called at once, with the action's JSON as its
  // one argument.
  EXPECT_EQ(script, "(" + std::string(embedded::TOAST_ACTION_JS) +
                        R"()({"id":3,"kind":"msg","action":"reply","peer":"p\"1","text":"</script>"}))");
  EXPECT_THAT(script, HasSubstr("toast_action_result"));
}

}  // namespace
}  // namespace tavo
