#include "up/support/isolate_bed.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common_support/file_text.hpp"
#include "common_support/toml_text.hpp"

namespace fs = std::filesystem;

namespace velmora::testing {

namespace {

// Binds the stand-in device, then becomes the user with a plain environment.
constexpr const char* kWrapper =
    "set -e; mount -t tmpfs none \"$D\"; mknod \"$D/tun\" c 10 200; chmod 666 \"$D/tun\"; "
    "mount --bind \"$D/tun\" /dev/net/tun; "
    "exec setpriv --reuid=\"$U\" --regid=\"$G\" --clear-groups env -i HOME=\"$H\" "
    "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin XDG_RUNTIME_DIR=\"$X\" TMPDIR=\"$T\" NO_COLOR=1 "
    "LANG=C.UTF-8 \"$@\"";

}  // namespace

IsolateBed::IsolateBed() : IsolateBed(Options{}) {}
// The payload size is read from options_, not from the moved-from parameter; this works because
// options_ is declared before tunnel_.
IsolateBed::IsolateBed(Options options)
    : options_(std::move(options)), tunnel_(TunnelBed::Options{.payload_bytes = options_.payload_bytes}) {}
IsolateBed::~IsolateBed() { stop(); }

void IsolateBed::start() {
  // The server's resolver (bound by `ip netns exec` for sshd and its sessions) names the target's
  // dnsmasq, which the tunnel bed starts.
  server_resolv_dir_ = "/etc/netns/" + ssh().server_ns();
  fs::create_directories(server_resolv_dir_);
  std::ofstream(server_resolv_dir_ + "/resolv.conf") << "nameserver " << kTargetIp << "\n";
  tunnel_.start();

  const std::string user = ssh().key_user();
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) throw std::runtime_error("no account " + user);
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;

  user_dir_ = ssh().dir() + "/user";
  xdg_ = ssh().dir() + "/xdg";
  devtun_ = ssh().dir() + "/devtun";
  for (const auto& d : {user_dir_, xdg_}) {
    fs::create_directories(d);
    ::chown(d.c_str(), uid_, gid_);
    ::chmod(d.c_str(), 0700);
  }
  fs::create_directories(devtun_);
  tmp_ = ssh().dir() + "/tmp";
  fs::create_directories(tmp_);
  ::chmod(tmp_.c_str(), 01777);
  state_root_ = xdg_ + "/velmora";
  log_ = user_dir_ + "/up.log";

  const std::string key = user_dir_ + "/id_key";
  fs::copy_file(ssh().identity_file(), key, fs::copy_options::overwrite_existing);
  ::chown(key.c_str(), uid_, gid_);
  ::chmod(key.c_str(), 0600);

  Config c = ssh().key_config();
  std::string args;
  for (const auto& a : c.ssh_args) args += (args.empty() ? "" : ", ") + toml_text(a);
  profile_ = user_dir_ + "/isolate.toml";
  std::ofstream(profile_) << fmt::format("host = {}\nidentity_file = {}\nssh_args = [{}]\n{}",
                                         toml_text(c.ssh_destination), toml_text(key), args,
                                         options_.extra_profile);
  ::chown(profile_.c_str(), uid_, gid_);
}

void IsolateBed::stop() noexcept {
  if (up_) {
    up_->kill(SIGKILL);
    // Must be emptied here: io_ is declared after up_ and so destroyed before it, yet the child
    // was spawned on io_'s executor.
    up_.reset();
  }
  // While uid_ is still 0, start() never reached the account, and the sweep would match root's
  // processes.
  if (uid_ != 0) {
    // Whatever of the user's still runs (holders, applications, a lost tunnel).
    for (int i = 0; i < 3; ++i) {
      // Repeated because a process can fork between the scan and the kill.
      for (int pid : user_processes()) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // The error_code overload keeps a failed removal from throwing out of a noexcept function.
  std::error_code ignored;
  if (!server_resolv_dir_.empty()) fs::remove_all(server_resolv_dir_, ignored);
  tunnel_.stop();
}

std::string IsolateBed::log_text() const { return file_text(log_); }

std::vector<int> IsolateBed::user_processes(const std::string& text) const {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != uid_) continue;
    std::string stat = file_text("/proc/" + name + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
    std::string cmdline = file_text("/proc/" + name + "/cmdline");
    for (auto& ch : cmdline)
      if (ch == '\0') ch = ' ';
    if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

void PrintTo(const IsolateSnapshot& s, std::ostream* os) {
  PrintTo(s.host, os);
  *os << "nft:\n" << s.nft << "user state files:\n" << s.state_files << "user processes:\n"
      << s.user_processes;
}

IsolateSnapshot IsolateBed::snapshot() const {
  IsolateSnapshot s;
  s.host = tunnel_.snapshot();
  s.nft = const_cast<SshTestBed&>(const_cast<TunnelBed&>(tunnel_).ssh())
              .client_exec({"nft", "list", "ruleset"})
              .out;
  std::error_code ec;
  if (fs::exists(state_root_, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(state_root_, ec))
      if (!e.is_directory()) s.state_files += e.path().string() + "\n";
  }
  for (int pid : user_processes()) {
    std::string cmdline = file_text(fmt::format("/proc/{}/cmdline", pid));
    for (auto& ch : cmdline)
      if (ch == '\0') ch = ' ';
    s.user_processes += cmdline + "\n";
  }
  return s;
}

std::vector<std::string> IsolateBed::as_user(const std::vector<std::string>& velmora_args) const {
  std::vector<std::string> argv{"ip", "netns", "exec", const_cast<TunnelBed&>(tunnel_).ssh().client_ns(),
                                "env", "D=" + devtun_, fmt::format("U={}", uid_), fmt::format("G={}", gid_),
                                "H=" + const_cast<TunnelBed&>(tunnel_).ssh().home_of(const_cast<TunnelBed&>(tunnel_).ssh().key_user()),
                                "X=" + (options_.runtime_dir ? xdg_ : std::string()), "T=" + tmp_, "unshare", "-m", "--propagation", "private",
                                "sh", "-c", kWrapper, "sh", VELMORA_BIN};
  argv.insert(argv.end(), velmora_args.begin(), velmora_args.end());
  return argv;
}

proc::Output IsolateBed::velmora(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> argv = as_user(args);
  // Put in front of the whole chain, so the limit covers namespace and mount setup too.
  argv.insert(argv.begin(), {"timeout", "-s", "KILL", std::to_string(limit.count())});
  return run(std::move(argv));
}

proc::Child IsolateBed::start(const std::vector<std::string>& args, const std::string& log) {
  // Emptied first, so that up() can't match "tunnel is up" from an earlier run.
  std::ofstream(log, std::ios::trunc).close();
  // Opened before privileges drop, so the user needs no write access to the log; the child gets it
  // only as descriptors 1 and 2.
  int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  std::vector<std::string> argv = as_user(args);
  proc::Command cmd{.program = argv.front(),
                    .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                    .in = proc::Stdio::null,
                    .out = proc::Stdio::inherit,
                    .err = proc::Stdio::inherit,
                    .fds = {{fd, 1}, {fd, 2}},
                    .new_process_group = true};
  proc::Child child = proc::Child::spawn(io_.get_executor(), cmd);
  ::close(fd);
  return child;
}

bool IsolateBed::up(std::vector<std::string> extra, std::chrono::seconds limit) {
  std::vector<std::string> args{"up", "--profile-file", profile_};
  args.insert(args.end(), extra.begin(), extra.end());
  up_.emplace(start(args, log_));
  return wait_until_up(*up_, log_, limit);
}

std::optional<proc::ExitStatus> IsolateBed::run_logged(const std::vector<std::string>& args,
                                                       const std::string& log, std::chrono::seconds limit) {
  proc::Child child = start(args, log);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Polls the child itself rather than waiting for end of output, which a background process
    // could hold open.
    if (auto st = child.try_wait()) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;  // the child is killed as it goes
}

std::optional<proc::ExitStatus> IsolateBed::wait_up_exit(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // With no process in up_ this returns nullopt at once, the same result as a timeout.
  while (up_ && std::chrono::steady_clock::now() < deadline) {
    if (auto st = up_->try_wait()) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

}  // namespace velmora::testing
