// config/policy.schema.json held to the policy.json parser: the same members with the same types.
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/core/policy.h"
#include "common/json.h"
#include "tests/support/scoped_env.h"

namespace tavo {
namespace {

json::Value read_schema() {
  std::ifstream in(TAVO_POLICY_SCHEMA, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::parse_strict(text);
  if (!doc) {
    ADD_FAILURE() << TAVO_POLICY_SCHEMA << ": " << doc.error();
    return json::Value::object();
  }
  return *doc;
}

// Values of every JSON type; those not of a member's declared type must be refused.
const std::vector<std::pair<std::string, json::Value>>& values_of_each_type() {
  static const std::vector<std::pair<std::string, json::Value>> values = {
      {"null", nullptr},
      {"boolean", true},
      {"boolean", false},
      {"integer", 7},
      {"number", 1.5},
      {"string", "texto"},
      {"array", json::Value::array({"a"})},
      {"object", json::Value::object({{"a", 1}})},
  };
  return values;
}

class PolicySchemaTest : public ::testing::Test {
 protected:
  // Through the file loader, as the client reads data_dir()/policy.json.
  Policy load(const json::Value& doc) {
    test::write_file(dir_ / "policy.json", json::write_compact(doc));
    return load_policy_from(dir_ / "policy.json");
  }

  const json::Value& properties() const { return schema_.at("properties"); }
  static std::string type_of(const json::Value& property) { return property.value("type", std::string()); }

  // A value of the member's declared type that is not its default.
  static json::Value non_default(const json::Value& property) {
    if (type_of(property) == "boolean") return !property.value("default", true);
    return "schema-check.invalid";
  }

  // Every member set to a value of its type other than its default.
  json::Value all_changed() const {
    json::Value doc = json::Value::object();
    for (const auto& [key, property] : properties().items()) doc[key] = non_default(property);
    return doc;
  }

  const json::Value schema_ = read_schema();
  test::TempDir dir_;
};

TEST_F(PolicySchemaTest, Schema_IsADraft202012ObjectWhoseUnknownMembersAreAllowed) {
  EXPECT_EQ(schema_.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema_.value("type", ""), "object");
  ASSERT_TRUE(schema_.contains("properties") && schema_.at("properties").is_object());
  // The parser ignores members it does not know, so the schema must not refuse them.
  EXPECT_EQ(schema_.value("additionalProperties", json::Value()), json::Value(true));
}

TEST_F(PolicySchemaTest, SchemaAndParser_NameTheSameMembersWithTheSameTypes) {
  std::map<std::string, std::string> in_schema;
  for (const auto& [key, property] : properties().items()) {
    EXPECT_TRUE(property.contains("description")) << key;
    in_schema[key] = type_of(property);
  }
  std::map<std::string, std::string> read_by_parser;
  for (const PolicyKeyForTest& k : policy_keys_for_test())
    read_by_parser[std::string(k.key)] = std::string(k.json_type);
  EXPECT_EQ(in_schema, read_by_parser);
}

TEST_F(PolicySchemaTest, EachMember_OfItsDeclaredType_SetsAFieldOfItsOwn) {
  std::vector<Policy> seen;
  for (const auto& [key, property] : properties().items()) {
    SCOPED_TRACE(key);
    const Policy changed = load({{key, non_default(property)}});
    EXPECT_NE(changed, Policy::defaults());
    for (const Policy& other : seen) EXPECT_NE(changed, other);  // no two members share a field
    seen.push_back(changed);
    // A boolean's declared default is the parser's.
    if (type_of(property) == "boolean") {
      ASSERT_TRUE(property.contains("default"));
      EXPECT_EQ(load({{key, property.at("default")}}), Policy::defaults());
    }
  }
  EXPECT_NE(load(all_changed()), Policy::defaults());
}

TEST_F(PolicySchemaTest, EachMember_OfAnotherType_GivesTheCompleteDefaults) {
  for (const auto& [key, property] : properties().items()) {
    for (const auto& [type, value] : values_of_each_type()) {
      if (type == type_of(property)) continue;
      SCOPED_TRACE(key + " = " + json::write_compact(value));
      EXPECT_EQ(load({{key, value}}), Policy::defaults());
      // The whole file is refused, the well-typed members with it.
      json::Value doc = all_changed();
      doc[key] = value;
      EXPECT_EQ(load(doc), Policy::defaults());
    }
  }
}

TEST_F(PolicySchemaTest, MembersNotInTheSchema_AreIgnored) {
  const Policy expected = load(all_changed());
  json::Value doc = all_changed();
  std::set<std::string> unknown = {"comentario", "versao", "SERVER_HOST", "server_host ", "enableTunnel"};
  for (const std::string& key : unknown) {
    ASSERT_FALSE(properties().contains(key)) << key;
    doc[key] = json::Value::array({false, "x"});
  }
  EXPECT_EQ(load(doc), expected);
  EXPECT_EQ(load({{"comentario", "definido pela TI"}}), Policy::defaults());
}

}  // namespace
}  // namespace tavo
