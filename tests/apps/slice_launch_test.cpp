// `run` into the tunnel's slice: the unit word, the exact command line for each kind of caller,
// and a systemd-run stand-in that records what it got and exits as told.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/slice_launch.hpp"
#include "common/error.hpp"
#include "common/strings.hpp"
#include "common_support/temp_dir.hpp"
#include "config/app_selection.hpp"
#include "config/user.hpp"

using namespace velmora;

namespace {

// The word is the last path component with characters outside the permitted set turned into
// dashes, dashes trimmed at both ends, and at most 48 characters kept. "my app (beta)" becomes
// "my-app--beta-" and loses the last dash. When nothing is left, as for "/" or a lone en dash, the
// word is "app".
TEST(ScopeWord, MapsTheProgramName) {
  struct Case {
    std::string program, word;
  } cases[] = {
      {"/usr/lib/firefox/firefox", "firefox"},
      {"my app (beta)", "my-app--beta"},
      {"\u2013", "app"},
      {"a:b.c_d", "a:b.c_d"},
      {std::string(60, 'q'), std::string(48, 'q')},
      {"--x--", "x"},
      {"bin/", "bin"},
      {"/", "app"},
      {"caf\xc3\xa9!", "caf"},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_app_word(c.program), c.word) << c.program;
}

// The caller is given as data, so the commands for root and for a plain user can both be built
// whoever runs the test.
SliceLaunch launch_of(uint32_t euid, UserAccount user) {
  SliceLaunch l;
  l.command = {"/usr/bin/firefox", "--new-window", "a b"};
  l.user = std::move(user);
  l.euid = euid;
  // Ends the unit name, as in velmora-firefox-4242, which keeps two launches of one program from
  // asking for the same unit.
  l.run_pid = 4242;
  // Covers the three states of a variable: DISPLAY has a value, WAYLAND_DISPLAY is set but empty,
  // and the rest are unset.
  l.getenv = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "DISPLAY") return ":0";
    if (std::string(name) == "WAYLAND_DISPLAY") return "";
    return std::nullopt;
  };
  return l;
}

TEST(SliceCommand, ExactWordsForEachCaller) {
  const std::string tail =
      "systemd-run --user --scope --quiet --slice=velmora.slice --unit=velmora-firefox-4242 "
      "--description=velmora: /usr/bin/firefox --new-window a b -- /usr/bin/firefox --new-window a b";
  EXPECT_EQ(join(build_slice_command(launch_of(0, {"desk", "/home/desk", 1000, 1000})), " "),
            "runuser -u desk -- env XDG_RUNTIME_DIR=/run/user/1000 "
            "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus DISPLAY=:0 WAYLAND_DISPLAY= " + tail);
  EXPECT_EQ(join(build_slice_command(launch_of(0, {"root", "/root", 0, 0})), " "), tail);
  EXPECT_EQ(join(build_slice_command(launch_of(1000, {"desk", "/home/desk", 1000, 1000})), " "), tail);
  // The description is one argument.
  auto argv = build_slice_command(launch_of(1000, {"desk", "/home/desk", 1000, 1000}));
  EXPECT_EQ(argv[6], "--description=velmora: /usr/bin/firefox --new-window a b");
  // Through the gate: the unit and description still name the application.
  SliceLaunch gated = launch_of(1000, {"desk", "/home/desk", 1000, 1000});
  gated.gate = "/usr/bin/velmora";
  EXPECT_EQ(join(build_slice_command(gated), " "),
            "systemd-run --user --scope --quiet --slice=velmora.slice --unit=velmora-firefox-4242 "
            "--description=velmora: /usr/bin/firefox --new-window a b -- env VELMORA_APP_GATE=3 "
            "/usr/bin/velmora /usr/bin/firefox --new-window a b");
}

// A stand-in first in PATH: records its arguments and environment, then runs the program.
class SliceStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, before PATH was saved or
    // changed.
    if (::geteuid() == 0 && target_user().uid != 0)
      GTEST_SKIP() << "as root for another user the launch goes through runuser";
    t.mkdir("bin");
    std::filesystem::permissions(t.path(), std::filesystem::perms::all);
    // The script drops its own options up to "--" and then execs the program, so the program's
    // exit status or fatal signal is what the launcher sees.
    std::ofstream(t.sub("bin/systemd-run")) << "#!/bin/sh\n"
                                               "printf '%s\\n' \"$@\" > " << t.sub("args") << "\n"
                                               "env > " << t.sub("env") << "\n"
                                               "while [ \"$1\" != -- ]; do shift; done; shift\n"
                                               "exec \"$@\"\n";
    std::filesystem::permissions(t.sub("bin/systemd-run"), std::filesystem::perms::owner_all);
    old_path_ = ::getenv("PATH");
    ::setenv("PATH", (t.sub("bin") + ":" + old_path_).c_str(), 1);
    ::setenv("ASKPASS_SECRET", "hunter2", 1);
    ::setenv("ASKPASS_MODE", "1", 1);
  }
  void TearDown() override {
    // Empty when SetUp skipped before saving it; writing it back then would wipe PATH for the rest
    // of the process.
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("ASKPASS_SECRET");
    ::unsetenv("ASKPASS_MODE");
  }
  std::string read(const std::string& rel) {
    // A file that was not written reads as an empty string.
    std::ifstream in(t.sub(rel));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  TempDir t;
  std::string old_path_;
};

// As root for a desktop user: runuser and env in front, the user's session variables, and the
// stand-in runs as that user.
TEST_F(SliceStandIn, AsRootForAUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // runuser resets PATH: its stand-in records its words and drops to the user as it would.
  std::ofstream(t.sub("bin/runuser")) << "#!/bin/sh\n"
                                         "printf '%s\\n' \"$@\" > " << t.sub("runuser.args") << "\n"
                                         "[ \"$1\" = -u ] || exit 90\n"
                                         "u=$2; shift 2; [ \"$1\" = -- ] && shift\n"
                                         "exec setpriv --reuid=$(id -u $u) --regid=$(id -g $u) --clear-groups \"$@\"\n";
  std::filesystem::permissions(t.sub("bin/runuser"), std::filesystem::perms::owner_all |
                                                          std::filesystem::perms::others_read |
                                                          std::filesystem::perms::others_exec);
  // SetUp lets only the owner, root here, use this script. It now runs as nobody, and the shell
  // must be able to read it as well as execute it.
  std::filesystem::permissions(t.sub("bin/systemd-run"), std::filesystem::perms::all);
  // Comes after SetUp, whose check would skip the test if another user were already chosen.
  set_target_user("nobody");
  ::setenv("DISPLAY", ":9", 1);
  EXPECT_EQ(launch_in_tunnel_slice({"sh", "-c", "exit 3"}, static_cast<uint32_t>(::getpid())), 3);
  ::unsetenv("DISPLAY");
  EXPECT_EQ(read("args"), "--user\n--scope\n--quiet\n--slice=velmora.slice\n--unit=velmora-sh-" +
                              std::to_string(::getpid()) + "\n--description=velmora: sh -c exit 3\n--\nsh\n-c\nexit 3\n");
  auto uid = std::to_string(target_user().uid);
  // One word per line, so this checks argument boundaries too: the whole description stays on a
  // single line.
  EXPECT_EQ(read("runuser.args"), "-u\nnobody\n--\nenv\nXDG_RUNTIME_DIR=/run/user/" + uid +
                                      "\nDBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid +
                                      "/bus\nDISPLAY=:9\nsystemd-run\n--user\n--scope\n--quiet\n--slice=velmora.slice\n--unit=velmora-sh-" +
                                      std::to_string(::getpid()) + "\n--description=velmora: sh -c exit 3\n--\nsh\n-c\nexit 3\n");
  std::string env = read("env");
  // The newline added in the search makes the end of the value count: "DISPLAY=:9" would otherwise
  // also be found in "DISPLAY=:99".
  for (std::string want : {"XDG_RUNTIME_DIR=/run/user/" + uid, "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus",
                           std::string("DISPLAY=:9")})
    EXPECT_NE(env.find(want + "\n"), std::string::npos) << want << " in\n" << env;
  // SetUp put the secret into this process's environment, and the launched application must not
  // inherit it.
  EXPECT_EQ(env.find("ASKPASS_"), std::string::npos) << env;
  struct stat st {};
  ASSERT_EQ(::stat(t.sub("env").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, target_user().uid) << "systemd-run did not run as the user";
}

// Through the gate. In a cgroup of its own (a scope, as the service manager makes it) the
// application starts only after the confirmation of that cgroup, and not at all when the tunnel
// refuses; it never sees the gate's variable or descriptor. A gate left in the root cgroup (the
// stand-in leaves it where this process is) has nothing for the tunnel to cover: it says so, the
// tunnel is never asked, and nothing starts. The root tests place the gate in a real scope.
TEST_F(SliceStandIn, TheGateStartsTheApplicationOnlyOnceItsCgroupIsConfirmed) {
  const auto own = read_proc_cgroup(static_cast<uint32_t>(::getpid()));
  if (own) {
    set_app_gate_program(VELMORA_BIN);
    const std::string mark = t.sub("started");
    const std::vector<std::string> app = {
        "sh", "-c", "[ -z \"$VELMORA_APP_GATE\" ] && ! [ -e /proc/self/fd/3 ] && touch " + mark};
    std::vector<std::string> asked;
    EXPECT_EQ(launch_in_tunnel_slice(app, static_cast<uint32_t>(::getpid()),
                                     [&](const std::string& cgroup) {
                                       EXPECT_FALSE(std::filesystem::exists(mark)) << "started early";
                                       asked.push_back(cgroup);
                                     }),
              0);
    EXPECT_EQ(asked, (std::vector<std::string>{*own}));
    EXPECT_TRUE(std::filesystem::exists(mark));

    std::filesystem::remove(mark);
    try {
      launch_in_tunnel_slice(app, static_cast<uint32_t>(::getpid()),
                             [](const std::string&) { throw Error("cannot reach it"); });
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), "the tunnel could not take sh in before its start: cannot reach it");
    }
    EXPECT_FALSE(std::filesystem::exists(mark)) << "started without a confirmation";
    set_app_gate_program("");
    return;
  }
  set_app_gate_program(VELMORA_BIN);
  const std::string mark = t.sub("started");
  bool asked = false;
  ::testing::internal::CaptureStderr();
  const int status = launch_in_tunnel_slice({"sh", "-c", "touch " + mark}, static_cast<uint32_t>(::getpid()),
                                            [&](const std::string&) { asked = true; });
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_app_gate_program("");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "Error: the gate of sh could not find its own cgroup in /proc/self/cgroup\n"));
  EXPECT_FALSE(asked) << "the tunnel was asked to cover an empty cgroup";
  EXPECT_FALSE(std::filesystem::exists(mark)) << "started without a cgroup of its own";
}

TEST_F(SliceStandIn, ExitStatusEnvironmentAndSignals) {
  EXPECT_EQ(launch_in_tunnel_slice({"sh", "-c", "exit 7"}, static_cast<uint32_t>(::getpid())), 7);
  EXPECT_EQ(read("args"), "--user\n--scope\n--quiet\n--slice=velmora.slice\n--unit=velmora-sh-" +
                              std::to_string(::getpid()) + "\n--description=velmora: sh -c exit 7\n--\nsh\n-c\nexit 7\n");
  std::string env = read("env");
  EXPECT_EQ(env.find("ASKPASS_"), std::string::npos) << env;
  EXPECT_EQ(launch_in_tunnel_slice({"sh", "-c", "exit 0"}, static_cast<uint32_t>(::getpid())), 0);
  // Ended by a signal: 1. Default dispositions: a SIGTERM the application sends itself ends it.
  EXPECT_EQ(launch_in_tunnel_slice({"sh", "-c", "kill -TERM $$"}, static_cast<uint32_t>(::getpid())), 1);
  // A dead tunnel: nothing is started.
  std::filesystem::remove(t.sub("args"));
  try {
    // The second argument is the tunnel's pid, and 0 stands for a tunnel that is already gone.
    launch_in_tunnel_slice({"true"}, 0);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "the tunnel exited before the application could start");
  }
  EXPECT_FALSE(std::filesystem::exists(t.sub("args")));
}

}  // namespace
