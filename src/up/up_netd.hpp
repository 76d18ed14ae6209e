// `up` as an ordinary user in mode global or local: the flow sets up the ssh transport itself
// and leaves every host change to the privileged daemon velmora-netd, which creates the TUN
// device, routes and DNS for one session, passes the device back and undoes everything when
// the session's connection ends. The flow keeps its own state file (privilege "helper").
#pragma once

#include <asio/awaitable.hpp>

namespace velmora {

struct Config;

// Returns after the tunnel ended on a signal; throws the error that ended the set-up or the
// tunnel. The daemon's session is closed (or its connection dropped) before it returns.
asio::awaitable<void> up_via_netd(Config config);

}  // namespace velmora
