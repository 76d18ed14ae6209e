// `up` in isolate mode, with or without root: nothing on the host changes. The namespace holder
// (`isolate-holder`) makes a private user, network and mount namespace with the TUN device
// inside and hands its descriptor back; applications started with `run` live in that namespace,
// whose only route is the tunnel, and the run's flows are classified by its route plan between
// the tunnel and direct connections from the host.
#pragma once

#include <asio/awaitable.hpp>

namespace velmora {

struct Config;

// Returns after the tunnel ended on a signal; throws the error that ended the set-up or the
// tunnel. The holder is stopped and its files and the state file removed either way.
asio::awaitable<void> up_isolate(Config config);

}  // namespace velmora
