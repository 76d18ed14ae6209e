#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common_support/temp_dir.hpp"
#include "text/text.hpp"

namespace fs = std::filesystem;
using velmora::Lang;

namespace {

// The returned function owns a copy of the map, so it may outlive the argument. A name that is not
// in the map gives nullopt, while a name mapped to "" gives an empty string; the tests rely on
// that difference.
velmora::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class UiToml : public ::testing::Test {
 protected:

  // Creates the parent folders as needed and returns the full path, ready to pass to the loader.
  // Binary mode keeps the bytes exactly as given, which matters for the text that is not UTF-8.
  std::string write(const std::string& rel, const std::string& text) {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

  TempDir temp_;
  fs::path dir_ = temp_.path();
};

}  // namespace

TEST(ParseLang, Words) {
  // Outer whitespace and letter case are ignored, so " RU\t" is ru. Quotes are not removed at this
  // level; "\"ru\"" is therefore unknown here, although the same value is accepted in ui.toml.
  struct Case {
    const char* text;
    std::optional<Lang> want;
  } cases[] = {
      {"auto", Lang::automatic}, {"en", Lang::en},       {"English", Lang::en},
      {" RU\t", Lang::ru},       {"russian", Lang::ru},  {"RUSSIAN", Lang::ru},
      {"", std::nullopt},        {"ru_RU", std::nullopt}, {"'ru'", std::nullopt},
      {"\"ru\"", std::nullopt},  {"r u", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::parse_lang(c.text), c.want) << c.text;
}

TEST(ParseUiToml, FirstLanguageLineDecides) {
  // The comment is cut off before the quotes are removed. From "e#n" in quotes only "e with its
  // opening quote is left, then e, which is no language, so the result is automatic. An unknown
  // word also ends the search: after klingon the later ru is not looked at.
  struct Case {
    const char* text;
    Lang want;
  } cases[] = {
      {"language = \"ru\"\n", Lang::ru},
      {"language = ru # Russian, please\n", Lang::ru},
      {"  language=en", Lang::en},
      {"language = \"\"ru\"\"\r\n", Lang::ru},           // every quote at either end goes
      {"[ui]\ntheme = dark\nlanguage = russian\n", Lang::ru},  // sections are ignored
      {"language = 'ru'\n", Lang::automatic},            // single quotes are not recognised
      {"Language = ru\n", Lang::automatic},              // the key is case-sensitive
      {"language = klingon\nlanguage = ru\n", Lang::automatic},  // only the first counts
      {"# language = ru\nlanguage = en\n", Lang::en},    // a commented line is skipped
      {"language ru\nlanguage = ru\n", Lang::ru},        // a line without "=" is skipped
      {"lang = ru\n", Lang::automatic},
      {"language = \"e#n\"\n", Lang::automatic},        // "#" cuts even inside quotes
      {"", Lang::automatic},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::parse_ui_toml(c.text), c.want) << c.text;
}

TEST(UiTomlPath, XdgThenHome) {
  using P = std::optional<std::string>;
  EXPECT_EQ(velmora::ui_toml_path(fake_env({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}})),
            P("/x/velmora/ui.toml"));
  // An empty XDG_CONFIG_HOME counts as unset.
  EXPECT_EQ(velmora::ui_toml_path(fake_env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}})),
            P("/h/.config/velmora/ui.toml"));
  // An empty HOME is still used and gives a relative path; only a missing HOME, as in the next
  // check, gives no path.
  EXPECT_EQ(velmora::ui_toml_path(fake_env({{"HOME", ""}})), P(".config/velmora/ui.toml"));
  EXPECT_EQ(velmora::ui_toml_path(fake_env({{"XDG_CONFIG_HOME", ""}})), std::nullopt);
}

TEST_F(UiToml, ReadsTheFileAndFallsBackSilently) {
  EXPECT_EQ(velmora::load_ui_lang_from(write("a/ui.toml", "language = \"ru\"\n")), Lang::ru);
  // The byte 0xff cannot occur in UTF-8, so the file is rejected although the line starts with a
  // valid word.
  EXPECT_EQ(velmora::load_ui_lang_from(write("b/ui.toml", "language = ru\xff\n")),
            Lang::automatic);  // not UTF-8
  EXPECT_EQ(velmora::load_ui_lang_from((dir_ / "missing.toml").string()), Lang::automatic);
  // A folder can be opened on Linux but not read as a file; it has to end in the same fallback as
  // a missing file.
  fs::create_directories(dir_ / "dir.toml");
  EXPECT_EQ(velmora::load_ui_lang_from((dir_ / "dir.toml").string()), Lang::automatic);
}

// load_ui_lang with the real environment: XDG_CONFIG_HOME empty means HOME is used.
TEST_F(UiToml, LoadUsesTheEnvironment) {
  write("home/.config/velmora/ui.toml", "language = ru\n");
  write("xdg/velmora/ui.toml", "language = en\n");
  // Copies the value, since the setenv calls below may invalidate what getenv returned, and keeps
  // unset apart from empty.
  auto keep = [](const char* n) {
    const char* v = std::getenv(n);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto old_home = keep("HOME"), old_xdg = keep("XDG_CONFIG_HOME");
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "", 1);
  Lang with_empty_xdg = velmora::load_ui_lang();
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  // Both files exist at this point, so en shows that XDG_CONFIG_HOME is preferred to HOME.
  Lang with_xdg = velmora::load_ui_lang();
  auto restore = [](const char* n, const std::optional<std::string>& v) {
    v ? ::setenv(n, v->c_str(), 1) : ::unsetenv(n);
  };
  // The environment is put back before the results are checked, so the checks run with the old
  // values in place.
  restore("HOME", old_home);
  restore("XDG_CONFIG_HOME", old_xdg);
  EXPECT_EQ(with_empty_xdg, Lang::ru);
  EXPECT_EQ(with_xdg, Lang::en);
}

TEST(LocaleLang, VariablesInOrder) {
  // A variable that names neither language is passed over: LANGUAGE=de and LC_ALL=fr_FR decide
  // nothing, so LANG=ru_RU gives ru. If no variable decides, the answer is en. Values are split at
  // characters such as ":", "_" and ".", but not at "@", which is why ru@latin does not count as
  // ru.
  struct Case {
    std::map<std::string, std::string> env;
    Lang want;
  } cases[] = {
      {{}, Lang::en},
      {{{"LANGUAGE", "ru:en"}}, Lang::ru},
      {{{"LANGUAGE", "en:ru"}}, Lang::ru},  // ru wins within one variable
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "ru_RU.UTF-8"}}, Lang::ru},
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "ru_RU"}}, Lang::ru},
      {{{"LANG", "de_DE.UTF-8"}}, Lang::en},
      {{{"LANG", "RU_RU"}}, Lang::ru},
      {{{"LANGUAGE", "en_GB"}, {"LANG", "ru_RU.UTF-8"}}, Lang::en},  // first deciding one
      {{{"LANGUAGE", "de"}, {"LC_ALL", "fr_FR"}, {"LANG", "ru_RU"}}, Lang::ru},
      {{{"LANGUAGE", ""}, {"LANG", "ru"}}, Lang::ru},
      {{{"LANGUAGE", "ru\xff"}, {"LANG", "en_US"}}, Lang::en},  // not UTF-8: passed over
      {{{"LANG", "rus_RUS"}}, Lang::en},  // tokens must be exactly ru
      {{{"LANG", "ru@latin"}}, Lang::en},
  };
  for (const auto& c : cases) {
    // The rows have no name, so a failure prints the variables of its row.
    std::string what;
    for (const auto& [k, v] : c.env) what += k + "=" + v + " ";
    EXPECT_EQ(velmora::locale_lang(fake_env(c.env)), c.want) << what;
  }
}

TEST(DetectLang, ExplicitChoiceWinsAndLocaleIsNeverAuto) {
  EXPECT_EQ(velmora::detect_lang(Lang::ru), Lang::ru);
  EXPECT_EQ(velmora::detect_lang(Lang::en), Lang::en);
  Lang first = velmora::detect_lang(Lang::automatic);
  EXPECT_NE(first, Lang::automatic);
  // The locale is read once: a later change of the environment does not move the answer.
  const char* old = std::getenv("LANGUAGE");
  // The text is copied because setenv may invalidate the pointer; after that, old only tells
  // whether the variable was set.
  std::string saved = old ? old : "";
  ::setenv("LANGUAGE", first == Lang::ru ? "en" : "ru", 1);
  // LANGUAGE now names the other language, so reading the locale again would change the answer.
  EXPECT_EQ(velmora::detect_lang(Lang::automatic), first);
  old ? ::setenv("LANGUAGE", saved.c_str(), 1) : ::unsetenv("LANGUAGE");
}
