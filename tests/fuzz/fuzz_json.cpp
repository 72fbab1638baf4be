// Fuzzes the strict JSON reader: it refuses any input holding a NUL byte or opening with a byte-order
// mark, and whatever it accepts, the compact writer turns into text that it reads back as the same
// value, and that text is a fixed point of writing.
#include "common/json.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavo::fuzz::bytes(data, size);
  const auto value = tavo::json::parse_strict(text);
  if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF")) FUZZ_CHECK(!value);
  if (!value) {
    FUZZ_CHECK(!value.error().empty());
    return 0;
  }
  const std::string compact = tavo::json::write_compact(*value);
  const auto again = tavo::json::parse_strict(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(tavo::json::write_compact(*again) == compact);
  return 0;
}
