// The server-side helper: installed over the master when its SHA-256 differs from ours,
// started as `helper socks`, and reached through an ssh local forward from 127.0.0.1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "proc/child.hpp"
#include "socks5/auth.hpp"

namespace velmora {

struct Config;

inline constexpr std::string_view default_helper_path = "~/.local/share/velmora/velmora";
inline constexpr std::string_view client_arch = "x86_64";

// `Config.helper_path`, else the default path.
std::string remote_helper_path(const Config& config);

// A path for a remote shell command line: a leading "~/" stays bare so that the server's shell
// expands it, the rest is single-quoted ("'" written as '\''), so blanks and shell
// metacharacters in the path stay part of it.
std::string shell_quote_path(std::string_view path);

// The remote command lines, with the path quoted.
std::string hash_command(std::string_view helper_path);
std::string upload_command(std::string_view helper_path, std::string_view temp_path);
std::string socks_helper_command(std::string_view helper_path);
std::string udp_helper_command(std::string_view helper_path);

// The local file to upload: helper_bin, else a release build beside ours, else ourselves.
std::string local_helper_file(const Config& config);
// "{parent of our folder}/x86_64-unknown-linux-musl/{our name}" or ".../release/{our name}".
std::optional<std::string> locate_helper_build();

// SHA-256 of a file as 64 lowercase hexadecimal digits.
// `named_by_profile`: opened with the target user's rights (a `helper_bin` of the profile).
std::string sha256_file(const std::string& path, bool named_by_profile = false);

// Makes sure the server holds our helper, uploading it when the digests differ.
asio::awaitable<void> ensure_helper(Config config, std::string control_path,
                                    std::string helper_path);

// Starts `helper socks --listen 127.0.0.1:0`, hands it `credential` on its standard input
// (which then stays open) and reads its "LISTEN addr" line (15 s).
asio::awaitable<std::pair<proc::Child, asio::ip::tcp::endpoint>> start_helper(
    Config config, std::string control_path, std::string helper_path,
    Socks5Credential credential);

// The most the helper's first line may hold, line end included: "helper: first line longer than
// 4096 bytes" beyond it.
inline constexpr std::size_t kHelperFirstLineLimit = 4096;

// The checks of the helper's first line: the loopback address it names.
asio::ip::tcp::endpoint parse_listen_line(std::string_view line);

// An ssh -L from a free port of 127.0.0.1 to 127.0.0.1:helper_port on the server, proven by a
// SOCKS5 greeting with the run's credential; at most five attempts.
asio::awaitable<std::pair<proc::Child, asio::ip::tcp::endpoint>> start_forward(
    Config config, std::string control_path, uint16_t helper_port, Socks5Credential credential);

// Asks the master to drop the local forward `spec` (as given to -L); failures are DEBUG events.
asio::awaitable<void> cancel_forward(Config config, std::string control_path, std::string spec);

// One greeting exchange with the credential (05 01 02 and the credential in one write,
// expecting 05 02, then 01 00): "unexpected SOCKS greeting [5, 255]" for another method answer,
// "SOCKS5 authentication refused [1, 1]" for another status.
asio::awaitable<void> probe_socks_greeting(asio::ip::tcp::endpoint address,
                                           Socks5Credential credential);

// A port of 127.0.0.1 that was free a moment ago.
asio::ip::tcp::endpoint pick_local_port();

}  // namespace velmora
