// The holder's private resolver, name-service and account files, and their binds.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common_support/file_text.hpp"
#include "common_support/temp_dir.hpp"
#include "isolate/mounts.hpp"

using namespace velmora;
using velmora::testing::file_text;

namespace {

// The order matters because a resolver tries the servers as listed; the options line comes after
// them.
TEST(HolderFiles, ResolverListsTheServersInOrder) {
  EXPECT_EQ(holder_resolv_conf({"10.0.0.1", "2001:db8::1"}),
            "nameserver 10.0.0.1\nnameserver 2001:db8::1\noptions edns0\n");
}

// In the first case the carriage return goes, the indented line still counts as a hosts line, and
// each of the two hosts lines is replaced where it stands, so two come out. A commented line
// doesn't count, so `#hosts: files` stays and a real line is appended.
TEST(HolderFiles, NsswitchHostsLinesAskFilesThenDns) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"passwd: files\r\n  hosts: files mdns4_minimal dns\nhosts: files", "passwd: files\nhosts: files dns\nhosts: files dns\n"},
      {"", "hosts: files dns\n"},
      {"passwd: files\n", "passwd: files\nhosts: files dns\n"},
      {"#hosts: files\n", "#hosts: files\nhosts: files dns\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(holder_nsswitch_conf(c.in), c.out) << c.in;
}

TEST(HolderFiles, TheCallersAccountBecomesTheFirstUidZeroEntry) {
  const char* passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "short:x:1000:1000:six fields:/home/short\n"
      "alice:x:1000:1000:Alice A:/home/alice:/bin/sh:extra\n"
      "twin:x:1000:1000:::/bin/sh\n";
  // `short` has the right uid but only six fields, so it is passed over and `alice` is taken. Her
  // line moves to the top with 0:0 and loses its eighth field. `twin` matches as well but comes
  // later, so it stays unchanged.
  auto file = holder_passwd(passwd, 1000);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->name, "alice");
  EXPECT_EQ(file->content,
            "alice:x:0:0:Alice A:/home/alice:/bin/sh\n"
            "root:x:0:0:root:/root:/bin/bash\n"
            "short:x:1000:1000:six fields:/home/short\n"
            "twin:x:1000:1000:::/bin/sh\n");
  EXPECT_FALSE(holder_passwd(passwd, 2000));
  // The uid field `+` is not a number and must not be read as 0, which would match the uid asked
  // for.
  EXPECT_FALSE(holder_passwd("x:x:+:0:a:b:c\n", 0));

  // Group entries need four fields: `bad` has three and is copied as it stands. In the next check
  // the only candidate has three, so there is no result.
  EXPECT_EQ(holder_group("root:x:0:\nbad:x:1000\nalice:x:1000:\n", 1000), "alice:x:0:\nroot:x:0:\nbad:x:1000\n");
  EXPECT_FALSE(holder_group("alice:x:1000\n", 1000));
}

// As an ordinary user in a user and mount namespace of its own, as the rootless holder runs:
// the host renames a new file over a bound target (its folder is on a mount the namespace
// inherited), the bind goes with the old file, and refresh_holder_binds puts it back; a bind
// in place is left alone.
TEST(HolderBinds, ABindLostToARenameIsMadeAgain) {
  const TempDir temp;
  const std::string dir = temp.path();
  ::chmod(dir.c_str(), 0777);
  int out[2], go[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::string target = dir + "/resolv.conf", own = dir + "/own-resolv.conf";
  std::ofstream(target) << "nameserver 10.231.99.1\n";
  std::ofstream(own) << "nameserver 10.231.1.2\n";
  ::chmod(own.c_str(), 0644);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    ::close(go[1]);
    auto report = [&](const std::string& text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(1);
    };
    if (::geteuid() == 0 && (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                             ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0))
      report("cannot drop to nobody");
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) report("unshare");
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report("private");
    const std::vector<HolderBind> binds = {{own, target}};
    try {
      bind_mount(own, target);
    } catch (const std::exception& e) {
      report(e.what());
    }
    if (refresh_holder_binds(binds) != 0) report("a bind in place was made again");
    // The host's rename, outside this namespace.
    (void)!::write(out[1], "r", 1);
    char byte;
    if (::read(go[0], &byte, 1) != 1) report("no rename");
    if (file_text(target).find("10.231.99.2") == std::string::npos) report("the rename kept the bind");
    if (refresh_holder_binds(binds) != 1) report("not bound again");
    if (file_text(target) != "nameserver 10.231.1.2\n") report("shows " + file_text(target));
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(go[0]);
  char byte;
  if (::read(out[0], &byte, 1) == 1) {
    std::ofstream(dir + "/new") << "nameserver 10.231.99.2\n";
    EXPECT_EQ(::rename((dir + "/new").c_str(), target.c_str()), 0);
    (void)!::write(go[1], "r", 1);
  }
  ::close(go[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
}

}  // namespace
