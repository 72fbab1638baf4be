// The grant table and the classification of page addresses.
#include "app/src/page/permissions.h"

#include <algorithm>
#include <array>

#include "app/src/core/url.h"
#include "tavo/build_config.h"

namespace tavo {
namespace {

// A company pattern: https, default port, this host, a path starting with this prefix.
bool matches(const Url& url, std::string_view host, std::string_view path_prefix) {
  // The host must be equal, so a subdomain does not match, and an address with a port or user
  // information is refused.
  return url.scheme == "https" && !url.port && url.userinfo.empty() && url.host == host &&
         url.path.starts_with(path_prefix);
}

// An empty host means there is no usable cloud address; callers test for that before comparing.
struct CloudPattern {
  std::string host;
  std::string path_prefix;
};

CloudPattern cloud_pattern() {
  auto cloud = parse_absolute_url(build::CLOUD_URL);
  if (!cloud || cloud->scheme != "https") return {};
  std::string prefix = cloud->path;
  while (prefix.ends_with('/')) prefix.pop_back();
  // The prefix ends in exactly one slash, so that it matches whole path segments: "/app" and
  // "/app//" both give "/app/", which accepts "/app/x" but not "/application". A bare "/" gives
  // "/".
  return {cloud->host, prefix + "/"};
}

constexpr std::string_view kMain[] = {MAIN_LABEL};
constexpr std::string_view kToasts[] = {TOAST_CALL_LABEL, TOAST_MSG_LABEL};

// "Everywhere" means Local and Company pages, as has_permission turns Foreign away first. Entries
// use the hyphenated form that allow_permission builds; one with an underscore would never match a
// command.
constexpr std::string_view kMainEverywhere[] = {
    "allow-get-state",
    "allow-retry-now",
    "allow-open-system",
    "allow-open-external",
    "allow-front-log",
    "allow-set-autostart",
    "allow-autostart-enabled",
    "allow-page-alive",
    "allow-prepare-enrollment",
    "allow-store-enrollment",
    "allow-forget-device",
    "allow-run-diagnostics",
    "allow-fix-install-ca",
    "allow-update-check",
    "allow-update-install",
    "allow-restart-app",
    "allow-notify",
    "allow-incoming-call",
    "allow-incoming-end",
    "allow-toast-action-result",
    CORE_DEFAULT_PERMISSION,
};

// The shell's own facilities, for the packaged page only.
constexpr std::string_view kMainLocal[] = {
    "autostart:allow-enable",
    "autostart:allow-disable",
    "autostart:allow-is-enabled",
    "updater:allow-check",
    "updater:allow-download",
    "updater:allow-install",
    "updater:allow-download-and-install",
    "core:window:allow-show",
    "core:window:allow-hide",
    "core:window:allow-set-focus",
    "core:window:allow-unminimize",
};

// The core set is not in this list, so may_listen is false for the toast windows.
constexpr std::string_view kToastLocal[] = {
    "allow-front-log",         "allow-toast-action",  "allow-toast-close",
    "allow-toast-interaction", "allow-toast-present", "allow-toast-ready",
};

// Columns are windows, local_only and permissions. Rows add up: the main window has the first two
// lists on a packaged page and only the first on a company page, while a toast window showing a
// company page has nothing.
constexpr std::array<Grant, 3> kGrants = {{
    {kMain, false, kMainEverywhere},
    {kMain, true, kMainLocal},
    {kToasts, true, kToastLocal},
}};

bool contains(std::span<const std::string_view> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

PageKind classify_page(std::string_view address) {
  const auto url = parse_absolute_url(address);
  if (!url) return PageKind::Foreign;
  if (url->scheme == "qrc" && url->host.empty() && url->path.starts_with("/ui/")) return PageKind::Local;
  // Built once, on the first call that gets this far, since the address is fixed at build time.
  static const CloudPattern cloud = cloud_pattern();
  if (matches(*url, build::SERVER_HOST, "/") || matches(*url, build::SERVER_IP, "/") ||
      matches(*url, build::INTRANET_HOST, "/") ||
      (!cloud.host.empty() && matches(*url, cloud.host, cloud.path_prefix)))
    return PageKind::Company;
  return PageKind::Foreign;
}

// Compares hosts only and ignores any path, which lets route_link pass the rest of a blob:
// address, with its trailing identifier. For the cloud host this accepts more than classify_page,
// which also requires the path prefix.
bool is_company_origin(std::string_view origin) {
  const auto url = parse_absolute_url(origin);
  if (!url || url->scheme != "https" || url->port || !url->userinfo.empty()) return false;
  static const CloudPattern cloud = cloud_pattern();
  return url->host == build::SERVER_HOST || url->host == build::SERVER_IP ||
         url->host == build::INTRANET_HOST || (!cloud.host.empty() && url->host == cloud.host);
}

// toast_close gives "allow-toast-close", and so would "toast-close"; the dispatcher therefore
// matches the exact name in the command table before it asks for the grant.
std::string allow_permission(std::string_view command) {
  std::string id = "allow-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

std::span<const Grant> grant_table() { return kGrants; }

bool has_permission(std::string_view window_label, PageKind page, std::string_view permission) {
  if (page == PageKind::Foreign) return false;
  return std::any_of(kGrants.begin(), kGrants.end(), [&](const Grant& g) {
    // One row has to satisfy all three conditions; a window from one row and a permission from
    // another do not combine.
    return contains(g.windows, window_label) && (page == PageKind::Local || !g.local_only) &&
           contains(g.permissions, permission);
  });
}

bool may_call(std::string_view window_label, PageKind page, std::string_view command) {
  return has_permission(window_label, page, allow_permission(command));
}

bool may_listen(std::string_view window_label, PageKind page) {
  return has_permission(window_label, page, CORE_DEFAULT_PERMISSION);
}

}  // namespace tavo
