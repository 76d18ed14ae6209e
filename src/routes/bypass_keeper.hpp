// Keeps the SSH server's bypass routes in place while a run lives.
//
// The kernel deletes every route through a link that goes down (a replugged cable, a Wi-Fi
// roam, a resume), the server's bypass route with it, and does not put it back when the link
// returns. Until it is back, ssh's segments follow the tunnel's default route into the TUN
// device (where the tunnel drops them unanswered). The keeper watches the routing table's
// changes on a netlink socket, from a plain thread of its own (never the packet thread), and
// adds a missing route again as soon as the kernel takes it: ssh's own retransmissions then
// carry the connection across the flap. The route follows the host's own way to the server
// (the main table without the tunnel's routes): when that way changes (a roam to another
// network, a cable in another switch), the route is put back, or replaced, over the new
// gateway and device; while the host has no way, the command that made it last is tried.
//
// The route guard that recorded the route still undoes it exactly: its undo deletes the
// destination in its table, whatever gateway the route has now, and the keeper is stopped
// before the guard is released, so nothing is added once the undo has begun.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "routes/operations.hpp"

namespace velmora {

// Why the keeper looks at its routes again, from one batch of netlink messages.
struct RouteEvents {
  bool check = false;    // a link, an address or a route went away, or a link or route changed
  bool anything = false;  // any message at all (a missing route may be addable now)
};
// Reads the batch in `bytes` (netlink messages of the route, link and address groups).
RouteEvents classify_route_events(const void* bytes, size_t size);

class BypassKeeper {
 public:
  // Starts the thread; a netlink socket that cannot be opened is a warning, and the routes are
  // then not kept.
  // `skip_dev`: the TUN device, whose routes are never the host's way to the server.
  BypassKeeper(std::vector<KeptRoute> routes, std::string skip_dev);
  BypassKeeper(const BypassKeeper&) = delete;
  BypassKeeper& operator=(const BypassKeeper&) = delete;
  ~BypassKeeper();  // stop()

  // Stops the thread and waits for it (and for a command it is running); no route is added
  // afterwards. Safe to call more than once.
  void stop() noexcept;

 private:
  UniqueFd stop_read_, stop_write_;
  std::thread thread_;
};

// None when there is nothing to keep.
std::unique_ptr<BypassKeeper> keep_bypass_routes(std::vector<KeptRoute> routes,
                                                 std::string skip_dev);

}  // namespace velmora
