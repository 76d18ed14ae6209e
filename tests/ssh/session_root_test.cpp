// The ssh transport against a real OpenSSH server in namespaces of the test's own.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/error.hpp"
#include "common/log.hpp"
#include "config/config.hpp"
#include "ssh/check.hpp"
#include "ssh/helper.hpp"
#include "ssh/session.hpp"
#include "ssh/support/fake_helpers.hpp"
#include "ssh/support/testbed.hpp"

namespace fs = std::filesystem;
using namespace velmora;
using velmora::testing::SshTestBed;
using velmora::testing::TcpResponder;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

class SshServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::init_logging("info"); }
  void SetUp() override { bed.start(); }
  void TearDown() override {
    EXPECT_THAT(SshTestBed::live_ssh_children(), ::testing::IsEmpty());
    bed.stop();
  }

  // ssh-check in the client namespace; returns standard output, leaves the log in `log`.
  std::string ssh_check(const Config& config, std::string& log) {
    std::ostringstream out;
    asio::ip::tcp::endpoint target(asio::ip::make_address_v4(SshTestBed::target_ip), 80);
    ::testing::internal::CaptureStderr();
    try {
      bed.in_client<int>([&]() -> asio::awaitable<int> {
        co_await run_ssh_check(config, out, target);
        co_return 0;
      });
    } catch (...) {
      log = ::testing::internal::GetCapturedStderr();
      throw;
    }
    log = ::testing::internal::GetCapturedStderr();
    return out.str();
  }

  std::string server_copy() const {
    return bed.home_of(bed.key_user()) + "/.local/share/velmora/velmora";
  }

  SshTestBed bed;
};

TEST_F(SshServer, CheckUploadsOnceAndReachesTargetBehindServer) {
  TcpResponder web(bed.target_ns(), SshTestBed::target_ip, 80, "HTTP/1.0 200 OK\r\nServer: t\r\n\r\nhi");
  Config config = bed.key_config();
  config.helper_bin = bed.write_script("fake-helper", kFakeSocksHelper);

  std::string log;
  std::string out = ssh_check(config, log);
  EXPECT_THAT(out, MatchesRegex("SOCKS5 127\\.0\\.0\\.1:[0-9]+\nprobe: HTTP/1\\.0 200 OK\n"));
  EXPECT_THAT(log, HasSubstr("uploading helper to ~/.local/share/velmora/velmora"));
  EXPECT_THAT(log, HasSubstr("helper uploaded"));
  EXPECT_EQ(sha256_file(server_copy()), sha256_file(*config.helper_bin));
  EXPECT_EQ(fs::status(server_copy()).permissions() & fs::perms::all, fs::perms(0700));

  out = ssh_check(config, log);
  EXPECT_THAT(out, HasSubstr("probe: HTTP/1.0 200 OK\n"));
  EXPECT_THAT(log, HasSubstr("helper is up to date: ~/.local/share/velmora/velmora"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("uploading")));

  {  // one byte of the server's copy changes
    std::fstream f(server_copy(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('#');
  }
  out = ssh_check(config, log);
  EXPECT_THAT(out, HasSubstr("probe: HTTP/1.0 200 OK\n"));
  EXPECT_THAT(log, HasSubstr("uploading helper"));
  EXPECT_EQ(sha256_file(server_copy()), sha256_file(*config.helper_bin));
}

}  // namespace
