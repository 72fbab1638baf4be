// Fuzzes the helper's tunnel configuration check. Beyond not crashing: whatever it accepts, read
// the way wg-quick and wg read it (comments cut at "#", white space trimmed or dropped, wg's keys
// in any case), holds only the keys the company's tunnel needs, routes only the allowed routes and
// has its address in the tunnel network.
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "helper/src/tunnel.h"
#include "tests/fuzz/check.h"

namespace {

using tavo::helper::TunnelRules;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(std::move(line));
      line.clear();
    } else if (c != '\0') {  // bash's read drops NUL bytes
      line += c;
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

bool c_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// wg's reading of one line: the comment cut, every white space character dropped.
std::string wg_line(std::string_view line) {
  line = line.substr(0, line.find('#'));
  std::string out;
  for (const char c : line)
    if (!c_space(c)) out += c;
  return out;
}

void check_accepted(std::string_view text, const TunnelRules& rules) {
  const std::set<std::string> interface_keys = {"privatekey", "address", "mtu"};
  const std::set<std::string> peer_keys = {"publickey", "presharedkey", "allowedips", "endpoint",
                                           "persistentkeepalive"};
  std::string section;
  for (const auto& raw : lines_of(text)) {
    const std::string line = wg_line(raw);
    if (line.empty()) continue;
    if (line.starts_with('[')) {
      FUZZ_CHECK(line == "[Interface]" || line == "[Peer]");
      section = line;
      continue;
    }
    const auto eq = line.find('=');
    FUZZ_CHECK(eq != std::string::npos && eq > 0);
    const std::string key = lower(line.substr(0, eq));
    const std::string value = line.substr(eq + 1);
    FUZZ_CHECK(!section.empty());
    FUZZ_CHECK((section == "[Interface]" ? interface_keys : peer_keys).contains(key));
    if (key == "allowedips") {
      std::string_view rest = value;
      while (true) {
        const auto comma = rest.find(',');
        const auto route = rest.substr(0, comma);
        FUZZ_CHECK(std::ranges::find(rules.allowed_routes, route) != rules.allowed_routes.end());
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    if (key == "address") {
      FUZZ_CHECK(value.starts_with(std::string(rules.network_prefix()) + "."));
      FUZZ_CHECK(value.ends_with("/32"));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavo::fuzz::bytes(data, size);
  const TunnelRules rules;
  const auto refusal = tavo::helper::validate_tunnel_config(text, rules);
  if (refusal) {
    FUZZ_CHECK(!refusal->empty());
    return 0;
  }
  FUZZ_CHECK(text.size() <= tavo::helper::TUNNEL_CONFIG_MAX_BYTES);
  check_accepted(text, rules);
  return 0;
}
