/*
 * Checks DNS message building and parsing byte by byte, then resolves names end to end against a
 * UDP name server run by a thread of the test. That server builds its answers with the same
 * dns_reply helper as the parser tests, by editing the query it received. The fixture points the
 * resolver at this server and at a hosts file of its own, and turns addresses and errors alike
 * into one string, so that a table can compare them.
 */
#include "helper/resolve.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/error.hpp"
#include "helper/dns_message.hpp"
#include "helper/support/test_io.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;
using asio::ip::address;
using asio::ip::make_address;

TEST(DnsMessage, QueryBytes) {
  // The identifier comes first, then flags 0x0100 (recursion desired) and four counts, of which
  // only the question count is 1. The name follows as length-prefixed labels up to a zero byte,
  // then type 28 and class 1.
  EXPECT_EQ(build_dns_query(0x1234, "a.bc", kDnsTypeAAAA),
            (Bytes{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 2, 'b', 'c', 0, 0, 28, 0, 1}));
  for (auto [name, ok] : {std::pair{"example.test", true}, {"a-b_c.d", true}, {"", false},
                          {"a..b", false}, {"bad name", false}, {"x.", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(valid_dns_name(name), ok);
  }
  // One byte over the 63 that DNS allows for a label.
  EXPECT_FALSE(valid_dns_name(std::string(64, 'a')));
}

// A reply for the question in `query` with the given RCODE and answer records.
Bytes dns_reply(const Bytes& query, unsigned rcode, const std::vector<std::pair<uint16_t, Bytes>>& answers) {
  Bytes r(query);
  // Byte 2 marks a response and keeps "recursion desired"; byte 3 holds "recursion available" and
  // the RCODE, so RCODE 3 gives 0x83. Only the low byte of the answer count is written, which
  // limits answers to 255.
  r[2] = 0x81;
  r[3] = static_cast<uint8_t>(0x80 | rcode);
  r[7] = static_cast<uint8_t>(answers.size());
  for (const auto& [type, data] : answers) {
    // 0xC0 0x0C is a compression pointer to offset 12, where the question's name starts. Class 1,
    // a TTL of 60 and a two-byte data length follow; the length's high byte is fixed at 0, so data
    // must stay below 256 bytes.
    Bytes rr{0xC0, 0x0C, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1, 0, 0, 0, 60,
             0, static_cast<uint8_t>(data.size())};
    rr.insert(rr.end(), data.begin(), data.end());
    r.insert(r.end(), rr.begin(), rr.end());
  }
  return r;
}

TEST(DnsMessage, ReplyParsing) {
  const Bytes q = build_dns_query(7, "svc.test", kDnsTypeA);
  // A CNAME (type 5) is skipped; both address kinds are collected.
  Bytes cname{3, 'w', 'w', 'w', 0xC0, 0x0C};
  auto r = parse_dns_reply(dns_reply(q, 0, {{5, cname}, {kDnsTypeA, {10, 1, 2, 3}},
                                            {kDnsTypeAAAA, Bytes(16, 0xfd)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 7);
  ASSERT_EQ(r->addresses.size(), 2u);
  EXPECT_EQ(r->addresses[0], make_address("10.1.2.3"));
  EXPECT_FALSE(r->name_error || r->failed);

  auto nx = parse_dns_reply(dns_reply(q, 3, {}));
  ASSERT_TRUE(nx);
  EXPECT_TRUE(nx->name_error);
  auto servfail = parse_dns_reply(dns_reply(q, 2, {}));
  ASSERT_TRUE(servfail);
  EXPECT_TRUE(servfail->failed);

  Bytes cut = dns_reply(q, 0, {{kDnsTypeA, {10, 1, 2, 3}}});
  // The last record still announces four data bytes but only three remain.
  cut.pop_back();
  EXPECT_FALSE(parse_dns_reply(cut));
  EXPECT_FALSE(parse_dns_reply(q));  // a query, not a reply
  EXPECT_FALSE(parse_dns_reply(Bytes{1, 2, 3}));
}

// A name server on 127.0.0.1: svc.test has an A and an AAAA record, missing.test does not
// exist, empty.test has no address, silent.test gets no answer at all.
class FakeNameServer {
 public:
  FakeNameServer() : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    endpoint = bind_udp_loopback(sock_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeNameServer() {
    // The flag must be set before the join: the thread looks at it after each wakeup or poll
    // timeout, so it ends within about 100 ms even if the shutdown does not wake it.
    stop_ = true;
    ::shutdown(sock_, SHUT_RDWR);
    thread_.join();
  }
  asio::ip::udp::endpoint endpoint;
  std::atomic<int> queries{0};

 private:
  void serve() {
    for (;;) {
      Bytes q(512);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      pollfd p{sock_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) {
        if (stop_) return;
        continue;
      }
      ssize_t n = ::recvfrom(sock_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 12 || stop_) return;
      q.resize(static_cast<size_t>(n));
      ++queries;
      std::string name;
      // For svc.test, offset 12 holds 3, so "svc" is taken and i moves to 16; there 4 gives "test"
      // and i moves to 21, where the zero byte ends the name.
      for (size_t i = 12; i < q.size() && q[i];) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(&q[i + 1]), q[i]);
        i += 1 + q[i];
      }
      // The question ends the query, so its last four bytes are type and class.
      const uint16_t type = static_cast<uint16_t>(q[q.size() - 4] << 8 | q[q.size() - 3]);
      Bytes r;
      if (name == "svc.test" && type == kDnsTypeA) r = dns_reply(q, 0, {{kDnsTypeA, {10, 1, 2, 3}}});
      else if (name == "svc.test")
        r = dns_reply(q, 0, {{kDnsTypeAAAA, {0xfd, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}});
      else if (name == "missing.test") r = dns_reply(q, 3, {});
      else if (name == "empty.test") r = dns_reply(q, 0, {});
      else continue;
      ::sendto(sock_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Fd sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() {
    // One file per test process: ctest runs the cases of this fixture in parallel.
    hosts_path = ::testing::TempDir() + "velmora_resolve_hosts." + std::to_string(::getpid());
    std::ofstream(hosts_path) << "# comment\n10.9.9.9   pinned.test  other.test # trailing\n";
    config.name_servers = {server.endpoint};
    config.hosts_file = hosts_path;
    config.timeout = 300ms;
  }
  ~ResolveTest() override { std::remove(hosts_path.c_str()); }
  std::string resolve(const std::string& host) {
    // The lambda captures by reference and lives until run returns, which covers the whole
    // coroutine.
    return loop.run([&]() -> asio::awaitable<std::string> {
      try {
        auto found = co_await resolve_host(host, config);
        std::string out;
        for (const auto& a : found) out += (out.empty() ? "" : " ") + a.to_string();
        co_return out.empty() ? "(none)" : out;
      } catch (const Error& e) {
        co_return "error: " + e.full();
      }
    }());
  }
  Loop loop{1};
  FakeNameServer server;
  std::string hosts_path;
  ResolverConfig config;
};

TEST_F(ResolveTest, Sources) {
  struct Case {
    const char* host;
    std::string result;
  };
  // The fake server compares names exactly, so "SVC.Test." succeeds only if the query carries it
  // in lower case without the final dot.
  const std::vector<Case> cases = {
      {"10.0.0.7", "10.0.0.7"},
      {"fd31::9", "fd31::9"},
      {"localhost", "127.0.0.1 ::1"},
      {"pinned.test", "10.9.9.9"},
      {"OTHER.test", "10.9.9.9"},
      {"svc.test", "10.1.2.3 fd31::5"},
      {"SVC.Test.", "10.1.2.3 fd31::5"},
      {"empty.test", "(none)"},
      {"missing.test", "error: no such host"},
      {"bad name", "error: invalid host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(resolve(c.host), c.result);
  }
}

TEST_F(ResolveTest, SilentServerIsPassedOver) {
  EXPECT_EQ(resolve("silent.test"), "error: name server 127.0.0.1 did not answer");
  // The configuration is passed anew with each resolve, so this change applies to the next call.
  config.name_servers = {asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 9), server.endpoint};
  // Port 9 on loopback refuses (ICMP port unreachable): the next server answers.
  EXPECT_EQ(resolve("svc.test"), "10.1.2.3 fd31::5");
}

}  // namespace
}  // namespace velmora
