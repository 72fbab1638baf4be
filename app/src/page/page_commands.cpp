// The command table and the dispatcher's checks.
#include "app/src/page/page_commands.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

namespace tavo {
namespace {

// Checks a page's call against a fixed table and runs the body registered for it. dispatch looks
// up the name, then checks the caller's grant and the arguments; the first failure becomes the
// reply and no body runs. A Ui command is answered before dispatch returns, a Task command when
// its coroutine ends. admit_call makes the name, grant and size checks from the text's length
// alone, before any parsing. The body maps have no lock, so registration must not overlap with
// dispatch.
constexpr ArgSpec kNone[] = {{"", ArgType::String, false}};
// C++ has no arrays of length zero, so the empty list is a span of length 0 over a one-element
// array; the dummy entry is never read through it.
constexpr std::span<const ArgSpec> kNoArgs(kNone, 0);
constexpr ArgSpec kUrl[] = {{"url", ArgType::String}};
constexpr ArgSpec kMessage[] = {{"message", ArgType::String}};
constexpr ArgSpec kEnabled[] = {{"enabled", ArgType::Boolean}};
constexpr ArgSpec kStoreEnrollment[] = {{"token", ArgType::String}, {"config", ArgType::Object}};
constexpr ArgSpec kNotify[] = {{"title", ArgType::String},
                               {"body", ArgType::String},
                               {"peer", ArgType::String, false},
                               {"name", ArgType::String, false}};
constexpr ArgSpec kIncomingCall[] = {{"name", ArgType::String}, {"number", ArgType::String}};
constexpr ArgSpec kId[] = {{"id", ArgType::UnsignedInteger}};
constexpr ArgSpec kToastAction[] = {
    {"id", ArgType::UnsignedInteger}, {"action", ArgType::String}, {"text", ArgType::String, false}};
constexpr ArgSpec kToastActionResult[] = {
    {"id", ArgType::UnsignedInteger}, {"ok", ArgType::Boolean}, {"error", ArgType::String, false}};
constexpr ArgSpec kToastInteraction[] = {
    {"id", ArgType::UnsignedInteger}, {"active", ArgType::Boolean}, {"field", ArgType::String, false}};

// The size is written out: a row too many does not compile, while a row too few leaves a blank
// entry that find_command would match for an empty name. A new command also needs its "allow-"
// entry in the grant table, or every call to it is refused.
constexpr std::array<CommandSpec, 25> kCommands = {{
    {"get_state", RunsOn::Ui, kNoArgs},
    {"retry_now", RunsOn::Ui, kNoArgs},
    {"open_system", RunsOn::Ui, kNoArgs},
    {"open_external", RunsOn::Ui, kUrl},
    {"front_log", RunsOn::Ui, kMessage},
    {"set_autostart", RunsOn::Ui, kEnabled},
    {"autostart_enabled", RunsOn::Ui, kNoArgs},
    {"page_alive", RunsOn::Ui, kNoArgs},
    // These two wait on the credential store, which the UI thread must not do: they run as tasks,
    // one at a time (see register_client_commands).
    {"prepare_enrollment", RunsOn::Task, kNoArgs},
    {"store_enrollment", RunsOn::Task, kStoreEnrollment},
    {"forget_device", RunsOn::Task, kNoArgs},
    {"run_diagnostics", RunsOn::Task, kNoArgs},
    {"fix_install_ca", RunsOn::Task, kNoArgs},
    {"update_check", RunsOn::Task, kNoArgs},
    {"update_install", RunsOn::Task, kNoArgs},
    {"restart_app", RunsOn::Task, kNoArgs},
    {"notify", RunsOn::Task, kNotify},
    {"incoming_call", RunsOn::Task, kIncomingCall},
    {"incoming_end", RunsOn::Task, kNoArgs},
    {"toast_ready", RunsOn::Task, kNoArgs},
    {"toast_present", RunsOn::Task, kId},
    {"toast_action", RunsOn::Task, kToastAction},
    {"toast_action_result", RunsOn::Task, kToastActionResult},
    {"toast_close", RunsOn::Task, kId},
    {"toast_interaction", RunsOn::Task, kToastInteraction},
}};

bool has_type(const json::Value& v, ArgType type) {
  switch (type) {
    case ArgType::String:
      return v.is_string();
    case ArgType::Boolean:
      return v.is_boolean();
    case ArgType::UnsignedInteger:
      // A non-negative number may be held as a signed integer, so both forms are accepted: 5
      // passes either way, -1 does not.
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    case ArgType::Object:
      return v.is_object();
  }
  return false;
}

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "texto";
    case ArgType::Boolean:
      return "verdadeiro ou falso";
    case ArgType::UnsignedInteger:
      return "número inteiro não negativo";
    case ArgType::Object:
      return "objeto";
  }
  return "?";
}

// Rethrows to get at the exception's type, which serves both the Ui path and the task path. `e`
// must not be null; both callers pass one that holds an exception.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("erro interno: ") + ex.what();
  } catch (...) {
    return "erro interno";
  }
}

// Only a name that looks like a command is repeated in an error: a page's 10 MB of text or its
// control characters are not.
bool is_command_like(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

// Exact, case-sensitive match. The pointer leads into the constant table, so it stays valid for
// the whole run; null means there is no such command.
const CommandSpec* find_command(std::string_view name) {
  auto it =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const CommandSpec& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

std::string unknown_command_error(std::string_view name) {
  if (!is_command_like(name)) return "comando desconhecido";
  return "comando desconhecido: " + std::string(name);
}

std::string refused_error(std::string_view name) {
  if (!is_command_like(name)) return "comando não permitido nesta janela ou neste endereço";
  return "comando " + std::string(name) + " não permitido nesta janela ou neste endereço";
}

// Repeats the name without is_command_like, because dispatch gets here only after the name has
// matched the table.
std::string unavailable_error(std::string_view name) {
  return "comando " + std::string(name) + " indisponível nesta versão do programa";
}

// Stops at the first argument that fails, in the table's order. Null arguments count as an object
// with no members, so the first required one is reported as missing.
std::expected<void, std::string> check_arguments(const CommandSpec& spec, const json::Value& args) {
  if (!args.is_null() && !args.is_object())
    return std::unexpected("argumentos de " + std::string(spec.name) + " devem ser um objeto");
  for (const ArgSpec& a : spec.args) {
    const json::Value* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(a.name);
      if (it != args.end()) v = &*it;
    }
    // A null optional argument is skipped like an absent one. A null required argument goes on to
    // the type check, so {"url": null} for open_external is reported as invalid ("deve ser
    // texto"), not as missing.
    if (!v || (v->is_null() && !a.required)) {
      if (a.required)
        return std::unexpected("argumento ausente em " + std::string(spec.name) + ": " + std::string(a.name));
      continue;
    }
    if (!has_type(*v, a.type))
      return std::unexpected("argumento inválido em " + std::string(spec.name) + ": " + std::string(a.name) +
                             " deve ser " + std::string(type_name(a.type)));
  }
  return {};
}

std::expected<void, std::string> admit_call(const Caller& caller, std::string_view name,
                                            std::size_t args_bytes) {
  // The name comes first so that an unknown command is reported as unknown, not as refused.
  // Exactly ARGS_MAX_BYTES is still accepted.
  if (!find_command(name)) return std::unexpected(unknown_command_error(name));
  if (!may_call(caller.window_label, caller.page, name)) return std::unexpected(refused_error(name));
  if (args_bytes > ARGS_MAX_BYTES) return std::unexpected(std::string(TOO_LARGE_ERROR));
  return {};
}

// A second body for the same name replaces the first. With NDEBUG the assert is gone, and a body
// of the wrong kind would sit in a map that dispatch does not consult for that command.
void Dispatcher::set_ui_body(std::string_view name, UiBody body) {
  [[maybe_unused]] const CommandSpec* spec = find_command(name);
  assert(spec && spec->runs == RunsOn::Ui);
  ui_.insert_or_assign(std::string(name), std::move(body));
}

void Dispatcher::set_task_body(std::string_view name, TaskBody body) {
  [[maybe_unused]] const CommandSpec* spec = find_command(name);
  assert(spec && spec->runs == RunsOn::Task);
  task_.insert_or_assign(std::string(name), std::move(body));
}

// Repeats the name and grant checks of admit_call, so it does not depend on the shell having made
// them; the size is checked only there.
void Dispatcher::dispatch(Caller caller, std::string_view name, json::Value args, Reply reply) const {
  const CommandSpec* spec = find_command(name);
  if (!spec) return reply(std::unexpected(unknown_command_error(name)));
  if (!may_call(caller.window_label, caller.page, name)) return reply(std::unexpected(refused_error(name)));
  if (auto checked = check_arguments(*spec, args); !checked) return reply(std::unexpected(checked.error()));
  // Bodies get an object even when the page sent null, so they can look up members without testing
  // for it.
  if (args.is_null()) args = json::Value::object();

  if (spec->runs == RunsOn::Ui) {
    auto it = ui_.find(name);
    // In the table but without a registered body: the page gets an error reply instead of no
    // answer.
    if (it == ui_.end()) return reply(std::unexpected(unavailable_error(name)));
    CommandResult result;
    // Only the body is inside the try. If reply itself threw in here, the catch would lead to a
    // second reply, and Reply is called exactly once.
    try {
      result = it->second(caller, args);
    } catch (...) {
      result = std::unexpected(exception_text(std::current_exception()));
    }
    return reply(std::move(result));
  }

  auto it = task_.find(name);
  if (it == task_.end()) return reply(std::unexpected(unavailable_error(name)));
  // The body is copied into the task so the task never refers back into the dispatcher.
  // Each command on a strand of its own: one that waits on two things at once (a reply or a time
  // limit) never has those branches resumed or cancelled on two threads at the same time.
  asio::co_spawn(asio::make_strand(tasks_), it->second(std::move(caller), std::move(args)),
                 [reply = std::move(reply)](std::exception_ptr e, CommandResult result) {
                   // After an exception `result` is merely default-constructed, which for
                   // std::expected means success, so it has to be replaced before the reply.
                   if (e) result = std::unexpected(exception_text(e));
                   reply(std::move(result));
                 });
}

}  // namespace tavo
