// A stand-in for the user's service manager in tests of `velmora run`: a
// `systemd-run` put first in PATH that appends its words (one a line, then a
// line ".") to a record and runs the command after "--" in its place. Given a
// cgroup2 root (as its callers see it), it first has its scope made as the real
// one does: the cgroup {root}/user.slice/user-{uid}.slice/user@{uid}.service/
// {slice}/{unit}.scope of the calling user, with the stand-in moved into it. A
// thread of the test process plays the privileged manager there (an ordinary
// user may not move itself out of the root cgroup), and removes the cgroups it
// made when the stand-in goes. Header-only, so the test folders that need it
// include it by path.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/file.hpp"

namespace velmora::testing {

class SystemdRunStandIn {
 public:
  // The script goes into `folder`/standin-bin; the record is
  // `folder`/systemd-run.calls, which the user `uid` (who runs velmora) may
  // write. With `cgroup_root`, the mount point of cgroup2 in the callers' mount
  // namespace (the bed's own mount, never the host's), each call gets its scope
  // there before the command runs, and fails (99) when it cannot.
  SystemdRunStandIn(const std::string &folder, uid_t uid,
                    std::optional<std::string> cgroup_root = std::nullopt)
      : bin_(folder + "/standin-bin"), calls_(folder + "/systemd-run.calls"), root_(std::move(cgroup_root)) {
    std::filesystem::create_directories(bin_);
    const std::string script = bin_ + "/systemd-run";
    std::ofstream out(script);
    out << "#!/bin/sh\n"
        << "printf '%s\\n' \"$@\" . >> " << calls_ << "\n"
        << "for a; do case $a in --slice=*) slice=${a#--slice=};; --unit=*) "
           "unit=${a#--unit=};; --) break;; esac; done\n"
        << "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do shift; done\n"
        << "shift\n";
    if (root_) {
      // The manager's answer comes on descriptor 4, a FIFO it reopens through
      // /proc.
      const std::string requests = folder + "/systemd-run.manager";
      out << "f=$(mktemp -u " << folder << "/systemd-run.placed.XXXXXX) && mkfifo -m 600 \"$f\" || exit 99\n"
          << "exec 4<>\"$f\"; rm -f \"$f\"\n"
          << "echo \"$$ $slice $unit\" > " << requests << " || exit 99\n"
          << "read placed <&4; exec 4<&-\n"
          << "[ \"$placed\" = placed ] || exit 99\n";
      if (::mkfifo(requests.c_str(), 0600) != 0 && errno != EEXIST)
        throw std::runtime_error("mkfifo " + requests);
      if (::chown(requests.c_str(), uid, static_cast<gid_t>(-1)) != 0)
        throw std::runtime_error("chown " + requests);
      requests_ = ::open(requests.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      // A writer of our own, so that the FIFO never reads as hung up between
      // callers.
      keep_open_ = ::open(requests.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (requests_ < 0 || keep_open_ < 0) throw std::runtime_error("open " + requests);
    }
    out << "exec \"$@\"\n";
    out.close();
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    std::ofstream(calls_).close();
    if (::chown(calls_.c_str(), uid, static_cast<gid_t>(-1)) != 0)
      throw std::runtime_error("chown " + calls_);
    if (root_) manager_ = std::thread([this] { serve(); });
  }
  SystemdRunStandIn(const SystemdRunStandIn &) = delete;
  SystemdRunStandIn &operator=(const SystemdRunStandIn &) = delete;
  // The scopes and slices it made go, deepest first (their processes have ended
  // by now).
  ~SystemdRunStandIn() {
    if (manager_.joinable()) {
      stop_ = true;
      manager_.join();
    }
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::unlinkat(root_fd_, it->c_str(), AT_REMOVEDIR);
    for (int fd : {requests_, keep_open_, root_fd_})
      if (fd >= 0) ::close(fd);
  }

  // "PATH=..." of a user's shell with the stand-in first.
  std::string path() const { return "PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"; }
  // The calls so far, each its words joined by blanks; then forgets them.
  std::vector<std::string> take_calls() {
    std::vector<std::string> out;
    std::string call;
    std::istringstream in(try_read_file(calls_).value_or(""));
    for (std::string word; std::getline(in, word);) {
      if (word == ".") {
        out.push_back(call);
        call.clear();
      } else {
        call += (call.empty() ? "" : " ") + word;
      }
    }
    std::ofstream(calls_, std::ios::trunc).close();
    return out;
  }

 private:
  // The manager: one request a line, "PID SLICE UNIT".
  void serve() {
    std::string pending;
    while (!stop_) {
      pollfd p{requests_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(requests_, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::istringstream line(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        std::string pid, slice, unit;
        line >> pid >> slice >> unit;
        const bool ok = place(pid, slice, unit);
        int answer = ::open(("/proc/" + pid + "/fd/4").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (answer >= 0) {
          const std::string word = ok ? "placed\n" : "failed\n";
          (void)!::write(answer, word.data(), word.size());
          ::close(answer);
        }
      }
    }
  }

  static bool plain_name(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
  }

  // Makes the caller's scope below its user's manager and moves the caller into
  // it.
  bool place(const std::string &pid, const std::string &slice, const std::string &unit) {
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || !plain_name(slice) ||
        !plain_name(unit + ".scope"))
      return false;
    struct stat st {};
    if (::stat(("/proc/" + pid).c_str(), &st) != 0) return false;
    if (root_fd_ < 0) {
      // The callers' cgroup2 mount, held open so that its cgroups can be
      // removed at the end.
      root_fd_ = ::open(("/proc/" + pid + "/root" + *root_).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (root_fd_ < 0) return false;
    }
    const std::string uid = std::to_string(st.st_uid);
    const std::string scope =
        "user.slice/user-" + uid + ".slice/user@" + uid + ".service/" + slice + "/" + unit + ".scope";
    for (size_t slash = 0; slash != std::string::npos;) {
      slash = scope.find('/', slash + 1);
      const std::string level = scope.substr(0, slash);
      if (::mkdirat(root_fd_, level.c_str(), 0755) == 0)
        made_.push_back(level);
      else if (errno != EEXIST)
        return false;
    }
    int procs = ::openat(root_fd_, (scope + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    if (procs < 0) return false;
    const bool moved = ::write(procs, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
    ::close(procs);
    return moved;
  }

  std::string bin_, calls_;
  std::optional<std::string> root_;
  int requests_ = -1, keep_open_ = -1, root_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<std::string> made_;
  std::thread manager_;
};

}  // namespace velmora::testing
