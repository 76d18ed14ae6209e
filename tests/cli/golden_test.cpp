// The help pages of the built executable against the stored pages, one file per page and
// language, kept as the user sees them: a help text that loses its translation shows up as an
// English line in a Russian page. The parser's own lines (usage, headings, -h/--help,
// -V/--version, help) stay English in both.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/support/run_binary.hpp"
#include "common_support/golden.hpp"

namespace velmora {
namespace {

std::string read_golden(const std::string& name) { return velmora::testing::golden_text("cli", name); }

TEST(HelpPages, MatchTheStoredPagesInBothLanguages) {
  struct {
    std::vector<std::string> args;
    const char* golden;
  } pages[] = {
      {{"--help"}, "help_top"},
      {{"up", "--help"}, "help_up"},
  };
  for (const auto& page : pages) {
    for (std::string lang : {"en", "ru"}) {
      const std::string golden = std::string(page.golden) + "." + lang + ".txt";
      SCOPED_TRACE(golden);
      std::vector<std::string> args = {"--lang", lang};
      args.insert(args.end(), page.args.begin(), page.args.end());
      test::RunResult r = test::run_velmora(args);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, read_golden(golden));
    }
  }
}

TEST(HelpPages, LanguageComesFromTheEnvironmentWithoutLang) {
  const std::string about = "TUN VPN client over ssh -D (SOCKS5)";
  const std::string russian = "VPN-клиент через ssh -D (SOCKS5)";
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
