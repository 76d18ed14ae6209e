#include "netd/ingress.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "appfilter/filter.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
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

std::string set_elements(const std::vector<IpNet>& connected, bool v6) {
  std::string s;
  for (const auto& n : connected) {
    if (n.is_v6() != v6) continue;
    s += (s.empty() ? "" : ", ") + IpNet(n.network(), n.prefix()).to_string();
  }
  return s;
}

void add_set_elements(std::string& s, const std::vector<IpNet>& connected) {
  for (bool v6 : {false, true}) {
    std::string elements = set_elements(connected, v6);
    if (!elements.empty())
      s += fmt::format("add element inet {} connected{} {{ {} }}\n", kIngressTable, v6 ? 6 : 4, elements);
  }
}

}  // namespace

std::vector<IpNet> connected_networks(std::string_view ip_route_json, const std::string& tun) {
  std::vector<IpNet> out;
  nlohmann::json routes = nlohmann::json::parse(ip_route_json, nullptr, false);
  if (!routes.is_array()) return out;
  for (const auto& r : routes) {
    if (!r.is_object() || r.contains("gateway") || r.contains("nexthops")) continue;
    if (r.contains("type") && r["type"] != "unicast") continue;
    if (!r.contains("dev") || !r["dev"].is_string() || r["dev"] == tun) continue;
    if (!r.contains("dst") || !r["dst"].is_string()) continue;
    const std::string dst = r["dst"].get<std::string>();
    std::optional<IpNet> net = IpNet::parse(dst);
    if (!net) {
      auto host = IpAddr::parse(dst);  // "default" and other words parse as neither
      if (!host) continue;
      net = IpNet::host(*host);
    }
    if (!scoped_to_its_device(*net)) out.push_back(*net);
  }
  return out;
}

std::string build_ingress_script(const std::string& tun, const std::vector<IpNet>& connected) {
  // Adding first makes the delete valid when no table exists; one transaction, so an earlier
  // table stays until this one is in.
  std::string s;
  s += fmt::format("add table inet {}\n", kIngressTable);
  s += fmt::format("delete table inet {}\n", kIngressTable);
  s += fmt::format("add table inet {}\n", kIngressTable);
  for (int family : {4, 6})
    s += fmt::format("add set inet {} connected{} {{ type ipv{}_addr; flags interval; auto-merge; }}\n",
                     kIngressTable, family, family);
  // Before connection tracking and any routing decision; `iif` pins the device by its index.
  s += fmt::format(
      "add chain inet {} ingress {{ type filter hook prerouting priority raw; policy accept; }}\n",
      kIngressTable);
  const std::string rule = fmt::format("add rule inet {} ingress iif \"{}\" ", kIngressTable, tun);
  s += rule + "ip saddr 127.0.0.0/8 drop\n";
  s += rule + "ip6 saddr ::1 drop\n";
  s += rule + "fib saddr type local drop\n";
  s += rule + "ip saddr @connected4 drop\n";
  s += rule + "ip6 saddr @connected6 drop\n";
  add_set_elements(s, connected);
  return s;
}

std::string build_ingress_sets_script(const std::vector<IpNet>& connected) {
  std::string s;
  for (int family : {4, 6}) s += fmt::format("flush set inet {} connected{}\n", kIngressTable, family);
  add_set_elements(s, connected);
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
    loaded_ = read_connected();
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

std::vector<IpNet> TunIngressGuard::read_connected() const {
  std::vector<IpNet> all;
  for (bool v6 : {false, true}) {
    ArgList args;
    if (v6) args.emplace_back("-6");
    for (const char* w : {"-j", "route", "show", "table", "main"}) args.emplace_back(w);
    proc::Output o = run_ip(args, "run ip -j route show");
    if (!o.status.success()) throw Error(fmt::format("ip {}: {}", join_args(args), clean_output(o.err)));
    auto nets = connected_networks(o.out, tun_);
    all.insert(all.end(), nets.begin(), nets.end());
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
      auto now = read_connected();
      if (now == loaded_) continue;
      run_nft_script(build_ingress_sets_script(now), "run nft");
      loaded_ = std::move(now);
      log::debug(kTarget, "ingress filter of {}: {} connected networks", tun_, loaded_.size());
    } catch (...) {
      log::warn(kTarget, "cannot refresh the ingress filter of {}: {:#}", tun_, current_error());
    }
  }
}

}  // namespace velmora
