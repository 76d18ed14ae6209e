// `velmora profile list` and `profile show` as the built executable runs them: which stream,
// which status, and the headings in the interface language. What the reports hold is tested
// with the reports themselves (tests/config/profile_cmd_test.cpp).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "cli/support/run_binary.hpp"
#include "common_support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(ProfileCommandLine, StreamsStatusesAndLanguages) {
  const TempDir temp;
  const std::string dir = temp.path();
  const std::string empty = dir + "/empty", full = dir + "/full", missing = dir + "/nope";
  fs::create_directories(empty);
  fs::create_directories(full);
  std::ofstream(full + "/work.toml") << "# mine\nhost = \"w\"";  // no final line end
  std::ofstream(full + "/home.toml") << "host = \"h\"\n";
  std::ofstream(full + "/bin.toml") << "host = \"\xff\"\n";
  std::ofstream(full + "/default") << "work\n";

  struct {
    std::vector<std::string> args;
    const std::string& profiles;
    const char* lang;
    int status;
    std::string out, err;
  } cases[] = {
      {{"profile", "list"}, full, "en", 0, "profiles: " + full + "\n  bin\n  home\n* work\n", ""},
      {{"profile", "list"}, empty, "en", 0, "profiles: " + empty + "\n  (none)\n", ""},
      {{"profile", "list"}, empty, "ru", 0, "профили: " + empty + "\n  (нет)\n", ""},
      {{"profile", "list"}, missing, "en", 0, "profiles: " + missing + "\n  (none)\n", ""},
      {{"profile", "show"}, full, "en", 0, "# profile work\n# mine\nhost = \"w\"", ""},
      {{"profile", "show", "home"}, full, "en", 0, "# profile home\nhost = \"h\"\n", ""},
      {{"profile", "show", "home"}, full, "ru", 0, "# профиль home\nhost = \"h\"\n", ""},
      {{"profile", "show", "home", "--path"}, full, "en", 0, full + "/home.toml\n", ""},
      {{"profile", "show"}, empty, "en", 1, "", "Error: no profiles in " + empty + "\n"},
      {{"profile", "show"}, empty, "ru", 1, "", "Error: нет профилей в " + empty + "\n"},
      {{"profile", "show", "../etc/passwd"}, full, "en", 1, "",
       "Error: invalid profile name ../etc/passwd\n"},
      {{"profile", "show", "bin"}, full, "en", 1, "", "Error: stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--profiles-dir", c.profiles, "--lang", c.lang});
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    test::RunResult r = test::run_velmora(args, {{"HOME", dir}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // A missing profile names the file it looked for.
  test::RunResult gone = test::run_velmora({"profile", "show", "gone", "--profiles-dir", full});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(test::first_line(gone.err).rfind("Error: profile gone not found at " + full + "/gone.toml", 0),
            0u)
      << gone.err;
}

}  // namespace
}  // namespace velmora
