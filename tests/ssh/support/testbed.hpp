// A real OpenSSH server for tests, in network namespaces of the test's own:
//
//   client (10.231.0.2, fd31::2) --veth-- server (10.231.0.1, fd31::1; sshd) --veth-- target (10.231.1.2, fd31:1::2)
//
// or, with a router between client and server (the client's default routes lead to it):
//
//   client (10.231.2.2, fd31:2::2) --veth-- router (10.231.2.1, fd31:2::1 | 10.231.0.254, fd31::fe;
//   10.231.3.1 of its own) --veth-- server (10.231.0.1, fd31::1) --veth-- target
//
// The server does not forward packets, so the target is reachable only from the server. Two
// accounts exist on the server: one that logs in by key only, one by password only. Every name
// carries the test process's id, so test processes may run side by side; stop() (also run by
// the destructor) removes the namespaces, processes, accounts and files.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "common_support/eventually.hpp"
#include "config/config.hpp"
#include "proc/child.hpp"

namespace velmora::testing {

// Runs `argv` (no shell) and returns its output; throws when it cannot start.
proc::Output run(std::vector<std::string> argv, std::vector<std::pair<std::string, std::string>> env = {});
// The same, and throws unless it exited with 0.
std::string run_ok(std::vector<std::string> argv);

// The socket address of an IPv4 or IPv6 address text and a port; its length.
socklen_t socket_address(const std::string& address, uint16_t port, sockaddr_storage& out);

// Moves the calling thread into the named network namespace (/run/netns/NAME).
void enter_netns(const std::string& ns);

// Runs `f` on a thread of its own inside `ns` and returns its result (exceptions pass through).
template <class F>
auto in_netns(const std::string& ns, F f) -> decltype(f()) {
  using R = decltype(f());
  std::exception_ptr err;
  std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
  std::thread t([&] {
    try {
      enter_netns(ns);
      if constexpr (std::is_void_v<R>) {
        f();
        result.emplace(0);
      } else {
        result.emplace(f());
      }
    } catch (...) {
      err = std::current_exception();
    }
  });
  t.join();
  if (err) std::rethrow_exception(err);
  if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Runs the coroutine that `make` returns on a fresh io_context of a thread inside `ns`.
template <class T>
T run_coro_in(const std::string& ns, std::function<asio::awaitable<T>()> make) {
  return in_netns(ns, [&]() -> T {
    asio::io_context io;
    auto fut = asio::co_spawn(io, make(), asio::use_future);
    io.run();
    return fut.get();
  });
}

// A TCP server on a thread inside a namespace that answers every connection with `reply` and
// closes it. The address is IPv4 or IPv6.
class TcpResponder {
 public:
  // What it sends on one accepted connection (a blocking socket), before it closes it.
  using Answer = std::function<std::string(int fd)>;
  // Answers `reply` once the request has come (or after two seconds without one).
  TcpResponder(const std::string& ns, const std::string& address, uint16_t port, std::string reply);
  TcpResponder(const std::string& ns, const std::string& address, uint16_t port, Answer answer);
  ~TcpResponder();
  TcpResponder(const TcpResponder&) = delete;
  TcpResponder& operator=(const TcpResponder&) = delete;

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

class SshTestBed {
 public:
  struct Options {
    bool server_ipv6 = true;  // give the server fd31::1 and the target's link IPv6
    bool router = false;      // a router namespace between client and server
  };

  SshTestBed();
  explicit SshTestBed(Options options);
  ~SshTestBed();
  SshTestBed(const SshTestBed&) = delete;
  SshTestBed& operator=(const SshTestBed&) = delete;

  void start();
  void stop() noexcept;

  // Namespaces.
  std::string client_ns() const { return prefix_ + "c"; }
  std::string server_ns() const { return prefix_ + "s"; }
  std::string target_ns() const { return prefix_ + "t"; }
  std::string router_ns() const { return prefix_ + "r"; }  // with Options::router only
  // The client's link towards the server (or the router) and its address on it.
  std::string client_link() const { return prefix_ + "a"; }
  // The server's link towards the target.
  std::string server_target_link() const { return prefix_ + "d"; }
  const char* client_address() const { return options_.router ? "10.231.2.2" : client_ip; }

  static constexpr const char* server_ip = "10.231.0.1";
  static constexpr const char* client_ip = "10.231.0.2";
  static constexpr const char* server_ip6 = "fd31::1";
  static constexpr const char* target_ip = "10.231.1.2";
  static constexpr const char* target_ip6 = "fd31:1::2";  // with Options::server_ipv6
  static constexpr const char* router_ip = "10.231.2.1";  // the client's gateway, with a router
  static constexpr const char* router_ip6 = "fd31:2::1";
  static constexpr const char* router_own_ip = "10.231.3.1";  // an address the router itself holds

  // Accounts on the server.
  const std::string& key_user() const { return key_user_; }
  const std::string& password_user() const { return password_user_; }
  const std::string& password() const { return password_; }
  std::string home_of(const std::string& user) const { return dir_ + "/home/" + user; }

  // The temporary folder of this bed (0755).
  const std::string& dir() const { return dir_; }
  const std::string& identity_file() const { return identity_; }
  const std::string& known_hosts() const { return known_hosts_; }

  // A Config that logs in as `user` with our key and known_hosts, hermetic (-F /dev/null).
  Config config_for(const std::string& user) const;
  Config key_config() const { return config_for(key_user_); }
  Config password_config() const { return config_for(password_user_); }

  // Runs argv inside the client namespace (through `ip netns exec`).
  proc::Output client_exec(std::vector<std::string> argv,
                           std::vector<std::pair<std::string, std::string>> env = {}) const;
  // Runs argv inside the server namespace.
  proc::Output server_exec(std::vector<std::string> argv) const;

  // Runs a coroutine on a thread in the client namespace.
  template <class T>
  T in_client(std::function<asio::awaitable<T>()> make) const {
    return run_coro_in<T>(client_ns(), std::move(make));
  }

  // Writes an executable file (mode 0755) into dir() and returns its path.
  std::string write_script(const std::string& name, const std::string& text) const;

  // The processes of the server namespace whose command line contains `text`.
  std::vector<int> server_processes(const std::string& text) const;
  // ssh processes of this process tree that are still alive (zombies count as gone).
  static std::vector<int> live_ssh_children();

  const std::string& sshd_log() const { return sshd_log_; }
  // What a new connection's sshd child meets, for a connection that was reset before the
  // server's banner: the listener alive or not, and, as the listener's namespace sees them, the
  // privilege separation folder and account and the host key (each missing one ends the child).
  std::string sshd_state_text() const;

 private:
  void add_user(const std::string& name);
  void remove_user(const std::string& name) noexcept;

  Options options_;
  std::string prefix_;
  std::string dir_;
  std::string identity_, known_hosts_, sshd_log_;
  std::string key_user_, password_user_, password_ = "pw test 'ok'";
  std::vector<std::string> users_;
  std::optional<proc::Child> sshd_;
  asio::io_context io_;
  bool started_ = false;
};

}  // namespace velmora::testing
