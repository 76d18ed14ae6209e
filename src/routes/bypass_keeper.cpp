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

// A failed query counts as present: nothing is added on a guess.
bool present(const KeptRoute& route) {
  try {
    proc::Output o = run_ip(route.show);
    return !o.status.success() || !lossy_trimmed(o.out).empty();
  } catch (const Error&) {
    return true;
  }
}

bool put_back(const KeptRoute& route) {
  try {
    proc::Output o = run_ip(route.add);
    if (o.status.success()) {
      log::info(kTarget, "bypass route for {} is back", route.name);
      return true;
    }
    log::debug(kTarget, "ip {}: {}", join_args(route.add), lossy_trimmed(o.err));
  } catch (const Error& e) {
    log::debug(kTarget, "ip {}: {:#}", join_args(route.add), e);
  }
  return false;
}

void keep(std::vector<KeptRoute> routes, int stop_fd) {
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
        if (missing[i] || present(routes[i])) continue;
        missing[i] = true;
        log::info(kTarget, "bypass route for {} is gone; adding it again once its link is back",
                  routes[i].name);
      }
      retry = true;
    }
    if (!retry) continue;
    for (size_t i = 0; i < routes.size(); ++i) {
      if (missing[i] && put_back(routes[i])) missing[i] = false;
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
        events.check = true;
        break;
      default:
        break;
    }
  }
  return events;
}

BypassKeeper::BypassKeeper(std::vector<KeptRoute> routes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    log::warn(kTarget, "cannot keep the bypass routes: pipe: {}", std::strerror(errno));
    return;
  }
  stop_read_.reset(fds[0]);
  stop_write_.reset(fds[1]);
  thread_ = std::thread(keep, std::move(routes), stop_read_.get());
}

BypassKeeper::~BypassKeeper() { stop(); }

void BypassKeeper::stop() noexcept {
  if (!thread_.joinable()) return;
  (void)!::write(stop_write_.get(), "x", 1);
  thread_.join();
}

std::unique_ptr<BypassKeeper> keep_bypass_routes(std::vector<KeptRoute> routes) {
  if (routes.empty()) return nullptr;
  return std::make_unique<BypassKeeper>(std::move(routes));
}

}  // namespace velmora
