/*
 * Checks the translation lookup and the table behind it. The lookup takes an English text as the
 * key and returns the Russian one, or the text it was given when there is no match or the language
 * is not Russian. Several tests compare data() pointers instead of characters, which proves that
 * the result is a view of existing storage and not a copy. The table tests walk through the rows,
 * so a new row is checked without a test of its own.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/strings.hpp"
#include "text/text.hpp"

using velmora::Lang;

TEST(Tr, EnglishAndAutoReturnTheTextItself) {
  for (const auto& e : velmora::text_table()) {
    EXPECT_EQ(velmora::tr(Lang::en, e.en).data(), e.en.data());
    EXPECT_EQ(velmora::tr(Lang::automatic, e.en).data(), e.en.data());
  }
}

TEST(Tr, BindingRussianTexts) {
  // The final period belongs to the Russian text and does not follow the key: "UI and report
  // language" has none, but its translation does. A row may also map a word to itself, as unit
  // does.
  struct Case {
    const char* en;
    const char* ru;
  } cases[] = {
      {"UI and report language", "Язык интерфейса и сообщений."},
      {"TUN VPN client over ssh -D (SOCKS5)", "VPN-клиент через ssh -D (SOCKS5)"},
      {"Profile name (default: the default profile)",
       "Имя профиля (по умолчанию — профиль default)."},
      {"pass exactly one of --include LIST or --exclude LIST",
       "укажите ровно один из --include LIST или --exclude LIST"},
      {"velmora is not running", "velmora не запущен"},
      {"use 'sudo velmora down'", "используйте 'sudo velmora down'"},
      {"(none)", "(нет)"},
      {"cgroup(s)", "cgroup"},
      {"unit", "unit"},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::tr(Lang::ru, c.en), c.ru) << c.en;
}

TEST(Tr, MatchingRules) {
  const std::string_view key = "velmora is not running";
  // One final period is ignored when the key is matched, and it is not added to the result. With
  // two periods, one remains after that and the text no longer equals the key.
  const std::string one_period = std::string(key) + ".";
  const std::string two_periods = std::string(key) + "..";
  EXPECT_EQ(velmora::tr(Lang::ru, one_period), "velmora не запущен");
  EXPECT_EQ(velmora::tr(Lang::ru,
                        "velmora needs administrator rights to remove the systemd "
                        "service."),
            "velmora нужны права администратора, чтобы удалить службу systemd.");
  // Misses come back unchanged, as the very same text.
  for (std::string_view miss :
       {std::string_view(two_periods), std::string_view("Velmora is not running"),
        std::string_view("velmora is not running "), std::string_view("velmora is not runnin"),
        std::string_view(""), std::string_view("."), std::string_view("no such text")}) {
    // Equal characters would not be enough here: the pointer shows that the caller gets its own
    // text back. The result is thus valid only as long as that text is.
    EXPECT_EQ(velmora::tr(Lang::ru, miss).data(), miss.data()) << miss;
  }
  // A key that is a prefix of a longer one finds its own entry.
  EXPECT_EQ(velmora::tr(Lang::ru, "profile"), "профиль");
  EXPECT_EQ(velmora::tr(Lang::ru, "profiles"), "профили");
  EXPECT_EQ(velmora::tr(Lang::ru, "waiting"), "в ожидании");
  EXPECT_EQ(velmora::tr(Lang::ru, "waiting:"), "в ожидании:");
}

TEST(Tr, CurrentLanguageOverload) {
  Lang before = velmora::current_lang();
  velmora::set_current_lang(Lang::ru);
  EXPECT_EQ(velmora::tr("(none)"), "(нет)");
  // With automatic as the current language the text stays English; the locale is not consulted
  // here.
  velmora::set_current_lang(Lang::automatic);
  EXPECT_EQ(velmora::tr("(none)"), "(none)");
  velmora::set_current_lang(before);
}

TEST(TextTable, EveryRowIsSound) {
  auto table = velmora::text_table();
  // The exact count is fixed, so adding or removing a row means changing this number too.
  EXPECT_EQ(table.size(), 114u);
  std::set<std::string_view> keys;
  for (const auto& e : table) {
    EXPECT_FALSE(e.en.empty());
    // Keys are stored without the final period, because the lookup accepts a text with or without
    // it.
    EXPECT_NE(e.en.back(), '.') << e.en;
    EXPECT_FALSE(e.ru.empty()) << e.en;
    EXPECT_TRUE(velmora::is_valid_utf8(e.ru)) << e.en;
    EXPECT_EQ(e.en.find('{'), std::string_view::npos) << e.en;  // no placeholders
    // insert reports false for a key that is already in the set, so a repeated row is caught even
    // if both translations agree.
    EXPECT_TRUE(keys.insert(e.en).second) << "twice: " << e.en;
    // Every row is found through tr, also with one period appended.
    EXPECT_EQ(velmora::tr(Lang::ru, e.en).data(), e.ru.data()) << e.en;
    std::string dotted = std::string(e.en) + ".";
    EXPECT_EQ(velmora::tr(Lang::ru, dotted).data(), e.ru.data()) << e.en;
  }
}

// Help texts and the administrator-rights prompts end with a period in Russian; the top-level
// about text and the short report words do not.
TEST(TextTable, FinalPunctuation) {
  // The one capitalised report message: the host-key warning.
  const std::string_view report_message = "SSH asks for host key confirmation";
  for (const auto& e : velmora::text_table()) {
    // A text counts as a sentence when it has a space and starts with a letter from A to Z. "UI
    // and report language" does, while "unit" and "velmora is not running" do not. The
    // administrator prompts start with a small letter and so need the separate test below.
    bool sentence = e.en.find(' ') != std::string_view::npos && e.en.front() >= 'A' &&
                    e.en.front() <= 'Z' && !e.en.starts_with(report_message);
    bool admin = e.en.starts_with("velmora needs administrator rights");
    bool about = e.en == "TUN VPN client over ssh -D (SOCKS5)";
    bool want_period = (sentence && !about) || admin;
    // Compared both ways: an extra period fails just like a missing one. Looking at the last byte
    // is enough, since in UTF-8 a "." byte is never part of a longer character.
    EXPECT_EQ(e.ru.back() == '.', want_period) << e.en << " -> " << e.ru;
  }
}
