// Throughput of the helper's two data paths on loopback, each beside its direct reference:
//   - a bulk TCP stream relayed by the SOCKS5 helper vs the same stream sent directly;
//   - UDP datagrams echoed through the UDP gateway (client, pipes, helper) vs a direct echo.
// Rounds alternate between the two sides; medians and their ratio are printed.
//
//   bench_wire [seconds-per-round] [rounds] [helper-threads]   (defaults: 1, 5, up to 4)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/asio_error.hpp"
#include "helper/socks_helper.hpp"
#include "socks5/auth.hpp"
#include "helper/udp_helper.hpp"
#include "udpgw/client.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Runs the SOCKS5 relay and the UDP gateway inside this process and compares them with direct
// loopback traffic. For TCP, blast() pushes bytes into a Sink over a socket that is connected
// either directly or through the helper. For UDP, a fixed window of datagrams circulates through
// an Echo, with each reply releasing the next send. The helpers talk over pipes as they would over
// standard input and output, so a credential or handshake has to pass before traffic can flow. The
// round length and count are set in main before any thread starts.
double seconds_per_round = 1.0;
int rounds = 5;
// With 512-byte payloads this keeps 32768 payload bytes in flight on both the direct and the
// gateway side, which makes the two rates comparable.
constexpr int kUdpWindow = 64;
constexpr size_t kUdpPayload = 512;

void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Binds to port 0, so the kernel picks a free port, and writes the real address back into addr.
// Callers connect to that address, so it is valid only after this returns.
int loopback_socket(int type, sockaddr_in& addr) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return s;
}

// Needs at least one value, which main ensures by running at least one round. Four values give
// index 2, the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A TCP sink: accepts connections and discards everything.
struct Sink {
  Sink() {
    fd = loopback_socket(SOCK_STREAM, addr);
    ::listen(fd, 16);
    // Started last, once fd and addr are set, because the thread reads fd straight away.
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The detached thread captures just the descriptor by value, so it does not touch the Sink
        // and may outlive it. It ends when the sender closes.
        std::thread([c] {
          std::vector<char> buf(1 << 18);
          while (::read(c, buf.data(), buf.size()) > 0) {
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
  int fd;
  sockaddr_in addr;
  std::thread thread;
};

int connect_to(const sockaddr_in& a) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) die("connect");
  return s;
}

// Loops because a stream may deliver a reply in pieces. A peer that closes early counts as an
// error, so callers can rely on a filled buffer.
void read_exact(int s, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::read(s, p, n);
    if (r <= 0) die("read");
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Sends for one round; gigabits per second.
double blast(int s) {
  std::vector<char> buf(1 << 18, 'x');
  size_t sent = 0;
  const auto start = Clock::now();
  // The round length is a floating-point number of seconds and has to be converted to the clock's
  // own ticks before it can be added to a time point of that clock.
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_per_round));
  while (Clock::now() < end) {
    ssize_t w = ::send(s, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (w < 0) die("send");
    // Counts what the kernel accepted from the sender, which may include data still in socket
    // buffers when the round ends.
    sent += static_cast<size_t>(w);
  }
  // Measured again instead of using the planned length, because the last send can run past the
  // deadline. 1.25e9 bytes in 1 s are 10 Gbit/s. The socket is closed here, so each call needs a
  // fresh one.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(s);
  return static_cast<double>(sent) * 8 / secs / 1e9;
}

// The run's credential, as the tunnel hands it to the helper.
const velmora::Socks5Credential kCredential{"velmora", "00112233445566778899aabbccddeeff"};

int through_socks(const sockaddr_in& helper, const sockaddr_in& target) {
  int s = connect_to(helper);
  std::vector<uint8_t> greet(velmora::kSocks5PasswordGreeting.begin(),
                             velmora::kSocks5PasswordGreeting.end());
  auto auth = velmora::socks5_auth_request(kCredential);
  // The greeting and the password request go out in one send without waiting for the server's
  // choice, which saves a round trip.
  greet.insert(greet.end(), auth.begin(), auth.end());
  uint8_t ans[4];
  ::send(s, greet.data(), greet.size(), MSG_NOSIGNAL);
  // Two answers of two bytes each: the chosen method, where 2 means user name and password, and
  // then the login status, where 0 means success.
  read_exact(s, ans, 4);
  if (ans[1] != 2 || ans[3] != 0) die("SOCKS5 authentication");
  // Version 5, CONNECT, reserved, IPv4. The address and port in sockaddr_in are already in network
  // byte order, so they are copied as they are; another htons would swap the port.
  uint8_t req[10] = {5, 1, 0, 1};
  std::memcpy(req + 4, &target.sin_addr, 4);
  std::memcpy(req + 8, &target.sin_port, 2);
  ::send(s, req, 10, MSG_NOSIGNAL);
  uint8_t rep[10];
  // Reads exactly the ten bytes of an IPv4 reply. After that the socket carries the plain stream,
  // so blast() can treat it like a direct connection.
  read_exact(s, rep, 10);
  if (rep[1] != 0) die("SOCKS5 CONNECT");
  return s;
}

void bench_tcp(unsigned threads) {
  Sink sink;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) die("pipe");
  const std::string line_in = velmora::socks5_credential_line(kCredential);
  // The credential line goes into the pipe before the helper runs and waits there until it is
  // read. in[1] stays open until the end, so the helper does not see its input close during the
  // rounds.
  if (::write(in[1], line_in.data(), line_in.size()) != static_cast<ssize_t>(line_in.size()))
    die("credential");
  asio::io_context io;
  // Keeps run() from returning while the loop has nothing pending; the pool threads would
  // otherwise be free to end.
  auto guard = asio::make_work_guard(io);
  velmora::SocksHelperOptions o;
  o.stdin_fd = in[0];
  o.stdout_fd = out[1];
  o.on_stdin_end = [] {};
  asio::co_spawn(io, velmora::run_socks_helper(tcp::endpoint(asio::ip::address_v4::loopback(), 0), o),
                 asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  // The helper is asked to listen on port 0, so its real port is known only from the line it
  // prints. Reading byte by byte stops right after the newline.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  sockaddr_in helper{};
  helper.sin_family = AF_INET;
  helper.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Takes the digits after the last colon, so a line that ends in ":40123" gives port 40123
  // whatever stands before it.
  helper.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(line.rfind(':') + 1))));

  std::vector<double> direct, relayed;
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(blast(connect_to(sink.addr)));
    relayed.push_back(blast(through_socks(helper, sink.addr)));
  }
  // The work guard still holds the loop open, so without the stop the joins would never return.
  io.stop();
  for (auto& t : pool) t.join();
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
  double d = median(direct), v = median(relayed);
  std::printf("TCP bulk, %u helper thread(s): direct %.2f Gbit/s | via SOCKS5 helper %.2f Gbit/s | ratio %.2f (target >= 0.90)\n",
              threads, d, v, v / d);
}

// A UDP echo server on a thread of its own.
struct Echo {
  Echo() {
    fd = loopback_socket(SOCK_DGRAM, addr);
    // One thread answers everybody and replies to whatever address a datagram came from, so the
    // direct client and the gateway can use the same Echo.
    thread = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // The flag is tested after the receive, so the datagram that wakes the thread for shutdown
        // is not echoed.
        if (n < 0 || stop) return;
        ::sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Echo() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    // A datagram to the own port gives a blocked recvfrom something to return. stop is already
    // true by then, so the thread leaves its loop, and the descriptor is closed only after the
    // join.
    int poke = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(poke, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(poke);
    thread.join();
    ::close(fd);
  }
  int fd;
  sockaddr_in addr;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Datagrams per second with `kUdpWindow` in flight, direct to the echo server.
double udp_direct(const sockaddr_in& echo) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ::connect(s, reinterpret_cast<const sockaddr*>(&echo), sizeof echo);
  // 100 ms. If all datagrams in flight were lost, a recv without a timeout would never return and
  // the deadline would not be checked.
  timeval tv{0, 100000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<char> buf(kUdpPayload, 'u');
  // Fills the window before the clock starts; from then on each pass receives one and sends one,
  // which keeps the number in flight steady.
  for (int i = 0; i < kUdpWindow; ++i) ::send(s, buf.data(), buf.size(), 0);
  size_t got = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_per_round));
  while (Clock::now() < end) {
    ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
    // Timeouts are not counted, so lost datagrams lower the rate instead of inflating it.
    if (n > 0) ++got;
    ::send(s, buf.data(), kUdpPayload, 0);  // refills the window (also after a loss)
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(s);
  return static_cast<double>(got) / secs;
}

// The same through the UdpgwClient, pipes and the UDP helper, all in this process.
double udp_gateway(const sockaddr_in& echo_addr, unsigned threads) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) die("pipe");
  // The helper and the client each on an event loop of their own, as in their two processes.
  asio::io_context helper_io, io;
  auto helper_guard = asio::make_work_guard(helper_io);
  auto guard = asio::make_work_guard(io);
  velmora::UdpHelperOptions o;
  o.stdin_fd = in[0];
  o.stdout_fd = out[1];
  auto helper_done = asio::co_spawn(helper_io, velmora::run_udp_helper(o), asio::use_future);
  std::vector<std::thread> pool;
  // Each loop gets its own set of threads, so a value of 4 starts 8 in total.
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&] { io.run(); });
    pool.emplace_back([&] { helper_io.run(); });
  }
  // The asio descriptor closes what it owns, so it gets a duplicate and the originals can be
  // closed separately below.
  asio::posix::stream_descriptor from(io, ::fcntl(out[0], F_DUPFD_CLOEXEC, 3));
  // Blocks until the helper's handshake has been read. This has to come before the client is
  // built, since from is moved into it.
  asio::co_spawn(io, velmora::read_udpgw_handshake(from), asio::use_future).get();
  auto client = std::make_unique<velmora::UdpgwClient>(
      io.get_executor(), asio::posix::stream_descriptor(io, ::fcntl(in[1], F_DUPFD_CLOEXEC, 3)),
      std::move(from));
  // With in[1] gone, the client's duplicate is the only write end left, so once that is closed the
  // helper can see the end of its input.
  for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);

  // No socket is bound to this address here; it only names the sender's side of the flow for the
  // client.
  udp::endpoint src(asio::ip::make_address("10.231.0.2"), 40000);
  // asio takes the address and port in host byte order while sockaddr_in holds network order,
  // hence the conversions.
  udp::endpoint dst(asio::ip::address_v4(ntohl(echo_addr.sin_addr.s_addr)), ntohs(echo_addr.sin_port));
  // Atomic because the refill thread reads it while the driver counts on an io thread.
  std::atomic<size_t> got{0};
  auto driver = [&]() -> asio::awaitable<double> {
    std::vector<uint8_t> payload(kUdpPayload, 'u');
    for (int i = 0; i < kUdpWindow; ++i) co_await client->send(src, dst, payload);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(seconds_per_round));
    while (Clock::now() < end) {
      // Takes a reply that is already queued without suspending and waits only when there is none.
      // An empty result from the wait ends the round early.
      auto r = client->try_receive();
      if (!r) r = co_await client->receive();
      if (!r) break;
      ++got;
      co_await client->send(src, dst, payload);
    }
    co_return static_cast<double>(got) /
        std::chrono::duration<double>(Clock::now() - start).count();
  };
  // Refills the window after a loss, and lets the driver finish when nothing comes back.
  std::atomic<bool> running{true};
  std::thread refill([&] {
    size_t seen = 0;
    while (running) {
      std::this_thread::sleep_for(100ms);
      // No progress during a whole 100 ms interval is taken as a stalled window, and one more
      // datagram is sent. Its echo also wakes a driver that is waiting in receive(), which cannot
      // notice the deadline by itself.
      if (got == seen && running) {
        std::vector<uint8_t> payload(kUdpPayload, 'u');
        asio::co_spawn(io, client->send(src, dst, payload), asio::detached);
      }
      seen = got;
    }
  });
  double rate = asio::co_spawn(io, driver(), asio::use_future).get();
  // The order matters: the refill thread uses the client, so it is stopped and joined before the
  // client is destroyed. The rate is already fixed, so this wait does not affect it.
  running = false;
  refill.join();
  client.reset();
  // Gives the helper up to 2 s to finish by itself after its input has closed; the loops are then
  // stopped in any case, so a helper that hangs cannot block the joins.
  helper_done.wait_for(2s);
  io.stop();
  helper_io.stop();
  for (auto& t : pool) t.join();
  return rate;
}

void bench_udp(unsigned threads) {
  Echo echo;
  std::vector<double> direct, gateway;
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(udp_direct(echo.addr));
    // A new client and helper are built for each round, while the echo server is shared by both
    // sides throughout.
    gateway.push_back(udp_gateway(echo.addr, threads));
  }
  double d = median(direct), g = median(gateway);
  std::printf("UDP echo, %zu-byte datagrams, %d in flight: direct %.0f/s | via UDP gateway %.0f/s | ratio %.2f (target >= 0.50)\n",
              kUdpPayload, kUdpWindow, d, g, g / d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) seconds_per_round = std::atof(argv[1]);
  if (argc > 2) rounds = std::max(1, std::atoi(argv[2]));
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 1 here; 16 cores
  // become 4. A third argument replaces this value and is not capped at 4.
  unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  if (argc > 3) threads = static_cast<unsigned>(std::max(1, std::atoi(argv[3])));
  std::printf("%d rounds of %.1f s each, medians; helper and client in-process, %u threads each\n", rounds,
              seconds_per_round, threads);
  bench_tcp(threads);
  bench_udp(threads);
}
