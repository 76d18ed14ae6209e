// A TCP flow's copy between the stack's stream and its onward connection, with the application
// played by hand through the stack's packet sink and the onward end a loopback connection.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "config/config.hpp"
#include "netstack/stack.hpp"
#include "ssh/support/coro.hpp"
#include "tunnel/run_tunnel.hpp"
#include "tunnel/support/packets.hpp"
#include "tunnel/tcp_flow.hpp"

using namespace velmora;
using namespace velmora::testing;
using asio::ip::tcp;

namespace {

// The stream of one connection the application opened to 10.231.9.9:443, as the acceptor
// gets it.
asio::awaitable<netstack::Accepted> accept_one(netstack::Stack& st) {  // NOLINT(cppcoreguidelines-avoid-reference-coroutine-parameters): the awaiting frame owns the stack
  co_await st.sink.send(tcp_segment("10.231.8.2", 40000, "10.231.9.9", 443));
  auto syn_ack = co_await st.stream.next();
  EXPECT_TRUE(syn_ack && syn_ack->size() >= 40 && (*syn_ack)[33] == 0x12) << "no SYN-ACK";
  const auto& p = *syn_ack;
  const uint32_t isn = (uint32_t{p[24]} << 24) | (uint32_t{p[25]} << 16) |
                       (uint32_t{p[26]} << 8) | p[27];
  co_await st.sink.send(tcp_segment("10.231.8.2", 40000, "10.231.9.9", 443, isn + 1));
  auto accepted = co_await st.tcp->accept();
  if (!accepted) throw Error("the stack accepted nothing");
  co_return std::move(*accepted);
}

}  // namespace

// The onward connection is reset while the application sends nothing: the copy reports the
// reset, not the "Operation aborted" of the upload it stopped because of it, nor both at once.
TEST(TcpFlowCopy, AResetOfTheOnwardConnectionIsTheFailureTold) {
  const std::string told = run_coro<std::string>([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    Config config;
    config.mtu = 1500;
    netstack::Stack st = netstack::build(tunnel_stack_settings(config, false));
    asio::co_spawn(ex, st.runner->run(), asio::detached);
    netstack::Accepted flow = co_await accept_one(st);

    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket peer(ex);
    co_await peer.async_connect(listener.local_endpoint(), asio::use_awaitable);
    tcp::socket far = co_await listener.async_accept(asio::use_awaitable);
    far.set_option(asio::socket_base::linger(true, 0));
    far.close();  // RST

    std::string what = "no failure";
    try {
      co_await copy_tcp_flow(flow.stream, peer);
    } catch (...) {
      what = current_error().message();
    }
    st.runner.reset();  // the stack stops, so the loop runs out
    co_return what;
  });
  EXPECT_EQ(told, std::strerror(ECONNRESET));
}
