// open_external: the address checks and the start of a real outside program.
#include "app/src/page/external_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/src/core/url.h"
#include "tavo/build_config.h"
#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

// Checks how an address is cleaned and judged, how a browser is started with it, and where a
// clicked link is sent. The first and last tests compare tables of addresses with expected results
// and start nothing. The middle one runs a small script in place of a browser and waits for the
// file that script writes, because open_external returns without waiting for the program.
TEST(ExternalLinkTest, Targets) {
  struct Case {
    std::string_view in;
    std::string out;  // the address, or the error text
    bool ok;
  } cases[] = {
      {"https://example.com/a b", "https://example.com/a%20b", true},
      {"HTTP://Example.com", "http://example.com/", true},
      {"mailto:x@example.com", "só links http(s) podem ser abertos", false},
      {"ftp://example.com/", "só links http(s) podem ser abertos", false},
      {"javascript:alert(1)", "só links http(s) podem ser abertos", false},
      {"", "endereço inválido", false},
      {"/relative", "endereço inválido", false},
      {"https://", "endereço inválido", false},
  };
  for (const auto& c : cases) {
    auto r = external_link_target(c.in);
    // Must be an ASSERT: the next line reads either the value or the error, and reading the one
    // that is not there is undefined.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error(), c.out) << c.in;
  }
}

// A stand-in browser on PATH records how it was started.
TEST(ExternalLinkTest, StartsTheFirstBrowserFoundOnPath) {
  test::TempDir dir;
  test::ScopedEnv env;
  const auto record = dir / "called";
  // Both programs are present, so the test also shows that chromium is preferred to xdg-open.
  for (std::string name : {"chromium", "xdg-open"}) {
    // The script writes its own name and its arguments to the record file, which shows both who
    // was started and with what address.
    test::write_file(dir / name, "#!/bin/sh\necho \"" + name + " $*\" > '" + record.string() + "'\n");
    // The file needs the execute permission before it can be started as a program.
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
  // PATH holds only the temporary folder, so no browser installed on the machine can be started.
  // The script still works, as it names /bin/sh in full.
  env.set("PATH", dir.path().string());
  ASSERT_TRUE(open_external("HTTPS://Example.com/x?y=1 2"));
  // Waits up to two seconds, in steps of 10 ms, for the started program to create its record.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shell creates the file before echo writes to it, so an existing record can still be empty.
  // This waits up to one more second for the text.
  for (int i = 0; i < 100 && test::read_file(record).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The program receives the cleaned address: scheme and host in lower case and the space as %20.
  EXPECT_EQ(test::read_file(record), "chromium https://example.com/x?y=1%202\n");

  // The folder does not exist, so no candidate can be found and the call must report an error.
  env.set("PATH", (dir / "nothing").string());
  auto missing = open_external("https://example.com/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("não foi possível abrir o navegador: ")) << missing.error();
}

// Links and new windows of pages: inside for the company's addresses and the packaged pages, the
// browser for other web addresses, the desktop's handler for mailto: and tel:, nothing else.
TEST(ExternalLinkTest, RoutesLinksByAddress) {
  // The addresses come from the build's own configuration, so the table holds for whatever server
  // and cloud address the build uses.
  const std::string server = "https://" + std::string(build::SERVER_HOST);
  const std::string cloud = std::string(build::CLOUD_URL);
  const std::string cloud_host = "https://" + *url_host(cloud);
  struct Case {
    std::string in;
    // A blob: address is judged by the origin inside it, but a foreign one is refused and not
    // passed to the browser. Packaged pages are no blanket pass either: qrc:/ui/ stays inside
    // while qrc:/shell/ is refused.
    LinkTarget target;
    std::string address;
  } cases[] = {
      {server + "/chat?x=1", LinkTarget::Client, server + "/chat?x=1"},
      {cloud + "/", LinkTarget::Client, cloud + "/"},
      {"qrc:/ui/index.html", LinkTarget::Client, "qrc:/ui/index.html"},
      // The cloud host outside the cloud copy's path, another port, http: another site.
      {cloud_host + "/outra", LinkTarget::Browser, cloud_host + "/outra"},
      {server + ":8443/", LinkTarget::Browser, server + ":8443/"},
      {"http://" + std::string(build::SERVER_HOST) + "/", LinkTarget::Browser,
       "http://" + std::string(build::SERVER_HOST) + "/"},
      {"HTTPS://Example.ORG/a b", LinkTarget::Browser, "https://example.org/a%20b"},
      {"mailto:alguem@example.com", LinkTarget::Handler, "mailto:alguem@example.com"},
      {"TEL:+5511", LinkTarget::Handler, "tel:+5511"},
      {"javascript:alert(1)", LinkTarget::Refused, ""},
      {"file:///etc/passwd", LinkTarget::Refused, ""},
      {"qrc:/shell/bridge.js", LinkTarget::Refused, ""},
      {"about:blank", LinkTarget::Refused, ""},
      {"blob:" + server + "/0f1e", LinkTarget::Client, "blob:" + server + "/0f1e"},
      {"blob:https://example.org/0f1e", LinkTarget::Refused, ""},
      {"tavo-teste:abrir", LinkTarget::Refused, ""},
      {"relativo", LinkTarget::Refused, ""},
  };
  for (const auto& c : cases) {
    const LinkRoute r = route_link(c.in);
    EXPECT_EQ(r.target, c.target) << c.in;
    // A refused link carries an empty address; the others carry the cleaned one, so "TEL:+5511"
    // comes back as "tel:+5511".
    EXPECT_EQ(r.address, c.address) << c.in;
  }
}

}  // namespace
}  // namespace tavo
