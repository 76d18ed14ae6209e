// The holder's private resolver, name-service and account files.
#include <gtest/gtest.h>

#include "isolate/mounts.hpp"

using namespace velmora;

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

}  // namespace
