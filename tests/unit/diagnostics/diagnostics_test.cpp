// run_diagnostics and fix_install_ca over the supervisor's scripted world.
#include <gtest/gtest.h>

#include "app/src/diagnostics/diagnostics.h"
#include "tests/support/fake_supervision.h"

namespace tavo {
namespace {

// The scripted world with a clock difference on the server probe and a scripted helper reply.
class World final : public test::FakeDeps {
 public:
  std::optional<ConnError> server_error;
  std::optional<std::int64_t> skew;
  std::expected<Response, std::string> ca_reply = Response{true, "ok", json::Value{{"installed", true}}};
  std::expected<Response, std::string> install_reply = Response::success("CA instalada");
  std::vector<RequestKind> requests;

  asio::awaitable<std::expected<ServerProbe, ConnError>> probe_server(
      std::chrono::milliseconds timeout) override {
    server_probes.push_back(timeout);
    if (server_error) co_return std::unexpected(*server_error);
    co_return ServerProbe{skew};
  }
  asio::awaitable<std::expected<Response, std::string>> call(Request request) override {
    requests.push_back(request.kind);
    if (request.kind == RequestKind::InstallCa) co_return install_reply;
    co_return ca_reply;
  }
};

struct Env {
  std::map<std::string, std::string> values;
  std::optional<std::string> operator()(const char* name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

class Diagnostics : public ::testing::Test {
 protected:
  asio::io_context io;
  World world;
  Env env;
  bool enable_tunnel = true;
  std::optional<std::string> consent;

  std::vector<DiagItem> run() {
    DiagnosticsDeps deps{.world = world,
                         .enable_tunnel = enable_tunnel,
                         .env = env,
                         .log_dir = "/home/ana/.local/state/varnel-tavo/logs",
                         .microphone_consent = [this] { return consent; }};
    return test::run_task(io, run_diagnostics(deps));
  }
  // The line with this name, if any.
  std::optional<DiagItem> find(const std::string& name) {
    for (auto& item : run())
      if (item.name == name) return item;
    return std::nullopt;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& item : run()) out.push_back(item.name);
    return out;
  }
};

// The two lines that name the operating system.
TEST(DiagnosticsTexts, NameThisSystem) {
#ifdef _WIN32
  EXPECT_EQ(ca_installed_detail(), "Instalado no Windows.");
  EXPECT_EQ(clock_advice(), "Acerte o relógio do Windows.");
#else
  EXPECT_EQ(ca_installed_detail(), "Instalado no sistema.");
  EXPECT_EQ(clock_advice(), "Acerte o relógio do sistema.");
#endif
}

TEST_F(Diagnostics, AllLinesInOrder_OnAHealthyMachine) {
  world.enroll();
  world.skew = 12;
  env.values["HTTPS_PROXY"] = "http://proxy:3128";
  const auto items = run();
  std::vector<json::Value> got;
  for (const auto& i : items) got.push_back(i.to_json());
  const std::vector<std::string> expected = {
      R"J({"name":"Rede","ok":true,"detail":"Endereços: 192.168.1.20","fix":null})J",
      R"J({"name":"Rede da empresa","ok":null,"detail":"Sem acesso à LAN dos servidores (rede externa ou rede de clientes): o túnel pode ser usado.","fix":null})J",
      R"J({"name":"Servidor (tavo.varnel.lan)","ok":true,"detail":"Respondeu em HTTPS com o certificado da CA interna.","fix":null})J",
      R"J({"name":"Hora da máquina","ok":true,"detail":"Diferença de 12 s (ok).","fix":null})J",
      R"J({"name":"Serviço auxiliar","ok":true,"detail":"Em execução.","fix":null})J",
      R"J({"name":"Certificado da empresa (CA)","ok":true,"detail":")J" + std::string(ca_installed_detail()) +
          R"J(","fix":null})J",
      R"J({"name":"Túnel Varnel Tavo","ok":null,"detail":"Desligado (só liga quando a rede da empresa não é alcançada).","fix":null})J",
      R"J({"name":"Acesso de fora da empresa","ok":true,"detail":"Computador matriculado.","fix":null})J",
      R"J({"name":"Microfone","ok":null,"detail":"Não foi possível verificar.","fix":null})J",
      R"J({"name":"Proxy","ok":null,"detail":"Há proxy configurado na máquina; o programa o ignora para falar com o servidor.","fix":null})J",
      R"J({"name":"Registros","ok":null,"detail":"Pasta dos logs: /home/ana/.local/state/varnel-tavo/logs","fix":null})J",
  };
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(json::write_compact(got[i]), expected[i]);
  EXPECT_EQ(world.server_probes, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(4000)});
}

TEST_F(Diagnostics, NetworkLines) {
  world.addresses = {};
  auto items = run();
  EXPECT_EQ(items[0], (DiagItem{"Rede", false, "Sem endereço de rede ativo.", std::nullopt}));
  EXPECT_EQ(items[1].detail,
            "Sem acesso à LAN dos servidores (rede externa ou rede de clientes): o túnel pode ser usado.");
  world.addresses = {asio::ip::make_address_v4("10.40.8.30"), asio::ip::make_address_v4("192.168.0.2")};
  world.in_office = true;
  items = run();
  EXPECT_EQ(items[0].detail, "Endereços: 10.40.8.30,192.168.0.2");
  EXPECT_EQ(items[1],
            (DiagItem{"Rede da empresa", std::nullopt,
                      "Esta máquina está na LAN da empresa (os servidores respondem).", std::nullopt}));
}

TEST_F(Diagnostics, ServerAndClockLines) {
  struct Case {
    const char* name;
    std::optional<ConnError> error;
    std::optional<std::int64_t> skew;
    DiagItem server;
    std::optional<DiagItem> clock;  // none: no clock line
  };
  const std::string server = "Servidor (tavo.varnel.lan)";
  const DiagItem answered{server, true, "Respondeu em HTTPS com o certificado da CA interna.", std::nullopt};
  const Case cases[] = {
      {"exactly the limit",
       {},
       300,
       answered,
       DiagItem{"Hora da máquina", true, "Diferença de 300 s (ok).", {}}},
      {"one over",
       {},
       301,
       answered,
       DiagItem{"Hora da máquina",
                false,
                "Diferença de 301 s em relação ao servidor. " + std::string(clock_advice()),
                {}}},
      {"one over, behind",
       {},
       -301,
       answered,
       DiagItem{"Hora da máquina",
                false,
                "Diferença de 301 s em relação ao servidor. " + std::string(clock_advice()),
                {}}},
      {"behind within the limit",
       {},
       -300,
       answered,
       DiagItem{"Hora da máquina", true, "Diferença de 300 s (ok).", {}}},
      {"no usable date",
       {},
       std::nullopt,
       answered,
       DiagItem{"Hora da máquina", std::nullopt, "Não foi possível comparar.", {}}},
      // The client trusts the internal CA by itself: installing it cannot mend the server's
      // certificate, so the server line never offers the repair.
      {"certificate not from the internal CA",
       ConnError{ConnError::Certificate, ""},
       {},
       DiagItem{server, false, conn_error_message(ConnError{ConnError::Certificate, ""}), std::nullopt},
       std::nullopt},
      {"certificate out of date or a wrong clock",
       ConnError{ConnError::CertificateDate, ""},
       {},
       DiagItem{server, false,
                "O certificado do servidor está fora da validade: venceu, ou a data e a hora desta máquina "
                "estão erradas.",
                std::nullopt},
       std::nullopt},
      {"the transfer library's own words",
       ConnError{ConnError::Other, "", "Failure when receiving data from the peer"},
       {},
       DiagItem{server, false, "Falha de conexão com o servidor.", std::nullopt},
       std::nullopt},
      {"no response",
       ConnError{ConnError::NoResponse, ""},
       {},
       DiagItem{server, false, std::string(test::NO_RESPONSE), std::nullopt},
       std::nullopt},
      {"other failure",
       ConnError{ConnError::Other, "HTTP 500"},
       {},
       DiagItem{server, false, "Falha de conexão: HTTP 500", std::nullopt},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.server_error = c.error;
    world.skew = c.skew;
    const auto items = run();
    EXPECT_EQ(items[2], c.server);
    if (c.clock) {
      EXPECT_EQ(items[3], *c.clock);
    } else {
      EXPECT_EQ(items[3].name, "Serviço auxiliar");
    }
  }
}

TEST_F(Diagnostics, HelperCaAndTunnelLines) {
  struct Case {
    const char* name;
    bool helper;
    std::expected<Response, std::string> reply;
    bool tunnel;
    std::vector<DiagItem> lines;  // from "Serviço auxiliar" to before "Acesso de fora da empresa"
  };
  const DiagItem running{"Serviço auxiliar", true, "Em execução.", {}};
  const DiagItem tunnel_off{
      "Túnel Varnel Tavo", std::nullopt, "Desligado (só liga quando a rede da empresa não é alcançada).", {}};
  const DiagItem unknown_ca{"Certificado da empresa (CA)", std::nullopt, "Não foi possível verificar.", {}};
  const Case cases[] = {
      {"helper stopped",
       false,
       Response::success("ok"),
       false,
       {DiagItem{"Serviço auxiliar",
                 false,
                 "Não está em execução. Reinstale o programa ou inicie o serviço VarnelTavoHelper.",
                 {}}}},
      {"CA installed, tunnel on",
       true,
       Response{false, "x", json::Value{{"installed", true}}},
       true,
       {running, DiagItem{"Certificado da empresa (CA)", true, std::string(ca_installed_detail()), {}},
        DiagItem{"Túnel Varnel Tavo", std::nullopt, "Ligado.", {}}}},
      {"CA missing",
       true,
       Response{true, "ok", json::Value{{"installed", false}}},
       false,
       {running,
        DiagItem{"Certificado da empresa (CA)", false, "Não está instalado nesta máquina.", "install_ca"},
        tunnel_off}},
      {"no data", true, Response::success("ok"), false, {running, unknown_ca, tunnel_off}},
      {"installed not a boolean",
       true,
       Response{true, "ok", json::Value{{"installed", "true"}}},
       false,
       {running, unknown_ca, tunnel_off}},
      {"call failed",
       true,
       std::unexpected("serviço auxiliar indisponível (tempo esgotado)"),
       false,
       {running, unknown_ca, tunnel_off}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.helper_up = c.helper;
    world.tunnel_up = c.tunnel;
    world.ca_reply = c.reply;
    world.requests.clear();
    const auto items = run();
    std::vector<DiagItem> got;
    for (std::size_t i = 4; i < items.size() && items[i].name != "Acesso de fora da empresa"; ++i)
      got.push_back(items[i]);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(world.requests.empty(), !c.helper);  // no CaInstalled without the helper
  }
}

TEST_F(Diagnostics, OutsideAccessLine) {
  struct Case {
    bool enrolled;
    bool enable_tunnel;
    bool ok;
    const char* detail;
  };
  const Case cases[] = {
      {false, false, true, "Desativado pela política da TI."},
      {true, false, true, "Desativado pela política da TI."},
      {true, true, true, "Computador matriculado."},
      {false, true, false, "Ainda não matriculado: entre no sistema uma vez dentro da rede da empresa."},
  };
  for (const auto& c : cases) {
    world.vault.clear();
    if (c.enrolled) world.enroll();
    enable_tunnel = c.enable_tunnel;
    EXPECT_EQ(find("Acesso de fora da empresa"),
              (DiagItem{"Acesso de fora da empresa", c.ok, c.detail, std::nullopt}))
        << c.enrolled << c.enable_tunnel;
  }
}

TEST_F(Diagnostics, MicrophoneProxyAndLogLines) {
  struct Consent {
    std::optional<std::string> value;
    std::optional<bool> ok;
  };
  for (const auto& c : {Consent{std::nullopt, std::nullopt}, Consent{"Allow", true}, Consent{"ALLOW", true},
                        Consent{"Deny", false}, Consent{"", false}, Consent{"Allowed", false}}) {
    EXPECT_EQ(microphone_line(c.value).ok, c.ok) << c.value.value_or("(none)");
  }
  EXPECT_EQ(microphone_line("Deny").detail,
            "Bloqueado em Configurações do Windows → Privacidade → Microfone.");

  struct Proxy {
    std::map<std::string, std::string> env;
    bool line;
  };
  for (const auto& p : {Proxy{{}, false}, Proxy{{{"HTTPS_PROXY", "http://p:1"}}, true},
                        Proxy{{{"https_proxy", ""}}, true}, Proxy{{{"HTTP_PROXY", "http://p:1"}}, false}}) {
    env.values = p.env;
    const auto got = names();
    EXPECT_EQ(std::ranges::count(got, "Proxy"), p.line ? 1 : 0);
    EXPECT_EQ(got.back(), "Registros");
  }
}

TEST_F(Diagnostics, FixInstallCa) {
  struct Case {
    const char* name;
    std::expected<Response, std::string> reply;
    std::expected<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"installed", Response::success("CA instalada"), "CA instalada"},
      // The certificate tool's output goes to the log, not to the page.
      {"tool failed", Response::failure("Falha ao instalar a CA: certutil: error 0x80070005"),
       std::unexpected("Falha ao instalar a CA (detalhes no registro).")},
      {"refused without output", Response::failure("Recusado."), std::unexpected("Recusado.")},
      {"helper stopped", std::unexpected("serviço auxiliar indisponível (No such file or directory)"),
       std::unexpected("serviço auxiliar indisponível (No such file or directory)")},
  };
  for (const auto& c : cases) {
    world.install_reply = c.reply;
    world.requests.clear();
    EXPECT_EQ(test::run_task(io, fix_install_ca(world)), c.expected) << c.name;
    EXPECT_EQ(world.requests, std::vector<RequestKind>{RequestKind::InstallCa});
  }
  EXPECT_EQ(world.logs, std::vector<std::string>{"falha ao instalar a CA: certutil: error 0x80070005"});
}

}  // namespace
}  // namespace tavo
