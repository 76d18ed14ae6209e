#include <gtest/gtest.h>

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "common_support/error_of.hpp"
#include "config/config.hpp"
#include "dns/discovery.hpp"

using velmora::DnsMode;
using velmora::IpAddr;
using velmora::RoutingMode;

namespace {

// Comparing text also checks the normal form of an address: 2001:0DB8::0002 has to come out as
// 2001:db8::2.
std::vector<std::string> texts(const std::vector<IpAddr>& a) {
  std::vector<std::string> out;
  for (auto& x : a) out.push_back(x.to_string());
  return out;
}

// Runs discovery against a fake remote command that answers `output` and counts its calls.
struct Fake {
  std::string output;
  int calls = 0;
  std::string command;
  // The returned command holds a pointer to this object, so the Fake must outlive the discovery
  // that uses it.
  velmora::RemoteCommand remote() { return std::bind_front(&answer, this); }

  // Static, with the object and the command as parameters, so that both are kept in the coroutine
  // frame and not in a temporary callable.
  static asio::awaitable<std::string> answer(Fake* self, std::string cmd) {
    ++self->calls;
    self->command = std::move(cmd);
    co_return self->output;
  }
};

asio::awaitable<std::string> broken_remote(std::string) {
  throw velmora::Error("ssh remote command failed: Connection closed");
  // Never reached, but the co_return makes this function a coroutine, so the error appears when
  // the result is awaited and not at the call.
  co_return "";
}

// Makes the coroutine usable as a plain call: run returns once the work is finished, and a stored
// exception is thrown again here, so tests can catch it as usual.
std::optional<std::vector<IpAddr>> discover(bool from_server, DnsMode dns, RoutingMode mode,
                                               velmora::RemoteCommand remote) {
  asio::io_context ctx;
  std::optional<std::vector<IpAddr>> result;
  std::exception_ptr err;
  asio::co_spawn(ctx, velmora::discover_server_dns(from_server, dns, mode, std::move(remote)),
                 [&](std::exception_ptr e, std::optional<std::vector<IpAddr>> r) {
                   err = e;
                   result = std::move(r);
                 });
  ctx.run();
  if (err) std::rethrow_exception(err);
  return result;
}

TEST(ServerDns, ParsesResolverFiles) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"stub only: upstream list",
       "nameserver 127.0.0.53\noptions edns0\n#velmora-resolv-split#\nnameserver 10.0.0.2\n"
       "nameserver 10.0.0.3\n",
       {"10.0.0.2", "10.0.0.3"}},
      {"first file wins", "nameserver 10.0.0.9\n#velmora-resolv-split#\nnameserver 10.0.0.2\n",
       {"10.0.0.9"}},
      {"duplicates once, order kept",
       "nameserver 10.0.0.5\r\nnameserver 10.0.0.4\nnameserver 10.0.0.5\n", {"10.0.0.5", "10.0.0.4"}},
      {"comments and case",
       "nameserver 10.0.0.2 # office\n# nameserver 10.0.0.3\nNAMESERVER 10.0.0.4\nnameserver\n"
       "  nameserver\t10.0.0.6 extra\nnameserver 10.0.0.7;x\n",
       {"10.0.0.2", "10.0.0.6", "10.0.0.7"}},
      {"zones and unusable addresses",
       "nameserver fe80::1%eth0\nnameserver 2001:db8::1%eth0\nnameserver 0.0.0.0\nnameserver ::\n"
       "nameserver ::1\nnameserver 224.0.0.251\nnameserver ff02::fb\nnameserver 127.1.2.3\n"
       "nameserver not-an-ip\nnameserver 2001:0DB8::0002\n",
       {"2001:db8::1", "2001:db8::2"}},
      {"nothing usable", "nameserver 127.0.0.53\n#velmora-resolv-split#\n", {}},
      {"both missing", "#velmora-resolv-split#\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(velmora::parse_server_resolv_conf(c.output)), c.want);
  }
}

TEST(ServerDns, AsksOnlyWhenWanted) {
  Fake fake{"nameserver 10.0.0.2\n"};
  // The first two calls do not want the server's DNS: once it was not asked for, once the override
  // is off. nullopt differs from an empty list, and the remote command must not run.
  EXPECT_EQ(discover(false, DnsMode::override, RoutingMode::global, fake.remote()), std::nullopt);
  EXPECT_EQ(discover(true, DnsMode::off, RoutingMode::global, fake.remote()), std::nullopt);
  EXPECT_EQ(fake.calls, 0);
  // Isolate mode asks even with the DNS mode off, where global mode did not.
  auto isolate = discover(true, DnsMode::off, RoutingMode::isolate, fake.remote());
  ASSERT_TRUE(isolate);
  EXPECT_EQ(texts(*isolate), std::vector<std::string>{"10.0.0.2"});
  EXPECT_EQ(fake.calls, 1);
  // Missing files must not fail the command, so errors are discarded and the final true sets the
  // exit status. The marker is printed in any case, which keeps the two files apart when one is
  // absent.
  EXPECT_EQ(fake.command,
            "cat /etc/resolv.conf 2>/dev/null; echo '#velmora-resolv-split#'; cat "
            "/run/systemd/resolve/resolv.conf 2>/dev/null; true");
}

TEST(ServerDns, FillsTheConfig) {
  Fake fake{"nameserver 127.0.0.53\n#velmora-resolv-split#\nnameserver 10.0.0.2\nnameserver fd31::2\n"};
  velmora::Config config;
  config.dns_from_server = true;
  config.dns_mode = DnsMode::override;
  config.mode = RoutingMode::global;
  asio::io_context ctx;
  std::exception_ptr err;
  velmora::Config found;
  // This overload takes the whole config and returns one with dns_servers filled in.
  asio::co_spawn(ctx, velmora::discover_server_dns(config, fake.remote()),
                 [&](std::exception_ptr e, velmora::Config c) {
                   err = e;
                   found = std::move(c);
                 });
  ctx.run();
  // Checked before found is used, as found is only a default config after an error.
  ASSERT_FALSE(err);
  EXPECT_EQ(texts(found.dns_servers), (std::vector<std::string>{"10.0.0.2", "fd31::2"}));
}

// The system resolver reads three name servers; a longer list keeps the first three.
TEST(ServerDns, KeepsTheFirstThreeServers) {
  Fake fake{"nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver fd31::3\nnameserver 10.0.0.4\n"
            "nameserver 10.0.0.5\n"};
  auto servers = discover(true, DnsMode::override, RoutingMode::global, fake.remote());
  ASSERT_TRUE(servers);
  EXPECT_EQ(texts(*servers), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "fd31::3"}));
}

TEST(ServerDns, Failures) {
  EXPECT_EQ(error_of([] { discover(true, DnsMode::override, RoutingMode::global, {}); }),
            "the external SOCKS proxy cannot provide the server DNS; set dns_server in the "
            "profile or pass --dns-server");
  Fake empty{"nameserver 127.0.0.53\n#velmora-resolv-split#\n"};
  EXPECT_EQ(error_of([&] { discover(true, DnsMode::override, RoutingMode::local, empty.remote()); }),
            "no usable DNS servers on the SSH server (resolv.conf is empty or only has loopback "
            "entries); set dns_server in the profile or pass --dns-server");
  velmora::RemoteCommand broken = broken_remote;
  EXPECT_EQ(error_of([&] { discover(true, DnsMode::override, RoutingMode::global, broken); }),
            "ssh remote command failed: Connection closed");
  EXPECT_EQ(error_of([] { velmora::check_server_dns({IpAddr::parse_or_throw("127.0.0.1")}); }),
            "server DNS must not be loopback");
}

}  // namespace
