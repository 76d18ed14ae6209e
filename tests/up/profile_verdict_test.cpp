// One profile, two ways up: as root the flow changes the host itself, as an ordinary user the
// daemon does it from a request. Both must come to the same verdict on the same `Config` and
// the same host, and agree on what reaches the host (the DNS servers).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "dns/discovery.hpp"
#include "netd/client.hpp"
#include "netd/request_check.hpp"
#include "ssh/session.hpp"
#include "up/up_root.hpp"

using namespace velmora;

namespace {

Config base_config() {
  Config c;
  c.mode = RoutingMode::global;
  c.tun_name = "velmora0";
  c.tun_addr = *IpNet::parse("10.7.0.1/24");
  c.tun_addr6 = *IpNet::parse("fd00:7::1/64");
  c.mtu = 1500;
  c.dns_mode = DnsMode::override;
  c.dns_servers = {*IpAddr::parse("10.231.1.2")};
  return c;
}

// The step both flows take once the transport is up: the DNS servers of the run (the
// profile's own here, so no remote command runs).
Config with_run_dns(Config c) {
  asio::io_context io;
  std::optional<Config> out;
  std::exception_ptr failure;
  asio::co_spawn(io, discover_server_dns(std::move(c), RemoteCommand{}),
                 [&](std::exception_ptr e, Config r) {
                   failure = e;
                   out = std::move(r);
                 });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

std::string verdict(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.full();
  }
  return "";
}

std::vector<std::string> texts(const std::vector<IpAddr>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

TEST(ProfileVerdict, RootFlowAndDaemonAgree) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::vector<const char*> host;  // the host's addresses
    Ipv6Mode ipv6;
    const char* refusal;  // "" when both accept
  } cases[] = {
      {"four DNS servers", [](Config& c) {
         c.dns_servers = {*IpAddr::parse("10.231.1.2"), *IpAddr::parse("10.231.1.3"),
                          *IpAddr::parse("fd31::53"), *IpAddr::parse("10.231.1.4")};
       }, {"192.168.1.20/24"}, Ipv6Mode::off, ""},
      {"four DNS servers, DNS override off", [](Config& c) {
         c.dns_mode = DnsMode::off;
         c.dns_servers.assign(4, *IpAddr::parse("10.231.1.2"));
       }, {"192.168.1.20/24"}, Ipv6Mode::off, ""},
      {"TUN network inside a wider host network", [](Config&) {}, {"10.20.30.40/8"}, Ipv6Mode::off, ""},
      {"TUN network beside a host network", [](Config& c) { c.tun_addr = *IpNet::parse("192.168.1.129/25"); },
       {"192.168.1.20/24"}, Ipv6Mode::off, ""},
      {"TUN address on the host's network", [](Config&) {}, {"127.0.0.1/8", "10.7.0.5/24"}, Ipv6Mode::off,
       "TUN address 10.7.0.1/24 overlaps the host address 10.7.0.5/24"},
      {"TUN address is the host's", [](Config& c) { c.tun_addr = *IpNet::parse("10.7.0.5/30"); },
       {"10.7.0.5/24"}, Ipv6Mode::off, "TUN address 10.7.0.5/30 overlaps the host address 10.7.0.5/24"},
      {"TUN network around a host network", [](Config& c) { c.tun_addr = *IpNet::parse("10.0.0.1/8"); },
       {"10.20.30.40/16"}, Ipv6Mode::off, "TUN address 10.0.0.1/8 overlaps the host address 10.20.30.40/16"},
      {"IPv6 TUN network on the host's, IPv6 on", [](Config&) {}, {"fd00:7::5/64"}, Ipv6Mode::on,
       "TUN IPv6 address fd00:7::1/64 overlaps the host address fd00:7::5/64"},
      {"IPv6 TUN network on the host's, IPv6 off", [](Config&) {}, {"fd00:7::5/64"}, Ipv6Mode::off, ""},
      {"IPv6 TUN network inside the host's", [](Config&) {}, {"fd00::5/16"}, Ipv6Mode::on, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = base_config();
    c.edit(config);
    config = with_run_dns(std::move(config));
    std::vector<IpNet> host;
    for (const char* h : c.host) host.push_back(*IpNet::parse(h));

    const std::string root =
        verdict([&] { check_root_tun_networks(config, c.ipv6 == Ipv6Mode::on, host); });
    NetdHostView view;
    view.device_exists = [](const std::string&) { return false; };
    view.host_addresses = [&] { return host; };
    view.cgroup_root = "/nonexistent-cgroup-root";
    std::optional<CheckedUpRequest> checked;
    const std::string daemon = verdict([&] {
      checked = check_up_request(build_up_request(config, c.ipv6, nullptr), 1000, view);
    });
    EXPECT_EQ(root, c.refusal);
    EXPECT_EQ(daemon, c.refusal);
    EXPECT_LE(config.dns_servers.size(), kMaxDnsServers);
    if (checked) EXPECT_EQ(texts(checked->dns_servers), texts(config.dns_servers));
  }
}

// A profile's list longer than the resolver reads keeps its first three servers, in order, as
// a list from the server does.
TEST(ProfileVerdict, TheRunKeepsTheFirstThreeDnsServers) {
  Config config = base_config();
  config.dns_servers = {*IpAddr::parse("10.231.1.2"), *IpAddr::parse("fd31::53"),
                        *IpAddr::parse("10.231.1.2"), *IpAddr::parse("10.231.1.9"),
                        *IpAddr::parse("10.231.1.10")};
  log::init_logging("debug");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(texts(with_run_dns(config).dns_servers),
            (std::vector<std::string>{"10.231.1.2", "fd31::53", "10.231.1.2"}));
  const std::string events = ::testing::internal::GetCapturedStderr();
  log::init_logging("info");
  EXPECT_THAT(events, ::testing::HasSubstr("DEBUG"));
  EXPECT_THAT(events, ::testing::HasSubstr("the system resolver reads only the first 3 DNS servers: "
                                           "dropped 10.231.1.9, 10.231.1.10"));
  config.dns_servers.resize(2);
  EXPECT_EQ(texts(with_run_dns(config).dns_servers), (std::vector<std::string>{"10.231.1.2", "fd31::53"}));
}

}  // namespace
