/*
 * Checks the parts of the TUN code that can be tested without creating a device: the netmask
 * arithmetic, the refusal of bad interface names, and who owns a descriptor when adopting it
 * fails.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "tun/tun.hpp"

using namespace velmora;

TEST(PrefixNetmask, FromPrefixLength) {
  // A prefix of 30 leaves two zero bits, so the last byte is 256 - 4 = 252. Prefix 0 is the edge
  // case, because shifting a 32-bit value by 32 is undefined in C++.
  struct Case {
    unsigned prefix;
    const char* mask;
  } cases[] = {{24, "255.255.255.0"}, {32, "255.255.255.255"}, {0, "0.0.0.0"},
               {1, "128.0.0.0"},      {30, "255.255.255.252"}, {16, "255.255.0.0"}};
  for (const auto& c : cases) EXPECT_EQ(prefix_netmask(c.prefix).to_string(), c.mask) << c.prefix;
}

TEST(CreateTun, RefusesBadNamesBeforeTouchingTheDriver) {
  struct Case {
    std::string name;
    std::string full;
  } cases[] = {
      {"", "create TUN : the interface name is empty"},
      {"a-name-of-16-byte", "create TUN a-name-of-16-byte: interface name a-name-of-16-byte is longer than 15 bytes"},
      {"../x", "create TUN ../x: invalid interface name ../x"},
      {"tun 0", "create TUN tun 0: invalid interface name tun 0"},
  };
  for (const auto& c : cases) {
    try {
      create_tun({.name = c.name, .addr = asio::ip::make_network_v4("10.231.0.1/24")});
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.full);
    }
  }
}

TEST(AdoptTun, FailureLeavesTheDescriptorOpenForTheCaller) {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Remembered so that the check after the failure also notices a changed status flag, such as
  // O_NONBLOCK.
  int flags = ::fcntl(fd, F_GETFL);
  try {
    adopt_tun_fd(fd, "velmora0", 1500);
    ADD_FAILURE() << "adopted /dev/null";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), fmt::format("adopt TUN velmora0 (fd {})", fd));
  }
  EXPECT_EQ(::fcntl(fd, F_GETFL), flags);  // open and untouched
  // Closing must succeed, which shows that the failed call did not take over the descriptor.
  EXPECT_EQ(::close(fd), 0);

  try {
    adopt_tun_fd(-1, "velmora0", 1500);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "adopt TUN velmora0 (fd -1): Bad file descriptor");
  }
}
