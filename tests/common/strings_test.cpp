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

TEST(Utf8, LossyReplacesEachByteThatBeginsNoSequence) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"ok \xff\xc3\xa9", "ok \xef\xbf\xbd\xc3\xa9"},
      {"", ""},
      {"\xf0\x9f\x98\x80 кириллица", "\xf0\x9f\x98\x80 кириллица"},
      {"\xc3", "\xef\xbf\xbd"},                                  // cut short at the end
      {"\xe2\x82x", "\xef\xbf\xbd\xef\xbf\xbdx"},              // cut short before ASCII
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                // overlong two bytes
      {"\xe0\x80\xaf", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong three bytes
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xf4\x90\x80\x80",                                          // beyond U+10FFFF
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    std::string out = velmora::lossy_utf8(c.in);
    EXPECT_EQ(out, c.want) << velmora::quote_debug(c.in);
    EXPECT_TRUE(velmora::is_valid_utf8(out)) << velmora::quote_debug(c.in);
  }
  EXPECT_EQ(velmora::lossy_trimmed("  Permission denied\xff\r\n"), "Permission denied\xef\xbf\xbd");
}

TEST(Strings, ParseU32TakesPlainDecimalsThatFit) {
  struct Case {
    std::string in;
    std::optional<uint32_t> want;
  } cases[] = {
      {"0", 0u},           {"1000", 1000u},  {"+7", 7u},          {"007", 7u},
      {"4294967295", 4294967295u},           {"4294967296", std::nullopt},
      {"99999999999999999999", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-1", std::nullopt}, {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1x", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::parse_u32(c.in), c.want) << c.in;
}

TEST(Strings, TunNameIsShortPlainAndNoOption) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"velmora0", true},  {"a", true},   {"tun_1.x-y", true}, {"A23456789012345", true},
      {"a234567890123456", false},        {"", false},         {".", false},
      {"..", false},       {"-tun", false}, {"tun-", true},    {"...", true},
      {"tun 0", false},    {"tun/0", false}, {"tun:0", false}, {"tün", false},
      {std::string("tu\0n", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::is_tun_name(c.name), c.ok) << c.name;
}

// What every line-based reader (passwd, resolv.conf, /proc cgroup files, unit files) sees.
TEST(Strings, LinesOfDropTheirEndsAndNoLineFollowsTheLastEnd) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string_view text;
    Lines want;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"\r", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::lines_of(c.text), c.want) << velmora::quote_debug(c.text);
}
