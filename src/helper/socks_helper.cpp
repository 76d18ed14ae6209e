#include "helper/socks_helper.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "common/asio_error.hpp"
#include "common/bulk_stream.hpp"
#include "common/cloexec.hpp"
#include "common/endpoint_text.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/process_setup.hpp"
#include "common/run_both.hpp"
#include "common/socket_io.hpp"
#include "helper/resolve.hpp"
#include "helper/socks_request.hpp"
#include "helper/stdio.hpp"

namespace velmora {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "velmora::helper";
constexpr size_t kRelayBuffer = 8192;
constexpr int kSplicePipeSize = 1 << 18;
// A bulk stream's pipe (common/bulk_stream.hpp), grown to once.
// Each read from the socket reopens its receive window, and the peer sends what it reopens in a
// burst clocked from this process's processor while its own thread sends on another; the two
// arrive interleaved, a reordering the peer counts as loss. Fewer, larger reads keep that rare.
// Only bulk streams grow, so the pipe pages charged to the user stay bounded by the streams that
// use them.
constexpr int kBulkPipeSize = 1 << 20;
// "SOCKS5-AUTH ", two fields of at most 255 bytes, a blank, the line feed.
constexpr size_t kMaxCredentialLine = 12 + 255 + 1 + 255 + 1;

// Reads until `buf` holds `need` bytes. A read error (end of stream included) is thrown,
// under `ctx` when one is given. Bytes already there are taken at once, without a trip through
// the runtime (the socket is non-blocking).
asio::awaitable<void> fill(tcp::socket& s, std::vector<uint8_t>& buf, size_t need,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                           const char* ctx) {
  // `need` must not be below the current size, as the resize would then cut off bytes already
  // read. The callers ask only when their parser wants more than `buf` holds.
  size_t have = buf.size();
  buf.resize(need);
  while (have < need) {
    std::error_code ec;
    // Asks for no more than the missing bytes, so anything the client sent early stays in the
    // socket for the relay.
    size_t n = s.read_some(asio::buffer(buf.data() + have, need - have), ec);
    if (ec == asio::error::would_block) {
      auto [wec] = co_await s.async_wait(tcp::socket::wait_read, use_nothrow_awaitable);
      if (!wec) continue;
      ec = wec;
    }
    if (ec) {
      Error e = ec == asio::error::eof ? Error("unexpected end of stream") : error_of(ec);
      if (ctx) e.context(ctx);
      throw e;
    }
    have += n;
  }
}

asio::awaitable<void> write_bytes(tcp::socket& s, std::span<const uint8_t> bytes) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  if (auto ec = co_await write_now(s, bytes)) throw error_of(ec);
}

// Sends a refusal; a failed write replaces the refusal's own error.
asio::awaitable<void> send_reply(tcp::socket& s, SocksRep rep) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  // The reply lives in this coroutine's frame, so it stays valid while the write is suspended.
  auto reply = socks_reply(rep);
  try {
    co_await write_bytes(s, reply);
  } catch (...) {
    throw current_error().context("write SOCKS reply");
  }
}

// Tells a shortage or an aborted connection, after which the listener can still be used, from
// errors that end accept_loop.
bool transient_accept_error(const std::error_code& ec) {
  // The errno values below have their meaning only in the system category.
  if (ec.category() != std::system_category()) return false;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO:
    case EPERM: case EINTR:
      return true;
    default:
      return false;
  }
}

// One direction of the relay: `from` to `to` until `from` ends, then half-close `to`.
asio::awaitable<void> copy_through_buffer(tcp::socket& from, tcp::socket& to) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  // The next read starts only after the whole block is written, so a slow receiver holds back the
  // sender and no more than 8192 bytes wait here.
  std::array<uint8_t, kRelayBuffer> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), use_nothrow_awaitable);
    if (rec == asio::error::eof) {
      std::error_code ignored;
      // Only the sending side is closed: a client that has finished its request can still receive
      // the response through the other direction.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (rec) throw error_of(rec);
    auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), use_nothrow_awaitable);
    if (wec) throw error_of(wec);
  }
}

// A kernel pipe that carries one direction's bytes from socket to socket without copying them
// through this process (splice).
struct SplicePipe {
  int read = -1, write = -1;
  size_t size = 0;  // its capacity in bytes
  SplicePipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read = p[0];
    write = p[1];
    grow(kSplicePipeSize);
  }
  // Keeps the current capacity when the kernel refuses the new one (the user's pipe pages).
  void grow(int to) {
    int got = ::fcntl(write, F_SETPIPE_SZ, to);
    if (got < 0) got = ::fcntl(write, F_GETPIPE_SZ);
    if (got > 0) size = static_cast<size_t>(got);
  }
  ~SplicePipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool ok() const { return read >= 0 && size > 0; }
};

asio::awaitable<void> copy_by_splice(tcp::socket& from, tcp::socket& to, SplicePipe& pipe) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  const int in = from.native_handle(), out = to.native_handle();
  BulkStream bulk;
  for (;;) {
    ssize_t n = ::splice(in, nullptr, pipe.write, nullptr, pipe.size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      std::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) throw Error::os(errno);
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, use_nothrow_awaitable);
      if (ec) throw error_of(ec);
      continue;
    }
    size_t pending = static_cast<size_t>(n);
    if (bulk.carried(pending)) pipe.grow(kBulkPipeSize);
    while (pending) {
      ssize_t m = ::splice(pipe.read, nullptr, out, nullptr, pending, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        pending -= static_cast<size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno != EAGAIN) throw Error::os(errno);
      auto [ec] = co_await to.async_wait(tcp::socket::wait_write, use_nothrow_awaitable);
      if (ec) throw error_of(ec);
    }
  }
}

// The greeting and the credential; returns once access is granted.
asio::awaitable<void> authenticate(tcp::socket& client,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                   std::shared_ptr<const Socks5Credential> credential) {
  std::vector<uint8_t> buf;
  buf.reserve(262);
  for (;;) {
    SocksGreeting g = parse_socks_greeting(buf);
    if (!g.error.empty()) throw Error(g.error);
    if (g.need <= buf.size()) {
      static constexpr std::array<uint8_t, 2> accept{0x05, kSocks5MethodPassword},
          refuse{0x05, 0xFF};
      if (!g.password) {
        co_await write_bytes(client, refuse);
        throw Error("client does not offer username/password");
      }
      co_await write_bytes(client, accept);
      break;
    }
    co_await fill(client, buf, g.need, buf.empty() ? "greeting" : "methods");
  }

  // The credential; nothing of what was offered is logged.
  buf.clear();
  for (;;) {
    Socks5AuthRequest a = parse_socks5_auth_request(buf);
    if (!a.error.empty()) throw Error(a.error);
    if (a.need <= buf.size()) {
      static constexpr std::array<uint8_t, 2> granted{kSocks5AuthVersion, 0x00},
          refused{kSocks5AuthVersion, 0x01};
      if (!socks5_credential_matches(a.offered, *credential)) {
        co_await write_bytes(client, refused);
        throw Error("client gave a wrong credential");
      }
      co_await write_bytes(client, granted);
      break;
    }
    co_await fill(client, buf, a.need, "authentication");
  }
}

// The request of an authenticated client, the connect and the relay.
asio::awaitable<void> serve_request(tcp::socket& client, tcp::endpoint peer,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                    std::chrono::steady_clock::duration connect_timeout) {
  std::error_code ignored;
  std::vector<uint8_t> buf;
  SocksRequest r;
  for (;;) {
    r = parse_socks_request(buf);
    if (!r.error.empty()) {
      if (r.reply) co_await send_reply(client, *r.reply);
      throw Error(r.error);
    }
    if (r.need <= buf.size()) break;
    co_await fill(client, buf, r.need, buf.empty() ? "request" : nullptr);
  }

  tcp::endpoint dest;
  if (r.target.address) {
    dest = tcp::endpoint(*r.target.address, r.target.port);
  } else {
    std::vector<asio::ip::address> found;
    try {
      found = co_await resolve_host(r.target.host);
    } catch (...) {
      throw current_error().context(fmt::format("resolve {}", r.target.host));
    }
    if (found.empty()) {
      co_await send_reply(client, SocksRep::host_unreachable);
      throw Error(fmt::format("{}: no addresses", r.target.host));
    }
    dest = tcp::endpoint(found.front(), r.target.port);
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::socket out(ex);
  asio::steady_timer timer(ex, connect_timeout);
  auto outcome = co_await (connect_cloexec(out, dest) || timer.async_wait(use_nothrow_awaitable));
  if (outcome.index() == 1) {
    co_await send_reply(client, SocksRep::timed_out);
    throw Error(fmt::format("connect {}", to_text(dest)), Error("timeout", ErrorKind::timed_out));
  }
  if (auto ec = std::get<0>(outcome)) {
    const bool refused = ec == asio::error::connection_refused;
    co_await send_reply(client, refused ? SocksRep::connection_refused : SocksRep::general_failure);
    throw Error(fmt::format("connect {}", to_text(dest)), error_of(ec));
  }
  out.set_option(tcp::no_delay(true), ignored);
  co_await send_reply(client, SocksRep::succeeded);
  log::info(kTarget, "{} -> {}", to_text(peer), to_text(dest));
  co_await relay_streams(client, out);
}

// Each waiting connection is known by the timer of its deadline: the connection ends when the
// timer's wait does, so closing the oldest is running its timer out (on its own strand).
class UnauthenticatedConnections {
 public:
  explicit UnauthenticatedConnections(size_t cap) : cap_(cap) {}

  struct Waiting {
    uint64_t id;
    asio::any_io_executor strand;  // the connection's own strand
    std::weak_ptr<asio::steady_timer> deadline;
    std::shared_ptr<std::atomic<bool>> pushed_out;
  };

  // Counts the connection in; when that makes one too many, the oldest is closed.
  uint64_t enter(Waiting w) {
    std::optional<Waiting> oldest;
    {
      std::lock_guard lk(mu_);
      w.id = next_id_++;
      if (cap_ > 0 && waiting_.size() >= cap_) {
        oldest = std::move(waiting_.front());
        waiting_.pop_front();
      }
      waiting_.push_back(w);
    }
    if (oldest) {
      oldest->pushed_out->store(true);
      asio::post(oldest->strand, [deadline = oldest->deadline] {
        if (auto t = deadline.lock()) t->cancel();
      });
    }
    return w.id;
  }
  void leave(uint64_t id) {
    std::lock_guard lk(mu_);
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (it->id == id) {
        waiting_.erase(it);
        return;
      }
    }
  }

 private:
  std::mutex mu_;
  size_t cap_;
  uint64_t next_id_ = 1;
  std::deque<Waiting> waiting_;
};

asio::awaitable<void> serve_socks5_connection(
    tcp::socket client, tcp::endpoint peer, SocksHelperOptions options,
    std::shared_ptr<const Socks5Credential> credential,
    std::shared_ptr<UnauthenticatedConnections> waiting) {
  try {
    std::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    std::error_code nb;
    client.non_blocking(true, nb);
    if (nb) throw error_of(nb);

    auto strand = co_await asio::this_coro::executor;
    auto deadline = std::make_shared<asio::steady_timer>(strand, options.auth_deadline);
    auto pushed_out = std::make_shared<std::atomic<bool>>(false);
    const uint64_t id = waiting->enter(UnauthenticatedConnections::Waiting{
        0, strand, deadline, pushed_out});
    // A failed handshake is a result here, not an exception: `||` waits for the other side
    // until one side succeeds.
    auto handshake = [](tcp::socket& c, std::shared_ptr<const Socks5Credential> cred)  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
        -> asio::awaitable<std::exception_ptr> {
      try {
        co_await authenticate(c, std::move(cred));
      } catch (...) {
        co_return std::current_exception();
      }
      co_return nullptr;
    };
    auto outcome = co_await (handshake(client, std::move(credential)) ||
                             deadline->async_wait(use_nothrow_awaitable));
    waiting->leave(id);
    if (outcome.index() == 1) {
      throw Error(*pushed_out ? "closed before authentication: too many connections wait for theirs"
                              : "no authentication in time");
    }
    if (std::exception_ptr failed = std::get<0>(outcome)) std::rethrow_exception(failed);
    co_await serve_request(client, peer, options.connect_timeout);
  } catch (...) {
    log::debug(kTarget, "helper {}: {:#}", to_text(peer), current_error());
  }
}

// The accept failure's warning, at most once per interval.
class AcceptWarning {
 public:
  explicit AcceptWarning(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  void failed(const std::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < interval_) {
      ++quiet_;
      return;
    }
    if (quiet_ > 0)
      log::warn(kTarget, "accept: {}; retrying ({} more failures since the last warning)", ec.message(), quiet_);
    else
      log::warn(kTarget, "accept: {}; retrying", ec.message());
    last_ = now;
    quiet_ = 0;
  }

 private:
  std::chrono::steady_clock::duration interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t quiet_ = 0;
};

asio::awaitable<void> accept_loop(tcp::acceptor& listener, SocksHelperOptions options,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                  std::shared_ptr<const Socks5Credential> credential) {
  auto ex = listener.get_executor();
  auto waiting = std::make_shared<UnauthenticatedConnections>(options.max_unauthenticated);
  AcceptWarning warning(options.accept_warning_interval);
  for (;;) {
    auto strand = asio::make_strand(ex);
    Accepted a = co_await accept_cloexec(listener, strand);
    if (a.error) {
      if (!transient_accept_error(a.error)) throw error_of(a.error).context("accept");
      warning.failed(a.error);
      asio::steady_timer pause(ex, options.accept_pause);
      co_await pause.async_wait(use_nothrow_awaitable);
      continue;
    }
    asio::co_spawn(strand,
                   serve_socks5_connection(std::move(a.socket), a.peer, options, credential, waiting),
                   asio::detached);
  }
}

}  // namespace

void check_socks_listen_address(const tcp::endpoint& listen) {
  const auto& ip = listen.address();
  const bool loopback = ip.is_v4() ? (ip.to_v4().to_bytes()[0] == 127)
                                   : ip.to_v6() == asio::ip::address_v6::loopback();
  if (!loopback)
    throw Error(fmt::format("helper SOCKS5 must listen on loopback, got {}", to_text(listen)));
}

asio::awaitable<void> relay_streams(tcp::socket& a, tcp::socket& b, RelayCopy copy) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
  std::optional<SplicePipe> ab, ba;
  if (copy == RelayCopy::splice) ab.emplace(), ba.emplace();
  // A reset breaks one direction and cancels the other: the reset is the error to report.
  if (ab && ab->ok() && ba->ok()) {
    co_await run_both(copy_by_splice(a, b, *ab), copy_by_splice(b, a, *ba));
  } else {
    // Out of descriptors for the pipes: copy through this process instead.
    co_await run_both(copy_through_buffer(a, b), copy_through_buffer(b, a));
  }
}

asio::awaitable<void> run_socks_helper(tcp::endpoint listen, SocksHelperOptions options) {
  // A spliced connection holds six descriptors, two sockets and two pipes of two ends each, so a
  // limit of 1024 would be used up by about 170 connections.
  raise_nofile_limit();
  // Writing to a connection the peer has closed must give an error for that connection, not a
  // signal that kills the process.
  ignore_sigpipe();
  check_socks_listen_address(listen);
  // Read before the listener is opened, so no client can connect while there is no credential to
  // check against.
  std::optional<std::string> first = co_await read_first_line(options.stdin_fd, kMaxCredentialLine);
  if (!first) {
    // The session ended before it could hand over the credential: as any end of the input.
    if (options.on_stdin_end)
      options.on_stdin_end();
    else
      exit_helper_process();
    throw Error("helper: standard input ended before the credential");
  }
  auto parsed = parse_socks5_credential_line(*first);
  if (!parsed) throw Error("helper: bad credential line");
  auto credential = std::make_shared<const Socks5Credential>(std::move(*parsed));
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor listener = open_tcp_listener(ex, listen);
  // Asked of the bound socket, because with port 0 in `listen` the real port is known only now.
  tcp::endpoint local = with_context("listener local_addr", [&] { return listener.local_endpoint(); });
  try {
    co_await write_all_to_fd(options.stdout_fd, fmt::format("LISTEN {}\n", to_text(local)));
  } catch (...) {
    throw current_error().context("flush LISTEN line");
  }
  log::info(kTarget, "helper SOCKS5 listening on {}", to_text(local));
  // Started only after the credential line has been read; two readers on the same descriptor could
  // take each other's bytes. It also uses `options` before the next statement moves from it.
  asio::co_spawn(ex, watch_helper_stdin(options.stdin_fd, options.on_stdin_end), asio::detached);
  co_await accept_loop(listener, std::move(options), std::move(credential));
}

}  // namespace velmora
