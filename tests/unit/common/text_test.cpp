// UTF-8 cutting, trimming, validation and lower case; splitting; decimal numbers and ports; paths
// as text.
#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "common/path_text.h"

namespace tavo::text {
namespace {

// n counts code points, not bytes: "ção" cut at 2 keeps "çã", which is four bytes. A limit beyond
// the end returns the whole text, and 0 returns nothing.
TEST(TextTest, CutCodePointsNeverSplitsACharacter) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"abc", 2, "ab"},   {"abc", 5, "abc"}, {"ção", 1, "ç"}, {"ção", 2, "çã"},
      {"a😀b", 2, "a😀"}, {"", 3, ""},       {"€uro", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_code_points(c.in, c.n), c.out) << c.in << " " << c.n;
}

// A pair that does not fit whole is dropped whole. In "a😀b" the emoji takes units 2 and 3, so a
// limit of 2 leaves "a" and a limit of 3 leaves "a😀".
TEST(TextTest, CutUtf16UnitsCountsSurrogatePairsAsTwo) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string out;
  } cases[] = {
      {"abc", 2, "ab"}, {"a😀b", 2, "a"}, {"a😀b", 3, "a😀"}, {"ção", 2, "çã"}, {"😀", 1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_utf16_units(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  \t\r\nabc \n"), "abc");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("\xE2\x80\x8B"
                 "a"),
            "\xE2\x80\x8B"
            "a");  // zero-width space is not white space
}

TEST(TextTest, Utf8ValidationAndLossyDecoding) {
  EXPECT_TRUE(is_valid_utf8("ação 😀"));
  // A lead byte that announces one more byte, with the text ending before it.
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_EQ(from_utf8_lossy("a\xFF"
                            "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(from_utf8_lossy("ok"), "ok");
  // Four characters in six bytes, as ç and ã take two each.
  EXPECT_EQ(code_point_count("ação"), 4u);
}

// Only A to Z change. The capital Ç keeps its bytes, so names that differ in the case of an
// accented letter stay different.
TEST(TextTest, AsciiLowerLeavesOtherBytes) { EXPECT_EQ(ascii_lower("ServIDOR.Ção"), "servidor.Ção"); }

// The number of pieces is one more than the number of separators: "a..b." has three dots and gives
// four pieces, and an empty text gives one empty piece rather than none.
TEST(TextTest, SplitKeepsEmptyPieces) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> out;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a.b.c", {"a", "b", "c"}},
      {".", {"", ""}},
      {"a..b.", {"a", "", "b", ""}},
      {".a", {"", "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, '.'), c.out) << '"' << c.in << '"';
}

// Leading zeros are accepted and port 0 counts as valid, so a caller that needs a usable port has
// to refuse 0 itself. 65536 is still a number but no longer a port, and 18446744073709551615 is
// the largest 64-bit value.
TEST(TextTest, DecimalNumbersAndPorts_DigitsOnlyAndInRange) {
  struct Case {
    std::string_view in;
    std::optional<std::uint64_t> number;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0, 0},
      {"443", 443, 443},
      {"007", 7, 7},
      {"65535", 65535, 65535},
      {"65536", 65536, std::nullopt},
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},  // one past 64 bits
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"٣", std::nullopt, std::nullopt},  // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_uint64(c.in), c.number) << '"' << c.in << '"';
    EXPECT_EQ(parse_port(c.in), c.port) << '"' << c.in << '"';
  }
}

// A user folder with an accent comes out as UTF-8 whatever the compiler's narrow code page.
TEST(TextTest, PathTextIsUtf8) {
#ifdef _WIN32
  // A wide literal, so the ã reaches the path as UTF-16 without passing through a narrow code
  // page. It must come out as the two bytes C3 A3.
  const std::filesystem::path path(L"C:\\Users\\Jo\u00e3o\\AppData\\Local\\Varnel\\Tavo\\logs");
  EXPECT_EQ(path_text(path), "C:\\Users\\Jo\xc3\xa3o\\AppData\\Local\\Varnel\\Tavo\\logs");
#else
  const std::filesystem::path path("/home/jo\xc3\xa3o/.local/state/varnel-tavo/logs");
  EXPECT_EQ(path_text(path), "/home/jo\xc3\xa3o/.local/state/varnel-tavo/logs");
#endif
  // The extra 1 skips the separator, whichever one the platform uses, so the same check serves
  // both branches.
  EXPECT_EQ(path_text(path / "app.log").substr(path_text(path).size() + 1), "app.log");
}

}  // namespace
}  // namespace tavo::text
