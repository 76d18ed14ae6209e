#include "config/user.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/error.hpp"
#include "common_support/temp_dir.hpp"
#include "proc/child.hpp"

namespace fs = std::filesystem;
using velmora::UserAccount;
using velmora::UserSystem;

namespace {

// A passwd file in a fresh temporary folder, removed afterwards.
class FakePasswd : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "passwd").string();
    write(
        "root:x:0:0:root:/root:/bin/bash\n"
        "alice:x:1001:1001:Alice:/home/alice:/bin/bash\n"
        "bob:x:1000:1000::/home/bob\n"
        "1000:x:4000:4000::/home/numeric:/bin/sh\n"
        "carol:x:+1002:1002::/home/carol:/bin/sh\r\n");
  }

  // Replaces the whole file, and the stream closes at once so the next lookup reads the new
  // content.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  // Builds a UserSystem that sees only the given ids, variables and the fixture's file. The group
  // differs from the uid for ordinary users, 1234 giving 1239, so a mix-up of the two would show.
  // The environment map is copied into the lambda, which may outlive the argument.
  UserSystem system(uint32_t euid, std::map<std::string, std::string> env) {
    UserSystem sys;
    sys.euid = euid;
    sys.egid = euid == 0 ? 0 : euid + 5;
    sys.getenv = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    sys.passwd_path = path_;
    return sys;
  }

  TempDir temp_;
  fs::path dir_ = temp_.path();
  std::string path_;
};

}  // namespace

TEST(Passwd, ParsesFieldsAndSkipsBadLines) {
  // A line needs at least six fields, up to the home folder, and numbers that fit 32 bits. A line
  // that fails is skipped without affecting those after it.
  auto users = velmora::parse_passwd(
      "bob:x:1000:1000::/home/bob\n"       // nothing after the home
      "short:x:1000:1000:Bob\n"            // five fields
      "bad:x:12a:1:g:/h:/bin/sh\n"         // uid not a number
      "big:x:4294967296:1:g:/h:/bin/sh\n"  // uid over 32 bits
      "neg:x:-1:1:g:/h:/bin/sh\n"          // sign other than "+"
      "::+7:0000008:::extra:fields\n"      // empty name and home, "+" and leading zeros
      "dos:x:9:9:g:/home/dos\r\n"          // CR before LF dropped
      "last:x:4294967295:2:g:/srv/last");  // no final newline, largest uid
  std::vector<UserAccount> want = {
      {"bob", "/home/bob", 1000, 1000},
      {"", "", 7, 8},
      {"dos", "/home/dos", 9, 9},
      {"last", "/srv/last", 4294967295u, 2},
  };
  EXPECT_EQ(users, want);
}

TEST_F(FakePasswd, LookupByUidThenName) {
  // Finding carol shows that "+1002" was read as 1002.
  EXPECT_EQ(velmora::find_user_by_uid(1002, path_)->name, "carol");
  EXPECT_EQ(velmora::find_user_by_name("bob", path_)->home, "/home/bob");
  // Names are compared with case.
  EXPECT_FALSE(velmora::find_user_by_name("Bob", path_));
  EXPECT_FALSE(velmora::find_user_by_uid(77, path_));
  // A number finds the uid first, and falls back to a name when no uid matches.
  EXPECT_EQ(velmora::lookup_user("1000", path_)->name, "bob");
  // No account is named "4000", so this match comes from the uid of the account named "1000".
  EXPECT_EQ(velmora::lookup_user("4000", path_)->name, "1000");
  // With bob gone no uid equals 1000, which forces the fallback to the name.
  write("1000:x:4000:4000::/home/numeric:/bin/sh\n");
  EXPECT_EQ(velmora::lookup_user("1000", path_)->home, "/home/numeric");
  EXPECT_FALSE(velmora::lookup_user(" bob", path_));  // not trimmed here
}

TEST_F(FakePasswd, UnreadableOrNonUtf8FileFindsNothing) {
  // One invalid byte makes the whole file count as unreadable, not just the line that has it.
  write("bob:x:1000:1000::/home/b\xff\n");
  EXPECT_FALSE(velmora::read_passwd(path_));
  EXPECT_FALSE(velmora::find_user_by_uid(1000, path_));
  EXPECT_FALSE(velmora::read_passwd((dir_ / "missing").string()));
  EXPECT_FALSE(velmora::read_passwd(dir_.string()));  // a folder
  // As root the rules fall through to the root account.
  auto sys = system(0, {{"PKEXEC_UID", "1000"}});
  // The root account does not come from the file here, since a folder or broken file gives no
  // entries, yet it still has its name and home.
  EXPECT_EQ(velmora::resolve_target_user(sys), (UserAccount{"root", "/root", 0, 0}));
}

TEST_F(FakePasswd, TargetUserAsRoot) {
  const UserAccount root{"root", "/root", 0, 0};
  // The passwd file gives alice uid 1001, while these variables say 1000. The expected account has
  // the ids from sudo and the home from passwd.
  const std::map<std::string, std::string> sudo_alice = {
      {"SUDO_USER", "alice"}, {"SUDO_UID", "1000"}, {"SUDO_GID", "1000"}};
  // The order of choice is PKEXEC_UID if passwd knows that uid, then the sudo variables, then
  // root. The sudo step needs a user found in passwd, a plain nonzero uid and a gid; if one is
  // unset or malformed, as with "1000 ", the result is root.
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    UserAccount want;
  } cases[] = {
      {"nothing set", {}, root},
      {"pkexec uid", {{"PKEXEC_UID", "1002"}}, {"carol", "/home/carol", 1002, 1002}},
      {"pkexec wins over sudo",
       {{"PKEXEC_UID", "1000"}, {"SUDO_USER", "alice"}, {"SUDO_UID", "1001"}, {"SUDO_GID", "1"}},
       {"bob", "/home/bob", 1000, 1000}},
      {"unknown pkexec uid falls to sudo",
       {{"PKEXEC_UID", "55"}, {"SUDO_USER", "alice"}, {"SUDO_UID", "1001"}, {"SUDO_GID", "1001"}},
       {"alice", "/home/alice", 1001, 1001}},
      {"unknown pkexec uid, no sudo", {{"PKEXEC_UID", "55"}}, root},
      {"sudo numbers win over passwd", sudo_alice, {"alice", "/home/alice", 1000, 1000}},
      {"sudo uid 0", {{"SUDO_USER", "alice"}, {"SUDO_UID", "0"}, {"SUDO_GID", "0"}}, root},
      {"sudo gid unset", {{"SUDO_USER", "alice"}, {"SUDO_UID", "1000"}}, root},
      {"sudo uid with blank",
       {{"SUDO_USER", "alice"}, {"SUDO_UID", "1000 "}, {"SUDO_GID", "1"}},
       root},
      {"sudo user unknown", {{"SUDO_USER", "zed"}, {"SUDO_UID", "1000"}, {"SUDO_GID", "1"}}, root},
      {"sudo user not UTF-8",
       {{"SUDO_USER", "alic\xe9"}, {"SUDO_UID", "1000"}, {"SUDO_GID", "1"}},
       root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velmora::resolve_target_user(system(0, c.env)), c.want) << c.what;
  }
}

TEST_F(FakePasswd, TargetUserAsOrdinaryUserIgnoresPasswdAndSudo) {
  // For a process that is not root the ids come from the process itself, and the name and home
  // from USER and HOME. PKEXEC_UID points at bob here but has no effect.
  auto u = velmora::resolve_target_user(
      system(1234, {{"USER", "dana"}, {"HOME", "/home/dana"}, {"PKEXEC_UID", "1000"}}));
  EXPECT_EQ(u, (UserAccount{"dana", "/home/dana", 1234, 1239}));
  // Without USER the uid in digits serves as the name, and without HOME the home is "/".
  u = velmora::resolve_target_user(system(1234, {}));
  EXPECT_EQ(u, (UserAccount{"1234", "/", 1234, 1239}));
  // A USER that is not UTF-8 is handled like a missing one, but an empty HOME is kept as empty and
  // does not become "/".
  u = velmora::resolve_target_user(system(1234, {{"USER", "d\xff"}, {"HOME", ""}}));
  EXPECT_EQ(u, (UserAccount{"1234", "", 1234, 1239}));
}

// The set-once cell is process-wide, so each case runs in a child process of its own.
TEST_F(FakePasswd, SetTargetUserOnce) {
  // Runs the body in a forked child and expects exit code 0. The child starts with the parent's
  // still empty cell, and what it sets is lost when it exits, so the cases cannot affect each
  // other.
  auto run = [&](auto body) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each body returns a different number per failed check, and 99 stands for an exception it
      // did not catch, so the exit code tells where it stopped.
      int code = 0;
      try {
        code = body();
      } catch (...) {
        code = 99;
      }
      // _exit does not flush stdio, so this is done by hand. Leaving through _exit also keeps the
      // child from returning into the test runner and removing the fixture's folder, which the
      // parent still needs.
      std::fflush(nullptr);
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code to read, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  };
  // Blank and missing values set nothing; a uid finds its account; a second set fails.
  run([&] {
    velmora::set_target_user(std::nullopt, path_);
    velmora::set_target_user("  \t", path_);
    // While nothing is set, target_user() gives the same answer as resolving from the real host.
    if (velmora::target_user() != velmora::resolve_target_user(UserSystem::host())) return 1;
    // The surrounding blanks are trimmed here, unlike in lookup_user.
    velmora::set_target_user(" 1000 ", path_);
    if (velmora::target_user() != UserAccount{"bob", "/home/bob", 1000, 1000}) return 2;
    try {
      velmora::set_target_user("carol", path_);
      return 3;
    } catch (const velmora::Error& e) {
      if (e.full() != "target user is already set") return 4;
    }
    // The refused second call must leave the first user in place.
    return velmora::target_user().name == "bob" ? 0 : 5;
  });
  run([&] {
    try {
      velmora::set_target_user(" nobody-here ", path_);
      return 1;
    } catch (const velmora::Error& e) {
      if (e.full() != "unknown user nobody-here") return 2;
    }
    // The failed attempt left the cell empty.
    velmora::set_target_user("carol", path_);
    return velmora::target_user().uid == 1002 ? 0 : 3;
  });
}

TEST(EnvU32, ReadsOnlyPlainNumbers) {
  // An empty `want` means the value is refused. One leading plus and leading zeros are accepted,
  // but blanks, signs without digits and hexadecimal are not. 4294967295 is the largest 32-bit
  // value, so one more fails and does not wrap to 0.
  struct Case {
    const char* value;
    std::optional<uint32_t> want;
  } cases[] = {{"42", 42},         {"+42", 42}, {"0042", 42}, {"4294967295", 4294967295u},
               {"4294967296", {}}, {" 42", {}}, {"42 ", {}},  {"-1", {}},
               {"", {}},           {"+", {}},   {"0x10", {}}, {"4\xff", {}}};
  for (const auto& c : cases) {
    ::setenv("VELMORA_TEST_U32", c.value, 1);
    EXPECT_EQ(velmora::env_u32("VELMORA_TEST_U32"), c.want) << c.value;
  }
  ::unsetenv("VELMORA_TEST_U32");
  EXPECT_FALSE(velmora::env_u32("VELMORA_TEST_U32"));
}

TEST(ExpandHome, TildeForms) {
  // Only a "~" that stands alone or before a slash is replaced, so "~bob/x" stays. In "~//etc/x"
  // the rest after "~/" is the absolute path "/etc/x", which replaces the home entirely. A home
  // ending in a slash does not give a double one.
  struct Case {
    const char* path;
    const char* home;
    const char* want;
  } cases[] = {
      {"~", "/home/bob", "/home/bob"},
      {"~/", "/home/bob", "/home/bob/"},
      {"~/.ssh/key", "/home/bob", "/home/bob/.ssh/key"},
      {"~/.ssh/key", "/", "/.ssh/key"},
      {"~/.ssh/key", "/home/bob/", "/home/bob/.ssh/key"},
      {"~//etc/x", "/home/bob", "/etc/x"},
      {"~bob/x", "/home/bob", "~bob/x"},
      {"/etc/x", "/home/bob", "/etc/x"},
      {"x/~/y", "/home/bob", "x/~/y"},
      {"", "/home/bob", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(velmora::expand_home(c.path, c.home), c.want) << c.path;
}

TEST(RunAsUser, DropsToTheUserOnlyAsRoot) {
  const TempDir temp;
  const fs::path runtime = temp.path();
  fs::create_directories(runtime / "1000");
  const UserAccount bob{"bob", "/home/bob", 1000, 1001};
  const UserAccount carol{"carol", "/home/carol", 1002, 1002};  // no runtime folder
  using Env = std::vector<std::pair<std::string, std::string>>;

  velmora::proc::Command cmd{.program = "ssh",
                             .env_set = {{"HOME", "/root"}, {"SSH_ASKPASS", "x"}}};
  velmora::run_as_user(cmd, bob, true, runtime.string());
  ASSERT_TRUE(cmd.drop);
  EXPECT_EQ(cmd.drop->uid, 1000u);
  EXPECT_EQ(cmd.drop->gid, 1001u);
  EXPECT_EQ(cmd.env_set, (Env{{"HOME", "/home/bob"},
                              {"SSH_ASKPASS", "x"},
                              {"USER", "bob"},
                              {"LOGNAME", "bob"},
                              {"XDG_RUNTIME_DIR", (runtime / "1000").string()}}));

  // Without /run/user/{uid} the inherited XDG_RUNTIME_DIR stays; the rest is still set.
  velmora::proc::Command c2{.program = "ssh"};
  velmora::run_as_user(c2, carol, true, runtime.string());
  EXPECT_EQ(c2.env_set, (Env{{"HOME", "/home/carol"}, {"USER", "carol"}, {"LOGNAME", "carol"}}));

  // Not root, or the target is root: untouched.
  for (auto [user, as_root] :
       {std::pair{bob, false}, std::pair{UserAccount{"root", "/root", 0, 0}, true}}) {
    velmora::proc::Command c{.program = "ssh"};
    velmora::run_as_user(c, user, as_root, runtime.string());
    EXPECT_FALSE(c.drop);
    EXPECT_TRUE(c.env_set.empty());
  }
}
