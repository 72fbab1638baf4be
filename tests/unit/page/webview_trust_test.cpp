// The webview's one extra trusted root: chains from the development CA pass for their own names only.
#include "app/src/page/webview_trust.h"

#include <gtest/gtest.h>

#include "common/run_command.h"
#include "tavo/build_config.h"
#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

// Checks which certificate chains the webview accepts through the one extra CA, using certificates
// made on the spot with the openssl program. The test creates a key and a request, has the
// development CA sign it, converts the result to DER and asks chain_trusted_by_ca about matching
// and other names. A self-signed certificate for the right name then shows that the name alone
// does not suffice.
std::string der_of(const std::filesystem::path& pem, const test::TempDir& dir) {
  const auto der = dir / "leaf.der";
  auto r = run_command("openssl", {"x509", "-in", pem.string(), "-outform", "DER", "-out", der.string()});
  // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this function
  // returns a string.
  EXPECT_TRUE(r.success) << r.output;
  return test::read_file(der);
}

TEST(WebviewTrustTest, OnlyChainsFromTheCaForTheirNames) {
  test::TempDir dir;
  const auto key = dir / "leaf.key", csr = dir / "leaf.csr", crt = dir / "leaf.crt", ext = dir / "ext";
  // The names to be matched live in this extension file, one DNS name and one IP address, and are
  // applied when the CA signs.
  test::write_file(ext, "subjectAltName=DNS:server.test,IP:127.0.0.9\nextendedKeyUsage=serverAuth\n");
  ASSERT_TRUE(run_command("openssl", {"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                                      "-out", csr.string(), "-subj", "/CN=server.test"})
                  .success);
  // The signing key and certificate are the build's development CA, the signer the test expects
  // INTERNAL_CA_PEM to vouch for.
  auto signed_ = run_command(
      "openssl", {"x509", "-req", "-in", csr.string(), "-CA", std::string(build::DEV_CA_CERT_PATH), "-CAkey",
                  std::string(build::DEV_CA_KEY_PATH), "-CAcreateserial", "-days", "2", "-out", crt.string(),
                  "-extfile", ext.string()});
  ASSERT_TRUE(signed_.success) << signed_.output;
  const std::string leaf = der_of(crt, dir);
  const std::string ca = std::string(build::INTERNAL_CA_PEM);

  EXPECT_TRUE(chain_trusted_by_ca({leaf}, "server.test", ca));
  EXPECT_TRUE(chain_trusted_by_ca({leaf}, "127.0.0.9", ca));
  EXPECT_FALSE(chain_trusted_by_ca({leaf}, "other.test", ca));
  EXPECT_FALSE(chain_trusted_by_ca({leaf}, "127.0.0.1", ca));
  // An empty chain is refused, and so are bytes that are not a certificate; neither may count as
  // nothing to object to.
  EXPECT_FALSE(chain_trusted_by_ca({}, "server.test", ca));
  EXPECT_FALSE(chain_trusted_by_ca({"not a certificate"}, "server.test", ca));

  // A self-signed certificate for the right name is not enough.
  const auto self = dir / "self.crt";
  ASSERT_TRUE(
      run_command("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              (dir / "self.key").string(), "-out", self.string(), "-days", "2", "-subj",
                              "/CN=server.test", "-addext", "subjectAltName=DNS:server.test"})
          .success);
  // This overwrites leaf.der, which does no harm because the first certificate was already read
  // into a string.
  EXPECT_FALSE(chain_trusted_by_ca({der_of(self, dir)}, "server.test", ca));
}

}  // namespace
}  // namespace tavo
