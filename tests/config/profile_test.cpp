#include <gtest/gtest.h>

#include "config/profile.hpp"
#include "common_support/error_of.hpp"
#include "common_support/temp_dir.hpp"

using namespace velmora;

namespace {

// The key list as the unknown-field message prints it. Messages are compared whole, so a new key
// has to be added here at the same place in the order.
constexpr const char* kAccepted =
    "`host`, `identity_file`, `password_file`, `ssh_bin`, `ssh_args`, `socks`, `mode`, `routes`, "
    "`exclude_routes`, `exclude_apps`, `include_apps`, `tun_name`, `tun_addr`, `tun_addr6`, "
    "`mtu`, `ipv6`, `dns_mode`, `dns_server`, `udp`, `udp_channels`, "
    "`udp_separate_connection`, `helper_bin`, `helper_path`, `state_dir`, `log`";

// The parsed profile is dropped; a text that parses without error gives "".
std::string parse_error(const std::string& text) {
  return error_of([&] { parse_profile_text(text); });
}

}  // namespace

TEST(ProfileToml, DefaultsFromEmptyOrCommentOnlyFile) {
  // The defaults are spelled out as literals, so a changed default fails here and not just in the
  // comparisons below, where both sides would change together.
  Profile d = default_profile();
  EXPECT_EQ(d.host, "");
  EXPECT_EQ(d.identity_file, "~/.ssh/id_rsa");
  EXPECT_EQ(d.password_file, std::nullopt);
  EXPECT_EQ(d.ssh_bin, "ssh");
  EXPECT_EQ(d.mode, "isolate");
  EXPECT_EQ(d.tun_name, "velmora0");
  EXPECT_EQ(d.tun_addr, "10.7.0.1/24");
  EXPECT_EQ(d.tun_addr6, "fd00:7::1/64");
  EXPECT_EQ(d.mtu, 1500);
  EXPECT_EQ(d.ipv6, "auto");
  EXPECT_EQ(d.dns_mode, "override");
  EXPECT_TRUE(d.udp);
  EXPECT_EQ(d.udp_channels, 2);
  EXPECT_FALSE(d.udp_separate_connection);
  EXPECT_EQ(d.log, "info");
  EXPECT_EQ(parse_profile_text(""), d);
  EXPECT_EQ(parse_profile_text("# nothing here\n\n   # still nothing\n"), d);
}

TEST(ProfileToml, ReadsEveryKind) {
  // Values are kept as written: "DEBUG" is not lowered, "~/pw" is not expanded, and 0 channels is
  // accepted. The empty `routes` list equals the default, which is why `want` below does not set
  // it.
  Profile p = parse_profile_text(R"(
host = "me@vpn.example:2222"
identity_file = ""
password_file = "~/pw"
ssh_args = ["-v", "-o", "Compression=yes"]
socks = "127.0.0.1:1080"
routes = []
exclude_routes = ["10.0.0.0/8"]
mtu = 1400
udp = false
udp_channels = 0
udp_separate_connection = true
state_dir = "/tmp/s"
log = "DEBUG"
)");
  Profile want = default_profile();
  want.host = "me@vpn.example:2222";
  want.identity_file = "";
  want.password_file = "~/pw";
  want.ssh_args = {"-v", "-o", "Compression=yes"};
  want.socks = "127.0.0.1:1080";
  want.exclude_routes = {"10.0.0.0/8"};
  want.mtu = 1400;
  want.udp = false;
  want.udp_channels = 0;
  want.udp_separate_connection = true;
  want.state_dir = "/tmp/s";
  want.log = "DEBUG";
  EXPECT_EQ(p, want);

  // Keys that are absent keep their defaults.
  Profile only_mtu = parse_profile_text("mtu = 1400\n");
  want = default_profile();
  want.mtu = 1400;
  EXPECT_EQ(only_mtu, want);
}

TEST(ProfileToml, FaultsNameKeyLineAndColumn) {
  const std::string prefix = "parse TOML profile: ";
  // Lines and columns count from 1. Type and range faults inside an assignment point at the value:
  // in `mtu = "1400"` the quote is character 7. In an array they point at the element, so the 5 in
  // the routes list is at column 25. Unknown keys point at the key itself, hence column 2 in
  // `[server]`, after the bracket. With two unknown keys the first in the text is reported, here
  // zeta before alpha.
  struct Case {
    std::string text;
    std::string error;  // after the prefix
  } cases[] = {
      {"host = \"h\"\nzeta = 1\nalpha = 2\n",
       std::string("unknown field `zeta`, expected one of ") + kAccepted + " at line 2 column 1"},
      {"Host = \"h\"\n",
       std::string("unknown field `Host`, expected one of ") + kAccepted + " at line 1 column 1"},
      {"mtu = 1\n[server]\nx = 1\n",
       std::string("unknown field `server`, expected one of ") + kAccepted +
           " at line 2 column 2"},
      {"a.b = 1\n",
       std::string("unknown field `a`, expected one of ") + kAccepted + " at line 1 column 1"},
      {"[routes]\n", "invalid type for key `routes`: expected an array of strings, found a table "
                     "at line 1 column 1"},
      {"mtu = \"1400\"\n",
       "invalid type for key `mtu`: expected an integer, found a string at line 1 column 7"},
      {"mtu = 1400.0\n",
       "invalid type for key `mtu`: expected an integer, found a float at line 1 column 7"},
      {"mtu = 65536\n", "invalid value for key `mtu`: 65536 is out of range 0..=65535 at line 1 column 7"},
      {"mtu = -1\n", "invalid value for key `mtu`: -1 is out of range 0..=65535 at line 1 column 7"},
      {"udp_channels = 256\n",
       "invalid value for key `udp_channels`: 256 is out of range 0..=255 at line 1 column 16"},
      {"routes = \"10.0.0.0/8\"\n", "invalid type for key `routes`: expected an array of "
                                   "strings, found a string at line 1 column 10"},
      {"routes = [\"10.0.0.0/8\", 5]\n",
       "invalid type for key `routes`: expected a string, found an integer at line 1 column 25"},
      {"udp = \"yes\"\n",
       "invalid type for key `udp`: expected a boolean, found a string at line 1 column 7"},
      {"host = 1979-05-27\n",
       "invalid type for key `host`: expected a string, found a date at line 1 column 8"},
      {"socks = {}\n",
       "invalid type for key `socks`: expected a string, found a table at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), prefix + c.error) << c.text;
}

TEST(ProfileToml, SyntaxFaultsAndDuplicates) {
  // Only the prefix and the presence of a position are compared here, which leaves the wording of
  // syntax errors open.
  for (const char* text : {"mtu = 1\nmtu = 2\n", "host = \n", "[mtu\n", "host = \"unterminated\n"}) {
    auto e = parse_error(text);
    EXPECT_EQ(e.rfind("parse TOML profile: ", 0), 0u) << e;
    EXPECT_NE(e.find(" at line "), std::string::npos) << e;
  }
  // A repeated key is an error at its second appearance, not a silent override.
  EXPECT_NE(parse_error("mtu = 1\nmtu = 2\n").find("at line 2 column"), std::string::npos);
}

TEST(ProfileToml, FileErrors) {
  TempDir t;
  auto good = t.write("p.toml", "mtu = 1280\n");
  EXPECT_EQ(load_profile_file(good).mtu, 1280);

  // Trouble getting the text is reported as "read profile" with the path and the system's reason.
  EXPECT_EQ(error_of([&] { load_profile_file(t.sub("missing.toml")); }),
            "read profile " + t.sub("missing.toml") + ": No such file or directory");
  auto dir = t.mkdir("d.toml");
  EXPECT_EQ(error_of([&] { load_profile_file(dir); }),
            "read profile " + dir + ": Is a directory");
  // The byte e9 is not followed by continuation bytes, so the text is not valid UTF-8. That counts
  // as a read error, before any TOML parsing.
  auto latin1 = t.write("l.toml", "host = \"caf\xe9\"\n");
  EXPECT_EQ(error_of([&] { load_profile_file(latin1); }),
            "read profile " + latin1 + ": stream did not contain valid UTF-8");
  // Once the text is read, the error chain has two levels: the file path outside, the parser's own
  // message inside.
  auto bad = t.write("b.toml", "mtu = true\n");
  EXPECT_EQ(error_of([&] { load_profile_file(bad); }),
            "parse profile " + bad +
                ": parse TOML profile: invalid type for key `mtu`: expected an integer, found a "
                "boolean at line 1 column 7");
}
