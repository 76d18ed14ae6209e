// Remote commands over the master as the run's callers hold them, with a stand-in for ssh that
// answers only the exact command line it was given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/error.hpp"
#include "common_support/temp_dir.hpp"
#include "config/config.hpp"
#include "dns/discovery.hpp"
#include "ssh/session.hpp"
#include "ssh/support/coro.hpp"

namespace fs = std::filesystem;
using namespace velmora;

namespace {

class RemoteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.c_str(), 0755);  // the stand-in may run as the invoking user
    std::ofstream(dir + "/expected") << kServerDnsCommand;
    ssh = dir + "/ssh";
    std::ofstream(ssh) << "#!/bin/sh\n"
                          "for a; do last=$a; done\n"
                          "if [ \"$last\" = big ]; then exec head -c 5000000 /dev/zero; fi\n"
                          "if [ \"$last\" = \"$(cat \"${0%/*}/expected\")\" ]; then\n"
                          "  printf 'nameserver 127.0.0.53\\n#velmora-resolv-split#\\n"
                          "nameserver 10.0.0.7\\nnameserver 10.0.0.8\\n'\n"
                          "fi\n";
    fs::permissions(ssh, fs::perms(0755));
    fs::permissions(dir + "/expected", fs::perms(0644));
  }

  // The callable as the up flow builds it, from objects that are gone before it runs.
  RemoteCommand bound() {
    Config config;
    config.ssh_bin = ssh;
    config.ssh_destination = "user@server.test";
    std::string control_path = dir + "/control";
    return bind_remote_command(config, control_path);
  }

  TempDir temp_;
  std::string dir = temp_.path(), ssh;
};

// Server DNS with the built-in settings: the discovery command reaches ssh intact through the
// bound callable, although the settings and the path it was made from no longer exist.
TEST_F(RemoteCommandTest, BoundCommandCarriesTheDiscoveryCommandIntact) {
  RemoteCommand remote = bound();
  auto servers = velmora::testing::run_coro<std::optional<std::vector<IpAddr>>>([&] {
    return discover_server_dns(true, DnsMode::override, RoutingMode::global, remote);
  });
  ASSERT_TRUE(servers);
  std::vector<std::string> texts;
  for (const auto& s : *servers) texts.push_back(s.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"10.0.0.7", "10.0.0.8"}));
}

// What the server says is bounded: an endless answer ends the command with a clear error.
TEST_F(RemoteCommandTest, OutputBeyondTheLimitFails) {
  RemoteCommand remote = bound();
  try {
    velmora::testing::run_coro<std::string>([&] { return remote("big"); });
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.full(), ::testing::StartsWith("ssh remote command: standard output of " + ssh));
    EXPECT_THAT(e.full(), ::testing::EndsWith("is longer than 4194304 bytes"));
  }
}

}  // namespace
