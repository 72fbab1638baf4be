// The operations as handle_request runs them, with the real outside programs where they leave this
// machine alone (update-ca-certificates on a private store) and recording stand-ins first on PATH
// where the real one would change it (wg-quick, ip, systemctl).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "common/logs.h"
#include "common/run_command.h"
#include "helper/src/ca.h"
#include "helper/src/dispatcher.h"
#include "helper/src/helper_log.h"
#include "helper/src/install.h"
#include "helper/src/platform/install_linux.h"
#include "helper/src/tunnel.h"
#include "tests/support/installed_helper.h"
#include "tests/support/scoped_env.h"

namespace tavo::helper {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using test::write_script;

// 43 base64 characters and one "=" make 44, the length of a WireGuard key of 32 bytes in base64.
const std::string K1 = std::string(43, 'A') + "=";
// The address and the allowed route come from the helper's own rules, so the text stays within
// them when a build changes the network. ALLOWED_ROUTES needs at least three entries for this
// index.
std::string good_config() {
  return "[Interface]\nPrivateKey = " + K1 + "\nAddress = " + std::string(TunnelRules{}.network_prefix()) +
         ".5/32\n[Peer]\nPublicKey = " + K1 + "\nAllowedIPs = " + std::string(build::ALLOWED_ROUTES[2]) +
         "\nEndpoint = 127.0.0.1:51820\n";
}

// A private data folder, trust store and service folder; stand-in tools first on PATH, each
// appending its name and arguments to tools/calls.
class HelperOps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tools());
    env_.set("PATH", tools().string() + ":" + std::string(std::getenv("PATH")));
    env_.set("ProgramData", (dir_ / "programdata").string());
    context_.data_dir = dir_ / "programdata" / "Varnel" / "Tavo";
    // Only a path: nothing is written there. The install tests look for it in the unit's ExecStart
    // line.
    context_.self_path = dir_ / "bin" / "VarnelTavoHelper";
    context_.trust_store_for_test = dir_ / "store";
    context_.service_dir_for_test = dir_ / "units";
    // The service folder has to exist before run_install; InstallOutcomesByFailure points at one
    // that does not and is refused.
    fs::create_directories(*context_.service_dir_for_test);
    context_.package_unit_dir_for_test = dir_ / "package-units";
    // Empty by default, so run_install writes a unit of its own.
    // ThePackagesServiceIsUsedNotShadowed puts a packaged unit here.
    fs::create_directories(*context_.package_unit_dir_for_test);
    // The installed client beside the helper, in a folder only its owner can change.
    write_script(dir_ / "bin" / "VarnelTavo", "exit 0\n");
    // Set outright, not left to the umask: with umask 002 the folder would come out as 0775, which
    // run_install refuses as writable by the group.
    fs::permissions(dir_ / "bin", fs::perms(0755));
    // Like a machine's store, this one trusts another authority too: update-ca-certificates only
    // rewrites the bundle when at least one certificate remains.
    fs::create_directories(dir_ / "store" / "share");
    // A real self-signed certificate, since the real update-ca-certificates reads this store. Its
    // key is thrown away because nothing is signed with it. If openssl fails, the ASSERT below
    // ends SetUp and the test body does not run.
    const auto other = run_command(
        "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", "/dev/null", "-out", (dir_ / "store" / "share" / "outra.crt").string(),
                    "-subj", "/CN=Outra autoridade", "-days", "1"});
    ASSERT_TRUE(other.success) << other.output;
    write_file(dir_ / "store" / "ca-certificates.conf", "outra.crt\n");
  }

  fs::path tools() const { return dir_ / "tools"; }
  // Tests compare this with "" when no tool has run, so a file that does not exist has to read as
  // empty.
  std::string calls() const { return read_file(tools() / "calls"); }
  std::string log() const { return read_file(context_.data_dir / "logs" / "helper.log"); }
  // Removing a file that is not there is no error, so this may be called before any tool has run.
  void clear_calls() const { fs::remove(tools() / "calls"); }

  // A stand-in that records its call, then runs `body`.
  void stand_in(const std::string& name, const std::string& body) const {
    write_script(tools() / name,
                 "echo \"" + name +
                     " $*${WG_QUICK_USERSPACE_IMPLEMENTATION:+ [$WG_QUICK_USERSPACE_IMPLEMENTATION]}\" >> '" +
                     (tools() / "calls").string() + "'\n" + body);
  }

  // wg-quick and ip that keep the interface's state in a file, as the real ones keep it in the kernel.
  void tunnel_tools() const {
    // This file is the interface: "up" creates it, "down" deletes it, and ip reports a device only
    // while it exists.
    const auto state = (tools() / "link-up").string();
    // The "fail" file is looked at first, so a failing call leaves the interface state as it was.
    // Its presence is enough; the content does not matter.
    stand_in("wg-quick", "[ -e '" + (tools() / "fail").string() +
                             "' ] && { echo 'wg-quick: erro' >&2; exit 1; }\n" + "case $1 in up) touch '" +
                             state + "';; down) rm -f '" + state + "';; esac\n");
    // The arguments are ignored: the answer depends on the state file alone, exit 1 with the error
    // on stderr or one line describing a link that is up.
    stand_in(
        "ip",
        "[ -e '" + state + "' ] || { echo 'Device \"VarnelTavo\" does not exist.' >&2; exit 1; }\n" +
            "echo '7: VarnelTavo: <POINTOPOINT,NOARP,UP,LOWER_UP> mtu 1420 qdisc noqueue state UNKNOWN'\n");
  }

  // A failed reply, a reply without data and a plain false all count as not running.
  bool running() const {
    const auto r = handle_request(Request::tunnel_status(), context_);
    return r.ok && r.data && (*r.data)["running"] == true;
  }

  // Members are destroyed in reverse order, so env_ goes while the folder its PATH points into
  // still exists.
  test::TempDir dir_;
  test::ScopedEnv env_;
  HelperContext context_;
};

TEST_F(HelperOps, PingAnswersPong) {
  EXPECT_EQ(handle_request(Request::ping(), context_), Response::success("pong"));
}

TEST_F(HelperOps, TunnelUpWritesTheFileForRootOnlyAndStartsWgQuick) {
  tunnel_tools();
  EXPECT_FALSE(running());
  ASSERT_EQ(handle_request(Request::tunnel_up(good_config()), context_), Response::success("Túnel ativado"));
  const auto conf = tunnel_conf_path(context_);
  EXPECT_EQ(read_file(conf), good_config());
  // st_mode also holds the file type; the mask keeps the permission bits, so 0100600 becomes 0600.
  // The file carries a private key, hence no access for group or others, on the file or on its
  // folder.
  struct stat st{};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(conf.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Without the kernel module the helper has to name wireguard-go in wg-quick's environment; with
  // it, the variable must be unset or empty, and the recorded line ends at the path.
  const std::string userspace = fs::exists("/sys/module/wireguard") ? "" : " [wireguard-go]";
  EXPECT_NE(calls().find("wg-quick up " + conf.string() + userspace + "\n"), std::string::npos) << calls();
  EXPECT_NE(log().find("] túnel ativado\n"), std::string::npos);
  EXPECT_TRUE(running());

  // A second tunnel_up first takes the running tunnel down, from the file it came from.
  clear_calls();
  ASSERT_EQ(handle_request(Request::tunnel_up(good_config()), context_), Response::success("Túnel ativado"));
  const auto second = calls();
  // The calls of the first tunnel_up were cleared, so this "down" belongs to the second. Had it
  // not run, find would give npos, the largest value, and the comparison would fail.
  EXPECT_LT(second.find("wg-quick down " + conf.string()), second.find("wg-quick up " + conf.string()))
      << second;

  ASSERT_EQ(handle_request(Request::tunnel_down(), context_), Response::success("Túnel desligado"));
  EXPECT_FALSE(fs::exists(conf));
  EXPECT_FALSE(running());
  EXPECT_NE(log().find("] túnel derrubado (serviço removido: true)\n"), std::string::npos);
}

TEST_F(HelperOps, TunnelUpFailuresAreRepliedAndLeaveNoFile) {
  tunnel_tools();
  write_file(tools() / "fail", "");
  // The reply carries what wg-quick wrote to stderr, without its line feed.
  EXPECT_EQ(handle_request(Request::tunnel_up(good_config()), context_),
            Response::failure("Falha ao subir o túnel: wg-quick: erro"));
  // wg-quick is given the path of the file, so the file exists before the failure is known and has
  // to be deleted afterwards.
  EXPECT_FALSE(fs::exists(tunnel_conf_path(context_)));
  EXPECT_NE(log().find("] falha ao subir o túnel: wg-quick: erro\n"), std::string::npos);

  clear_calls();
  // The refusal names the section and the key at fault, here DNS under [Interface].
  EXPECT_EQ(handle_request(Request::tunnel_up("[Interface]\nDNS = 1.1.1.1\n"), context_),
            Response::failure("Configuração recusada: valor não permitido em interface: DNS"));
  EXPECT_NE(log().find("] configuração recusada: valor não permitido em interface: DNS\n"),
            std::string::npos);
  EXPECT_EQ(calls(), "");  // nothing was run for a refused configuration
}

// A tool that hangs holds no worker past its limit: the operation answers, naming what hung.
TEST_F(HelperOps, ToolThatHangs_IsCutOffAtItsLimitAndTheOperationAnswers) {
  tunnel_tools();
  context_.tool_limit_for_test = std::chrono::seconds(1);
  // exec puts sleep in the shell's place, so ending the process ends the sleep too. A child of the
  // shell could outlive it and keep the output open. 600 s is far past the 1 s limit, so an answer
  // in time can only come from the cut-off.
  stand_in("wg-quick", "exec sleep 600\n");
  EXPECT_EQ(handle_request(Request::tunnel_up(good_config()), context_),
            Response::failure("Falha ao subir o túnel: wg-quick não terminou em 1 s: interrompido"));
  EXPECT_FALSE(fs::exists(tunnel_conf_path(context_)));
  EXPECT_NE(log().find("] falha ao subir o túnel: wg-quick não terminou em 1 s: interrompido\n"),
            std::string::npos);

  // A status question whose tool hangs answers "not running".
  stand_in("ip", "exec sleep 600\n");
  EXPECT_FALSE(running());

  // What the tool printed before it hung is added in brackets; wg-quick above printed nothing, so
  // its message has none.
  stand_in("update-ca-certificates", "echo 'lendo certificados'\nexec sleep 600\n");
  EXPECT_EQ(
      handle_request(Request::install_ca(), context_),
      Response::failure("Falha ao instalar a CA: update-ca-certificates não terminou em 1 s: interrompido "
                        "(lendo certificados)"));
}

TEST_F(HelperOps, TunnelFolderThatCannotBeCreated) {
  tunnel_tools();
  // A regular file where a folder is needed: creating anything below it fails for root too, whom
  // permission bits would not stop.
  write_file(dir_ / "blocker", "");
  context_.data_dir = dir_ / "blocker" / "Tavo";
  EXPECT_EQ(handle_request(Request::tunnel_up(good_config()), context_),
            Response::failure("Não foi possível criar a pasta do túnel"));
}

TEST_F(HelperOps, WithoutWireGuardTunnelUpFailsAndTunnelDownStillSucceeds) {
  env_.set("PATH", tools().string());  // nothing but the (empty) stand-in folder
  EXPECT_EQ(handle_request(Request::tunnel_up(good_config()), context_),
            Response::failure(std::string(WIREGUARD_MISSING)));
  // Taking down a tunnel that cannot be there is a success for the caller; only the log tells the
  // difference, with "false" where a real removal writes "true".
  EXPECT_EQ(handle_request(Request::tunnel_down(), context_), Response::success("Túnel desligado"));
  EXPECT_NE(log().find("] túnel derrubado (serviço removido: false)\n"), std::string::npos);
  EXPECT_FALSE(running());  // ip cannot even be started: not running
}

TEST_F(HelperOps, CaGoesIntoTheStoreAndComesOutByThumbprint) {
  // Whole replies are compared, so the message must be empty and "installed" the only member of
  // the data.
  Response absent = Response::success("");
  absent.data = json::Value::object();
  (*absent.data)["installed"] = false;
  Response present = absent;
  (*present.data)["installed"] = true;

  EXPECT_EQ(handle_request(Request::ca_installed(), context_), absent);
  // The second round installs over a CA already in the store and must give the same answer.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(handle_request(Request::install_ca(), context_), Response::success("CA instalada"));
  EXPECT_EQ(read_file(context_.data_dir / CA_FILE_NAME), build::INTERNAL_CA_PEM);
  EXPECT_EQ(handle_request(Request::ca_installed(), context_), present);
  EXPECT_NE(log().find("] CA " + *ca_thumbprint(build::INTERNAL_CA_PEM) + ": instalada\n"),
            std::string::npos);

  EXPECT_TRUE(remove_ca(context_));
  EXPECT_EQ(handle_request(Request::ca_installed(), context_), absent);
  EXPECT_TRUE(fs::exists(context_.data_dir / CA_FILE_NAME));  // the data folder's copy stays
}

TEST_F(HelperOps, CaFailuresByCause) {
  stand_in("update-ca-certificates", "echo 'sem permissão' >&2; exit 1\n");
  EXPECT_EQ(handle_request(Request::install_ca(), context_),
            Response::failure("Falha ao instalar a CA: sem permissão"));

  // A copy, so that context_ keeps the valid certificate.
  auto broken = context_;
  // The markers are right but "*" is not a base64 character, so the body cannot be decoded.
  broken.ca_pem = "-----BEGIN CERTIFICATE-----\n*\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(handle_request(Request::install_ca(), broken), Response::failure("CA embutida inválida"));
  // With an unusable certificate the status question still answers with data: not installed.
  EXPECT_EQ((*handle_request(Request::ca_installed(), broken).data)["installed"], false);

  auto unwritable = context_;
  write_file(dir_ / "blocker", "");
  unwritable.data_dir = dir_ / "blocker" / "Tavo";
  EXPECT_EQ(handle_request(Request::install_ca(), unwritable),
            Response::failure("Não foi possível gravar a CA"));
}

TEST_F(HelperOps, LogPastTheLimitIsRotatedLikeTheClientsLog) {
  // The first line makes the logs folder, which the files written next need.
  helper_log("primeira");
  const auto logs = context_.data_dir / "logs";
  // The limit in "x" plus a line feed: one byte past LOG_ROTATE_BYTES.
  write_file(logs / "helper.log", std::string(LOG_ROTATE_BYTES, 'x') + "\n");
  write_file(logs / "helper.old.log", "antiga\n");
  helper_log("depois do limite");
  // The full log was moved whole over the older one, whose "antiga" is gone; size limit + 1 shows
  // nothing was cut or added.
  EXPECT_EQ(fs::file_size(logs / "helper.old.log"), LOG_ROTATE_BYTES + 1);
  const auto text = log();
  EXPECT_TRUE(text.ends_with("] depois do limite\n")) << text;
  // One line feed: the new log starts empty and holds the new line alone.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST_F(HelperOps, InstallWritesTheUnitEnablesAndStartsIt) {
  stand_in("systemctl", "");
  const auto outcome = run_install(context_, std::chrono::milliseconds(0));
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.message, "Serviço instalado e iniciado. CA: CA instalada");
  const auto unit = read_file(dir_ / "units" / "VarnelTavoHelper.service");
  // The quotes keep a path with spaces as one word, since systemd splits ExecStart at blanks.
  EXPECT_NE(unit.find("\nExecStart=\"" + context_.self_path.string() + "\"\n"), std::string::npos) << unit;
  // systemd must reload before it knows the new unit, so the order counts. With nothing installed
  // before, there is no stop or disable.
  EXPECT_EQ(calls(),
            "systemctl daemon-reload\nsystemctl enable VarnelTavoHelper.service\n"
            "systemctl start VarnelTavoHelper.service\n");
  EXPECT_NE(log().find("] regra de firewall: ignorada (sem equivalente no Linux)\n"), std::string::npos);

  // Installing again replaces the service: stopped and deleted first.
  clear_calls();
  EXPECT_EQ(run_install(context_, std::chrono::milliseconds(0)).exit_code, 0);
  EXPECT_TRUE(
      calls().starts_with("systemctl stop --no-block VarnelTavoHelper.service\n"
                          "systemctl disable VarnelTavoHelper.service\nsystemctl daemon-reload\n"))
      << calls();
}

TEST_F(HelperOps, InstallOutcomesByFailure) {
  // Only "start" fails; reload and enable succeed, so the unit exists when the message is made.
  stand_in("systemctl", "[ \"$1\" = start ] && { echo 'unidade falhou'; exit 1; }\nexit 0\n");
  EXPECT_EQ(run_install(context_, std::chrono::milliseconds(0)).message,
            "Serviço criado, mas não iniciou: unidade falhou");

  stand_in("systemctl", "");
  stand_in("update-ca-certificates", "echo 'sem permissão'; exit 1\n");
  const auto ca_failed = run_install(context_, std::chrono::milliseconds(0));
  // A CA that cannot be installed does not fail the installation: the exit code stays 0 and the
  // message tells the cause.
  EXPECT_EQ(ca_failed.exit_code, 0);
  EXPECT_EQ(ca_failed.message, "Serviço instalado e iniciado. CA: Falha ao instalar a CA: sem permissão");

  // The service trusts the client beside it: a client or folder others may change is refused.
  stand_in("update-ca-certificates", "exit 0\n");
  clear_calls();
  // Each mode breaks the rule by one route: 0775 lets the group write to the folder, 0757 lets
  // others, and 0777 opens the client file itself.
  for (const auto& [path, mode, reason] :
       {std::tuple{dir_ / "bin", 0775, "pasta do cliente gravável por grupo ou outros: "},
        std::tuple{dir_ / "bin", 0757, "pasta do cliente gravável por grupo ou outros: "},
        std::tuple{dir_ / "bin" / "VarnelTavo", 0777, "cliente gravável por grupo ou outros: "}}) {
    fs::permissions(path, fs::perms(mode));
    const auto unsafe = run_install(context_, std::chrono::milliseconds(0));
    // Put back before the next case, so each refusal has a single cause.
    fs::permissions(path, fs::perms(0755));
    EXPECT_EQ(unsafe.exit_code, 1);
    EXPECT_EQ(unsafe.message, "Instalação recusada: " + std::string(reason) + path.string());
  }
  fs::remove(dir_ / "bin" / "VarnelTavo");
  const auto missing = run_install(context_, std::chrono::milliseconds(0));
  EXPECT_TRUE(missing.message.starts_with("Instalação recusada: cliente inacessível: ")) << missing.message;
  EXPECT_EQ(calls(), "");  // nothing was touched
  // The client is restored so that the refusal below comes from the service folder alone.
  write_script(dir_ / "bin" / "VarnelTavo", "exit 0\n");

  auto nowhere = context_;
  nowhere.service_dir_for_test = dir_ / "no-such-folder";
  const auto refused = run_install(nowhere, std::chrono::milliseconds(0));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.message.starts_with("Execute como Administrador (")) << refused.message;
}

// Where the package ships the unit, install and uninstall work on that unit and write none of their
// own (it would override the package's); a package's unit that starts another helper is left alone.
TEST_F(HelperOps, ThePackagesServiceIsUsedNotShadowed) {
  stand_in("systemctl", "");
  const auto packaged = dir_ / "package-units" / "VarnelTavoHelper.service";
  // This packaged unit starts the very helper under test, which is what lets run_install work on
  // it.
  write_file(packaged, systemd_unit_text(context_.self_path));
  // An earlier install by hand left its own unit: it goes, the package's stays.
  write_file(dir_ / "units" / "VarnelTavoHelper.service", systemd_unit_text(context_.self_path));
  const auto installed = run_install(context_, std::chrono::milliseconds(0));
  EXPECT_EQ(installed.message, "Serviço instalado e iniciado. CA: CA instalada");
  EXPECT_FALSE(fs::exists(dir_ / "units" / "VarnelTavoHelper.service"));
  EXPECT_TRUE(fs::exists(packaged));
  // The first three calls delete the unit left by hand, the last three set up the packaged one,
  // hence two reloads in a row.
  EXPECT_EQ(calls(),
            "systemctl stop --no-block VarnelTavoHelper.service\nsystemctl disable VarnelTavoHelper.service\n"
            "systemctl daemon-reload\nsystemctl daemon-reload\nsystemctl enable VarnelTavoHelper.service\n"
            "systemctl start VarnelTavoHelper.service\n");

  clear_calls();
  const auto removed = run_uninstall(context_, false);
  EXPECT_EQ(removed.exit_code, 0);
  EXPECT_EQ(removed.message,
            "Serviço desativado e parado; ele pertence ao pacote varnel-tavo, que o apaga ao ser removido");
  EXPECT_TRUE(fs::exists(packaged));
  EXPECT_NE(calls().find("systemctl disable VarnelTavoHelper.service\n"), std::string::npos) << calls();

  // A helper elsewhere may not take the service from the package.
  clear_calls();
  // The packaged unit now starts a path other than self_path, so the same call is refused before
  // systemctl runs.
  write_file(packaged, systemd_unit_text("/usr/lib/varnel-tavo/VarnelTavoHelper"));
  const auto refused = run_install(context_, std::chrono::milliseconds(0));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.message, "Instalação recusada: o pacote varnel-tavo já instala o serviço (" +
                                 packaged.string() +
                                 "); use o VarnelTavoHelper do pacote ou remova o pacote");
  EXPECT_FALSE(fs::exists(dir_ / "units" / "VarnelTavoHelper.service"));
  EXPECT_EQ(calls(), "");
}

TEST_F(HelperOps, UninstallRemovesTheServiceAndOnRequestTheCa) {
  stand_in("systemctl", "");
  tunnel_tools();
  EXPECT_EQ(run_uninstall(context_, false).message, "O serviço não estava instalado");
  ASSERT_EQ(run_install(context_, std::chrono::milliseconds(0)).exit_code, 0);
  // The tunnel is left up so that the uninstall has one to take down.
  ASSERT_EQ(handle_request(Request::tunnel_up(good_config()), context_), Response::success("Túnel ativado"));

  const auto outcome = run_uninstall(context_, true);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.message, "Serviço removido; CA removida");
  EXPECT_FALSE(fs::exists(dir_ / "units" / "VarnelTavoHelper.service"));
  EXPECT_FALSE(running());  // the tunnel went first
  EXPECT_EQ((*handle_request(Request::ca_installed(), context_).data)["installed"], false);
  EXPECT_NE(log().find(": removida\n"), std::string::npos) << log();
  EXPECT_TRUE(fs::exists(context_.data_dir / "logs" / "helper.log"));  // the data folder stays

  // Only --purge takes it, and says so: the log that told the rest goes with it.
  const auto purged = run_uninstall(context_, false, true);
  EXPECT_EQ(purged.exit_code, 0);
  // The service went in the earlier uninstall, so this one reports it absent and still purges; the
  // parts are joined with "; ".
  EXPECT_EQ(purged.message,
            "O serviço não estava instalado; pasta de dados removida: " + context_.data_dir.string());
  EXPECT_FALSE(fs::exists(context_.data_dir));
}

}  // namespace
}  // namespace tavo::helper
