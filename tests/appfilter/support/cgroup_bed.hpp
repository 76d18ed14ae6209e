// What the filter's root tests stand on. The test process runs in a private mount namespace with
// cgroup2 mounted at /sys/fs/cgroup (this machine has a v1 hybrid there): set up once, before
// any thread starts. Everything it starts (nft, ip, `velmora up` through nsenter) shares that
// mount, as the filter needs: nft resolves cgroup paths in its own mount namespace.
//
// Cgroups made here are real (the host's unified hierarchy seen through the new mount) and
// carry the test process's id; they are removed when their owner ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

// Empty when the private cgroup2 mount is in place, else why it is not.
const std::string& cgroup_mount_problem();

// "vmt{pid}": the prefix of this process's cgroups and namespaces.
std::string test_prefix();

// Runs argv inside the network namespace (nsenter --net, so the cgroup2 mount stays visible)
// and returns standard output; throws when it fails and `check` is set.
std::string ns_run(const std::string& ns, std::vector<std::string> argv, bool check = true,
                   std::string* err = nullptr);

// A network namespace of the test's own with loopback up; deleted at the end.
class TestNetns {
 public:
  explicit TestNetns(const std::string& suffix);
  ~TestNetns();
  TestNetns(const TestNetns&) = delete;
  TestNetns& operator=(const TestNetns&) = delete;
  const std::string& name() const { return name_; }
  std::string run(std::vector<std::string> argv, bool check = true) const {
    return ns_run(name_, std::move(argv), check);
  }
  // The filter's traces: the nft table (empty when there is none), the policy rules and the
  // routing tables of both modes.
  std::string filter_traces() const;

 private:
  std::string name_;
};

// Cgroups below /sys/fs/cgroup made by the test; each is removed (with anything below it, and
// after its processes are killed) when the owner ends.
class TestCgroups {
 public:
  TestCgroups() = default;
  ~TestCgroups();
  TestCgroups(const TestCgroups&) = delete;
  TestCgroups& operator=(const TestCgroups&) = delete;
  // Creates "/sys/fs/cgroup/{path}" and its missing parents.
  void make(const std::string& path);
  // Removes it (processes in it are killed first).
  void remove(const std::string& path);

 private:
  std::vector<std::string> made_;
};

// A forked child of the test process (no exec) in the network namespace `ns` and the cgroup
// `cgroup` (relative to /sys/fs/cgroup; empty: stays where the test is). It runs `body`, whose
// text it hands back through a pipe.
class AppProcess {
 public:
  AppProcess(const std::string& ns, const std::string& cgroup, std::function<std::string()> body);
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;
  pid_t pid() const { return pid_; }
  // Waits for the body's text (at most `limit`; none when it does not end in time).
  std::optional<std::string> result(std::chrono::seconds limit = std::chrono::seconds(30));
  void kill() noexcept;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};


}  // namespace velmora::testing
