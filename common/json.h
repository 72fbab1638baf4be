// Strict JSON reading (duplicate members, exact types, nothing around the value) and compact writing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavo::json {

// Members keep the order in which they were read or inserted.
using Value = nlohmann::ordered_json;

// Parses exactly one JSON value from the whole of `text`. Only JSON whitespace may stand before
// and after it (a UTF-8 byte-order mark or a NUL byte is refused); a member named twice in one
// object makes the input invalid.
// The error is a one-line reason.
[[nodiscard]] std::expected<Value, std::string> parse_strict(std::string_view text);

// Compact UTF-8: no whitespace between tokens, control characters escaped, other characters as
// they are. Invalid UTF-8 inside strings is replaced by U+FFFD instead of failing.
[[nodiscard]] std::string write_compact(const Value& value);

// Reads the members of one object into typed fields. Absent members leave the field as it is;
// a member of the wrong type records an error. Unknown members are ignored.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& value);

  void optional(std::string_view key, bool& out);
  void optional(std::string_view key, std::string& out);
  void optional(std::string_view key, std::uint64_t& out);
  void optional(std::string_view key, std::uint32_t& out);
  void optional(std::string_view key, std::uint16_t& out);
  void optional(std::string_view key, std::int64_t& out);
  void optional(std::string_view key, double& out);
  // Null or absent give none.
  void nullable(std::string_view key, std::optional<bool>& out);
  void nullable(std::string_view key, std::optional<std::string>& out);
  void nullable(std::string_view key, std::optional<Value>& out);

  template <typename T>
  void required(std::string_view key, T& out) {
    if (!ok_) return;
    if (!has(key)) {
      fail("membro ausente: " + std::string(key));
      return;
    }
    optional(key, out);
  }

  [[nodiscard]] bool has(std::string_view key) const;
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::expected<void, std::string> result() const;

 private:
  const Value* find(std::string_view key) const;
  void fail(std::string message);
  template <typename T, typename Check>
  void read_number(std::string_view key, T& out, Check in_range);

  const Value* object_ = nullptr;
  bool ok_ = true;
  std::string error_;
};

}  // namespace tavo::json
