// The eleven checks of the diagnostics report, in order, and the CA repair.
#include "app/src/diagnostics/diagnostics.h"

#include <cstdlib>
#include <memory>

#include "app/src/diagnostics/mic_consent.h"
#include "common/path_text.h"
#include "tavo/build_config.h"

namespace tavo {
namespace {

// An empty ok marks a line that is neither pass nor fail: plain information, or a check that could
// not be made.
DiagItem line(std::string name, std::optional<bool> ok, std::string detail,
              std::optional<std::string> fix = {}) {
  return DiagItem{std::move(name), ok, std::move(detail), std::move(fix)};
}

}  // namespace

// An empty ok or fix is written as null instead of being left out, so each item has the same four
// members.
json::Value DiagItem::to_json() const {
  json::Value v = json::Value::object();
  v["name"] = name;
  v["ok"] = ok ? json::Value(*ok) : json::Value(nullptr);
  v["detail"] = detail;
  v["fix"] = fix ? json::Value(*fix) : json::Value(nullptr);
  return v;
}

DiagItem microphone_line(const std::optional<std::string>& consent) {
  // The view borrows the text of consent, which the caller keeps alive for the whole call.
  switch (classify_mic_consent(consent ? std::optional<std::string_view>(*consent) : std::nullopt)) {
    case MicConsent::Unknown:
      return line("Microfone", std::nullopt, "Não foi possível verificar.");
    case MicConsent::Allowed:
      return line("Microfone", true, "Liberado para aplicativos.");
    case MicConsent::Blocked:
      // Leaves the switch for the return below it, so the function returns an item on every path.
      break;
  }
  return line("Microfone", false, "Bloqueado em Configurações do Windows → Privacidade → Microfone.");
}

// The checks run one after another, and a failed one adds its line without stopping the rest. The
// list has seven to eleven items: the clock needs a server answer, the CA and tunnel need the
// helper, and the proxy line needs a proxy. Find items by name, not by position. deps is held by
// reference across the suspensions and must outlive the coroutine.
asio::awaitable<std::vector<DiagItem>> run_diagnostics(DiagnosticsDeps& deps) {
  SupervisorDeps& world = deps.world;
  std::vector<DiagItem> items;

  // 1-2. The network and the company LAN.
  const std::vector<Ipv4> addrs = world.local_ipv4_addresses();
  if (!addrs.empty()) {
    items.push_back(line("Rede", true, "Endereços: " + world.network_signature(addrs)));
  } else {
    items.push_back(line("Rede", false, "Sem endereço de rede ativo."));
  }
  // Uses the same address list as the line above, so both describe one moment; the probe is made
  // even when the list is empty.
  const bool in_office = co_await world.probe_in_office(addrs);
  // Being outside the company is no fault, so ok stays empty for both answers.
  items.push_back(
      line("Rede da empresa", std::nullopt,
           in_office ? "Esta máquina está na LAN da empresa (os servidores respondem)."
                     : "Sem acesso à LAN dos servidores (rede externa ou rede de clientes): o túnel pode "
                       "ser usado."));

  // 3-4. The server, and the clock when it answered.
  const std::string server_name = "Servidor (" + std::string(build::SERVER_HOST) + ")";
  const auto probe = co_await world.probe_server(
      std::chrono::duration_cast<std::chrono::milliseconds>(SERVER_PROBE_TIMEOUT));
  if (!probe) {
    // No repair here: the client trusts the internal CA by itself, so a certificate it refuses is
    // one the CA does not vouch for (or out of date), which installing the CA cannot mend.
    if (!probe.error().raw.empty())
      world.log("diagnóstico: falha de conexão com o servidor: " + probe.error().raw);
    // The page gets the readable message, while the raw text goes only to the log. No clock line
    // follows, because the skew comes with the server's answer.
    items.push_back(line(server_name, false, conn_error_message(probe.error())));
  } else {
    items.push_back(line(server_name, true, "Respondeu em HTTPS com o certificado da CA interna."));
    if (const std::optional<std::int64_t>& skew = probe->clock_skew) {
      const std::int64_t d = *skew;
      // Negating the smallest 64-bit value would overflow, so one is added before the negation and
      // given back after the cast: -5 becomes 4 and then 5, and -2^63 becomes 2^63 - 1 and then
      // 2^63.
      const std::uint64_t magnitude =
          d < 0 ? static_cast<std::uint64_t>(-(d + 1)) + 1 : static_cast<std::uint64_t>(d);
      // The limit itself still passes. The sign is gone by now, so a fast and a slow clock read
      // the same.
      if (magnitude <= static_cast<std::uint64_t>(CLOCK_SKEW_LIMIT)) {
        items.push_back(
            line("Hora da máquina", true, "Diferença de " + std::to_string(magnitude) + " s (ok)."));
      } else {
        items.push_back(line("Hora da máquina", false,
                             "Diferença de " + std::to_string(magnitude) + " s em relação ao servidor. " +
                                 std::string(clock_advice())));
      }
    } else {
      // The server answered but gave no skew: unknown, not a wrong clock.
      items.push_back(line("Hora da máquina", std::nullopt, "Não foi possível comparar."));
    }
  }

  // 5-7. The helper service, and through it the CA and the tunnel.
  const bool helper = co_await world.helper_available();
  items.push_back(
      line("Serviço auxiliar", helper,
           helper ? "Em execução."
                  : "Não está em execução. Reinstale o programa ou inicie o serviço VarnelTavoHelper."));
  // Without the helper these two lines are left out, not shown as failures, since the line above
  // already names the cause.
  if (helper) {
    Request question = Request::ca_installed();
    const auto reply = co_await world.call(std::move(question));
    // Stays empty when the call fails, the data is absent or not an object, or the member is
    // missing. That keeps "could not check" apart from "not installed", which offers a repair.
    std::optional<bool> installed;
    if (reply) {
      if (const std::optional<json::Value>& data = reply->data; data && data->is_object()) {
        auto it = data->find("installed");
        // Only a JSON boolean counts; a number 1 or the text "true" leaves the answer unknown.
        if (it != data->end() && it->is_boolean()) installed = it->get<bool>();
      }
    }
    const std::string ca = "Certificado da empresa (CA)";
    if (!installed) {
      items.push_back(line(ca, std::nullopt, "Não foi possível verificar."));
    } else if (*installed) {
      items.push_back(line(ca, true, std::string(ca_installed_detail())));
    } else {
      // The only line of the report that carries a fix.
      items.push_back(line(ca, false, "Não está instalado nesta máquina.", std::string(FIX_INSTALL_CA)));
    }
    const bool tunnel = co_await world.tunnel_running();
    // Off is the normal state while the company network is reachable, so neither state passes or
    // fails.
    items.push_back(
        line("Túnel Varnel Tavo", std::nullopt,
             tunnel ? "Ligado." : "Desligado (só liga quando a rede da empresa não é alcançada)."));
  }

  // 8. Access from outside the company.
  const bool enrolled = co_await world.is_enrolled();
  std::string access;
  // The policy comes first: with the tunnel disabled, even an enrolled computer gets the policy
  // text.
  if (!deps.enable_tunnel) {
    access = "Desativado pela política da TI.";
  } else if (enrolled) {
    access = "Computador matriculado.";
  } else {
    access = "Ainda não matriculado: entre no sistema uma vez dentro da rede da empresa.";
  }
  // Fails only when the tunnel is allowed and the computer is not enrolled; when policy disables
  // it, there is nothing for the user to put right.
  items.push_back(line("Acesso de fora da empresa", enrolled || !deps.enable_tunnel, access));

  // 9-11. Microphone, proxy, logs.
  items.push_back(microphone_line(deps.microphone_consent ? deps.microphone_consent() : std::nullopt));
  // Both spellings are asked for because environment names are case-sensitive on Linux. No proxy
  // means no line.
  if (deps.env("HTTPS_PROXY") || deps.env("https_proxy"))
    items.push_back(line("Proxy", std::nullopt,
                         "Há proxy configurado na máquina; o programa o ignora para falar com o servidor."));
  items.push_back(line("Registros", std::nullopt, "Pasta dos logs: " + path_text(deps.log_dir)));
  co_return items;
}

// Two layers can fail: the call to the helper, whose error is returned as it is, and the
// installation, reported by a reply whose ok is false. On success the text is the helper's own
// message.
asio::awaitable<std::expected<std::string, std::string>> fix_install_ca(SupervisorDeps& world) {
  Request request = Request::install_ca();
  auto reply = co_await world.call(std::move(request));
  if (!reply) co_return std::unexpected(reply.error());
  if (!reply->ok) {
    // The certificate tool's own output is for the log; the page shows the helper's sentence.
    SplitMessage message = split_tool_output(reply->message);
    if (!message.output.empty()) world.log("falha ao instalar a CA: " + message.output);
    // Only the shown part reaches the caller; the tool output was logged just above, when there
    // was any.
    co_return std::unexpected(std::move(message.shown));
  }
  co_return reply->message;
}

// Both bodies share one DiagnosticsDeps through the shared pointer. The pointer is a lambda
// capture, so it lives in the stored body and not in the coroutine's frame: a body must stay
// registered while its command runs.
void register_diagnostics_commands(Dispatcher& dispatcher, DiagnosticsDeps deps) {
  auto shared_deps = std::make_shared<DiagnosticsDeps>(std::move(deps));
  // A failed check is an item with ok false inside a successful result, not a failed command.
  dispatcher.set_task_body("run_diagnostics",
                           [shared_deps](Caller, json::Value) -> asio::awaitable<CommandResult> {
                             auto items = co_await run_diagnostics(*shared_deps);
                             json::Value list = json::Value::array();
                             for (const auto& item : items) list.push_back(item.to_json());
                             co_return list;
                           });
  // Here a failed repair does become the command's error, carrying the text fix_install_ca chose
  // for the page.
  dispatcher.set_task_body("fix_install_ca",
                           [shared_deps](Caller, json::Value) -> asio::awaitable<CommandResult> {
                             auto fixed = co_await fix_install_ca(shared_deps->world);
                             if (!fixed) co_return std::unexpected(fixed.error());
                             co_return json::Value(*fixed);
                           });
}

}  // namespace tavo
