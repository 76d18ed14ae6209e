#include "routes/bypass_keeper.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"

namespace velmora {

namespace {
constexpr std::string_view kTarget = "velmora::routes";
// While a route is missing it is tried again at least this often (ms), besides every change.
constexpr int kRetryMs = 1000;

bool same_way(const RouteLookup& a, const RouteLookup& b) {
  return a.dev == b.dev && a.gateway == b.gateway;
}

std::string way_text(const RouteLookup& via) {
  return via.gateway ? fmt::format("via {} dev {}", *via.gateway, via.dev)
                     : fmt::format("dev {}", via.dev);
}

// The route as the kernel lists it now: none when it is gone. A failed query counts as present
// and unknown (nothing is changed on a guess).
struct Listed {
  bool present = true;
  std::optional<RouteLookup> via;
};
Listed listed(const KeptRoute& route) {
  try {
    proc::Output o = run_ip(route.show);
    if (!o.status.success()) return {};
    auto via = first_listed_route(o.out);
    if (via) return {true, via};
    const std::string out = lossy_trimmed(o.out);
    return {out != "[]" && !out.empty(), std::nullopt};
  } catch (const Error&) {
    return {};
  }
}

bool run_change(const ArgList& args) {
  try {
    proc::Output o = run_ip(args);
    if (o.status.success()) return true;
    log::debug(kTarget, "ip {}: {}", join_args(args), lossy_trimmed(o.err));
  } catch (const Error& e) {
    log::debug(kTarget, "ip {}: {:#}", join_args(args), e);
  }
  return false;
}

// Adds a missing route again: over the way the host's own routes reach the address now (a
// roam or a replug may have brought another gateway or device), else with the command that
// made it last.
bool put_back(KeptRoute& route, const std::string& skip_dev, bool follows) {
  auto via = follows ? lookup_host_route_around(route.address, skip_dev) : std::nullopt;
  ArgList add = via ? kept_route_command(route, "add", *via) : route.add;
  if (!run_change(add)) return false;
  route.add = std::move(add);
  if (via) route.via = *via;
  log::info(kTarget, "bypass route for {} is back", route.name);
  return true;
}

// A route that is there but no longer the way the host reaches the address: replaced by one
// over the host's current route. False when the route, once replaced, is not listed as that
// way: following it stops there (each replacement is a change that would start the next).
bool follow(KeptRoute& route, const RouteLookup& now, const std::string& skip_dev) {
  auto via = lookup_host_route_around(route.address, skip_dev);
  if (!via || same_way(*via, now)) return true;
  ArgList replace = kept_route_command(route, "replace", *via);
  if (!run_change(replace)) return true;
  route.add = kept_route_command(route, "add", *via);
  route.via = *via;
  log::info(kTarget, "bypass route for {} now goes {} (was {})", route.name, way_text(*via),
            way_text(now));
  const Listed after = listed(route);
  return !after.via || same_way(*after.via, *via);
}

void keep(std::vector<KeptRoute> routes, std::string skip_dev, int stop_fd) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                 RTMGRP_IPV6_ROUTE;
  if (!nl || ::bind(nl.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    log::warn(kTarget, "cannot watch the routing table ({}): a bypass route deleted with its link "
              "is not put back", std::strerror(errno));
    return;
  }
  // A route follows the host's way only where the main table gave the way it was made with:
  // where policy rules, multipath or anything else decide it, the route is put back as made.
  std::vector<bool> follows(routes.size(), false);
  for (size_t i = 0; i < routes.size(); ++i) {
    auto way = lookup_host_route_around(routes[i].address, skip_dev);
    follows[i] = way && same_way(*way, routes[i].via);
    if (!follows[i])
      log::debug(kTarget, "the way to {} is not the main table's; its bypass route is kept as made",
                 routes[i].name);
  }
  std::vector<bool> missing(routes.size(), false);
  std::vector<uint8_t> buf(1u << 16);
  for (;;) {
    const bool any_missing = std::find(missing.begin(), missing.end(), true) != missing.end();
    pollfd p[2] = {{nl.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int n = ::poll(p, 2, any_missing ? kRetryMs : -1);
    if (n < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    bool check = false;
    bool retry = n == 0;
    if (p[0].revents) {
      for (;;) {
        const ssize_t got = ::recv(nl.get(), buf.data(), buf.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got < 0 && errno == ENOBUFS) {  // messages were lost: look at everything
          check = true;
          continue;
        }
        if (got <= 0) {
          log::warn(kTarget, "routing table watch: {}; bypass routes are no longer kept",
                    got < 0 ? std::strerror(errno) : "end of stream");
          return;
        }
        const RouteEvents events = classify_route_events(buf.data(), static_cast<size_t>(got));
        check = check || events.check;
        retry = retry || events.anything;
      }
    }
    if (check) {
      for (size_t i = 0; i < routes.size(); ++i) {
        if (missing[i]) continue;
        const Listed now = listed(routes[i]);
        if (now.present) {
          if (now.via && follows[i]) follows[i] = follow(routes[i], *now.via, skip_dev);
          continue;
        }
        missing[i] = true;
        log::info(kTarget, "bypass route for {} is gone; adding it again once its link is back",
                  routes[i].name);
      }
      retry = true;
    }
    if (!retry) continue;
    for (size_t i = 0; i < routes.size(); ++i) {
      if (missing[i] && put_back(routes[i], skip_dev, follows[i])) missing[i] = false;
    }
  }
}
}  // namespace

RouteEvents classify_route_events(const void* bytes, size_t size) {
  RouteEvents events;
  int left = static_cast<int>(std::min<size_t>(size, 1u << 30));
  for (auto* h = static_cast<const nlmsghdr*>(bytes); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    events.anything = true;
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:  // also a link that went down
      case RTM_DELLINK:
      case RTM_DELADDR:
      case RTM_DELROUTE:
      case RTM_NEWROUTE:  // the host's way to the server may have changed
        events.check = true;
        break;
      default:
        break;
    }
  }
  return events;
}

BypassKeeper::BypassKeeper(std::vector<KeptRoute> routes, std::string skip_dev) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::warn(kTarget, "cannot keep the bypass routes: pipe: {}", std::strerror(errno));
    return;
  }
  stop_read_.reset(fds[0]);
  stop_write_.reset(fds[1]);
  thread_ = std::thread(keep, std::move(routes), std::move(skip_dev), stop_read_.get());
}

BypassKeeper::~BypassKeeper() { stop(); }

void BypassKeeper::stop() noexcept {
  if (!thread_.joinable()) return;
  (void)!::write(stop_write_.get(), "x", 1);
  thread_.join();
}

std::unique_ptr<BypassKeeper> keep_bypass_routes(std::vector<KeptRoute> routes,
                                                 std::string skip_dev) {
  if (routes.empty()) return nullptr;
  return std::make_unique<BypassKeeper>(std::move(routes), std::move(skip_dev));
}

}  // namespace velmora
