#include "tun/tun.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/unique_fd.hpp"

namespace velmora {
namespace {

// Starts from zeroed memory and copies at most IFNAMSIZ - 1 bytes, so the name always keeps its
// terminating null: with IFNAMSIZ 16, a 20-byte name would be cut to 15.
ifreq request_for(const std::string& name) {
  ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t{IFNAMSIZ - 1}));
  return ifr;
}

void set_inet(sockaddr* sa, const asio::ip::address_v4& a) {
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(a.to_uint());
  std::memcpy(sa, &sin, sizeof sin);
}

// Runs before request_for, which would silently shorten a long name. A "%d" template passes, since
// '%' is not among the refused characters.
void check_name(const std::string& name) {
  if (name.empty()) throw Error("the interface name is empty");
  if (name.size() >= IFNAMSIZ) throw Error(fmt::format("interface name {} is longer than {} bytes", name, IFNAMSIZ - 1));
  if (name == "." || name == "..") throw Error(fmt::format("invalid interface name {}", name));
  // Unsigned, so that bytes from 0x80 up do not turn negative and fall under the control-character
  // test.
  for (unsigned char c : name) {
    if (c == '/' || c == ':' || c <= ' ' || c == 0x7f) throw Error(fmt::format("invalid interface name {}", name));
  }
}

void set_interface(const TunSettings& s, const std::string& name) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) throw_os_error("open interface control socket");

  ifreq ifr = request_for(name);
  set_inet(&ifr.ifr_addr, s.addr.address());
  if (::ioctl(sock.get(), SIOCSIFADDR, &ifr) != 0) throw_os_error(fmt::format("set address {}", s.addr.address().to_string()));

  ifr = request_for(name);
  set_inet(&ifr.ifr_netmask, prefix_netmask(s.addr.prefix_length()));
  if (::ioctl(sock.get(), SIOCSIFNETMASK, &ifr) != 0)
    throw_os_error(fmt::format("set netmask {}", prefix_netmask(s.addr.prefix_length()).to_string()));

  ifr = request_for(name);
  ifr.ifr_mtu = s.mtu;
  if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) != 0) throw_os_error(fmt::format("set MTU {}", s.mtu));

  ifr = request_for(name);
  ifr.ifr_qlen = static_cast<int>(kTunQueueLength);
  if (::ioctl(sock.get(), SIOCSIFTXQLEN, &ifr) != 0) {
    if (errno != EPERM) throw_os_error(fmt::format("set the queue length {}", kTunQueueLength));
    log::debug("velmora", "TUN {} keeps the kernel's queue length: {}", name, std::strerror(errno));
  }

  ifr = request_for(name);
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0) throw_os_error("read interface flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0) throw_os_error("bring the interface up");
}

}  // namespace

asio::ip::address_v4 prefix_netmask(unsigned prefix_length) {
  if (prefix_length == 0) return asio::ip::address_v4(0);
  if (prefix_length > 32) prefix_length = 32;
  return asio::ip::address_v4(~uint32_t{0} << (32 - prefix_length));
}

TunDevice& TunDevice::operator=(TunDevice&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
    mtu_ = o.mtu_;
  }
  return *this;
}

TunDevice::~TunDevice() {
  if (fd_ >= 0) ::close(fd_);
}

TunDevice create_tun(const TunSettings& s) {
  return with_context("create TUN " + s.name, [&] {
    check_name(s.name);
    UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) throw_os_error("open /dev/net/tun");
    // IFF_TUN_EXCL makes the kernel refuse a name that any network device already has, instead
    // of attaching us to an existing TUN device.
    ifreq ifr = request_for(s.name);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
      int e = errno;
      if (e == EBUSY) throw Error(fmt::format("a network device named {} already exists", s.name));
      throw_os_error("attach the TUN driver", e);
    }
    std::string name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    set_interface(s, name);
    log::debug("velmora", "created TUN {} with {} mtu {}", name, s.addr.to_string(), s.mtu);
    return TunDevice(fd.release(), std::move(name), s.mtu);
  });
}

int tun_link_index(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return 0;
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return 0;
  ifreq ifr = request_for(name);
  ethtool_drvinfo info;
  std::memset(&info, 0, sizeof info);
  info.cmd = ETHTOOL_GDRVINFO;
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  if (::ioctl(sock.get(), SIOCETHTOOL, &ifr) != 0) return 0;
  if (std::string_view(info.driver, strnlen(info.driver, sizeof info.driver)) != "tun") return 0;
  ifr = request_for(name);
  if (::ioctl(sock.get(), SIOCGIFINDEX, &ifr) != 0) return 0;
  return ifr.ifr_ifindex;
}

bool delete_tun_link(int ifindex, const std::string& name) {
  if (ifindex <= 0 || tun_link_index(name) != ifindex) return false;
  return with_context("delete TUN " + name, [&] {
    UniqueFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0) throw_os_error("open a netlink socket");
    struct {
      nlmsghdr hdr;
      ifinfomsg info;
    } req;
    std::memset(&req, 0, sizeof req);
    req.hdr.nlmsg_len = sizeof req;
    req.hdr.nlmsg_type = RTM_DELLINK;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.hdr.nlmsg_seq = 1;
    req.info.ifi_family = AF_UNSPEC;
    req.info.ifi_index = ifindex;  // by index alone: the name could be another device's by now
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
      throw_os_error("send the netlink request");
    alignas(nlmsghdr) char buf[4096];
    for (;;) {
      ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error("read the netlink answer");
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_seq != 1 || h->nlmsg_type != NLMSG_ERROR) continue;
        int err = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0) return true;
        if (err == ENODEV) return false;
        throw_os_error("delete the link", err);
      }
    }
  });
}

// The descriptor stays a plain int until the final return, so a failed check throws without
// closing it.
TunDevice adopt_tun_fd(int fd, std::string name, uint16_t mtu) {
  return with_context(fmt::format("adopt TUN {} (fd {})", name, fd), [&] {
    if (fd < 0) throw Error::os(EBADF);
    ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    if (::ioctl(fd, TUNGETIFF, &ifr) != 0) throw_os_error("query the TUN driver");
    // Both type bits are masked together so that a TAP device, which carries Ethernet frames, is
    // refused. Without IFF_NO_PI each packet would have a prefix that the readers here do not
    // strip.
    if ((ifr.ifr_flags & (IFF_TUN | IFF_TAP)) != IFF_TUN || !(ifr.ifr_flags & IFF_NO_PI))
      throw Error("the descriptor is not a layer-3 TUN device without packet information");
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) throw_os_error("make the descriptor non-blocking");
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw_os_error("set close-on-exec");
    std::string kernel_name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
    if (kernel_name != name) log::debug("velmora", "adopted TUN {} is called {} by the kernel", name, kernel_name);
    return TunDevice(fd, std::move(name), mtu);
  });
}

// Asks for a duplicate numbered 3 or higher, so it never lands on a standard stream. If the
// duplication fails, this device still owns fd_.
std::pair<TunPacketSink, TunPacketStream> TunDevice::split(const asio::any_io_executor& ex) && {
  // Two descriptors of the same device, so that each half has a runtime object of its own.
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) throw_os_error("register TUN " + name_);
  asio::posix::stream_descriptor writer(ex, dup);
  asio::posix::stream_descriptor reader(ex, fd_);
  // Cleared only once the reader holds the descriptor; from here the two stream objects close both
  // descriptors, also when the code below throws.
  fd_ = -1;
  // Once here rather than before every try_read_packet / try_write_packet (each setting is a
  // system call). Both descriptors share one open file, so the flag holds for both.
  asio::error_code ec;
  writer.non_blocking(true, ec);
  if (!ec) reader.non_blocking(true, ec);
  if (ec) throw Error("register TUN " + name_, Error::os(ec.value()));
  return {TunPacketSink(std::move(writer)), TunPacketStream(std::move(reader))};
}

asio::awaitable<asio::error_code> TunPacketSink::write_packet(std::span<const uint8_t> packet) {
  asio::error_code ec;
  size_t n = co_await d_.async_write_some(asio::buffer(packet.data(), packet.size()),
                                          asio::redirect_error(asio::use_awaitable, ec));
  // A short write is an error and is not continued, because the device would take the remaining
  // bytes as a packet of their own.
  if (!ec && n != packet.size()) ec = asio::error::message_size;
  co_return ec;
}

asio::awaitable<TunRead> TunPacketStream::read_packet() {
  TunRead r;
  // Each read starts at the front of the same buffer and so overwrites the packet returned before.
  // asio reports a zero-byte read as eof, as try_read_packet does by hand.
  size_t n = co_await d_.async_read_some(asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, r.error));
  if (!r.error) r.packet = std::span<const uint8_t>(buf_.data(), n);
  co_return r;
}

asio::error_code TunPacketSink::try_write_packet(std::span<const uint8_t> packet) {
  ssize_t n = ::write(d_.native_handle(), packet.data(), packet.size());
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return asio::error::would_block;
    // Keeps the errno value in the system category, which tun_write_error_is_per_packet checks
    // before it looks at the number.
    return asio::error_code(err, asio::system_category());
  }
  if (static_cast<size_t>(n) != packet.size()) return asio::error::message_size;
  return {};
}

// Reports readiness only and writes nothing; the caller tries the write again and must be ready
// for another would_block.
asio::awaitable<asio::error_code> TunPacketSink::wait_writable() {
  asio::error_code ec;
  co_await d_.async_wait(asio::posix::stream_descriptor::wait_write,
                         asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// On any error, would_block included, the packet span stays empty, so callers test the error
// first.
TunRead TunPacketStream::try_read_packet() {
  TunRead r;
  ssize_t n = ::read(d_.native_handle(), buf_.data(), buf_.size());
  if (n < 0) {
    int err = errno;
    r.error = (err == EAGAIN || err == EWOULDBLOCK) ? asio::error_code(asio::error::would_block)
                                                    : asio::error_code(err, asio::system_category());
  } else if (n == 0) {
    r.error = asio::error::eof;
  } else {
    r.packet = std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n));
  }
  return r;
}

asio::awaitable<asio::error_code> TunPacketStream::wait_readable() {
  asio::error_code ec;
  co_await d_.async_wait(asio::posix::stream_descriptor::wait_read,
                         asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace velmora
