// The daemon's request reader, fed what any allowed peer may send as the first line of a
// connection: the line is cut from a Unix stream socket as the daemon reads it, parsed as an
// UpRequest (and as a session's ClientCommand), and a parsed request is checked as an "up" of
// an ordinary user against a fixed host. A parsed record writes out and reads back unchanged;
// the check either refuses or yields values within the daemon's limits.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/error.hpp"
#include "common/jsonline.hpp"
#include "netd/protocol.hpp"
#include "netd/request_check.hpp"

namespace {

const velmora::NetdHostView& host() {
  static const velmora::NetdHostView view = [] {
    velmora::NetdHostView v;
    v.device_exists = [](const std::string& name) { return name == "eth0"; };
    v.host_addresses = [] { return std::vector<velmora::IpNet>{*velmora::IpNet::parse("192.168.1.20/24")}; };
    v.cgroup_root = "/nonexistent-cgroup-root";
    return v;
  }();
  return view;
}

void check(const velmora::UpRequest& request) {
  try {
    velmora::CheckedUpRequest c = velmora::check_up_request(request, 1000, host());
    if (c.mtu < velmora::kNetdMinMtu || c.mtu > velmora::kNetdMaxMtu) std::abort();
    if (c.dns_servers.size() > velmora::kMaxNetdDnsServers) std::abort();
    if (c.routes.size() > velmora::kMaxNetdRoutes || c.exclude_routes.size() > velmora::kMaxNetdRoutes)
      std::abort();
    if (c.tun_name.empty() || c.tun_name.size() > 15 || c.tun_name == "eth0") std::abort();
    if (!c.tun_addr.is_v4() || c.tun_addr.prefix() < 8) std::abort();
    for (const auto& a : c.exclude_apps)
      if (!velmora::is_in_user_slice(a, 1000, host().cgroup_root)) std::abort();
  } catch (const velmora::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  // The whole input fits the socket's buffer for the sizes fuzzed here (-max_len).
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(sv[1], data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  try {
    velmora::NetdFirstMessage message = velmora::recv_first_message(sv[0]);
    if (velmora::deserialize_first_message(velmora::first_message_text(message)) != message)
      std::abort();
    check(message.up);
  } catch (const velmora::Error&) {
  }
  ::close(sv[0]);
  ::close(sv[1]);
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    velmora::ClientCommand c = velmora::deserialize_client_command(text);
    (void)c;
  } catch (const velmora::Error&) {
  }
  return 0;
}
