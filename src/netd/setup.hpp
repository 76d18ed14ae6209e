// What the daemon does for an "up": checks the request, then opens the host session that a root
// run opens in-process (host/session.hpp: the TUN device, the SSH server's bypass routes, the
// route plan and by routing mode the per-application filter with its watcher, the DNS
// override), records the device, and guards what the device may deliver to the host, all owned
// by one `DaemonSession`. A failed step undoes the steps before it; releasing the session undoes
// the host session in its one order, the device deleted by its record, and then the device's
// ingress rules.
//
// The TUN device goes with the session: the client holds a descriptor of it and may have made
// it persistent, so closing ours is not enough; the daemon deletes the link by the index it
// recorded when it made it. That record also lives in the records folder, so that the next
// daemon deletes the device of one that was killed.
//
// The route changes of a session are also journaled in the daemon's root-only records folder,
// and a DNS override leaves its marker there, so that a daemon killed outright is cleaned up
// after by the next one (`recover_netd_leftovers`).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/modes.hpp"
#include "host/session.hpp"
#include "netd/ingress.hpp"
#include "netd/protocol.hpp"
#include "netd/request_check.hpp"

namespace velmora {

// What the session loop needs of an open session; tests give it stand-ins.
class NetdSessionHandle {
 public:
  virtual ~NetdSessionHandle() = default;
  // The TUN descriptor handed to the client.
  virtual int tun_fd() const = 0;
  virtual AppsMode apps_mode() const = 0;
  // Replaces the filter's cgroup list. Throws when there is no filter or the update fails
  // (the previous rules then stay).
  virtual void update_apps(const std::vector<std::string>& values) = 0;
};

class DaemonSession final : public NetdSessionHandle {
 public:
  DaemonSession(std::string records_dir, AppsMode apps_mode);
  ~DaemonSession() override;  // release()
  DaemonSession(const DaemonSession&) = delete;
  DaemonSession& operator=(const DaemonSession&) = delete;

  int tun_fd() const override { return host.tun ? host.tun->fd() : -1; }
  AppsMode apps_mode() const override { return apps_mode_; }
  void update_apps(const std::vector<std::string>& values) override;

  // Undoes every host change: the host session (the TUN device deleted by its record, whoever
  // holds a descriptor of it), then the ingress rules. Never fails; a second call finds nothing.
  void release() noexcept;

  HostSession host;
  // What the device may deliver to the host (netd/ingress.hpp).
  std::unique_ptr<TunIngressGuard> ingress;

  // Records the device just made (its name and kernel index) so that the release, or the
  // recovery after a killed daemon, deletes it.
  void record_tun();

 private:
  std::string tun_record_;
  int tun_index_ = 0;
  AppsMode apps_mode_;
};

// The route journal of the daemon's session in `records_dir`.
std::string netd_route_journal(const std::string& records_dir);

// The record of the session's TUN device in `records_dir`.
std::string netd_tun_record(const std::string& records_dir);

// The set-up for a request that passed its checks: the host session, the device's record and its
// ingress guard. Throws the first failure after undoing what was done.
std::unique_ptr<DaemonSession> open_daemon_session(const CheckedUpRequest& request,
                                                   uint32_t peer_uid);

// Runs the whole set-up for a peer: the purge of an earlier filter, the request's checks,
// open_daemon_session. Throws the first failure after undoing what was done.
std::unique_ptr<DaemonSession> start_netd_tunnel(const UpRequest& request, uint32_t peer_uid,
                                                 const NetdHostView& host = NetdHostView::current());

// Undoes what a killed daemon left: the journaled route changes, a resolver override still in
// place, the application filter's tables and rules, and the recorded TUN device when it is
// still the one the record names. Never fails.
void recover_netd_leftovers(const std::string& records_dir);

}  // namespace velmora
