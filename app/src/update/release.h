// The update server's release document and semantic versions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace tavo {

// MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] without leading zeros in numbers; build metadata is kept
// out of comparisons.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease{};
};

[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: negative, zero or positive; a pre-release is older than its release.
[[nodiscard]] int compare_semver(const SemVer& a, const SemVer& b);

// An RFC 3339 date-time ("2026-12-01T10:00:00Z", "2026-12-01T10:00:00.5-03:00"), ranges checked.
[[nodiscard]] bool is_rfc3339(std::string_view text);

// This build's key under "platforms" ("linux-x86_64", "windows-x86_64", ...).
[[nodiscard]] std::string_view update_platform_key();

struct Release {
  std::string version{};
  std::string notes{};
  std::string url{};
  std::string signature{};  // base64 of a minisign signature file
  json::Value document{};   // the whole document as read
};

// Reads the document strictly: version in "version" or else "name", optional "notes" and
// "pub_date" (RFC 3339), "url" and "signature" at the top level or under "platforms"[platform].
[[nodiscard]] std::expected<Release, std::string> parse_release(std::string_view body,
                                                                std::string_view platform);

// The document's "mandatory": only the boolean true counts.
[[nodiscard]] bool release_is_mandatory(const Release& release);

}  // namespace tavo
