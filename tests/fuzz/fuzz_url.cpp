// Fuzzes the absolute URL parser: a URL that parses has a host where its scheme needs one and a
// "/"-rooted path there, and its normalised text parses to the same URL (normalising is idempotent).
#include "app/src/core/url.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = tavo::fuzz::bytes(data, size);
  const auto url = tavo::parse_absolute_url(input);
  if (!url) {
    FUZZ_CHECK(!tavo::url_host(input).has_value());
    return 0;
  }
  FUZZ_CHECK(!url->scheme.empty());
  if (url->special()) {
    FUZZ_CHECK(url->has_authority);
    FUZZ_CHECK(!url->host.empty());
    FUZZ_CHECK(url->path.starts_with('/'));
  }
  const std::string text = url->text();
  const auto again = tavo::parse_absolute_url(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->text() == text);
  FUZZ_CHECK(again->host == url->host);
  FUZZ_CHECK(again->port == url->port);
  FUZZ_CHECK(again->path == url->path);

  const auto host = tavo::url_host(input);
  FUZZ_CHECK(host.has_value() == !url->host.empty());
  return 0;
}
