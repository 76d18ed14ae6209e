#include "ssh/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/strings.hpp"
#include "config/user.hpp"
#include "config/config.hpp"
#include "proc/child.hpp"

namespace velmora {

Error password_required_error() {
  return Error(
      "SSH password required: key authentication failed and no password source is configured; "
      "pass --password-file or set password_file in the profile",
      ErrorKind::password_required);
}

std::string self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("read /proc/self/exe", Error::os(ec.value()));
  return p.string();
}

namespace {

// Opened with the target user's rights (as root, the file is opened by a child that became that
// user): a password file the user could not read is refused, never read by root for them.
std::string read_whole_file(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before a byte arrives; that is no failure, so the read is
    // made again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error::os(errno);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

std::optional<std::string> read_password_file(const Config& config) {
  if (!config.password_file) return std::nullopt;
  const std::string& path = *config.password_file;
  std::string text = with_context(fmt::format("read password file {}", path), [&] {
    UniqueFd fd = open_as_target_user(path);
    struct stat st {};
    // The mode is taken from the open descriptor, so it describes the very file that is read next.
    // Loose rights only cause the warning; the password is still used.
    if (::fstat(fd.get(), &st) == 0 && (st.st_mode & 077) != 0) {
      std::string warning =
          fmt::format("velmora: warning: {} is accessible by group/others; run chmod 600\n", path);
      std::fputs(warning.c_str(), stderr);
    }
    std::string data = read_whole_file(fd.get());
    if (!is_valid_utf8(data)) throw Error("stream did not contain valid UTF-8");
    return data;
  });
  std::string password = text.substr(0, text.find('\n'));
  // The smaller size shows that a line feed was found, so "abc\r\nxyz" gives "abc". In a file that
  // holds "abc\r" and no line feed, the carriage return stays part of the password.
  if (password.size() < text.size() && !password.empty() && password.back() == '\r') {
    password.pop_back();
  }
  if (password.empty()) throw Error(fmt::format("password file {} is empty", path));
  return password;
}

void set_askpass_env(const Config& config, proc::Command& cmd) {
  if (config.ssh_port) {
    cmd.args.push_back("-p");
    cmd.args.push_back(std::to_string(*config.ssh_port));
  }
  if (config.identity_file) {
    cmd.args.push_back("-i");
    cmd.args.push_back(*config.identity_file);
  }
  cmd.args.insert(cmd.args.end(), config.ssh_args.begin(), config.ssh_args.end());
  std::optional<std::string> password = read_password_file(config);
  if (!password) return;
  std::string self = with_context("locate velmora for SSH_ASKPASS", self_executable);
  cmd.env_set.emplace_back("SSH_ASKPASS", std::move(self));
  // With "force" ssh runs the askpass program even when it has a terminal, where it would
  // otherwise prompt the user.
  cmd.env_set.emplace_back("SSH_ASKPASS_REQUIRE", "force");
  cmd.env_set.emplace_back("ASKPASS_MODE", "1");
  cmd.env_set.emplace_back("ASKPASS_SECRET", std::move(*password));
  cmd.args.push_back("-o");
  // The program would give the same answer to a second prompt, so a wrong password should fail
  // after one try.
  cmd.args.push_back("NumberOfPasswordPrompts=1");
}

proc::Command ssh_command(const Config& config, std::vector<std::string> options) {
  proc::Command cmd{.program = config.ssh_bin, .args = std::move(options)};
  set_askpass_env(config, cmd);
  cmd.args.push_back(config.ssh_destination);
  run_as_target_user(cmd);
  return cmd;
}

asio::awaitable<void> probe_key_auth(Config config) {
  proc::Command cmd = ssh_command(
      config, {"-o", "BatchMode=yes", "-o", "PreferredAuthentications=publickey", "-T"});
  cmd.args.push_back("true");
  proc::Output out;
  try {
    out = co_await proc::run_output(cmd);
  } catch (...) {
    throw current_error().context("probe SSH key authentication");
  }
  if (out.status.success()) co_return;
  std::string err = lossy_utf8(out.err);
  if (err.find("Permission denied") != std::string::npos ||
      err.find("no supported authentication methods") != std::string::npos) {
    throw password_required_error();
  }
  throw Error(fmt::format("SSH key authentication probe failed: {}", trim(err)));
}

}  // namespace velmora
