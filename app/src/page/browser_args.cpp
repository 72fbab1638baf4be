// browser_args and its splitting into command-line switches.
#include "app/src/page/browser_args.h"

namespace tavo {

// Builds one switch string from the policy's host and address, and cuts such a string into
// separate switches, where double quotes keep the spaces of the resolver rule together.
std::string browser_args(const Policy& policy) {
  const std::string& h = policy.server_host;
  const std::string& i = policy.server_ip;
  return "--host-resolver-rules=\"MAP " + h + " " + i + "\" --proxy-bypass-list=\"" + h + ";" + i +
         "\" --disable-background-timer-throttling --disable-renderer-backgrounding"
         " --disable-backgrounding-occluded-windows"
         " --autoplay-policy=no-user-gesture-required"
         " --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection";
}

std::vector<std::string> split_browser_args(std::string_view args) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  bool have = false;
  for (char c : args) {
    if (c == '"') {
      quoted = !quoted;
      // Quotes are dropped but mark a switch as begun, so "" yields an empty entry.
      have = true;
    } else if (c == ' ' && !quoted) {
      if (have) out.push_back(std::move(current));
      // A moved-from string has no set content, so it is emptied before reuse.
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  if (have) out.push_back(std::move(current));
  return out;
}

}  // namespace tavo
