// Profile services as text: stems, the unit file, and reading installed units back.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common_support/error_of.hpp"
#include "common_support/golden.hpp"
#include "service/unit.hpp"

using namespace velmora;

namespace {

std::string read_golden(const std::string& name) { return velmora::testing::golden_text("service", name); }

// Folds both outcomes into one string, so a single comparison shows whether a name was accepted or
// refused and with which text. Exceptions other than Error pass through and fail the test.
std::string unit_or_error(const std::string& name) {
  try {
    return checked_service_unit(name);
  } catch (const Error& e) {
    return e.full();
  }
}

}  // namespace

// Each refused character gets a "-" of its own and runs are kept: in "100% work" the "%" and the
// blank give "100--work". Dashes at the ends go, and a name with nothing usable left falls back to
// "profile".
TEST(ServiceStem, Table) {
  struct Case {
    std::string name, stem;
  } cases[] = {
      {"home", "home"},
      {"my work", "my-work"},
      {"a/b/../c", "a-b-..-c"},
      {"--edge--", "edge"},
      {"...", "profile"},
      {"///", "profile"},
      {"", "profile"},
      {"работа", "profile"},  // every character maps to "-"
      {"v1.2_x", "v1.2_x"},
      {"100% work", "100--work"},
      {"line\nbreak", "line-break"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_unit_stem(c.name), c.stem) << c.name;
    // The stem becomes part of a unit's file name, where a slash would be a path separator.
    EXPECT_EQ(service_unit_stem(c.name).find('/'), std::string::npos);
  }
}

TEST(ServiceStem, RefusedNames) {
  EXPECT_EQ(unit_or_error("home"), "velmora-home.service");
  EXPECT_EQ(unit_or_error("100% work"), "velmora-100--work.service");
  // The stem function turns this name into "line-break", but the checked function refuses it. The
  // message shows the newline as a backslash and "n", so the error stays on one line.
  EXPECT_EQ(unit_or_error("line\nbreak"),
            "profile name \"line\\nbreak\" cannot be written into a systemd unit: it holds a control character");
  // The clash is found on the stem, not on the name as typed: "-netd-" loses its outer dashes and
  // meets the same unit as "netd", while "netd2" stays free.
  const std::string daemon =
      "would be installed as velmora-netd.service, the unit of the daemon velmora-netd; rename the profile";
  EXPECT_EQ(unit_or_error("netd"), "profile \"netd\" " + daemon);
  EXPECT_EQ(unit_or_error("-netd-"), "profile \"-netd-\" " + daemon);
  EXPECT_EQ(unit_or_error("netd2"), "velmora-netd2.service");
}

TEST(ServiceUnitText, MatchesTheGoldenFiles) {
  EXPECT_EQ(service_unit_text({"home", "/etc/velmora/profiles/home.toml", "alice"}),
            read_golden("velmora-home.service"));
  // "%" would be a specifier and "$" a variable to systemd.
  EXPECT_EQ(service_unit_text({"100% work", "/etc/velmora/profiles/100--work.toml", "bill$"}),
            read_golden("velmora-100--work.service"));
}

TEST(ServiceUnitText, RefusesTextThatWouldReshapeTheUnit) {
  auto error = [](ServiceUnit u) { return error_of([&] { service_unit_text(u); }); };
  EXPECT_EQ(error({"a\nExecStartPre=/bin/evil", "/p.toml", "alice"}),
            "profile name \"a\\nExecStartPre=/bin/evil\" cannot be written into a systemd unit: it holds a "
            "control character");
  EXPECT_EQ(error({"a", "/p.toml", "al ice"}),
            "user name \"al ice\" cannot be written into a systemd unit: it holds a blank");
  EXPECT_EQ(error({"a", "/p.toml", "x\ny"}),
            "user name \"x\\ny\" cannot be written into a systemd unit: it holds a control character");
}

TEST(InstalledUnit, ReadBack) {
  struct Case {
    const char* what;
    std::string text;
    // The first field comes from the unit name passed in, not from the text, hence
    // "velmora-x.service" throughout. The profile is the file name of the path without its last
    // extension, so "/p/a.b.toml" gives "a.b"; "-" stands for a missing profile or user.
    InstalledService expected;
  } cases[] = {
      {"a unit that install wrote", read_golden("velmora-100--work.service"),
       {"velmora-x.service", "100--work", "/etc/velmora/profiles/100--work.toml", "bill$", "100% work"}},
      {"no --run-as", "ExecStart=/v up --profile-file /p/home.toml\n",
       {"velmora-x.service", "home", "/p/home.toml", "-", std::nullopt}},
      {"no --profile-file", "ExecStart=/v up --run-as bob\n", {"velmora-x.service", "-", "", "bob", std::nullopt}},
      {"--profile-file last", "ExecStart=/v up --profile-file\n", {"velmora-x.service", "-", "", "-", std::nullopt}},
      {"no ExecStart", "[Unit]\n", {"velmora-x.service", "-", "", "-", std::nullopt}},
      {"the first ExecStart, CR LF ends, other white space",
       "ExecStart=/v\tup  --profile-file\xc2\xa0/p/a.b.toml --run-as carol\r\nExecStart=/v --run-as dave\n",
       {"velmora-x.service", "a.b", "/p/a.b.toml", "carol", std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_installed_unit("velmora-x.service", c.text), c.expected) << c.what;
}

TEST(InstalledUnit, WhichFilesAreProfileServices) {
  EXPECT_TRUE(is_profile_service_unit("velmora-home.service"));
  // This name has the prefix and the suffix of a profile service, but it is the daemon's own unit.
  EXPECT_FALSE(is_profile_service_unit("velmora-netd.service"));
  EXPECT_FALSE(is_profile_service_unit("velmora-netd.socket"));
  EXPECT_FALSE(is_profile_service_unit("other.service"));
  EXPECT_FALSE(is_profile_service_unit("velmora.service"));
}

TEST(InstalledUnit, WordAfter) {
  EXPECT_EQ(word_after("a --k v b", "--k"), "v");
  EXPECT_EQ(word_after("a --k", "--k"), std::nullopt);
  EXPECT_EQ(word_after("a b", "--k"), std::nullopt);
  EXPECT_EQ(word_after("--k x --k y", "--k"), "x");
}

TEST(ServiceTable, Columns) {
  // Short values are padded to their column, and the last column gets no trailing blanks. An
  // overlong value pushes the later columns right but still keeps one blank after it.
  EXPECT_EQ(service_table_row("unit", "profile", "user", "enabled", "active"),
            "unit                                 profile            user         enabled   active\n");
  // Longer values are not cut.
  EXPECT_EQ(service_table_row(std::string(40, 'u'), "p", "u", "e", "a"), std::string(40, 'u') + " " +
                "p                  u            e         a\n");
}
