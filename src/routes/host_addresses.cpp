#include "routes/host_addresses.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "common/error.hpp"

namespace velmora {

namespace {

unsigned prefix_of_mask(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  }
  unsigned bits = 0;
  for (size_t i = 0; i < n; ++i) bits += static_cast<unsigned>(__builtin_popcount(bytes[i]));
  return bits;
}

}  // namespace

std::vector<IpNet> list_host_addresses() {
  std::vector<IpNet> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw_os_error("list the host's addresses");
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      out.emplace_back(IpAddr::v4(b), std::min(32u, prefix_of_mask(a->ifa_netmask)));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr.s6_addr, 16);
      out.emplace_back(IpAddr::v6(b), std::min(128u, prefix_of_mask(a->ifa_netmask)));
    }
  }
  ::freeifaddrs(list);
  return out;
}

void check_tun_network_free(const IpNet& tun, const std::vector<IpNet>& host, std::string_view label) {
  for (const auto& h : host)
    if (tun.contains(h.addr()))
      throw Error(fmt::format("{} {} overlaps the host address {}", label, tun, h));
}

}  // namespace velmora
