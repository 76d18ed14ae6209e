// `ssh-check`: brings the ssh transport up, fetches one HTTP status line through it and takes
// it down again.
#pragma once

#include <ostream>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace velmora {

struct Config;

// The target of the probe request.
asio::ip::tcp::endpoint default_probe_target();

// Prints "SOCKS5 {local forward}" and "probe: {first line of the reply}" to `out`. Always the
// ssh transport, whatever `Config.socks` says.
asio::awaitable<void> run_ssh_check(Config config);
asio::awaitable<void> run_ssh_check(Config config, std::ostream& out,
                                    asio::ip::tcp::endpoint probe_target);

}  // namespace velmora
