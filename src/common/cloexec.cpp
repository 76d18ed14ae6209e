/*
 * Opens, accepts and connects sockets that are non-blocking and close-on-exec from the system call
 * that makes them, then hands the raw descriptor to an Asio object. The open functions share two
 * steps: new_socket makes the descriptor and adopt gives it an owner. They throw on failure, while
 * accept_cloexec and connect_cloexec return an error code.
 */
#include "common/cloexec.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/use_awaitable.hpp>

#include "common/endpoint_text.hpp"
#include "common/asio_error.hpp"
#include "common/error.hpp"

namespace velmora {

namespace {

int new_socket(int family, int type) {
  int fd = ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw_os_error("create socket");
  return fd;
}

template <class Socket, class Protocol>
Socket adopt(const asio::any_io_executor& ex, Protocol protocol, int fd) {
  // Asio takes ownership of fd only when the constructor succeeds, so a failure has to close it
  // here.
  try {
    return Socket(ex, protocol, fd);
  } catch (...) {
    ::close(fd);
    throw current_error().context("create socket");
  }
}

}  // namespace

asio::ip::tcp::socket open_tcp_socket(const asio::any_io_executor& ex, asio::ip::tcp protocol) {
  int fd = new_socket(protocol.family(), SOCK_STREAM);
  return adopt<asio::ip::tcp::socket>(ex, protocol, fd);
}

asio::ip::udp::socket open_udp_socket(const asio::any_io_executor& ex, asio::ip::udp protocol) {
  int fd = new_socket(protocol.family(), SOCK_DGRAM);
  return adopt<asio::ip::udp::socket>(ex, protocol, fd);
}

asio::ip::tcp::acceptor open_tcp_listener(const asio::any_io_executor& ex,
                                          const asio::ip::tcp::endpoint& at, int backlog) {
  return with_context(fmt::format("bind {}", to_text(at)), [&] {
    int fd = new_socket(at.protocol().family(), SOCK_STREAM);
    // From here the acceptor owns fd, so a throw from the steps below closes it. Address reuse
    // must be set before bind, where the kernel checks it.
    asio::ip::tcp::acceptor a = adopt<asio::ip::tcp::acceptor>(ex, at.protocol(), fd);
    a.set_option(asio::socket_base::reuse_address(true));
    a.bind(at);
    a.listen(backlog);
    return a;
  });
}

asio::awaitable<Accepted> accept_cloexec(asio::ip::tcp::acceptor& listener,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                         asio::any_io_executor ex) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Tried before any wait, so a connection already queued is taken at once. The listener must be
    // non-blocking, as open_tcp_listener makes it, or this call would hold up the thread.
    int fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      asio::ip::tcp::endpoint peer;
      if (len <= peer.capacity()) {
        std::memcpy(peer.data(), &ss, len);
        peer.resize(len);
      }
      Accepted out{{}, asio::ip::tcp::socket(ex), peer};
      std::error_code ec;
      out.socket.assign(peer.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        out.error = ec;
      }
      co_return out;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK)
      co_return Accepted{std::error_code(err, std::system_category()), asio::ip::tcp::socket(ex), {}};
    // Nothing is queued: wait until the listener is readable, then loop, as another accepter may
    // take the connection first.
    auto [ec] = co_await listener.async_wait(asio::socket_base::wait_read,
                                             use_nothrow_awaitable);
    if (ec) co_return Accepted{ec, asio::ip::tcp::socket(ex), {}};
  }
}

asio::awaitable<std::error_code> connect_cloexec(asio::ip::tcp::socket& socket,  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters)
                                                 asio::ip::tcp::endpoint to) {
  // async_connect would open a closed socket itself, without SOCK_CLOEXEC, so one is put in place
  // first on the same executor.
  if (!socket.is_open()) {
    try {
      socket = open_tcp_socket(socket.get_executor(), to.protocol());
    } catch (const Error& e) {
      // An Error without an errno becomes EINVAL, because a code of 0 would read as success.
      co_return std::error_code(e.os_error() ? e.os_error() : EINVAL, std::system_category());
    }
  }
  auto [ec] = co_await socket.async_connect(to, use_nothrow_awaitable);
  co_return ec;
}

}  // namespace velmora
