// Fuzzes the HTTP-date parser and the clock skew built on it: a date that parses lies in the
// accepted years, and its IMF-fixdate form parses to the same instant.
#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "app/src/http/http_date.h"
#include "tests/fuzz/check.h"

namespace {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string imf_fixdate(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // Starts at Sunday because c_encoding counts from Sunday as 0; months count from 1, hence the
  // subtraction where kMonths is read.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Rounds down rather than toward zero, so the time of day left for hms is not negative even for
  // an instant before 1970.
  const auto day_start = floor<days>(t);
  const year_month_day ymd{day_start};
  const hh_mm_ss hms{t - day_start};
  // The text takes 29 characters plus the terminator for a four-digit year.
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day_start}.c_encoding()], static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  const auto text = tavo::fuzz::bytes(data, size);

  if (const auto date = tavo::parse_http_date(text)) {
    const year_month_day ymd{floor<days>(*date)};
    FUZZ_CHECK(ymd.year() >= year{1970} && ymd.year() <= year{9999});
    // The input may be written differently from what imf_fixdate prints, so the instants are
    // compared, not the texts.
    const auto again = tavo::parse_http_date(imf_fixdate(*date));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *date);
  }

  // A fixed clock makes a failing input repeat the same way on each run. The skew is computed even
  // for text that is no date, and its result is dropped: only a crash counts here.
  const system_clock::time_point now = sys_days{year{2026} / 12 / 14} + hours{3};
  (void)tavo::clock_skew(text, now);
  return 0;
}
