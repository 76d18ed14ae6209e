// Small tools for tests that drive asynchronous code from a plain test thread: an event loop on
// its own threads, running a coroutine to completion with a bound, and blocking loopback
// sockets and pipes with time limits.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora::testing {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// An io_context run by `threads` threads until the object goes away.
class Loop {
 public:
  explicit Loop(int threads = 2) : guard_(io.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    guard_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io.get_executor(); }

  // Runs `co` on the loop and waits at most `limit` for its result (rethrowing its failure).
  template <class T>
  T run(asio::awaitable<T> co, std::chrono::milliseconds limit = 5000ms) {
    auto f = asio::co_spawn(io, std::move(co), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish in time";
      throw std::runtime_error("coroutine did not finish in time");
    }
    return f.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A descriptor closed when the object goes away.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
  operator int() const { return fd; }
};

struct Pipe {
  Fd read, write;
};

inline Pipe make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  return {Fd(p[0]), Fd(p[1])};
}

inline sockaddr_storage to_sockaddr(const asio::ip::tcp::endpoint& e, socklen_t& len) {
  sockaddr_storage ss{};
  std::memcpy(&ss, e.data(), e.size());
  len = static_cast<socklen_t>(e.size());
  return ss;
}

inline Fd tcp_connect(const asio::ip::tcp::endpoint& to) {
  Fd s(::socket(to.address().is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t len;
  auto ss = to_sockaddr(to, len);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// A TCP socket bound to `at` (port 0: one the kernel chooses), with `at` then naming where it
// is bound; no socket (-1) when `at` is taken.
inline Fd bound_socket(asio::ip::tcp::endpoint& at, bool reuse_address) {
  Fd s(::socket(at.address().is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (reuse_address) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len;
  auto ss = to_sockaddr(at, len);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  at.resize(sizeof(sockaddr_storage));
  socklen_t blen = sizeof(sockaddr_storage);
  ::getsockname(s, at.data(), &blen);
  at.resize(blen);
  return s;
}

// A socket bound to `at` that does not listen: a connect there is refused, and while it lives
// no other socket can listen there (it takes no SO_REUSEADDR). A port freed by closing its
// listener may be taken by a test running beside this one, which would then answer. Port 0
// takes a port the kernel chooses, which `at` then names. No socket (-1) when `at` is taken.
inline Fd refusing_port(asio::ip::tcp::endpoint& at) { return bound_socket(at, false); }

// A blocking listener on 127.0.0.1 with a kernel-chosen port.
inline Fd tcp_listen(asio::ip::tcp::endpoint& bound, int backlog = 16,
                     const asio::ip::address& at = asio::ip::address_v4::loopback()) {
  bound = asio::ip::tcp::endpoint(at, 0);
  Fd s = bound_socket(bound, true);
  if (s < 0 || ::listen(s, backlog) != 0) throw std::runtime_error("bind/listen");
  return s;
}

inline Fd accept_one(int listener, std::chrono::milliseconds limit = 5000ms) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return Fd();
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

inline void send_all(int fd, const void* data, size_t n) {
  auto p = static_cast<const uint8_t*>(data);
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}
inline void send_all(int fd, const Bytes& b) { send_all(fd, b.data(), b.size()); }
inline void send_all(int fd, std::string_view s) { send_all(fd, s.data(), s.size()); }

// Up to `n` bytes: fewer only when the stream ended or the time ran out.
inline Bytes recv_upto(int fd, size_t n, std::chrono::milliseconds limit = 5000ms) {
  Bytes out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    uint8_t buf[65536];
    ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// True when the peer ended the stream (or reset it) within `limit` without sending more.
inline bool sees_end(int fd, std::chrono::milliseconds limit = 5000ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  uint8_t b;
  return ::read(fd, &b, 1) <= 0;
}

// True when the peer ended the stream within `limit`; whatever it sends before is discarded.
inline bool drain_until_end(int fd, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    uint8_t buf[4096];
    if (::read(fd, buf, sizeof buf) <= 0) return true;
  }
}

// One line (without "\n") from `fd`, read byte by byte.
inline std::string read_line(int fd, std::chrono::milliseconds limit = 5000ms) {
  std::string line;
  for (;;) {
    auto b = recv_upto(fd, 1, limit);
    if (b.empty() || b[0] == '\n') return line;
    line.push_back(static_cast<char>(b[0]));
  }
}

// Binds the UDP socket `fd` to a free port of 127.0.0.1; the address it got.
inline asio::ip::udp::endpoint bind_udp_loopback(int fd) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), ntohs(a.sin_port));
}

// A UDP echo server on 127.0.0.1 running on a thread of its own.
class UdpEcho {
 public:
  UdpEcho() : sock_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    endpoint = bind_udp_loopback(sock_);
    int stop[2];
    ::pipe2(stop, O_CLOEXEC);
    stop_read_ = Fd(stop[0]);
    stop_write_ = Fd(stop[1]);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpEcho() {
    stop_write_.reset();
    thread_.join();
  }
  asio::ip::udp::endpoint endpoint;
  std::atomic<int> received{0};
  // Source ports seen, in order.
  std::vector<uint16_t> sources() {
    std::lock_guard l(m_);
    return sources_;
  }

 private:
  void serve() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p[2] = {{sock_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
      ::poll(p, 2, -1);
      if (p[1].revents) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        std::lock_guard l(m_);
        sources_.push_back(ntohs(from.sin_port));
      }
      ++received;
      ::sendto(sock_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Fd sock_;
  Fd stop_read_, stop_write_;
  std::thread thread_;
  std::mutex m_;
  std::vector<uint16_t> sources_;
};

// A steady clock that moves only when the test says so, readable from any thread. It must
// outlive whatever reads it (declare it before the loop).
class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return start_ + std::chrono::nanoseconds(offset_.load());
  }
  void advance(std::chrono::steady_clock::duration d) {
    offset_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  std::function<std::chrono::steady_clock::time_point()> source() const {
    return [this] { return now(); };
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
};

}  // namespace velmora::testing
