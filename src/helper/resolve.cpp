// The helper resolves host names itself: a fully static executable cannot rely on the C
// library's getaddrinfo, which loads NSS modules of the server's own C library at run time (and
// fails or misbehaves when they do not match). The order is that of a plain server: an address
// literal, "localhost", /etc/hosts, then the name servers of /etc/resolv.conf over UDP (A and
// AAAA queries at once, IPv4 addresses first). Search domains are not applied: SOCKS5 clients
// send full names.
#include "helper/resolve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/file.hpp"
#include "common/asio_error.hpp"
#include "common/cloexec.hpp"
#include "common/error.hpp"
#include "common/strings.hpp"
#include "helper/dns_message.hpp"

namespace velmora {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

// When try_read_file gives no value the text is empty, no line is parsed and the loopback fallback
// applies. Lines whose address does not parse are skipped.
std::vector<udp::endpoint> name_servers_of_system() {
  std::vector<udp::endpoint> out;
  std::istringstream lines(try_read_file("/etc/resolv.conf").value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key != "nameserver") continue;
    std::error_code ec;
    auto pct = value.find('%');
    auto ip = asio::ip::make_address(value.substr(0, pct), ec);
    if (!ec) out.emplace_back(ip, 53);
  }
  if (out.empty()) out.emplace_back(asio::ip::address_v4::loopback(), 53);
  return out;
}

std::vector<asio::ip::address> from_hosts_file(const std::string& path, const std::string& name) {
  std::vector<asio::ip::address> out;
  std::istringstream lines(try_read_file(path).value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    // The comment is cut off before the line is split; otherwise its words would count as aliases.
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string addr, alias;
    if (!(words >> addr)) continue;
    std::error_code ec;
    auto ip = asio::ip::make_address(addr, ec);
    if (ec) continue;
    while (words >> alias)
      if (ascii_lower(alias) == name) out.push_back(ip);
  }
  return out;
}

// One exchange with one name server: both queries out, both answers (or the time limit) in.
asio::awaitable<DnsAnswer> ask(udp::endpoint server, std::string name) {
  auto ex = co_await asio::this_coro::executor;
  udp::socket s = open_udp_socket(ex, server.protocol());
  // Connecting a UDP socket sends nothing, but the kernel then delivers only datagrams from this
  // server and can report an unreachable port as a socket error.
  auto [cec] = co_await s.async_connect(server, use_nothrow_awaitable);
  if (cec) throw error_of(cec);
  std::random_device rd;
  // The second id wraps from 65535 to 0, so the two always differ and each reply can be matched to
  // its query.
  const uint16_t id_a = static_cast<uint16_t>(rd()), id_aaaa = static_cast<uint16_t>(id_a + 1);
  for (auto [id, type] : {std::pair{id_a, kDnsTypeA}, std::pair{id_aaaa, kDnsTypeAAAA}}) {
    auto q = build_dns_query(id, name, type);
    auto [ec, n] = co_await s.async_send(asio::buffer(q), use_nothrow_awaitable);
    if (ec) throw error_of(ec);
  }
  DnsAnswer v4, v6;
  bool got_a = false, got_aaaa = false;
  std::array<uint8_t, 4096> buf;
  // The loop has no time limit of its own; resolve_host runs it against a timer. Malformed
  // replies, foreign ids and repeated answers are dropped and the wait goes on.
  while (!got_a || !got_aaaa) {
    auto [ec, n] = co_await s.async_receive(asio::buffer(buf), use_nothrow_awaitable);
    if (ec) throw error_of(ec);
    auto reply = parse_dns_reply(std::span<const uint8_t>(buf.data(), n));
    if (!reply) continue;
    if (reply->id == id_a && !got_a) v4 = std::move(*reply), got_a = true;
    else if (reply->id == id_aaaa && !got_aaaa) v6 = std::move(*reply), got_aaaa = true;
  }
  // IPv4 addresses go in front, which matters to a caller that uses just the first address.
  DnsAnswer all = v4;
  // One bad answer does not spoil the other: if the A query fails but the AAAA query yields an
  // address, `failed` is false and that address is returned.
  all.name_error = v4.name_error && v6.name_error;
  all.failed = v4.failed && v6.failed;
  all.addresses.insert(all.addresses.end(), v6.addresses.begin(), v6.addresses.end());
  co_return all;
}

}  // namespace

ResolverConfig system_resolver_config() {
  ResolverConfig c;
  c.name_servers = name_servers_of_system();
  return c;
}

// The configuration is read again for each call, so a change to /etc/resolv.conf takes effect with
// the next lookup.
asio::awaitable<std::vector<asio::ip::address>> resolve_host(std::string host) {
  co_return co_await resolve_host(std::move(host), system_resolver_config());
}

asio::awaitable<std::vector<asio::ip::address>> resolve_host(std::string host,
                                                             ResolverConfig config) {
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  // "Example.COM." becomes "example.com": from_hosts_file compares in lower case and
  // valid_dns_name refuses a trailing dot.
  std::string name = ascii_lower(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (!valid_dns_name(name)) throw Error("invalid host name");
  if (name == "localhost" || name.ends_with(".localhost"))
    co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback(),
                                              asio::ip::address_v6::loopback()};
  if (auto found = from_hosts_file(config.hosts_file, name); !found.empty()) co_return found;

  auto ex = co_await asio::this_coro::executor;
  // Keeps the latest server's failure, so the loop can move on and still has something to report
  // when no server is left.
  std::optional<Error> last;
  for (const auto& server : config.name_servers) {
    // Each server gets a fresh timer: two silent servers at the default 3 seconds take about 6
    // seconds in all.
    asio::steady_timer timer(ex, config.timeout);
    try {
      // `||` yields the first operand to succeed and cancels the other: index 0 is an answer,
      // index 1 the expired timer.
      auto r = co_await (ask(server, name) || timer.async_wait(use_nothrow_awaitable));
      if (r.index() == 1) {
        last = Error(fmt::format("name server {} did not answer", server.address().to_string()));
        continue;
      }
      auto& answer = std::get<0>(r);
      if (answer.name_error) throw Error("no such host");
      if (answer.failed) {
        last = Error(fmt::format("name server {} failed", server.address().to_string()));
        continue;
      }
      // An empty list is a valid result too; the next server is not asked for a second opinion.
      co_return std::move(answer.addresses);
    } catch (const Error& e) {
      // "no such host" is final and must leave the loop, though it is thrown inside this try. It
      // is recognized by its text, so both places must change together.
      if (e.message() == "no such host") throw;
      last = Error(fmt::format("ask {}", server.address().to_string()), e);
    }
  }
  // Reached only with an empty server list, which system_resolver_config never produces.
  if (!last) throw Error("no name server");
  throw *last;
}

}  // namespace velmora
