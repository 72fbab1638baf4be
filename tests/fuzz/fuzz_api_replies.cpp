// Fuzzes the readers of the server's replies: the device configuration (also as the vault keeps
// it), the configuration reply and the heartbeat reply. A configuration that reads writes back to
// text that reads as the same configuration, since the vault stores it that way.
#include "app/src/connection/api.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavo::fuzz::bytes(data, size);

  if (const auto config = tavo::parse_device_config(text)) {
    const std::string stored = tavo::write_device_config(*config);
    const auto again = tavo::parse_device_config(stored);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *config);
  } else {
    FUZZ_CHECK(!config.error().empty());
  }

  if (const auto reply = tavo::parse_config_reply(text)) {
    const auto again = tavo::parse_device_config(tavo::write_device_config(reply->config));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == reply->config);
  } else {
    FUZZ_CHECK(!reply.error().empty());
  }

  if (const auto heartbeat = tavo::parse_heartbeat_reply(text); !heartbeat) {
    FUZZ_CHECK(!heartbeat.error().empty());
  }
  return 0;
}
