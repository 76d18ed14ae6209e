// The control socket of a running tunnel with an application filter: `control.sock` in its
// state folder, served by a plain thread, one Request and one Reply per connection. It lets
// `apply-apps` replace the filter's application list without a reconnect.
//
// Who may use it: root and the user the tunnel acts for, told apart by the peer's credentials,
// which are read before anything else; a request from a user other than root may name only
// cgroups under that user's own "user.slice/user-{uid}.slice/" and application names, which
// resolve there alone (caller_may_name, appfilter/cgroup_path.hpp). As root the socket file is
// 0666 for exactly that reason: the credentials, not the file mode, are the access control.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "config/modes.hpp"

namespace velmora {

class AppFilter;

// What an update is applied to: the run's own filter, or (for a tunnel through the daemon) the
// daemon session that owns the filter. `apply` receives the list name ("include" or "exclude")
// and the resolved cgroup paths and throws when they could not be applied.
struct ControlTarget {
  std::function<void(const std::string& list, const std::vector<std::string>& cgroups)> apply;

  static ControlTarget local(std::shared_ptr<AppFilter> filter);
};

class ControlServer {
 public:
  ControlServer(std::string path, int listener, ControlTarget target, AppsMode mode, Config config,
                uint32_t owner_uid);
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;
  // Stops the thread and removes the socket file.
  ~ControlServer();

  const std::string& path() const { return path_; }
  void stop() noexcept;

 private:
  std::string path_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// None when `mode` is off or the run has an instance name. Errors: "another velmora tunnel
// already listens on {}", "bind {}", "chmod {}", "make the control socket non-blocking".
std::unique_ptr<ControlServer> start_control_server(const Config& config, ControlTarget target,
                                                    AppsMode mode);

// What one request does, without the socket: the update's outcome for a peer of `peer_uid`.
// "apps" replaces the list; "sync" (one cgroup of the caller's) loads the rules again with the
// list in force and confirms that they cover that cgroup, for `run` to start an application in
// it only then.
// `resolve` turns the request's entries into cgroup paths (resolve_app_entries on the host).
struct ControlContext {
  AppsMode mode = AppsMode::off;
  uint32_t owner_uid = 0;
  ControlTarget target;
  Config config;
  std::function<std::vector<std::string>(AppsMode, const std::vector<std::string>&)> resolve;
  std::string cgroup_root = "/sys/fs/cgroup";  // where a top-level cgroup is looked for
  // The list in force: the run's filter cgroups, then each list applied.
  struct List {
    std::mutex mu;
    std::vector<std::string> cgroups;
  };
  std::shared_ptr<List> list = std::make_shared<List>();
};
struct ControlRequest;
struct ControlReply;
ControlReply handle_control_request(const ControlContext& ctx, uint32_t peer_uid,
                                    const ControlRequest& request);

}  // namespace velmora
