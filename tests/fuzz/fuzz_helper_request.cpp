// Fuzzes the helper's reading of a request line (and the client's reading of a reply line): a line
// holding a NUL byte is refused, and a line that decodes encodes to one line that decodes to the
// same message.
#include "common/helper_protocol.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = tavo::fuzz::bytes(data, size);

  const bool has_nul = line.find('\0') != std::string_view::npos;
  if (const auto request = tavo::decode_request(line)) {
    FUZZ_CHECK(!has_nul);
    if (request->kind != tavo::RequestKind::TunnelUp) FUZZ_CHECK(request->config.empty());
    const std::string encoded = tavo::encode_request(*request);
    FUZZ_CHECK(encoded.ends_with('\n'));
    FUZZ_CHECK(encoded.find('\n') == encoded.size() - 1);
    const auto again = tavo::decode_request(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *request);
  }

  if (const auto response = tavo::decode_response(line)) {
    FUZZ_CHECK(!has_nul);
    const std::string encoded = tavo::encode_response(*response);
    FUZZ_CHECK(encoded.find('\n') == encoded.size() - 1);
    const auto again = tavo::decode_response(encoded);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *response);
  }
  return 0;
}
