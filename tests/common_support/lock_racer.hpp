// A local attacker against lock files: an ordinary user's process that watches a folder with
// inotify and takes a shared lock on every file that appears in it (made or moved there), and on
// what is there when it starts, holding each lock until it ends. A holder that leaves its file
// unlocked at its final name for a moment loses the file to it. Header-only, so the test folders
// that need it include it by path. The test process must be root (the racer drops to `uid`).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace velmora::testing {

class LockRacer {
 public:
  struct Tally {
    unsigned seen = 0;  // files it tried
    unsigned held = 0;  // shared locks it got
  };

  // Starts watching `dir` for `seconds` as `uid`; returns once the watch is in place.
  LockRacer(const std::string& dir, int seconds, uid_t uid = 65534) {
    int ready[2], report[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
      throw std::runtime_error("lock racer: pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("lock racer: fork");
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(report[0]);
      run(dir.c_str(), seconds, uid, ready[1], report[1]);
    }
    ::close(ready[1]);
    ::close(report[1]);
    report_ = report[0];
    char c = 0;
    const bool ok = ::read(ready[0], &c, 1) == 1 && c == '+';
    ::close(ready[0]);
    if (!ok) {
      stop();
      throw std::runtime_error("lock racer: could not watch " + dir);
    }
  }
  LockRacer(const LockRacer&) = delete;
  LockRacer& operator=(const LockRacer&) = delete;
  ~LockRacer() { stop(); }

  // Waits for its end (its time is up); what it did.
  Tally finish() {
    Tally t;
    if (report_ >= 0) {
      if (::read(report_, &t, sizeof t) != static_cast<ssize_t>(sizeof t)) t = Tally{};
      ::close(report_);
      report_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return t;
  }

 private:
  void stop() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    finish();
  }

  // The child: system calls only (it was forked from a threaded process).
  [[noreturn]] static void run(const char* dir, int seconds, uid_t uid, int ready, int report) {
    Tally t;
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (in < 0 || dfd < 0 || ::inotify_add_watch(in, dir, IN_CREATE | IN_MOVED_TO) < 0) ::_exit(2);
    (void)::write(ready, "+", 1);
    auto grab = [&](const char* name) {
      ++t.seen;
      const int fd = ::openat(dfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return;
      struct flock fl {};
      fl.l_type = F_RDLCK;
      fl.l_whence = SEEK_SET;
      if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
        ++t.held;  // kept open, and so locked, until the racer ends
      } else {
        ::close(fd);
      }
    };
    if (DIR* d = ::fdopendir(::dup(dfd))) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') grab(e->d_name);
      ::closedir(d);
    }
    timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      timespec now {};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long left_ms = (start.tv_sec + seconds - now.tv_sec) * 1000 +
                           (start.tv_nsec - now.tv_nsec) / 1000000;
      if (left_ms <= 0) break;
      pollfd p{in, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left_ms)) <= 0) continue;
      const ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0) grab(ev->name);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    (void)::write(report, &t, sizeof t);
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int report_ = -1;
};

}  // namespace velmora::testing
