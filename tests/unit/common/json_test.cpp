// Strict JSON reading and compact writing.
#include "common/json.h"

#include <gtest/gtest.h>

namespace tavo::json {
namespace {

// One row of the parsing table. name becomes the suffix of the generated test's name, so it must
// be unique and hold only letters, digits and underscores.
struct ParseCase {
  const char* name;
  // A std::string rather than a C string, because some rows carry NUL bytes in the middle or at
  // the end and their length must survive.
  std::string text;
  bool valid;
};

class ParseStrictTest : public ::testing::TestWithParam<ParseCase> {};

// A rejected text must also come with a non-empty error, so a bare failure without a reason does
// not pass.
TEST_P(ParseStrictTest, AcceptsOnlyOneCleanValue) {
  const auto& c = GetParam();
  auto r = parse_strict(c.text);
  EXPECT_EQ(r.has_value(), c.valid) << c.text;
  if (!r) {
    EXPECT_FALSE(r.error().empty());
  }
}

// Rows with NUL bytes give their length explicitly, as a plain literal would end at the first NUL.
// The object {"a":1} takes 7 bytes, so one NUL after it makes 8, and "garbage" behind that makes
// 15. Change the count together with the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseStrictTest,
    ::testing::Values(ParseCase{"object", R"({"a":1})", true},
                      ParseCase{"surrounding_whitespace", " \t\r\n{\"a\":1}\n \t", true},
                      ParseCase{"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}", false},
                      ParseCase{"bom_after_space", " \xEF\xBB\xBF{}", false},
                      ParseCase{"duplicate_member", R"({"a":1,"a":2})", false},
                      ParseCase{"duplicate_in_nested", R"({"x":{"b":true,"b":true}})", false},
                      ParseCase{"same_name_in_siblings", R"({"x":{"b":1},"y":{"b":2}})", true},
                      ParseCase{"trailing_text", R"({"a":1} x)", false},
                      ParseCase{"second_value", R"({"a":1}{})", false},
                      ParseCase{"nul_then_garbage", std::string("{\"a\":1}\0garbage", 15), false},
                      ParseCase{"trailing_nul", std::string("{\"a\":1}\0", 8), false},
                      ParseCase{"nul_before_value", std::string(" \0{}", 4), false},
                      ParseCase{"only_nul", std::string(1, '\0'), false}, ParseCase{"empty", "", false},
                      ParseCase{"only_spaces", "    ", false},
                      ParseCase{"form_feed_is_not_json_space", "\f{}", false},
                      ParseCase{"comment", "{} // c", false},
                      ParseCase{"invalid_utf8_in_string", "{\"a\":\"\xC3\"}", false},
                      ParseCase{"array_root", "[1,2]", true}, ParseCase{"scalar_root", "true", true}),
    [](const auto& p) { return p.param.name; });

TEST(ObjectReaderTest, ReadsKnownMembersAndIgnoresOthers) {
  auto v = parse_strict(R"({"flag":false,"comment":"x","name":"Ana","n":7})");
  ASSERT_TRUE(v);
  // The starting values differ from the ones in the text (true against false, 0 against 7), so a
  // read that silently did nothing would be noticed.
  bool flag = true;
  std::string name;
  std::uint64_t n = 0;
  std::string absent = "kept";
  ObjectReader r(*v);
  r.optional("flag", flag);
  r.optional("name", name);
  r.optional("n", n);
  r.optional("absent", absent);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(flag);
  EXPECT_EQ(name, "Ana");
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(absent, "kept");
}

// A string, a number and null are all refused for a bool: optional accepts a missing member, but
// not one that is null.
TEST(ObjectReaderTest, WrongTypesAreErrors) {
  struct Case {
    const char* text;
    const char* key;
  } cases[] = {{R"({"k":"true"})", "k"}, {R"({"k":1})", "k"}, {R"({"k":null})", "k"}};
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v);
    bool b = false;
    ObjectReader r(*v);
    r.optional(c.key, b);
    EXPECT_FALSE(r.ok()) << c.text;
  }
  // Each number fails for a different reason: -1 has a sign, 1.5 has a fraction, and 4294967296 is
  // 2^32, one past the largest 32-bit value. A fresh reader per member ties each failure to a
  // single read.
  auto v = parse_strict(R"({"n":-1,"f":1.5,"big":4294967296})");
  ASSERT_TRUE(v);
  std::uint64_t n = 0;
  std::uint32_t big = 0;
  {
    ObjectReader r(*v);
    r.optional("n", n);
    EXPECT_FALSE(r.ok());
  }
  {
    ObjectReader r(*v);
    r.optional("f", n);
    EXPECT_FALSE(r.ok());
  }
  {
    ObjectReader r(*v);
    r.optional("big", big);
    EXPECT_FALSE(r.ok());
  }
}

TEST(ObjectReaderTest, RequiredAndNullable) {
  auto v = parse_strict(R"({"a":null,"b":true})");
  ASSERT_TRUE(v);
  // Both targets start opposite to what is expected: a holds a value that null must clear, and b
  // is empty and must be filled.
  std::optional<bool> a = true, b;
  ObjectReader r(*v);
  r.nullable("a", a);
  r.nullable("b", b);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(a.has_value());
  EXPECT_EQ(b, true);
  std::string missing;
  r.required("missing", missing);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("missing"), std::string::npos);
}

TEST(ObjectReaderTest, UnsignedFieldsTakeNonNegativeIntegersBuiltInCode) {
  // Values built in code hold signed integers; text parsing gives unsigned ones. Both must read.
  Value v = {{"built", 1420}, {"negative", -1}, {"big", 70000}};
  std::uint16_t built = 0, negative = 0, big = 0;
  std::uint64_t wide = 0;
  ObjectReader ok_reader(v);
  ok_reader.optional("built", built);
  ok_reader.optional("built", wide);
  EXPECT_TRUE(ok_reader.ok()) << ok_reader.error();
  EXPECT_EQ(built, 1420);
  EXPECT_EQ(wide, 1420u);
  for (const char* key : {"negative", "big"}) {
    ObjectReader r(v);
    // The comparison goes through std::string to compare characters, not pointers. 70000 does not
    // fit in 16 bits, whose largest value is 65535.
    r.optional(key, key == std::string("big") ? big : negative);
    EXPECT_FALSE(r.ok()) << key;
  }
}

// An array is valid JSON, so parsing succeeds. The reader must already report the error after
// construction, before any member is asked for.
TEST(ObjectReaderTest, NonObjectIsAnError) {
  auto v = parse_strict("[1]");
  ASSERT_TRUE(v);
  ObjectReader r(*v);
  EXPECT_FALSE(r.ok());
}

TEST(WriteCompactTest, KeepsOrderAccentsAndEscapesControls) {
  Value v = Value::object();
  // "z" is inserted before "a", so output sorted by name would fail the comparison.
  v["z"] = "Túnel ativado";
  v["a"] = "linha1\nlinha2\t\"q\"\\\x01";
  v["n"] = nullptr;
  EXPECT_EQ(write_compact(v),
            "{\"z\":\"Túnel ativado\",\"a\":\"linha1\\nlinha2\\t\\\"q\\\"\\\\\\u0001\",\"n\":null}");
}

TEST(WriteCompactTest, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split because a hex escape takes in every hex digit that follows: "\xFFb" would
  // be read as one escape, not as two bytes.
  Value v = std::string(
      "a\xFF"
      "b");
  EXPECT_EQ(write_compact(v),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

}  // namespace
}  // namespace tavo::json
