// A small URL parser following the browser's rules for the parts the client relies on.
#include "app/src/core/url.h"

#include <array>
#include <charconv>
#include <vector>

#include "common/text.h"

namespace tavo {
namespace {

// Parses an absolute URL into parts, writes it back as text and extracts hosts for comparison.
// parse_absolute_url trims the input, reads the scheme, cuts fragment and query off the end, then
// follows one of three routes: special schemes, which require a host; other schemes with "//"; and
// the rest, with no authority. Parts are stored already encoded and normalised, so Url::text only
// joins them. Failure is an empty optional, never a partly filled Url.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes are exactly those with a default port, so adding one to default_port also
// changes how its slashes, host and query are parsed.
bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo, Opaque };

// The sets nest: Path and SpecialQuery extend Query, and Userinfo extends Path, so a character
// added to Query reaches all of them. '%' is in none, which keeps existing escapes as they are:
// "%20" does not become "%2520".
bool must_encode(unsigned char c, Set set) {
  if (c < 0x20 || c >= 0x7f) return true;
  switch (set) {
    case Set::Opaque:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return must_encode(c, Set::Query) || c == '\'';
    case Set::Path:
      return must_encode(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return must_encode(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

std::string encode(std::string_view in, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    // The unsigned type matters for the shift below: byte 0xC3 gives digits 12 and 3, so "%C3",
    // where a signed char would give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// "user:password": each side encoded on its own.
std::string encode_userinfo(std::string_view raw) {
  // Splits at the first colon; later ones belong to the password and are encoded, so "a:b:c"
  // becomes "a:b%3Ac".
  const auto colon = raw.find(':');
  if (colon == raw.npos) return encode(raw, Set::Userinfo);
  return encode(raw.substr(0, colon), Set::Userinfo) + ":" + encode(raw.substr(colon + 1), Set::Userinfo);
}

std::string percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so "100%" comes back
    // unchanged.
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      int v = 0;
      std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_dot(std::string_view seg) { return seg == "." || seg == "%2e" || seg == "%2E"; }

bool is_dot_dot(std::string_view seg) {
  // The shortest form is "..", the longest "%2e%2e"; other lengths skip the lowercase copy.
  if (seg.size() < 2 || seg.size() > 6) return false;
  std::string lower = text::ascii_lower(seg);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Splits a "/"-rooted path into segments and resolves "." and "..".
std::string normalise_path(std::string_view raw) {
  std::vector<std::string> segments;
  if (raw.empty()) return "/";
  std::size_t start = raw.front() == '/' ? 1 : 0;
  while (true) {
    const std::size_t slash = raw.find('/', start);
    const std::string_view seg =
        raw.substr(start, slash == std::string_view::npos ? raw.npos : slash - start);
    // The last segment is handled even when empty, which is how "/a/" keeps its trailing slash.
    const bool last = slash == std::string_view::npos;
    if (is_dot_dot(seg)) {
      // At the root there is nothing to remove, so "/../x" gives "/x".
      if (!segments.empty()) segments.pop_back();
      // A closing ".." or "." names a directory, so an empty segment is added to end the path with
      // a slash: "/a/b/.." becomes "/a/".
      if (last) segments.emplace_back();
    } else if (is_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, Set::Path));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

bool forbidden_host_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7f) return true;
  static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty host is an error for special schemes and an empty string for others. The result is in
// lower case, so hosts can be compared directly.
std::optional<std::string> parse_host(std::string_view raw, bool special) {
  if (raw.empty()) return special ? std::nullopt : std::optional<std::string>(std::string());
  if (raw.front() == '[') {
    // The shortest bracketed address is "[::]", four characters. The brackets stay in the stored
    // host so that text() can write it back.
    if (raw.back() != ']' || raw.size() < 4) return std::nullopt;
    for (char c : raw.substr(1, raw.size() - 2))
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    return text::ascii_lower(raw);
  }
  // Decoding comes before the character check, so an escaped delimiter is caught: "a%2Fb" turns
  // into "a/b" and is refused.
  const std::string decoded = special ? percent_decode(raw) : std::string(raw);
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;  // internationalised names are not converted here
    // Hosts of other schemes are not decoded, so a '%' may stay in them.
    if (forbidden_host_char(c) && !(c == '%' && !special)) return std::nullopt;
  }
  return text::ascii_lower(decoded);
}

}  // namespace

bool Url::special() const { return is_special(scheme); }

// An empty query or fragment still writes its '?' or '#', because presence is held by the
// optional, not by the text.
std::string Url::text() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without "/." the path's first segment would read back as a host ("foo:/.//x" is not "foo://x").
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_absolute_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks inside are dropped.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string s;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') s += c;

  if (s.empty() || !is_alpha(s.front())) return std::nullopt;
  std::size_t i = 0;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;

  Url url;
  // Lower case first: the default port lookup, and with it special(), compares exact lowercase
  // names.
  url.scheme = text::ascii_lower(std::string_view(s).substr(0, i));
  std::string_view rest = std::string_view(s).substr(i + 1);
  const bool special = url.special();

  // Fragment and query come off the end first.
  if (const auto hash = rest.find('#'); hash != rest.npos) {
    // The fragment must be cut before the query, since a '?' after '#' belongs to the fragment:
    // "x#a?b" has no query.
    url.fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != rest.npos) {
    url.query = encode(rest.substr(q + 1), special ? Set::SpecialQuery : Set::Query);
    rest = rest.substr(0, q);
  }

  std::string path_part;
  if (special) {
    // Browsers accept any run of slashes and backslashes before the host.
    std::string r(rest);
    // Query and fragment are already cut off, so their backslashes are not changed.
    for (char& c : r)
      if (c == '\\') c = '/';
    std::size_t p = 0;
    while (p < r.size() && r[p] == '/') ++p;
    std::string_view after = std::string_view(r).substr(p);
    const auto end = after.find('/');
    std::string_view authority = after.substr(0, end);
    path_part = end == after.npos ? std::string() : std::string(after.substr(end));
    url.has_authority = true;
    // The last '@' ends the user information; earlier ones are part of it: "a@b@host" gives
    // "a%40b" and host "host".
    if (const auto at = authority.rfind('@'); at != authority.npos) {
      url.userinfo = encode_userinfo(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // A colon inside brackets belongs to the IPv6 address: "[::1]" has no port, while in
    // "[::1]:8443" the last colon follows the bracket.
    if (colon != authority.npos && (bracket == authority.npos || colon > bracket)) {
      host = authority.substr(0, colon);
      const std::string_view digits = authority.substr(colon + 1);
      // A colon with nothing after it is accepted and means no port.
      if (!digits.empty()) {
        const auto port = text::parse_port(digits);
        if (!port) return std::nullopt;
        if (default_port(url.scheme) != *port) url.port = port;
      }
    }
    auto parsed_host = parse_host(host, true);
    if (!parsed_host) return std::nullopt;
    url.host = std::move(*parsed_host);
    // An empty path becomes "/" here, whereas the branch for other schemes below leaves it empty.
    url.path = normalise_path(path_part);
    return url;
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    url.has_authority = true;
    if (const auto at = authority.rfind('@'); at != authority.npos) {
      url.userinfo = encode_userinfo(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    auto parsed_host = parse_host(authority, false);
    if (!parsed_host) return std::nullopt;
    url.host = std::move(*parsed_host);
    rest = end == rest.npos ? std::string_view() : rest.substr(end);
    url.path = rest.empty() ? std::string() : normalise_path(rest);
    return url;
  }
  // Without a leading slash the path is opaque: dot segments stay, and only control and non-ASCII
  // bytes are encoded.
  url.path = rest.starts_with('/') ? normalise_path(rest) : encode(rest, Set::Opaque);
  return url;
}

// Returns the host without IPv6 brackets, the same form as base_host, so "[::1]" gives "::1".
std::optional<std::string> url_host(std::string_view url) {
  auto parsed = parse_absolute_url(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  const std::string& host = parsed->host;
  if (host.front() == '[') return host.substr(1, host.size() - 2);
  return std::move(parsed->host);
}

std::string base_host(std::string_view base) {
  while (base.starts_with("https://")) base.remove_prefix(8);
  while (base.starts_with("http://")) base.remove_prefix(7);
  // The path goes first, so an '@' or ':' in it is not mistaken for user information or a port.
  base = base.substr(0, base.find('/'));
  // Without user information, port and IPv6 brackets.
  if (const auto at = base.rfind('@'); at != std::string_view::npos) base.remove_prefix(at + 1);
  if (base.starts_with('[')) {
    const auto close = base.find(']');
    // For "[::1]" the bracket is at index 4, so three characters are taken from index 1. Without a
    // closing bracket the result is empty.
    return close == std::string_view::npos ? std::string{} : text::ascii_lower(base.substr(1, close - 1));
  }
  return text::ascii_lower(base.substr(0, base.find(':')));
}

}  // namespace tavo
