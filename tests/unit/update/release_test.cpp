// Release documents, semantic version precedence and RFC 3339 dates, as tables.
#include <gtest/gtest.h>

#include "app/src/update/release.h"

namespace tavo {
namespace {

TEST(SemVer, Precedence_FollowsTheRules) {
  struct Case {
    const char* a;
    const char* b;
    int expected;  // sign of compare(a, b)
  };
  const Case cases[] = {
      {"1.2.5", "1.2.5", 0},
      {"1.2.6", "1.2.5", 1},
      {"1.3.0", "1.2.99", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.10.0", "1.9.0", 1},
      {"1.3.0-beta", "1.3.0", -1},
      {"1.3.0-alpha", "1.3.0-beta", -1},
      {"1.3.0-alpha.1", "1.3.0-alpha", 1},
      {"1.3.0-alpha.2", "1.3.0-alpha.10", -1},
      {"1.3.0-1", "1.3.0-alpha", -1},
      {"1.3.0+build.7", "1.3.0", 0},
      {"1.2.5-rc.1", "1.2.4", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a);
    auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const int got = compare_semver(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
  }
}

TEST(SemVer, NotAVersion_IsRefused) {
  for (const char* text : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3-a..b",
                           "1.2.3-01", "1.2.x", "a.b.c", " 1.2.3", "1.2.3+", "-1.2.3", "1.2.3-é"})
    EXPECT_FALSE(parse_semver(text)) << text;
}

TEST(Rfc3339, DatesAndTimes) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"2026-12-01T10:00:00Z", true},
      {"2026-12-01t10:00:00z", true},
      {"2026-12-01T10:00:00.123Z", true},
      {"2026-12-01T10:00:00-03:00", true},
      {"2024-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},
      {"2025-02-29T00:00:00Z", false},
      {"2026-13-01T10:00:00Z", false},
      {"2026-12-01T24:00:00Z", false},
      {"2026-12-01T10:00:00", false},
      {"2026-12-01", false},
      {"2026-12-01T10:00:00.Z", false},
      {"2026-12-01T10:00:00+3:00", false},
      {"01/12/2026 10:00", false},
      {"2026-12-01T10:60:00Z", false},
      {"2026-12-01T10:00:00+24:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339(c.text), c.valid) << c.text;
}

TEST(ReleaseDocument, Reading) {
  struct Case {
    const char* name;
    const char* body;
    const char* version;  // nullptr: an error containing `error`
    const char* error;
    const char* url = "";
    const char* notes = "";
  };
  const Case cases[] = {
      {"top level",
       R"({"version":"1.3.0","notes":"n","pub_date":"2026-12-01T10:00:00Z","url":"https://u/p","signature":"c2ln"})",
       "1.3.0", "", "https://u/p", "n"},
      {"name instead of version", R"({"name":"1.3.0","url":"https://u/p","signature":"c2ln"})", "1.3.0", "",
       "https://u/p"},
      {"version wins over name",
       R"({"version":"1.3.0","name":"Varnel 9","url":"https://u/p","signature":"c2ln"})", "1.3.0", "",
       "https://u/p"},
      {"per platform",
       R"({"version":"1.3.0","platforms":{"linux-x86_64":{"url":"https://u/l","signature":"c2ln"},"windows-x86_64":{"url":"https://u/w","signature":"c2ln"}}})",
       "1.3.0", "", "https://u/l"},
      {"unknown members ignored", R"({"version":"1.3.0","url":"https://u/p","signature":"c2ln","extra":[1]})",
       "1.3.0", "", "https://u/p"},
      {"bad version text", R"({"version":"1.3","url":"https://u/p","signature":"c2ln"})", nullptr,
       "versão inválida no documento de versão: 1.3"},
      {"version not text", R"({"version":13,"url":"https://u/p","signature":"c2ln"})", nullptr,
       "\"version\" não é texto"},
      {"no version", R"({"url":"https://u/p","signature":"c2ln"})", nullptr, "sem \"version\""},
      {"bad pub_date", R"({"version":"1.3.0","pub_date":"ontem","url":"https://u/p","signature":"c2ln"})",
       nullptr, "data de publicação inválida no documento de versão: ontem"},
      {"pub_date not text", R"({"version":"1.3.0","pub_date":1,"url":"https://u/p","signature":"c2ln"})",
       nullptr, "\"pub_date\" não é texto"},
      {"no package for this platform",
       R"({"version":"1.3.0","platforms":{"windows-x86_64":{"url":"https://u/w","signature":"c2ln"}}})",
       nullptr, "não traz pacote para linux-x86_64"},
      {"no signature", R"({"version":"1.3.0","url":"https://u/p"})", nullptr, "sem \"signature\""},
      {"duplicate member", R"({"version":"1.3.0","version":"1.4.0","url":"https://u/p","signature":"c2ln"})",
       nullptr, "documento de versão inválido"},
      {"not an object", R"(["1.3.0"])", nullptr, "não é um objeto"},
      {"not JSON", "<html>", nullptr, "documento de versão inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_release(c.body, "linux-x86_64");
    if (c.version) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->version, c.version);
      EXPECT_EQ(r->url, c.url);
      EXPECT_EQ(r->notes, c.notes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(ReleaseDocument, MandatoryOnlyForTheBooleanTrue) {
  struct Case {
    const char* member;
    bool mandatory;
  };
  const Case cases[] = {{"", false},
                        {R"(,"mandatory":true)", true},
                        {R"(,"mandatory":"true")", false},
                        {R"(,"mandatory":1)", false},
                        {R"(,"mandatory":false)", false}};
  for (const auto& c : cases) {
    const std::string body =
        std::string(R"({"version":"1.3.0","url":"https://u/p","signature":"c2ln")") + c.member + "}";
    auto r = parse_release(body, "linux-x86_64");
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(release_is_mandatory(*r), c.mandatory) << body;
  }
}

}  // namespace
}  // namespace tavo
