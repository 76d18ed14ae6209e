#include "appfilter/support/cgroup_bed.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "common_support/file_text.hpp"
#include "proc/child.hpp"
#include "tunnel/support/tunnel_bed.hpp"

namespace fs = std::filesystem;

namespace velmora::testing {

namespace {

// Must stay above g_private_mount: globals of one file are constructed in order, and that
// constructor writes here. It is cleared only after the last setup step, so empty means that all
// of them succeeded.
std::string g_problem = "not set up";

// Before main: the process is still single-threaded, as unshare(CLONE_NEWNS) requires.
struct PrivateCgroupMount {
  PrivateCgroupMount() {
    if (::geteuid() != 0) {
      g_problem = "needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      g_problem = fmt::format("unshare: {}", std::strerror(errno));
      return;
    }
    // Our mounts stay ours; the host's still reach us (namespaces other tests add).
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      g_problem = fmt::format("make / a slave: {}", std::strerror(errno));
      return;
    }
    // A resolver file of our own: a tunnel's DNS override in this mount namespace writes this
    // copy, never the host's /etc/resolv.conf (which every other namespace test binds over).
    char resolv[] = "/tmp/velmora-test-resolv.XXXXXX";
    int fd = ::mkstemp(resolv);
    if (fd < 0) {
      g_problem = fmt::format("create a private resolv.conf: {}", std::strerror(errno));
      return;
    }
    std::string text = file_text("/etc/resolv.conf");
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    bool bound = written && ::mount(resolv, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    int bind_errno = errno;
    ::unlink(resolv);
    if (!bound) {
      g_problem = fmt::format("bind a private resolv.conf: {}", std::strerror(bind_errno));
      return;
    }
    if (::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
      g_problem = fmt::format("mount cgroup2: {}", std::strerror(errno));
      return;
    }
    g_problem.clear();
  }
} g_private_mount;

}  // namespace

const std::string& cgroup_mount_problem() { return g_problem; }

// A forked child has another process id, so names must be built in the test process and handed to
// the child.
std::string test_prefix() { return fmt::format("vmt{}", ::getpid()); }

std::string ns_run(const std::string& ns, std::vector<std::string> argv, bool check,
                   std::string* err) {
  proc::Command cmd{.program = "nsenter"};
  cmd.args = {"--net=/run/netns/" + ns, "--"};
  cmd.args.insert(cmd.args.end(), argv.begin(), argv.end());
  // Untranslated messages let tests match texts such as "No such file or directory".
  cmd.env_set = {{"LC_ALL", "C"}};
  proc::Output o = proc::run_output_blocking(cmd);
  // Filled before the status check, so the caller has the error output even when this throws.
  if (err) *err = o.err;
  if (check && !o.status.success())
    throw std::runtime_error(fmt::format("{}: {}: {}", cmd.display(), o.status.text(), o.err));
  return o.out;
}

TestNetns::TestNetns(const std::string& suffix) : name_(test_prefix() + suffix) {
  proc::Command add{.program = "ip", .args = {"netns", "add", name_}};
  if (!proc::run_output_blocking(add).status.success())
    throw std::runtime_error("ip netns add " + name_);
  run({"ip", "link", "set", "lo", "up"});
}

TestNetns::~TestNetns() {
  proc::Command del{.program = "ip", .args = {"netns", "del", name_}};
  try {
    (void)proc::run_output_blocking(del);
  } catch (...) {
  }
}

// The nft table and the routing tables may be absent, so those commands may fail; a failed rule
// listing throws. The labels let two results be compared as plain strings.
std::string TestNetns::filter_traces() const {
  std::string s;
  s += "nft: " + run({"nft", "list", "table", "inet", "velmora"}, false);
  s += "rules4: " + run({"ip", "-4", "rule", "show"});
  s += "rules6: " + run({"ip", "-6", "rule", "show"});
  for (const char* t : {"5356", "5357"}) {
    s += fmt::format("table {} v4: ", t) + run({"ip", "-4", "route", "show", "table", t}, false);
    s += fmt::format("table {} v6: ", t) + run({"ip", "-6", "route", "show", "table", t}, false);
  }
  return s;
}

TestCgroups::~TestCgroups() {
  // make records parents before children, so the reverse order empties a parent before its own
  // turn comes.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) remove(*it);
}

void TestCgroups::make(const std::string& path) {
  // Every level this call creates is ours to remove, the outermost last.
  std::string level;
  // Visits each prefix: "x.slice/app.scope" gives "x.slice", then the whole path. Levels that
  // already exist are not recorded and so outlive this object.
  for (size_t start = 0; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    level = path.substr(0, slash);
    std::error_code ec;
    if (!fs::exists("/sys/fs/cgroup/" + level, ec)) {
      fs::create_directory("/sys/fs/cgroup/" + level);
      made_.push_back(level);
    }
    start = slash + 1;
  }
}

void TestCgroups::remove(const std::string& path) {
  const fs::path top = "/sys/fs/cgroup/" + path;
  std::error_code ec;
  if (!fs::exists(top, ec)) return;
  // Deepest first; every process inside is killed and given a moment to leave.
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  dirs.push_back(top);
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) {
    return a.string().size() > b.string().size();
  });
  for (const auto& d : dirs) {
    for (int i = 0; i < 100; ++i) {
      std::istringstream procs(file_text((d / "cgroup.procs").string()));
      bool any = false;
      for (pid_t pid; procs >> pid;) {
        any = true;
        ::kill(pid, SIGKILL);
      }
      if (::rmdir(d.c_str()) == 0 || errno == ENOENT) break;
      (void)any;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

AppProcess::AppProcess(const std::string& ns, const std::string& cgroup,
                       std::function<std::string()> body) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::close(p[0]);
    std::string text;
    try {
      enter_netns(ns);
      if (!cgroup.empty()) {
        std::ofstream procs("/sys/fs/cgroup/" + cgroup + "/cgroup.procs");
        procs << "0\n";
        procs.flush();
        if (!procs) throw std::runtime_error("join cgroup " + cgroup);
      }
      text = body();
    } catch (const std::exception& e) {
      text = std::string("error: ") + e.what();
    }
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(p[1], text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  out_ = p[0];
}

AppProcess::~AppProcess() {
  kill();
  if (out_ >= 0) ::close(out_);
}

void AppProcess::kill() noexcept {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Marks the child as reaped, so a second call cannot signal a process that has reused the id.
    pid_ = -1;
  }
}

// The limit covers the whole wait, not each read. On a timeout the partial text is dropped and the
// child runs on until kill or the destructor.
std::optional<std::string> AppProcess::result(std::chrono::seconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (pid_ > 0) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return text;
}

}  // namespace velmora::testing
