// The whole tunnel against a real sshd in test namespaces, beside the two ways of reaching the
// same target over the same ssh connection kind without velmora:
//
//   bulk 100 MiB down and up:  velmora tunnel  |  raw ssh channel (`ssh server cat`)  |  ssh -D + SOCKS5
//   200 new connections, one small HTTP request each:  velmora tunnel  |  ssh -D + SOCKS5
//
// Rounds are interleaved; each line shows a round, the last lines the medians and the ratios.
// Run as root: build/bench/tunnel_bench [rounds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "common/log.hpp"
#include "tunnel/support/tunnel_bed.hpp"

using namespace velmora;
using namespace velmora::testing;
using Clock = std::chrono::steady_clock;

namespace {

// Times bulk transfers and small requests over three routes to the same test namespaces: the
// tunnel, a raw ssh session and a SOCKS5 forward. The timing functions take a Connector that
// returns a connected socket, so the same code measures the tunnel and SOCKS5; the raw session
// moves a file through a child process instead. main brings up the servers, the tunnel and the two
// ssh clients, and then moves its own thread into the client namespace, which the connectors
// depend on. After that everything is timed one step at a time on that thread. A detected failure
// ends the program through die.
constexpr size_t kBulk = 100u << 20;
constexpr int kRequests = 200;
constexpr uint16_t kSmallPort = 8081, kSinkPort = 8082, kSocksPort = 1081;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Ends the run at the first error, so callers need no error path and a broken transfer cannot slip
// into the medians as a fast one.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "tunnel_bench: %s\n", what.c_str());
  std::exit(1);
}

// Takes the port in host byte order and converts it, so callers pass plain numbers such as 8081.
sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

// The socket belongs to the network namespace of the calling thread, so main has to call
// enter_netns before it uses this.
int connect_to(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = v4(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) die(fmt::format("connect {}:{}", ip, port));
  return fd;
}

// A write may take only part of the data, so the loop moves on by what was accepted until nothing
// is left.
void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

size_t read_to_end(int fd) {
  // One buffer shared by all calls, which is fine only while a single thread reads; the timing
  // code runs on the main thread alone.
  static std::vector<char> buf(1 << 16);
  size_t total = 0;
  // A read error ends the loop just like EOF, so callers have to judge the result by the byte
  // count. The descriptor must be blocking, or an empty pipe would look like the end.
  ssize_t n;
  while ((n = ::read(fd, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
  return total;
}

// A SOCKS5 CONNECT through ssh -D (no authentication), as curl --socks5 does it.
int connect_socks(uint16_t port) {
  int fd = connect_to("127.0.0.1", kSocksPort);
  // Version 5, one method offered, method 0 for no authentication. The server answers with the
  // version and its choice, and any choice but 0 is treated as a failure.
  const unsigned char hello[] = {5, 1, 0};
  write_all(fd, reinterpret_cast<const char*>(hello), 3);
  unsigned char r[10];
  if (::read(fd, r, 2) != 2 || r[1] != 0) die("socks greeting");
  // Version 5, command 1 for CONNECT, a reserved 0, address type 1 for IPv4, then four address
  // bytes and the port, high byte first. Port 8081 is 0x1F91 and becomes 0x1F, 0x91; the second
  // cast keeps just the low byte.
  unsigned char req[10] = {5, 1, 0, 1, 0, 0, 0, 0, static_cast<unsigned char>(port >> 8),
                           static_cast<unsigned char>(port)};
  ::inet_pton(AF_INET, kTargetIp, &req[4]);
  write_all(fd, reinterpret_cast<const char*>(req), 10);
  size_t got = 0;
  // Reads exactly the ten bytes of a reply that carries an IPv4 address. Asking for more could
  // swallow the first bytes of the target's own data, which belong to the caller.
  while (got < 10) {
    ssize_t n = ::read(fd, r + got, 10 - got);
    if (n <= 0) die("socks reply");
    got += static_cast<size_t>(n);
  }
  if (r[1] != 0) die("socks connect refused");
  return fd;
}

using Connector = std::function<int(uint16_t)>;

double download(const Connector& connect) {
  // Started before the connection is made, so the SOCKS5 handshake or the tunnel's set-up is part
  // of the time.
  auto t = Clock::now();
  int fd = connect(kWebPort);
  const char req[] = "GET / HTTP/1.0\r\n\r\n";
  write_all(fd, req, sizeof req - 1);
  // The request is HTTP/1.0 and the server closes after its answer, so EOF marks the end. The
  // count includes the response head, so a complete answer is larger than kBulk.
  size_t n = read_to_end(fd);
  ::close(fd);
  if (n < kBulk) die(fmt::format("download got {} bytes", n));
  return seconds_since(t);
}

double upload(const Connector& connect, const std::string& payload) {
  auto t = Clock::now();
  int fd = connect(kSinkPort);
  std::string head = fmt::format("PUT / HTTP/1.0\r\nContent-Length: {}\r\n\r\n", payload.size());
  write_all(fd, head.data(), head.size());
  write_all(fd, payload.data(), payload.size());
  char buf[64];
  // The sink answers only after Content-Length bytes have arrived. Waiting for that makes the time
  // cover delivery to the far end, not just the handing over to local buffers.
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) die("upload: no answer");
  return seconds_since(t);
}

double requests_per_second(const Connector& connect) {
  auto t = Clock::now();
  // The requests run one after another, each on a new connection, so the result mostly reflects
  // set-up latency: 200 requests in 4 s give 50 per second.
  for (int i = 0; i < kRequests; ++i) {
    int fd = connect(kSmallPort);
    const char req[] = "GET /small HTTP/1.0\r\n\r\n";
    write_all(fd, req, sizeof req - 1);
    if (read_to_end(fd) == 0) die("request: empty answer");
    ::close(fd);
  }
  return kRequests / seconds_since(t);
}

// Reads everything an HTTP PUT sends (by its Content-Length) and answers it.
class HttpSink {
 public:
  HttpSink(const std::string& ns, uint16_t port) {
    // Only the creation of the socket has to happen inside the namespace. It stays bound to it
    // afterwards, so the accept thread can run in any other.
    fd_ = in_netns(ns, [&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      auto sa = v4(kTargetIp, port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) die("sink listen");
      return fd;
    });
    // Serves one connection at a time, which is enough because uploads never overlap. fd_ is set
    // before the thread starts and is not changed later, so it needs no lock.
    thread_ = std::thread([this] {
      std::vector<char> buf(1 << 16);
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string head;
        size_t body = 0, want = 0;
        bool in_body = false;
        ssize_t n;
        while ((n = ::read(c, buf.data(), buf.size())) > 0) {
          if (!in_body) {
            head.append(buf.data(), static_cast<size_t>(n));
            auto end = head.find("\r\n\r\n");
            // The head can be split over several reads; nothing is counted as body until the blank
            // line has been seen.
            if (end == std::string::npos) continue;
            auto cl = head.find("Content-Length: ");
            // The search text is 16 characters long and is matched with the exact case that
            // upload() writes. stoul stops at the line end, and a request without the header wants
            // 0 bytes.
            want = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
            // Body bytes that came along with the head count too: with the blank line at offset 50
            // in 1000 bytes read, 1000 - 50 - 4 = 946 are already body.
            body = head.size() - end - 4;
            in_body = true;
          } else {
            body += static_cast<size_t>(n);
          }
          if (in_body && body >= want) break;
        }
        const char ok[] = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(c, ok, sizeof ok - 1);
        ::close(c);
      }
    });
  }
  ~HttpSink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Requires at least one value; main ensures this by running at least one round. With an even count
// it returns the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Zero, a negative number or text that is not a number ends up as one round; without an argument
  // there are three.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  TunnelBed bed({.payload_bytes = kBulk});
  bed.start();
  SshTestBed& ssh = bed.ssh();
  const std::string payload_file = ssh.dir() + "/payload.bin";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before any ssh process reads it. The file is the source of the raw download and the
  // standard input of the raw upload.
  std::ofstream(payload_file, std::ios::binary) << bed.payload();
  ::chmod(payload_file.c_str(), 0644);
  TcpResponder small(ssh.target_ns(), kTargetIp, kSmallPort,
                     "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  HttpSink sink(ssh.target_ns(), kSinkPort);
  if (!bed.up()) die("tunnel did not come up:\n" + bed.log_text());

  // The ssh client as the tunnel runs it, for the two references: a master for `ssh server cat`
  // and a dynamic forward for SOCKS5.
  Config c = ssh.key_config();
  std::vector<std::string> common = c.ssh_args;
  common.insert(common.end(), {"-i", *c.identity_file});
  // Puts the shared options first and extra after them. ssh takes what follows the destination as
  // the remote command, so extra has to list its options, then the destination, then the command.
  auto ssh_in_client = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"netns", "exec", ssh.client_ns(), "ssh"};
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  // Lends its executor to the child processes. Nothing here runs it, which is why raw() reads the
  // pipe directly and uses wait_blocking().
  asio::io_context io;
  const std::string control = ssh.dir() + "/bench-ctl";
  // A master connection without a command. Sessions started later with the same control path reuse
  // it, so the raw figures do not include an ssh handshake.
  auto master_args = ssh_in_client({"-M", "-S", control, "-N", c.ssh_destination});
  proc::Child master = proc::Child::spawn(io.get_executor(), {.program = "ip", .args = master_args});
  auto dyn_args = ssh_in_client({"-N", "-D", fmt::format("127.0.0.1:{}", kSocksPort), c.ssh_destination});
  proc::Child dynamic = proc::Child::spawn(io.get_executor(), {.program = "ip", .args = dyn_args});

  enter_netns(ssh.client_ns());
  for (int i = 0; i < 200 && !std::ifstream(control); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Retries every 50 ms with a new socket each time, since one whose connect failed should not be
  // reused, and gives up after about 10 s.
  for (int i = 0;; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = v4("127.0.0.1", kSocksPort);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (ok) break;
    if (i > 200) die("ssh -D did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  auto raw = [&](const std::string& remote, bool send_payload) {
    // Includes the start of the ip and ssh processes, as the clock runs before the spawn.
    auto t = Clock::now();
    auto args = ssh_in_client({"-S", control, c.ssh_destination, remote});
    int in = send_payload ? ::open(payload_file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    proc::Command cmd{.program = "ip", .args = args, .out = proc::Stdio::pipe};
    if (in >= 0) cmd.fds = {{in, 0}};
    proc::Child ch = proc::Child::spawn(io.get_executor(), cmd);
    if (in >= 0) ::close(in);
    // read_to_end takes EAGAIN for the end of the data, so the pipe has to be switched to blocking
    // mode before it is read.
    int out = ch.stdout_pipe()->native_handle();
    ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) & ~O_NONBLOCK);
    // For an upload the remote command prints nothing, so this simply blocks until the session
    // closes its output; only the download checks the count.
    size_t n = read_to_end(out);
    ch.wait_blocking();
    if (!send_payload && n < kBulk) die(fmt::format("ssh cat gave {} bytes", n));
    return seconds_since(t);
  };
  Connector direct = [](uint16_t port) { return connect_to(kTargetIp, port); };
  Connector socks = [](uint16_t port) { return connect_socks(port); };

  const double mib = static_cast<double>(kBulk) / (1 << 20);
  std::vector<double> dl_t, dl_r, dl_s, ul_t, ul_r, ul_s, rq_t, rq_s;
  std::printf("%-6s | %-32s | %-32s | %-20s\n", "round", "download MiB/s tunnel raw ssh-D",
              "upload MiB/s tunnel raw ssh-D", "requests/s tunnel ssh-D");
  // Each figure is a rate, so more is better: 100 MiB in 2 s is stored as 50.
  for (int r = 0; r < rounds; ++r) {
    dl_t.push_back(mib / download(direct));
    dl_r.push_back(mib / raw("cat " + payload_file, false));
    dl_s.push_back(mib / download(socks));
    ul_t.push_back(mib / upload(direct, bed.payload()));
    ul_r.push_back(mib / raw("cat > /dev/null", true));
    ul_s.push_back(mib / upload(socks, bed.payload()));
    rq_t.push_back(requests_per_second(direct));
    rq_s.push_back(requests_per_second(socks));
    std::printf("%-6d | %9.1f %9.1f %9.1f    | %9.1f %9.1f %9.1f    | %8.1f %8.1f\n", r + 1,
                dl_t.back(), dl_r.back(), dl_s.back(), ul_t.back(), ul_r.back(), ul_s.back(),
                rq_t.back(), rq_s.back());
    // Shows each round as it ends even when the output goes to a pipe or a file, where stdout is
    // fully buffered.
    std::fflush(stdout);
  }
  std::printf("median | %9.1f %9.1f %9.1f    | %9.1f %9.1f %9.1f    | %8.1f %8.1f\n",
              median(dl_t), median(dl_r), median(dl_s), median(ul_t), median(ul_r), median(ul_s),
              median(rq_t), median(rq_s));
  // These are ratios of the medians, not medians of the ratios per round, so the two sides may
  // come from different rounds.
  std::printf("ratios: download tunnel/raw %.2f (target >= 0.9), upload tunnel/raw %.2f (>= 0.9), "
              "requests tunnel/ssh-D %.1f (>= 10)\n",
              median(dl_t) / median(dl_r), median(ul_t) / median(ul_r), median(rq_t) / median(rq_s));

  // Asks the tunnel to stop and waits for its exit while the servers and the ssh clients, which
  // are locals here, still exist.
  bed.signal(SIGTERM);
  bed.wait_exit();
  return 0;
}
