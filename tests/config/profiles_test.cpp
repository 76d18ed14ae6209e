#include <gtest/gtest.h>

#include <map>

#include "common_support/error_of.hpp"
#include "config/profiles.hpp"
#include "common_support/temp_dir.hpp"

using namespace velmora;

namespace {

// The map is copied into the lambda, so the lookup stays valid after the argument is gone. An
// unset variable gives nullopt while an empty one gives "", a difference the cases below rely on.
EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(ProfilesDir, DefaultFollowsXdgThenHome) {
  // An empty XDG_CONFIG_HOME counts as unset. An empty HOME does not: it gives the relative
  // `.config/velmora/profiles`, while no HOME at all gives `.velmora/profiles`. A trailing slash
  // is not doubled, and bytes that are not UTF-8 pass through.
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/u"}}, "/x/cfg/velmora/profiles"},
      {{{"XDG_CONFIG_HOME", "/x/cfg/"}}, "/x/cfg/velmora/profiles"},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.config/velmora/profiles"},
      {{{"HOME", ""}}, ".config/velmora/profiles"},
      {{{"HOME", "/"}}, "/.config/velmora/profiles"},
      {{{"HOME", "/home/\xff"}}, "/home/\xff/.config/velmora/profiles"},
      {{}, ".velmora/profiles"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_profiles_dir(fake_env(c.env)), c.want);
  // A folder given explicitly comes back unchanged, with no tilde expansion.
  EXPECT_EQ(profiles_dir_or_default(std::string("~/p")), "~/p");
  EXPECT_EQ(profiles_dir_or_default(std::string("rel")), "rel");
}

TEST(ProfilesDir, NameCheck) {
  // Dots are refused only when the whole name is "." or "..", so "..." and "a..b" pass.
  for (const char* ok : {"home", "Work-2", "a_b.c", "...", ".hidden", "a..b", "-"})
    EXPECT_NO_THROW(check_profile_name(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "../x", "with blank", "caf\u00e9", "a\nb"}) {
    EXPECT_EQ(error_of([&] { check_profile_name(bad); }),
              std::string("invalid profile name ") + bad);
  }
}

TEST(ProfilesDir, ListingKeepsTomlEntriesSortedByBytes) {
  // Byte order puts "A" (0x41) before "a" (0x61). The extension is case-sensitive and needs a name
  // before it, so `c.TOML` and `.toml` are left out. Just the last extension is cut, so `x.y.toml`
  // becomes "x.y".
  TempDir t;
  for (const char* f : {"b.toml", "A.toml", "a.toml", "notes.txt", "c.TOML", ".toml", "x.y.toml"})
    t.write(f, "");
  // The listing goes by name alone, so a folder is kept, while a name that is not UTF-8 is
  // skipped.
  t.mkdir("dir.toml");
  t.write("bad\xff.toml", "");
  EXPECT_EQ(list_profiles(t.path()),
            (std::vector<std::string>{"A", "a", "b", "dir", "x.y"}));
  EXPECT_TRUE(list_profiles(t.sub("missing")).empty());
  EXPECT_TRUE(list_profiles(t.write("plain", "")).empty());
}

TEST(ProfilesDir, DefaultName) {
  // Only the first line counts, trimmed of Unicode white space. When it is blank, as in
  // "\nwork\n", the name is "default" even though a later line has text. The name is not checked
  // here: "some/path" comes back as it is.
  struct Case {
    std::optional<std::string> content;  // none: no file
    const char* want;
  } cases[] = {
      {std::nullopt, "default"},
      {"", "default"},
      {"\nwork\n", "default"},
      {"  work \r\nhome\n", "work"},
      {"work", "work"},
      {"\u00a0work\u2003", "work"},
      {"some/path\n", "some/path"},
      {"bad\xff\n", "default"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps an earlier `default` file from being seen.
    TempDir t;
    if (c.content) t.write("default", *c.content);
    EXPECT_EQ(default_profile_name(t.path()), c.want);
  }
}

TEST(ProfilesDir, ResolveByName) {
  TempDir t;
  t.write("home.toml", "");
  t.write("work.toml", "");
  // This file shows up in the list of available profiles, yet its name fails the check, so it
  // cannot be resolved.
  t.write("with blank.toml", "");
  EXPECT_EQ(resolve_profile_path(t.path(), std::string("work")),
            (ProfilePath{"work", t.sub("work.toml")}));
  EXPECT_EQ(error_of([&] { resolve_profile_path(t.path(), std::string("nope")); }),
            "profile nope not found at " + t.sub("nope.toml") +
                " (available: home, with blank, work)");
  EXPECT_EQ(error_of([&] { resolve_profile_path(t.path(), std::string("with blank")); }),
            "invalid profile name with blank");
  EXPECT_EQ(error_of([&] { resolve_profile_path(t.path(), std::string("../home")); }),
            "invalid profile name ../home");
  EXPECT_EQ(error_of([&] { resolve_profile_path(t.sub("none"), std::string("x")); }),
            "profile x not found at " + t.sub("none") + "/x.toml (available: none)");
  // A dangling link counts as missing.
  std::filesystem::create_symlink(t.sub("gone"), t.sub("link.toml"));
  // The link is still listed as available, because the listing does not follow it.
  EXPECT_EQ(error_of([&] { resolve_profile_path(t.path(), std::string("link")); }),
            "profile link not found at " + t.sub("link.toml") +
                " (available: home, link, with blank, work)");
}

TEST(ProfilesDir, ResolveDefault) {
  {
    // With no profiles at all the result is nullopt, not an error, even when the `default` file
    // names one.
    TempDir t;
    EXPECT_EQ(resolve_profile_path(t.path(), std::nullopt), std::nullopt);
    EXPECT_EQ(resolve_profile_path(t.sub("missing"), std::nullopt), std::nullopt);
    t.write("notes.txt", "");
    t.write("default", "work\n");
    EXPECT_EQ(resolve_profile_path(t.path(), std::nullopt), std::nullopt);
  }
  {
    TempDir t;
    t.write("home.toml", "");
    t.write("default.toml", "");
    EXPECT_EQ(resolve_profile_path(t.path(), std::nullopt),
              (ProfilePath{"default", t.sub("default.toml")}));
    t.write("default", " home \r\n");
    EXPECT_EQ(resolve_profile_path(t.path(), std::nullopt),
              (ProfilePath{"home", t.sub("home.toml")}));
    // A name taken from the default gets "default profile" at the start of the message, which
    // tells it apart from a name the caller gave.
    t.write("default", "work\n");
    EXPECT_EQ(error_of([&] { resolve_profile_path(t.path(), std::nullopt); }),
              "default profile work not found at " + t.sub("work.toml") +
                  " (available: default, home)");
    // The content of the file passes the same name check as a name given by the caller.
    t.write("default", "../etc/x\n");
    EXPECT_EQ(error_of([&] { resolve_profile_path(t.path(), std::nullopt); }),
              "invalid profile name ../etc/x");
  }
  {
    // As soon as one profile exists, a missing default is an error and no longer nullopt.
    TempDir t;
    t.write("home.toml", "");
    EXPECT_EQ(error_of([&] { resolve_profile_path(t.path(), std::nullopt); }),
              "default profile default not found at " + t.sub("default.toml") +
                  " (available: home)");
  }
}
