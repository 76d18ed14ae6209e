#include "netd/ingress.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appfilter/filter.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "routes/route_guard.hpp"

namespace velmora {

namespace {

constexpr std::string_view kTarget = "velmora::netd";
// Route changes come in bursts (an address brings its prefix and local routes): one reload
// after the burst has settled for this long.
constexpr int kSettleMs = 100;

bool scoped_to_its_device(const IpNet& net) {
  if (!net.is_v6()) return false;
  auto b = net.addr().bytes();
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  bool multicast = b[0] == 0xff;
  return link_local || multicast;
}

std::string set_elements(const std::vector<IpNet>& nets, bool v6) {
  std::string s;
  for (const auto& n : nets) {
    if (n.is_v6() != v6) continue;
    s += (s.empty() ? "" : ", ") + IpNet(n.network(), n.prefix()).to_string();
  }
  return s;
}

void add_set_elements(std::string& s, const IngressNetworks& nets) {
  for (bool v6 : {false, true}) {
    for (const auto& [name, list] : {std::pair{"connected", &nets.connected}, std::pair{"through_tun", &nets.through_tun}}) {
      std::string elements = set_elements(*list, v6);
      if (!elements.empty())
        s += fmt::format("add element inet {} {}{} {{ {} }}\n", kIngressTable, name, v6 ? 6 : 4, elements);
    }
  }
}

// The destination of a unicast route entry, or none for other entries.
std::optional<IpNet> unicast_destination(const nlohmann::json& r) {
  if (!r.is_object()) return std::nullopt;
  if (r.contains("type") && r["type"] != "unicast") return std::nullopt;
  if (!r.contains("dst") || !r["dst"].is_string()) return std::nullopt;
  const std::string dst = r["dst"].get<std::string>();
  if (auto net = IpNet::parse(dst)) return net;
  if (auto host = IpAddr::parse(dst)) return IpNet::host(*host);  // "default" parses as neither
  return std::nullopt;
}

}  // namespace

IngressNetworks ingress_networks(std::string_view ip_route_json, const std::string& tun) {
  IngressNetworks out;
  nlohmann::json routes = nlohmann::json::parse(ip_route_json, nullptr, false);
  if (!routes.is_array()) return out;
  std::vector<IpNet> via_tun;
  for (const auto& r : routes) {
    auto net = unicast_destination(r);
    if (!net || !r.contains("dev") || !r["dev"].is_string()) continue;
    if (r["dev"] == tun) {
      via_tun.push_back(*net);
      continue;
    }
    const bool main_table = !r.contains("table") || r["table"] == "main";
    if (main_table && !r.contains("gateway") && !r.contains("nexthops") && !scoped_to_its_device(*net))
      out.connected.push_back(*net);
  }
  for (const auto& t : via_tun) {
    for (const auto& c : out.connected) {
      if (c.contains(t.addr()) && t.prefix() >= c.prefix()) {
        out.through_tun.push_back(t);
        break;
      }
    }
  }
  return out;
}

std::string build_ingress_script(const std::string& tun, const IngressNetworks& nets) {
  // Adding first makes the delete valid when no table exists; one transaction, so an earlier
  // table stays until this one is in.
  std::string s;
  s += fmt::format("add table inet {}\n", kIngressTable);
  s += fmt::format("delete table inet {}\n", kIngressTable);
  s += fmt::format("add table inet {}\n", kIngressTable);
  for (const char* name : {"connected", "through_tun"})
    for (int family : {4, 6})
      s += fmt::format("add set inet {} {}{} {{ type ipv{}_addr; flags interval; auto-merge; }}\n",
                       kIngressTable, name, family, family);
  // Before connection tracking and any routing decision; `iif` pins the device by its index.
  s += fmt::format(
      "add chain inet {} ingress {{ type filter hook prerouting priority raw; policy accept; }}\n",
      kIngressTable);
  const std::string rule = fmt::format("add rule inet {} ingress iif \"{}\" ", kIngressTable, tun);
  s += rule + "ip saddr 127.0.0.0/8 drop\n";
  s += rule + "ip6 saddr ::1 drop\n";
  s += rule + "fib saddr type local drop\n";
  s += rule + "ip saddr @through_tun4 accept\n";
  s += rule + "ip6 saddr @through_tun6 accept\n";
  s += rule + "ip saddr @connected4 drop\n";
  s += rule + "ip6 saddr @connected6 drop\n";
  add_set_elements(s, nets);
  return s;
}

std::string build_ingress_sets_script(const IngressNetworks& nets) {
  std::string s;
  for (const char* name : {"connected", "through_tun"})
    for (int family : {4, 6}) s += fmt::format("flush set inet {} {}{}\n", kIngressTable, name, family);
  add_set_elements(s, nets);
  return s;
}

void delete_ingress_table() noexcept {
  try {
    (void)run_tool(nft_program(), {"delete", "table", "inet", kIngressTable}, "run nft");
  } catch (...) {
  }
}

TunIngressGuard::TunIngressGuard(std::string tun) : tun_(std::move(tun)) {
  with_context(fmt::format("filter the ingress of {}", tun_), [&] {
    // Listening before the first read: a change in between is reported, not missed.
    events_.reset(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!events_) throw_os_error("open a netlink socket");
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(events_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw_os_error("watch route changes");
    stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) throw_os_error("create an event descriptor");
    loaded_ = read_networks();
    run_nft_script(build_ingress_script(tun_, loaded_), "run nft");
  });
  try {
    thread_ = std::thread([this] { follow(); });
  } catch (...) {
    delete_ingress_table();
    throw;
  }
}

TunIngressGuard::~TunIngressGuard() {
  uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  delete_ingress_table();
}

IngressNetworks TunIngressGuard::read_networks() const {
  IngressNetworks all;
  for (bool v6 : {false, true}) {
    ArgList args;
    if (v6) args.emplace_back("-6");
    for (const char* w : {"-j", "route", "show", "table", "all"}) args.emplace_back(w);
    proc::Output o = run_ip(args, "run ip -j route show");
    if (!o.status.success()) throw Error(fmt::format("ip {}: {}", join_args(args), lossy_trimmed(o.err)));
    IngressNetworks nets = ingress_networks(o.out, tun_);
    all.connected.insert(all.connected.end(), nets.connected.begin(), nets.connected.end());
    all.through_tun.insert(all.through_tun.end(), nets.through_tun.begin(), nets.through_tun.end());
  }
  return all;
}

void TunIngressGuard::follow() {
  for (;;) {
    pollfd p[2] = {{events_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::warn(kTarget, "the ingress filter of {} no longer follows route changes: {}", tun_,
                Error::os(errno).message());
      return;
    }
    if (p[1].revents) return;
    // Drain the burst (an overrun, ENOBUFS, also just means: read again).
    char buf[8192];
    do {
      while (::recv(events_.get(), buf, sizeof buf, 0) > 0 || errno == ENOBUFS) {
      }
      p[0].revents = 0;
    } while (::poll(p, 2, kSettleMs) > 0 && !p[1].revents);
    if (p[1].revents) return;
    try {
      IngressNetworks now = read_networks();
      if (now == loaded_) continue;
      run_nft_script(build_ingress_sets_script(now), "run nft");
      loaded_ = std::move(now);
      log::debug(kTarget, "ingress filter of {}: {} connected networks, {} parts of them through it",
                 tun_, loaded_.connected.size(), loaded_.through_tun.size());
    } catch (...) {
      log::warn(kTarget, "cannot refresh the ingress filter of {}: {:#}", tun_, current_error());
    }
  }
}

}  // namespace velmora
