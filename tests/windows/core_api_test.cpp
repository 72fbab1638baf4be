// The client core under Wine against the stand-in server over loopback: libcurl with Schannel,
// the server's certificate checked against the machine's Root store plus the internal CA, name
// pinning and the failure classes as on Linux; the authenticated calls; the update download and
// its signature; enrollment into Credential Manager and its removal.
//
// What Wine cannot show: Wine's Schannel accepts any certificate by itself, so only the clients
// that are given the internal CA (the server client, and here the update client) really verify;
// the cloud client's check against the system's roots alone is Windows' own and is not shown here.
#include <winsock2.h>
#include <windows.h>
#include <wincred.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <fstream>
#include <functional>

#include "app/src/connection/api.h"
#include "app/src/connection/netinfo.h"
#include "app/src/device/crypto.h"
#include "app/src/device/enrollment.h"
#include "app/src/device/vault.h"
#include "app/src/helper_link/helper_client.h"
#include "app/src/page/forget_device.h"
#include "app/src/update/update_commands.h"
#include "common/base64.h"
#include "common/win_text.h"
#include "tests/support/recording_helper.h"
#include "tests/support/run_task.h"
#include "tests/support/scoped_env.h"
#include "tests/support/task_runner.h"
#include "tests/support/update_rig.h"
#include "tests/support/update_shell.h"
#include "tests/windows/devservers.h"
#include "tests/windows/win_support.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The budget of a call whose answer is under test, not its speed.
constexpr auto ANSWERS_WITHIN = 30s;
constexpr std::string_view TOKEN = "token-de-teste-windows-0123456789";
const std::string CERTIFICATE_MESSAGE =
    "O certificado do servidor não é da CA interna da empresa ou é de outro endereço (servidor errado ou "
    "conexão interceptada na rede).";
const std::string CERTIFICATE_DATE_MESSAGE =
    "O certificado do servidor está fora da validade: venceu, ou a data e a hora desta máquina estão "
    "erradas.";

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  int length = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
  closesocket(s);
  return ntohs(addr.sin_port);
}

// The secret of a generic credential as the store holds it (UTF-16), as UTF-8; none when missing.
std::optional<std::string> credential(const std::string& target) {
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(widen(target).c_str(), CRED_TYPE_GENERIC, 0, &cred)) return std::nullopt;
  const std::wstring secret(reinterpret_cast<const wchar_t*>(cred->CredentialBlob),
                            cred->CredentialBlobSize / 2);
  CredFree(cred);
  return narrow(secret);
}

class CoreWin : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* server : {&dev, &untrusted, &expired}) server->reset();
    dev.control("tokens", {{"add", std::string(TOKEN)}});
    // Only what a test sets counts.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env.unset(name);
  }
  const Policy policy = wintest::DevServerRef::policy();
  wintest::DevServerRef dev{"dev"};
  wintest::DevServerRef untrusted{"untrusted"};
  wintest::DevServerRef expired{"expired"};
  test::ScopedEnv env;
};

// ---- probe_server: trust, pinning, failure classes ----

TEST_F(CoreWin, ProbeServer_InternalCa_AnswersAsTheClientAsked) {
  struct Case {
    const char* server_host;
    json::Value date;
    std::int64_t low, high;
  };
  const Case cases[] = {
      {"tavo.varnel.lan", {{"mode", "now"}}, -2, 2},
      {"tavo.varnel.lan", {{"mode", "offset"}, {"seconds", 3600}}, 3598, 3601},
      {"TAVO.Varnel.Lan", {{"mode", "now"}}, -2, 2},  // pinned, and checked, in lower case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_host);
    dev.control("date", c.date);
    Policy p = policy;
    p.server_host = c.server_host;
    auto probe = probe_server(p, ANSWERS_WITHIN, dev.target());
    ASSERT_TRUE(probe.has_value()) << conn_error_message(probe.error());
    ASSERT_TRUE(probe->clock_skew.has_value());
    EXPECT_GE(*probe->clock_skew, c.low);
    EXPECT_LE(*probe->clock_skew, c.high);
    const auto last = dev.requests().back();
    EXPECT_EQ(last["host"], build::SERVER_HOST);
    EXPECT_EQ(last["path"], "/api/health");
    EXPECT_EQ(last["user_agent"], "VarnelTavo/1.2.5");
  }
}

TEST_F(CoreWin, ProbeServer_UntrustedExpiredOrWrongName_CertificateFailure) {
  struct Case {
    const char* name;
    const wintest::DevServerRef& server;
    const char* server_host;
    ConnError::Kind kind;
  };
  const Case cases[] = {
      {"issued by another CA", untrusted, "tavo.varnel.lan", ConnError::Certificate},
      {"out of its validity period", expired, "tavo.varnel.lan", ConnError::CertificateDate},
      {"for another name", dev, "outro.varnel.lan", ConnError::Certificate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = policy;
    p.server_host = c.server_host;
    auto probe = probe_server(p, ANSWERS_WITHIN, c.server.target());
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().kind, c.kind) << probe.error().text;
    EXPECT_EQ(conn_error_message(probe.error()),
              c.kind == ConnError::Certificate ? CERTIFICATE_MESSAGE : CERTIFICATE_DATE_MESSAGE);
  }
}

TEST_F(CoreWin, ProbeServer_ClosedPortOrSilentServer_ClassifiedByTransport) {
  ApiTarget closed = dev.target();
  closed.server_port = closed_port();
  auto refused = probe_server(policy, ANSWERS_WITHIN, closed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ConnError::Refused) << refused.error().text;

  dev.control("silence", {{"on", true}});
  auto silent = probe_server(policy, 1s, dev.target());
  dev.control("silence", {{"on", false}});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error(), (ConnError{ConnError::NoResponse, {}}));
}

TEST_F(CoreWin, ProbeServer_ProxyVariables_Ignored) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy"}) env.set(name, proxy);
  EXPECT_TRUE(probe_server(policy, ANSWERS_WITHIN, dev.target()).has_value());
}

// ---- the authenticated calls ----

TEST_F(CoreWin, FetchConfigAndHeartbeat_WithTheToken) {
  auto config = fetch_config(policy, TOKEN, dev.target());
  ASSERT_EQ(config.kind, ApiOutcome<DeviceConfig>::Done) << config.error;
  EXPECT_EQ(config.value.address, "10.77.0.2/32");
  EXPECT_EQ(config.value.endpoints, std::vector<std::string>{"127.0.0.1:51820"});
  EXPECT_EQ(config.value.mtu, 1420);
  auto last = dev.requests().back();
  EXPECT_EQ(last["path"], "/api/client/config");
  EXPECT_EQ(last["authorization"], "Bearer " + std::string(TOKEN));

  dev.control("heartbeat", {{"status", "ok"}, {"update_required", true}, {"min_version", "1.3.0"}});
  auto beat = send_heartbeat(policy, TOKEN, "tunel", dev.target());
  ASSERT_EQ(beat.kind, ApiOutcome<HeartbeatReply>::Done) << beat.error;
  EXPECT_EQ(beat.value, (HeartbeatReply{.status = "ok", .update_required = true, .min_version = "1.3.0"}));
  last = dev.requests().back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["content_type"], "application/json");
  EXPECT_EQ(last["body"], R"({"endpoint":"","path":"tunel","version":"1.2.5"})");

  dev.respond("/api/client/heartbeat", 500);
  beat = send_heartbeat(policy, TOKEN, "direto", dev.target());
  EXPECT_EQ(beat.kind, ApiOutcome<HeartbeatReply>::Failed);
  EXPECT_EQ(beat.error, "HTTP 500");
}

TEST_F(CoreWin, AuthenticatedCalls_UnknownOrRevokedToken_Revoked) {
  EXPECT_EQ(fetch_config(policy, "token-que-o-servidor-nao-conhece", dev.target()).kind,
            ApiOutcome<DeviceConfig>::Revoked);
  dev.control("tokens", {{"revoke", std::string(TOKEN)}, {"status", 403}});
  EXPECT_EQ(fetch_config(policy, TOKEN, dev.target()).kind, ApiOutcome<DeviceConfig>::Revoked);
  EXPECT_EQ(send_heartbeat(policy, TOKEN, "direto", dev.target()).kind, ApiOutcome<HeartbeatReply>::Revoked);
}

// ---- updates: the Windows package, its signature, the installer's start ----

class UpdatesWin : public CoreWin, protected test::UpdateRig {
 protected:
  void SetUp() override {
    CoreWin::SetUp();
    dev.control("update", {{"reset", true}});
    env.set("TAVO_STANDIN_LOG", narrow((dir.path() / L"calls.txt").wstring()));
  }
  ~UpdatesWin() override { stop_pool(); }
  UpdaterConfig config() override {
    return UpdaterConfig{.endpoint = "https://" + std::string(build::CLOUD_HOST) +
                                     "/api/updates/windows/latest.json?current={{current_version}}",
                         .public_key = std::string(build::UPDATE_PUBLIC_KEY),
                         .current_version = "1.2.5",
                         .download_dir = downloads,
                         .connect_timeout = 10s,
                         .stall = 10s,
                         .target = dev.target()};
  }
  std::vector<std::vector<std::string>> installer_calls(bool wait) {
    std::vector<std::vector<std::string>> calls;
    for (int i = 0; i < (wait ? 200 : 1) && calls.empty(); ++i) {
      if (wait) Sleep(50);
      calls = wintest::recorded_calls(dir.path() / L"calls.txt");
    }
    return calls;
  }
  std::vector<std::wstring> files_in_downloads() {
    std::vector<std::wstring> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(downloads, ec))
      names.push_back(e.path().filename());
    return names;
  }

  wintest::TempDir dir;
  // A user whose name is not ASCII: the folder and the messages naming it keep every character.
  std::filesystem::path downloads = dir.path() / L"Jo\u00e3o" / L"updates";
};

TEST_F(UpdatesWin, Install_DownloadsVerifiesAndStartsTheInstallerSilently) {
  auto result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(ended, 1);
  const auto progress = shell.progress();
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(), "baixando 0");
  EXPECT_EQ(progress.back(), "instalando 100");
  ASSERT_EQ(helper.requests().size(), 1u);
  EXPECT_EQ(helper.requests()[0], Request::tunnel_down());
  // The package is the stand-in program: it ran, from its final name, in the installer's silent mode.
  EXPECT_EQ(installer_calls(true),
            (std::vector<std::vector<std::string>>{{"varneltavo-1.3.0-instalador", "/S"}}));
  EXPECT_EQ(files_in_downloads(), std::vector<std::wstring>{L"VarnelTavo-1.3.0-instalador.exe"});
}

TEST_F(UpdatesWin, Install_TamperedOrSignedByAnotherKey_RefusedAndNothingLeft) {
  struct Case {
    const char* name;
    json::Value control;
    const char* error;
  };
  const Case cases[] = {
      {"tampered", {{"package", "tampered"}}, "assinatura da atualização inválida"},
      {"other-key",
       {{"package", "other-key"}},
       "assinatura da atualização inválida (assinada com outra chave)"},
      {"replayed as newer",
       {{"version", "1.4.0"}},
       "assinatura da atualização inválida (pacote da versão 1.3.0 oferecido como 1.4.0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value control = c.control;
    control["reset"] = true;
    dev.control("update", control);
    auto result = install();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(shell.progress().back(), "erro 0");
    EXPECT_EQ(logs.back(), "atualização falhou ao baixar/conferir: " + result.error());
    EXPECT_TRUE(files_in_downloads().empty());
  }
  EXPECT_TRUE(helper.requests().empty());
  EXPECT_EQ(ended, 0);
  EXPECT_TRUE(installer_calls(false).empty());
}

// A process of the same user tries to change the verified installer before it is started: the
// updater holds it, so every write, deletion and replacement is refused and the verified one runs.
TEST_F(UpdatesWin, InstallerSwappedAfterVerification_RefusedAndTheVerifiedOneRuns) {
  auto updater = build_updater(config());
  ASSERT_TRUE(updater) << updater.error();
  auto release = (*updater)->check();
  ASSERT_TRUE(release && *release);
  auto package = (*updater)->download(**release, [](std::uint64_t, std::optional<std::uint64_t>) {});
  ASSERT_TRUE(package) << package.error();
  auto verified = (*updater)->verify(**package, **release);
  ASSERT_TRUE(verified) << verified.error();

  const auto installer = downloads / L"VarnelTavo-1.3.0-instalador.exe";
  const auto impostor = dir.path() / L"impostor.exe";
  std::ofstream(impostor, std::ios::binary) << "MZ: not the verified installer";
  struct Attempt {
    const char* name;
    std::function<bool()> swap;  // true when it got through
  };
  // The impostor, when any attempt got through, is what the name leads to at the end.
  const Attempt attempts[] = {
      {"rewritten in place",
       [&] {
         HANDLE h = CreateFileW(installer.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
         if (h == INVALID_HANDLE_VALUE) return false;
         DWORD written = 0;
         WriteFile(h, "MZ", 2, &written, nullptr);
         CloseHandle(h);
         return true;
       }},
      {"deleted", [&] { return DeleteFileW(installer.c_str()) != 0; }},
      {"copied over", [&] { return CopyFileW(impostor.c_str(), installer.c_str(), FALSE) != 0; }},
      {"moved over",
       [&] { return MoveFileExW(impostor.c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; }},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    EXPECT_FALSE(a.swap());
  }
  auto started = (*updater)->install(**package);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(installer_calls(true),
            (std::vector<std::vector<std::string>>{{"varneltavo-1.3.0-instalador", "/S"}}));
}

TEST_F(UpdatesWin, DownloadFolderThatIsAFile_RefusedNamingItInUtf8) {
  wintest::TempDir other;
  downloads = other.path() / L"Jo\u00e3o";
  std::ofstream(downloads).put('x');  // a file where the folder should be
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error(), HasSubstr(narrow(downloads.wstring()))) << result.error();
  EXPECT_THAT(result.error(), HasSubstr("Jo\xc3\xa3o"));
}

// ---- enrollment into Credential Manager, and its removal ----

TEST_F(CoreWin, Enrollment_StoredInCredentialManager_ThenForgotten) {
  test::TaskRunner runtime;
  auto vault = make_platform_vault();
  vault_clear(*vault);

  auto prepared = prepare_enrollment(*vault);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ((*prepared)["already_enrolled"], false);
  EXPECT_TRUE(credential("wg_private_key_pending.VarnelTavo").has_value());

  // The telephony page registers the computer with the server, which answers with the token.
  auto client = server_client(policy, ANSWERS_WITHIN, dev.target());
  ASSERT_TRUE(client.has_value()) << client.error();
  auto answer = client->send(HttpRequest{.method = "POST",
                                         .url = server_base(policy) + "/demo/enroll",
                                         .headers = {"Content-Type: application/json"},
                                         .body = prepared->dump()});
  ASSERT_TRUE(answer.has_value()) << answer.error().detail;
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto registered = json::Value::parse(answer->body);
  const std::string token = registered["token"];

  rt::Notifier wake(runtime.executor());
  ASSERT_TRUE(store_enrollment(*vault, token, registered["config"], wake).has_value());
  EXPECT_TRUE(wake.try_consume());
  EXPECT_TRUE(is_enrolled(*vault));
  EXPECT_EQ(credential("device_token.VarnelTavo"), token);
  EXPECT_EQ(credential("wg_private_key_pending.VarnelTavo"), std::nullopt);
  const auto stored = credential("tunnel_config.VarnelTavo");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json::Value::parse(*stored)["address"], "10.77.0.2/32");
  // The stored private key is the one whose public key the server registered.
  const auto key = credential("wg_private_key.VarnelTavo");
  ASSERT_TRUE(key.has_value());
  const auto bytes = base64_decode(*key);
  ASSERT_TRUE(bytes && bytes->size() == 32);
  Key32 scalar{};
  std::copy(bytes->begin(), bytes->end(), scalar.begin());
  const auto public_key = x25519_public_key(scalar);
  ASSERT_TRUE(public_key.has_value());
  EXPECT_EQ(base64_encode(*public_key), (*prepared)["public_key"].get<std::string>());

  // The server knows the device by its token now.
  EXPECT_EQ(fetch_config(policy, token, dev.target()).kind, ApiOutcome<DeviceConfig>::Done);

  // forget_device: the server forgets the token, and the vault is emptied although no helper
  // answers (a pipe nobody serves).
  auto helper =
      make_helper_link_for_test(R"(\\.\pipe\tavo-nobody-)" + std::to_string(GetCurrentProcessId()), 2s);
  rt::TaskMutex enrollment_lock(runtime.executor());
  ForgetContext context{.vault = *vault,
                        .helper = *helper,
                        .wake = wake,
                        .blocking = runtime.blocking(),
                        .enrollment_lock = enrollment_lock,
                        .api_target = dev.target()};
  runtime.run(forget_device(policy, context));
  EXPECT_FALSE(is_enrolled(*vault));
  for (const char* target :
       {"device_token.VarnelTavo", "wg_private_key.VarnelTavo", "tunnel_config.VarnelTavo"}) {
    EXPECT_EQ(credential(target), std::nullopt) << target;
  }
  EXPECT_EQ(dev.requests().back()["method"], "DELETE");
  EXPECT_EQ(fetch_config(policy, token, dev.target()).kind, ApiOutcome<DeviceConfig>::Revoked);
}

}  // namespace
}  // namespace tavo
