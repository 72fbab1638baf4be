// Fuzzes the reading of policy.json and settings.json as the client reads the files' bytes. The
// policy is all or nothing: either the complete defaults, or every member the document holds with
// its value and the defaults for the rest.
#include "app/src/core/policy.h"
#include "common/json.h"
#include "common/text.h"
#include "tests/fuzz/check.h"

namespace {

template <typename T>
bool field_matches(const tavo::json::Value& doc, const char* key, const T& field, const T& fallback) {
  const auto it = doc.find(key);
  if (it == doc.end()) return field == fallback;
  return it->template get<T>() == field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavo::fuzz::bytes(data, size);
  // The file reader hands over only UTF-8 text.
  if (!tavo::text::is_valid_utf8(text)) return 0;

  const tavo::Policy defaults = tavo::Policy::defaults();
  const tavo::Policy policy = tavo::parse_policy(text);
  const auto settings = tavo::parse_settings(text);

  const auto doc = tavo::json::parse_strict(text);
  if (!doc || !doc->is_object()) {
    FUZZ_CHECK(policy == defaults);
    FUZZ_CHECK(!settings.has_value());
    return 0;
  }
  if (policy != defaults) {
    FUZZ_CHECK(field_matches(*doc, "server_host", policy.server_host, defaults.server_host));
    FUZZ_CHECK(field_matches(*doc, "server_ip", policy.server_ip, defaults.server_ip));
    FUZZ_CHECK(field_matches(*doc, "enable_tunnel", policy.enable_tunnel, defaults.enable_tunnel));
    FUZZ_CHECK(field_matches(*doc, "enable_cloud", policy.enable_cloud, defaults.enable_cloud));
    FUZZ_CHECK(field_matches(*doc, "cloud_url", policy.cloud_url, defaults.cloud_url));
    FUZZ_CHECK(field_matches(*doc, "autostart", policy.autostart, defaults.autostart));
    FUZZ_CHECK(field_matches(*doc, "lock_autostart", policy.lock_autostart, defaults.lock_autostart));
  }
  if (settings)
    FUZZ_CHECK(doc->contains("autostart") && (*doc)["autostart"].is_boolean() &&
               (*doc)["autostart"].get<bool>() == *settings);
  return 0;
}
