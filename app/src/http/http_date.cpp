// HTTP-date parsing in its three forms, and the clock skew from a Date header.
#include "app/src/http/http_date.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/text.h"

namespace tavo {
namespace {

// Turns an HTTP date text into a point in time, and a Date header into a signed number of seconds
// between server and local clock. Each form has a parser that runs a Scanner from left to right
// over the whole value and fills a DateFields. These parsers check only the shape; parse_http_date
// then checks ranges, calendar and weekday for all three forms in one place. clock_skew builds on
// it, and a value that fails at any stage gives nullopt, not an error.
constexpr std::array<std::string_view, 7> SHORT_DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LONG_DAYS = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the value; every step either matches exactly or fails the whole parse.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` decimal digits.
  bool digits(std::size_t n, int& out) {
    // A failed match leaves both the cursor and `out` untouched, as the text is consumed only
    // after the last digit has passed.
    if (s_.size() < n) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      v = v * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    out = v;
    return true;
  }
  template <std::size_t N>
  bool one_of(const std::array<std::string_view, N>& names, int& index) {
    // The first name that matches wins, so no name in a table may be the beginning of a later one.
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  bool time(int& h, int& m, int& sec) {
    return digits(2, h) && literal(":") && digits(2, m) && literal(":") && digits(2, sec);
  }
  [[nodiscard]] bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// `month` holds the 0-based index into MONTHS until parse_http_date adds one.
struct DateFields {
  int weekday = -1;  // 0 = Sunday
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateFields> parse_imf_fixdate(std::string_view v) {
  Scanner s(v);
  DateFields f;
  if (s.one_of(SHORT_DAYS, f.weekday) && s.literal(", ") && s.digits(2, f.day) && s.literal(" ") &&
      s.one_of(MONTHS, f.month) && s.literal(" ") && s.digits(4, f.year) && s.literal(" ") &&
      s.time(f.hour, f.minute, f.second) && s.literal(" GMT") && s.done()) {
    return f;
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<DateFields> parse_rfc850(std::string_view v) {
  Scanner s(v);
  DateFields f;
  int yy = 0;
  if (s.one_of(LONG_DAYS, f.weekday) && s.literal(", ") && s.digits(2, f.day) && s.literal("-") &&
      s.one_of(MONTHS, f.month) && s.literal("-") && s.digits(2, yy) && s.literal(" ") &&
      s.time(f.hour, f.minute, f.second) && s.literal(" GMT") && s.done()) {
    // Two-digit years pivot at 70: 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970.
    f.year = yy < 70 ? 2000 + yy : 1900 + yy;
    return f;
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<DateFields> parse_asctime(std::string_view v) {
  Scanner s(v);
  DateFields f;
  if (!(s.one_of(SHORT_DAYS, f.weekday) && s.literal(" ") && s.one_of(MONTHS, f.month) && s.literal(" "))) {
    return std::nullopt;
  }
  // The separator is already consumed, so a second space means a padded one-digit day: "Nov  6"
  // reads one digit, "Nov 16" two.
  if (!(s.literal(" ") ? s.digits(1, f.day) : s.digits(2, f.day))) return std::nullopt;
  if (s.literal(" ") && s.time(f.hour, f.minute, f.second) && s.literal(" ") && s.digits(4, f.year) &&
      s.done()) {
    return f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view value) {
  // Each attempt starts again from the full value. "Sunday, ..." matches "Sun" here, then fails on
  // ", " and falls through to the next form.
  std::optional<DateFields> f = parse_imf_fixdate(value);
  if (!f) f = parse_rfc850(value);
  if (!f) f = parse_asctime(value);
  if (!f) return std::nullopt;
  f->month += 1;  // the scanner gave an index
  // Two digits can hold up to 99, so the ranges are checked here; a leap second written as 60 is
  // refused.
  if (f->year < 1970 || f->year > 9999 || f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31 ||
      f->hour > 23 || f->minute > 59 || f->second > 59) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{year{f->year}, month{static_cast<unsigned>(f->month)},
                            day{static_cast<unsigned>(f->day)}};
  if (!date.ok()) return std::nullopt;  // 30 February and the like
  const sys_days days{date};
  // Both sides count from Sunday as 0, so 6 November 1994 must come with index 0.
  if (weekday{days}.c_encoding() != static_cast<unsigned>(f->weekday)) return std::nullopt;
  return sys_seconds{days} + hours{f->hour} + minutes{f->minute} + seconds{f->second};
}

std::optional<std::int64_t> clock_skew(std::optional<std::string_view> date_header,
                                       std::chrono::system_clock::time_point now) {
  if (!date_header) return std::nullopt;
  // Runs before the trim, so a control or non-ASCII byte at either end also refuses the value.
  const bool visible = std::ranges::all_of(*date_header, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b < 0x7F);
  });
  if (!visible) return std::nullopt;
  const auto server = parse_http_date(text::trim(*date_header));
  if (!server) return std::nullopt;
  // In whole seconds: a date far from now (up to the year 9999) does not fit the clock's own unit.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  std::int64_t skew = (*server - now_seconds).count();
  // The floor made `now` earlier, so a positive difference is too large: server 103 and now 100.4
  // give 3, corrected to 2. A negative one is already right: server 98 gives -2 for -2.4.
  if (skew > 0 && now != now_seconds) --skew;  // rounded toward zero
  return skew;
}

}  // namespace tavo
