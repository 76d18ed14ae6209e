// How ssh authenticates: keys (the default), a password from a password file handed to ssh
// through its password-program mechanism, or ssh's own prompt on the user's terminal.
//
// The password program is velmora's own executable: ssh starts it with ASKPASS_MODE and
// ASKPASS_SECRET set, and the process entry answers with the secret. The password lives only in
// memory and in the environment of the ssh children; it is never logged or written anywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.hpp"

namespace velmora {

struct Config;
namespace proc {
struct Command;
}

// "SSH password required: …", marked ErrorKind::password_required (`up` exits with 3).
Error password_required_error();

// Appends the options every ssh command of the run shares ("-p", "-i", the profile's ssh_args)
// and, when a password file is configured, the askpass environment and
// "-o NumberOfPasswordPrompts=1". Reads the password file anew on each call.
void set_askpass_env(const Config& config, proc::Command& cmd);

// An ssh command of the run: `Config.ssh_bin`, `options`, what set_askpass_env adds, the
// destination, and the target user to run as. The caller appends the remote command.
proc::Command ssh_command(const Config& config, std::vector<std::string> options);

// The first line of the password file (without "\n" and one "\r" before it), none when no
// password file is configured. Warns on standard error when group or others may read the file.
std::optional<std::string> read_password_file(const Config& config);

// A batch-mode publickey-only login that runs "true". Succeeds when key authentication works;
// throws password_required_error() when the server wants something else.
asio::awaitable<void> probe_key_auth(Config config);

// The absolute path of the running executable.
std::string self_executable();

}  // namespace velmora
