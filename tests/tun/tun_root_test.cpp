#include <fcntl.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "proc/child.hpp"
#include "tun/tun.hpp"

using namespace velmora;

namespace {

// Runs `body` on a thread of its own inside a fresh network namespace, which disappears with the
// thread: nothing the test creates can outlive it or touch the host's namespace.
void in_new_netns(const std::function<void()>& body) {
  ASSERT_EQ(::geteuid(), 0u) << "needs root";
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      return;
    }
    body();
  });
  t.join();
}

nlohmann::json ip_json(std::vector<std::string> args) {
  args.insert(args.begin(), "-j");
  auto o = proc::run_output_blocking({.program = "ip", .args = args});
  EXPECT_TRUE(o.status.success()) << o.err;
  return nlohmann::json::parse(o.out);
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

std::vector<uint8_t> echo_request(uint32_t src, uint32_t dst, uint16_t id, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = 1;  // ICMP
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  put16(p, 10, checksum(p.data(), 20));
  p[20] = 8;  // echo request
  put16(p, 24, id);
  put16(p, 26, 1);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  put16(p, 22, checksum(p.data() + 20, p.size() - 20));
  return p;
}

const auto tun_net = asio::ip::make_network_v4("10.231.0.1/24");
const uint32_t peer = asio::ip::make_address_v4("10.231.0.2").to_uint();

}  // namespace

TEST(TunDevice, CreatedWithAddressNetmaskMtuAndUp) {
  in_new_netns([] {
    TunDevice dev = create_tun({.name = "vmt%d", .addr = tun_net, .mtu = 1400});
    EXPECT_EQ(dev.name(), "vmt0");  // the kernel's name, not the template
    auto link = ip_json({"addr", "show", "dev", dev.name()});
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0]["mtu"], 1400);
    // The kernel's 500 packets overflow under a burst of new connections.
    EXPECT_EQ(link[0]["txqlen"], kTunQueueLength);
    auto flags = link[0]["flags"];
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << flags;
    ASSERT_FALSE(link[0]["addr_info"].empty());
    EXPECT_EQ(link[0]["addr_info"][0]["local"], "10.231.0.1");
    EXPECT_EQ(link[0]["addr_info"][0]["prefixlen"], 24);

    // Names that any device already has are refused, a TUN device of ours included.
    for (std::string taken : {dev.name(), std::string("lo")}) {
      try {
        create_tun({.name = taken, .addr = tun_net});
        ADD_FAILURE() << "created a second " << taken;
      } catch (const Error& e) {
        EXPECT_EQ(e.full(), fmt::format("create TUN {0}: a network device named {0} already exists", taken));
      }
    }
    EXPECT_NE(::if_nametoindex("vmt0"), 0u);  // the refused attempt left ours alone

    // A /32 address is accepted as it is.
    TunDevice host = create_tun({.name = "vmt-host", .addr = asio::ip::make_network_v4("10.231.1.1/32")});
    EXPECT_EQ(ip_json({"addr", "show", "dev", "vmt-host"})[0]["addr_info"][0]["prefixlen"], 32);

    // Releasing the device closes its descriptor, which removes the device.
    int fd = dev.fd();
    { TunDevice gone = std::move(dev); }
    EXPECT_EQ(::if_nametoindex("vmt0"), 0u);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  });
}

TEST(TunDevice, KernelAnswersAnEchoRequestWrittenIntoTheDevice) {
  in_new_netns([] {
    // The adopted path as the daemon and the namespace holder use it: a set-up device's
    // descriptor handed over on its own.
    TunDevice made = create_tun({.name = "vmt1", .addr = tun_net, .mtu = 1500});
    TunDevice dev = adopt_tun_fd(made.release(), "vmt1", 1500);

    asio::io_context ctx;
    auto halves = std::move(dev).split(ctx.get_executor());
    auto& [sink, stream] = halves;
    auto done = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          auto request = echo_request(peer, tun_net.address().to_uint(), 0x5eed, "velmora echo");
          EXPECT_FALSE(co_await sink.write_packet(request));
          asio::steady_timer deadline(ctx, std::chrono::seconds(5));
          for (;;) {
            auto got = co_await (stream.read_packet() || deadline.async_wait(asio::use_awaitable));
            if (got.index() == 1) {
              ADD_FAILURE() << "no echo reply within 5 seconds";
              co_return;
            }
            auto [p, ec] = std::get<0>(got);
            if (ec) {
              ADD_FAILURE() << "read: " << ec.message();
              co_return;
            }
            // The kernel may send other packets (IPv6 solicitations) into the device as well.
            if (p.size() < 28 || p[0] != 0x45 || p[9] != 1 || p[20] != 0) continue;
            EXPECT_EQ(p.size(), request.size());
            EXPECT_TRUE(std::equal(p.begin() + 12, p.begin() + 16, request.begin() + 16));  // from the device
            EXPECT_TRUE(std::equal(p.begin() + 16, p.begin() + 20, request.begin() + 12));  // to the peer
            EXPECT_TRUE(std::equal(p.begin() + 24, p.end(), request.begin() + 24));  // id, sequence, payload
            co_return;
          }
        },
        asio::use_future);
    ctx.run();
    done.get();

    // The device lives until both halves are gone.
    { TunPacketStream reader = std::move(halves.second); }
    EXPECT_NE(::if_nametoindex("vmt1"), 0u);
    { TunPacketSink writer = std::move(halves.first); }
    EXPECT_EQ(::if_nametoindex("vmt1"), 0u);
  });
}

namespace {

// Deleting a recorded device: it goes whoever holds it and however persistent it was made,
// but a name that another device took meanwhile, or a device of another kind, is left alone.
TEST(TunDevice, DeletionTakesOnlyTheRecordedDevice) {
  in_new_netns([] {
    const auto net = asio::ip::make_network_v4("10.231.3.1/24");
    struct Recorded {
      int index;
      std::string name;
    };
    std::vector<TunDevice> held;  // devices the cases keep open
    struct Case {
      const char* what;
      std::function<Recorded()> make;  // the record, and the host as it now is
      bool deleted;
    } cases[] = {
        {"held by another descriptor and persistent",
         [&] {
           TunDevice dev = create_tun({.name = "vmt-held", .addr = net});
           EXPECT_EQ(::ioctl(dev.fd(), TUNSETPERSIST, 1), 0);
           return Recorded{tun_link_index("vmt-held"), "vmt-held"};
         },
         true},
        {"the name taken by a newer TUN device",
         [&] {
           int old_index = 0;
           {
             TunDevice dev = create_tun({.name = "vmt-new", .addr = net});
             old_index = tun_link_index("vmt-new");
           }
           held.push_back(create_tun({.name = "vmt-new", .addr = net}));
           return Recorded{old_index, "vmt-new"};
         },
         false},
        {"a device of another kind",
         [&] {
           proc::run_output_blocking({.program = "ip", .args = {"link", "add", "vmt-veth", "type", "veth", "peer", "name", "vmt-peer"}});
           return Recorded{static_cast<int>(::if_nametoindex("vmt-veth")), "vmt-veth"};
         },
         false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Recorded r = c.make();
      const unsigned before = ::if_nametoindex(r.name.c_str());
      ASSERT_NE(before, 0u);
      EXPECT_EQ(delete_tun_link(r.index, r.name), c.deleted);
      EXPECT_EQ(::if_nametoindex(r.name.c_str()), c.deleted ? 0u : before);
    }
  });
}

}  // namespace
