// tavo-devserver: the stand-in for the company's servers that tests and the demo run against.
//
// One HTTPS listener serves every site (the internal server, the cloud copy, and whatever is added
// later: each site is one mount_* function on the same server, told apart by the Host header and
// the TLS server name); one plain HTTP listener on the same loopback address serves /_control.
#include <openssl/ssl.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/json.h"
#include "common/text.h"
#include "tavo/build_config.h"
#include "tools/devserver/certs.h"
#include "tools/devserver/company.h"
#include "tools/devserver/control.h"
#include "tools/devserver/demo_site.h"
#include "tools/devserver/update_site.h"

namespace tavo::devserver {
namespace {

// Turns the command line into Options, issues the certificates, then runs an HTTPS server for the
// sites and a plain HTTP server for the control routes until SIGINT or SIGTERM arrives. Both
// servers share one Control: requests on the HTTPS side pass through it, and the HTTP side changes
// how it behaves. Everything is mounted before the ports are bound, and the ports are bound before
// the threads start and the ready file is written. The stop signals must be blocked before any
// thread exists, and held requests must be released before the servers are stopped and joined.
constexpr const char* USAGE = R"(uso: tavo-devserver [opções]
  --listen ADDR          endereço de escuta (padrão 127.0.0.1; só loopback faz sentido)
  --port N               porta HTTPS (padrão 8443; 0 = qualquer porta livre)
  --control-port N       porta HTTP de /_control (padrão 8480; 0 = qualquer porta livre)
  --ready-file PATH      escreve {"port":..,"control_port":..} quando estiver ouvindo
  --certificate MODE     dev (padrão) | untrusted (outra CA) | expired (vencido)
  --ca-cert PATH         CA que emite os certificados (padrão: a CA de desenvolvimento do build)
  --ca-key PATH          chave dessa CA
  --server-host NAME     nome do servidor interno (repetível; padrão: os nomes do build)
  --cloud-host NAME      nome da cópia na nuvem (padrão: o do build)
  --token TOKEN          token de dispositivo conhecido desde o início (repetível)
  --update-key PATH      chave minisign que assina os pacotes (padrão: a de desenvolvimento do build)
  --update-package-size N  tamanho do pacote de atualização em bytes (padrão: só o instalador)
  --linux-package PATH   o .deb que o instalador de atualização para Linux leva (padrão: um pacote
                         de demonstração, varnel-tavo-demo-atualizacao)
  --windows-package PATH o instalador oferecido aos clientes Windows (padrão: o de Linux)
  --verbose              registra cada pedido na saída padrão
)";

// What the command line can set, filled with the defaults for a run without arguments.
// server_hosts starts empty on purpose: parse_options must be able to tell "none given" from a
// list the user chose.
struct Options {
  std::string listen = "127.0.0.1";
  int port = 8443;
  int control_port = 8480;
  std::string ready_file;
  std::string certificate = "dev";
  std::string ca_cert = std::string(build::DEV_CA_CERT_PATH);
  std::string ca_key = std::string(build::DEV_CA_KEY_PATH);
  std::vector<std::string> server_hosts;
  std::string cloud_host = std::string(build::CLOUD_HOST);
  std::vector<std::string> tokens;
  bool verbose = false;
  UpdateOptions update{.secret_key = std::string(build::DEV_UPDATE_KEY_PATH),
                       .package_size = 0,
                       .linux_package = {},
                       .windows_package = {}};
};

// Reads options from left to right, a later one replacing an earlier one except for the repeatable
// --server-host and --token, which add up. An error with an empty text means that help was asked
// for; main() tells the two apart by that.
std::expected<Options, std::string> parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Consumes the next argument by moving the loop's own index. For "--port 9000" at i = 0 it
    // returns "9000" and leaves i at 1, and the loop's increment then goes on to 2. At the end of
    // the list it returns nothing and i stays put.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return std::string(args[++i]);
    };
    std::optional<std::string> v;
    if (a == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (a == "--help" || a == "-h") return std::unexpected("");
    // Options without a value have been dealt with above, so whatever gets here must be followed
    // by one. The value is taken before the name is recognised: an unknown option in last place is
    // reported as lacking its value.
    if (!(v = value())) return std::unexpected("falta o valor de " + std::string(a));
    if (a == "--listen") {
      o.listen = *v;
    } else if (a == "--port" || a == "--control-port") {
      auto p = text::parse_port(*v);
      if (!p) return std::unexpected("porta inválida: " + *v);
      (a == "--port" ? o.port : o.control_port) = *p;
    } else if (a == "--ready-file") {
      o.ready_file = *v;
    } else if (a == "--certificate") {
      if (*v != "dev" && *v != "untrusted" && *v != "expired") return std::unexpected("modo inválido: " + *v);
      o.certificate = *v;
    } else if (a == "--ca-cert") {
      o.ca_cert = *v;
    } else if (a == "--ca-key") {
      o.ca_key = *v;
    } else if (a == "--server-host") {
      // Lower case, because request_host returns lower case and the hosts are compared exactly.
      o.server_hosts.push_back(text::ascii_lower(*v));
    } else if (a == "--cloud-host") {
      // Both the Host check and choose_certificate compare against this name in lower case.
      o.cloud_host = text::ascii_lower(*v);
    } else if (a == "--token") {
      o.tokens.push_back(*v);
    } else if (a == "--update-key") {
      o.update.secret_key = *v;
    } else if (a == "--linux-package") {
      o.update.linux_package = *v;
    } else if (a == "--windows-package") {
      o.update.windows_package = *v;
    } else if (a == "--update-package-size") {
      auto n = text::parse_uint64(*v);
      if (!n) return std::unexpected("tamanho inválido: " + *v);
      o.update.package_size = *n;
    } else {
      return std::unexpected("opção desconhecida: " + std::string(a));
    }
  }
  // One --server-host replaces both built-in names instead of adding to them. After this the list
  // is never empty, which run() relies on when it prints the first name.
  if (o.server_hosts.empty()) {
    o.server_hosts = {std::string(build::SERVER_HOST), std::string(build::INTRANET_HOST)};
  }
  return o;
}

// The path of the cloud copy's base address: "https://host/tavo" gives "/tavo".
std::string cloud_path() {
  std::string_view url = build::CLOUD_URL;
  // Skips past "://" so that the search below finds the slash that begins the path and not one of
  // the two after the scheme.
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  auto slash = url.find('/');
  if (slash == std::string_view::npos) return "";
  std::string path(url.substr(slash));
  while (path.ends_with('/')) path.pop_back();
  return path;
}

// The tunnel configuration handed to devices until a test sets another. Its endpoint is the
// loopback address this server listens on, never the company's real endpoint name: a test or demo
// client that loses the direct route must not look that name up in the public DNS.
json::Value default_device_config(const std::string& listen) {
  json::Value routes = json::Value::array();
  for (auto r : build::ALLOWED_ROUTES) routes.push_back(std::string(r));
  return {
      {"address", "10.77.0.2/32"},
      {"server_public_key", "uG7UFWvImxjB2rWGFWe8/Qw5Uf2CFzeu9PYw2vQ+2Ck="},
      {"endpoints", json::Value::array(
                        {(listen.find(':') == std::string::npos ? listen : "[" + listen + "]") + ":51820"})},
      {"allowed_ips", routes},
      {"mtu", 1420},
      {"keepalive", 25},
      {"preshared_key", ""}};
}

// The server pair covers all the internal names; the cloud host has a pair of its own, so a client
// sees a different certificate for each site.
struct Certificates {
  KeyPair server;
  KeyPair cloud;
};

// Picks the issuer first and then signs both certificates with it over the same period. The first
// failure ends the whole attempt, so a caller never gets just one of the two.
std::expected<Certificates, std::string> issue_certificates(const Options& o) {
  KeyPair issuer;
  // This mode makes a fresh CA for the run and does not read the CA files. The certificates are
  // otherwise normal, so a client that trusts the development CA has only the issuer to object to.
  if (o.certificate == "untrusted") {
    auto ca = make_ca("Outra CA (não confiável)");
    if (!ca) return std::unexpected(ca.error());
    issuer = std::move(*ca);
  } else {
    auto ca = load_ca(o.ca_cert, o.ca_key);
    if (!ca) return std::unexpected(ca.error());
    issuer = std::move(*ca);
  }
  using namespace std::chrono;
  const bool expired = o.certificate == "expired";
  // Offsets in time: expired certificates run from 60 to 30 days ago, the others from one hour ago
  // to 30 days ahead. The hour in the past leaves room for a client whose clock is slightly
  // behind. The expired mode still uses the configured CA, so the dates are what fails.
  const seconds from = expired ? -days(60) : -hours(1);
  const seconds to = expired ? -days(30) : days(30);
  auto server = issue_server_cert(issuer, o.server_hosts, from, to);
  if (!server) return std::unexpected(server.error());
  auto cloud = issue_server_cert(issuer, {o.cloud_host}, from, to);
  if (!cloud) return std::unexpected(cloud.error());
  return Certificates{std::move(*server), std::move(*cloud)};
}

// Picks the certificate by the TLS server name: the cloud's for the cloud host, else the server's.
int choose_certificate(SSL* ssl, void* arg) {
  // The pointer registered in run(): the certificates and the cloud host's name. It is used during
  // each handshake, so the pair must outlive the TLS server's work.
  auto* certs = static_cast<std::pair<Certificates*, std::string>*>(arg);
  // Null when the client sent no server name, as happens when it connects by bare IP address. It
  // then gets the internal server's certificate, as does any name other than the cloud host.
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const KeyPair& pair = (name != nullptr && text::ascii_lower(name) == certs->second) ? certs->first->cloud
                                                                                      : certs->first->server;
  // Sets the certificate on this one connection, leaving the shared context alone. OpenSSL takes 1
  // as success, while 0 makes the handshake fail with an alert.
  return SSL_use_certificate(ssl, pair.cert.get()) == 1 && SSL_use_PrivateKey(ssl, pair.key.get()) == 1 ? 1
                                                                                                        : 0;
}

// Writes beside the target and then renames, so a test polling for the path finds either no new
// file or a complete one, never half of the JSON.
bool write_ready_file(const std::string& path, int port, int control_port) {
  const std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename, so buffered text has been handed over
    // by the time the file gets its final name.
    std::ofstream out(tmp, std::ios::trunc);
    out << json::write_compact({{"port", port}, {"control_port", control_port}});
    if (!out) return false;
  }
  std::error_code ec;
  // Replaces a ready file left by an earlier run. The error_code form reports failure through the
  // return value instead of throwing.
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

int run(const Options& o) {
  auto certs = issue_certificates(o);
  if (!certs) {
    std::cerr << "tavo-devserver: " << certs.error() << "\n";
    return 1;
  }
  // Points into certs, so both must stay in scope until the threads have been joined.
  std::pair<Certificates*, std::string> sni{&*certs, o.cloud_host};
  // httplib calls this with the new context while constructing the server, so certs and sni have
  // to be ready beforehand. No certificate is put on the context; choose_certificate supplies one
  // per connection.
  httplib::SSLServer tls([&](SSL_CTX& ctx) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_cert_cb(&ctx, &choose_certificate, &sni);
    return true;
  });
  httplib::Server control_http;
  if (!tls.is_valid()) {
    std::cerr << "tavo-devserver: falha ao preparar o TLS\n";
    return 1;
  }

  Control control({.tokens = o.tokens, .device_config = default_device_config(o.listen)});
  // Held (silent or delayed) requests each keep a worker: give room for plenty of them.
  tls.new_task_queue = [] { return new httplib::ThreadPool(64); };
  tls.set_keep_alive_max_count(100);
  // As a production server has it: without it the TLS session tickets, sent after the handshake in
  // small writes of their own, hold the first answer back for the client's delayed ACK (about 40 ms).
  tls.set_tcp_nodelay(true);
  control_http.set_tcp_nodelay(true);
  // Runs before any route is looked up, so silence, delays and fixed replies apply to every site
  // mounted below without the sites knowing of them.
  tls.set_pre_routing_handler([&control](const httplib::Request& req, httplib::Response& res) {
    return control.intercept(req, res);
  });
  tls.set_post_routing_handler(
      [&control](const httplib::Request& req, httplib::Response& res) { control.finish(req, res); });
  if (o.verbose) {
    tls.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      std::cout << req.method << " " << request_host(req) << req.path << " -> " << res.status << std::endl;
    });
  }
  const Sites sites{.server_hosts = o.server_hosts, .cloud_host = o.cloud_host, .cloud_path = cloud_path()};
  // httplib tries routes in the order they were registered and the first match wins, so reordering
  // these mounts can change who answers a path that two sites share.
  mount_company_sites(tls, control, sites);
  mount_demo_site(tls, control, sites);
  // Updates need a key to sign with: a production build has none, and then serves none.
  if (!o.update.secret_key.empty()) {
    auto updates = make_update_site(o.update);
    if (!updates) {
      std::cerr << "tavo-devserver: " << updates.error() << "\n";
      return 1;
    }
    mount_update_site(tls, *updates, sites);
    mount_update_control(control_http, *updates);
  }
  // The control routes live on the plain server, which has no intercept handler. A test can
  // therefore still end a silence while every TLS request is being held.
  control.mount(control_http);

  // Port 0 lets the system choose and yields the real number; otherwise a successful bind yields
  // the requested one. Either way -1 stands for failure, so one test below covers both servers.
  const int port =
      o.port == 0 ? tls.bind_to_any_port(o.listen) : (tls.bind_to_port(o.listen, o.port) ? o.port : -1);
  const int control_port = o.control_port == 0
                               ? control_http.bind_to_any_port(o.listen)
                               : (control_http.bind_to_port(o.listen, o.control_port) ? o.control_port : -1);
  if (port < 0 || control_port < 0) {
    std::cerr << "tavo-devserver: não foi possível ouvir em " << o.listen << " (portas " << o.port << ", "
              << o.control_port << ")\n";
    return 1;
  }

  // Binding and listening are separate steps so that the final port numbers are known before the
  // threads run and can go into the message and the ready file.
  std::thread tls_thread([&] { tls.listen_after_bind(); });
  std::thread control_thread([&] { control_http.listen_after_bind(); });
  const std::string shown = o.listen.find(':') != std::string::npos ? "[" + o.listen + "]" : o.listen;
  std::cout << "tavo-devserver: HTTPS em " << shown << ":" << port << " para " << o.server_hosts.front()
            << " e " << o.cloud_host << "; controle em http://" << shown << ":" << control_port << "/_control"
            << std::endl;
  // A failure here is reported but does not stop the server, which is already listening.
  if (!o.ready_file.empty() && !write_ready_file(o.ready_file, port, control_port)) {
    std::cerr << "tavo-devserver: não foi possível escrever " << o.ready_file << "\n";
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  int received = 0;
  // Parks the main thread until a stop signal arrives. sigwait requires the signals to be blocked
  // already, which main() has done.
  sigwait(&stop_signals, &received);

  // Comes first because held requests occupy TLS workers: the listener waits for its workers on
  // the way out, and a request still held would keep the join below from returning.
  control.shut_down();
  tls.stop();
  control_http.stop();
  // The handlers refer to control, certs and other locals of this function, so both threads must
  // have ended before it returns.
  tls_thread.join();
  control_thread.join();
  return 0;
}

}  // namespace
}  // namespace tavo::devserver

int main(int argc, char** argv) {
  // Block the stop signals before any thread starts, so that only sigwait in run() sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection the client has dropped would otherwise kill the process; ignored, it
  // becomes an ordinary write error.
  signal(SIGPIPE, SIG_IGN);

  auto options = tavo::devserver::parse_options(argc, argv);
  if (!options) {
    if (!options.error().empty()) std::cerr << "tavo-devserver: " << options.error() << "\n";
    std::cerr << tavo::devserver::USAGE;
    // Exit status 0 is for help and 2 for a bad command line; run() uses 1 for a failed start.
    return options.error().empty() ? 0 : 2;
  }
  return tavo::devserver::run(*options);
}
