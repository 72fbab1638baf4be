// The command table, argument checks and the dispatcher's order: name, grant, arguments, body.
#include "app/src/page/page_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include <asio/io_context.hpp>

namespace tavo {
namespace {

// Tests the gate between a page and the native commands: the table of known commands, the check of
// their arguments, and the dispatcher that applies both before running a body. Harness registers
// one body that runs at once and one that runs as a coroutine on the io_context, and counts how
// often they run. With that count the tests show that a refused call never reaches a body, and
// when an accepted one does.
TEST(CommandTableTest, CompleteAndUnique) {
  std::set<std::string_view> names;
  // insert() reports false for a name already present, so a duplicate fails here with its name.
  for (const CommandSpec& c : command_table()) EXPECT_TRUE(names.insert(c.name).second) << c.name;
  // Adding or removing a command means changing this number too.
  EXPECT_EQ(names.size(), 25u);
  EXPECT_EQ(find_command("open_external")->runs, RunsOn::Ui);
  EXPECT_EQ(find_command("forget_device")->runs, RunsOn::Task);
  // The lookup is case-sensitive and returns null for an unknown name.
  EXPECT_EQ(find_command("Get_State"), nullptr);
}

TEST(CheckArgumentsTest, TypesAndPresence) {
  using json::Value;
  // Null stands for no arguments, but an array does not. A null "peer" passes because that field
  // is optional, while a null "url" fails because it is required. Ids must be whole and not
  // negative, so -1 and 1.5 are refused, and the text "true" is no boolean.
  struct Case {
    std::string_view command;
    Value args;
    bool ok;
  } cases[] = {
      {"get_state", nullptr, true},
      {"get_state", Value::object(), true},
      {"get_state", Value::array(), false},
      {"open_external", {{"url", "https://a"}}, true},
      {"open_external", Value::object(), false},
      {"open_external", {{"url", 5}}, false},
      {"open_external", {{"url", nullptr}}, false},
      {"set_autostart", {{"enabled", true}}, true},
      {"set_autostart", {{"enabled", "true"}}, false},
      {"store_enrollment", {{"token", "t"}, {"config", Value::object()}}, true},
      {"store_enrollment", {{"token", "t"}, {"config", "x"}}, false},
      {"notify", {{"title", "a"}, {"body", "b"}}, true},
      {"notify", {{"title", "a"}, {"body", "b"}, {"peer", nullptr}}, true},
      {"notify", {{"title", "a"}, {"body", "b"}, {"peer", 3}}, false},
      {"toast_present", {{"id", 7}}, true},
      {"toast_present", {{"id", -1}}, false},
      {"toast_present", {{"id", 1.5}}, false},
      {"toast_action_result", {{"id", 1}, {"ok", false}, {"error", "x"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_arguments(*find_command(c.command), c.args).has_value(), c.ok)
        << c.command << " " << c.args.dump();
  }
}

// Both bodies capture this, so a Harness must stay where it was built. Only these two commands
// have bodies; any other known command ends as unavailable, which the get_state case relies on.
struct Harness {
  asio::io_context io;
  // Takes its executor from io, which must therefore be declared first.
  Dispatcher dispatcher{io.get_executor()};
  int ran = 0;
  std::optional<CommandResult> reply;

  Harness() {
    dispatcher.set_ui_body("open_external", [this](const Caller&, const json::Value& args) -> CommandResult {
      ++ran;
      // at() can rely on "url" being there, since the dispatcher checks the arguments before it
      // calls the body.
      return args.at("url");
    });
    // The coroutine takes caller and arguments by value, so they stay valid although it runs after
    // dispatch() has returned.
    dispatcher.set_task_body("forget_device",
                             [this](Caller caller, json::Value) -> asio::awaitable<CommandResult> {
                               ++ran;
                               co_return json::Value(caller.window_label);
                             });
  }
  void call(std::string_view label, PageKind kind, std::string_view name, json::Value args) {
    // Cleared first, so a reply left from an earlier call cannot be taken for this one's.
    reply.reset();
    dispatcher.dispatch(Caller{std::string(label), "x", kind}, name, std::move(args),
                        [this](CommandResult r) { reply = std::move(r); });
  }
};

TEST(DispatcherTest, RefusalsNeverRunTheBody) {
  Harness h;
  // The rows follow the order of the checks: unknown name, missing grant, missing argument, then
  // no body. A toast window is refused even get_state, although its page is local.
  struct Case {
    std::string_view label;
    PageKind kind;
    std::string name;
    json::Value args;
    std::string error;
  } cases[] = {
      {"main", PageKind::Local, "no_such", json::Value::object(), unknown_command_error("no_such")},
      {"main", PageKind::Foreign, "open_external", {{"url", "u"}}, refused_error("open_external")},
      {"toast-call", PageKind::Local, "open_external", {{"url", "u"}}, refused_error("open_external")},
      {"toast-call", PageKind::Local, "get_state", nullptr, refused_error("get_state")},
      {"main", PageKind::Local, "open_external", json::Value::object(),
       "argumento ausente em open_external: url"},
      {"main", PageKind::Local, "get_state", nullptr, unavailable_error("get_state")},
      // A name that is no command is not repeated back: not 10 MB of it, not a line break.
      {"main", PageKind::Local, std::string(10'000'000, 'x'), nullptr, "comando desconhecido"},
      {"main", PageKind::Local, "a\nb", nullptr, "comando desconhecido"},
  };
  for (auto& c : cases) {
    h.call(c.label, c.kind, c.name, c.args);
    // The reply is expected before the event loop has run, so a refusal is answered inside
    // dispatch().
    ASSERT_TRUE(h.reply) << c.name;
    ASSERT_FALSE(h.reply->has_value()) << c.name;
    EXPECT_EQ(h.reply->error(), c.error);
  }
  // Runs anything that might have been queued. Without this, a task body wrongly started would not
  // have been counted yet.
  h.io.run();
  EXPECT_EQ(h.ran, 0);
}

// Before the shell reads the arguments: the name, then the grant, then the size of their text, so a
// page that may not call learns nothing from the size and a huge name is not repeated.
TEST(AdmitCallTest, NameThenGrantThenSize) {
  const Caller company{"main", "https://tavo.varnel.lan/", PageKind::Company};
  const Caller foreign{"main", "https://outro.example/", PageKind::Foreign};
  const Caller toast{"toast-msg", "qrc:/ui/toast.html", PageKind::Local};
  // 20 shifted left by 20 bits is 20,971,520 bytes, well past the limit.
  constexpr std::size_t huge = 20u << 20;
  struct Case {
    // A reference to one of the three callers above, which outlive the table.
    const Caller& caller;
    std::string name;
    // The limit is inclusive: exactly ARGS_MAX_BYTES is admitted and one byte more is refused.
    // Foreign and toast pages get the grant refusal even for a huge size, which proves the grant
    // is checked first.
    std::size_t bytes;
    std::string error;  // empty: admitted
  } cases[] = {
      {company, "notify", 0, ""},
      {company, "notify", ARGS_MAX_BYTES, ""},
      {company, "notify", ARGS_MAX_BYTES + 1, "argumentos grandes demais"},
      {company, "notify", huge, "argumentos grandes demais"},
      {foreign, "notify", huge, refused_error("notify")},
      {toast, "notify", huge, refused_error("notify")},
      {company, "no_such", huge, unknown_command_error("no_such")},
      {company, std::string(COMMAND_NAME_MAX + 1, 'x'), huge, "comando desconhecido"},
  };
  for (const auto& c : cases) {
    auto admitted = admit_call(c.caller, c.name, c.bytes);
    EXPECT_EQ(admitted ? std::string() : admitted.error(), c.error) << c.name << " " << c.bytes;
  }
}

TEST(DispatcherTest, UiRunsAtOnceTaskOnTheRunTime) {
  Harness h;
  h.call("main", PageKind::Company, "open_external", {{"url", "https://a"}});
  ASSERT_TRUE(h.reply && h.reply->has_value());
  // Two steps of dereference: the optional says that a reply came, and the CommandResult inside it
  // holds the value.
  EXPECT_EQ(**h.reply, "https://a");

  h.call("main", PageKind::Local, "forget_device", nullptr);
  EXPECT_FALSE(h.reply);  // not before the run time runs it
  // The task body was only queued by the call above; it runs here and fills in the reply.
  h.io.run();
  ASSERT_TRUE(h.reply && h.reply->has_value());
  EXPECT_EQ(**h.reply, "main");
  EXPECT_EQ(h.ran, 2);
}

}  // namespace
}  // namespace tavo
