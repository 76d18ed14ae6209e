// The `up` side of the namespace holder: starts `velmora isolate-holder` over a socket pair,
// receives the TUN descriptor of the device inside the holder's namespace and its Hello, and
// keeps the holder as a `NamespaceHolder` until the tunnel stops.
//
// The holder's end of the pair reaches it as descriptor 3 through the child's own set-up; its
// close-on-exec flag is never cleared here, where other threads start other children that must
// not inherit it (the holder would then miss the end of the run).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "common/error.hpp"
#include "common/unique_fd.hpp"
#include "config/modes.hpp"
#include "proc/child.hpp"

namespace velmora {

struct Config;

// The descriptor number the holder's control end has in the holder.
inline constexpr int kHolderControlFd = 3;

// A running holder. Releasing it (or stop()) kills and reaps the holder and removes its broker
// socket and private files; the control end closes last.
class NamespaceHolder {
 public:
  NamespaceHolder(std::string state_dir, std::string broker, std::string tun, std::string prefix,
                  proc::Child child, UniqueFd control);
  NamespaceHolder(NamespaceHolder&&) noexcept = default;
  NamespaceHolder& operator=(NamespaceHolder&&) = delete;
  NamespaceHolder(const NamespaceHolder&) = delete;
  NamespaceHolder& operator=(const NamespaceHolder&) = delete;
  ~NamespaceHolder();

  const std::string& broker() const { return broker_; }
  const std::string& tun() const { return tun_; }
  const std::string& prefix() const { return prefix_; }
  uint32_t pid() const;
  // Non-blocking: "isolate holder exited: {status}" once it has ended; "wait isolate holder"
  // around a failed check.
  std::optional<Error> check_alive();
  // Kills and reaps the holder and removes its files; never fails, safe to repeat.
  void stop() noexcept;

 private:
  std::string state_dir_, broker_, tun_, prefix_;
  std::unique_ptr<proc::Child> child_;
  UniqueFd control_;
  bool stopped_ = false;
};

struct SpawnedHolder {
  NamespaceHolder holder;
  UniqueFd tun_fd;
};

// The arguments after the program: "isolate-holder", "--tun-name", ...
std::vector<std::string> holder_command_args(const Config& config, Ipv6Mode ipv6,
                                             const std::string& broker, const std::string& prefix);

// Blocking. Errors: "create {}", "locate velmora", "create holder socketpair", "spawn isolate
// holder {}", "receive TUN fd from namespace holder", "read namespace holder hello", "isolate
// holder: {}", "isolate holder did not send a TUN fd".
SpawnedHolder spawn_namespace_holder(const asio::any_io_executor& ex, const Config& config,
                                     Ipv6Mode ipv6);
// The same with another executable (tests).
SpawnedHolder spawn_namespace_holder(const asio::any_io_executor& ex, const Config& config,
                                     Ipv6Mode ipv6, const std::string& executable);

}  // namespace velmora
