#include <gtest/gtest.h>

#include "config/profile_cmd.hpp"
#include "common_support/error_of.hpp"
#include "common_support/temp_dir.hpp"
#include "text/text.hpp"

using namespace velmora;

TEST(ProfileCommand, ListMarksTheDefault) {
  // Without a `default` file the mark falls on a profile called default, if there is one. `home`
  // in the file moves the mark there, and `gone` matches no entry, so no line gets a star.
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> default_file;
    std::string lines;  // after the heading
  } cases[] = {
      {{"home.toml", "work.toml"}, "work\n", "  home\n* work\n"},
      {{"home.toml", "work.toml"}, "  home  \n", "* home\n  work\n"},
      {{"home.toml", "work.toml", "notes.txt"}, std::nullopt, "  home\n  work\n"},
      {{"default.toml", "home.toml"}, std::nullopt, "* default\n  home\n"},
      {{"default.toml", "home.toml"}, "home\n", "  default\n* home\n"},
      {{"home.toml"}, "gone\n", "  home\n"},
      {{}, std::nullopt, "  (none)\n"},
  };
  for (const auto& c : cases) {
    TempDir t;
    for (const auto& f : c.files) t.write(f, "");
    if (c.default_file) t.write("default", *c.default_file);
    EXPECT_EQ(profile_list_report(t.path()), "profiles: " + t.path() + "\n" + c.lines);
  }
  // A folder that does not exist lists like an empty one and does not throw.
  TempDir t;
  EXPECT_EQ(profile_list_report(t.sub("missing")), "profiles: " + t.sub("missing") + "\n  (none)\n");
}

TEST(ProfileCommand, ShowPrintsTheFileAsStored) {
  TempDir t;
  t.write("home.toml", "host = \"h\"\n");
  // The missing final newline has to survive, so the report must not add one.
  t.write("work.toml", "host = \"w\"\n# no final newline");
  t.write("default", "work\n");
  EXPECT_EQ(profile_show_report(std::nullopt, t.path(), false),
            "# profile work\nhost = \"w\"\n# no final newline");
  EXPECT_EQ(profile_show_report(std::string("home"), t.path(), false),
            "# profile home\nhost = \"h\"\n");
  // With the last argument true the report is the path of the file, not its content.
  EXPECT_EQ(profile_show_report(std::string("home"), t.path(), true), t.sub("home.toml") + "\n");

  EXPECT_EQ(error_of([&] { profile_show_report(std::string("nope"), t.path(), false); }),
            "profile nope not found at " + t.sub("nope.toml") + " (available: home, work)");
  t.write("latin.toml", "host = \"caf\xe9\"\n");
  EXPECT_EQ(error_of([&] { profile_show_report(std::string("latin"), t.path(), false); }),
            "stream did not contain valid UTF-8");
  // A folder with a matching name is still found as a profile, so the failure comes only from
  // reading it.
  t.mkdir("dir.toml");
  EXPECT_EQ(error_of([&] { profile_show_report(std::string("dir"), t.path(), false); }),
            "Is a directory");

  EXPECT_EQ(error_of([&] { profile_show_report(std::string("../etc/passwd"), t.path(), false); }),
            "invalid profile name ../etc/passwd");

  TempDir empty;
  EXPECT_EQ(error_of([&] { profile_show_report(std::nullopt, empty.path(), false); }),
            "no profiles in " + empty.path());
}

TEST(ProfileCommand, HeadingsFollowTheInterfaceLanguage) {
  TempDir t;
  t.write("home.toml", "");
  // The language is shared state, so all three texts are collected first and the old language is
  // put back before anything is compared.
  Lang before = current_lang();
  set_current_lang(Lang::ru);
  std::string list = profile_list_report(t.sub("none"));
  std::string show = profile_show_report(std::string("home"), t.path(), false);
  std::string error = error_of([&] { profile_show_report(std::nullopt, t.sub("none"), false); });
  set_current_lang(before);
  EXPECT_EQ(list, "профили: " + t.sub("none") +
                      "\n  (нет)\n");
  EXPECT_EQ(show, "# профиль home\n");
  EXPECT_EQ(error, "нет профилей в " +
                       t.sub("none"));
}
