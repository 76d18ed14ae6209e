// A whole tunnel in namespaces of the test's own: the ssh test bed (client, server with sshd,
// target), services in the target namespace (a web server with a known payload, a UDP echo,
// dnsmasq), a profile for the client and the `velmora up` process itself, started in the
// client namespace in a process group of its own, as from a terminal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common_support/private_run_velmora.hpp"
#include "common_support/restored_host.hpp"
#include "common_support/sha256.hpp"
#include "proc/child.hpp"
#include "ssh/support/testbed.hpp"

namespace velmora::testing {

inline constexpr const char* kTargetIp = "10.231.1.2";
inline constexpr const char* kTargetIp6 = "fd31:1::2";
// The target's packets leave it with this TTL (hop limit), so a ping's reply shows who sent it.
inline constexpr int kTargetTtl = 99;
// A TCP port of the target that nothing listens on: the target answers with a reset.
inline constexpr uint16_t kClosedPort = 9;
// An address on the target's link that no host holds: the server's connect fails after its
// neighbour look-up gives up.
inline constexpr const char* kNoHostIp = "10.231.1.99";
// An address the server routes to a gateway that swallows every packet: the server's connect
// never completes.
inline constexpr const char* kSilentIp = "10.231.9.9";
inline constexpr uint16_t kWebPort = 8080;
// Takes a connection's bytes to their end, then answers their SHA-256 (hex).
inline constexpr uint16_t kSinkPort = 8082;
inline constexpr uint16_t kEchoPort = 7;
inline constexpr const char* kDnsName = "svc.velmora.test";
inline constexpr const char* kDnsAnswer = "10.231.1.77";

// A TCP echo for any number of connections at once, on a thread of its own, listening on the
// target's address at kManyEchoPort in namespace `ns`.
inline constexpr uint16_t kManyEchoPort = 7007;
class ManyEcho {
 public:
  explicit ManyEcho(const std::string& ns);
  ~ManyEcho();
  ManyEcho(const ManyEcho&) = delete;
  ManyEcho& operator=(const ManyEcho&) = delete;
  int accepted() const { return accepted_; }

 private:
  void serve();

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A UDP echo on a thread of its own, bound inside a namespace (IPv4 or IPv6). With
// `reply_size`, every datagram is answered with that many bytes instead of itself.
class UdpEcho {
 public:
  UdpEcho(const std::string& ns, const std::string& address, uint16_t port, size_t reply_size = 0);
  ~UdpEcho();

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Everything the run may change in the client namespace, as text.
struct HostSnapshot {
  std::string routes4, routes6, rules4, rules6, addresses, links, resolv_conf, state_files;
  bool operator==(const HostSnapshot&) const = default;
};
// How a failed comparison shows it: each part under its name.
void PrintTo(const HostSnapshot& s, std::ostream* os);

class TunnelBed {
 public:
  struct Options {
    uint16_t mtu = 1500;
    size_t payload_bytes = 8u << 20;
    std::string extra_profile;  // more TOML lines
    std::string mode = "global";
    // Enter the client namespace with nsenter instead of `ip netns exec` (which remounts /sys):
    // the tunnel then sees the test process's own mounts, a private cgroup2 one among them.
    bool keep_mounts = false;
    bool router = false;        // the server is reached through a router (see SshTestBed)
    // The profile a new user writes: only host, identity_file, ssh_args and mode; everything
    // else built in (state under /run/velmora: give the test process a /run/velmora of its own
    // first, see private_run_velmora). The server's resolver names the target's DNS server.
    bool built_in = false;
    // Log in as the server's password account, without a password file: ssh asks for it.
    bool password_login = false;
    // Start `up` under `prlimit --nofile=N:` (0: with the test's own limits).
    unsigned nofile_soft = 0;
    // When set: the profile names the server "srv.velmora.test", which the client's hosts file
    // maps to the server's IPv4 address and to this IPv6 address.
    std::string server_ipv6_in_hosts;
  };

  // How an application's TCP connection ended.
  struct TcpOutcome {
    std::string end;   // "closed" (orderly), "reset", "refused", "timed out", or the system's text
    std::string data;  // what arrived before the end
    std::chrono::milliseconds took{};
  };
  TunnelBed();
  explicit TunnelBed(Options options);
  ~TunnelBed();

  void start();
  void stop() noexcept;

  SshTestBed& ssh() { return ssh_; }
  const std::string& payload() const { return payload_; }
  const std::string& payload_sha256() const { return payload_sha256_; }
  const std::string& profile_path() const { return profile_; }
  const std::string& state_dir() const { return state_dir_; }
  const std::string& log_path() const { return log_; }
  std::string log_text() const;
  // The test's sshd as it saw the run (connections, drops past MaxStartups, restarts).
  std::string sshd_log_text() const;
  // For a run that did not come up: its log, the sshd's log and state, and the client side as a
  // new ssh connection meets it (links and routes of the client namespace, any process holding
  // a TUN device): a reset before the server's banner reads differently in each.
  std::string not_up_report() const;

  HostSnapshot snapshot() const;

  // `velmora up --profile-file PROFILE` in the client namespace; waits for "tunnel is up" (or
  // for the process to end) at most `limit`. Returns whether the tunnel came up.
  bool up(std::chrono::seconds limit = std::chrono::seconds(40));
  // The same as from a terminal: `up` leads a session of its own whose controlling terminal is
  // a pseudo-terminal made here, on its standard input (the log still goes to log_path()). A
  // password prompt on the terminal is answered with the password account's password.
  bool up_on_terminal(std::chrono::seconds limit = std::chrono::seconds(40));
  // Keys typed on that terminal ("\x03" is Ctrl-C), and what the run wrote on it so far.
  void type(std::string_view keys);
  std::string terminal_text();
  // The terminal's foreground process group.
  pid_t terminal_foreground() const;
  // Starts one more `up` and waits for its end; its exit status and log.
  proc::ExitStatus second_up(std::string& log);
  pid_t pid() const;
  // Sends `sig` to the up process (or its whole process group, as a terminal does).
  void signal(int sig, bool to_group = false);
  // Waits for the up process to end, at most `limit`.
  std::optional<proc::ExitStatus> wait_exit(std::chrono::seconds limit = std::chrono::seconds(20));

  // Through the tunnel, from the client namespace.
  // GET from the target's web server (at `address`, IPv4 or IPv6), SHA-256 of the body;
  // `half_close`: the request is followed by a shutdown of the sending half at once.
  std::string download_sha256(bool half_close = false, const std::string& address = kTargetIp);
  // Sends the payload to the target's sink, ends the sending side, and returns the SHA-256 of
  // what the sink says it got ("no answer" when it says nothing).
  std::string upload_sha256();
  // Empty when no answer within 3 s.
  std::string udp_echo(const std::string& payload, const std::string& address = kTargetIp);
  // Connects to address:port, sends a request and reads until the connection ends or `limit`.
  TcpOutcome tcp_attempt(const std::string& address, uint16_t port, std::chrono::seconds limit);
  proc::Output client(std::vector<std::string> argv) { return ssh_.client_exec(std::move(argv)); }
  // `velmora ARGS... --profile-file PROFILE` in the client namespace, as a user runs it.
  proc::Output velmora(std::vector<std::string> args);

  // ssh processes that still talk to this bed's server (orphans included).
  std::vector<int> live_ssh_processes() const;
  // Pids of the ssh master and the server-side helper.
  std::optional<int> master_pid() const;
  std::vector<int> server_helper_pids() const { return ssh_.server_processes("helper socks"); }

 private:
  Options options_;
  SshTestBed ssh_;
  std::string payload_, payload_sha256_;
  std::string profile_, state_dir_, log_, resolv_dir_;
  std::unique_ptr<TcpResponder> web_, web6_, sink_;
  std::unique_ptr<UdpEcho> echo_, echo6_;
  std::optional<proc::Child> dnsmasq_;
  std::optional<proc::Child> up_;
  int terminal_ = -1;  // the pseudo-terminal's controlling side
  std::string terminal_text_;
  std::string server_resolv_dir_;
  asio::io_context io_;
};

// A GET of http://ADDRESS:PORT/ (IPv4 or IPv6) from the calling thread's network namespace: the
// body's SHA-256 in hex, or "no response". `half_close`: the request is followed at once by a
// shutdown of the sending half.
std::string http_body_sha256(const std::string& address, uint16_t port, int timeout_seconds = 20,
                             bool half_close = false);

// Waits at most `limit` for a starting `up` to write "tunnel is up" into its log at `log` (true)
// or to end (false).
bool wait_until_up(proc::Child& up, const std::string& log, std::chrono::seconds limit);

// The fixture of tests around one tunnel bed (see RestoredHostTest).
class TunnelBedTest : public RestoredHostTest<TunnelBed> {
 protected:
  // After the run has ended: the host as before, and nothing of the run left: no ssh process
  // of the bed's, no control folder of the runs `runs` (none given: the bed's last run).
  void expect_restored(std::vector<pid_t> runs = {});
};

}  // namespace velmora::testing
