#include "netstack/support/kernel_peer.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

namespace velmora::netstack::testing {

namespace {

void run(const std::string& cmd) {
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + cmd);
}

// Supplies the numeric suffix of namespace and device names, so several NetnsTun objects can
// coexist in one process. The value 0 also triggers the one-time stale clean-up.
std::atomic<int> instance{0};

}  // namespace

// Namespaces left by an earlier test process that died before its clean-up ran.
static void remove_stale_namespaces() {
  DIR* d = opendir("/run/netns");
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = readdir(d)) {
    int pid = 0, n = 0;
    // Both numbers must parse, so unrelated namespaces are left alone; for "vnstest123_0" pid is
    // 123 and n is 0. This process's own pid is skipped.
    if (std::sscanf(e->d_name, "vnstest%d_%d", &pid, &n) != 2 || pid == getpid()) continue;
    // Signal 0 only probes for existence. Any errno other than ESRCH, such as EPERM for another
    // user's live process, keeps the namespace.
    if (kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(e->d_name);
  }
  closedir(d);
  // Deletion waits until the directory is closed, because it removes entries from the very
  // directory being listed.
  for (const auto& ns : stale) std::system(fmt::format("ip netns del {} >/dev/null 2>&1", ns).c_str());
}

NetnsTun::NetnsTun(std::size_t mtu, const std::string& addr4, const std::string& addr6,
                   bool default_routes)
    : mtu_(mtu) {
  int n = instance++;
  if (n == 0) remove_stale_namespaces();
  ns_ = fmt::format("vnstest{}_{}", getpid(), n);
  // Interface names are limited to 15 characters. "vnt", at most five pid digits and "_" take
  // nine, which leaves six for n; pid 1234567 with n 2 gives "vnt34567_2".
  dev_ = fmt::format("vnt{}_{}", getpid() % 100000, n);
  // A reused pid could meet a namespace of the same name. Normally there is none, so the failure
  // is ignored here, unlike in run().
  std::system(fmt::format("ip netns del {} >/dev/null 2>&1", ns_).c_str());
  run("ip netns add " + ns_);
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open /dev/net/tun");
  ifreq ifr{};
  // IFF_NO_PI makes reads and writes carry bare IP packets, without the four-byte prefix that the
  // pumps do not expect.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev_.c_str());
  if (ioctl(fd_, TUNSETIFF, &ifr) < 0) throw std::runtime_error("TUNSETIFF");
  int fl = fcntl(fd_, F_GETFL);
  // The flag belongs to the open file description, so the duplicates that the pumps make of this
  // descriptor are non-blocking too.
  fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  // The descriptor stays attached to the device after the move. Link state and addresses do not
  // survive a change of namespace, so they are set afterwards.
  run(fmt::format("ip link set {} netns {}", dev_, ns_));
  run(fmt::format("ip -n {} link set lo up", ns_));
  run(fmt::format("ip -n {} link set {} mtu {} up", ns_, dev_, mtu));
  run(fmt::format("ip -n {} addr add {} dev {}", ns_, addr4, dev_));
  // nodad skips duplicate address detection; otherwise the address would stay tentative for a
  // while and early sockets could not use it.
  if (!addr6.empty()) run(fmt::format("ip -n {} -6 addr add {} dev {} nodad", ns_, addr6, dev_));
  if (default_routes) {
    run(fmt::format("ip -n {} route add default dev {}", ns_, dev_));
    if (!addr6.empty()) run(fmt::format("ip -n {} -6 route add default dev {}", ns_, dev_));
  }
  // The kernel would otherwise solicit routers and send MLD reports into the device.
  std::system(fmt::format("ip netns exec {} sysctl -qw net.ipv6.conf.all.accept_ra=0 "
                          "net.ipv6.conf.{}.accept_ra=0 >/dev/null 2>&1",
                          ns_, dev_)
                  .c_str());
}

NetnsTun::~NetnsTun() {
  if (fd_ >= 0) ::close(fd_);
  std::system(fmt::format("ip netns del {} >/dev/null 2>&1", ns_).c_str());
}

int NetnsTun::socket(int domain, int type) const {
  int result = -1;
  // setns changes the namespace of the calling thread alone, so a short-lived thread enters and
  // the caller stays where it was. A socket keeps the namespace it was created in, even after that
  // thread ends. The join makes reading result safe from a race.
  std::thread t([&] {
    int nsfd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) return;
    if (setns(nsfd, CLONE_NEWNET) == 0) result = ::socket(domain, type | SOCK_CLOEXEC, 0);
    ::close(nsfd);
  });
  t.join();
  if (result < 0) throw std::runtime_error("socket in namespace");
  return result;
}

// Unlike socket(), this leaves the calling thread in the namespace for good, so it belongs on a
// thread dedicated to that use.
void NetnsTun::enter() const {
  int nsfd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns_);
  ::close(nsfd);
}

std::map<std::string, std::uint64_t> NetnsTun::nstat() const {
  std::map<std::string, std::uint64_t> r;
  // The flags ask for absolute values, leave nstat's history file untouched and include zero
  // counters. If popen fails the map is empty.
  FILE* f = popen(fmt::format("ip netns exec {} nstat -asz 2>/dev/null", ns_).c_str(), "r");
  if (!f) return r;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    char name[256];
    unsigned long long v;
    // Heading lines have no number in the second column and are skipped; "TcpRetransSegs 5 0.0"
    // stores 5 and ignores the rate.
    if (std::sscanf(line, "%255s %llu", name, &v) == 2) r[name] = v;
  }
  pclose(f);
  return r;
}

// ------------------------------------------------------------------------------------------

void Pattern::fill(std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // A 64-bit xorshift step yields eight bytes, handed out lowest first. The unused rest stays in
    // word_ and left_ between calls, so filling 3 bytes and then 5 gives the same output as
    // filling 8 at once.
    if (left_ == 0) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      word_ = x_;
      left_ = 8;
    }
    p[i] = static_cast<std::uint8_t>(word_);
    word_ >>= 8;
    --left_;
  }
}

// Zero seconds means no time-out. On Linux the send time-out also bounds a blocking connect.
void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool connect_to(int fd, const std::string& addr, std::uint16_t port) {
  // A colon occurs in IPv6 text but not in dotted IPv4, so it selects the address family, which
  // must match that of fd.
  if (addr.find(':') != std::string::npos) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, addr.c_str(), &a.sin6_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process. Short writes are continued by the loop.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool recv_all(int fd, const std::function<void(const std::uint8_t*, std::size_t)>& sink) {
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r == 0) return true;
    if (r < 0) return false;
    // The next recv overwrites this buffer, so the sink has to use or copy the bytes before it
    // returns.
    sink(buf.data(), static_cast<std::size_t>(r));
  }
}

// ------------------------------------------------------------------------------------------

namespace {

// Tells data segments from bare ACKs by comparing the packet size with the IP plus TCP header
// lengths. An IPv4 packet of 60 bytes with a 20-byte IP header and data offset 10 has 20 + 40 = 60
// header bytes and no data; at 61 bytes it has one.
bool carries_tcp_data(const std::vector<std::uint8_t>& p) {
  if (p.size() >= 20 && (p[0] >> 4) == 4 && p[9] == 6) {
    std::size_t ihl = (p[0] & 15) * 4u;
    return p.size() > ihl + 20 && p.size() > ihl + (p[ihl + 12] >> 4) * 4u;
  }
  // Byte 52 is the data offset, 12 bytes into the TCP header after the fixed 40-byte IPv6 header.
  // Packets with extension headers do not match.
  if (p.size() >= 60 && (p[0] >> 4) == 6 && p[6] == 6) return p.size() > 40 + (p[52] >> 4) * 4u;
  return false;
}

}  // namespace

void Impairer::apply(std::vector<std::uint8_t>&& p, std::vector<std::vector<std::uint8_t>>& out) {
  if (carries_tcp_data(p)) {
    ++n_;
    // Only data segments are counted, and the drop test comes first, so a segment matching both
    // rules is dropped. With drop_every 3, segments 3, 6 and 9 vanish. The zero test also avoids a
    // division by zero.
    if (cfg_.drop_every && n_ % cfg_.drop_every == 0) return;
    // One packet at most is held. With reorder_every 4, segment 4 waits until another packet of
    // any kind passes, and then follows it. If that packet is dropped the wait goes on, and
    // without further traffic the segment stays held.
    if (cfg_.reorder_every && n_ % cfg_.reorder_every == 0 && !holding_) {
      held_ = std::move(p);
      holding_ = true;
      return;
    }
  }
  out.push_back(std::move(p));
  if (holding_) {
    out.push_back(std::move(held_));
    holding_ = false;
  }
}

namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> read_to_end(TcpStream& s) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  std::vector<std::uint8_t> buf(65536);
  while (co_await s.read(asio::buffer(buf)) != 0) {
  }
}

// The Accepted object is taken by value and lives in the coroutine frame, so the stream outlasts
// each suspension and is released when the handler ends.
asio::awaitable<void> handle(Accepted a, std::shared_ptr<HarnessStats> st) {
  ++st->connections;
  TcpStream& s = a.stream;
  std::vector<std::uint8_t> buf(65536);
  try {
    switch (a.destination.port()) {
      case port_echo:
        for (;;) {
          std::size_t n = co_await s.read(asio::buffer(buf));
          if (n == 0) break;
          co_await s.write(asio::buffer(buf.data(), n));
        }
        s.shutdown_write();
        break;
      case port_slow_digest:
        // Nothing is read during the pause, so what the peer sends meanwhile has to wait in the
        // stack or at the sender.
        co_await sleep_for(std::chrono::seconds(30));
        [[fallthrough]];
      case port_digest: {
        Sha256 h;
        for (;;) {
          std::size_t n = co_await s.read(asio::buffer(buf));
          if (n == 0) break;
          h.update(buf.data(), n);
        }
        std::string hex = h.hex() + "\n";
        co_await s.write(asio::buffer(hex));
        s.shutdown_write();
        break;
      }
      case port_generate: {
        std::string req;
        // The request may arrive in several reads, so they are joined until a newline appears. End
        // of stream before that ends the handler without a reply.
        while (req.find('\n') == std::string::npos) {
          std::size_t n = co_await s.read(asio::buffer(buf));
          if (n == 0) co_return;
          req.append(reinterpret_cast<char*>(buf.data()), n);
        }
        unsigned long long bytes = 0, seed = 0;
        std::sscanf(req.c_str(), "%llu %llu", &bytes, &seed);
        Pattern pat(seed);
        while (bytes) {
          // A request for 200000 bytes goes out as three writes of 65536 and one of 3392.
          std::size_t n = std::min<std::size_t>(bytes, buf.size());
          pat.fill(buf.data(), n);
          co_await s.write(asio::buffer(buf.data(), n));
          bytes -= n;
        }
        s.shutdown_write();
        // The stream is kept until the peer has closed its side too, instead of being destroyed
        // right after the last write.
        co_await read_to_end(s);
        break;
      }
      case port_discard:
        co_await read_to_end(s);
        s.shutdown_write();
        break;
      case port_chargen: {
        std::string req;
        while (req.find('\n') == std::string::npos) {
          std::size_t n = co_await s.read(asio::buffer(buf));
          if (n == 0) co_return;
          req.append(reinterpret_cast<char*>(buf.data()), n);
        }
        unsigned long long bytes = std::strtoull(req.c_str(), nullptr, 10);
        // The buffer is filled once, outside the loop, so sending costs no data generation, unlike
        // port_generate.
        std::fill(buf.begin(), buf.end(), 'x');
        while (bytes) {
          std::size_t n = std::min<std::size_t>(bytes, buf.size());
          co_await s.write(asio::buffer(buf.data(), n));
          bytes -= n;
        }
        s.shutdown_write();
        co_await read_to_end(s);
        break;
      }
      case port_close_first:
        s.shutdown_write();
        co_await read_to_end(s);
        break;
      case port_half_close: {
        co_await s.write(asio::buffer(std::string_view("hello")));
        s.shutdown_write();
        std::string got;
        for (;;) {
          std::size_t n = co_await s.read(asio::buffer(buf));
          if (n == 0) break;
          got.append(reinterpret_cast<char*>(buf.data()), n);
        }
        // The reply may come in pieces, so it is compared after end of stream; extra bytes make it
        // fail.
        if (got == "world") ++st->half_close_ok;
        break;
      }
      default:
        s.abort();
        break;
    }
  } catch (const std::exception&) {
    ++st->handler_errors;
  }
}

}  // namespace

StackHarness::StackHarness(NetnsTun& net, Settings settings, Impairment up, Impairment down,
                           int threads)
    : net_(net), stack_(build(settings)) {
  // The asio descriptor closes what it is given, and NetnsTun closes its own, so each needs a
  // separate descriptor for the same device.
  int fd = ::fcntl(net.fd(), F_DUPFD_CLOEXEC, 0);
  auto tun = std::make_shared<asio::posix::stream_descriptor>(io_, fd);
  std::size_t mtu = settings.mtu;
  Stack& st = stack_;
  auto stats = stats_;
  asio::co_spawn(io_, st.runner->run(), asio::detached);
  // TUN reader: kernel -> (impairment) -> stack.
  asio::co_spawn(
      io_,
      [tun, &st, mtu, up]() -> asio::awaitable<void> {
        // The filter lives in the coroutine, so its counters are confined to this direction and
        // need no lock.
        Impairer imp(up);
        std::vector<std::vector<std::uint8_t>> ready;
        for (;;) {
          // One read returns one packet. The buffer is moved on into the stack or the filter, so a
          // new one is made each time.
          std::vector<std::uint8_t> p(mtu);
          std::size_t n = co_await tun->async_read_some(asio::buffer(p), asio::use_awaitable);
          p.resize(n);
          imp.apply(std::move(p), ready);
          for (auto& q : ready) co_await st.sink.send(std::move(q));
          ready.clear();
        }
      },
      asio::detached);
  // TUN writer: stack -> (impairment) -> kernel.
  asio::co_spawn(
      io_,
      [tun, &st, down]() -> asio::awaitable<void> {
        Impairer imp(down);
        std::vector<std::vector<std::uint8_t>> ready;
        for (;;) {
          auto p = co_await st.stream.next();
          if (!p) co_return;
          imp.apply(std::move(*p), ready);
          for (auto& q : ready) {
            // The device takes each write as one whole packet, so packets are neither joined nor
            // split.
            co_await tun->async_write_some(asio::buffer(q), asio::use_awaitable);
            st.stream.recycle(std::move(q));
          }
          ready.clear();
        }
      },
      asio::detached);
  asio::co_spawn(
      io_,
      [&st, stats, this]() -> asio::awaitable<void> {
        for (;;) {
          auto a = co_await st.tcp->accept();
          if (!a) co_return;
          if (a->destination.port() == port_hold) {
            // Tests call held() and drop_held() from other threads. The lock ends with this block,
            // before the coroutine can suspend and resume on another thread.
            std::lock_guard lock(held_m_);
            held_.push_back(std::move(*a));
            continue;
          }
          asio::co_spawn(io_, handle(std::move(*a), stats), asio::detached);
        }
      },
      asio::detached);
  if (st.udp) {
    asio::co_spawn(
        io_,
        [&st]() -> asio::awaitable<void> {
          for (;;) {
            auto d = co_await st.udp->receive();
            if (!d) co_return;
            // Swapping source and destination makes this a UDP echo on any port.
            st.udp->send(d->payload, d->destination, d->source);
          }
        },
        asio::detached);
  }
  // Threads start last, so no coroutine runs while the constructor is still setting up.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

StackHarness::~StackHarness() {
  io_.stop();
  for (auto& t : threads_) t.join();
  // The stack ends while its runtime still exists: its waiters complete into the stopped
  // runtime, which destroys them with itself.
  drop_held();
  // io_ is declared after stack_ and held_ and would be destroyed before them, so both are emptied
  // here explicitly.
  stack_.runner.reset();
}

std::size_t StackHarness::held() const {
  std::lock_guard lock(held_m_);
  return held_.size();
}

void StackHarness::drop_held() {
  std::vector<Accepted> v;
  {
    std::lock_guard lock(held_m_);
    // The swap keeps the locked part short: the connections are destroyed with v, after the mutex
    // is released.
    v.swap(held_);
  }
}

RelayPair::RelayPair(std::size_t mtu, Impairment one_way, Impairment other_way, int threads)
    : a_(mtu, "10.98.0.1/24", "", false), b_(mtu, "10.98.0.2/24", "", false) {
  auto ta = std::make_shared<asio::posix::stream_descriptor>(io_, fcntl(a_.fd(), F_DUPFD_CLOEXEC, 0));
  auto tb = std::make_shared<asio::posix::stream_descriptor>(io_, fcntl(b_.fd(), F_DUPFD_CLOEXEC, 0));
  // No captures: the coroutine outlives this lambda object.
  auto pump = [](std::shared_ptr<asio::posix::stream_descriptor> from,
                 std::shared_ptr<asio::posix::stream_descriptor> to, Impairment imp_cfg,
                 std::size_t mtu) -> asio::awaitable<void> {
    Impairer imp(imp_cfg);
    std::vector<std::vector<std::uint8_t>> ready;
    std::vector<std::uint8_t> spare;
    for (;;) {
      // Reuses the last written buffer to avoid an allocation per packet. After a drop or a hold
      // spare is empty and the resize allocates; it also restores the full length after a shorter
      // packet.
      std::vector<std::uint8_t> p = std::move(spare);  // NOLINT(bugprone-use-after-move): refilled below
      p.resize(mtu);
      std::size_t n = co_await from->async_read_some(asio::buffer(p), asio::use_awaitable);
      p.resize(n);
      imp.apply(std::move(p), ready);
      for (auto& q : ready) {
        co_await to->async_write_some(asio::buffer(q), asio::use_awaitable);
        spare = std::move(q);
      }
      ready.clear();
    }
  };
  asio::co_spawn(io_, pump(ta, tb, one_way, mtu), asio::detached);
  asio::co_spawn(io_, pump(tb, ta, other_way, mtu), asio::detached);
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

RelayPair::~RelayPair() {
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace velmora::netstack::testing
