// The helper's small pieces: thumbprints, role selection, usage text, the systemd unit.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/run_command.h"
#include "helper/src/ca.h"
#include "helper/src/crypto.h"
#include "helper/src/platform/install_linux.h"
#include "helper/src/roles.h"
#include "tests/support/scoped_env.h"

namespace tavo::helper {
namespace {

// Checks the helper's text-in, value-out functions against exact expected results, so a changed
// flag, message or unit line fails here. The tests share no state and can run in any order.
// ca_thumbprint is compared with what the openssl command prints, so that command and the
// development CA file must be present. parse_role and systemd_unit_text are checked only through
// what they return; no role is started and no unit is installed.
TEST(HelperCryptoTest, Sha1Thumbprint) {
  EXPECT_EQ(sha1_hex_upper("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(HelperCaTest, ThumbprintIsTheSha1OfTheCertificateWhateverTheLineEnds) {
  const std::string pem = test::read_file(std::string(build::DEV_CA_CERT_PATH));
  ASSERT_FALSE(pem.empty());
  // openssl's own fingerprint of the same file, without its colons.
  auto fp = run_command(
      "openssl", {"x509", "-noout", "-fingerprint", "-sha1", "-in", std::string(build::DEV_CA_CERT_PATH)});
  ASSERT_TRUE(fp.success) << fp.output;
  // Keeps what follows the first equals sign. Without one, npos + 1 wraps to 0, the whole output
  // stays and the comparison below fails.
  std::string expected = fp.output.substr(fp.output.find('=') + 1);
  std::erase(expected, ':');
  EXPECT_EQ(ca_thumbprint(pem), expected);

  std::string crlf;
  // The PEM text changes but the certificate does not, so the hash has to be taken over the
  // decoded bytes. Both arms are std::string because the conditional needs one common type.
  for (const char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(ca_thumbprint(crlf), expected);
  // Ties the embedded PEM to the file: replacing one certificate without the other fails here.
  EXPECT_EQ(ca_thumbprint(build::INTERNAL_CA_PEM), expected);
}

TEST(HelperCaTest, UndecodableCertificatesAreErrors) {
  // In order: empty text, no markers, a body that is not base64, a missing END line, and markers
  // with nothing between them.
  for (const char* bad :
       {"", "no pem here\n", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
        "-----BEGIN CERTIFICATE-----\nAAAA\n", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"})
    EXPECT_FALSE(ca_thumbprint(bad)) << bad;
}

TEST(HelperRolesTest, FirstArgumentChoosesExactly) {
  struct RoleCase {
    std::vector<std::string> args;
    RoleKind kind;
    bool remove_ca;
  };
  // Matching is by exact case, and an unknown first word falls back to Service. --remove-ca counts
  // anywhere after uninstall, even between unknown words, but as the first argument it is itself
  // the unknown word.
  for (const auto& c :
       {RoleCase{{}, RoleKind::Service, false}, RoleCase{{"install"}, RoleKind::Install, false},
        RoleCase{{"Install"}, RoleKind::Service, false}, RoleCase{{"uninstall"}, RoleKind::Uninstall, false},
        RoleCase{{"uninstall", "--remove-ca"}, RoleKind::Uninstall, true},
        RoleCase{{"uninstall", "x", "--remove-ca", "y"}, RoleKind::Uninstall, true},
        RoleCase{{"uninstall", "--Remove-CA"}, RoleKind::Uninstall, false},
        RoleCase{{"--remove-ca", "uninstall"}, RoleKind::Service, false},
        RoleCase{{"--console"}, RoleKind::Console, false},
        RoleCase{{"--console", "x"}, RoleKind::Console, false},
        RoleCase{{"-console"}, RoleKind::Service, false}, RoleCase{{"--version"}, RoleKind::Version, false},
        RoleCase{{"--help"}, RoleKind::Help, false},
        RoleCase{{"install", "--help"}, RoleKind::Install, false},
        RoleCase{{"--Version"}, RoleKind::Service, false}}) {
    const auto role = parse_role(c.args);
    EXPECT_EQ(role.kind, c.kind) << ::testing::PrintToString(c.args);
    EXPECT_EQ(role.remove_ca, c.remove_ca) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(role.endpoint);
  }
}

TEST(HelperRolesTest, ConsoleTakesItsOwnEndpointAndTestStore) {
  const std::vector<std::string> args{"--console", "--endpoint", "/tmp/x/h.sock", "--trust-store-for-test",
                                      "/tmp/s"};
  const auto role = parse_role(args);
  EXPECT_EQ(role.endpoint, "/tmp/x/h.sock");
  EXPECT_EQ(role.trust_store_for_test, std::filesystem::path("/tmp/s"));
  EXPECT_TRUE(role.error.empty());
  // Only the console role has them; the service and the install roles keep the fixed endpoint.
  const std::vector<std::string> service_args{"--endpoint", "/tmp/x/h.sock"};
  EXPECT_FALSE(parse_role(service_args).endpoint);
  // A flag that ends the list has no value to take; parse_role reports that through error, which
  // stays empty on success.
  const std::vector<std::string> missing{"--console", "--endpoint"};
  EXPECT_EQ(parse_role(missing).error, "falta o valor de --endpoint");
}

TEST(HelperRolesTest, UsageNamesTheRolesAndTheReason) {
  EXPECT_EQ(usage_text("motivo"),
            "Este programa é um serviço do systemd. Use: VarnelTavoHelper install | uninstall | --console "
            "(motivo)\n");
}

TEST(HelperServiceUnitTest, StartsTheHelperItselfWithoutArgumentsAtBoot) {
  // systemd expands % and $ in ExecStart, so both must be doubled, and the quotes keep the path
  // with its space as one word. The closing quote right before the line feed shows that no
  // argument follows.
  const auto unit = systemd_unit_text("/opt/Varnel Tavo/100%/$HOME/VarnelTavoHelper");
  EXPECT_NE(unit.find("\nExecStart=\"/opt/Varnel Tavo/100%%/$$HOME/VarnelTavoHelper\"\n"), std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nDescription=Varnel Tavo - serviço auxiliar\n"), std::string::npos);
  EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos);
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos);
  EXPECT_NE(unit.find("\nRuntimeDirectory=varnel-tavo wireguard\n"), std::string::npos);
  // With this mode systemd kills only the main process on stop and leaves its child processes
  // running.
  EXPECT_NE(unit.find("\nKillMode=process\n"), std::string::npos);
  // A helper that dies is started again; one stopped by the administrator is not.
  EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_EQ(unit.find("@EXEC_START@"), std::string::npos) << unit;
}

}  // namespace
}  // namespace tavo::helper
