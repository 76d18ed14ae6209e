// The daemon's systemd units as text, and the rules for putting outside text into any unit of
// ours. Pure functions: the files are written by install.cpp.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Where the daemon is installed and what systemd knows it by.
inline constexpr std::string_view kInstalledNetdPath = "/usr/local/libexec/velmora-netd";
inline constexpr std::string_view kInstalledNetdSocket = "/run/velmora/netd.sock";
inline constexpr std::string_view kNetdSocketUnitName = "velmora-netd.socket";
inline constexpr std::string_view kNetdServiceUnitName = "velmora-netd.service";
inline constexpr std::string_view kSystemUnitDir = "/etc/systemd/system";

// velmora-netd.socket: systemd listens on `socket_path` (mode 0666) and starts the service on
// the first connection.
std::string netd_socket_unit(std::string_view socket_path = kInstalledNetdSocket);

// velmora-netd.service: `executable` with "netd serve" as root. /run/velmora outlives the
// daemon (it also holds root tunnels' state and the DNS backup); the folders it may write that
// a host may lack are optional.
std::string netd_service_unit(std::string_view executable = kInstalledNetdPath);

// "%" doubled: systemd expands %-specifiers in most settings (Description=, paths).
std::string escape_unit_specifiers(std::string_view text);
// "%" and "$" doubled: a word of a command line (ExecStart=), where systemd also expands
// $VARIABLES.
std::string escape_unit_command_word(std::string_view text);
// The reverse of escape_unit_command_word (also of escape_unit_specifiers for texts without "$").
std::string unescape_unit_value(std::string_view text);

// Refuses a text that would change a unit file's structure rather than fill one value: a
// control character (a newline would start a setting of its own) or a backslash (one at the end
// of a line joins the next line to it). Throws "{what} {text:?} cannot be written into a
// systemd unit: {reason}".
void check_unit_value(std::string_view text, std::string_view what);
// check_unit_value, and also no blank or quote, since the text is one word of a command line.
void check_unit_word(std::string_view text, std::string_view what);

}  // namespace velmora
