// `velmora profile list` and `profile show` end to end against temporary profiles directories.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "cli/support/run_binary.hpp"
#include "text/text.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

class ProfileCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-profile-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  test::RunResult velmora(std::vector<std::string> args, const char* lang = "en") {
    args.insert(args.end(), {"--profiles-dir", dir_.string(), "--lang", lang});
    return test::run_velmora(args, {{"HOME", dir_.string()}});
  }

  fs::path dir_;
};

TEST_F(ProfileCommand, ListMarksTheDefault) {
  write("home.toml", "host = \"h\"\n");
  write("work.toml", "host = \"w\"\n");
  write("notes.txt", "not a profile\n");
  struct {
    std::optional<std::string> default_file;
    std::string lines;
  } cases[] = {
      {"work\n", "  home\n* work\n"},
      {"  home  \n", "* home\n  work\n"},
      {"gone\n", "  home\n  work\n"},
      {std::nullopt, "  home\n  work\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_file.value_or("(no default file)"));
    fs::remove(dir_ / "default");
    if (c.default_file) write("default", *c.default_file);
    test::RunResult r = velmora({"profile", "list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "profiles: " + dir_.string() + "\n" + c.lines);
    EXPECT_EQ(r.err, "");
  }
  // Without a default file the profile named "default" is the default.
  write("default.toml", "host = \"d\"\n");
  EXPECT_EQ(velmora({"profile", "list"}).out,
            "profiles: " + dir_.string() + "\n* default\n  home\n  work\n");
}

TEST_F(ProfileCommand, ListOfAnEmptyOrMissingDirectory) {
  EXPECT_EQ(velmora({"profile", "list"}).out, "profiles: " + dir_.string() + "\n  (none)\n");
  test::RunResult ru = velmora({"profile", "list"}, "ru");
  EXPECT_EQ(ru.status, 0);
  EXPECT_EQ(ru.out, std::string(tr(Lang::ru, std::string_view("profiles"))) + ": " + dir_.string() +
                        "\n  " + std::string(tr(Lang::ru, std::string_view("(none)"))) + "\n");
  test::RunResult missing =
      test::run_velmora({"profile", "list", "--profiles-dir", (dir_ / "nope").string()});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "profiles: " + (dir_ / "nope").string() + "\n  (none)\n");
}

TEST_F(ProfileCommand, ShowPrintsTheFileAsStored) {
  write("work.toml", "# mine\nhost = \"w\"");  // no final line end
  write("home.toml", "host = \"h\"\n");
  write("default", "work\n");
  test::RunResult by_default = velmora({"profile", "show"});
  EXPECT_EQ(by_default.status, 0);
  EXPECT_EQ(by_default.out, "# profile work\n# mine\nhost = \"w\"");
  EXPECT_EQ(velmora({"profile", "show", "home"}).out, "# profile home\nhost = \"h\"\n");
  EXPECT_EQ(velmora({"profile", "show", "home", "--path"}).out, (dir_ / "home.toml").string() + "\n");
  EXPECT_EQ(velmora({"profile", "show", "home"}, "ru").out,
            std::string(tr(Lang::ru, std::string_view("# profile"))) + " home\nhost = \"h\"\n");
}

TEST_F(ProfileCommand, ShowFailures) {
  test::RunResult empty = velmora({"profile", "show"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "Error: no profiles in " + dir_.string() + "\n");

  write("work.toml", "host = \"w\"\n");
  test::RunResult missing = velmora({"profile", "show", "home"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(test::first_line(missing.err).rfind("Error: profile home not found at ", 0), 0u)
      << missing.err;

  test::RunResult bad_name = velmora({"profile", "show", "../etc/passwd"});
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_EQ(test::first_line(bad_name.err), "Error: invalid profile name ../etc/passwd");

  write("bin.toml", "host = \"\xff\"\n");
  test::RunResult not_utf8 = velmora({"profile", "show", "bin"});
  EXPECT_EQ(not_utf8.status, 1);
  EXPECT_EQ(not_utf8.out, "");
  EXPECT_EQ(not_utf8.err, "Error: stream did not contain valid UTF-8\n");
}

}  // namespace
}  // namespace velmora
