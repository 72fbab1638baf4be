// open_external: the address checks and the start of a real outside program.
#include "app/src/page/external_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

// Checks which links may leave the application and in what form, then starts one for real. The
// first test feeds a table to external_link_target; the second puts two small scripts on PATH,
// calls open_external and waits for the file in which the started script notes its name and
// arguments.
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
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *r : r.error(), c.out) << c.in;
  }
}

// A stand-in browser on PATH records how it was started.
TEST(ExternalLinkTest, StartsTheFirstBrowserFoundOnPath) {
  test::TempDir dir;
  test::ScopedEnv env;
  const auto record = dir / "called";
  for (std::string name : {"chromium", "xdg-open"}) {
    test::write_file(dir / name, "#!/bin/sh\necho \"" + name + " $*\" > '" + record.string() + "'\n");
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
  // Replaces PATH instead of extending it, so no installed browser can be picked. The scripts
  // still run because they name their shell by full path and echo is built into it.
  env.set("PATH", dir.path().string());
  ASSERT_TRUE(open_external("HTTPS://Example.com/x?y=1 2"));
  // The script runs in its own process, so the test polls for its file, at most 200 × 10 ms = 2 s.
  for (int i = 0; i < 200 && !std::filesystem::exists(record); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The shell creates the file before echo fills it, so existing is not enough; this waits up to
  // one more second for content.
  for (int i = 0; i < 100 && test::read_file(record).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(test::read_file(record), "chromium https://example.com/x?y=1%202\n");

  env.set("PATH", (dir / "nothing").string());
  auto missing = open_external("https://example.com/");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("não foi possível abrir o navegador: ")) << missing.error();
}

}  // namespace
}  // namespace tavo
