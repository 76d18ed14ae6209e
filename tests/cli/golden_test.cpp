// The help pages of the built executable against the stored pages. The stored pages mark each
// about and help text as {{English text}}; the expected page for a language puts the table's
// translation there, read at run time, so the pages stay right when the table is edited. The
// parser's own lines (usage, headings, -h/--help, -V/--version, help) stay English in both.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/support/run_binary.hpp"
#include "text/text.hpp"

namespace velmora {
namespace {

std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/cli/golden/" + name);
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string render(const std::string& page, Lang lang) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = page.find("{{", pos);
    if (open == std::string::npos) break;
    size_t close = page.find("}}", open);
    out += page.substr(pos, open - pos);
    const std::string english = page.substr(open + 2, close - open - 2);
    out += tr(lang, english);
    pos = close + 2;
  }
  return out + page.substr(pos);
}

TEST(HelpPages, MatchTheStoredPagesInBothLanguages) {
  struct {
    std::vector<std::string> args;
    const char* golden;
  } pages[] = {
      {{"--help"}, "help_top.txt"},
      {{"up", "--help"}, "help_up.txt"},
  };
  for (const auto& page : pages) {
    const std::string golden = read_golden(page.golden);
    for (auto [lang, word] : {std::pair{Lang::en, "en"}, std::pair{Lang::ru, "ru"}}) {
      SCOPED_TRACE(std::string(page.golden) + " " + word);
      std::vector<std::string> args = {"--lang", word};
      args.insert(args.end(), page.args.begin(), page.args.end());
      test::RunResult r = test::run_velmora(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, render(golden, lang));
    }
  }
}

TEST(HelpPages, LanguageComesFromTheEnvironmentWithoutLang) {
  // The table does hold Russian for the top-level about text.
  const std::string about = "TUN VPN client over ssh -D (SOCKS5)";
  const std::string russian(tr(Lang::ru, about));
  ASSERT_NE(russian, about);
  EXPECT_EQ(test::first_line(test::run_velmora({"--help"}, {{"LANG", "ru_RU.UTF-8"}}).out), russian);
  EXPECT_EQ(test::first_line(test::run_velmora({"--help"}, {{"LANG", "en_US.UTF-8"}}).out), about);
  // An explicit --lang auto goes to the locale variables.
  EXPECT_EQ(test::first_line(test::run_velmora({"--help", "--lang", "auto"}, {{"LC_ALL", "ru_RU"}}).out),
            russian);
  // A refused --lang value leaves the language to the locale, and the parser exits with 2.
  test::RunResult r = test::run_velmora({"up", "--lang", "RU"}, {{"LANG", "ru_RU.UTF-8"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(test::first_line(r.err), "--lang: RU not in {auto,en,ru}");
}

}  // namespace
}  // namespace velmora
