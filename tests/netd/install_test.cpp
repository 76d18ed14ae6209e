// The daemon's installation as pure logic: its unit files, who it serves, the sudo command line
// and when an installed daemon counts as current.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "common/error.hpp"
#include "common_support/error_of.hpp"
#include "common_support/golden.hpp"
#include "common_support/temp_dir.hpp"
#include "netd/elevate.hpp"
#include "netd/install.hpp"
#include "netd/units.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

std::string read_golden(const std::string& name) { return velmora::testing::golden_text("netd", name); }

// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
// A variable set to "" comes back as an empty string and an absent one as nullopt, and the tests
// below depend on that difference.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace

TEST(NetdUnits, MatchTheGoldenFiles) {
  EXPECT_EQ(netd_socket_unit(), read_golden("velmora-netd.socket"));
  EXPECT_EQ(netd_service_unit(), read_golden("velmora-netd.service"));
}

TEST(NetdUnits, KeepTheRuntimeFolderAndMarkOptionalPaths) {
  const std::string unit = netd_service_unit();
  // systemd would otherwise delete /run/velmora (socket, DNS backup, root tunnels' state)
  // whenever the daemon stops.
  EXPECT_NE(unit.find("\nRuntimeDirectoryPreserve=yes\n"), std::string::npos);
  // A host without systemd-resolved has no /run/systemd/resolve: the unit must still start.
  EXPECT_NE(unit.find(" -/run/systemd/resolve\n"), std::string::npos);
}

TEST(UnitText, EscapesAndRefusals) {
  EXPECT_EQ(escape_unit_specifiers("100% %h $HOME"), "100%% %%h $HOME");
  EXPECT_EQ(escape_unit_command_word("a%b$c"), "a%%b$$c");
  EXPECT_EQ(unescape_unit_value("a%%b$$c%"), "a%b$c%");
  EXPECT_EQ(netd_service_unit("/opt/v%n/velmora").find("ExecStart=/opt/v%%n/velmora netd serve\n") ==
                std::string::npos,
            false);

  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case values[] = {
      {"home", ""},
      {"100% work", ""},
      {"ünï côdé", ""},
      {"two\nlines", "profile name \"two\\nlines\" cannot be written into a systemd unit: it holds a control character"},
      {"tab\there", "profile name \"tab\\there\" cannot be written into a systemd unit: it holds a control character"},
      {"ends\\", "profile name \"ends\\\\\" cannot be written into a systemd unit: it holds a backslash"},
  };
  for (const Case& c : values) {
    std::string got = error_of([&] { check_unit_value(c.text, "profile name"); });
    EXPECT_EQ(got, c.error) << c.text;
  }
  EXPECT_EQ(error_of([] { check_unit_word("a b", "user name"); }),
            "user name \"a b\" cannot be written into a systemd unit: it holds a blank");
  EXPECT_EQ(error_of([] { check_unit_word("o'neil", "user name"); }),
            "user name \"o'neil\" cannot be written into a systemd unit: it holds a quote");
  EXPECT_EQ(error_of([] { check_unit_word("machine$", "user name"); }), "");
}

// Who the daemon serves besides root, rule by rule.
TEST(NetdUser, SelectionTable) {
  TempDir dir;
  dir.write("passwd",
            "root:x:0:0:root:/root:/bin/sh\n"
            "alice:x:1000:1000::/home/alice:/bin/sh\n"
            "bob:x:1001:1001::/home/bob:/bin/sh\n"
            "2000:x:1002:1002::/home/2000:/bin/sh\n");
  const std::string passwd = dir.sub("passwd");
  const std::string cannot = "cannot determine the user to allow; run 'sudo velmora netd install --user NAME'";
  struct Case {
    const char* what;
    std::optional<std::string> user;
    std::map<std::string, std::string> env;
    std::string expected;  // a user name, or the error
  };
  const Case cases[] = {
      {"--user by name", "bob", {{"SUDO_USER", "alice"}}, "bob"},
      {"--user by uid", "1000", {}, "alice"},
      {"--user naming nobody, though the variables would give one", "nobody", {{"SUDO_USER", "alice"}},
       "unknown user \"nobody\""},
      {"--user quoted with escapes", "x\"y\n", {}, "unknown user \"x\\\"y\\n\""},
      {"SUDO_USER", std::nullopt, {{"SUDO_USER", "alice"}, {"SUDO_UID", "1001"}}, "alice"},
      {"SUDO_USER root is skipped", std::nullopt, {{"SUDO_USER", "root"}, {"SUDO_UID", "1001"}}, "bob"},
      {"SUDO_USER root and nothing else", std::nullopt, {{"SUDO_USER", "root"}}, cannot},
      {"SUDO_USER empty is skipped", std::nullopt, {{"SUDO_USER", ""}, {"PKEXEC_UID", "1000"}}, "alice"},
      {"SUDO_USER without account, SUDO_UID 1000", std::nullopt, {{"SUDO_USER", "ghost"}, {"SUDO_UID", "1000"}},
       "alice"},
      {"PKEXEC_UID before SUDO_UID", std::nullopt, {{"PKEXEC_UID", "1001"}, {"SUDO_UID", "1000"}}, "bob"},
      {"PKEXEC_UID 0 is skipped", std::nullopt, {{"PKEXEC_UID", "0"}, {"SUDO_UID", "1000"}}, "alice"},
      {"PKEXEC_UID with a plus sign", std::nullopt, {{"PKEXEC_UID", "+1000"}}, "alice"},
      {"PKEXEC_UID with a trailing blank is no number", std::nullopt, {{"PKEXEC_UID", "1000 "}}, cannot},
      {"PKEXEC_UID overflowing", std::nullopt, {{"PKEXEC_UID", "4294967296"}, {"SUDO_UID", "1001"}}, "bob"},
      {"a uid is looked up as a uid, not as the name 2000", std::nullopt, {{"SUDO_UID", "2000"}}, cannot},
      {"nothing at all", std::nullopt, {}, cannot},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = choose_netd_user(c.user, env_of(c.env), passwd).name;
    } catch (const Error& e) {
      got = e.full();
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(Sudo, AskpassOnlyWhenSetAndPromptEscaped) {
  const std::vector<std::string> cmd = {"/usr/bin/velmora", "netd", "install"};
  using V = std::vector<std::string>;
  EXPECT_EQ(sudo_arguments("rights?", cmd, env_of({})), (V{"-p", "rights?", "/usr/bin/velmora", "netd", "install"}));
  // An empty SUDO_ASKPASS counts as unset: the list starts with -p, without the -A that makes sudo
  // call the askpass program.
  EXPECT_EQ(sudo_arguments("rights?", cmd, env_of({{"SUDO_ASKPASS", ""}}))[0], "-p");
  EXPECT_EQ(sudo_arguments("rights?", cmd, env_of({{"SUDO_ASKPASS", "/usr/bin/ask"}})),
            (V{"-A", "-p", "rights?", "/usr/bin/velmora", "netd", "install"}));
  // sudo would print the user's name for %u and the host's for %h.
  EXPECT_EQ(sudo_arguments("100% for %u", cmd, env_of({}))[1], "100%% for %%u");
}

TEST(NetdCurrent, NeedsExecutableVersionAndSocket) {
  TempDir dir;
  NetdInstallPaths paths{.executable = dir.sub("velmora-netd"),
                  .config_dir = dir.sub(""),
                  .uid_file = dir.sub("netd.uid"),
                  .version_file = dir.sub("netd.version"),
                  .unit_dir = dir.sub(""),
                  .socket = dir.sub("netd.sock")};
  const std::string version = std::string(VELMORA_VERSION);
  EXPECT_FALSE(is_netd_current(paths));  // nothing installed
  dir.write("velmora-netd", "");
  dir.write("netd.version", version + "  \n");
  EXPECT_FALSE(is_netd_current(paths)) << "no socket: the socket unit is stopped";
  dir.write("netd.sock", "");
  EXPECT_TRUE(is_netd_current(paths)) << "blanks and a newline around the version";
  for (std::string other : {std::string("0.11.0\n"), std::string(""), version + "x", std::string("\xff\n")}) {
    dir.write("netd.version", other);
    EXPECT_FALSE(is_netd_current(paths)) << other;
  }
  fs::remove(dir.sub("netd.version"));
  EXPECT_FALSE(is_netd_current(paths)) << "no version file";
}
