// Release document reading, semantic version precedence and RFC 3339 date-times.
#include "app/src/update/release.h"

#include <algorithm>

#include "common/text.h"

namespace tavo {
namespace {

// Turns the JSON text of a release document into a Release for one platform, and supplies the
// version ordering and date check that go with it. parse_release uses parse_semver and is_rfc3339
// only to accept or refuse, and keeps the version as written; the package signature is carried
// along as text and not verified here. compare_semver relies on parse_semver having refused
// leading zeros, so versions should come from there. The digit test is false for empty text and
// knows ASCII digits only.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// "0" passes, but "01" does not.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  if (s.size() > 1 && s[0] == '0') return std::nullopt;  // no leading zeros
  return text::parse_uint64(s);
}

// `numeric_rule` is set for pre-release identifiers and not for build metadata: "1.0.0-01" is
// refused, while "1.0.0+01" is accepted.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  for (std::string_view id : text::split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Returns -1 when the range runs past the end or holds anything but digits, signs included. Digits
// alone can't give a negative number, so callers detect failure with a range check.
int fixed_number(std::string_view s, std::size_t pos, std::size_t len) {
  if (pos + len > s.size() || !all_digits(s.substr(pos, len))) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// `month` must be 1 to 12, as it indexes the table. 2024 and 2000 are leap years, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A string member that may be absent; any other type is an error.
std::expected<std::optional<std::string>, std::string> optional_string(const json::Value& object,
                                                                       std::string_view key) {
  auto it = object.find(key);
  // Absence is a success that holds an empty optional, so callers test twice: first for the error,
  // then for a value.
  if (it == object.end()) return std::nullopt;
  // A JSON null is not a string either, so it is an error and does not count as absent.
  if (!it->is_string())
    return std::unexpected("documento de versão inválido: \"" + std::string(key) + "\" não é texto");
  return it->get<std::string>();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata is cut off first because it may itself contain '-': "1.0.0+a-b" has no
  // pre-release. It is checked, then dropped, so it plays no part in comparisons.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  // Only the first dash separates; later ones belong to identifiers. "1.2.3-rc-1.4" gives the core
  // "1.2.3" and the identifiers "rc-1" and "4".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    has_pre = true;
    text = text.substr(0, dash);
    if (!valid_identifiers(pre, true)) return std::nullopt;
  }
  const auto core = text::split(text, '.');
  if (core.size() != 3) return std::nullopt;
  SemVer v;
  auto major = numeric_part(core[0]);
  auto minor = numeric_part(core[1]);
  auto patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (has_pre)
    for (std::string_view id : text::split(pre, '.')) v.prerelease.emplace_back(id);
  return v;
}

// Returns -1, 0 or 1 as `a` ranks below, equal to or above `b`.
int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    if (a.prerelease.empty() == b.prerelease.empty()) return 0;
    return a.prerelease.empty() ? 1 : -1;  // the release outranks its pre-releases
  }
  const std::size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    // Compared as text, without conversion, so a number of any length works: "rc.2" ranks below
    // "rc.10" because "2" is shorter than "10".
    if (xn && yn) {
      // Without leading zeros, the longer number is the larger one.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (x != y) {
      // Plain byte order, in which upper case comes before lower case: "RC" ranks below "beta".
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list wins: "alpha" ranks below "alpha.1".
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time time-offset
  if (s.size() < 20) return false;
  // The shortest accepted form, such as "2024-01-31T00:00:00Z", has 20 characters, so after the
  // length check the fixed positions up to 19 exist.
  const int year = fixed_number(s, 0, 4);
  const int month = fixed_number(s, 5, 2);
  const int day = fixed_number(s, 8, 2);
  // The month's range is tested before days_in_month is called, which keeps its table index within
  // bounds.
  if (year < 0 || s[4] != '-' || s[7] != '-' || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month))
    return false;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  const int hour = fixed_number(s, 11, 2);
  const int minute = fixed_number(s, 14, 2);
  const int second = fixed_number(s, 17, 2);
  // Second 60 is let through for leap seconds, at whatever hour and minute.
  if (hour < 0 || hour > 23 || s[13] != ':' || minute < 0 || minute > 59 || s[16] != ':' || second < 0 ||
      second > 60)
    return false;
  std::size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot needs at least one digit after it; the number of digits has no upper limit.
    if (pos == start) return false;
  }
  std::string_view offset = s.substr(pos);
  if (offset == "Z" || offset == "z") return true;
  // A numeric offset has the form "+05:30": six characters with the colon at index 3. Anything
  // left over after it changes the size and is refused.
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return false;
  const int oh = fixed_number(offset, 1, 2);
  const int om = fixed_number(offset, 4, 2);
  return oh >= 0 && oh <= 23 && om >= 0 && om <= 59;
}

// The key is a function-local static, so the returned view doesn't dangle after the call. The
// result has the form of the names under "platforms", for example "linux-x86_64".
std::string_view update_platform_key() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  static const std::string key = std::string(os) + "-aarch64";
#else
  static const std::string key = std::string(os) + "-x86_64";
#endif
  return key;
}

std::expected<Release, std::string> parse_release(std::string_view body, std::string_view platform) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected("documento de versão inválido: " + parsed.error());
  if (!parsed->is_object())
    return std::unexpected(std::string("documento de versão inválido: não é um objeto"));
  const json::Value& doc = *parsed;
  Release r;

  auto version = optional_string(doc, "version");
  if (!version) return std::unexpected(version.error());
  // "name" stands in only when "version" is absent; a "version" of the wrong type has already
  // failed above.
  if (!version->has_value()) {
    version = optional_string(doc, "name");
    if (!version) return std::unexpected(version.error());
  }
  // Bound once: each * of the expected is a new reference to the checker.
  const std::optional<std::string>& version_text = *version;
  if (!version_text) return std::unexpected(std::string("documento de versão sem \"version\""));
  if (!parse_semver(*version_text))
    return std::unexpected("versão inválida no documento de versão: " + *version_text);
  r.version = *version_text;

  auto notes = optional_string(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  r.notes = notes->value_or("");

  auto pub_date = optional_string(doc, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  // The date is only checked here; its text remains available in the stored document.
  if (const std::optional<std::string>& date = *pub_date; date && !is_rfc3339(*date))
    return std::unexpected("data de publicação inválida no documento de versão: " + *date);

  // A top-level package wins; otherwise this platform's entry.
  const json::Value* source = &doc;
  // Either member at the top level is enough to skip "platforms": a document with a top-level
  // "url" but no "signature" fails below and does not fall back to the platform's entry.
  if (!doc.contains("url") && !doc.contains("signature")) {
    auto platforms = doc.find("platforms");
    if (platforms == doc.end() || !platforms->is_object())
      return std::unexpected("o documento de versão não traz pacote para " + std::string(platform));
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object())
      return std::unexpected("o documento de versão não traz pacote para " + std::string(platform));
    // Points into `parsed`, which lives until the function returns.
    source = &*entry;
  }
  auto url = optional_string(*source, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = optional_string(*source, "signature");
  if (!signature) return std::unexpected(signature.error());
  const std::optional<std::string>& url_text = *url;
  const std::optional<std::string>& signature_text = *signature;
  // Empty text is treated as missing, so a returned Release has both a URL and a signature.
  if (!url_text || url_text->empty()) return std::unexpected(std::string("documento de versão sem \"url\""));
  if (!signature_text || signature_text->empty())
    return std::unexpected(std::string("documento de versão sem \"signature\""));
  r.url = *url_text;
  r.signature = *signature_text;
  // The whole document is kept because release_is_mandatory looks up its member there later.
  r.document = doc;
  return r;
}

// Only a JSON true counts: an absent member, or the string "true", leaves the release optional and
// raises no error.
bool release_is_mandatory(const Release& release) {
  auto it = release.document.find("mandatory");
  return it != release.document.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace tavo
