/*
 * Checks the debug quoting, UTF-8 validation, trimming and lowercasing of strings, including bytes
 * that are not valid text.
 */
#include <gtest/gtest.h>

#include "common/strings.hpp"

TEST(QuoteDebug, EscapesLikeADebugString) {
  struct Case {
    // A std::string, so that a NUL byte inside the input survives; a plain C string would end
    // there.
    std::string in;
    std::string want;
  } cases[] = {
      {"LISTEN", R"("LISTEN")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x\ny\tz\r", R"("x\ny\tz\r")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x1b[1m\x7f", R"("\u{1b}[1m\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},         // a C1 control character
      {"привет 'x'", R"("привет 'x'")"},   // printable UTF-8 and single quotes stay
      {"a\xff" "b", R"("a\xffb")"},        // a byte that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::quote_debug(c.in), c.want) << c.want;
}

TEST(Utf8, AcceptsValidAndRefusesMalformed) {
  EXPECT_TRUE(velmora::is_valid_utf8("plain, кириллица, \xf0\x9f\x98\x80"));
  // Besides stray and cut-off bytes, these include overlong forms, a surrogate (U+D800) and a
  // value past U+10FFFF.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(velmora::is_valid_utf8(bad)) << velmora::quote_debug(bad);
  }
}

TEST(Strings, TrimAndLower) {
  EXPECT_EQ(velmora::trim(" \t x y \r\n"), "x y");
  EXPECT_EQ(velmora::trim("   "), "");
  // Only ASCII letters change; the bytes of Ж pass through untouched.
  EXPECT_EQ(velmora::ascii_lower("RU_ru.UTF-8 Ж"), "ru_ru.utf-8 Ж");
}
